#pragma once
// A rectangle of the codec's geometry: its first point and its size.

#include "jpeg2000/orr_coords.h"

struct orr_dims {
    orr_coords pos;
    orr_coords size;

    constexpr orr_dims() = default;
    constexpr orr_dims(orr_coords pos_, orr_coords size_) : pos(pos_), size(size_) {}

    // True when both rectangles have positive sizes and their spans overlap in
    // both directions.
    bool intersects(const orr_dims& other) const;

    friend constexpr bool operator==(const orr_dims&, const orr_dims&) = default;
};
