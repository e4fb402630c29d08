#pragma once
// One place that turns a data type code into the C++ type of its samples.
#include <cstdint>

#include "pipeline/NVITypes.h"

namespace Norvane {

// Calls apply with a value of the sample type of the code; false for a code
// that is none of the eight.
template <typename Apply>
bool withSampleType(NVIDataType type, Apply&& apply)
{
    switch (type) {
    case NVI_SINT8: apply(std::int8_t{}); return true;
    case NVI_UINT8: apply(std::uint8_t{}); return true;
    case NVI_SINT16: apply(std::int16_t{}); return true;
    case NVI_UINT16: apply(std::uint16_t{}); return true;
    case NVI_SINT32: apply(std::int32_t{}); return true;
    case NVI_UINT32: apply(std::uint32_t{}); return true;
    case NVI_FLOAT32: apply(float{}); return true;
    case NVI_FLOAT64: apply(double{}); return true;
    default: return false;
    }
}

} // namespace Norvane
