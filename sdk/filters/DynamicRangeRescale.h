#pragma once
#include <cstdint>

#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"

namespace Norvane {

// The linear map of one band from [inMin, inMax] onto [outMin, outMax], for
// every pair of the data types SINT8, UINT8, SINT16, UINT16, FLOAT32 and
// FLOAT64; 50204 for any other type on either side.
//
// Integer outputs: the bounds, the scale (outMax - outMin) / (inMax - inMin)
// and the offset outMin - scale * inMin are single precision, as is
// v = in * scale + offset (formed in double and then rounded for FLOAT64
// input); the result is floor(v + 0.5) clamped to the output bounds, and a
// NaN sample gives outMin. Floating outputs: the map in double precision,
// clamped, not rounded; a NaN sample stays NaN.
//
// Rows are cols samples long; each side advances by its own stride in samples.
NVStatus rescaleDynamicRangeBand(const void* in, NVIDataType inType, std::uint32_t inStride, void* out,
                                 NVIDataType outType, std::uint32_t outStride, std::uint32_t cols,
                                 std::uint32_t rows, double inMin, double inMax, double outMin, double outMax);

} // namespace Norvane
