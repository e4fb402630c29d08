// The loops that the vector lifting and interleave routines share across
// instruction sets, written once over an operations struct: ord_v128 (SSE2),
// ord_v128_ssse3 (adds the rounded high multiply) and ord_v256 (AVX2).
//
// A kernel file includes this header once, after defining
//   ORD_LIFT_TARGET  its target attribute (ORD_SSE2, ORD_SSSE3, ORD_AVX2),
//   ORD_LIFT_NAME(x) the public name of routine x (e.g. ord_avx2_##x) and
//   ORD_LIFT_VEC     the operations struct of those routines,
// and it may define ORD_LIFT_W5X3, ORD_LIFT_W9X7_C, ORD_LIFT_TAPS16 and
// ORD_LIFT_DEINTERLEAVE16 to also get the public routines built on those
// loops (declared in ord_lifting_kernels.h). The loops carry the file's target attribute, and
// the operations are always inlined, so every routine is compiled for its own
// instruction set while the codec keeps the baseline -march. The file's own
// loops get their public routines through ORD_LIFT_TAPS_PAIR.

#if !ORD_X86_KERNELS || !defined(ORD_LIFT_TARGET) || !defined(ORD_LIFT_NAME) || !defined(ORD_LIFT_VEC)
#error "define ORD_LIFT_TARGET, ORD_LIFT_NAME and ORD_LIFT_VEC, on x86 only, before including ord_lifting_vector.h"
#endif

#include <immintrin.h>

#define ORD_LIFT_OP static inline __attribute__((always_inline))

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;

struct ord_v128 {
    using vec = __m128i;
    static constexpr int lanes16 = 8;
    static constexpr int lanes32 = 4;
    ORD_SSE2 ORD_LIFT_OP vec ld(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    ORD_SSE2 ORD_LIFT_OP void st(void* p, vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    ORD_SSE2 ORD_LIFT_OP vec set16(short v) { return _mm_set1_epi16(v); }
    ORD_SSE2 ORD_LIFT_OP vec set32(int v) { return _mm_set1_epi32(v); }
    ORD_SSE2 ORD_LIFT_OP vec add16(vec a, vec b) { return _mm_add_epi16(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec sub16(vec a, vec b) { return _mm_sub_epi16(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec add32(vec a, vec b) { return _mm_add_epi32(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec sub32(vec a, vec b) { return _mm_sub_epi32(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec sll16(vec a, __m128i n) { return _mm_sll_epi16(a, n); }
    ORD_SSE2 ORD_LIFT_OP vec srl16(vec a, __m128i n) { return _mm_srl_epi16(a, n); }
    ORD_SSE2 ORD_LIFT_OP vec sra16(vec a, __m128i n) { return _mm_sra_epi16(a, n); }
    ORD_SSE2 ORD_LIFT_OP vec sra32(vec a, __m128i n) { return _mm_sra_epi32(a, n); }
    ORD_SSE2 ORD_LIFT_OP vec srai16_3(vec a) { return _mm_srai_epi16(a, 3); }
    // Sign-extends the low (or high) 16 bits of each 32-bit lane.
    ORD_SSE2 ORD_LIFT_OP vec low16_of32(vec a) { return _mm_srai_epi32(_mm_slli_epi32(a, 16), 16); }
    ORD_SSE2 ORD_LIFT_OP vec high16_of32(vec a) { return _mm_srai_epi32(a, 16); }
    ORD_SSE2 ORD_LIFT_OP vec madd16(vec a, vec b) { return _mm_madd_epi16(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec packs32(vec a, vec b) { return _mm_packs_epi32(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec unpacklo16(vec a, vec b) { return _mm_unpacklo_epi16(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec unpackhi16(vec a, vec b) { return _mm_unpackhi_epi16(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec unpacklo32(vec a, vec b) { return _mm_unpacklo_epi32(a, b); }
    ORD_SSE2 ORD_LIFT_OP vec unpackhi32(vec a, vec b) { return _mm_unpackhi_epi32(a, b); }
    // Puts the results of a pack of two registers back in sample order
    // (already so at 128 bits).
    ORD_SSE2 ORD_LIFT_OP vec packed_in_order(vec a) { return a; }
    // The first and second halves of an interleave from its unpacks.
    ORD_SSE2 ORD_LIFT_OP vec zip_first(vec lo, vec) { return lo; }
    ORD_SSE2 ORD_LIFT_OP vec zip_second(vec, vec hi) { return hi; }
};

struct ord_v128_ssse3 : ord_v128 {
    ORD_SSSE3 ORD_LIFT_OP vec mulhrs16(vec a, vec b) { return _mm_mulhrs_epi16(a, b); }
};

struct ord_v256 {
    using vec = __m256i;
    static constexpr int lanes16 = 16;
    static constexpr int lanes32 = 8;
    ORD_AVX2 ORD_LIFT_OP vec ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    ORD_AVX2 ORD_LIFT_OP void st(void* p, vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    ORD_AVX2 ORD_LIFT_OP vec set16(short v) { return _mm256_set1_epi16(v); }
    ORD_AVX2 ORD_LIFT_OP vec set32(int v) { return _mm256_set1_epi32(v); }
    ORD_AVX2 ORD_LIFT_OP vec add16(vec a, vec b) { return _mm256_add_epi16(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec sub16(vec a, vec b) { return _mm256_sub_epi16(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec sll16(vec a, __m128i n) { return _mm256_sll_epi16(a, n); }
    ORD_AVX2 ORD_LIFT_OP vec srl16(vec a, __m128i n) { return _mm256_srl_epi16(a, n); }
    ORD_AVX2 ORD_LIFT_OP vec sra16(vec a, __m128i n) { return _mm256_sra_epi16(a, n); }
    ORD_AVX2 ORD_LIFT_OP vec sra32(vec a, __m128i n) { return _mm256_sra_epi32(a, n); }
    ORD_AVX2 ORD_LIFT_OP vec srai16_3(vec a) { return _mm256_srai_epi16(a, 3); }
    ORD_AVX2 ORD_LIFT_OP vec low16_of32(vec a) { return _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16); }
    ORD_AVX2 ORD_LIFT_OP vec high16_of32(vec a) { return _mm256_srai_epi32(a, 16); }
    ORD_AVX2 ORD_LIFT_OP vec madd16(vec a, vec b) { return _mm256_madd_epi16(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec packs32(vec a, vec b) { return _mm256_packs_epi32(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec unpacklo16(vec a, vec b) { return _mm256_unpacklo_epi16(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec unpackhi16(vec a, vec b) { return _mm256_unpackhi_epi16(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec unpacklo32(vec a, vec b) { return _mm256_unpacklo_epi32(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec unpackhi32(vec a, vec b) { return _mm256_unpackhi_epi32(a, b); }
    ORD_AVX2 ORD_LIFT_OP vec mulhrs16(vec a, vec b) { return _mm256_mulhrs_epi16(a, b); }
    // The packs work within 128-bit lanes; the permute restores order.
    ORD_AVX2 ORD_LIFT_OP vec packed_in_order(vec a) { return _mm256_permute4x64_epi64(a, 0xD8); }
    // So do the unpacks: the interleave takes the lanes crosswise.
    ORD_AVX2 ORD_LIFT_OP vec zip_first(vec lo, vec hi) { return _mm256_permute2x128_si256(lo, hi, 0x20); }
    ORD_AVX2 ORD_LIFT_OP vec zip_second(vec lo, vec hi) { return _mm256_permute2x128_si256(lo, hi, 0x31); }
};

// synthesis subtracts the lifting term, analysis adds it.
template <class V>
ORD_LIFT_TARGET inline typename V::vec apply16(typename V::vec t, typename V::vec term, bool synthesis)
{
    return synthesis ? V::sub16(t, term) : V::add16(t, term);
}

template <class V>
ORD_LIFT_TARGET inline typename V::vec apply32(typename V::vec t, typename V::vec term, bool synthesis)
{
    return synthesis ? V::sub32(t, term) : V::add32(t, term);
}

// W5X3: step 0 has coefficient -1/2 (term (o - a - b) >> 1), the other step
// +1/4 (term (o + a + b) >> 2); the rounding offset is 2^(ds-1).
template <class V, bool Step0>
ORD_LIFT_TARGET void w5x3_16(const s16* a, const s16* b, const s16* in, s16* out, int n, int ds, bool synthesis)
{
    const __m128i shift = _mm_cvtsi32_si128(ds);
    const typename V::vec o = V::set16(static_cast<short>(ds > 0 ? 1 << (ds - 1) : 0));
    for (int k = 0; k < n; k += V::lanes16) {
        const typename V::vec d = V::add16(V::ld(a + k), V::ld(b + k));
        const typename V::vec term = V::sra16(Step0 ? V::sub16(o, d) : V::add16(o, d), shift);
        V::st(out + k, apply16<V>(V::ld(in + k), term, synthesis));
    }
}

template <class V, bool Step0>
ORD_LIFT_TARGET void w5x3_32(const s32* a, const s32* b, const s32* in, s32* out, int n, int ds, bool synthesis)
{
    const __m128i shift = _mm_cvtsi32_si128(ds);
    const typename V::vec o = V::set32(ds > 0 ? 1 << (ds - 1) : 0);
    for (int k = 0; k < n; k += V::lanes32) {
        const typename V::vec d = V::add32(V::ld(a + k), V::ld(b + k));
        const typename V::vec term = V::sra32(Step0 ? V::sub32(o, d) : V::add32(o, d), shift);
        V::st(out + k, apply32<V>(V::ld(in + k), term, synthesis));
    }
}

// W9X7 with table C; kind 0: step 0; 1: step 1; 2: steps 2 and 3.
template <class V, int Kind>
ORD_LIFT_TARGET void w9x7_c(const s16* a, const s16* b, const s16* in, s16* out, int n, int step, bool synthesis)
{
    const typename V::vec c = V::set16(ord_init_ssse3_w9x7_multipliers()[step & 3]);
    for (int k = 0; k < n; k += V::lanes16) {
        const typename V::vec x = V::ld(a + k), y = V::ld(b + k);
        typename V::vec term; // the amount subtracted in synthesis
        if (Kind == 1) {
            const typename V::vec s = V::add16(V::mulhrs16(x, c), V::mulhrs16(y, c));
            term = V::srai16_3(V::add16(s, V::set16(4)));
        } else {
            const typename V::vec d = V::add16(x, y);
            term = V::mulhrs16(d, c);
            if (Kind == 0)
                term = V::sub16(term, d);
        }
        V::st(out + k, apply16<V>(V::ld(in + k), term, synthesis));
    }
}

// Coefficients j and j + 1 of a step as the 16-bit pair of a multiply-add.
template <class V>
ORD_LIFT_TARGET inline typename V::vec pair_coeffs(const ord_lifting_step* step, int j)
{
    const int n = step->support_length;
    const int c0 = j < n ? step->icoeffs[j] : 0;
    const int c1 = j + 1 < n ? step->icoeffs[j + 1] : 0;
    return V::set32(static_cast<int>((static_cast<unsigned>(c1) << 16) | (static_cast<unsigned>(c0) & 0xFFFFu)));
}

// Other kernels on 16-bit samples: the term (o + sum c_j a_j) >> ds in 32
// bits, brought back to 16 bits saturated or by its low half. The unpacks
// and the pack work within the same lanes, so the samples come back in order.
template <class V>
ORD_LIFT_TARGET void taps16(const s16* const* src, const s16* in, s16* out, int n, const ord_lifting_step* step,
    bool synthesis, bool saturate)
{
    const int taps = step->support_length;
    const bool four = taps > 2;
    const s16* a0 = src[0];
    const s16* a1 = taps > 1 ? src[1] : a0;
    const s16* a2 = four ? src[2] : a0;
    const s16* a3 = taps > 3 ? src[3] : a2;
    const typename V::vec c01 = pair_coeffs<V>(step, 0), c23 = pair_coeffs<V>(step, 2);
    const typename V::vec o = V::set32(step->rounding_offset);
    const __m128i shift = _mm_cvtsi32_si128(step->downshift);
    for (int k = 0; k < n; k += V::lanes16) {
        const typename V::vec x0 = V::ld(a0 + k), x1 = V::ld(a1 + k);
        typename V::vec lo = V::add32(o, V::madd16(V::unpacklo16(x0, x1), c01));
        typename V::vec hi = V::add32(o, V::madd16(V::unpackhi16(x0, x1), c01));
        if (four) {
            const typename V::vec x2 = V::ld(a2 + k), x3 = V::ld(a3 + k);
            lo = V::add32(lo, V::madd16(V::unpacklo16(x2, x3), c23));
            hi = V::add32(hi, V::madd16(V::unpackhi16(x2, x3), c23));
        }
        lo = V::sra32(lo, shift);
        hi = V::sra32(hi, shift);
        if (!saturate) {
            lo = V::low16_of32(lo);
            hi = V::low16_of32(hi);
        }
        V::st(out + k, apply16<V>(V::ld(in + k), V::packs32(lo, hi), synthesis));
    }
}

// The rounded downshift (v + 2^(ds-1)) >> ds as (v >> ds) plus bit ds-1 of
// v, which cannot overflow.
template <class V>
ORD_LIFT_TARGET inline typename V::vec round_shift16(typename V::vec v, int ds)
{
    if (ds <= 0)
        return v;
    const typename V::vec half = V::and_(V::srl16(v, _mm_cvtsi32_si128(ds - 1)), V::set16(1));
    return V::add16(V::sra16(v, _mm_cvtsi32_si128(ds)), half);
}

inline s16 round_shift16(s16 v, int ds)
{
    if (ds <= 0)
        return v;
    return static_cast<s16>((v >> ds) + ((v >> (ds - 1)) & 1));
}

template <class V>
ORD_LIFT_TARGET void deinterleave16(const s16* in, s16* first, s16* second, int pairs, int ds)
{
    constexpr int L = V::lanes16;
    int k = 0;
    for (; k + L <= pairs; k += L) {
        const typename V::vec x0 = V::ld(in + 2 * k), x1 = V::ld(in + 2 * k + L);
        const typename V::vec e = V::packs32(V::low16_of32(x0), V::low16_of32(x1));
        const typename V::vec o = V::packs32(V::high16_of32(x0), V::high16_of32(x1));
        V::st(first + k, round_shift16<V>(V::packed_in_order(e), ds));
        V::st(second + k, round_shift16<V>(V::packed_in_order(o), ds));
    }
    for (; k < pairs; k++) {
        first[k] = round_shift16(in[2 * k], ds);
        second[k] = round_shift16(in[2 * k + 1], ds);
    }
}

// Interleave with each sample shifted left by upshift (0 for none).
template <class V>
ORD_LIFT_TARGET void interleave16(const void* first, const void* second, void* out, int pairs, int upshift)
{
    constexpr int L = V::lanes16;
    const auto* a = static_cast<const s16*>(first);
    const auto* b = static_cast<const s16*>(second);
    auto* o = static_cast<s16*>(out);
    const __m128i shift = _mm_cvtsi32_si128(upshift);
    int k = 0;
    for (; k + L <= pairs; k += L) {
        const typename V::vec x = V::sll16(V::ld(a + k), shift), y = V::sll16(V::ld(b + k), shift);
        const typename V::vec lo = V::unpacklo16(x, y), hi = V::unpackhi16(x, y);
        V::st(o + 2 * k, V::zip_first(lo, hi));
        V::st(o + 2 * k + L, V::zip_second(lo, hi));
    }
    for (; k < pairs; k++) {
        o[2 * k] = static_cast<s16>(static_cast<std::uint32_t>(a[k]) << upshift);
        o[2 * k + 1] = static_cast<s16>(static_cast<std::uint32_t>(b[k]) << upshift);
    }
}

template <class V>
ORD_LIFT_TARGET void interleave32(const void* first, const void* second, void* out, int pairs)
{
    constexpr int L = V::lanes32;
    const auto* a = static_cast<const s32*>(first);
    const auto* b = static_cast<const s32*>(second);
    auto* o = static_cast<s32*>(out);
    int k = 0;
    for (; k + L <= pairs; k += L) {
        const typename V::vec x = V::ld(a + k), y = V::ld(b + k);
        const typename V::vec lo = V::unpacklo32(x, y), hi = V::unpackhi32(x, y);
        V::st(o + 2 * k, V::zip_first(lo, hi));
        V::st(o + 2 * k + L, V::zip_second(lo, hi));
    }
    for (; k < pairs; k++) {
        o[2 * k] = a[k];
        o[2 * k + 1] = b[k];
    }
}

} // namespace

// The public routines: vertical ones take the rows of their sources,
// horizontal ones a source pointer, whose next samples are the other taps.

#ifdef ORD_LIFT_W5X3
#define ORD_LIFT_W5X3_PAIR(name, step0, type, loop)                                                                   \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(v##name)(                                                                     \
        type** sources, type* input, type* output, int count, const ord_lifting_step* step, bool synthesis)           \
    {                                                                                                                  \
        loop<ORD_LIFT_VEC, step0>(sources[0], sources[1], input, output, count, step->downshift, synthesis);          \
    }                                                                                                                  \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(h##name)(                                                                     \
        type* source, type* target, int count, const ord_lifting_step* step, bool synthesis)                          \
    {                                                                                                                  \
        loop<ORD_LIFT_VEC, step0>(source, source + 1, target, target, count, step->downshift, synthesis);             \
    }
ORD_LIFT_W5X3_PAIR(lift16_w5x3_step0, true, s16, w5x3_16)
ORD_LIFT_W5X3_PAIR(lift16_w5x3, false, s16, w5x3_16)
ORD_LIFT_W5X3_PAIR(lift32_w5x3_step0, true, s32, w5x3_32)
ORD_LIFT_W5X3_PAIR(lift32_w5x3, false, s32, w5x3_32)
#undef ORD_LIFT_W5X3_PAIR
#endif

#ifdef ORD_LIFT_W9X7_C
#define ORD_LIFT_W9X7_PAIR(name, kind)                                                                                \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(v##name)(                                                                     \
        s16** sources, s16* input, s16* output, int count, const ord_lifting_step* step, bool synthesis)              \
    {                                                                                                                  \
        w9x7_c<ORD_LIFT_VEC, kind>(sources[0], sources[1], input, output, count, step->step_idx, synthesis);          \
    }                                                                                                                  \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(h##name)(                                                                     \
        s16* source, s16* target, int count, const ord_lifting_step* step, bool synthesis)                            \
    {                                                                                                                  \
        w9x7_c<ORD_LIFT_VEC, kind>(source, source + 1, target, target, count, step->step_idx, synthesis);             \
    }
ORD_LIFT_W9X7_PAIR(lift16_w9x7_step0, 0)
ORD_LIFT_W9X7_PAIR(lift16_w9x7_step1, 1)
ORD_LIFT_W9X7_PAIR(lift16_w9x7_step23, 2)
#undef ORD_LIFT_W9X7_PAIR
#endif

// A vertical and a horizontal public routine over the loops vfn and hfn
// (sources, input, output, count, step, synthesis); the horizontal one's
// sources are the next samples of its source.
#define ORD_LIFT_TAPS_PAIR(name, type, vfn, hfn)                                                                      \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(v##name)(                                                                     \
        type** sources, type* input, type* output, int count, const ord_lifting_step* step, bool synthesis)           \
    {                                                                                                                  \
        vfn(sources, input, output, count, step, synthesis);                                                           \
    }                                                                                                                  \
    ORD_LIFT_TARGET void ORD_LIFT_NAME(h##name)(                                                                     \
        type* source, type* target, int count, const ord_lifting_step* step, bool synthesis)                          \
    {                                                                                                                  \
        const type* src[4] = { source, source + 1, source + 2, source + 3 };                                          \
        hfn(src, target, target, count, step, synthesis);                                                              \
    }

#ifdef ORD_LIFT_TAPS16
// Vertical routines saturate the term; horizontal ones do so when
// ORD_LIFT_TAPS16 is true.
namespace {

template <class V>
ORD_LIFT_TARGET void taps16_v(
    const s16* const* src, const s16* in, s16* out, int n, const ord_lifting_step* step, bool synthesis)
{
    taps16<V>(src, in, out, n, step, synthesis, true);
}

template <class V>
ORD_LIFT_TARGET void taps16_h(
    const s16* const* src, const s16* in, s16* out, int n, const ord_lifting_step* step, bool synthesis)
{
    taps16<V>(src, in, out, n, step, synthesis, ORD_LIFT_TAPS16);
}

} // namespace

ORD_LIFT_TAPS_PAIR(lift16_2tap, s16, taps16_v<ORD_LIFT_VEC>, taps16_h<ORD_LIFT_VEC>)
ORD_LIFT_TAPS_PAIR(lift16_4tap, s16, taps16_v<ORD_LIFT_VEC>, taps16_h<ORD_LIFT_VEC>)
#endif

#ifdef ORD_LIFT_DEINTERLEAVE16
ORD_LIFT_TARGET void ORD_LIFT_NAME(deinterleave16)(const s16* in, s16* first, s16* second, int pairs)
{
    deinterleave16<ORD_LIFT_VEC>(in, first, second, pairs, 0);
}

ORD_LIFT_TARGET void ORD_LIFT_NAME(deinterleave16_shift)(
    const s16* in, s16* first, s16* second, int pairs, int downshift)
{
    deinterleave16<ORD_LIFT_VEC>(in, first, second, pairs, downshift);
}
#endif

#undef ORD_LIFT_OP
