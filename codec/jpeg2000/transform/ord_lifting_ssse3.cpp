// The SSSE3 W9X7 lifting routines on 16-bit samples: rounded high multiplies
// by table C, 8 samples a step from index 0 (see ord_lifting_kernels.h).

#include "jpeg2000/transform/ord_lifting_kernels.h"
#include "jpeg2000/transform/ord_simd_targets.h"

#include <cmath>
#include <mutex>

namespace {

// Q15 lifting factors: -0.586134 (step 0, after adding the pair once),
// -0.423840 (step 1, scaled by 8), 0.882911 and 0.443507.
std::int16_t table_c[4];
std::once_flag table_c_once;

} // namespace

// The table is filled on the first call, and call_once makes other threads wait until that is
// done. Callers should take the table through this function, since reading it directly could yield
// zeros.
const std::int16_t* ord_init_ssse3_w9x7_multipliers()
{
    std::call_once(table_c_once, [] {
        // Floored, these become -19206, -13888, 28931 and 14533. Flooring moves the negative ones
        // away from zero.
        const double exact[4] = { -19205.94921875, -13887.919921875, 28931.73046875, 14533.3330078125 };
        for (int s = 0; s < 4; s++)
            table_c[s] = static_cast<std::int16_t>(std::floor(exact[s]));
    });
    return table_c;
}

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

using s16 = std::int16_t;

ORD_SSSE3 inline __m128i ld(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSSE3 inline void st(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// kind 0: step 0; 1: step 1; 2: steps 2 and 3.
template <int Kind>
ORD_SSSE3 void w9x7_c(const s16* a, const s16* b, const s16* in, s16* out, int n, int step, bool synthesis)
{
    // Kind picks the formula at compile time and step picks the multiplier at run time, so the two
    // must agree. Fetching the pointer before the loop keeps the call_once check to one per row.
    const __m128i c = _mm_set1_epi16(ord_init_ssse3_w9x7_multipliers()[step & 3]);
    // Whole groups of 8 are read and written, so the buffers need room up to the next multiple of
    // 8.
    for (int k = 0; k < n; k += 8) {
        const __m128i x = ld(a + k), y = ld(b + k), t = ld(in + k);
        __m128i term; // the amount subtracted in synthesis
        if (Kind == 1) {
            // Each product is rounded to nearest. For x = y = 1000 both are -424, and (-848 + 4)
            // >> 3 = -106.
            const __m128i s = _mm_add_epi16(_mm_mulhrs_epi16(x, c), _mm_mulhrs_epi16(y, c));
            term = _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(4)), 3);
        } else {
            const __m128i d = _mm_add_epi16(x, y);
            term = _mm_mulhrs_epi16(d, c);
            // The factor is -1.586, too large for Q15, so its whole part is taken by subtracting
            // d: for d = 1000, -586 - 1000 = -1586.
            if (Kind == 0)
                term = _mm_sub_epi16(term, d);
        }
        st(out + k, synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term));
    }
}

} // namespace

ORD_SSSE3 void ord_ssse3_vlift16_w9x7_step0(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<0>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

ORD_SSSE3 void ord_ssse3_vlift16_w9x7_step1(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<1>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

// Steps 2 and 3 share a formula and differ only in the multiplier that step_idx selects. For a
// pair sum of 1000 they give 883 and 444.
ORD_SSSE3 void ord_ssse3_vlift16_w9x7_step23(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<2>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

ORD_SSSE3 void ord_ssse3_hlift16_w9x7_step0(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<0>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

// Both products round the same way, so the left and right samples can be passed in either order.
ORD_SSSE3 void ord_ssse3_hlift16_w9x7_step1(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<1>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

ORD_SSSE3 void ord_ssse3_hlift16_w9x7_step23(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<2>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

#endif
