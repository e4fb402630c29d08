// The SSE2 lifting and interleave routines: 8 16-bit samples or 4 32-bit
// samples a step, whole steps from index 0 (see ord_lifting_kernels.h).

#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#define ORD_LIFT_TARGET ORD_SSE2
#define ORD_LIFT_NAME(x) ord_sse2_##x
#define ORD_LIFT_VEC ord_v128
#define ORD_LIFT_W5X3
// The 128-bit horizontal routine keeps the low 16 bits of the term.
#define ORD_LIFT_TAPS16 false
#define ORD_LIFT_DEINTERLEAVE16
#include "orr/dwt/ord_lifting_vector.h"

namespace {

// W9X7 multipliers of the 16-bit routines: table A the high-multiply
// factors, table B the small biases added to the pair sums first (entry 1
// unused), indexed by the step. Built from their exact values when the
// program starts.
constexpr int floor_int(double v)
{
    const int i = static_cast<int>(v);
    return (static_cast<double>(i) > v) ? i - 1 : i;
}
const s16 table_a[4] = { static_cast<s16>(floor_int(27123.6015625)), static_cast<s16>(floor_int(-27776.33984375)),
    static_cast<s16>(floor_int(-7673.0390625)), static_cast<s16>(floor_int(29066.166015625)) };
const s16 table_b[4] = { static_cast<s16>(floor_int(1.7081214209404634)), 0,
    static_cast<s16>(floor_int(-3.7702590985865587)), static_cast<s16>(floor_int(1.627378260741891)) };

// W9X7 with tables A and B. For step 1, p and q are the samples whose
// products round towards minus infinity and plus infinity respectively.
ORD_SSE2 void w9x7_16(const s16* p, const s16* q, const s16* in, s16* out, int n, int step, bool synthesis)
{
    const __m128i ca = _mm_set1_epi16(table_a[step & 3]);
    const __m128i cb = _mm_set1_epi16(table_b[step & 3]);
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < n; k += 8) {
        const __m128i x = ord_v128::ld(p + k), y = ord_v128::ld(q + k), t = ord_v128::ld(in + k);
        __m128i r;
        if (step == 1) {
            const __m128i hi = _mm_sub_epi16(_mm_mulhi_epi16(x, ca), _mm_mulhi_epi16(_mm_sub_epi16(zero, y), ca));
            const __m128i term = _mm_srai_epi16(_mm_add_epi16(hi, _mm_set1_epi16(4)), 3);
            r = synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term);
        } else {
            const __m128i d = _mm_add_epi16(x, y);
            const __m128i m = _mm_mulhi_epi16(_mm_add_epi16(d, cb), ca);
            __m128i term; // the amount subtracted in synthesis
            if (step == 0)
                term = _mm_sub_epi16(m, _mm_add_epi16(d, d));
            else if (step == 2)
                term = _mm_add_epi16(d, m);
            else
                term = m;
            r = synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term);
        }
        ord_v128::st(out + k, r);
    }
}

// Irreversible kernels on floats: products added pairwise, then to t.
ORD_SSE2 void taps_float(
    const s32* const* src, const s32* in, s32* out, int n, const ord_lifting_step* step, bool synthesis)
{
    const int taps = step->support_length;
    const float sign = synthesis ? -1.0f : 1.0f;
    float c[4] = { 0, 0, 0, 0 };
    const float* a[4];
    for (int j = 0; j < 4; j++) {
        c[j] = j < taps ? sign * step->coefficients[j] : 0.0f;
        a[j] = reinterpret_cast<const float*>(src[j < taps ? j : 0]);
    }
    const float* t = reinterpret_cast<const float*>(in);
    float* r = reinterpret_cast<float*>(out);
    const __m128 c0 = _mm_set1_ps(c[0]), c1 = _mm_set1_ps(c[1]), c2 = _mm_set1_ps(c[2]), c3 = _mm_set1_ps(c[3]);
    if (taps == 1) {
        for (int k = 0; k < n; k += 4)
            _mm_storeu_ps(r + k, _mm_add_ps(_mm_loadu_ps(t + k), _mm_mul_ps(c0, _mm_loadu_ps(a[0] + k))));
    } else if (taps == 2) {
        for (int k = 0; k < n; k += 4) {
            const __m128 s = _mm_add_ps(_mm_mul_ps(c0, _mm_loadu_ps(a[0] + k)), _mm_mul_ps(c1, _mm_loadu_ps(a[1] + k)));
            _mm_storeu_ps(r + k, _mm_add_ps(_mm_loadu_ps(t + k), s));
        }
    } else {
        for (int k = 0; k < n; k += 4) {
            const __m128 s01 = _mm_add_ps(_mm_mul_ps(c0, _mm_loadu_ps(a[0] + k)), _mm_mul_ps(c1, _mm_loadu_ps(a[1] + k)));
            __m128 s = _mm_mul_ps(c2, _mm_loadu_ps(a[2] + k));
            if (taps == 4)
                s = _mm_add_ps(s, _mm_mul_ps(c3, _mm_loadu_ps(a[3] + k)));
            _mm_storeu_ps(r + k, _mm_add_ps(_mm_loadu_ps(t + k), _mm_add_ps(s01, s)));
        }
    }
}

} // namespace

ORD_SSE2 void ord_sse2_vlift16_w9x7(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    // Step 1 rounds the first row's product down, the second row's up.
    w9x7_16(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

ORD_SSE2 void ord_sse2_hlift16_w9x7(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    // Here the right sample's product rounds down and the left one's up.
    w9x7_16(source + 1, source, target, target, count, step->step_idx, synthesis);
}

ORD_LIFT_TAPS_PAIR(lift32_float2, s32, taps_float, taps_float)
ORD_LIFT_TAPS_PAIR(lift32_float4, s32, taps_float, taps_float)

ORD_SSE2 void ord_sse2_interleave16(const void* first, const void* second, void* out, int pairs, int)
{
    interleave16<ord_v128>(first, second, out, pairs, 0);
}

ORD_SSE2 void ord_sse2_interleave16_shift(const void* first, const void* second, void* out, int pairs, int upshift)
{
    interleave16<ord_v128>(first, second, out, pairs, upshift);
}

ORD_SSE2 void ord_sse2_interleave32(const void* first, const void* second, void* out, int pairs, int)
{
    interleave32<ord_v128>(first, second, out, pairs);
}

#endif
