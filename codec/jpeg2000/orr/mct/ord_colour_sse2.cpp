// The SSE2 colour-transform kernels: 8 16-bit samples, 4 32-bit integers or
// 4 floats a step, whole steps past the count.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#define ORD_COLOUR_TARGET ORD_SSE2
#include "orr/mct/ord_colour_vector.h"

#include <cstdint>

namespace {

// 128-bit integer and float vectors for the shared kernels.
struct sse2_ops {
    using vi = __m128i;
    using vf = __m128;
    // The rounding multiply mulhrs16 is absent because that instruction first comes with SSSE3;
    // the 16-bit ICT is therefore written out below with the plain high multiply.
    static constexpr int lanes16 = 8, lanes32 = 4, lanesf = 4;
#define ORD_OP ORD_SSE2 __attribute__((always_inline)) static inline
    // Unaligned loads and stores put no alignment demand on the lines.
    ORD_OP vi load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    ORD_OP void store(void* p, vi v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    ORD_OP vi adds16(vi a, vi b) { return _mm_adds_epi16(a, b); }
    ORD_OP vi subs16(vi a, vi b) { return _mm_subs_epi16(a, b); }
    ORD_OP vi srai16(vi a, int s) { return _mm_srai_epi16(a, s); }
    ORD_OP vi add32(vi a, vi b) { return _mm_add_epi32(a, b); }
    ORD_OP vi sub32(vi a, vi b) { return _mm_sub_epi32(a, b); }
    ORD_OP vi srai32(vi a, int s) { return _mm_srai_epi32(a, s); }
    ORD_OP vf loadf(const float* p) { return _mm_loadu_ps(p); }
    ORD_OP void storef(float* p, vf v) { _mm_storeu_ps(p, v); }
    ORD_OP vf addf(vf a, vf b) { return _mm_add_ps(a, b); }
    ORD_OP vf subf(vf a, vf b) { return _mm_sub_ps(a, b); }
    ORD_OP vf mulf(vf a, vf b) { return _mm_mul_ps(a, b); }
    ORD_OP vf setf(float c) { return _mm_set1_ps(c); }
#undef ORD_OP
};

using s16 = std::int16_t;

ORD_SSE2 inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSE2 inline void store(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Only constants up to 32767 survive the cast, so the kernels below split larger 16-bit fractions
// into a whole part and a remainder.
ORD_SSE2 inline __m128i k16(int c)
{
    return _mm_set1_epi16(static_cast<short>(c));
}

// mulhi(a, c) is floor(a * c / 65536); the small offsets before each product
// centre its rounding.
ORD_SSE2 void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    // The offsets are tuned by hand to each product; changing one shifts results by a unit and can
    // break the stated error bounds.
    const __m128i one = k16(1), two = k16(2), four = k16(4);
    for (int i = 0; i < n; i += 8) {
        const __m128i r = load(a + i), g = load(b + i), bl = load(c + i);
        // 7471 / 65536 is 0.114. A blue of 1000 gives 1004 * 7471 / 65536 = 114.45, cut to 114.
        const __m128i yb = _mm_mulhi_epi16(_mm_adds_epi16(bl, four), k16(7471));
        const __m128i yr = _mm_mulhi_epi16(_mm_adds_epi16(r, two), k16(19595));
        // 0.587 * 65536 is 38470, too large for a signed lane, so green is taken as g - 0.413 * g.
        // For 1000 that is 1000 - 413 = 587, and with 114 and 299 a grey of 1000 keeps a luma of
        // exactly 1000.
        const __m128i yg = _mm_subs_epi16(g, _mm_mulhi_epi16(_mm_adds_epi16(g, one), k16(27066)));
        const __m128i y = _mm_adds_epi16(_mm_adds_epi16(yb, yr), yg);
        // Both differences use the finished, rounded luma, and they saturate when the samples lie
        // far outside the nominal range.
        const __m128i d = _mm_subs_epi16(bl, y), e = _mm_subs_epi16(r, y);
        store(a + i, y);
        // 1 - 28552 / 65536 is 0.56433, the Cb factor, again formed by subtracting the remainder.
        store(b + i, _mm_subs_epi16(d, _mm_mulhi_epi16(_mm_adds_epi16(d, one), k16(28552))));
        // 1 - 18791 / 65536 is 0.71327, the Cr factor; adding one twice makes an offset of 2.
        store(c + i, _mm_subs_epi16(e, _mm_mulhi_epi16(_mm_adds_epi16(_mm_adds_epi16(e, one), one), k16(18791))));
    }
}

ORD_SSE2 void inverse_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    const __m128i one = k16(1), two = k16(2);
    for (int i = 0; i < n; i += 8) {
        // All three vectors are loaded before the first store, since the results overwrite the
        // same lines.
        const __m128i y = load(a + i), cb = load(b + i), cr = load(c + i);
        // 1.402 is split into 1 + 26345 / 65536: a cr of 1000 adds 402 + 1000 to the luma.
        const __m128i r = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(_mm_adds_epi16(cr, one), k16(26345)), cr), y);
        const __m128i cb2 = _mm_subs_epi16(cb, two);
        // 1.772 is split into 2 - 14941 / 65536. For a cb of 1000 the product is -227.5, floored
        // to -228, and adding cb twice gives 1772.
        const __m128i bl = _mm_adds_epi16(
            _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(cb2, k16(-14941)), cb), cb), y);
        // The cr factor -0.714 is 18734 / 65536 - 1, so 1000 gives 286 - 1000 = -714. The cb
        // factor -0.344 fits a lane and needs no split.
        const __m128i g = _mm_adds_epi16(
            _mm_adds_epi16(_mm_subs_epi16(_mm_mulhi_epi16(_mm_adds_epi16(cr, two), k16(18734)), cr), y),
            _mm_mulhi_epi16(cb2, k16(-22552)));
        store(a + i, r);
        store(b + i, g);
        store(c + i, bl);
    }
}

} // namespace

namespace cv = ord_colour_vector;

// Unqualified names are the 16-bit ICT kernels above; the others are shared templates built on
// sse2_ops.
const ord_colour_kernel ord_sse2_colour_kernels[ord_colour_entries] = {
    cv::forward_rct16<sse2_ops>, forward_ict16, cv::forward_rct32<sse2_ops>, cv::forward_ict_float<sse2_ops>,
    cv::inverse_rct16<sse2_ops>, inverse_ict16, cv::inverse_rct32<sse2_ops>, cv::inverse_ict_float<sse2_ops>,
};

#else

// All entries are null here, so applying this set leaves the table as it was.
const ord_colour_kernel ord_sse2_colour_kernels[ord_colour_entries] = {};

#endif
