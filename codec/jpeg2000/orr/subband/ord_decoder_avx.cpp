// The AVX irreversible transfer kernels of the subband decoder: 8 samples a
// step in single precision.

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#include <cfenv>

#include "orr/subband/ord_decoder_plan.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

// +/-m x factor from sign-magnitude words.
ORD_AVX inline __m256 scaled8(const std::int32_t* s, __m256 factor)
{
    const __m256 w = _mm256_loadu_ps(reinterpret_cast<const float*>(s));
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // The sign bit is set aside before the integer conversion, which would otherwise read the word
    // as two's complement.
    const __m256 sign = _mm256_andnot_ps(magnitude_mask, w);
    const __m256 m = _mm256_cvtepi32_ps(_mm256_castps_si256(_mm256_and_ps(w, magnitude_mask)));
    // Flipping the float's sign bit negates without arithmetic, so a set sign over a zero
    // magnitude gives -0.0, as ord_dequantize_float does.
    return _mm256_xor_ps(_mm256_mul_ps(m, factor), sign);
}

} // namespace

ORD_AVX void ord_avx_decoder_fixed16(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float delta)
{
    // The 8192 gives 13 fraction bits. With delta 2^-10 and K 10 the factor is 2^-18, so a
    // magnitude of 2^30 becomes 4096, which stands for 0.5.
    const __m256 factor = _mm256_set1_ps(ord_float_factor(delta, K) * 8192.0f);
    const __m256 hi = _mm256_set1_ps(32767.0f), lo = _mm256_set1_ps(-32768.0f);
    // _mm256_cvtps_epi32 rounds by the thread's current mode, so nearest is set for the loop and
    // the caller's mode put back afterwards.
    const int mode = std::fegetround();
    if (mode != FE_TONEAREST)
        std::fesetround(FE_TONEAREST);
    for (int i = 0; i < num_lines; i++) {
        // Source rows lie exactly `width` words apart, with no separate stride.
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        auto* d = static_cast<std::int16_t*>(lines[i]) + column;
        for (int k = 0; k < width; k += 8) {
            // Clamped before the conversion, which gives the same
            // out-of-range value for both signs.
            const __m256 v = _mm256_max_ps(_mm256_min_ps(scaled8(s + k, factor), hi), lo);
            const __m256i r = _mm256_cvtps_epi32(v);
            // The clamp has already brought the values into 16-bit range, so this pack only
            // narrows, low half first.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extractf128_si256(r, 1)));
        }
    }
    if (mode != FE_TONEAREST)
        std::fesetround(mode);
}

ORD_AVX void ord_avx_decoder_float32(
    const std::int32_t* source, void* const* lines, int num_lines, int column, int width, int K, float delta)
{
    const __m256 factor = _mm256_set1_ps(ord_float_factor(delta, K));
    for (int i = 0; i < num_lines; i++) {
        const std::int32_t* s = source + static_cast<std::ptrdiff_t>(i) * width;
        // `column` counts 4-byte samples, and the line's 32-bit storage receives float bits.
        auto* d = reinterpret_cast<float*>(static_cast<std::int32_t*>(lines[i]) + column);
        for (int k = 0; k < width; k += 8)
            _mm256_storeu_ps(d + k, scaled8(s + k, factor));
    }
}

#endif
