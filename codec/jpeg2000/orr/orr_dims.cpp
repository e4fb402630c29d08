#include "orr/orr_dims.h"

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

namespace {
constexpr std::int64_t MAX_SPAN = 0x7FFFFFFF;

// Widens [pos, pos + size) to include [opos, opos + osize), each side alone;
// a side whose new span would exceed 31 bits stays.
void unite_span(std::int32_t& pos, std::int32_t& size, std::int64_t opos, std::int64_t osize)
{
    std::int64_t lo = pos;
    std::int64_t hi = lo + size; // exclusive
    if (opos < lo && hi - opos <= MAX_SPAN)
        lo = opos;
    if (opos + osize > hi && opos + osize - lo <= MAX_SPAN)
        hi = opos + osize;
    pos = static_cast<std::int32_t>(lo);
    size = static_cast<std::int32_t>(hi - lo);
}
} // namespace

void orr_dims::augment(orr_coords point)
{
    if (is_empty()) {
        pos = point;
        size = orr_coords(1, 1);
        return;
    }
    unite_span(pos.y, size.y, point.y, 1);
    unite_span(pos.x, size.x, point.x, 1);
}

void orr_dims::unite(const orr_dims& other)
{
    if (other.is_empty())
        return;
    if (is_empty()) {
        *this = other;
        return;
    }
    unite_span(pos.y, size.y, other.pos.y, other.size.y);
    unite_span(pos.x, size.x, other.pos.x, other.size.x);
}

bool orr_dims::contains(const orr_dims& other) const
{
    auto inside = [](std::int64_t a, std::int64_t alen, std::int64_t b, std::int64_t blen) {
        return b >= a && b + blen <= a + alen;
    };
    return inside(pos.y, size.y, other.pos.y, other.size.y) && inside(pos.x, size.x, other.pos.x, other.size.x);
}

bool orr_dims::clip_point(orr_coords& point) const
{
    if (is_empty())
        return false;
    orr_coords old = point;
    // The last row and column are computed in 64 bits: pos + size may pass 2^31.
    auto clamp = [](std::int32_t v, std::int32_t lo, std::int32_t len) {
        std::int64_t hi = static_cast<std::int64_t>(lo) + len - 1;
        if (v < lo)
            return lo;
        if (v > hi)
            return static_cast<std::int32_t>(hi);
        return v;
    };
    point.y = clamp(point.y, pos.y, size.y);
    point.x = clamp(point.x, pos.x, size.x);
    return point != old;
}
