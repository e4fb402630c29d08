// The AVX2 lifting and interleave routines: 16 16-bit samples or 8 32-bit
// samples a step, whole steps from index 0 (see ord_lifting_kernels.h).
// Float routines use fused multiply-adds.

#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_simd_targets.h"

// The 256-bit routines use the same Q15 W9X7 factors as the SSSE3 ones.
const std::int16_t* ord_init_avx2_w9x7_multipliers()
{
    return ord_init_ssse3_w9x7_multipliers();
}

#if ORD_X86_KERNELS

// These definitions parameterise the include below, so they have to stand before it. ORD_LIFT_NAME
// turns vlift16_w5x3 into ord_avx2_vlift16_w5x3, the form in which the routine choice refers to
// it.
#define ORD_LIFT_TARGET ORD_AVX2
#define ORD_LIFT_NAME(x) ord_avx2_##x
#define ORD_LIFT_VEC ord_v256
#define ORD_LIFT_W5X3
#define ORD_LIFT_W9X7_C
#define ORD_LIFT_TAPS16 true
#define ORD_LIFT_DEINTERLEAVE16
#include "orr/dwt/ord_lifting_vector.h"

namespace {

using V = ord_v256;

// Irreversible kernels on floats: t, then one fused multiply-add per tap.
ORD_AVX2 void taps_float(
    const s32* const* src, const s32* in, s32* out, int n, const ord_lifting_step* step, bool synthesis)
{
    const int taps = step->support_length;
    // Synthesis takes back what analysis added; negating the coefficients up front lets both
    // directions share the same fused multiply-adds.
    const float sign = synthesis ? -1.0f : 1.0f;
    const float* t = reinterpret_cast<const float*>(in);
    float* r = reinterpret_cast<float*>(out);
    if (taps == 2) {
        // Every step of the 9/7 kernel: no loop over the taps, two vectors
        // a round while both start below n, then the last one.
        const __m256 c0 = _mm256_set1_ps(sign * step->coefficients[0]);
        const __m256 c1 = _mm256_set1_ps(sign * step->coefficients[1]);
        const float* a0 = reinterpret_cast<const float*>(src[0]);
        const float* a1 = reinterpret_cast<const float*>(src[1]);
        int k = 0;
        // The test asks that the second vector still starts below n. With n = 20 one round covers
        // 0 to 15 and the single vector after the loop covers 16 to 23, so the rows need room up
        // to the next multiple of 8.
        for (; k + 8 < n; k += 16) {
            const __m256 v0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(a0 + k), _mm256_loadu_ps(t + k));
            const __m256 v1 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(a0 + k + 8), _mm256_loadu_ps(t + k + 8));
            _mm256_storeu_ps(r + k, _mm256_fmadd_ps(c1, _mm256_loadu_ps(a1 + k), v0));
            _mm256_storeu_ps(r + k + 8, _mm256_fmadd_ps(c1, _mm256_loadu_ps(a1 + k + 8), v1));
        }
        if (k < n) {
            const __m256 v = _mm256_fmadd_ps(c0, _mm256_loadu_ps(a0 + k), _mm256_loadu_ps(t + k));
            _mm256_storeu_ps(r + k, _mm256_fmadd_ps(c1, _mm256_loadu_ps(a1 + k), v));
        }
        return;
    }
    __m256 c[4];
    const float* a[4];
    // Reached with one, three or four taps. Slots past the last tap get a zero factor and the
    // first source, so src is not read beyond its taps; the sum below stops at taps and leaves
    // those slots alone.
    for (int j = 0; j < 4; j++) {
        c[j] = _mm256_set1_ps(j < taps ? sign * step->coefficients[j] : 0.0f);
        a[j] = reinterpret_cast<const float*>(src[j < taps ? j : 0]);
    }
    for (int k = 0; k < n; k += 8) {
        __m256 v = _mm256_loadu_ps(t + k);
        for (int j = 0; j < taps; j++)
            v = _mm256_fmadd_ps(c[j], _mm256_loadu_ps(a[j] + k), v);
        _mm256_storeu_ps(r + k, v);
    }
}

// Reversible kernels of explicit steps on 32-bit integers, full 32-bit
// products.
ORD_AVX2 void taps32(
    const s32* const* src, const s32* in, s32* out, int n, const ord_lifting_step* step, bool synthesis)
{
    const int taps = step->support_length;
    __m256i c[4];
    const s32* a[4];
    for (int j = 0; j < 4; j++) {
        c[j] = _mm256_set1_epi32(j < taps ? step->icoeffs[j] : 0);
        a[j] = src[j < taps ? j : 0];
    }
    const __m256i o = _mm256_set1_epi32(step->rounding_offset);
    const __m128i shift = _mm_cvtsi32_si128(step->downshift);
    // The term is (offset + weighted sum) >> downshift, rounded towards minus infinity: factors 1
    // and 1, offset 2, shift 2 and sources -3 and -4 give -5 >> 2 = -2. Analysis adds the term and
    // synthesis subtracts the identical one, so the sample comes back exactly, even if the 32-bit
    // sums wrap.
    for (int k = 0; k < n; k += 8) {
        __m256i sum = o;
        for (int j = 0; j < taps; j++)
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(c[j], V::ld(a[j] + k)));
        const __m256i term = _mm256_sra_epi32(sum, shift);
        const __m256i t = V::ld(in + k);
        V::st(out + k, synthesis ? _mm256_sub_epi32(t, term) : _mm256_add_epi32(t, term));
    }
}

} // namespace

// Both float names lead to taps_float, which looks at support_length itself: a one-tap step chosen
// as float2 takes its general loop.
ORD_LIFT_TAPS_PAIR(lift32_float2, s32, taps_float, taps_float)
ORD_LIFT_TAPS_PAIR(lift32_float4, s32, taps_float, taps_float)

ORD_LIFT_TAPS_PAIR(lift32_2tap, s32, taps32, taps32)
ORD_LIFT_TAPS_PAIR(lift32_4tap, s32, taps32, taps32)

ORD_AVX2 void ord_avx2_interleave16(const void* first, const void* second, void* out, int pairs, int upshift)
{
    interleave16<V>(first, second, out, pairs, upshift);
}

// The unnamed last parameter is the upshift of the common interleave signature; 32-bit samples are
// interleaved unshifted.
ORD_AVX2 void ord_avx2_interleave32(const void* first, const void* second, void* out, int pairs, int)
{
    interleave32<V>(first, second, out, pairs);
}

ORD_AVX2 void ord_avx2_deinterleave32(const s32* in, s32* first, s32* second, int pairs)
{
    int k = 0;
    for (; k + 8 <= pairs; k += 8) {
        const __m256 x0 = _mm256_castsi256_ps(V::ld(in + 2 * k)), x1 = _mm256_castsi256_ps(V::ld(in + 2 * k + 8));
        // The shuffle works inside 128-bit lanes, so the even samples arrive as 0, 2, 8, 10, 4, 6,
        // 12, 14; the 0xD8 permute swaps the middle 64-bit quarters to restore 0, 2, 4 up to 14.
        // The casts to float only relabel the bits.
        const __m256i e = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, 0x88));
        const __m256i o = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, 0xDD));
        V::st(first + k, _mm256_permute4x64_epi64(e, 0xD8));
        V::st(second + k, _mm256_permute4x64_epi64(o, 0xD8));
    }
    // Pairs short of a full vector go one by one, so nothing past 2 * pairs inputs is touched: 11
    // pairs are 8 by vector and 3 here.
    for (; k < pairs; k++) {
        first[k] = in[2 * k];
        second[k] = in[2 * k + 1];
    }
}

#endif
