// The SSSE3 quantisation kernels of the subband encoder.

#include "orr/subband/ord_encoder_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

// Unaligned load: `column` can start a row anywhere in its line, so no 16-byte alignment may be
// assumed.
ORD_SSSE3 inline __m128i ld(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSSE3 inline void st(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Where `over` is set the magnitude saturates to 0x7FFFFFFF.
ORD_SSSE3 inline __m128i saturate(__m128i m, __m128i over)
{
    return _mm_or_si128(_mm_andnot_si128(over, m), _mm_and_si128(over, _mm_set1_epi32(0x7FFFFFFF)));
}

// The word of a magnitude `m` whose sample was negative where `negative`
// (all ones) is set; a zero magnitude stays 0.
ORD_SSSE3 inline __m128i with_sign(__m128i m, __m128i negative)
{
    // Without this mask a negative sample whose magnitude became 0 would turn into 0x80000000, a
    // word with a sign but no magnitude.
    const __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi32(m, _mm_setzero_si128()), _mm_set1_epi32(-1));
    return _mm_or_si128(m, _mm_and_si128(_mm_and_si128(negative, nonzero), _mm_set1_epi32(INT32_MIN)));
}

// Reversible: |v| << s, saturated where |v| exceeds `limit` (2^K - 1) or
// does not fit 31 bits.
ORD_SSSE3 inline __m128i reversible4(__m128i v, __m128i limit, __m128i shift)
{
    const __m128i a = _mm_abs_epi32(v);
    // _mm_abs_epi32 leaves 0x80000000 unchanged, and the signed compare sees it as negative and so
    // below the limit. Shifting its sign bit across the lane catches that one value.
    const __m128i over = _mm_or_si128(_mm_cmpgt_epi32(a, limit), _mm_srai_epi32(a, 31));
    // With K = 8 the limit is 255 and the shift 23: -3 becomes 3 << 23 = 0x01800000 and, signed,
    // 0x81800000, while 256 saturates to 0x7FFFFFFF.
    return with_sign(saturate(_mm_sll_epi32(a, shift), over), _mm_srai_epi32(v, 31));
}

// 16-bit irreversible: |v| x g for a 32-bit g (split in 16-bit halves),
// saturated once it passes 31 bits.
ORD_SSSE3 inline void fixed8(__m128i v16, __m128i g_lo, __m128i g_hi, __m128i& w0, __m128i& w1)
{
    const __m128i a = _mm_abs_epi16(v16); // 0x8000 reads as 32768 unsigned
    const __m128i neg16 = _mm_srai_epi16(v16, 15);
    // SSSE3 gives the low and high 16 bits of a product separately; interleaving them below
    // rebuilds full 32-bit products in sample order, four per register.
    const __m128i lo_l = _mm_mullo_epi16(a, g_lo), lo_h = _mm_mulhi_epu16(a, g_lo);
    const __m128i hi_l = _mm_mullo_epi16(a, g_hi), hi_h = _mm_mulhi_epu16(a, g_hi);
    const __m128i lo[2] = { _mm_unpacklo_epi16(lo_l, lo_h), _mm_unpackhi_epi16(lo_l, lo_h) };
    const __m128i hi[2] = { _mm_unpacklo_epi16(hi_l, hi_h), _mm_unpackhi_epi16(hi_l, hi_h) };
    // Each 16-bit sign mask is paired with itself so that it covers a whole 32-bit lane.
    const __m128i neg[2] = { _mm_unpacklo_epi16(neg16, neg16), _mm_unpackhi_epi16(neg16, neg16) };
    __m128i out[2];
    for (int k = 0; k < 2; k++) {
        // hi < 2^31; above 0x7FFF the product passes 31 bits. Otherwise the
        // sum stays below 2^32 and passes 31 bits when its top bit is set.
        const __m128i over_hi = _mm_cmpgt_epi32(hi[k], _mm_set1_epi32(0x7FFF));
        // |v| x g is hi x 2^16 + lo. For |v| = 2 and g = 0x18000, hi is 2 and lo 0x10000, which
        // add up to 0x30000.
        const __m128i sum = _mm_add_epi32(_mm_slli_epi32(hi[k], 16), lo[k]);
        const __m128i over = _mm_or_si128(over_hi, _mm_srai_epi32(sum, 31));
        out[k] = with_sign(saturate(sum, over), neg[k]);
    }
    w0 = out[0];
    w1 = out[1];
}

// Scales four magnitudes and truncates them towards zero: -2.75 with a factor of 1 gives 2, then
// 0x80000002.
ORD_SSSE3 inline __m128i float4(__m128 v, __m128 factor)
{
    const __m128 a = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    const __m128 p = _mm_mul_ps(a, factor);
    // Products below 1 are masked to 0. A NaN fails this ordered compare too, so it also yields 0.
    const __m128i some = _mm_castps_si128(_mm_cmpge_ps(p, _mm_set1_ps(1.0f)));
    // 2147483647 is not a float and rounds to 2^31, the first product that the conversion to int
    // cannot hold; the result for those lanes is replaced.
    const __m128i big = _mm_castps_si128(_mm_cmpge_ps(p, _mm_set1_ps(2147483647.0f)));
    const __m128i m = _mm_and_si128(saturate(_mm_cvttps_epi32(p), big), some);
    return with_sign(m, _mm_castps_si128(_mm_cmplt_ps(v, _mm_setzero_ps())));
}

// ORs the four lanes into one: 0x4E swaps the 64-bit halves, 0xB1 the neighbours within each half.
// The last mask drops the sign bits, which the callers accumulate along with the magnitudes.
ORD_SSSE3 inline std::uint32_t fold(__m128i acc)
{
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc)) & 0x7FFFFFFFu;
}

} // namespace

ORD_SSSE3 std::uint32_t ord_ssse3_encoder_rev16(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q)
{
    const __m128i limit = _mm_set1_epi32(static_cast<int>((1u << q.K) - 1));
    // The shift puts the highest of the K magnitude bits at bit 30, directly under the sign.
    const __m128i shift = _mm_cvtsi32_si128(31 - q.K);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        const std::int16_t* s = static_cast<const std::int16_t*>(lines[i]) + column;
        std::int32_t* d = dest + static_cast<std::ptrdiff_t>(i) * width;
        for (int k = 0; k < width; k += 8) {
            const __m128i v = ld(s + k);
            // Pairing each sample with itself puts it in the upper half of a lane; the arithmetic
            // shift then brings it down sign-extended.
            const __m128i w0 = reversible4(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16), limit, shift);
            const __m128i w1 = reversible4(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16), limit, shift);
            st(d + k, w0);
            st(d + k + 4, w1);
            acc = _mm_or_si128(acc, _mm_or_si128(w0, w1));
        }
    }
    return fold(acc);
}

ORD_SSSE3 std::uint32_t ord_ssse3_encoder_rev32(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q)
{
    // With K = 31 the limit is 0x7FFFFFFF and the shift 0, so magnitudes go over unscaled and
    // INT32_MIN alone saturates.
    const __m128i limit = _mm_set1_epi32(static_cast<int>((std::uint64_t{ 1 } << q.K) - 1));
    const __m128i shift = _mm_cvtsi32_si128(31 - q.K);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = static_cast<const std::int32_t*>(lines[i]) + column;
        std::int32_t* d = dest + static_cast<std::ptrdiff_t>(i) * width;
        for (int k = 0; k < width; k += 4) {
            const __m128i w = reversible4(ld(s + k), limit, shift);
            st(d + k, w);
            acc = _mm_or_si128(acc, w);
        }
    }
    return fold(acc);
}

ORD_SSSE3 std::uint32_t ord_ssse3_encoder_fixed16(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q)
{
    const auto g = static_cast<std::uint32_t>(q.factor16);
    // The casts to short only carry the bit patterns: fixed8 multiplies both halves as unsigned
    // numbers.
    const __m128i g_lo = _mm_set1_epi16(static_cast<short>(g & 0xFFFF));
    const __m128i g_hi = _mm_set1_epi16(static_cast<short>(g >> 16));
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        const std::int16_t* s = static_cast<const std::int16_t*>(lines[i]) + column;
        std::int32_t* d = dest + static_cast<std::ptrdiff_t>(i) * width;
        for (int k = 0; k < width; k += 8) {
            __m128i w0, w1;
            fixed8(ld(s + k), g_lo, g_hi, w0, w1);
            st(d + k, w0);
            st(d + k + 4, w1);
            acc = _mm_or_si128(acc, _mm_or_si128(w0, w1));
        }
    }
    return fold(acc);
}

ORD_SSSE3 std::uint32_t ord_ssse3_encoder_float32(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q)
{
    const __m128 factor = _mm_set1_ps(static_cast<float>(q.factor));
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        const float* s = static_cast<const float*>(lines[i]) + column;
        std::int32_t* d = dest + static_cast<std::ptrdiff_t>(i) * width;
        for (int k = 0; k < width; k += 4) {
            const __m128i w = float4(_mm_loadu_ps(s + k), factor);
            st(d + k, w);
            acc = _mm_or_si128(acc, w);
        }
    }
    return fold(acc);
}

#endif

ord_encoder_quant_kernel ord_choose_encoder_kernel(const ord_quantizer& q, bool reorients, int level)
{
#if ORD_X86_KERNELS
    // The kernels copy whole rows forwards.
    if (reorients || level < 4)
        return nullptr;
    if (q.reversible) {
        // The kernels compute 31 - K as a shift count and 2^K - 1 as the limit, so a K above 31
        // would make the count negative.
        if (q.K < 1 || q.K > 31 || (q.use_shorts && q.K > 15))
            return nullptr;
        return q.use_shorts ? ord_ssse3_encoder_rev16 : ord_ssse3_encoder_rev32;
    }
    // fixed8 takes the factor as two unsigned 16-bit halves. A factor outside 0 .. 0xFFFFFFFF
    // would lose bits in that split, so it gets no kernel.
    if (q.use_shorts)
        return q.factor16 >= 0 && q.factor16 <= 0xFFFFFFFFLL ? ord_ssse3_encoder_fixed16 : nullptr;
    return ord_ssse3_encoder_float32;
#else
    (void)q;
    (void)reorients;
    (void)level;
    return nullptr;
#endif
}
