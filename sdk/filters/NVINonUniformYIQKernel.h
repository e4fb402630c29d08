#pragma once
// An intensity gain and offset that vary over the image as quadratics of the
// pixel position (see NVINonUniformPerBandKernel), with the colour ratios of
// the first three bands kept: I = integer mean of the three, I' = offset +
// gain x I clamped, each band = its ratio to I (1 when I <= 0) x I'.
#include <cstdint>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVINonUniformYIQKernel : public NVIPixelTransformKernel {
public:
    // A new identity kernel; null for a data type other than UINT8, SINT8,
    // UINT16 and SINT16, and when out of memory. Reads need at least three
    // bands without alpha (begin answers 3 otherwise).
    static NVINonUniformYIQKernel* create(const NVIPixel& pixelProps);

    virtual void setCoefficients(const double offsets[6], const double gains[6]) = 0;

protected:
    explicit NVINonUniformYIQKernel(const NVIPixel& pixelProps) : NVIPixelTransformKernel(pixelProps) {}

    template <class T>
    class Imp;
};

} // namespace Norvane
