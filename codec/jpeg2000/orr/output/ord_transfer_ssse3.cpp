// The SSSE3-level sample transfer kernels: 128-bit vectors, passes of 16
// samples or pixels (8 pixels for four float channels). The last partial pass
// goes through a scratch block, except for the 8-bit one-component kernel,
// which ends with a whole pass moved back to end at the line's end and may
// stream its middle passes. Only the three-channel kernels need SSSE3 (byte
// shuffles); the others use SSE2.

#include "orr/output/ord_transfer_kernels.h"
#include "orr/output/ord_transfer_params.h"

#if ORD_X86_KERNELS

#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

// The unaligned load lets a pass start at any sample, which the 8-bit kernel needs once it steps
// to a destination boundary or moves its last pass back.
ORD_SSSE3 inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

template <bool Stream> ORD_SSSE3 inline void put(u8* p, __m128i v)
{
    // A streaming store faults unless p is 16-byte aligned, so the caller must align the
    // destination before it asks for Stream. Such stores are also weakly ordered and need a fence
    // afterwards.
    if constexpr (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

ORD_SSSE3 inline __m128i k16(int v)
{
    // The cast keeps the low 16 bits, so 1 << 15 becomes the bit pattern 0x8000. words_out depends
    // on this for its unsigned offset at P = 16.
    return _mm_set1_epi16(static_cast<short>(v));
}

// Runs whole passes over the first width - n units (n = width mod the pass
// length) and converts the last n through a scratch block.
template <class Pass> ORD_SSSE3 inline void run_with_scratch(const Pass& pass, u8* dst, int width)
{
    // A pass consumes length samples or pixels and writes length * unit_bytes bytes. Its run must
    // keep to exactly that, because both the destination steps and the scratch size are derived
    // from the two constants.
    constexpr int length = Pass::length, unit = Pass::unit_bytes;
    // With width 37 and length 16, n is 5 and whole is 32: passes run at 0 and 16, and the last
    // five units go through the scratch block. A width of 0 does nothing.
    const int n = width % length;
    const int whole = width - n;
    for (int i = 0; i < whole; i += length)
        pass.template run<false>(i, dst + i * unit);
    if (n > 0) {
        alignas(16) u8 scratch[length * unit];
        // The pass still reads a full length of source samples from whole on, so every source line
        // needs readable room past its width. The scratch block protects the destination, not the
        // source.
        pass.template run<false>(whole, scratch);
        // Copying just n units keeps the bytes after the line untouched, which matters when the
        // buffer ends there or holds other data.
        std::memcpy(dst + whole * unit, scratch, static_cast<std::size_t>(n) * unit);
    }
}

// 16 16-bit samples into 16 bytes.
struct shorts_bytes {
    // The shift count sits in a vector register because it is known only at run time;
    // _mm_sra_epi16 takes one count for all lanes from the register's low half.
    __m128i offset, limit, shift;
    // For P = 8 the limit 255 is cast to a char with all bits set, which the unsigned byte minimum
    // reads as 255 again.
    ORD_SSSE3 explicit shorts_bytes(const ord_bytes_setup& s)
        : offset(k16(s.offset))
        , limit(_mm_set1_epi8(static_cast<char>(s.limit)))
        , shift(_mm_cvtsi32_si128(s.shift))
    {
    }
    ORD_SSSE3 __m128i operator()(const s16* x) const
    {
        // Fixed point to P = 8 gives shift 5 and offset 4096 + 16 = 4112: x = 0 becomes 4112 >> 5
        // = 128, and x = -4096 becomes 16 >> 5 = 0.
        const __m128i a = _mm_sra_epi16(_mm_adds_epi16(load(x), offset), shift);
        const __m128i b = _mm_sra_epi16(_mm_adds_epi16(load(x + 8), offset), shift);
        // The pack turns negative words into 0 and words above 255 into 255; the minimum is what
        // enforces the range for P below 8. With P = 4, x = 4095 gives (4095 + 4352) >> 9 = 16,
        // cut to 15.
        return _mm_min_epu8(_mm_packus_epi16(a, b), limit);
    }
};

// 16 floats into 16 bytes: x * 2^P rounded to nearest, ties to even, then
// offset by h(P) and limited to 0 .. 2^P - 1.
struct floats_bytes {
    __m128 scale;
    __m128i half, limit;
    // P must lie in 1 .. 8: half shifts by P - 1, and the limit has to fit in a byte.
    ORD_SSSE3 explicit floats_bytes(int P)
        : scale(_mm_set1_ps(static_cast<float>(1 << P)))
        , half(k16(1 << (P - 1)))
        , limit(_mm_set1_epi8(static_cast<char>((1 << P) - 1)))
    {
    }
    // Returns eight samples as offset words that are not yet limited to P bits, so that a caller
    // can pack words of two different channels into one vector before limiting them.
    ORD_SSSE3 __m128i words(const float* x) const
    {
        // _mm_cvtps_epi32 rounds by the current control state, so an ord_nearest_rounding object
        // must be alive in the calling kernel while passes run.
        const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x), scale));
        const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + 4), scale));
        // Both steps saturate so that large samples stay large. At P = 8, x = 200 scales to 51200,
        // packs to 32767 and stays there after adding 128, ending as 255; a wrapping add would
        // turn it negative and so into 0.
        return _mm_adds_epi16(_mm_packs_epi32(a, b), half);
    }
    ORD_SSSE3 __m128i operator()(const float* x) const
    {
        return _mm_min_epu8(_mm_packus_epi16(words(x), words(x + 8)), limit);
    }
};

// Its own loop streams its stores, so it needs no pass length.
struct shorts_to_bytes_pass {
    const s16* src;
    shorts_bytes cv;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const { put<Stream>(out, cv(src + i)); }
};

struct floats_to_bytes_pass {
    // One byte per sample, so a pass fills one vector, and sample i belongs at byte i of the line.
    static constexpr int length = 16, unit_bytes = 1;
    const float* src;
    floats_bytes cv;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const { put<Stream>(out, cv(src + i)); }
};

struct shorts_to_words_pass {
    static constexpr int length = 16, unit_bytes = 2;
    const s16* src;
    // At least one of down and up is zero, so a single sequence of two shifts serves narrower,
    // equal and wider buffers without a branch.
    __m128i lo, hi, offset, down, up;
    ORD_SSSE3 shorts_to_words_pass(const s16* s, const ord_words_setup& w)
        : src(s), lo(k16(w.lo)), hi(k16(w.hi)), offset(k16(w.offset))
        , down(_mm_cvtsi32_si128(w.down)), up(_mm_cvtsi32_si128(w.up))
    {
    }
    ORD_SSSE3 __m128i one(const s16* x) const
    {
        // Clamping comes before the offset. For fixed point to unsigned P = 12, hi is 4094 and
        // offset 4097, so x = 4095 gives 8191 and, shifted down by 1, 4095; without the clamp it
        // would be 8192 >> 1 = 4096, one past the range.
        const __m128i v = _mm_adds_epi16(_mm_max_epi16(_mm_min_epi16(load(x), hi), lo), offset);
        // For unsigned P = 16, up is 3: x = 0 has become 4096 and ends as 32768, while x = 4095
        // ends as 65528. The result is a bit pattern, so passing the signed range is harmless.
        return _mm_sll_epi16(_mm_sra_epi16(v, down), up);
    }
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        put<Stream>(out, one(src + i));
        put<Stream>(out + 16, one(src + i + 8));
    }
};

// Signed 16-bit words limited to -h(P) .. h(P) - 1, then moved up by h(P)
// (wrapping) for unsigned output.
struct words_out {
    __m128i lo, hi, offset;
    ORD_SSSE3 words_out(int P, bool is_signed)
        : lo(k16(-(1 << (P - 1)))), hi(k16((1 << (P - 1)) - 1)), offset(k16(is_signed ? 0 : 1 << (P - 1)))
    {
    }
    ORD_SSSE3 __m128i operator()(__m128i v) const
    {
        // The add has to wrap. At P = 16 the offset is 0x8000: -32768 becomes 0 and 32767 becomes
        // 0xFFFF, whereas a saturating add would leave -32768 where it is. Limiting first keeps
        // smaller P in range, as in 2047 + 2048 = 4095 for P = 12.
        return _mm_add_epi16(_mm_max_epi16(_mm_min_epi16(v, hi), lo), offset);
    }
};

struct floats_to_words_pass {
    static constexpr int length = 16, unit_bytes = 2;
    const float* src;
    __m128 scale;
    words_out wo;
    ORD_SSSE3 __m128i one(const float* x) const
    {
        const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x), scale));
        const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + 4), scale));
        // The saturating pack brings 32-bit results into 16 bits without changing their sign, so
        // words_out can still limit values far outside the range.
        return wo(_mm_packs_epi32(a, b));
    }
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        put<Stream>(out, one(src + i));
        put<Stream>(out + 16, one(src + i + 8));
    }
};

// (x + 2^(d-1)) >> d formed as (x >> d) + bit d-1 of x, which cannot wrap
// near the top of the 32-bit range.
struct ints_to_words_pass {
    static constexpr int length = 16, unit_bytes = 2;
    const s32* src;
    // round_shift is d - 1 and round_bit is 1 in each lane; for d = 0 the mask is 0 and nothing is
    // added, so samples pass through unrounded.
    __m128i shift, round_shift, round_bit;
    words_out wo;
    ORD_SSSE3 __m128i down(const s32* p) const
    {
        const __m128i x = load(p);
        // With d = 4, x = 24 gives 1 plus bit 3, which is set, so 2; x = -24 gives -2 + 1 = -1.
        // Ties therefore round upwards for both signs, unlike the float kernels.
        return _mm_add_epi32(_mm_sra_epi32(x, shift), _mm_and_si128(_mm_sra_epi32(x, round_shift), round_bit));
    }
    ORD_SSSE3 __m128i one(const s32* x) const { return wo(_mm_packs_epi32(down(x), down(x + 4))); }
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        put<Stream>(out, one(src + i));
        put<Stream>(out + 16, one(src + i + 8));
    }
};

struct floats_to_floats_pass {
    static constexpr int length = 16, unit_bytes = 4;
    const float* src;
    // Samples are scaled and shifted but not limited, so values outside the nominal range reach
    // the buffer as they are.
    __m128 scale, offset;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        for (int k = 0; k < 4; k++) {
            const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(src + i + 4 * k), scale), offset);
            put<Stream>(out + 16 * k, _mm_castps_si128(v));
        }
    }
};

// Interleaves 16 bytes of each of three channels into 48 bytes of pixels:
// runs of 6/5/5, 5/6/5 and 5/5/6 channel bytes gathered into one vector each,
// then shuffled into pixel order.
ORD_SSSE3 inline __m128i byte_mask(int first, int last)
{
    // The aligned load below needs this alignment. Both ends of the range are included, so
    // byte_mask(0, 5) keeps six bytes.
    alignas(16) u8 m[16];
    for (int i = 0; i < 16; i++)
        m[i] = i >= first && i <= last ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

struct interleave3 {
    __m128i s0, s1, s2, m0_5, m6_10, m11_15, m0_4, m5_10, m5_9, m10_15;
    ORD_SSSE3 interleave3()
        : s0(load(ord_ssse3_shuffles[ord_shuffle_s0])), s1(load(ord_ssse3_shuffles[ord_shuffle_s1]))
        , s2(load(ord_ssse3_shuffles[ord_shuffle_s2])), m0_5(byte_mask(0, 5)), m6_10(byte_mask(6, 10))
        , m11_15(byte_mask(11, 15)), m0_4(byte_mask(0, 4)), m5_10(byte_mask(5, 10)), m5_9(byte_mask(5, 9))
        , m10_15(byte_mask(10, 15))
    {
    }
    template <bool Stream> ORD_SSSE3 void operator()(__m128i c0, __m128i c1, __m128i c2, u8* out) const
    {
        // t0 holds bytes 0-5 of c0, 0-4 of c1 and 0-4 of c2: pixels 0 to 4 and the first byte of
        // pixel 5. The shift by 11 brings in zeros below, so c2 needs no mask.
        const __m128i t0 = _mm_or_si128(_mm_or_si128(_mm_and_si128(c0, m0_5), _mm_and_si128(_mm_slli_si128(c1, 6), m6_10)),
                                        _mm_slli_si128(c2, 11));
        // t1 continues at the second byte of pixel 5, with bytes 6-10 of c0, 5-10 of c1 and 5-9 of
        // c2.
        const __m128i t1 = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_si128(c0, 6), m0_4), _mm_and_si128(c1, m5_10)),
                                        _mm_and_si128(_mm_slli_si128(c2, 6), m11_15));
        // t2 starts at the third byte of pixel 10 and takes bytes 11-15 of c0, 11-15 of c1 and
        // 10-15 of c2.
        const __m128i t2 = _mm_or_si128(_mm_or_si128(_mm_srli_si128(c0, 11), _mm_and_si128(_mm_srli_si128(c1, 6), m5_9)),
                                        _mm_and_si128(c2, m10_15));
        // Each shuffle table is tied to the layout gathered above: pixel 0, for instance, comes
        // from bytes 0, 6 and 11 of t0. A changed mask or shift needs a matching change in its
        // table.
        put<Stream>(out, _mm_shuffle_epi8(t0, s0));
        put<Stream>(out + 16, _mm_shuffle_epi8(t1, s1));
        put<Stream>(out + 32, _mm_shuffle_epi8(t2, s2));
    }
};

struct shorts_to_bytes_x3_pass {
    static constexpr int length = 16, unit_bytes = 3;
    // The order of the pointers is the byte order within a pixel: src[0] supplies the lowest
    // address.
    const s16* src[3];
    shorts_bytes cv;
    interleave3 il;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        il.template operator()<Stream>(cv(src[0] + i), cv(src[1] + i), cv(src[2] + i), out);
    }
};

struct floats_to_bytes_x3_pass {
    static constexpr int length = 16, unit_bytes = 3;
    const float* src[3];
    floats_bytes cv;
    interleave3 il;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        il.template operator()<Stream>(cv(src[0] + i), cv(src[1] + i), cv(src[2] + i), out);
    }
};

// Channels 0 and 1, then 2 and 3, interleaved byte by byte; the two results
// interleaved in 16-bit units give pixels of channels 0, 1, 2, 3.
template <bool Stream> ORD_SSSE3 inline void interleave4(__m128i c01_lo, __m128i c01_hi, __m128i c23_lo, __m128i c23_hi,
                                                         u8* out)
{
    // Each input holds byte pairs for eight pixels, so every unpack completes four of them: pixels
    // 0-3, 4-7, 8-11 and 12-15 in turn.
    put<Stream>(out, _mm_unpacklo_epi16(c01_lo, c23_lo));
    put<Stream>(out + 16, _mm_unpackhi_epi16(c01_lo, c23_lo));
    put<Stream>(out + 32, _mm_unpacklo_epi16(c01_hi, c23_hi));
    put<Stream>(out + 48, _mm_unpackhi_epi16(c01_hi, c23_hi));
}

struct shorts_to_bytes_x4_pass {
    static constexpr int length = 16, unit_bytes = 4;
    const s16* src[4];
    shorts_bytes cv;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        const __m128i c0 = cv(src[0] + i), c1 = cv(src[1] + i), c2 = cv(src[2] + i), c3 = cv(src[3] + i);
        // The low unpacks pair up pixels 0-7 and the high ones pixels 8-15, the split that
        // interleave4 expects.
        interleave4<Stream>(_mm_unpacklo_epi8(c0, c1), _mm_unpackhi_epi8(c0, c1), _mm_unpacklo_epi8(c2, c3),
                            _mm_unpackhi_epi8(c2, c3), out);
    }
};

// Eight pixels a pass: channels 0 and 2 narrowed into one vector, 1 and 3
// into another.
struct floats_to_bytes_x4_pass {
    static constexpr int length = 8, unit_bytes = 4;
    const float* src[4];
    floats_bytes cv;
    template <bool Stream> ORD_SSSE3 void run(int i, u8* out) const
    {
        // Bytes 0-7 hold channel 0 and bytes 8-15 channel 2. The limit is applied here because
        // words() leaves it out.
        const __m128i c02 = _mm_min_epu8(_mm_packus_epi16(cv.words(src[0] + i), cv.words(src[2] + i)), cv.limit);
        const __m128i c13 = _mm_min_epu8(_mm_packus_epi16(cv.words(src[1] + i), cv.words(src[3] + i)), cv.limit);
        // Since c13 is laid out like c02, the low unpack yields the pairs of channels 0 and 1 and
        // the high unpack those of channels 2 and 3.
        const __m128i c01 = _mm_unpacklo_epi8(c02, c13), c23 = _mm_unpackhi_epi8(c02, c13);
        put<Stream>(out, _mm_unpacklo_epi16(c01, c23));
        put<Stream>(out + 16, _mm_unpackhi_epi16(c01, c23));
    }
};

} // namespace

// Passes while more than 16 samples remain, then one whole pass ending at the
// line's end. Streaming: after the first pass the kernel moves on to the next
// 16-byte boundary inside the part already written.
ORD_SSSE3 void ord_ssse3_shorts_to_bytes(void* destination, const void* const* sources, int width, int P, int Q,
                                         bool absolute, bool, int store_preferences)
{
    // The width must be at least 16, because the closing pass starts at width - 16 and would
    // otherwise begin before the line.
    const shorts_to_bytes_pass pass{ static_cast<const s16*>(sources[0]), shorts_bytes(ord_make_bytes_setup(P, Q, absolute)) };
    u8* dst = static_cast<u8*>(destination);
    int pos = 0;
    if (store_preferences & ord_transfer_streaming) {
        pass.run<false>(0, dst);
        // pos falls in 1 .. 16, within or just after the first pass's bytes, so no gap is left. An
        // address of 4 mod 16 gives 12; an aligned one gives 16.
        pos = 16 - static_cast<int>(reinterpret_cast<std::uintptr_t>(dst) % 16);
        // For width 40 and pos 12, one pass streams bytes 12-27 and the loop stops with 12 left;
        // the closing pass then writes 24-39, repeating four bytes with equal values.
        for (; width - pos > 16; pos += 16)
            pass.run<true>(pos, dst + pos);
        // This store ends at the line's end, which need not be a 16-byte boundary, so it cannot
        // stream.
        pass.run<false>(width - 16, dst + width - 16);
        // The fence makes the streamed bytes visible before any later store, such as one that
        // tells another thread the line is ready.
        _mm_sfence();
        return;
    }
    // Stopping at 16 or fewer leaves the rest to the closing pass: width 32 runs one pass here and
    // one at 16, and width 16 runs just the closing one.
    for (; width - pos > 16; pos += 16)
        pass.run<false>(pos, dst + pos);
    pass.run<false>(width - 16, dst + width - 16);
}

ORD_SSSE3 void ord_ssse3_floats_to_bytes(void* destination, const void* const* sources, int width, int P, int, bool,
                                         bool, int)
{
    // Declared before the conversion so that it covers every pass; its destructor restores the
    // caller's state after the last one.
    ord_nearest_rounding rounding;
    const floats_to_bytes_pass pass{ static_cast<const float*>(sources[0]), floats_bytes(P) };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_shorts_to_words(void* destination, const void* const* sources, int width, int P, int Q,
                                         bool absolute, bool is_signed, int)
{
    // Rounding here is an integer offset and shift, so the floating-point control state plays no
    // part.
    const shorts_to_words_pass pass(static_cast<const s16*>(sources[0]), ord_make_words_setup(P, Q, absolute, is_signed));
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_floats_to_words(void* destination, const void* const* sources, int width, int P, int, bool,
                                         bool is_signed, int)
{
    ord_nearest_rounding rounding;
    // The scale is exact, since a power of two of this size has a single-precision form; the only
    // rounding happens in the conversion to integers.
    const floats_to_words_pass pass{ static_cast<const float*>(sources[0]), _mm_set1_ps(static_cast<float>(1 << P)),
                                     words_out(P, is_signed) };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_ints_to_words(void* destination, const void* const* sources, int width, int P, int Q, bool,
                                       bool is_signed, int)
{
    // This needs Q >= P. The vector shift reads its count as unsigned, so a negative d would leave
    // nothing but sign bits.
    const int d = Q - P;
    const ints_to_words_pass pass{ static_cast<const s32*>(sources[0]), _mm_cvtsi32_si128(d),
                                   _mm_cvtsi32_si128(d > 0 ? d - 1 : 0), _mm_set1_epi32(d > 0 ? 1 : 0),
                                   words_out(P, is_signed) };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_floats_to_floats(void* destination, const void* const* sources, int width, int E, int, bool,
                                          bool is_signed, int)
{
    // The argument in the place of P is an exponent here and may be negative, hence the helper
    // instead of a plain shift.
    const float scale = ord_transfer_float_scale(E);
    // Unsigned output moves up by half the scale: with E = 8, a sample of 0.25 becomes 64 + 128 =
    // 192, and -0.5 becomes 0.
    const floats_to_floats_pass pass{ static_cast<const float*>(sources[0]), _mm_set1_ps(scale),
                                      _mm_set1_ps(is_signed ? 0.0f : scale * 0.5f) };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_shorts_to_bytes_x3(void* destination, const void* const* sources, int width, int P, int Q,
                                            bool absolute, bool, int)
{
    // One conversion setup serves all three channels, so they must share precision, bit depth and
    // line form; same_group_layout checks this before components are grouped.
    const shorts_to_bytes_x3_pass pass{ { static_cast<const s16*>(sources[0]), static_cast<const s16*>(sources[1]),
                                          static_cast<const s16*>(sources[2]) },
                                        shorts_bytes(ord_make_bytes_setup(P, Q, absolute)), interleave3() };
    // width counts pixels, so the destination receives 3 * width bytes.
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_floats_to_bytes_x3(void* destination, const void* const* sources, int width, int P, int, bool,
                                            bool, int)
{
    ord_nearest_rounding rounding;
    const floats_to_bytes_x3_pass pass{ { static_cast<const float*>(sources[0]), static_cast<const float*>(sources[1]),
                                          static_cast<const float*>(sources[2]) },
                                        floats_bytes(P), interleave3() };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_shorts_to_bytes_x4(void* destination, const void* const* sources, int width, int P, int Q,
                                            bool absolute, bool, int)
{
    // A pad channel arrives as an ordinary source line filled with its pad value, so the four
    // channels need no special case.
    const shorts_to_bytes_x4_pass pass{ { static_cast<const s16*>(sources[0]), static_cast<const s16*>(sources[1]),
                                          static_cast<const s16*>(sources[2]), static_cast<const s16*>(sources[3]) },
                                        shorts_bytes(ord_make_bytes_setup(P, Q, absolute)) };
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

ORD_SSSE3 void ord_ssse3_floats_to_bytes_x4(void* destination, const void* const* sources, int width, int P, int, bool,
                                            bool, int)
{
    ord_nearest_rounding rounding;
    const floats_to_bytes_x4_pass pass{ { static_cast<const float*>(sources[0]), static_cast<const float*>(sources[1]),
                                          static_cast<const float*>(sources[2]), static_cast<const float*>(sources[3]) },
                                        floats_bytes(P) };
    // With eight pixels to a pass, at most seven go through the scratch block, and each source is
    // read up to seven samples past its width.
    run_with_scratch(pass, static_cast<u8*>(destination), width);
}

#endif
