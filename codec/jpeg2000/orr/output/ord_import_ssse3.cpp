// The SSSE3-level import kernels: 16 pixels a pass on 128-bit vectors. The
// last partial pass converts a scratch copy of the remaining buffer samples
// and stores whole vectors into the lines (up to 7 samples past the width).

#include "orr/output/ord_transfer_kernels.h"
#include "orr/output/ord_transfer_params.h"

#if ORD_X86_KERNELS

#include <cstdint>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

// Asks no alignment of the caller's rows, but all 16 bytes must be readable; import_rows copies a
// short tail to scratch for that reason.
ORD_SSSE3 inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Writes all 16 bytes however few are wanted, so the writers test `limit` before each call.
ORD_SSSE3 inline void store(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Both ends are inclusive: byte_mask(0, 4) keeps the five low bytes. The array is aligned because
// _mm_load_si128 requires it.
ORD_SSSE3 inline __m128i byte_mask(int first, int last)
{
    alignas(16) u8 m[16];
    for (int i = 0; i < 16; i++)
        m[i] = i >= first && i <= last ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Up to 16 pixels of one, three or four channels as 16-bit values, channel
// by channel, pixels 0..7 in lo and 8..15 in hi.
struct channels {
    // A reader fills only its first `count` entries; the rest stay uninitialized and must not be
    // read.
    __m128i lo[4], hi[4];
};

// Interleaving with zero is a zero extension. It is right for signed bytes too, since top_bits
// later shifts the upper byte out.
ORD_SSSE3 inline void widen_bytes(__m128i b, channels& c, int k)
{
    const __m128i zero = _mm_setzero_si128();
    c.lo[k] = _mm_unpacklo_epi8(b, zero);
    c.hi[k] = _mm_unpackhi_epi8(b, zero);
}

struct bytes_reader {
    static constexpr int count = 1, pixel_bytes = 1;
    ORD_SSSE3 void operator()(const u8* p, channels& c) const { widen_bytes(load(p), c, 0); }
};

// Takes 32 bytes a pass. Bits above the P sample bits may hold anything, as top_bits discards
// them.
struct words_reader {
    static constexpr int count = 1, pixel_bytes = 2;
    ORD_SSSE3 void operator()(const u8* p, channels& c) const
    {
        c.lo[0] = load(p);
        c.hi[0] = load(p + 16);
    }
};

// Three-channel pixels: each 16-byte third of 16 pixels split into runs of
// channel bytes (G0, G1, G2), then the runs gathered by channel.
struct bytes_x3_reader {
    static constexpr int count = 3, pixel_bytes = 3;
    // The runs are 6, 5, 5 bytes in the first third, 5, 6, 5 in the second and 5, 5, 6 in the
    // last, because 16 is not a multiple of 3. Each mask covers the bytes that one run takes in
    // the gathered channel.
    __m128i g0, g1, g2, m0_5, m6_10, m11_15, m0_4, m5_10, m5_9, m10_15;
    ORD_SSSE3 bytes_x3_reader()
        : g0(load(ord_ssse3_shuffles[ord_shuffle_g0])), g1(load(ord_ssse3_shuffles[ord_shuffle_g1]))
        , g2(load(ord_ssse3_shuffles[ord_shuffle_g2])), m0_5(byte_mask(0, 5)), m6_10(byte_mask(6, 10))
        , m11_15(byte_mask(11, 15)), m0_4(byte_mask(0, 4)), m5_10(byte_mask(5, 10)), m5_9(byte_mask(5, 9))
        , m10_15(byte_mask(10, 15))
    {
    }
    ORD_SSSE3 void operator()(const u8* p, channels& c) const
    {
        const __m128i a = _mm_shuffle_epi8(load(p), g0), b = _mm_shuffle_epi8(load(p + 16), g1),
                      d = _mm_shuffle_epi8(load(p + 32), g2);
        // Channel 0 is a's bytes 0-5, then b's bytes 0-4 moved up by 6, then d's bytes 0-4 moved
        // up by 11; that last shift drops d's other runs by itself.
        widen_bytes(_mm_or_si128(_mm_or_si128(_mm_and_si128(a, m0_5), _mm_and_si128(_mm_slli_si128(b, 6), m6_10)),
                                 _mm_slli_si128(d, 11)),
                    c, 0);
        // Channel 1 is a's bytes 6-10 moved down, b's bytes 5-10 in place and d's bytes 5-9 moved
        // up. Without the masks, neighbouring runs would be ORed into it.
        widen_bytes(_mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_si128(a, 6), m0_4), _mm_and_si128(b, m5_10)),
                                 _mm_and_si128(_mm_slli_si128(d, 6), m11_15)),
                    c, 1);
        // Channel 2 is a's bytes 11-15 moved down, b's bytes 11-15 moved down by 6 and d's bytes
        // 10-15 in place.
        widen_bytes(_mm_or_si128(_mm_or_si128(_mm_srli_si128(a, 11), _mm_and_si128(_mm_srli_si128(b, 6), m5_9)),
                                 _mm_and_si128(d, m10_15)),
                    c, 2);
    }
};

// Four-channel pixels: T makes channel runs of four pixels, a transpose of
// 32-bit words gathers each channel's 16 bytes.
struct bytes_x4_reader {
    static constexpr int count = 4, pixel_bytes = 4;
    __m128i t;
    ORD_SSSE3 bytes_x4_reader()
        : t(load(ord_ssse3_shuffles[ord_shuffle_t]))
    {
    }
    ORD_SSSE3 void operator()(const u8* p, channels& c) const
    {
        // Each vector holds four pixels; after the shuffle its 32-bit words are the runs of
        // channels 0, 1, 2 and 3.
        const __m128i t0 = _mm_shuffle_epi8(load(p), t), t1 = _mm_shuffle_epi8(load(p + 16), t),
                      t2 = _mm_shuffle_epi8(load(p + 32), t), t3 = _mm_shuffle_epi8(load(p + 48), t);
        // a becomes ch0 p0-3, ch0 p4-7, ch1 p0-3, ch1 p4-7, and b the same for pixels 8 to 15.
        const __m128i a = _mm_unpacklo_epi32(t0, t1), b = _mm_unpacklo_epi32(t2, t3);
        // e and f hold channels 2 and 3 in the same arrangement.
        const __m128i e = _mm_unpackhi_epi32(t0, t1), f = _mm_unpackhi_epi32(t2, t3);
        // Joining the low halves of a pair gives its first channel, joining the high halves its
        // second, with the pixels in order.
        widen_bytes(_mm_unpacklo_epi64(a, b), c, 0);
        widen_bytes(_mm_unpackhi_epi64(a, b), c, 1);
        widen_bytes(_mm_unpacklo_epi64(e, f), c, 2);
        widen_bytes(_mm_unpackhi_epi64(e, f), c, 3);
    }
};

// The sample's P bits at the top of 16 bits, the sign bit flipped for
// unsigned samples.
struct top_bits {
    // For P = 10 unsigned, the offset is 512 and the shift 6: 1023 becomes 511 << 6 = 32704 and 0
    // becomes -32768. P must be 1 to 16. The shift count sits in a vector because it is known only
    // at run time.
    __m128i offset, shift;
    ORD_SSSE3 top_bits(int P, bool is_signed)
        : offset(_mm_set1_epi16(static_cast<short>(is_signed ? 0 : 1 << (P - 1)))), shift(_mm_cvtsi32_si128(16 - P))
    {
    }
    ORD_SSSE3 __m128i operator()(__m128i x) const { return _mm_sll_epi16(_mm_sub_epi16(x, offset), shift); }
};

// Eight values v stored into a line from sample i, in whole vectors that
// start below `limit`.
struct shorts_writer {
    // Holds 16 minus the bits wanted in the line. The 10-bit value 1023 arrives as 32704, and a
    // shift of 3 makes it 4088, or 511/1024 with 13 fraction bits.
    __m128i shift;
    ORD_SSSE3 void operator()(void* line, int i, __m128i v, int limit) const
    {
        // Eight shorts fill one vector, so a limit of 1 stores as much as 8. A limit of zero or
        // less comes from a tail of 8 pixels or fewer and stores nothing.
        if (limit > 0)
            store(static_cast<s16*>(line) + i, _mm_sra_epi16(v, shift));
    }
};

struct floats_writer {
    ORD_SSSE3 void operator()(void* line, int i, __m128i v, int limit) const
    {
        // Division by 2^16 is exact and gives -0.5 up to just below 0.5: 32704 becomes
        // 0.4990234375.
        const __m128 unit = _mm_set1_ps(1.0f / 65536.0f);
        float* out = static_cast<float*>(line) + i;
        // Pairing v with itself and shifting right by 16 sign-extends it, as the direct widening
        // instruction needs SSE4.1.
        if (limit > 0)
            _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), unit));
        if (limit > 4)
            _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), unit));
    }
};

// Interleaving zero below v puts it in the upper half of a 32-bit word, so one arithmetic shift by
// 32 - Q both scales and sign-extends. With Q = 10, 32704 gives back 511.
struct ints_writer {
    __m128i shift;
    ORD_SSSE3 void operator()(void* line, int i, __m128i v, int limit) const
    {
        const __m128i zero = _mm_setzero_si128();
        s32* out = static_cast<s32*>(line) + i;
        if (limit > 0)
            store(out, _mm_sra_epi32(_mm_unpacklo_epi16(zero, v), shift));
        // The second vector covers samples 4 to 7 and is skipped when the tail ends before them,
        // which keeps the overrun of 32-bit lines to 3 samples.
        if (limit > 4)
            store(out + 4, _mm_sra_epi32(_mm_unpackhi_epi16(zero, v), shift));
    }
};

// Accepts widths below 16, which go through the tail alone; a width of 0 does nothing.
template <class Reader, class Writer>
ORD_SSSE3 inline void import_rows(void* const* lines, const void* source, int width, const Reader& read,
                                  const top_bits& top, const Writer& write)
{
    const u8* src = static_cast<const u8*>(source);
    channels c;
    // Rounds down to a multiple of 16: width 21 gives one full pass and a tail of 5 pixels.
    const int whole = width - width % 16;
    for (int i = 0; i < whole; i += 16) {
        read(src + i * Reader::pixel_bytes, c);
        for (int k = 0; k < Reader::count; k++) {
            write(lines[k], i, top(c.lo[k]), 8);
            write(lines[k], i + 8, top(c.hi[k]), 8);
        }
    }
    const int n = width - whole;
    if (n > 0) {
        // A reader always takes 16 pixels, so the tail is copied to a buffer of that size rather
        // than read past the row's end. The zero fill gives the unused pixels a defined value.
        alignas(16) u8 scratch[16 * Reader::pixel_bytes] = {};
        std::memcpy(scratch, src + whole * Reader::pixel_bytes, static_cast<std::size_t>(n) * Reader::pixel_bytes);
        read(scratch, c);
        for (int k = 0; k < Reader::count; k++) {
            // For a tail of 5, the first call gets limit 5 and stores samples 16 to 23, three past
            // a width of 21; the second gets -3 and stores nothing. Line storage must have room up
            // to the next multiple of 8 for shorts, or of 4 for 32-bit samples.
            write(lines[k], whole, top(c.lo[k]), n);
            write(lines[k], whole + 8, top(c.hi[k]), n - 8);
        }
    }
}

} // namespace

ORD_SSSE3 void ord_ssse3_import_floats_to_floats(void* const* lines, const void* source, int width, int E, int, bool,
                                                 bool is_signed)
{
    const __m128 scale = _mm_set1_ps(ord_transfer_float_scale(-E));
    const __m128 offset = _mm_set1_ps(is_signed ? 0.0f : 0.5f);
    const float* in = static_cast<const float*>(source);
    float* out = static_cast<float*>(lines[0]);
    const int whole = width - width % 4;
    for (int i = 0; i < whole; i += 4)
        _mm_storeu_ps(out + i, _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), offset));
    if (whole < width) {
        // Copying keeps the read inside the row, but the store still writes four floats: width 6
        // stores samples 4 to 7, two past the end.
        alignas(16) float scratch[4] = {};
        std::memcpy(scratch, in + whole, static_cast<std::size_t>(width - whole) * sizeof(float));
        _mm_storeu_ps(out + whole, _mm_sub_ps(_mm_mul_ps(_mm_load_ps(scratch), scale), offset));
    }
}

// Q and the absolute flag have no effect on float lines; only P and the sign matter.
ORD_SSSE3 void ord_ssse3_import_words_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                                bool is_signed)
{
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), floats_writer());
}

ORD_SSSE3 void ord_ssse3_import_bytes_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                                bool is_signed)
{
    import_rows(lines, source, width, bytes_reader(), top_bits(P, is_signed), floats_writer());
}

// Needs three line pointers, each line with room for the tail's whole vectors.
ORD_SSSE3 void ord_ssse3_import_bytes_x3_to_floats(void* const* lines, const void* source, int width, int P, int,
                                                   bool, bool is_signed)
{
    import_rows(lines, source, width, bytes_x3_reader(), top_bits(P, is_signed), floats_writer());
}

ORD_SSSE3 void ord_ssse3_import_bytes_x4_to_floats(void* const* lines, const void* source, int width, int P, int,
                                                   bool, bool is_signed)
{
    import_rows(lines, source, width, bytes_x4_reader(), top_bits(P, is_signed), floats_writer());
}

// With `absolute`, Q-bit integers result and Q must be at most 16; otherwise the shift is 3 for 13
// fraction bits, whatever Q is.
ORD_SSSE3 void ord_ssse3_import_words_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), write);
}

// At P = 8 and an absolute Q of 8 the shifts up and down cancel, which leaves the centred sample:
// 200 unsigned becomes 72.
ORD_SSSE3 void ord_ssse3_import_bytes_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_reader(), top_bits(P, is_signed), write);
}

ORD_SSSE3 void ord_ssse3_import_bytes_x3_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                   bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_x3_reader(), top_bits(P, is_signed), write);
}

// The same shift applies to all four channels, so they cannot differ in precision.
ORD_SSSE3 void ord_ssse3_import_bytes_x4_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                   bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_x4_reader(), top_bits(P, is_signed), write);
}

// Shifts down from 32 bits instead of 16, so Q may reach 32; the flag is ignored and the result is
// always a Q-bit integer.
ORD_SSSE3 void ord_ssse3_import_words_to_ints(void* const* lines, const void* source, int width, int P, int Q, bool,
                                              bool is_signed)
{
    const ints_writer write{ _mm_cvtsi32_si128(32 - Q) };
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), write);
}

#endif
