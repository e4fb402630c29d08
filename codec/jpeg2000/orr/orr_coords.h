#pragma once
// A point or a size of the codec's geometry, vertical first.

#include <cstdint>

struct orr_coords {
    std::int32_t y = 0;
    std::int32_t x = 0;

    constexpr orr_coords() = default;
    constexpr orr_coords(std::int32_t y_, std::int32_t x_) : y(y_), x(x_) {}

    friend constexpr bool operator==(const orr_coords&, const orr_coords&) = default;
};
