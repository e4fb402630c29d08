#pragma once
// A width and a height in pixels.
#include <cstdint>

namespace Norvane {

struct NVIGeomDim {
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const NVIGeomDim&) const = default;
};

} // namespace Norvane
