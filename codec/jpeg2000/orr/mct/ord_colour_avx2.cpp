// The AVX2 colour-transform kernels for every entry: 16 16-bit or 8 32-bit
// samples a step, whole steps past the count. The 16-bit RCT saturates as the
// SSE2 kernels do, the 16-bit ICT is the 15-bit one of the SSSE3 kernels, the
// 32-bit RCT is the generic arithmetic and the float ICT uses fused
// multiply-adds.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#define ORD_COLOUR_TARGET ORD_AVX2
#include "orr/mct/ord_colour_vector.h"

namespace {

// 256-bit integer vectors for the shared kernels.
struct avx2_ops {
    using vi = __m256i;
    // There are no float operations here, because the float ICT is written out below with fused
    // multiply-adds.
    static constexpr int lanes16 = 16, lanes32 = 8;
#define ORD_OP ORD_AVX2 __attribute__((always_inline)) static inline
    ORD_OP vi load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    ORD_OP void store(void* p, vi v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    // The adds and subs forms clamp while add16 and sub16 wrap: 30000 + 10000 gives 32767 here but
    // -25536 with add16.
    ORD_OP vi adds16(vi a, vi b) { return _mm256_adds_epi16(a, b); }
    ORD_OP vi subs16(vi a, vi b) { return _mm256_subs_epi16(a, b); }
    ORD_OP vi add16(vi a, vi b) { return _mm256_add_epi16(a, b); }
    ORD_OP vi sub16(vi a, vi b) { return _mm256_sub_epi16(a, b); }
    ORD_OP vi srai16(vi a, int s) { return _mm256_srai_epi16(a, s); }
    ORD_OP vi add32(vi a, vi b) { return _mm256_add_epi32(a, b); }
    ORD_OP vi sub32(vi a, vi b) { return _mm256_sub_epi32(a, b); }
    ORD_OP vi srai32(vi a, int s) { return _mm256_srai_epi32(a, s); }
    // The constant must fit a signed 16-bit lane, so with 15 fraction bits a factor of 1 or more
    // cannot be passed directly.
    ORD_OP vi mulhrs16(vi v, int c) { return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(static_cast<short>(c))); }
#undef ORD_OP
};

ORD_AVX2 inline __m256 k(float c)
{
    return _mm256_set1_ps(c);
}

ORD_AVX2 void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    // Steps are whole vectors: a count of 10 runs twice and touches 16 samples of each line, so
    // the lines need room up to the next multiple of 8.
    for (int i = 0; i < n; i += 8) {
        const __m256 r = _mm256_loadu_ps(a + i), g = _mm256_loadu_ps(b + i), bl = _mm256_loadu_ps(c + i);
        // The green product is rounded first, then each fused step rounds once, so the last bits
        // can differ from the AVX kernel. The weights add up to 1, so a grey pixel keeps its value
        // as luma.
        const __m256 y = _mm256_fmadd_ps(bl, k(0.114f), _mm256_fmadd_ps(r, k(0.299f), _mm256_mul_ps(g, k(0.587f))));
        _mm256_storeu_ps(a + i, y);
        // The factors are 0.5 / (1 - 0.114) and 0.5 / (1 - 0.299), which bring the differences
        // back to -0.5 .. 0.5. Pure blue (-0.5, -0.5, 0.5) has luma -0.386, and 0.886 * 0.56433
        // gives 0.5.
        _mm256_storeu_ps(b + i, _mm256_mul_ps(_mm256_sub_ps(bl, y), k(0.5643340857787811f)));
        _mm256_storeu_ps(c + i, _mm256_mul_ps(_mm256_sub_ps(r, y), k(0.7132667617689015f)));
    }
}

ORD_AVX2 void inverse_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256 y = _mm256_loadu_ps(a + i), cb = _mm256_loadu_ps(b + i), cr = _mm256_loadu_ps(c + i);
        // The constants carry the minus sign, so both subtractions can be fused additions.
        const __m256 g =
            _mm256_fmadd_ps(cb, k(-0.3441362862010222f), _mm256_fmadd_ps(cr, k(-0.7141362862010222f), y));
        _mm256_storeu_ps(a + i, _mm256_fmadd_ps(cr, k(1.402f), y));
        _mm256_storeu_ps(b + i, g);
        _mm256_storeu_ps(c + i, _mm256_fmadd_ps(cb, k(1.772f), y));
    }
}

} // namespace

namespace cv = ord_colour_vector;

// The order must follow ord_colour_entry. The void pointers hide the sample type, so the compiler
// would not notice a swapped entry.
const ord_colour_kernel ord_avx2_colour_kernels[ord_colour_entries] = {
    cv::forward_rct16<avx2_ops>, cv::forward_ict16<avx2_ops>, cv::forward_rct32<avx2_ops>, forward_ict_float,
    cv::inverse_rct16<avx2_ops>, cv::inverse_ict16<avx2_ops>, cv::inverse_rct32<avx2_ops>, inverse_ict_float,
};

#else

const ord_colour_kernel ord_avx2_colour_kernels[ord_colour_entries] = {};

#endif
