// The AVX2 sample transfer kernels: 256-bit vectors, passes of 32 samples or
// pixels (16 pixels for four 16-bit channels, 8 for four float channels).
// Every kernel ends with one whole pass moved back to end at the line's end,
// so it reads and writes only inside the line, and needs a width of at least
// one pass. With streaming asked for and a destination aligned to its sample
// size, the middle passes use aligned non-temporal stores.

#include "orr/output/ord_transfer_kernels.h"
#include "orr/output/ord_transfer_params.h"

#if ORD_X86_KERNELS

#include <cstdint>

namespace {

using u8 = std::uint8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

ORD_AVX2 inline __m256i load(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

template <bool Stream> ORD_AVX2 inline void put(u8* p, __m256i v)
{
    if constexpr (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ORD_AVX2 inline __m256i k16(int v)
{
    return _mm256_set1_epi16(static_cast<short>(v));
}

// The packs work within 128-bit halves: after one stage the 64-bit quarters
// come out as 0 2 1 3.
ORD_AVX2 inline __m256i quarters_in_order(__m256i v)
{
    return _mm256_permute4x64_epi64(v, 0xD8);
}

inline int address_mod32(const void* p)
{
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(p) % 32);
}

// Passes while more than one pass remains, then one whole pass ending at the
// line's end. With `move` > 0 the first pass uses ordinary stores, the kernel
// moves on by `move` units to a 32-byte boundary, and the middle passes
// stream; a store fence follows them.
template <class Pass> ORD_AVX2 inline void run_moved_back(const Pass& pass, u8* dst, int width, int move)
{
    constexpr int length = Pass::length, unit = Pass::unit_bytes;
    int pos = 0;
    if (move > 0) {
        pass.template run<false>(0, dst);
        for (pos = move; width - pos > length; pos += length)
            pass.template run<true>(pos, dst + pos * unit);
        pass.template run<false>(width - length, dst + (width - length) * unit);
        _mm_sfence();
        return;
    }
    for (; width - pos > length; pos += length)
        pass.template run<false>(pos, dst + pos * unit);
    pass.template run<false>(width - length, dst + (width - length) * unit);
}

// 32 16-bit samples into 32 bytes, in order.
struct shorts_bytes {
    __m256i offset, limit;
    __m128i shift;
    ORD_AVX2 explicit shorts_bytes(const ord_bytes_setup& s)
        : offset(k16(s.offset))
        , limit(_mm256_set1_epi8(static_cast<char>(s.limit)))
        , shift(_mm_cvtsi32_si128(s.shift))
    {
    }
    ORD_AVX2 __m256i narrow(const s16* x) const // in-half order
    {
        const __m256i a = _mm256_sra_epi16(_mm256_adds_epi16(load(x), offset), shift);
        const __m256i b = _mm256_sra_epi16(_mm256_adds_epi16(load(x + 16), offset), shift);
        return _mm256_packus_epi16(a, b);
    }
    ORD_AVX2 __m256i operator()(const s16* x) const { return _mm256_min_epu8(quarters_in_order(narrow(x)), limit); }
};

// Floats times 2^P rounded to nearest (ties to even), as 32-bit integers.
struct floats_scaled {
    __m256 scale;
    ORD_AVX2 __m256i operator()(const float* x) const
    {
        return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x), scale));
    }
};

// 32 floats into 32 bytes, in order: two pack stages, then L0.
struct floats_bytes {
    floats_scaled sc;
    __m256i half, limit, order;
    ORD_AVX2 explicit floats_bytes(int P)
        : sc{ _mm256_set1_ps(static_cast<float>(1 << P)) }
        , half(k16(1 << (P - 1)))
        , limit(_mm256_set1_epi8(static_cast<char>((1 << P) - 1)))
        , order(load(ord_avx2_lane_orders[0]))
    {
    }
    ORD_AVX2 __m256i operator()(const float* x) const
    {
        const __m256i w0 = _mm256_adds_epi16(_mm256_packs_epi32(sc(x), sc(x + 8)), half);
        const __m256i w1 = _mm256_adds_epi16(_mm256_packs_epi32(sc(x + 16), sc(x + 24)), half);
        return _mm256_min_epu8(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1), order), limit);
    }
};

struct shorts_to_bytes_pass {
    static constexpr int length = 32, unit_bytes = 1;
    const s16* src;
    shorts_bytes cv;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const { put<Stream>(out, cv(src + i)); }
};

struct floats_to_bytes_pass {
    static constexpr int length = 32, unit_bytes = 1;
    const float* src;
    floats_bytes cv;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const { put<Stream>(out, cv(src + i)); }
};

struct shorts_to_words_pass {
    static constexpr int length = 32, unit_bytes = 2;
    const s16* src;
    __m256i lo, hi, offset;
    __m128i down, up;
    ORD_AVX2 shorts_to_words_pass(const s16* s, const ord_words_setup& w)
        : src(s), lo(k16(w.lo)), hi(k16(w.hi)), offset(k16(w.offset))
        , down(_mm_cvtsi32_si128(w.down)), up(_mm_cvtsi32_si128(w.up))
    {
    }
    ORD_AVX2 __m256i one(const s16* x) const
    {
        const __m256i v = _mm256_adds_epi16(_mm256_max_epi16(_mm256_min_epi16(load(x), hi), lo), offset);
        return _mm256_sll_epi16(_mm256_sra_epi16(v, down), up);
    }
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        put<Stream>(out, one(src + i));
        put<Stream>(out + 32, one(src + i + 16));
    }
};

// Signed 16-bit words limited to -h(P) .. h(P) - 1, then moved up by h(P)
// (wrapping) for unsigned output.
struct words_out {
    __m256i lo, hi, offset;
    ORD_AVX2 words_out(int P, bool is_signed)
        : lo(k16(-(1 << (P - 1)))), hi(k16((1 << (P - 1)) - 1)), offset(k16(is_signed ? 0 : 1 << (P - 1)))
    {
    }
    ORD_AVX2 __m256i operator()(__m256i v) const
    {
        return _mm256_add_epi16(_mm256_max_epi16(_mm256_min_epi16(quarters_in_order(v), hi), lo), offset);
    }
};

struct floats_to_words_pass {
    static constexpr int length = 32, unit_bytes = 2;
    const float* src;
    floats_scaled sc;
    words_out wo;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        const float* x = src + i;
        put<Stream>(out, wo(_mm256_packs_epi32(sc(x), sc(x + 8))));
        put<Stream>(out + 32, wo(_mm256_packs_epi32(sc(x + 16), sc(x + 24))));
    }
};

// (x + 2^(d-1)) >> d formed as (x >> d) + bit d-1 of x, which cannot wrap
// near the top of the 32-bit range.
struct ints_to_words_pass {
    static constexpr int length = 32, unit_bytes = 2;
    const s32* src;
    __m128i shift, round_shift;
    __m256i round_bit;
    words_out wo;
    ORD_AVX2 __m256i down(const s32* p) const
    {
        const __m256i x = load(p);
        return _mm256_add_epi32(_mm256_sra_epi32(x, shift),
                                _mm256_and_si256(_mm256_sra_epi32(x, round_shift), round_bit));
    }
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        const s32* x = src + i;
        put<Stream>(out, wo(_mm256_packs_epi32(down(x), down(x + 8))));
        put<Stream>(out + 32, wo(_mm256_packs_epi32(down(x + 16), down(x + 24))));
    }
};

// One fused multiply-add: the product by a power of two is exact, so it
// gives the values of a multiply then an add.
struct floats_to_floats_pass {
    static constexpr int length = 32, unit_bytes = 4;
    const float* src;
    __m256 scale, offset;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        for (int k = 0; k < 4; k++) {
            const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(src + i + 8 * k), scale, offset);
            put<Stream>(out + 32 * k, _mm256_castps_si256(v));
        }
    }
};

ORD_AVX2 inline __m256i byte_mask(int first, int last)
{
    alignas(32) u8 m[32];
    for (int i = 0; i < 32; i++)
        m[i] = (i & 15) >= first && (i & 15) <= last ? 0xFF : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// Interleaves 32 bytes of each of three channels into 96 bytes of pixels:
// in each half, runs of 6/5/5, 5/6/5 and 5/5/6 channel bytes gathered into one
// vector each and shuffled into pixel order; then the halves placed in pixel
// order.
struct interleave3 {
    __m256i s0, s1, s2, m0_5, m6_10, m11_15, m0_4, m5_10, m5_9, m10_15;
    ORD_AVX2 interleave3()
        : s0(load(ord_avx2_shuffles[ord_shuffle_s0])), s1(load(ord_avx2_shuffles[ord_shuffle_s1]))
        , s2(load(ord_avx2_shuffles[ord_shuffle_s2])), m0_5(byte_mask(0, 5)), m6_10(byte_mask(6, 10))
        , m11_15(byte_mask(11, 15)), m0_4(byte_mask(0, 4)), m5_10(byte_mask(5, 10)), m5_9(byte_mask(5, 9))
        , m10_15(byte_mask(10, 15))
    {
    }
    template <bool Stream> ORD_AVX2 void operator()(__m256i c0, __m256i c1, __m256i c2, u8* out) const
    {
        const __m256i t0 = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(c0, m0_5), _mm256_and_si256(_mm256_slli_si256(c1, 6), m6_10)),
            _mm256_slli_si256(c2, 11));
        const __m256i t1 = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(_mm256_srli_si256(c0, 6), m0_4), _mm256_and_si256(c1, m5_10)),
            _mm256_and_si256(_mm256_slli_si256(c2, 6), m11_15));
        const __m256i t2 = _mm256_or_si256(
            _mm256_or_si256(_mm256_srli_si256(c0, 11), _mm256_and_si256(_mm256_srli_si256(c1, 6), m5_9)),
            _mm256_and_si256(c2, m10_15));
        const __m256i o0 = _mm256_shuffle_epi8(t0, s0), o1 = _mm256_shuffle_epi8(t1, s1),
                      o2 = _mm256_shuffle_epi8(t2, s2);
        put<Stream>(out, _mm256_permute2x128_si256(o0, o1, 0x20));
        put<Stream>(out + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
        put<Stream>(out + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
    }
};

struct shorts_to_bytes_x3_pass {
    static constexpr int length = 32, unit_bytes = 3;
    const s16* src[3];
    shorts_bytes cv;
    interleave3 il;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        il.template operator()<Stream>(cv(src[0] + i), cv(src[1] + i), cv(src[2] + i), out);
    }
};

struct floats_to_bytes_x3_pass {
    static constexpr int length = 32, unit_bytes = 3;
    const float* src[3];
    floats_bytes cv;
    interleave3 il;
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        il.template operator()<Stream>(cv(src[0] + i), cv(src[1] + i), cv(src[2] + i), out);
    }
};

// 16 pixels a pass: channels 0 and 1, and 2 and 3, narrowed pairwise; the low
// halves and the high halves of the two pairs joined; L1 puts samples 0..3
// (4..7) of the four channels in the low (high) half; the 4 x 4 transpose in
// each half makes pixels.
struct shorts_to_bytes_x4_pass {
    static constexpr int length = 16, unit_bytes = 4;
    const s16* src[4];
    __m256i offset, limit, order, transpose;
    __m128i shift;
    ORD_AVX2 shorts_to_bytes_x4_pass(const void* const* sources, const ord_bytes_setup& s)
        : src{ static_cast<const s16*>(sources[0]), static_cast<const s16*>(sources[1]),
               static_cast<const s16*>(sources[2]), static_cast<const s16*>(sources[3]) }
        , offset(k16(s.offset)), limit(_mm256_set1_epi8(static_cast<char>(s.limit)))
        , order(load(ord_avx2_lane_orders[1])), transpose(load(ord_avx2_shuffles[ord_shuffle_t]))
        , shift(_mm_cvtsi32_si128(s.shift))
    {
    }
    ORD_AVX2 __m256i shifted(const s16* x) const { return _mm256_sra_epi16(_mm256_adds_epi16(load(x), offset), shift); }
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        const __m256i p01 = _mm256_min_epu8(_mm256_packus_epi16(shifted(src[0] + i), shifted(src[1] + i)), limit);
        const __m256i p23 = _mm256_min_epu8(_mm256_packus_epi16(shifted(src[2] + i), shifted(src[3] + i)), limit);
        const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(p01, p23, 0x20), order);
        const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(p01, p23, 0x31), order);
        put<Stream>(out, _mm256_shuffle_epi8(lo, transpose));
        put<Stream>(out + 32, _mm256_shuffle_epi8(hi, transpose));
    }
};

// 8 pixels a pass: after the two pack stages each half holds four samples of
// channels 0, 1, 2 and 3 in this order; the transpose makes pixels.
struct floats_to_bytes_x4_pass {
    static constexpr int length = 8, unit_bytes = 4;
    const float* src[4];
    floats_scaled sc;
    __m256i half, limit, transpose;
    ORD_AVX2 floats_to_bytes_x4_pass(const void* const* sources, int P)
        : src{ static_cast<const float*>(sources[0]), static_cast<const float*>(sources[1]),
               static_cast<const float*>(sources[2]), static_cast<const float*>(sources[3]) }
        , sc{ _mm256_set1_ps(static_cast<float>(1 << P)) }, half(k16(1 << (P - 1)))
        , limit(_mm256_set1_epi8(static_cast<char>((1 << P) - 1))), transpose(load(ord_avx2_shuffles[ord_shuffle_t]))
    {
    }
    template <bool Stream> ORD_AVX2 void run(int i, u8* out) const
    {
        const __m256i w01 = _mm256_adds_epi16(_mm256_packs_epi32(sc(src[0] + i), sc(src[1] + i)), half);
        const __m256i w23 = _mm256_adds_epi16(_mm256_packs_epi32(sc(src[2] + i), sc(src[3] + i)), half);
        put<Stream>(out, _mm256_shuffle_epi8(_mm256_min_epu8(_mm256_packus_epi16(w01, w23), limit), transpose));
    }
};

// The move to the first 32-byte boundary after the first pass, in samples or
// pixels, or 0 for ordinary stores throughout (no streaming asked for, or a
// destination not aligned to its sample size).
inline int streaming_move(int store_preferences, const void* dst, int element_bytes, int pass_units, int unit_bytes)
{
    if (!(store_preferences & ord_transfer_streaming))
        return 0;
    const int a = address_mod32(dst);
    if (a % element_bytes != 0)
        return 0;
    if (unit_bytes == 3) // 11 is the inverse of 3 modulo 32
        return 32 - (11 * a) % 32;
    return pass_units - a / unit_bytes;
}

} // namespace

ORD_AVX2 void ord_avx2_shorts_to_bytes(void* destination, const void* const* sources, int width, int P, int Q,
                                       bool absolute, bool, int store_preferences)
{
    const shorts_to_bytes_pass pass{ static_cast<const s16*>(sources[0]), shorts_bytes(ord_make_bytes_setup(P, Q, absolute)) };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 1, 32, 1));
}

ORD_AVX2 void ord_avx2_floats_to_bytes(void* destination, const void* const* sources, int width, int P, int, bool, bool,
                                       int store_preferences)
{
    ord_nearest_rounding rounding;
    const floats_to_bytes_pass pass{ static_cast<const float*>(sources[0]), floats_bytes(P) };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 1, 32, 1));
}

ORD_AVX2 void ord_avx2_shorts_to_words(void* destination, const void* const* sources, int width, int P, int Q,
                                       bool absolute, bool is_signed, int store_preferences)
{
    const shorts_to_words_pass pass(static_cast<const s16*>(sources[0]), ord_make_words_setup(P, Q, absolute, is_signed));
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 2, 32, 2));
}

ORD_AVX2 void ord_avx2_floats_to_words(void* destination, const void* const* sources, int width, int P, int, bool,
                                       bool is_signed, int store_preferences)
{
    ord_nearest_rounding rounding;
    const floats_to_words_pass pass{ static_cast<const float*>(sources[0]),
                                     floats_scaled{ _mm256_set1_ps(static_cast<float>(1 << P)) }, words_out(P, is_signed) };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 2, 32, 2));
}

ORD_AVX2 void ord_avx2_ints_to_words(void* destination, const void* const* sources, int width, int P, int Q, bool,
                                     bool is_signed, int store_preferences)
{
    const int d = Q - P;
    const ints_to_words_pass pass{ static_cast<const s32*>(sources[0]), _mm_cvtsi32_si128(d),
                                   _mm_cvtsi32_si128(d > 0 ? d - 1 : 0), _mm256_set1_epi32(d > 0 ? 1 : 0),
                                   words_out(P, is_signed) };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 2, 32, 2));
}

ORD_AVX2 void ord_avx2_floats_to_floats(void* destination, const void* const* sources, int width, int E, int, bool,
                                        bool is_signed, int store_preferences)
{
    const float scale = ord_transfer_float_scale(E);
    const floats_to_floats_pass pass{ static_cast<const float*>(sources[0]), _mm256_set1_ps(scale),
                                      _mm256_set1_ps(is_signed ? 0.0f : scale * 0.5f) };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 4, 32, 4));
}

ORD_AVX2 void ord_avx2_shorts_to_bytes_x3(void* destination, const void* const* sources, int width, int P, int Q,
                                          bool absolute, bool, int store_preferences)
{
    const shorts_to_bytes_x3_pass pass{ { static_cast<const s16*>(sources[0]), static_cast<const s16*>(sources[1]),
                                          static_cast<const s16*>(sources[2]) },
                                        shorts_bytes(ord_make_bytes_setup(P, Q, absolute)), interleave3() };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 1, 32, 3));
}

ORD_AVX2 void ord_avx2_floats_to_bytes_x3(void* destination, const void* const* sources, int width, int P, int, bool,
                                          bool, int store_preferences)
{
    ord_nearest_rounding rounding;
    const floats_to_bytes_x3_pass pass{ { static_cast<const float*>(sources[0]), static_cast<const float*>(sources[1]),
                                          static_cast<const float*>(sources[2]) },
                                        floats_bytes(P), interleave3() };
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 1, 32, 3));
}

ORD_AVX2 void ord_avx2_shorts_to_bytes_x4(void* destination, const void* const* sources, int width, int P, int Q,
                                          bool absolute, bool, int store_preferences)
{
    const shorts_to_bytes_x4_pass pass(sources, ord_make_bytes_setup(P, Q, absolute));
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 4, 16, 4));
}

ORD_AVX2 void ord_avx2_floats_to_bytes_x4(void* destination, const void* const* sources, int width, int P, int, bool,
                                          bool, int store_preferences)
{
    ord_nearest_rounding rounding;
    const floats_to_bytes_x4_pass pass(sources, P);
    run_moved_back(pass, static_cast<u8*>(destination), width, streaming_move(store_preferences, destination, 4, 8, 4));
}

#endif
