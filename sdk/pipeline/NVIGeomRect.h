#pragma once
// An integer rectangle with inclusive corners; (0, 1, -1, 0) is the empty one.
#include <cstdint>

namespace Norvane {

struct NVIGeomRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 1;
    std::int32_t x1 = -1;
    std::int32_t y1 = 0;

    bool operator==(const NVIGeomRect&) const = default;
};

} // namespace Norvane
