/*
 * Turns a scene held as doubles into integer pixel bounds and clips it to an image. The integer
 * getters round an edge or centre with roundEdge and then saturate to 32 bits; getBounds and
 * getGeomRect are built on them, so they agree on inclusive last pixels.
 */
#include "pipeline/NVIScene.h"

#include <algorithm>
#include <cmath>

#include "pipeline/NVITypes.h"

namespace Norvane {

namespace {

// Halves go up, unlike std::round: -2.5 gives -2, not -3, so rounding does not change direction at
// zero.
double roundEdge(double v) { return std::floor(v + 0.5); }

} // namespace

// The rectangle's ends are inclusive, hence the + 1: x0 = 2, x1 = 5 gives width 4. Converting to
// double first avoids integer overflow.
NVIScene::NVIScene(const NVIGeomRect& rect, double magnification)
    : x_(rect.x0), y_(rect.y0), width_(static_cast<double>(rect.x1) - rect.x0 + 1.0),
      height_(static_cast<double>(rect.y1) - rect.y0 + 1.0), magnification_(magnification) {}

bool NVIScene::operator==(const NVIScene& other) const {
    return x_ == other.x_ && y_ == other.y_ && width_ == other.width_ && height_ == other.height_ &&
           magnification_ == other.magnification_;
}

std::int32_t NVIScene::getUpperLeftCol() const { return saturateToInt32(roundEdge(x_)); }
std::int32_t NVIScene::getUpperLeftRow() const { return saturateToInt32(roundEdge(y_)); }
std::int32_t NVIScene::getLowerRightCol() const { return saturateToInt32(roundEdge(x_ + width_) - 1.0); }
std::int32_t NVIScene::getLowerRightRow() const { return saturateToInt32(roundEdge(y_ + height_) - 1.0); }
std::int32_t NVIScene::getCenterCol() const { return saturateToInt32(roundEdge(getCenterX())); }
std::int32_t NVIScene::getCenterRow() const { return saturateToInt32(roundEdge(getCenterY())); }

// Counts come from rounded edges, not the rounded width: x = 0.4, width = 1.2 has edges 0 and 2,
// so two columns.
std::int32_t NVIScene::getNumCols() const { return saturateToInt32(roundEdge(x_ + width_) - roundEdge(x_)); }
std::int32_t NVIScene::getNumRows() const { return saturateToInt32(roundEdge(y_ + height_) - roundEdge(y_)); }

void NVIScene::getBounds(std::int32_t& firstCol, std::int32_t& firstRow, std::int32_t& lastCol,
                         std::int32_t& lastRow) const {
    firstCol = getUpperLeftCol();
    firstRow = getUpperLeftRow();
    lastCol = getLowerRightCol();
    lastRow = getLowerRightRow();
}

NVIGeomRect NVIScene::getGeomRect() const {
    NVIGeomRect r;
    getBounds(r.x0, r.y0, r.x1, r.y1);
    return r;
}

void NVIScene::getCorners(double xs[4], double ys[4], double& centerX, double& centerY) const {
    xs[0] = x_;
    ys[0] = y_;
    xs[1] = x_ + width_;
    ys[1] = y_;
    xs[2] = x_ + width_;
    ys[2] = y_ + height_;
    xs[3] = x_;
    ys[3] = y_ + height_;
    centerX = getCenterX();
    centerY = getCenterY();
}

bool NVIScene::clip(double width, double height) {
    const double left = std::max(x_, 0.0);
    const double top = std::max(y_, 0.0);
    const double right = std::min(x_ + width_, width);
    const double bottom = std::min(y_ + height_, height);
    // Written as a negation so that a NaN position also fails; the scene is then unchanged.
    if (!(left < right && top < bottom))
        return false;
    x_ = left;
    y_ = top;
    width_ = right - left;
    height_ = bottom - top;
    return true;
}

} // namespace Norvane
