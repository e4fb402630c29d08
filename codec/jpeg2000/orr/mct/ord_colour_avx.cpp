// The AVX colour-transform kernels: the float ICT, 8 samples a step, whole
// steps past the count, each product and sum rounded separately in the order
// of the formulas.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#define ORD_COLOUR_TARGET ORD_AVX
#include "orr/mct/ord_colour_vector.h"

namespace {

// 256-bit float vectors for the shared kernels.
struct avx_ops {
    using vf = __m256;
    static constexpr int lanesf = 8;
#define ORD_OP ORD_AVX __attribute__((always_inline)) static inline
    ORD_OP vf loadf(const float* p) { return _mm256_loadu_ps(p); }
    ORD_OP void storef(float* p, vf v) { _mm256_storeu_ps(p, v); }
    ORD_OP vf addf(vf a, vf b) { return _mm256_add_ps(a, b); }
    ORD_OP vf subf(vf a, vf b) { return _mm256_sub_ps(a, b); }
    ORD_OP vf mulf(vf a, vf b) { return _mm256_mul_ps(a, b); }
    ORD_OP vf setf(float c) { return _mm256_set1_ps(c); }
#undef ORD_OP
};

} // namespace

namespace cv = ord_colour_vector;

const ord_colour_kernel ord_avx_colour_kernels[ord_colour_entries] = {
    nullptr, nullptr, nullptr, cv::forward_ict_float<avx_ops>,
    nullptr, nullptr, nullptr, cv::inverse_ict_float<avx_ops>,
};

#else

const ord_colour_kernel ord_avx_colour_kernels[ord_colour_entries] = {};

#endif
