// The SSE2 lifting and interleave routines: 8 16-bit samples or 4 32-bit
// samples a step, whole steps from index 0 (see ord_lifting_kernels.h).

#include "jpeg2000/transform/ord_lifting_kernels.h"
#include "jpeg2000/transform/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;

// W9X7 multipliers of the 16-bit routines: table A the high-multiply
// factors, table B the small biases added to the pair sums first (entry 1
// unused), indexed by the step. Built from their exact values when the
// program starts.
constexpr int floor_int(double v)
{
    // The cast drops the fraction towards zero, which is one too high for a negative value with a
    // fraction: -7673.04 becomes -7673, and the test brings it down to -7674.
    const int i = static_cast<int>(v);
    return (static_cast<double>(i) > v) ? i - 1 : i;
}
// After flooring, the factors are 27123, -27777, -7674 and 29066, each read as a fraction of 65536
// because the high multiply keeps the upper 16 bits of the product.
const s16 table_a[4] = { static_cast<s16>(floor_int(27123.6015625)), static_cast<s16>(floor_int(-27776.33984375)),
    static_cast<s16>(floor_int(-7673.0390625)), static_cast<s16>(floor_int(29066.166015625)) };
// These floor to 1, 0, -4 and 1. They are added to a pair sum before the multiply, so they nudge
// its rounding and leave the factor itself alone.
const s16 table_b[4] = { static_cast<s16>(floor_int(1.7081214209404634)), 0,
    static_cast<s16>(floor_int(-3.7702590985865587)), static_cast<s16>(floor_int(1.627378260741891)) };

ORD_SSE2 inline __m128i ld(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSE2 inline void st(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// W5X3: step 0 has coefficient -1/2 (term (o - a - b) >> 1), the other step
// +1/4 (term (o + a + b) >> 2); the rounding offset is 2^(ds-1).
template <bool Step0>
ORD_SSE2 void w5x3_16(const s16* a, const s16* b, const s16* in, s16* out, int n, int ds, bool synthesis)
{
    // Analysis adds the term and synthesis subtracts the same term, so a step is undone exactly as
    // long as a and b hold the same samples both times. With ds 1, a 5 and b 8, step 0 gives (1 -
    // 13) >> 1 = -6: analysis takes 10 to 4 and synthesis takes 4 back to 10.
    const __m128i shift = _mm_cvtsi32_si128(ds);
    const __m128i o = _mm_set1_epi16(static_cast<short>(ds > 0 ? 1 << (ds - 1) : 0));
    // There is no scalar tail. For n = 10 the second pass still reads and writes samples 8 to 15,
    // so each buffer needs room up to the next multiple of 8.
    for (int k = 0; k < n; k += 8) {
        const __m128i d = _mm_add_epi16(ld(a + k), ld(b + k));
        // The sums wrap at 16 bits, so o plus or minus both neighbours has to fit in a signed
        // 16-bit value for the term to be right.
        const __m128i term = _mm_sra_epi16(Step0 ? _mm_sub_epi16(o, d) : _mm_add_epi16(o, d), shift);
        const __m128i t = ld(in + k);
        st(out + k, synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term));
    }
}

template <bool Step0>
ORD_SSE2 void w5x3_32(const s32* a, const s32* b, const s32* in, s32* out, int n, int ds, bool synthesis)
{
    // The same arithmetic as w5x3_16 in 32-bit lanes, for samples whose sums would not fit in 16
    // bits. The buffers need room up to the next multiple of 4.
    const __m128i shift = _mm_cvtsi32_si128(ds);
    const __m128i o = _mm_set1_epi32(ds > 0 ? 1 << (ds - 1) : 0);
    for (int k = 0; k < n; k += 4) {
        const __m128i d = _mm_add_epi32(ld(a + k), ld(b + k));
        const __m128i term = _mm_sra_epi32(Step0 ? _mm_sub_epi32(o, d) : _mm_add_epi32(o, d), shift);
        const __m128i t = ld(in + k);
        st(out + k, synthesis ? _mm_sub_epi32(t, term) : _mm_add_epi32(t, term));
    }
}

// W9X7 with tables A and B. For step 1, p and q are the samples whose
// products round towards minus infinity and plus infinity respectively.
ORD_SSE2 void w9x7_16(const s16* p, const s16* q, const s16* in, s16* out, int n, int step, bool synthesis)
{
    // The mask keeps the index within the four table entries.
    const __m128i ca = _mm_set1_epi16(table_a[step & 3]);
    const __m128i cb = _mm_set1_epi16(table_b[step & 3]);
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < n; k += 8) {
        const __m128i x = ld(p + k), y = ld(q + k), t = ld(in + k);
        __m128i r;
        if (step == 1) {
            // The high multiply rounds down, so negating y before it and the product after it
            // rounds that half up, and the two errors tend to cancel. With x = y = 1000 the exact
            // products are -423.84 each, giving -424 and -423, so hi is -847.
            const __m128i hi = _mm_sub_epi16(_mm_mulhi_epi16(x, ca), _mm_mulhi_epi16(_mm_sub_epi16(zero, y), ca));
            // The step 1 factor is stored eight times too large to keep precision, and the rounded
            // shift by 3 takes that out: (-847 + 4) >> 3 = -106, against an exact -105.96.
            const __m128i term = _mm_srai_epi16(_mm_add_epi16(hi, _mm_set1_epi16(4)), 3);
            r = synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term);
        } else {
            const __m128i d = _mm_add_epi16(x, y);
            const __m128i m = _mm_mulhi_epi16(_mm_add_epi16(d, cb), ca);
            __m128i term; // the amount subtracted in synthesis
            // A 16-bit factor over 65536 only reaches from -0.5 to just under 0.5, so whole
            // multiples of d are added separately. For d = 1000, step 0 has m = 414 and term 414 -
            // 2000 = -1586, step 2 has m = -117 and term 883, and step 3 uses m = 443 as it is.
            if (step == 0)
                term = _mm_sub_epi16(m, _mm_add_epi16(d, d));
            else if (step == 2)
                term = _mm_add_epi16(d, m);
            else
                term = m;
            r = synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term);
        }
        st(out + k, r);
    }
}

// Other kernels on 16-bit samples: the term (o + sum c_j a_j) >> ds in 32
// bits, brought back to 16 bits saturated or by its low half.
ORD_SSE2 inline __m128i pair_coeffs(const ord_lifting_step* step, int j)
{
    // Packs coefficients j and j + 1 into every 32-bit lane, j in the low half, to match the order
    // in which taps16 interleaves its rows for the multiply-add. Coefficients past the support
    // length become 0. The low one is masked so that its sign bits don't spill into the upper one:
    // -1 and 2 pack as 0x0002FFFF.
    const int n = step->support_length;
    const int c0 = j < n ? step->icoeffs[j] : 0;
    const int c1 = j + 1 < n ? step->icoeffs[j + 1] : 0;
    return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(c1) << 16) | (static_cast<unsigned>(c0) & 0xFFFFu)));
}

ORD_SSE2 inline __m128i narrow(__m128i lo, __m128i hi, bool saturate)
{
    // Sign-extending the low half first puts each value within 16-bit range, so the saturating
    // pack below no longer changes it. A term of 40000 comes out as 32767 when saturated and as
    // -25536 when wrapped.
    if (!saturate) {
        lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
        hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    }
    return _mm_packs_epi32(lo, hi);
}

ORD_SSE2 void taps16(const s16* const* src, const s16* in, s16* out, int n, const ord_lifting_step* step,
    bool synthesis, bool saturate)
{
    // The tap count comes from the step and not from the name of the calling routine; up to four
    // taps are handled. Only the term may be saturated, while the final add or subtract wraps.
    const int taps = step->support_length;
    const bool four = taps > 2;
    const s16* a0 = src[0];
    // An absent tap borrows a row that is present, and its coefficient is 0. The src entries past
    // the support length are therefore not read, and the vertical callers need not supply them.
    const s16* a1 = taps > 1 ? src[1] : a0;
    const s16* a2 = four ? src[2] : a0;
    const s16* a3 = taps > 3 ? src[3] : a2;
    const __m128i c01 = pair_coeffs(step, 0), c23 = pair_coeffs(step, 2);
    const __m128i o = _mm_set1_epi32(step->rounding_offset);
    const __m128i shift = _mm_cvtsi32_si128(step->downshift);
    for (int k = 0; k < n; k += 8) {
        const __m128i x0 = ld(a0 + k), x1 = ld(a1 + k);
        // Interleaving puts a sample from each of two rows side by side, so one multiply-add
        // yields c0 * x0 + c1 * x1 in 32 bits. The low and high unpacks cover samples 0 to 3 and 4
        // to 7, the order in which narrow joins them again.
        __m128i lo = _mm_add_epi32(o, _mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), c01));
        __m128i hi = _mm_add_epi32(o, _mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), c01));
        if (four) {
            const __m128i x2 = ld(a2 + k), x3 = ld(a3 + k);
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x2, x3), c23));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x2, x3), c23));
        }
        const __m128i term = narrow(_mm_sra_epi32(lo, shift), _mm_sra_epi32(hi, shift), saturate);
        const __m128i t = ld(in + k);
        st(out + k, synthesis ? _mm_sub_epi16(t, term) : _mm_add_epi16(t, term));
    }
}

// Irreversible kernels on floats: products added pairwise, then to t.
ORD_SSE2 void taps_float(
    const s32* const* src, const s32* in, s32* out, int n, const ord_lifting_step* step, bool synthesis)
{
    // The 32-bit sample slots hold floats here and are only reinterpreted, not converted. The
    // direction is folded into the sign of the coefficients, so the loops below add in both cases.
    const int taps = step->support_length;
    const float sign = synthesis ? -1.0f : 1.0f;
    float c[4] = { 0, 0, 0, 0 };
    const float* a[4];
    for (int j = 0; j < 4; j++) {
        c[j] = j < taps ? sign * step->coefficients[j] : 0.0f;
        // Entries past the support length fall back to the first row, so src is not read beyond
        // its valid pointers.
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
            // Float addition is not associative. Taps 0 and 1 are summed first, then taps 2 and 3,
            // then the two sums, and t comes last; another grouping could change the low bits of
            // the result.
            const __m128 s01 = _mm_add_ps(_mm_mul_ps(c0, _mm_loadu_ps(a[0] + k)), _mm_mul_ps(c1, _mm_loadu_ps(a[1] + k)));
            __m128 s = _mm_mul_ps(c2, _mm_loadu_ps(a[2] + k));
            if (taps == 4)
                s = _mm_add_ps(s, _mm_mul_ps(c3, _mm_loadu_ps(a[3] + k)));
            _mm_storeu_ps(r + k, _mm_add_ps(_mm_loadu_ps(t + k), _mm_add_ps(s01, s)));
        }
    }
}

// The rounded downshift (v + 2^(ds-1)) >> ds as (v >> ds) plus bit ds-1 of
// v, which cannot overflow.
ORD_SSE2 inline __m128i round_shift16(__m128i v, int ds)
{
    if (ds <= 0)
        return v;
    // The logical shift is enough because only bit ds-1 survives the mask. For v = 32767 and ds =
    // 1 the result is 16383 + 1 = 16384, where adding the offset first would have wrapped to a
    // negative value.
    const __m128i half = _mm_and_si128(_mm_srl_epi16(v, _mm_cvtsi32_si128(ds - 1)), _mm_set1_epi16(1));
    return _mm_add_epi16(_mm_sra_epi16(v, _mm_cvtsi32_si128(ds)), half);
}

inline std::int16_t round_shift16(std::int16_t v, int ds)
{
    // The one-sample form for loop tails has to agree with the vector form, or the last few
    // samples of a row would be rounded differently. For v = -3 and ds = 1 both give -2 + 1 = -1.
    if (ds <= 0)
        return v;
    return static_cast<std::int16_t>((v >> ds) + ((v >> (ds - 1)) & 1));
}

ORD_SSE2 void deinterleave16(const s16* in, s16* first, s16* second, int pairs, int ds)
{
    int k = 0;
    // Only full groups of 8 pairs take this path and the scalar loop finishes the rest, so nothing
    // is written past pairs, unlike in the lifting loops. With 10 pairs, the last two go through
    // the tail.
    for (; k + 8 <= pairs; k += 8) {
        const __m128i x0 = ld(in + 2 * k), x1 = ld(in + 2 * k + 8);
        // Each 32-bit lane holds one pair with the first sample in its low half. Shifting left and
        // then arithmetically right sign-extends that sample, so the saturating pack loses
        // nothing.
        const __m128i e = _mm_packs_epi32(
            _mm_srai_epi32(_mm_slli_epi32(x0, 16), 16), _mm_srai_epi32(_mm_slli_epi32(x1, 16), 16));
        const __m128i o = _mm_packs_epi32(_mm_srai_epi32(x0, 16), _mm_srai_epi32(x1, 16));
        st(first + k, round_shift16(e, ds));
        st(second + k, round_shift16(o, ds));
    }
    for (; k < pairs; k++) {
        first[k] = round_shift16(in[2 * k], ds);
        second[k] = round_shift16(in[2 * k + 1], ds);
    }
}

} // namespace

// The two source rows enter only through their sum, so their order doesn't matter for the W5X3
// routines.
ORD_SSE2 void ord_sse2_vlift16_w5x3_step0(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<true>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_vlift16_w5x3(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<false>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

// The two neighbours of target[k] are source[k] and source[k + 1], so the source is read one
// sample further than the target. The target is updated in place, each group being loaded before
// it is stored; the source must not overlap it, or later groups would read samples already lifted.
ORD_SSE2 void ord_sse2_hlift16_w5x3_step0(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<true>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_hlift16_w5x3(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<false>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_vlift32_w5x3_step0(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<true>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_vlift32_w5x3(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<false>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_hlift32_w5x3_step0(
    s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<true>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_SSE2 void ord_sse2_hlift32_w5x3(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<false>(source, source + 1, target, target, count, step->downshift, synthesis);
}

// The order of the rows matters here, unlike in W5X3, because step 1 rounds the two products in
// opposite directions.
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

// The vertical routines saturate the term to 16 bits, whereas the horizontal ones keep its low
// half, so the two can differ once a term leaves the 16-bit range.
ORD_SSE2 void ord_sse2_vlift16_2tap(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps16(sources, input, output, count, step, synthesis, true);
}

ORD_SSE2 void ord_sse2_vlift16_4tap(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps16(sources, input, output, count, step, synthesis, true);
}

// All four neighbour pointers are formed, but taps16 reads only as many as the step's support
// length.
ORD_SSE2 void ord_sse2_hlift16_2tap(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s16* src[4] = { source, source + 1, source + 2, source + 3 };
    taps16(src, target, target, count, step, synthesis, false);
}

ORD_SSE2 void ord_sse2_hlift16_4tap(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s16* src[4] = { source, source + 1, source + 2, source + 3 };
    taps16(src, target, target, count, step, synthesis, false);
}

ORD_SSE2 void ord_sse2_vlift32_float2(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps_float(sources, input, output, count, step, synthesis);
}

ORD_SSE2 void ord_sse2_vlift32_float4(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps_float(sources, input, output, count, step, synthesis);
}

// Consecutive taps are consecutive samples, so the "rows" passed on are the same row shifted by 0
// to 3 samples.
ORD_SSE2 void ord_sse2_hlift32_float2(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps_float(src, target, target, count, step, synthesis);
}

ORD_SSE2 void ord_sse2_hlift32_float4(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps_float(src, target, target, count, step, synthesis);
}

// The unpacks give a0 b0 up to a3 b3 and then a4 b4 up to a7 b7. The output receives exactly 2 *
// pairs samples, as the tail goes pair by pair.
ORD_SSE2 void ord_sse2_interleave16(const void* first, const void* second, void* out, int pairs, int)
{
    const auto* a = static_cast<const s16*>(first);
    const auto* b = static_cast<const s16*>(second);
    auto* o = static_cast<s16*>(out);
    int k = 0;
    for (; k + 8 <= pairs; k += 8) {
        const __m128i x = ld(a + k), y = ld(b + k);
        st(o + 2 * k, _mm_unpacklo_epi16(x, y));
        st(o + 2 * k + 8, _mm_unpackhi_epi16(x, y));
    }
    for (; k < pairs; k++) {
        o[2 * k] = a[k];
        o[2 * k + 1] = b[k];
    }
}

ORD_SSE2 void ord_sse2_interleave16_shift(const void* first, const void* second, void* out, int pairs, int upshift)
{
    const auto* a = static_cast<const s16*>(first);
    const auto* b = static_cast<const s16*>(second);
    auto* o = static_cast<s16*>(out);
    const __m128i shift = _mm_cvtsi32_si128(upshift);
    int k = 0;
    for (; k + 8 <= pairs; k += 8) {
        const __m128i x = _mm_sll_epi16(ld(a + k), shift), y = _mm_sll_epi16(ld(b + k), shift);
        st(o + 2 * k, _mm_unpacklo_epi16(x, y));
        st(o + 2 * k + 8, _mm_unpackhi_epi16(x, y));
    }
    for (; k < pairs; k++) {
        // Shifting as unsigned keeps a negative sample well defined, and the cast back keeps the
        // low 16 bits just as the vector shift does: -3 shifted up by 2 gives -12 on both paths.
        o[2 * k] = static_cast<s16>(static_cast<std::uint32_t>(a[k]) << upshift);
        o[2 * k + 1] = static_cast<s16>(static_cast<std::uint32_t>(b[k]) << upshift);
    }
}

// Samples are moved bit for bit, so lanes holding floats pass through unchanged as well as
// integers.
ORD_SSE2 void ord_sse2_interleave32(const void* first, const void* second, void* out, int pairs, int)
{
    const auto* a = static_cast<const s32*>(first);
    const auto* b = static_cast<const s32*>(second);
    auto* o = static_cast<s32*>(out);
    int k = 0;
    for (; k + 4 <= pairs; k += 4) {
        const __m128i x = ld(a + k), y = ld(b + k);
        st(o + 2 * k, _mm_unpacklo_epi32(x, y));
        st(o + 2 * k + 4, _mm_unpackhi_epi32(x, y));
    }
    for (; k < pairs; k++) {
        o[2 * k] = a[k];
        o[2 * k + 1] = b[k];
    }
}

// A shift of 0 makes round_shift16 return its input, so the samples are only separated.
ORD_SSE2 void ord_sse2_deinterleave16(const s16* in, s16* first, s16* second, int pairs)
{
    deinterleave16(in, first, second, pairs, 0);
}

ORD_SSE2 void ord_sse2_deinterleave16_shift(const s16* in, s16* first, s16* second, int pairs, int downshift)
{
    deinterleave16(in, first, second, pairs, downshift);
}

#endif
