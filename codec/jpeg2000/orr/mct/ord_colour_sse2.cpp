// The SSE2 colour-transform kernels: 8 16-bit samples, 4 32-bit integers or
// 4 floats a step, whole steps past the count.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;

ORD_SSE2 inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

ORD_SSE2 inline void store(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

ORD_SSE2 inline __m128i k16(int c)
{
    return _mm_set1_epi16(static_cast<short>(c));
}

ORD_SSE2 void forward_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m128i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m128i sum = _mm_adds_epi16(_mm_adds_epi16(_mm_adds_epi16(bl, r), g), g);
        store(a + i, _mm_srai_epi16(sum, 2));
        store(b + i, _mm_subs_epi16(bl, g));
        store(c + i, _mm_subs_epi16(r, g));
    }
}

ORD_SSE2 void inverse_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m128i y = load(a + i), db = load(b + i), dr = load(c + i);
        const __m128i g = _mm_subs_epi16(y, _mm_srai_epi16(_mm_adds_epi16(db, dr), 2));
        store(a + i, _mm_adds_epi16(g, dr));
        store(b + i, g);
        store(c + i, _mm_adds_epi16(g, db));
    }
}

ORD_SSE2 void forward_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i += 4) {
        const __m128i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m128i sum = _mm_add_epi32(_mm_add_epi32(r, _mm_add_epi32(g, g)), bl);
        store(a + i, _mm_srai_epi32(sum, 2));
        store(b + i, _mm_sub_epi32(bl, g));
        store(c + i, _mm_sub_epi32(r, g));
    }
}

ORD_SSE2 void inverse_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i += 4) {
        const __m128i y = load(a + i), db = load(b + i), dr = load(c + i);
        const __m128i g = _mm_sub_epi32(y, _mm_srai_epi32(_mm_add_epi32(db, dr), 2));
        store(a + i, _mm_add_epi32(dr, g));
        store(b + i, g);
        store(c + i, _mm_add_epi32(db, g));
    }
}

// mulhi(a, c) is floor(a * c / 65536); the small offsets before each product
// centre its rounding.
ORD_SSE2 void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    const __m128i one = k16(1), two = k16(2), four = k16(4);
    for (int i = 0; i < n; i += 8) {
        const __m128i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m128i yb = _mm_mulhi_epi16(_mm_adds_epi16(bl, four), k16(7471));
        const __m128i yr = _mm_mulhi_epi16(_mm_adds_epi16(r, two), k16(19595));
        const __m128i yg = _mm_subs_epi16(g, _mm_mulhi_epi16(_mm_adds_epi16(g, one), k16(27066)));
        const __m128i y = _mm_adds_epi16(_mm_adds_epi16(yb, yr), yg);
        const __m128i d = _mm_subs_epi16(bl, y), e = _mm_subs_epi16(r, y);
        store(a + i, y);
        store(b + i, _mm_subs_epi16(d, _mm_mulhi_epi16(_mm_adds_epi16(d, one), k16(28552))));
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
        const __m128i y = load(a + i), cb = load(b + i), cr = load(c + i);
        const __m128i r = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(_mm_adds_epi16(cr, one), k16(26345)), cr), y);
        const __m128i cb2 = _mm_subs_epi16(cb, two);
        const __m128i bl = _mm_adds_epi16(
            _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(cb2, k16(-14941)), cb), cb), y);
        const __m128i g = _mm_adds_epi16(
            _mm_adds_epi16(_mm_subs_epi16(_mm_mulhi_epi16(_mm_adds_epi16(cr, two), k16(18734)), cr), y),
            _mm_mulhi_epi16(cb2, k16(-22552)));
        store(a + i, r);
        store(b + i, g);
        store(c + i, bl);
    }
}

// Single precision; the constants are the floats nearest to the generic
// kernels' double-precision ones.
ORD_SSE2 void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 4) {
        const __m128 r = _mm_loadu_ps(a + i), g = _mm_loadu_ps(b + i), bl = _mm_loadu_ps(c + i);
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.299f)), _mm_mul_ps(g, _mm_set1_ps(0.587f))),
                                    _mm_mul_ps(bl, _mm_set1_ps(0.114f)));
        _mm_storeu_ps(a + i, y);
        _mm_storeu_ps(b + i, _mm_mul_ps(_mm_sub_ps(bl, y), _mm_set1_ps(0.5643340857787811f)));
        _mm_storeu_ps(c + i, _mm_mul_ps(_mm_sub_ps(r, y), _mm_set1_ps(0.7132667617689015f)));
    }
}

ORD_SSE2 void inverse_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 4) {
        const __m128 y = _mm_loadu_ps(a + i), cb = _mm_loadu_ps(b + i), cr = _mm_loadu_ps(c + i);
        const __m128 g = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cr, _mm_set1_ps(-0.7141362862010222f)), y),
                                    _mm_mul_ps(cb, _mm_set1_ps(-0.3441362862010222f)));
        _mm_storeu_ps(a + i, _mm_add_ps(_mm_mul_ps(cr, _mm_set1_ps(1.402f)), y));
        _mm_storeu_ps(b + i, g);
        _mm_storeu_ps(c + i, _mm_add_ps(_mm_mul_ps(cb, _mm_set1_ps(1.772f)), y));
    }
}

} // namespace

const ord_colour_kernel ord_sse2_colour_kernels[ord_colour_entries] = {
    forward_rct16, forward_ict16, forward_rct32, forward_ict_float,
    inverse_rct16, inverse_ict16, inverse_rct32, inverse_ict_float,
};

#else

const ord_colour_kernel ord_sse2_colour_kernels[ord_colour_entries] = {};

#endif
