#pragma once
// A rectangle of the codec's geometry: its first point and its size.

#include "orr/orr_coords.h"

struct orr_dims {
    orr_coords pos;
    orr_coords size;

    constexpr orr_dims() = default;
    constexpr orr_dims(orr_coords pos_, orr_coords size_) : pos(pos_), size(size_) {}

    // True when both rectangles have positive sizes and their spans overlap in
    // both directions.
    bool intersects(const orr_dims& other) const;

    // True when the width or the height is not positive.
    bool is_empty() const { return size.x <= 0 || size.y <= 0; }
    // Grows a non-empty rectangle to include the point; an empty one becomes
    // the 1 x 1 rectangle at the point. A side that would take the span past
    // 31 bits stays where it is.
    void augment(orr_coords point);
    // Grows the rectangle to include a non-empty `other`, each side on its own;
    // a side whose span would no longer fit 31 bits stays where it is. An
    // empty rectangle takes `other` as it is.
    void unite(const orr_dims& other);
    // True when `other` lies wholly inside this rectangle.
    bool contains(const orr_dims& other) const;
    // Moves the point into this non-empty rectangle; true when it moved.
    bool clip_point(orr_coords& point) const;

    friend constexpr bool operator==(const orr_dims&, const orr_dims&) = default;
};
