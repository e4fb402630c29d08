#pragma once
// A region of an image at a magnification: position and size in pixels of
// the image at that magnification. Every integer view rounds with
// floor(v + 0.5); last columns and rows are inclusive.
#include <cstdint>

#include "pipeline/NVIGeomRect.h"

namespace Norvane {

class NVIScene {
public:
    NVIScene() = default;
    NVIScene(double x, double y, double width, double height, double magnification)
        : x_(x), y_(y), width_(width), height_(height), magnification_(magnification) {}
    NVIScene(const NVIGeomRect& rect, double magnification);
    NVIScene(const NVIScene&) = default;
    NVIScene& operator=(const NVIScene&) = default;

    // Exact comparison of the five values.
    bool operator==(const NVIScene& other) const;
    bool operator!=(const NVIScene& other) const { return !(*this == other); }

    double getUpperLeftX() const { return x_; }
    double getUpperLeftY() const { return y_; }
    double getWidth() const { return width_; }
    double getHeight() const { return height_; }
    double getMagnification() const { return magnification_; }
    double getLowerRightX() const { return x_ + width_; }
    double getLowerRightY() const { return y_ + height_; }
    double getLowerLeftX() const { return x_; }
    double getLowerLeftY() const { return y_ + height_; }
    double getUpperRightX() const { return x_ + width_; }
    double getUpperRightY() const { return y_; }
    double getCenterX() const { return x_ + width_ / 2.0; }
    double getCenterY() const { return y_ + height_ / 2.0; }

    std::int32_t getUpperLeftCol() const;
    std::int32_t getUpperLeftRow() const;
    std::int32_t getLowerLeftCol() const { return getUpperLeftCol(); }
    std::int32_t getUpperRightRow() const { return getUpperLeftRow(); }
    std::int32_t getLowerRightCol() const;
    std::int32_t getLowerRightRow() const;
    std::int32_t getUpperRightCol() const { return getLowerRightCol(); }
    std::int32_t getLowerLeftRow() const { return getLowerRightRow(); }
    std::int32_t getCenterCol() const;
    std::int32_t getCenterRow() const;
    std::int32_t getNumCols() const;
    std::int32_t getNumRows() const;

    void getBounds(std::int32_t& firstCol, std::int32_t& firstRow, std::int32_t& lastCol,
                   std::int32_t& lastRow) const;
    NVIGeomRect getGeomRect() const;
    // The four corners (upper-left, upper-right, lower-right, lower-left) and
    // the centre, as doubles.
    void getCorners(double xs[4], double ys[4], double& centerX, double& centerY) const;
    // Clips the scene to [0, width] x [0, height]; false when nothing is left.
    bool clip(double width, double height);

    void set(double x, double y, double width, double height, double magnification) {
        x_ = x;
        y_ = y;
        width_ = width;
        height_ = height;
        magnification_ = magnification;
    }

private:
    double x_ = 0.0;
    double y_ = 0.0;
    double width_ = 0.0;
    double height_ = 0.0;
    double magnification_ = -1.0;
};

} // namespace Norvane
