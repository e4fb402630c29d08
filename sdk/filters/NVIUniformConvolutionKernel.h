#pragma once
// A weighted sum over a window around each pixel, the weights not
// normalised; set from a Gaussian. Results are truncated toward zero and
// clamped. The Gaussian's weights factor into a row and a column profile, so
// the sum runs as a pass along columns and a pass along rows.
#include <cstdint>
#include <vector>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVIUniformConvolutionKernel : public NVIPixelTransformKernel {
public:
    // A new kernel without weights (an identity); null for a data type other
    // than UINT8, SINT8, UINT16 and SINT16, and when out of memory.
    static NVIUniformConvolutionKernel* create(const NVIPixel& pixelProps);

    // Rows 2 x floor(2 sigmaY) + 1 and columns 2 x floor(2 sigmaX) + 1 of
    // exp(-0.5 (dx^2 / sigmaX^2 + dy^2 / sigmaY^2)) / (2 pi sigmaX sigmaY).
    // 3 for a sigma that is not a positive number or gives a window above
    // kMaxWindow; 8 when out of memory.
    NVStatus setGaussian(double sigmaX, double sigmaY);

    static constexpr std::int32_t kMaxWindow = 4097;

    bool isIdentity() const override { return rowWeights_.empty(); }
    void getMargins(std::int32_t& marginX, std::int32_t& marginY) const override;
    NVStatus reset() override;

    // The weight at window row r, column c (row 0 the top, column 0 the left).
    double getWeight(std::int32_t row, std::int32_t col) const;
    std::int32_t getRows() const { return rows_; }
    std::int32_t getColumns() const { return columns_; }

protected:
    explicit NVIUniformConvolutionKernel(const NVIPixel& pixelProps) : NVIPixelTransformKernel(pixelProps) {}

    template <class T>
    class Imp;

    std::int32_t rows_ = 1;
    std::int32_t columns_ = 1;
    // exp(-0.5 dy^2 / sigmaY^2) per row, exp(-0.5 dx^2 / sigmaX^2) per column,
    // and the common factor 1 / (2 pi sigmaX sigmaY).
    std::vector<double> rowWeights_;
    std::vector<double> columnWeights_;
    double scale_ = 0.0;
};

} // namespace Norvane
