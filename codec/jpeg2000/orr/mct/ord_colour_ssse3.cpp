// The SSSE3 colour-transform kernels: the 16-bit ICT with 15-bit constants
// and the processor's rounding multiply, mulhrs(v, c) = (v * c + 16384) >> 15,
// 8 samples a step, whole steps past the count.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace {

using s16 = std::int16_t;

ORD_SSSE3 inline __m128i load(const s16* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ORD_SSSE3 inline void store(s16* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

ORD_SSSE3 inline __m128i mulhrs(__m128i v, int c)
{
    return _mm_mulhrs_epi16(v, _mm_set1_epi16(static_cast<short>(c)));
}

// Constants: 0.587, 0.299, 0.114, 1 / 1.772 and 1 / 1.402 in units of 1/32768.
// The sums and differences wrap.
ORD_SSSE3 void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m128i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m128i y = _mm_add_epi16(_mm_add_epi16(mulhrs(g, 19235), mulhrs(r, 9798)), mulhrs(bl, 3736));
        store(a + i, y);
        store(b + i, mulhrs(_mm_sub_epi16(bl, y), 18492));
        store(c + i, mulhrs(_mm_sub_epi16(r, y), 23372));
    }
}

// 1.402 = 1 + 13173/32768, 1.772 = 1 + 25297/32768; the sums with Y
// saturate.
ORD_SSSE3 void inverse_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m128i y = load(a + i), cb = load(b + i), cr = load(c + i);
        const __m128i r = _mm_adds_epi16(y, _mm_add_epi16(cr, mulhrs(cr, 13173)));
        const __m128i bl = _mm_adds_epi16(y, _mm_add_epi16(cb, mulhrs(cb, 25297)));
        const __m128i g = _mm_adds_epi16(_mm_adds_epi16(y, mulhrs(cr, -23400)), mulhrs(cb, -11276));
        store(a + i, r);
        store(b + i, g);
        store(c + i, bl);
    }
}

} // namespace

const ord_colour_kernel ord_ssse3_colour_kernels[ord_colour_entries] = {
    nullptr, forward_ict16, nullptr, nullptr, nullptr, inverse_ict16, nullptr, nullptr,
};

#else

const ord_colour_kernel ord_ssse3_colour_kernels[ord_colour_entries] = {};

#endif
