// The AVX2 reversible transfer kernels of the subband decoder: 8 words a
// vector, the sign applied with one sign instruction, as at level 4.

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#include <algorithm>

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

// Turns packed rows of sign-magnitude words into two's complement integers and stores them as
// 16-bit or 32-bit line samples. Both kernels derive one shift count from K, then pass each row
// through reversible8, eight words at a time. The 16-bit kernel also narrows with saturation.
ORD_AVX2 inline __m256i reversible8(const std::int32_t* s, __m128i shift)
{
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i v = _mm256_srl_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x7FFFFFFF)), shift);
    // Negates where w is negative and zeroes where w is zero, where v is zero already. Bit 31 of v
    // is clear, so the negation cannot overflow.
    return _mm256_sign_epi32(v, w);
}

} // namespace

ORD_AVX2 void ord_avx2_decoder_rev16(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float)
{
    // With K at 8 the shift is 23, so a magnitude of 5 << 23 gives 5. For K of 0 or less the count
    // is 31 or 32, which clears all 31 magnitude bits.
    const __m128i shift = _mm_cvtsi32_si128(std::clamp(31 - K, 0, 32));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        int k = 0;
        // The packs work within 128-bit lanes; the permute restores order.
        for (; k + 16 <= width; k += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k),
                _mm256_permute4x64_epi64(
                    _mm256_packs_epi32(reversible8(s + k, shift), reversible8(s + k + 8, shift)), 0xD8));
        // Widths are whole multiples of 8.
        if (k < width) {
            // A width of 24 takes one pass of 16 above and leaves these last 8.
            const __m256i r = reversible8(s + k, shift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
        }
    }
}

ORD_AVX2 void ord_avx2_decoder_rev32(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float)
{
    const __m128i shift = _mm_cvtsi32_si128(std::clamp(31 - K, 0, 32));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int32_t*>(lines[i]) + column;
        // No saturation is needed, since a 31-bit magnitude fits a signed 32-bit sample with
        // either sign.
        for (int k = 0; k < width; k += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), reversible8(s + k, shift));
    }
}

#endif
