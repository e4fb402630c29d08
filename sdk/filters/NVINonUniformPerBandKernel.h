#pragma once
// Per band, a gain and an offset that vary over the image as quadratics of
// the pixel position (a, b) (the distance from the image centre in units of
// its diagonal): gain = g0 + g1 a + g2 b + g3 a^2 + g4 a b + g5 b^2, the
// offset alike; v -> floor(gain x v + offset + 0.5), clamped, then through
// the band's gamma table. For shading corrections.
#include <cstdint>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVINonUniformPerBandKernel : public NVIPixelTransformKernel {
public:
    // A new identity kernel; null for a data type other than UINT8, SINT8,
    // UINT16 and SINT16, and when out of memory.
    static NVINonUniformPerBandKernel* create(const NVIPixel& pixelProps);

    // Band below the bands without alpha; six offset coefficients, six gain
    // coefficients, and the gamma of the band's table.
    virtual void setCoefficients(std::uint16_t band, const double offsets[6], const double gains[6],
                                 double gamma) = 0;

protected:
    explicit NVINonUniformPerBandKernel(const NVIPixel& pixelProps) : NVIPixelTransformKernel(pixelProps) {}

    template <class T>
    class Imp;
};

} // namespace Norvane
