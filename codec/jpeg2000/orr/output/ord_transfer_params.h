#pragma once
// The per-call constants of the sample transfer kernels, shared by the
// kernels of every instruction set. h(n) = 2^(n-1) is half of an n-bit range.

#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS
#include <immintrin.h>
#endif

// 16-bit lines into 8-bit samples: out = min((sat16(x + offset) >> shift)
// narrowed with unsigned saturation, limit). B is the line's significant bits
// (Q for integer lines, 13 for fixed point), shift = B - P >= 0, and offset =
// h(B) plus half a unit of the result.
struct ord_bytes_setup {
    int offset, shift, limit;
};

inline ord_bytes_setup ord_make_bytes_setup(int P, int Q, bool absolute)
{
    const int B = absolute ? Q : 13;
    const int d = B - P;
    const int r = d > 0 ? 1 << (d - 1) : 0;
    return { r + (1 << (B - 1)), d, (1 << P) - 1 };
}

// 16-bit lines into 16-bit samples: out = ((sat16(clamp(x, lo, hi) + offset))
// >> down) << up. The upper clamp leaves room for the rounding offset, so the
// sum never saturates; a wider buffer shifts up instead of down.
struct ord_words_setup {
    int lo, hi, offset, down, up;
};

inline ord_words_setup ord_make_words_setup(int P, int Q, bool absolute, bool is_signed)
{
    const int B = absolute ? Q : 13;
    const int half = 1 << (B - 1);
    int d = B - P, r = 0, up = 0, hi = half - 1;
    if (d > 0) {
        r = 1 << (d - 1);
        hi -= r;
    } else {
        up = -d;
        d = 0;
    }
    return { -half, hi, r + (is_signed ? 0 : half), d, up };
}

// 2^E for a float buffer, built exactly in single precision for -64 <= E <= 64.
inline float ord_transfer_float_scale(int E)
{
    float scale = 1.0f;
    while (E < 0) {
        scale *= 1.0f / 65536.0f;
        E += 16;
    }
    while (E > 16) {
        scale *= 65536.0f;
        E -= 16;
    }
    return scale * static_cast<float>(1 << E);
}

#if ORD_X86_KERNELS
// Float conversions round to nearest, ties to even, whatever rounding mode
// the caller has set; the caller's control state comes back on return.
class ord_nearest_rounding {
public:
    ORD_SSE2 ord_nearest_rounding()
        : saved_(_mm_getcsr())
    {
        _mm_setcsr(saved_ & ~0x6000u);
    }
    ORD_SSE2 ~ord_nearest_rounding() { _mm_setcsr(saved_); }
    ord_nearest_rounding(const ord_nearest_rounding&) = delete;
    ord_nearest_rounding& operator=(const ord_nearest_rounding&) = delete;

private:
    unsigned saved_;
};
#endif
