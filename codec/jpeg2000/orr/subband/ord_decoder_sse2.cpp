// The SSE2 zero and transfer kernels of the subband decoder.

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#include <algorithm>
#include <cfenv>

#include "orr/subband/ord_decoder_plan.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

// Clears line samples, dequantises sign-magnitude blocks into 16-bit lines, and picks the kernel
// for a given SIMD level. The transfer kernels load four words at a time, turn them into signed
// 32-bit values with reversible4 or fixed4, and pack two such vectors into eight samples. Loads
// and stores are unaligned, so neither the source nor the starting column needs vector alignment.
// The two choosers at the end also hand out the kernels of the higher instruction sets, and return
// null where no kernel fits.
ORD_SSE2 inline __m128i ld(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSE2 inline void st(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Sign-magnitude words to two's complement values of m >> shift.
ORD_SSE2 inline __m128i reversible4(__m128i w, __m128i shift)
{
    const __m128i v = _mm_srl_epi32(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)), shift);
    // The arithmetic shift makes s all ones for a negative word and zero otherwise. Xor and
    // subtract then negate only the negative ones: 5 becomes -6, and -6 - (-1) is -5. A zero
    // magnitude with the sign set comes out as plain 0.
    const __m128i s = _mm_srai_epi32(w, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, s), s);
}

// Sign-magnitude words to saturated 13-fraction-bit samples.
ORD_SSE2 inline __m128i fixed4(__m128i w, __m128 factor)
{
    // The conversion takes signed integers, so the sign bit must be masked off first; it is put
    // back on the product below.
    const __m128 m = _mm_cvtepi32_ps(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)));
    __m128 v = _mm_mul_ps(m, factor);
    v = _mm_xor_ps(v, _mm_castsi128_ps(_mm_and_si128(w, _mm_set1_epi32(static_cast<int>(0x80000000u)))));
    // Clamped before the conversion, which gives the same out-of-range
    // value for both signs.
    v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
    // Rounds by the thread's current mode, so the calling kernel must have set round-to-nearest
    // beforehand.
    return _mm_cvtps_epi32(v);
}

} // namespace

ORD_SSE2 void ord_sse2_decoder_zero16(void* const* lines, int num_lines, int column, int width)
{
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        // One vector holds eight 16-bit samples; the 32-bit version below steps by four.
        for (int k = 0; k < width; k += 8)
            st(d + k, z);
    }
}

ORD_SSE2 void ord_sse2_decoder_zero32(void* const* lines, int num_lines, int column, int width)
{
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < num_lines; i++) {
        auto* d = static_cast<std::int32_t*>(lines[i]) + column;
        for (int k = 0; k < width; k += 4)
            st(d + k, z);
    }
}

ORD_SSE2 void ord_sse2_decoder_rev16(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float)
{
    // The upper bound of 32 covers negative K: a logical shift by 32 leaves zero, matching the
    // generic result when no bit-planes remain.
    const __m128i shift = _mm_cvtsi32_si128(std::clamp(31 - K, 0, 32));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        // The pack saturates, so a value of 40000 is stored as 32767 and -40000 as -32768.
        for (int k = 0; k < width; k += 8)
            st(d + k, _mm_packs_epi32(reversible4(ld(s + k), shift), reversible4(ld(s + k + 4), shift)));
    }
}

ORD_SSE2 void ord_sse2_decoder_fixed16(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float delta)
{
    const __m128 factor = _mm_set1_ps(ord_float_factor(delta, K) * 8192.0f);
    // The mode is read once and changed only if it differs, outside the loops, because fixed4
    // depends on it for every vector.
    const int mode = std::fegetround();
    if (mode != FE_TONEAREST)
        std::fesetround(FE_TONEAREST);
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        for (int k = 0; k < width; k += 8)
            st(d + k, _mm_packs_epi32(fixed4(ld(s + k), factor), fixed4(ld(s + k + 4), factor)));
    }
    // Puts the caller's rounding mode back, so later floating-point work on this thread is
    // unaffected.
    if (mode != FE_TONEAREST)
        std::fesetround(mode);
}

#endif

ord_decoder_zero_kernel ord_choose_decoder_zero_kernel(bool use_shorts, int level)
{
#if ORD_X86_KERNELS
    // Both zero kernels need only level 2, and higher levels keep using them.
    if (level >= 2)
        return use_shorts ? ord_sse2_decoder_zero16 : ord_sse2_decoder_zero32;
#else
    (void)use_shorts;
    (void)level;
#endif
    return nullptr;
}

ord_decoder_transfer_kernel ord_choose_decoder_transfer_kernel(
    bool use_shorts, bool reversible, bool reorients, int level)
{
    ord_decoder_transfer_kernel k = nullptr;
#if ORD_X86_KERNELS
    // The kernels copy whole rows forwards: flipped or transposed blocks take
    // the general path.
    if (reorients)
        return nullptr;
    // The tests run from low level to high, and a later match replaces an earlier one, so their
    // order matters. A reversible block at level 7 passes through the SSE2 and SSSE3 choices and
    // ends with AVX2, while an irreversible one ends with AVX.
    if (use_shorts) {
        if (level >= 2)
            k = reversible ? ord_sse2_decoder_rev16 : ord_sse2_decoder_fixed16;
        if (level >= 4 && reversible)
            k = ord_ssse3_decoder_rev16;
        if (level >= 6 && !reversible)
            k = ord_avx_decoder_fixed16;
        if (level >= 7 && reversible)
            k = ord_avx2_decoder_rev16;
    } else {
        // There is no level 2 kernel for 32-bit lines, so k stays null below level 4 for
        // reversible blocks and below level 6 for irreversible ones.
        if (level >= 4 && reversible)
            k = ord_ssse3_decoder_rev32;
        if (level >= 6 && !reversible)
            k = ord_avx_decoder_float32;
        if (level >= 7 && reversible)
            k = ord_avx2_decoder_rev32;
    }
#else
    (void)use_shorts;
    (void)reversible;
    (void)reorients;
    (void)level;
#endif
    return k;
}
