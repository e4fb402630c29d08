/*
 * Fills the shuffle tables that the vector kernels load, and chooses the kernel that converts a
 * given line layout. The constant patterns below are copied once into aligned globals; selection
 * then filters by precision, line representation and buffer layout to get an SSSE3/AVX2 pair, and
 * lets SIMD level and width decide between the two. A null result sends the caller to its generic
 * conversion.
 */
#include "orr/output/ord_transfer_kernels.h"

#include <cstring>
#include <mutex>

#include "orr/simd/ord_simd_targets.h"

// Zero-filled until the matching init function has run; a kernel run earlier would load all-zero
// indices and repeat one byte across its output.
alignas(16) std::uint8_t ord_ssse3_shuffles[ord_shuffle_patterns][16];
alignas(32) std::uint8_t ord_avx2_shuffles[ord_shuffle_patterns][32];
alignas(32) std::uint32_t ord_avx2_lane_orders[2][8];

namespace {

// Entry j is the source byte that lands in output byte j, and rows follow ord_shuffle_index. S0
// begins 0, 6, 11: the first byte of each channel in a 6/5/5 run, which together make the first
// pixel.
constexpr std::uint8_t patterns[ord_shuffle_patterns][16] = {
    { 0, 3, 6, 9, 12, 15, 1, 4, 7, 10, 13, 2, 5, 8, 11, 14 }, // G0
    { 2, 5, 8, 11, 14, 0, 3, 6, 9, 12, 15, 1, 4, 7, 10, 13 }, // G1
    { 1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 0, 3, 6, 9, 12, 15 }, // G2
    { 0, 6, 11, 1, 7, 12, 2, 8, 13, 3, 9, 14, 4, 10, 15, 5 }, // S0
    { 5, 11, 0, 6, 12, 1, 7, 13, 2, 8, 14, 3, 9, 15, 4, 10 }, // S1
    { 10, 0, 5, 11, 1, 6, 12, 2, 7, 13, 3, 8, 14, 4, 9, 15 }, // S2
    { 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15 }, // T
};
// Two in-half packs leave groups of four samples as 0 2 4 6 | 1 3 5 7; L0 picks words 0, 4, 1,
// 5... and so gets groups 0, 1, 2, 3...
constexpr std::uint32_t lane_orders[2][8] = {
    { 0, 4, 1, 5, 2, 6, 3, 7 }, // L0
    { 0, 2, 4, 6, 1, 3, 5, 7 }, // L1
};

std::once_flag ssse3_once;
std::once_flag avx2_once;

} // namespace

void ord_init_ssse3_shuffles()
{
    std::call_once(ssse3_once, [] { std::memcpy(ord_ssse3_shuffles, patterns, sizeof(patterns)); });
}

void ord_init_avx2_shuffles()
{
    std::call_once(avx2_once, [] {
        // The 256-bit byte shuffle indexes within each 128-bit half, so the upper half needs the
        // same 0..15 indices, not 16..31.
        for (int p = 0; p < ord_shuffle_patterns; p++) {
            std::memcpy(ord_avx2_shuffles[p], patterns[p], 16);
            std::memcpy(ord_avx2_shuffles[p] + 16, patterns[p], 16);
        }
        std::memcpy(ord_avx2_lane_orders, lane_orders, sizeof(lane_orders));
    });
}

ord_transfer_kernel ord_select_transfer_kernel(bool shorts, bool absolute, int buffer_type, int sample_gap, int width,
                                               int precision, int original_precision, int level)
{
#if ORD_X86_KERNELS
    const int P = precision, Q = original_precision;
    // The kernels' shifts and offsets are made for the ranges the stripe
    // decompressor clamps to; anything else takes the generic conversion.
    const int max_precision = buffer_type == ord_transfer_bytes ? 8 : buffer_type == ord_transfer_words ? 16 : 64;
    // Integer kernels compute 1 << (P - 1), so P must be at least 1; a float buffer's P is an
    // exponent and may be negative.
    const int min_precision = buffer_type == ord_transfer_floats ? -64 : 1;
    if (P < min_precision || P > max_precision || (absolute && Q < 1))
        return nullptr;
    const bool floats = !shorts && !absolute;
    const bool ints = !shorts && absolute;
    // 16-bit integer lines reach 8-bit buffers only when a down-shift (or
    // none) brings them there, and any buffer only below 16 bits of depth.
    const bool shorts_to_bytes_ok = shorts && (!absolute || (Q < 16 && P <= Q));
    // P may exceed Q here, unlike for bytes, because the word kernels also have an up-shift.
    const bool shorts_to_words_ok = shorts && (!absolute || Q < 16);
    // The down-shift Q - P must stay inside a 32-bit word.
    const bool ints_to_words_ok = ints && Q >= P && Q <= 32;

    // Both stay null for pairings with no kernel, such as 32-bit integer lines into bytes.
    ord_transfer_kernel ssse3 = nullptr, avx2 = nullptr;
    int ssse3_width = 16;
    if (sample_gap == 1 && buffer_type == ord_transfer_bytes) {
        if (shorts_to_bytes_ok)
            ssse3 = ord_ssse3_shorts_to_bytes, avx2 = ord_avx2_shorts_to_bytes;
        else if (floats)
            ssse3 = ord_ssse3_floats_to_bytes, avx2 = ord_avx2_floats_to_bytes;
    } else if (sample_gap == 1 && buffer_type == ord_transfer_words) {
        ssse3_width = 8;
        if (shorts_to_words_ok)
            ssse3 = ord_ssse3_shorts_to_words, avx2 = ord_avx2_shorts_to_words;
        else if (ints_to_words_ok)
            ssse3 = ord_ssse3_ints_to_words, avx2 = ord_avx2_ints_to_words;
        else if (floats)
            ssse3 = ord_ssse3_floats_to_words, avx2 = ord_avx2_floats_to_words;
    } else if (sample_gap == 1 && buffer_type == ord_transfer_floats) {
        ssse3_width = 8;
        if (floats)
            ssse3 = ord_ssse3_floats_to_floats, avx2 = ord_avx2_floats_to_floats;
    } else if (sample_gap == 3 && buffer_type == ord_transfer_bytes) {
        if (shorts_to_bytes_ok)
            ssse3 = ord_ssse3_shorts_to_bytes_x3, avx2 = ord_avx2_shorts_to_bytes_x3;
        else if (floats)
            ssse3 = ord_ssse3_floats_to_bytes_x3, avx2 = ord_avx2_floats_to_bytes_x3;
    } else if (sample_gap == 4 && buffer_type == ord_transfer_bytes) {
        if (shorts_to_bytes_ok)
            ssse3 = ord_ssse3_shorts_to_bytes_x4, avx2 = ord_avx2_shorts_to_bytes_x4;
        else if (floats)
            ssse3 = ord_ssse3_floats_to_bytes_x4, avx2 = ord_avx2_floats_to_bytes_x4;
    }

    // At width 20 a 32-sample pass moved back to the line's end would start at -12, before the
    // line; such widths fall through to the SSSE3 test.
    if (level >= 7 && width > 32 && avx2) {
        ord_init_avx2_shuffles();
        return avx2;
    }
    if (level >= 4 && width > ssse3_width && ssse3) {
        ord_init_ssse3_shuffles();
        return ssse3;
    }
#else
    (void)shorts, (void)absolute, (void)buffer_type, (void)sample_gap, (void)width, (void)precision,
        (void)original_precision, (void)level;
#endif
    return nullptr;
}
