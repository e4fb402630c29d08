#pragma once
// The mean of a window around each pixel (a box blur), or an unsharp mask
// against that mean: (amount + 1) x centre - amount x mean for an amount
// above -1, the plain mean at -1 and below. Results are truncated toward
// zero and clamped. Window sums are kept as running sums along rows and
// columns, so the cost per pixel does not grow with the window.
#include <cstdint>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVIUniformBoxKernel : public NVIPixelTransformKernel {
public:
    // A new 3 x 3 kernel of amount 0 (which reproduces the centre); null for a
    // data type other than UINT8, SINT8, UINT16 and SINT16, and when out of
    // memory.
    static NVIUniformBoxKernel* create(const NVIPixel& pixelProps);

    // Odd width and height of at least 3, else 3 and nothing changes.
    NVStatus setSize(std::int32_t width, std::int32_t height, double amount);

    // Always true: a neighbourhood operation does not alter what colours
    // mean.
    bool isIdentity() const override { return true; }
    void getMargins(std::int32_t& marginX, std::int32_t& marginY) const override;
    NVStatus reset() override;

protected:
    explicit NVIUniformBoxKernel(const NVIPixel& pixelProps) : NVIPixelTransformKernel(pixelProps) {}

    template <class T>
    class Imp;

    std::int32_t marginX_ = 1;
    std::int32_t marginY_ = 1;
    double amount_ = 0.0;
};

} // namespace Norvane
