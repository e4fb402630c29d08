// The AVX2 import kernels: 16 pixels a pass, each channel widened to sixteen
// 16-bit values in one 256-bit vector; the last pass is moved back to end at
// the line's end, so buffer and lines are touched only inside the width.

#include "orr/output/ord_transfer_kernels.h"
#include "orr/output/ord_transfer_params.h"

#if ORD_X86_KERNELS

#include <cstdint>

namespace {

using u8 = std::uint8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

// Unaligned, since a row may begin at any byte; all 16 bytes at p must be readable.
ORD_AVX2 inline __m128i load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Unaligned as well: the closing pass starts at sample width - 16, which need not be a multiple of
// 16.
ORD_AVX2 inline void store(void* p, __m256i v)
{
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// Both ends are inclusive: byte_mask(6, 10) sets bytes 6 to 10 and clears the other eleven.
ORD_AVX2 inline __m128i byte_mask(int first, int last)
{
    alignas(16) u8 m[16];
    for (int i = 0; i < 16; i++)
        m[i] = i >= first && i <= last ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Zero extension serves signed bytes too, because top_bits shifts out everything above the P
// sample bits.
struct bytes_reader {
    static constexpr int count = 1, pixel_bytes = 1;
    ORD_AVX2 void operator()(const u8* p, __m256i* c) const { c[0] = _mm256_cvtepu8_epi16(load16(p)); }
};

struct words_reader {
    static constexpr int count = 1, pixel_bytes = 2;
    ORD_AVX2 void operator()(const u8* p, __m256i* c) const
    {
        c[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
};

// Three-channel pixels: each 16-byte third of 16 pixels split into runs of
// channel bytes (G0, G1, G2), the runs gathered by channel.
struct bytes_x3_reader {
    static constexpr int count = 3, pixel_bytes = 3;
    // A third holds five whole pixels and one odd byte, so one channel has a run of 6 there and
    // the others 5: channel 0 in the first third, 1 in the second, 2 in the last. The masks name
    // the positions the runs take in a gathered channel.
    __m128i g0, g1, g2, m0_5, m6_10, m11_15, m0_4, m5_10, m5_9, m10_15;
    ORD_AVX2 bytes_x3_reader()
        : g0(load16(ord_avx2_shuffles[ord_shuffle_g0])), g1(load16(ord_avx2_shuffles[ord_shuffle_g1]))
        , g2(load16(ord_avx2_shuffles[ord_shuffle_g2])), m0_5(byte_mask(0, 5)), m6_10(byte_mask(6, 10))
        , m11_15(byte_mask(11, 15)), m0_4(byte_mask(0, 4)), m5_10(byte_mask(5, 10)), m5_9(byte_mask(5, 9))
        , m10_15(byte_mask(10, 15))
    {
    }
    ORD_AVX2 void operator()(const u8* p, __m256i* c) const
    {
        const __m128i a = _mm_shuffle_epi8(load16(p), g0), b = _mm_shuffle_epi8(load16(p + 16), g1),
                      d = _mm_shuffle_epi8(load16(p + 32), g2);
        // Channel 0: pixels 0-5 are in place in a, 6-10 move up from bytes 0-4 of b, 11-15 from
        // bytes 0-4 of d. The last shift needs no mask, as it pushes the other runs of d out.
        c[0] = _mm256_cvtepu8_epi16(_mm_or_si128(
            _mm_or_si128(_mm_and_si128(a, m0_5), _mm_and_si128(_mm_slli_si128(b, 6), m6_10)), _mm_slli_si128(d, 11)));
        // Channel 1: pixels 0-4 come down from bytes 6-10 of a, 5-10 are in place in b, 11-15 move
        // up from bytes 5-9 of d. Each part still has another channel beside it, hence three
        // masks.
        c[1] = _mm256_cvtepu8_epi16(_mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_srli_si128(a, 6), m0_4), _mm_and_si128(b, m5_10)),
            _mm_and_si128(_mm_slli_si128(d, 6), m11_15)));
        // Channel 2: pixels 0-4 come from bytes 11-15 of a, 5-9 from bytes 11-15 of b, and 10-15
        // are in place in d.
        c[2] = _mm256_cvtepu8_epi16(_mm_or_si128(
            _mm_or_si128(_mm_srli_si128(a, 11), _mm_and_si128(_mm_srli_si128(b, 6), m5_9)), _mm_and_si128(d, m10_15)));
    }
};

// Four-channel pixels: T in each half of 8 pixels gives the words ch0 p0-3,
// ch1 p0-3, ch2 p0-3, ch3 p0-3, ch0 p4-7, ... ch3 p4-7; L1 reorders them to
// ch0 p0-3, ch2 p0-3, ch0 p4-7, ch2 p4-7 | ch1 p0-3, ch3 p0-3, ch1 p4-7,
// ch3 p4-7, and a swap of the middle words in each half makes 8-pixel runs,
// which the two halves of 16 pixels join by channel.
struct bytes_x4_reader {
    static constexpr int count = 4, pixel_bytes = 4;
    __m256i t, order;
    ORD_AVX2 bytes_x4_reader()
        : t(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ord_avx2_shuffles[ord_shuffle_t])))
        , order(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ord_avx2_lane_orders[1])))
    {
    }
    ORD_AVX2 void operator()(const u8* p, __m256i* c) const
    {
        // The byte shuffle cannot cross the 128-bit halves, so a permute of 32-bit words has to
        // bring pixels 0-3 and 4-7 of a channel together.
        const __m256i a = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t), order);
        const __m256i b = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), t), order);
        const __m256i a02 = _mm256_shuffle_epi32(a, 0xD8); // ch0 p0-7, ch2 p0-7 | ch1 p0-7, ch3 p0-7
        const __m256i b02 = _mm256_shuffle_epi32(b, 0xD8); // the same for pixels 8..15
        // These unpacks work within each half, which is why channels 0 and 2 were put in the low
        // half and 1 and 3 in the high one.
        const __m256i lo = _mm256_unpacklo_epi64(a02, b02); // ch0 p0-15 | ch1 p0-15
        const __m256i hi = _mm256_unpackhi_epi64(a02, b02); // ch2 p0-15 | ch3 p0-15
        c[0] = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(lo));
        c[1] = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(lo, 1));
        c[2] = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(hi));
        c[3] = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(hi, 1));
    }
};

// Centres a sample and moves its P bits to the top of 16, the common form that the writers take.
// Unsigned 200 at P = 8 gives (200 - 128) << 8 = 18432, and 0 gives -32768. The subtraction wraps
// modulo 2^16, so P = 16 works although its offset does not fit a positive short. P must be 1 to
// 16.
struct top_bits {
    __m256i offset;
    __m128i shift;
    ORD_AVX2 top_bits(int P, bool is_signed)
        : offset(_mm256_set1_epi16(static_cast<short>(is_signed ? 0 : 1 << (P - 1))))
        , shift(_mm_cvtsi32_si128(16 - P))
    {
    }
    ORD_AVX2 __m256i operator()(__m256i x) const { return _mm256_sll_epi16(_mm256_sub_epi16(x, offset), shift); }
};

// The arithmetic shift keeps the sign and sets the scale: 18432 shifted by 3 is 2304, or 72/256
// with 13 fraction bits; shifted by 8 it is the integer 72. Bits shifted out are dropped, which
// rounds down.
struct shorts_writer {
    __m128i shift;
    ORD_AVX2 void operator()(void* line, int i, __m256i v) const
    {
        store(static_cast<s16*>(line) + i, _mm256_sra_epi16(v, shift));
    }
};

// Maps the 16-bit range to -0.5 up to just below 0.5, so 18432 becomes 0.28125. The result is
// exact: 16-bit integers fit a float and the unit is a power of two.
struct floats_writer {
    ORD_AVX2 void operator()(void* line, int i, __m256i v) const
    {
        const __m256 unit = _mm256_set1_ps(1.0f / 65536.0f);
        float* out = static_cast<float*>(line) + i;
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(v))), unit));
        _mm256_storeu_ps(out + 8,
                         _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1))), unit));
    }
};

// Puts each value at the top of 32 bits and shifts it down by 32 - Q: 18432 with Q = 12 becomes
// 1152. A Q above 16 works too and leaves the low Q - 16 bits zero.
struct ints_writer {
    __m128i shift;
    ORD_AVX2 void operator()(void* line, int i, __m256i v) const
    {
        s32* out = static_cast<s32*>(line) + i;
        const __m256i lo = _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)), 16);
        const __m256i hi = _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)), 16);
        store(out, _mm256_sra_epi32(lo, shift));
        store(out + 8, _mm256_sra_epi32(hi, shift));
    }
};

// Converts pixels i to i + 15. Channel k goes to lines[k], so `lines` needs Reader::count valid
// pointers.
template <class Reader, class Writer>
ORD_AVX2 inline void import_pass(void* const* lines, const u8* src, int i, const Reader& read, const top_bits& top,
                                 const Writer& write)
{
    __m256i c[Reader::count];
    read(src + i * Reader::pixel_bytes, c);
    for (int k = 0; k < Reader::count; k++)
        write(lines[k], i, top(c[k]));
}

// Needs a width of at least 16, or the closing pass would start before the row. Pixels covered by
// two passes are read from the source again, so the lines must not overlap it.
template <class Reader, class Writer>
ORD_AVX2 inline void import_rows(void* const* lines, const void* source, int width, const Reader& read,
                                 const top_bits& top, const Writer& write)
{
    const u8* src = static_cast<const u8*>(source);
    int i = 0;
    // The strict comparison leaves 1 to 16 pixels for the closing pass, so a width of 32 converts
    // nothing twice. Width 40 runs passes at 0 and 16, then one at 24 that rewrites samples 24 to
    // 31 with equal values.
    for (; width - i > 16; i += 16)
        import_pass(lines, src, i, read, top, write);
    import_pass(lines, src, width - 16, read, top, write);
}

} // namespace

// Here the precision argument is an exponent, whose negative selects the scale. Unsigned samples
// lose 0.5 after scaling, which centres them on zero; the fused operation rounds only once. A
// single channel is handled, in lines[0].
ORD_AVX2 void ord_avx2_import_floats_to_floats(void* const* lines, const void* source, int width, int E, int, bool,
                                               bool is_signed)
{
    const __m256 scale = _mm256_set1_ps(ord_transfer_float_scale(-E));
    const __m256 offset = _mm256_set1_ps(is_signed ? 0.0f : 0.5f);
    const float* in = static_cast<const float*>(source);
    float* out = static_cast<float*>(lines[0]);
    int i = 0;
    for (; width - i > 16; i += 16) {
        _mm256_storeu_ps(out + i, _mm256_fmsub_ps(_mm256_loadu_ps(in + i), scale, offset));
        _mm256_storeu_ps(out + i + 8, _mm256_fmsub_ps(_mm256_loadu_ps(in + i + 8), scale, offset));
    }
    // The closing pass is moved back as in import_rows, so this kernel also needs a width of at
    // least 16.
    i = width - 16;
    _mm256_storeu_ps(out + i, _mm256_fmsub_ps(_mm256_loadu_ps(in + i), scale, offset));
    _mm256_storeu_ps(out + i + 8, _mm256_fmsub_ps(_mm256_loadu_ps(in + i + 8), scale, offset));
}

// Float lines have a fixed nominal range, so the bit depth and the absolute flag are ignored.
ORD_AVX2 void ord_avx2_import_words_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                              bool is_signed)
{
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), floats_writer());
}

// A signed byte 0xFF at P = 8 becomes 0xFF00, which is -256, and is stored as -1/256.
ORD_AVX2 void ord_avx2_import_bytes_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                              bool is_signed)
{
    import_rows(lines, source, width, bytes_reader(), top_bits(P, is_signed), floats_writer());
}

// Reads 3 * width bytes and fills three lines of equal width.
ORD_AVX2 void ord_avx2_import_bytes_x3_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                                 bool is_signed)
{
    import_rows(lines, source, width, bytes_x3_reader(), top_bits(P, is_signed), floats_writer());
}

// All four channels are written, so lines[3] must be valid as well.
ORD_AVX2 void ord_avx2_import_bytes_x4_to_floats(void* const* lines, const void* source, int width, int P, int, bool,
                                                 bool is_signed)
{
    import_rows(lines, source, width, bytes_x4_reader(), top_bits(P, is_signed), floats_writer());
}

// With `absolute` the line gets Q-bit integers, and Q must not exceed 16; otherwise it gets 13
// fraction bits and Q is ignored.
ORD_AVX2 void ord_avx2_import_words_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                              bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), write);
}

// At P = 8 the fixed-point form shifts by 3, so the five low bits of each stored value are zero.
ORD_AVX2 void ord_avx2_import_bytes_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                              bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_reader(), top_bits(P, is_signed), write);
}

ORD_AVX2 void ord_avx2_import_bytes_x3_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                 bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_x3_reader(), top_bits(P, is_signed), write);
}

// One offset and one shift serve the whole pixel, so its channels share precision, bit depth and
// signedness.
ORD_AVX2 void ord_avx2_import_bytes_x4_to_shorts(void* const* lines, const void* source, int width, int P, int Q,
                                                 bool absolute, bool is_signed)
{
    const shorts_writer write{ _mm_cvtsi32_si128(16 - (absolute ? Q : 13)) };
    import_rows(lines, source, width, bytes_x4_reader(), top_bits(P, is_signed), write);
}

// The lines always get integers of Q bits, 1 to 32, whatever the flag says. Unsigned 40000 at P =
// 16 and Q = 20 becomes (40000 - 32768) * 16 = 115712.
ORD_AVX2 void ord_avx2_import_words_to_ints(void* const* lines, const void* source, int width, int P, int Q, bool,
                                            bool is_signed)
{
    const ints_writer write{ _mm_cvtsi32_si128(32 - Q) };
    import_rows(lines, source, width, words_reader(), top_bits(P, is_signed), write);
}

#endif
