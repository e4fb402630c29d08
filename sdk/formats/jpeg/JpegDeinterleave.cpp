#include "formats/jpeg/JpegDeinterleave.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NV_JPEG_X86 1
#endif

namespace Norvane {

namespace {

std::atomic<bool> simdAllowed{true};

// One pass over the row with the component count fixed, so that each
// pixel's samples are stored while they are at hand.
template <class T, std::uint32_t N>
void splitFixed(const T* in, T* const* out, std::uint32_t width, bool invert, T maxSample)
{
    T* rows[N];
    for (std::uint32_t k = 0; k < N; ++k) {
        rows[k] = out[k];
    }
    if (invert) {
        for (std::uint32_t c = 0; c < width; ++c, in += N) {
            for (std::uint32_t k = 0; k < N; ++k) {
                rows[k][c] = static_cast<T>(maxSample - in[k]);
            }
        }
    } else {
        for (std::uint32_t c = 0; c < width; ++c, in += N) {
            for (std::uint32_t k = 0; k < N; ++k) {
                rows[k][c] = in[k];
            }
        }
    }
}

template <class T>
void splitAny(const T* in, T* const* out, std::uint32_t components, std::uint32_t width, bool invert, T maxSample)
{
    switch (components) {
    case 1:
        if (invert) {
            splitFixed<T, 1>(in, out, width, true, maxSample);
        } else if (width != 0) {
            std::memcpy(out[0], in, std::size_t(width) * sizeof(T));
        }
        return;
    case 2:
        splitFixed<T, 2>(in, out, width, invert, maxSample);
        return;
    case 3:
        splitFixed<T, 3>(in, out, width, invert, maxSample);
        return;
    case 4:
        splitFixed<T, 4>(in, out, width, invert, maxSample);
        return;
    default:
        for (std::uint32_t k = 0; k < components; ++k) {
            const T* p = in + k;
            T* row = out[k];
            for (std::uint32_t c = 0; c < width; ++c, p += components) {
                row[c] = invert ? static_cast<T>(maxSample - *p) : *p;
            }
        }
    }
}

#ifdef NV_JPEG_X86

bool hasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3") != 0;
    return has;
}

// 16 pixels of three samples per step: each output register gathers its
// component from the three input registers with one byte shuffle apiece.
__attribute__((target("ssse3"))) std::uint32_t split3Ssse3(const std::uint8_t* in, std::uint8_t* const* out,
                                                           std::uint32_t width, bool invert)
{
    const __m128i r0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
    const __m128i b0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
    const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
    const __m128i flip = invert ? _mm_set1_epi8(-1) : _mm_setzero_si128();
    // The row pointers are taken out of the caller's array first: a byte
    // store may alias anything, so the loop would otherwise read them again
    // after every store, and a read whose address matches a store just made
    // in its low 12 bits waits for that store (4K aliasing). The caller's
    // array sits on its stack, whose page offset moves with the size of the
    // process environment: the time of the loop did too.
    std::uint8_t* const o0 = out[0];
    std::uint8_t* const o1 = out[1];
    std::uint8_t* const o2 = out[2];
    std::uint32_t c = 0;
    for (; c + 16 <= width; c += 16, in += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        const __m128i x = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(b, r1)),
                                       _mm_shuffle_epi8(d, r2));
        const __m128i y = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(b, g1)),
                                       _mm_shuffle_epi8(d, g2));
        const __m128i z = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(b, b1)),
                                       _mm_shuffle_epi8(d, b2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + c), _mm_xor_si128(x, flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + c), _mm_xor_si128(y, flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o2 + c), _mm_xor_si128(z, flip));
    }
    return c;
}

// 16 pixels of four samples per step: a shuffle groups each register's
// samples by component (four per 32-bit lane), then a 4 x 4 transpose of
// the lanes puts each component's 16 samples in one register.
__attribute__((target("ssse3"))) std::uint32_t split4Ssse3(const std::uint8_t* in, std::uint8_t* const* out,
                                                           std::uint32_t width, bool invert)
{
    const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m128i flip = invert ? _mm_set1_epi8(-1) : _mm_setzero_si128();
    // Row pointers held in registers, as in split3Ssse3.
    std::uint8_t* const o0 = out[0];
    std::uint8_t* const o1 = out[1];
    std::uint8_t* const o2 = out[2];
    std::uint8_t* const o3 = out[3];
    std::uint32_t c = 0;
    for (; c + 16 <= width; c += 16, in += 64) {
        const __m128i p0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), group);
        const __m128i p1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), group);
        const __m128i p2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), group);
        const __m128i p3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), group);
        const __m128i t0 = _mm_unpacklo_epi32(p0, p1); // c0 of 0-3, c0 of 4-7, c1 of 0-3, c1 of 4-7
        const __m128i t1 = _mm_unpackhi_epi32(p0, p1); // c2, c2, c3, c3
        const __m128i t2 = _mm_unpacklo_epi32(p2, p3);
        const __m128i t3 = _mm_unpackhi_epi32(p2, p3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + c), _mm_xor_si128(_mm_unpacklo_epi64(t0, t2), flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + c), _mm_xor_si128(_mm_unpackhi_epi64(t0, t2), flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o2 + c), _mm_xor_si128(_mm_unpacklo_epi64(t1, t3), flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o3 + c), _mm_xor_si128(_mm_unpackhi_epi64(t1, t3), flip));
    }
    return c;
}

#endif

} // namespace

void deinterleaveSamples8(const std::uint8_t* in, std::uint8_t* const* out, std::uint32_t components,
                          std::uint32_t width, bool invert)
{
    std::uint32_t done = 0;
#ifdef NV_JPEG_X86
    if ((components == 3 || components == 4) && simdAllowed.load(std::memory_order_relaxed) && hasSsse3()) {
        done = components == 3 ? split3Ssse3(in, out, width, invert) : split4Ssse3(in, out, width, invert);
    }
#endif
    if (done == width) {
        return;
    }
    std::uint8_t* rest[4];
    std::uint8_t* const* tail = out;
    if (done != 0) {
        for (std::uint32_t k = 0; k < components; ++k) {
            rest[k] = out[k] + done;
        }
        tail = rest;
    }
    splitAny<std::uint8_t>(in + std::size_t(done) * components, tail, components, width - done, invert, 255);
}

void deinterleaveSamples16(const std::uint16_t* in, std::uint16_t* const* out, std::uint32_t components,
                           std::uint32_t width, bool invert, std::uint16_t maxSample)
{
    splitAny<std::uint16_t>(in, out, components, width, invert, maxSample);
}

void setDeinterleaveSimdAllowed(bool allowed) { simdAllowed.store(allowed, std::memory_order_relaxed); }

} // namespace Norvane
