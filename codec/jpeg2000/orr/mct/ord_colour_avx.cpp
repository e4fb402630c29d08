// The AVX colour-transform kernels: the float ICT, 8 samples a step, whole
// steps past the count, each product and sum rounded separately in the order
// of the formulas.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

namespace {

ORD_AVX inline __m256 k(float c)
{
    return _mm256_set1_ps(c);
}

ORD_AVX void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256 r = _mm256_loadu_ps(a + i), g = _mm256_loadu_ps(b + i), bl = _mm256_loadu_ps(c + i);
        const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g, k(0.587f)), _mm256_mul_ps(r, k(0.299f))),
                                       _mm256_mul_ps(bl, k(0.114f)));
        _mm256_storeu_ps(a + i, y);
        _mm256_storeu_ps(b + i, _mm256_mul_ps(_mm256_sub_ps(bl, y), k(0.5643340857787811f)));
        _mm256_storeu_ps(c + i, _mm256_mul_ps(_mm256_sub_ps(r, y), k(0.7132667617689015f)));
    }
}

ORD_AVX void inverse_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256 y = _mm256_loadu_ps(a + i), cb = _mm256_loadu_ps(b + i), cr = _mm256_loadu_ps(c + i);
        const __m256 g = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(cr, k(-0.7141362862010222f)), y),
                                       _mm256_mul_ps(cb, k(0.3441362862010222f)));
        _mm256_storeu_ps(a + i, _mm256_add_ps(_mm256_mul_ps(cr, k(1.402f)), y));
        _mm256_storeu_ps(b + i, g);
        _mm256_storeu_ps(c + i, _mm256_add_ps(_mm256_mul_ps(cb, k(1.772f)), y));
    }
}

} // namespace

const ord_colour_kernel ord_avx_colour_kernels[ord_colour_entries] = {
    nullptr, nullptr, nullptr, forward_ict_float, nullptr, nullptr, nullptr, inverse_ict_float,
};

#else

const ord_colour_kernel ord_avx_colour_kernels[ord_colour_entries] = {};

#endif
