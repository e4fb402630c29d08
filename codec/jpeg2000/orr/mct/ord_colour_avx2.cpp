// The AVX2 colour-transform kernels for every entry: 16 16-bit or 8 32-bit
// samples a step, whole steps past the count. The 16-bit RCT saturates as the
// SSE2 kernels do, the 16-bit ICT is the 15-bit one of the SSSE3 kernels, the
// 32-bit RCT is the generic arithmetic and the float ICT uses fused
// multiply-adds.

#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;

ORD_AVX2 inline __m256i load(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

ORD_AVX2 inline void store(void* p, __m256i v)
{
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

ORD_AVX2 inline __m256i mulhrs(__m256i v, int c)
{
    return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(static_cast<short>(c)));
}

ORD_AVX2 inline __m256 k(float c)
{
    return _mm256_set1_ps(c);
}

ORD_AVX2 void forward_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 16) {
        const __m256i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m256i sum = _mm256_adds_epi16(_mm256_adds_epi16(_mm256_adds_epi16(r, bl), g), g);
        store(a + i, _mm256_srai_epi16(sum, 2));
        store(b + i, _mm256_subs_epi16(bl, g));
        store(c + i, _mm256_subs_epi16(r, g));
    }
}

ORD_AVX2 void inverse_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 16) {
        const __m256i y = load(a + i), db = load(b + i), dr = load(c + i);
        const __m256i g = _mm256_subs_epi16(y, _mm256_srai_epi16(_mm256_adds_epi16(db, dr), 2));
        store(a + i, _mm256_adds_epi16(dr, g));
        store(b + i, g);
        store(c + i, _mm256_adds_epi16(db, g));
    }
}

ORD_AVX2 void forward_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(g, g), r), bl);
        store(a + i, _mm256_srai_epi32(sum, 2));
        store(b + i, _mm256_sub_epi32(bl, g));
        store(c + i, _mm256_sub_epi32(r, g));
    }
}

ORD_AVX2 void inverse_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256i y = load(a + i), db = load(b + i), dr = load(c + i);
        const __m256i g = _mm256_sub_epi32(y, _mm256_srai_epi32(_mm256_add_epi32(db, dr), 2));
        store(a + i, _mm256_add_epi32(dr, g));
        store(b + i, g);
        store(c + i, _mm256_add_epi32(db, g));
    }
}

ORD_AVX2 void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 16) {
        const __m256i r = load(a + i), g = load(b + i), bl = load(c + i);
        const __m256i y =
            _mm256_add_epi16(_mm256_add_epi16(mulhrs(g, 19235), mulhrs(r, 9798)), mulhrs(bl, 3736));
        store(a + i, y);
        store(b + i, mulhrs(_mm256_sub_epi16(bl, y), 18492));
        store(c + i, mulhrs(_mm256_sub_epi16(r, y), 23372));
    }
}

ORD_AVX2 void inverse_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i += 16) {
        const __m256i y = load(a + i), cb = load(b + i), cr = load(c + i);
        const __m256i r = _mm256_adds_epi16(y, _mm256_add_epi16(cr, mulhrs(cr, 13173)));
        const __m256i bl = _mm256_adds_epi16(y, _mm256_add_epi16(cb, mulhrs(cb, 25297)));
        const __m256i g = _mm256_adds_epi16(_mm256_adds_epi16(y, mulhrs(cr, -23400)), mulhrs(cb, -11276));
        store(a + i, r);
        store(b + i, g);
        store(c + i, bl);
    }
}

ORD_AVX2 void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += 8) {
        const __m256 r = _mm256_loadu_ps(a + i), g = _mm256_loadu_ps(b + i), bl = _mm256_loadu_ps(c + i);
        const __m256 y = _mm256_fmadd_ps(bl, k(0.114f), _mm256_fmadd_ps(r, k(0.299f), _mm256_mul_ps(g, k(0.587f))));
        _mm256_storeu_ps(a + i, y);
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
        const __m256 g =
            _mm256_fmadd_ps(cb, k(-0.3441362862010222f), _mm256_fmadd_ps(cr, k(-0.7141362862010222f), y));
        _mm256_storeu_ps(a + i, _mm256_fmadd_ps(cr, k(1.402f), y));
        _mm256_storeu_ps(b + i, g);
        _mm256_storeu_ps(c + i, _mm256_fmadd_ps(cb, k(1.772f), y));
    }
}

} // namespace

const ord_colour_kernel ord_avx2_colour_kernels[ord_colour_entries] = {
    forward_rct16, forward_ict16, forward_rct32, forward_ict_float,
    inverse_rct16, inverse_ict16, inverse_rct32, inverse_ict_float,
};

#else

const ord_colour_kernel ord_avx2_colour_kernels[ord_colour_entries] = {};

#endif
