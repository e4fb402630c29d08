// The AVX2 lifting and interleave routines: 16 16-bit samples or 8 32-bit
// samples a step, whole steps from index 0 (see ord_lifting_kernels.h).
// Float routines use fused multiply-adds.

#include "jpeg2000/transform/ord_lifting_kernels.h"
#include "jpeg2000/transform/ord_simd_targets.h"

#include <cmath>
#include <mutex>

namespace {

// The Q15 W9X7 factors of the 256-bit routines (see the SSSE3 routines).
std::int16_t table_c[4];
// Lets one of several concurrent first callers fill the table while the others wait for it to
// finish.
std::once_flag table_c_once;

} // namespace

const std::int16_t* ord_init_avx2_w9x7_multipliers()
{
    std::call_once(table_c_once, [] {
        const double exact[4] = { -19205.94921875, -13887.919921875, 28931.73046875, 14533.3330078125 };
        // floor rounds towards minus infinity, so -19205.95 becomes -19206 while 28931.73 becomes
        // 28931. A plain cast would give -19205 and change the results of step 0.
        for (int s = 0; s < 4; s++)
            table_c[s] = static_cast<std::int16_t>(std::floor(exact[s]));
    });
    return table_c;
}

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;

// The unaligned form is needed because the horizontal routines also load from `source + 1', which
// cannot be 32-byte aligned together with `source'.
ORD_AVX2 inline __m256i ld(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

ORD_AVX2 inline void st(void* p, __m256i v)
{
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

template <bool Step0>
ORD_AVX2 void w5x3_16(const s16* a, const s16* b, const s16* in, s16* out, int n, int ds, bool synthesis)
{
    // The term is (o - (a + b)) >> ds for step 0 and (o + a + b) >> ds otherwise. With a = 3 and b
    // = 4, step 0 at ds = 1 gives (1 - 7) >> 1 = -3, and the other step at ds = 2 gives (2 + 7) >>
    // 2 = 2. The sum with its offset must fit in 16 bits, as the shift cannot undo a wrap.
    const __m128i shift = _mm_cvtsi32_si128(ds);
    // Half of the divisor, for rounding; the test avoids a shift by -1 when ds is 0.
    const __m256i o = _mm256_set1_epi16(static_cast<short>(ds > 0 ? 1 << (ds - 1) : 0));
    // Works in whole vectors: n = 20 reads and writes samples 0 to 31, so the buffers must extend
    // to the next multiple of 16.
    for (int k = 0; k < n; k += 16) {
        const __m256i d = _mm256_add_epi16(ld(a + k), ld(b + k));
        const __m256i term = _mm256_sra_epi16(Step0 ? _mm256_sub_epi16(o, d) : _mm256_add_epi16(o, d), shift);
        // Loaded before the store at the same position, so `in' and `out' may be the same line.
        // Synthesis subtracts exactly the term that analysis added, which restores the sample even
        // if the addition wrapped.
        const __m256i t = ld(in + k);
        st(out + k, synthesis ? _mm256_sub_epi16(t, term) : _mm256_add_epi16(t, term));
    }
}

template <bool Step0>
ORD_AVX2 void w5x3_32(const s32* a, const s32* b, const s32* in, s32* out, int n, int ds, bool synthesis)
{
    // Same arithmetic as the 16-bit form on 8 samples a step, so buffers must extend to a multiple
    // of 8 and the neighbour sum must fit in 32 bits.
    const __m128i shift = _mm_cvtsi32_si128(ds);
    const __m256i o = _mm256_set1_epi32(ds > 0 ? 1 << (ds - 1) : 0);
    for (int k = 0; k < n; k += 8) {
        const __m256i d = _mm256_add_epi32(ld(a + k), ld(b + k));
        const __m256i term = _mm256_sra_epi32(Step0 ? _mm256_sub_epi32(o, d) : _mm256_add_epi32(o, d), shift);
        const __m256i t = ld(in + k);
        st(out + k, synthesis ? _mm256_sub_epi32(t, term) : _mm256_add_epi32(t, term));
    }
}

// kind 0: step 0; 1: step 1; 2: steps 2 and 3.
template <int Kind>
ORD_AVX2 void w9x7_c(const s16* a, const s16* b, const s16* in, s16* out, int n, int step, bool synthesis)
{
    // The mask keeps the index inside the four-entry table; `Kind' must match the step, because
    // the table entries are scaled differently for each kind.
    const __m256i c = _mm256_set1_epi16(ord_init_avx2_w9x7_multipliers()[step & 3]);
    for (int k = 0; k < n; k += 16) {
        const __m256i x = ld(a + k), y = ld(b + k), t = ld(in + k);
        __m256i term; // the amount subtracted in synthesis
        if (Kind == 1) {
            // The factor of step 1 is stored 8 times too large to keep precision, and the shift by
            // 3 takes this out again with rounding. For x = y = 1000 each product is -424, and
            // (-848 + 4) >> 3 = -106. Multiplying x and y separately also avoids a 16-bit overflow
            // of their sum.
            const __m256i s = _mm256_add_epi16(_mm256_mulhrs_epi16(x, c), _mm256_mulhrs_epi16(y, c));
            term = _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(4)), 3);
        } else {
            const __m256i d = _mm256_add_epi16(x, y);
            // A rounded Q15 product, (d * c) / 32768; the sum d has to fit in 16 bits.
            term = _mm256_mulhrs_epi16(d, c);
            // The factor of step 0 is about -1.586, outside the Q15 range, so the table holds only
            // the fraction and the whole -1 is applied here: d = 1000 gives -586 - 1000 = -1586.
            if (Kind == 0)
                term = _mm256_sub_epi16(term, d);
        }
        st(out + k, synthesis ? _mm256_sub_epi16(t, term) : _mm256_add_epi16(t, term));
    }
}

ORD_AVX2 inline __m256i pair_coeffs(const ord_lifting_step* step, int j)
{
    // Puts coefficient j in the low half and j + 1 in the high half of each 32-bit element, the
    // layout the multiply-add of interleaved samples expects. Positions past the support become 0,
    // and the coefficients must fit in 16 signed bits. The mask stops a negative c0 from spilling
    // into the upper half: c0 = -1 and c1 = 2 give 0x0002FFFF.
    const int n = step->support_length;
    const int c0 = j < n ? step->icoeffs[j] : 0;
    const int c1 = j + 1 < n ? step->icoeffs[j + 1] : 0;
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(c1) << 16) | (static_cast<unsigned>(c0) & 0xFFFFu)));
}

// Other kernels on 16-bit samples: the term saturated to 16 bits.
ORD_AVX2 void taps16(
    const s16* const* src, const s16* in, s16* out, int n, const ord_lifting_step* step, bool synthesis)
{
    const int taps = step->support_length;
    const bool four = taps > 2;
    const s16* a0 = src[0];
    // Sources beyond the tap count are aliased to ones that exist, so the loads stay valid; their
    // coefficients are 0 and add nothing. At least one and at most four taps are supported.
    const s16* a1 = taps > 1 ? src[1] : a0;
    const s16* a2 = four ? src[2] : a0;
    const s16* a3 = taps > 3 ? src[3] : a2;
    const __m256i c01 = pair_coeffs(step, 0), c23 = pair_coeffs(step, 2);
    const __m256i o = _mm256_set1_epi32(step->rounding_offset);
    const __m128i shift = _mm_cvtsi32_si128(step->downshift);
    for (int k = 0; k < n; k += 16) {
        const __m256i x0 = ld(a0 + k), x1 = ld(a1 + k);
        // Interleaving x0 with x1 lets one multiply-add form x0 * c0 + x1 * c1 in 32 bits, so the
        // products keep full precision until the shift.
        __m256i lo = _mm256_add_epi32(o, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), c01));
        __m256i hi = _mm256_add_epi32(o, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), c01));
        if (four) {
            const __m256i x2 = ld(a2 + k), x3 = ld(a3 + k);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x2, x3), c23));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x2, x3), c23));
        }
        // The unpacks and the pack both work within 128-bit lanes, so the
        // samples come back in order.
        const __m256i term = _mm256_packs_epi32(_mm256_sra_epi32(lo, shift), _mm256_sra_epi32(hi, shift));
        const __m256i t = ld(in + k);
        st(out + k, synthesis ? _mm256_sub_epi16(t, term) : _mm256_add_epi16(t, term));
    }
}

// Irreversible kernels on floats: t, then one fused multiply-add per tap.
ORD_AVX2 void taps_float(
    const s32* const* src, const s32* in, s32* out, int n, const ord_lifting_step* step, bool synthesis)
{
    // The 32-bit integer pointers carry float bit patterns here, and the arrays below limit a step
    // to four taps.
    const int taps = step->support_length;
    const float sign = synthesis ? -1.0f : 1.0f;
    __m256 c[4];
    const float* a[4];
    for (int j = 0; j < 4; j++) {
        // Folding the sign into the coefficients lets the same fused multiply-add serve analysis
        // and synthesis.
        c[j] = _mm256_set1_ps(j < taps ? sign * step->coefficients[j] : 0.0f);
        a[j] = reinterpret_cast<const float*>(src[j < taps ? j : 0]);
    }
    const float* t = reinterpret_cast<const float*>(in);
    float* r = reinterpret_cast<float*>(out);
    for (int k = 0; k < n; k += 8) {
        __m256 v = _mm256_loadu_ps(t + k);
        // Stops at the real tap count, so the filler entries set up above are not loaded.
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
    // Example: coefficients -1, 9, 9, -1 with offset 8 and downshift 4 on samples 10, 20, 30, 40
    // sum to 408, and 408 >> 4 gives a term of 25. The products keep their low 32 bits, so the
    // whole sum must fit in 32 bits.
    const int taps = step->support_length;
    __m256i c[4];
    const s32* a[4];
    for (int j = 0; j < 4; j++) {
        c[j] = _mm256_set1_epi32(j < taps ? step->icoeffs[j] : 0);
        a[j] = src[j < taps ? j : 0];
    }
    const __m256i o = _mm256_set1_epi32(step->rounding_offset);
    const __m128i shift = _mm_cvtsi32_si128(step->downshift);
    for (int k = 0; k < n; k += 8) {
        __m256i sum = o;
        for (int j = 0; j < taps; j++)
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(c[j], ld(a[j] + k)));
        const __m256i term = _mm256_sra_epi32(sum, shift);
        const __m256i t = ld(in + k);
        st(out + k, synthesis ? _mm256_sub_epi32(t, term) : _mm256_add_epi32(t, term));
    }
}

ORD_AVX2 inline __m256i round_shift16(__m256i v, int ds)
{
    // Also keeps the shift count ds - 1 below from becoming negative.
    if (ds <= 0)
        return v;
    // Adds back the highest bit shifted out instead of adding half before the shift, which could
    // overflow: 32767 at ds = 1 gives 16383 + 1 = 16384.
    const __m256i half = _mm256_and_si256(_mm256_srl_epi16(v, _mm_cvtsi32_si128(ds - 1)), _mm256_set1_epi16(1));
    return _mm256_add_epi16(_mm256_sra_epi16(v, _mm_cvtsi32_si128(ds)), half);
}

// Scalar twin of the vector version, with the same rounding, so the samples left after the last
// whole vector match the rest. Ties go upwards: -3 at ds = 1 gives -2 + 1 = -1.
inline std::int16_t round_shift16(std::int16_t v, int ds)
{
    if (ds <= 0)
        return v;
    return static_cast<std::int16_t>((v >> ds) + ((v >> (ds - 1)) & 1));
}

ORD_AVX2 void deinterleave16(const s16* in, s16* first, s16* second, int pairs, int ds)
{
    int k = 0;
    // Unlike the lifting loops this one stops at the last whole vector and leaves the rest to the
    // scalar loop, so nothing past `pairs' is touched: 20 pairs make one vector step and 4 scalar
    // ones.
    for (; k + 16 <= pairs; k += 16) {
        // Each 32-bit element holds one pair, with the even sample in its low half. The shifts
        // below sign-extend each half, so the saturating pack gets values that already fit and
        // leaves them unchanged.
        const __m256i x0 = ld(in + 2 * k), x1 = ld(in + 2 * k + 16);
        // The packs work within 128-bit lanes; the permute restores order.
        const __m256i e = _mm256_packs_epi32(
            _mm256_srai_epi32(_mm256_slli_epi32(x0, 16), 16), _mm256_srai_epi32(_mm256_slli_epi32(x1, 16), 16));
        const __m256i o = _mm256_packs_epi32(_mm256_srai_epi32(x0, 16), _mm256_srai_epi32(x1, 16));
        // 0xD8 selects the 64-bit quarters in the order 0, 2, 1, 3, since the pack left the low
        // lanes of both inputs ahead of their high lanes.
        st(first + k, round_shift16(_mm256_permute4x64_epi64(e, 0xD8), ds));
        st(second + k, round_shift16(_mm256_permute4x64_epi64(o, 0xD8), ds));
    }
    for (; k < pairs; k++) {
        first[k] = round_shift16(in[2 * k], ds);
        second[k] = round_shift16(in[2 * k + 1], ds);
    }
}

} // namespace

// In the vertical forms the two neighbours come from separate lines and the result may go to
// another line than the input. The 5/3 routines use only the downshift of the step; its
// coefficients and rounding offset are not consulted.
ORD_AVX2 void ord_avx2_vlift16_w5x3_step0(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<true>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_vlift16_w5x3(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<false>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

// In the horizontal forms the neighbours of target[k] are source[k] and source[k + 1], and the
// target is updated in place. The source must be readable one sample beyond the last whole vector:
// a count of 16 reads source[0] to source[16].
ORD_AVX2 void ord_avx2_hlift16_w5x3_step0(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<true>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_w5x3(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_16<false>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_w5x3_step0(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<true>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_w5x3(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<false>(sources[0], sources[1], input, output, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_w5x3_step0(
    s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<true>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_w5x3(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w5x3_32<false>(source, source + 1, target, target, count, step->downshift, synthesis);
}

ORD_AVX2 void ord_avx2_vlift16_w9x7_step0(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<0>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

ORD_AVX2 void ord_avx2_vlift16_w9x7_step1(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<1>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

// Steps 2 and 3 have factors below 1 that fit Q15 directly, so one kind serves both and `step_idx'
// picks the factor.
ORD_AVX2 void ord_avx2_vlift16_w9x7_step23(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<2>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_w9x7_step0(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<0>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_w9x7_step1(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<1>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_w9x7_step23(
    s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    w9x7_c<2>(source, source + 1, target, target, count, step->step_idx, synthesis);
}

// The 2-tap and 4-tap entries share one body, which takes the tap count from `support_length' of
// the step.
ORD_AVX2 void ord_avx2_vlift16_2tap(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps16(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_vlift16_4tap(
    s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps16(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_2tap(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    // All four shifted pointers are formed, but the last two are loaded only when the step has
    // more than two taps.
    const s16* src[4] = { source, source + 1, source + 2, source + 3 };
    taps16(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift16_4tap(s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s16* src[4] = { source, source + 1, source + 2, source + 3 };
    taps16(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_float2(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps_float(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_float4(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps_float(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_float2(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    // Tap j reads source[k + j], so the source must be readable up to taps - 1 samples past the
    // last whole vector.
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps_float(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_float4(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps_float(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_2tap(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps32(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_vlift32_4tap(
    s32** sources, s32* input, s32* output, int count, const ord_lifting_step* step, bool synthesis)
{
    taps32(sources, input, output, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_2tap(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps32(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_hlift32_4tap(s32* source, s32* target, int count, const ord_lifting_step* step, bool synthesis)
{
    const s32* src[4] = { source, source + 1, source + 2, source + 3 };
    taps32(src, target, target, count, step, synthesis);
}

ORD_AVX2 void ord_avx2_interleave16(const void* first, const void* second, void* out, int pairs, int upshift)
{
    const auto* a = static_cast<const s16*>(first);
    const auto* b = static_cast<const s16*>(second);
    auto* o = static_cast<s16*>(out);
    const __m128i shift = _mm_cvtsi32_si128(upshift);
    int k = 0;
    for (; k + 16 <= pairs; k += 16) {
        const __m256i x = _mm256_sll_epi16(ld(a + k), shift), y = _mm256_sll_epi16(ld(b + k), shift);
        // Unpacking works within lanes: `lo' holds pairs 0-3 and 8-11, `hi' pairs 4-7 and 12-15.
        // Selector 0x20 then joins the low lanes into pairs 0-7, and 0x31 the high lanes into
        // pairs 8-15.
        const __m256i lo = _mm256_unpacklo_epi16(x, y), hi = _mm256_unpackhi_epi16(x, y);
        st(o + 2 * k, _mm256_permute2x128_si256(lo, hi, 0x20));
        st(o + 2 * k + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; k < pairs; k++) {
        // Shifting as unsigned and narrowing drops the bits above 16, as the vector shift does, so
        // the tail matches the vector part.
        o[2 * k] = static_cast<s16>(static_cast<std::uint32_t>(a[k]) << upshift);
        o[2 * k + 1] = static_cast<s16>(static_cast<std::uint32_t>(b[k]) << upshift);
    }
}

// The unnamed last argument is ignored, so no upshift takes place here. Samples are only moved,
// which makes the routine fit integer and float bit patterns alike.
ORD_AVX2 void ord_avx2_interleave32(const void* first, const void* second, void* out, int pairs, int)
{
    const auto* a = static_cast<const s32*>(first);
    const auto* b = static_cast<const s32*>(second);
    auto* o = static_cast<s32*>(out);
    int k = 0;
    for (; k + 8 <= pairs; k += 8) {
        const __m256i x = ld(a + k), y = ld(b + k);
        const __m256i lo = _mm256_unpacklo_epi32(x, y), hi = _mm256_unpackhi_epi32(x, y);
        st(o + 2 * k, _mm256_permute2x128_si256(lo, hi, 0x20));
        st(o + 2 * k + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; k < pairs; k++) {
        o[2 * k] = a[k];
        o[2 * k + 1] = b[k];
    }
}

ORD_AVX2 void ord_avx2_deinterleave16(const s16* in, s16* first, s16* second, int pairs)
{
    // A shift of 0 makes the rounding helper return the samples unchanged.
    deinterleave16(in, first, second, pairs, 0);
}

ORD_AVX2 void ord_avx2_deinterleave16_shift(const s16* in, s16* first, s16* second, int pairs, int downshift)
{
    deinterleave16(in, first, second, pairs, downshift);
}

ORD_AVX2 void ord_avx2_deinterleave32(const s32* in, s32* first, s32* second, int pairs)
{
    int k = 0;
    for (; k + 8 <= pairs; k += 8) {
        // The casts only relabel the bits so that the float shuffle can draw from two registers at
        // once; no value is converted. Per lane, 0x88 takes elements 0 and 2 of each input and
        // 0xDD elements 1 and 3.
        const __m256 x0 = _mm256_castsi256_ps(ld(in + 2 * k)), x1 = _mm256_castsi256_ps(ld(in + 2 * k + 8));
        const __m256i e = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, 0x88));
        const __m256i o = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, 0xDD));
        // The shuffle leaves the even samples in the order 0, 2, 8, 10, 4, 6, 12, 14; swapping the
        // middle quarters puts them in sequence.
        st(first + k, _mm256_permute4x64_epi64(e, 0xD8));
        st(second + k, _mm256_permute4x64_epi64(o, 0xD8));
    }
    for (; k < pairs; k++) {
        first[k] = in[2 * k];
        second[k] = in[2 * k + 1];
    }
}

#endif
