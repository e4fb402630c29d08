#pragma once
// The arithmetic shared by the forward and inverse 5/3 lifting steps: the
// rounded divisions of the predict and update steps and the whole-sample
// symmetric extension at the edges of a line or a column.
#include <cstdint>

namespace Norvane {

// Division by 2 and by 4 rounded to the nearest integer, halves to even.
inline std::int64_t qv3Rne2(std::int64_t s) { return (s >> 1) + (s & (s >> 1) & 1); }
inline std::int64_t qv3Rne4(std::int64_t s) { return (s >> 2) + ((s | (s >> 2)) & (s >> 1) & 1); }

// Whole-sample symmetric extension of positions 0..n-1: where a position
// outside them reflects to (0 for n of 1 or less).
inline std::int32_t qv3Mirror(std::int32_t pos, std::int32_t n)
{
    if (n <= 1) {
        return 0;
    }
    while (pos < 0 || pos >= n) {
        pos = pos < 0 ? -pos : 2 * (n - 1) - pos;
    }
    return pos;
}

} // namespace Norvane
