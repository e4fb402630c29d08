#pragma once
// Position arithmetic shared by the forward and inverse wavelet transforms.

#include <cstdint>

#include "orr/messaging/orr_error.h"

namespace ord_dwt {

// Halves of interleaved positions; arithmetic shifts round towards minus
// infinity, which is what the half-buffer mapping needs for negative
// positions too.
inline std::int64_t floor2(std::int64_t v)
{
    return v >> 1;
}
inline std::int64_t ceil2(std::int64_t v)
{
    return (v + 1) >> 1;
}

[[noreturn]] inline void report(const char* text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text;
    }
    throw -1; // not reached: ending an error throws
}

// Reflects `pos` into [lo, hi] as often as needed (a line shorter than the
// extension folds back more than once); the parity of `pos` is kept.
inline std::int64_t reflect(std::int64_t pos, std::int64_t lo, std::int64_t hi)
{
    if (hi <= lo)
        return lo;
    const std::int64_t span = hi - lo;
    // Inside, or within one reflection of an end (every case but a line
    // shorter than the extension): no division.
    if (pos >= lo) {
        if (pos <= hi)
            return pos;
        if (pos - hi <= span)
            return 2 * hi - pos;
    } else if (lo - pos <= span)
        return 2 * lo - pos;
    std::int64_t m = (pos - lo) % (2 * span);
    if (m < 0)
        m += 2 * span;
    if (m > span)
        m = 2 * span - m;
    return lo + m;
}

} // namespace ord_dwt
