#pragma once
// How the worker resamples when an output scene differs from the image's grid.
#include <cstdint>

namespace Norvane {

enum class ResampleMethod : std::int32_t {
    NEAREST = 1,
    BILINEAR = 2,
    BICUBIC = 3,
};

} // namespace Norvane
