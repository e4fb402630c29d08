// The SSSE3 reversible transfer kernels of the subband decoder: the sign is
// applied with one sign instruction.

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#include <algorithm>

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

ORD_SSSE3 inline __m128i ld(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSSE3 inline void st(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Each word holds its sign in bit 31 and its magnitude below. Clearing the sign bit first lets the
// logical shift bring down a plain magnitude, and the sign instruction then negates it where the
// word is negative. With K = 8 the shift is 23, so 0x82800000 gives 5 and then -5.
ORD_SSSE3 inline __m128i reversible4(__m128i w, __m128i shift)
{
    const __m128i v = _mm_srl_epi32(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)), shift);
    return _mm_sign_epi32(v, w);
}

} // namespace

ORD_SSSE3 void ord_ssse3_decoder_rev16(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float)
{
    // The clamp keeps the count between 0 and 32; a count of 32 clears every lane, so a negative K
    // yields zeros.
    const __m128i shift = _mm_cvtsi32_si128(std::clamp(31 - K, 0, 32));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        // Eight samples go per step with no tail loop, so the width is expected to be a multiple
        // of 8. The pack saturates to the 16-bit range instead of wrapping.
        for (int k = 0; k < width; k += 8)
            st(d + k, _mm_packs_epi32(reversible4(ld(s + k), shift), reversible4(ld(s + k + 4), shift)));
    }
}

ORD_SSSE3 void ord_ssse3_decoder_rev32(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float)
{
    const __m128i shift = _mm_cvtsi32_si128(std::clamp(31 - K, 0, 32));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int32_t*>(lines[i]) + column;
        for (int k = 0; k < width; k += 4)
            st(d + k, reversible4(ld(s + k), shift));
    }
}

#endif
