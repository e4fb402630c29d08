// The SSSE3 colour-transform kernels: the 16-bit ICT with 15-bit constants
// and the processor's rounding multiply, mulhrs(v, c) = (v * c + 16384) >> 15,
// 8 samples a step, whole steps past the count.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#define ORD_COLOUR_TARGET ORD_SSSE3
#include "orr/mct/ord_colour_vector.h"

namespace {

// 128-bit integer vectors for the shared kernels.
struct ssse3_ops {
    using vi = __m128i;
    static constexpr int lanes16 = 8;
#define ORD_OP ORD_SSSE3 __attribute__((always_inline)) static inline
    ORD_OP vi load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    ORD_OP void store(void* p, vi v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    ORD_OP vi adds16(vi a, vi b) { return _mm_adds_epi16(a, b); }
    ORD_OP vi add16(vi a, vi b) { return _mm_add_epi16(a, b); }
    ORD_OP vi sub16(vi a, vi b) { return _mm_sub_epi16(a, b); }
    ORD_OP vi mulhrs16(vi v, int c) { return _mm_mulhrs_epi16(v, _mm_set1_epi16(static_cast<short>(c))); }
#undef ORD_OP
};

} // namespace

namespace cv = ord_colour_vector;

const ord_colour_kernel ord_ssse3_colour_kernels[ord_colour_entries] = {
    nullptr, cv::forward_ict16<ssse3_ops>, nullptr, nullptr, nullptr, cv::inverse_ict16<ssse3_ops>, nullptr, nullptr,
};

#else

const ord_colour_kernel ord_ssse3_colour_kernels[ord_colour_entries] = {};

#endif
