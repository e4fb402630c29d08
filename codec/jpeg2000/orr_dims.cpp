#include "jpeg2000/orr_dims.h"

#include <cstdint>

bool orr_dims::intersects(const orr_dims& other) const
{
    if (size.y <= 0 || size.x <= 0 || other.size.y <= 0 || other.size.x <= 0)
        return false;
    // Ends are computed in 64 bits: a span may reach past 2^31.
    auto overlaps = [](std::int64_t a, std::int64_t alen, std::int64_t b, std::int64_t blen) {
        return a < b + blen && b < a + alen;
    };
    return overlaps(pos.y, size.y, other.pos.y, other.size.y) && overlaps(pos.x, size.x, other.pos.x, other.size.x);
}
