#pragma once
// Integer helpers of the code-stream's geometry. Coordinates are 32-bit in
// the interfaces, but every product and sum is formed in 64 bits.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "orr/orr_dims.h"

inline std::int64_t ord_floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline std::int64_t ord_ceil_div(std::int64_t a, std::int64_t b)
{
    return -ord_floor_div(-a, b);
}

inline std::int32_t ord_clamp32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A product that saturates instead of overflowing.
inline std::int64_t ord_sat_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() / 2
                                    : std::numeric_limits<std::int64_t>::max() / 2;
    return r;
}

// A rectangle as first and one-past-last coordinates.
struct ord_rect {
    std::int64_t y0 = 0, x0 = 0, y1 = 0, x1 = 0;

    static ord_rect of(const orr_dims& d)
    {
        return { d.pos.y, d.pos.x, static_cast<std::int64_t>(d.pos.y) + d.size.y,
            static_cast<std::int64_t>(d.pos.x) + d.size.x };
    }
    // Sizes that come out negative become 0.
    ord_rect intersect(const ord_rect& o) const
    {
        ord_rect r { std::max(y0, o.y0), std::max(x0, o.x0), std::min(y1, o.y1), std::min(x1, o.x1) };
        r.y1 = std::max(r.y1, r.y0);
        r.x1 = std::max(r.x1, r.x0);
        return r;
    }
    // Each start and end divided by the factors and rounded up.
    ord_rect reduce(std::int64_t fy, std::int64_t fx) const
    {
        return { ord_ceil_div(y0, fy), ord_ceil_div(x0, fx), ord_ceil_div(y1, fy), ord_ceil_div(x1, fx) };
    }
    bool empty() const { return y1 <= y0 || x1 <= x0; }
    orr_dims dims() const
    {
        return orr_dims({ ord_clamp32(y0), ord_clamp32(x0) },
            { ord_clamp32(std::max<std::int64_t>(y1 - y0, 0)), ord_clamp32(std::max<std::int64_t>(x1 - x0, 0)) });
    }
};
