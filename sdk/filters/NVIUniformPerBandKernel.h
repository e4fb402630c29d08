#pragma once
// One lookup table per band: levels (input range onto output range through a
// gamma) or a linear map (offset, scale, gamma), precomputed for every value
// of the sample type so that applying costs one lookup per sample.
#include <cstdint>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVIUniformPerBandKernel : public NVIPixelTransformKernel {
public:
    // A new identity kernel; null for a data type other than UINT8, SINT8,
    // UINT16 and SINT16, and when out of memory.
    static NVIUniformPerBandKernel* create(const NVIPixel& pixelProps);

    // Band below the bands without alpha: t = (v - inLow) / (inHigh - inLow)
    // clamped to [0, 1], y = t^(1 / gamma) x (outHigh - outLow) + outLow,
    // rounded and clamped.
    virtual void setLevels(std::uint16_t band, double inLow, double inHigh, double gamma, double outLow,
                           double outHigh) = 0;
    // v -> scale x v + offset (clamped to the type, then through the gamma),
    // as levels over the type's range. A scale of 0 makes every entry 0.
    virtual void setLinear(std::uint16_t band, double offset, double scale, double gamma) = 0;

    // The input bounds of setLinear's levels for a type range.
    static void linearInputBounds(double typeMin, double typeMax, double offset, double scale, double& inLow,
                                  double& inHigh);
    // Offset and scale that stretch [low, high] over the type range.
    static void stretchToTypeRange(double typeMin, double typeMax, double low, double high, double& offset,
                                   double& scale);

protected:
    explicit NVIUniformPerBandKernel(const NVIPixel& pixelProps) : NVIPixelTransformKernel(pixelProps) {}

    template <class T>
    class Imp;
};

} // namespace Norvane
