#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/subband/ord_decoder_plan.h"

namespace {

using codec_test::errorText;

constexpr std::uint32_t neg = 0x80000000u;

ord_decoder_geometry geometry(int width, int height, orr_coords nominal, orr_coords first, bool shorts = false,
    int flags = 0)
{
    ord_decoder_geometry g;
    g.width = width;
    g.height = height;
    g.nominal_block = nominal;
    g.first_block = first;
    g.blocks_across = first.x >= width ? 1 : 1 + (width - first.x + nominal.x - 1) / nominal.x;
    g.block_rows = first.y >= height ? 1 : 1 + (height - first.y + nominal.y - 1) / nominal.y;
    g.use_shorts = shorts;
    g.flags = flags;
    return g;
}

TEST(SubbandDecoderPlan, JobSizing)
{
    struct Case {
        const char* what;
        ord_decoder_geometry g;
        int log2;
        int jobs;
    };
    const Case cases[] = {
        // 64x64 blocks already give s + s/2 >= 4096: one block per job.
        { "64x64 blocks", geometry(1024, 512, { 64, 64 }, { 64, 64 }), 0, 16 },
        { "3 blocks of 64x64", geometry(192, 64, { 64, 64 }, { 64, 64 }), 0, 3 },
        // 4x4 blocks double up to 32 blocks, then the short last job joins.
        { "4x4 blocks", geometry(100, 100, { 4, 4 }, { 4, 4 }), 6, 1 },
        // Two doublings reach 4 blocks; 5 across leaves a last job of 1.
        { "32x32, 5 across", geometry(160, 64, { 32, 32 }, { 32, 32 }), 3, 1 },
        // A one-row subband sizes jobs by its real height.
        { "one row 20 high", geometry(640, 20, { 64, 64 }, { 20, 64 }), 2, 3 },
    };
    for (const Case& c : cases) {
        const ord_decoder_plan p = ord_plan_decoder(c.g);
        EXPECT_EQ(p.log2_job_blocks, c.log2) << c.what;
        EXPECT_EQ(p.jobs_per_row, c.jobs) << c.what;
    }
}

TEST(SubbandDecoderPlan, AlignmentLinesAndMemory)
{
    struct Case {
        const char* what;
        ord_decoder_geometry g;
        int alignment;
        int line_length;
        std::uint64_t line_bytes;
        std::uint64_t total;
    };
    const Case cases[] = {
        // (-4) mod 8 = 4; 104 samples of 4 bytes = 416, padded to 448 (32 < 416/8);
        // state 128 + 4 lines of 448 + one job of 128 and a line array of 64.
        { "32-bit, 4x4 blocks", geometry(100, 100, { 4, 4 }, { 4, 4 }), 4, 100, 448, 128 + 4 * 448 + 192 },
        // (-10) mod 16 = 6: 1006 samples round to 1008 (2016 bytes), padded to 2048.
        { "16-bit, first block 10 wide", geometry(1000, 8, { 8, 64 }, { 8, 10 }, true), 6, 1000, 2048, 0 },
        { "32-bit, first block 10 wide", geometry(1000, 8, { 8, 64 }, { 8, 10 }), 6, 1000, 4032, 0 },
        // One block across: no offset, and the extra sample when asked.
        { "one block, extra sample", geometry(8, 3, { 64, 64 }, { 3, 8 }, false, 1), 0, 9, 64, 0 },
        // 8 samples are 32 bytes: padding to 64 would cost too much.
        { "one block of 8", geometry(8, 3, { 64, 64 }, { 3, 8 }), 0, 8, 32, 128 + 3 * 32 + 128 + 64 },
    };
    for (const Case& c : cases) {
        const ord_decoder_plan p = ord_plan_decoder(c.g);
        EXPECT_FALSE(p.empty) << c.what;
        EXPECT_EQ(p.alignment_offset, c.alignment) << c.what;
        EXPECT_EQ(p.line_length, c.line_length) << c.what;
        EXPECT_EQ(p.line_bytes, c.line_bytes) << c.what;
        if (c.total) {
            EXPECT_EQ(p.total_bytes, c.total) << c.what;
        }
    }
    for (const ord_decoder_geometry& g : { geometry(0, 10, { 4, 4 }, { 4, 0 }), geometry(10, 0, { 4, 4 }, { 0, 4 }) }) {
        const ord_decoder_plan p = ord_plan_decoder(g);
        EXPECT_TRUE(p.empty);
        EXPECT_EQ(p.total_bytes, 0u);
    }
}

// Rows go to a consumer line by swapping storage only when each storage
// holds what the other side writes: the decoder's whole vectors from sample
// 0 and the consumer's extensions on both sides.
TEST(SubbandDecoderPlan, ExchangeWithConsumerLines)
{
    struct Case {
        const char* what;
        ord_decoder_geometry g;
        int width, left, right; // the consumer's line
        bool exchange;
        int lead;
        std::uint64_t line_bytes;
    };
    const Case cases[] = {
        // Right 13 rounds to 16: (64 + 16) * 4 = 320 >= 256; lead 8 samples,
        // 32 + 320 = 352, padded to 384.
        { "32-bit, one block", geometry(64, 64, { 64, 64 }, { 64, 64 }), 64, 3, 13, true, 8, 384 },
        // (100 + 16) * 2 = 232 rounds to 256 >= 224; lead 16, 288 padded to 320.
        { "16-bit, one block", geometry(100, 8, { 8, 128 }, { 8, 100 }, true), 100, 2, 16, true, 16, 320 },
        { "no extensions", geometry(64, 64, { 64, 64 }, { 64, 64 }), 64, 0, 0, true, 0, 256 },
        // The extra sample needs 72 samples, more than the consumer's 64.
        { "extra sample", geometry(64, 64, { 64, 64 }, { 64, 64 }, false, 1), 64, 0, 0, false, 0, 320 },
        { "other width", geometry(64, 64, { 64, 64 }, { 64, 64 }), 65, 0, 8, false, 0, 256 },
        { "alignment offset", geometry(100, 100, { 4, 4 }, { 4, 4 }), 100, 8, 8, false, 0, 448 },
        { "no consumer", geometry(64, 64, { 64, 64 }, { 64, 64 }), 0, 0, 0, false, 0, 256 },
    };
    for (Case c : cases) {
        c.g.consumer_width = c.width;
        c.g.consumer_left = c.left;
        c.g.consumer_right = c.right;
        const ord_decoder_plan p = ord_plan_decoder(c.g);
        EXPECT_EQ(p.exchange, c.exchange) << c.what;
        EXPECT_EQ(p.lead, c.lead) << c.what;
        EXPECT_EQ(p.line_bytes, c.line_bytes) << c.what;
    }
}

TEST(SubbandDecoderDequantisation, FourForms)
{
    struct Case {
        const char* what;
        char form; // 'r' reversible 32, 's' reversible 16, 'f' float, 'x' 16-bit fixed point
        std::uint32_t word;
        int K;
        float delta;
        double expected;
    };
    const Case cases[] = {
        { "rev32 top plane", 'r', 0x40000000u, 1, 0, 1 },
        { "rev32 negative", 'r', neg | 0x40000000u, 1, 0, -1 },
        { "rev32 mid-point bit dropped", 'r', neg | (3u << 26) | (1u << 25), 5, 0, -3 },
        { "rev32 K = 31 shifts nothing", 'r', 0x7FFFFFFFu, 31, 0, 2147483647.0 },
        { "rev32 K = 0 leaves nothing", 'r', 0x7FFFFFFFu, 0, 0, 0 },
        { "rev16 in range", 's', neg | (1234u << 15), 16, 0, -1234 },
        { "rev16 saturates up", 's', 40000u << 15, 16, 0, 32767 },
        { "rev16 saturates down", 's', neg | (40000u << 15), 16, 0, -32768 },
        { "float", 'f', 0x60000000u, 2, 0.5f, 1.5 },
        { "float negative", 'f', neg | 0x60000000u, 2, 0.5f, -1.5 },
        { "float K > 31", 'f', 1u, 33, 0.25f, 1.0 },
        // delta 1, K 1: q = 2^15; the value 1.0 is 8192 in 13 fraction bits.
        { "fixed16 one", 'x', 0x40000000u, 1, 1.0f, 8192 },
        { "fixed16 minus a half", 'x', neg | 0x20000000u, 1, 1.0f, -4096 },
        { "fixed16 saturates up", 'x', 0x40000000u, 1, 8.0f, 32767 },
        { "fixed16 saturates down", 'x', neg | 0x40000000u, 1, 8.0f, -32768 },
        // delta * 2^(K + 14) = 2^31 has no 32-bit scale: q saturates, the sample too.
        { "fixed16 scale beyond 32 bits", 'x', 0x00010000u, 17, 1.0f, 32767 },
    };
    for (const Case& c : cases) {
        double got = 0;
        switch (c.form) {
        case 'r':
            got = ord_dequantize_rev32(c.word, c.K);
            break;
        case 's':
            got = ord_dequantize_rev16(c.word, c.K);
            break;
        case 'f':
            got = ord_dequantize_float(c.word, ord_float_factor(c.delta, c.K));
            break;
        default:
            got = ord_dequantize_fixed16(c.word, ord_fixed16_scale(c.delta, c.K));
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
    EXPECT_EQ(ord_fixed16_scale(1.0f, 1), 32768);
    EXPECT_EQ(ord_fixed16_scale(1.0f, 17), 2147483647);
    EXPECT_EQ(ord_fixed16_scale(0.75f, -14), 1); // 0.75 + 0.5 truncated
}

TEST(SubbandDecoderDequantisation, ReversiblePrecisionLimit)
{
    const std::string text = "Orrery Core Error:\nInsufficient implementation precision available for true "
                             "reversible processing!";
    const std::int32_t words[2] = { 0x40000000, static_cast<std::int32_t>(neg | 0x40000000u) };
    std::int32_t out32[2] = { 7, 7 };
    std::int16_t out16[2] = { 7, 7 };
    void* lines32[1] = { out32 };
    void* lines16[1] = { out16 };
    ord_block_transfer t;
    t.source = words;
    t.stride = 2;
    t.width = 2;
    t.height = 1;
    for (int K : { 31, 32 }) {
        t.lines = lines32;
        EXPECT_EQ(errorText([&] { ord_transfer_rev32(t, K); }), K == 31 ? "<no error>" : text) << K;
        t.lines = lines16;
        EXPECT_EQ(errorText([&] { ord_transfer_rev16(t, K); }), K == 31 ? "<no error>" : text) << K;
    }
    // K = 31 shifts nothing; 16-bit lines saturate.
    EXPECT_EQ(out32[1], -0x40000000);
    EXPECT_EQ(out16[0], 32767);
    EXPECT_EQ(out16[1], -32768);
    EXPECT_EQ(out32[0], 0x40000000);
}

TEST(SubbandDecoderDequantisation, RoiShiftUndo)
{
    // K = 2 of K' = 5: foreground samples have a bit at or above bit 29.
    std::int32_t s[] = {
        0x60000000,                          // foreground: kept
        static_cast<std::int32_t>(neg | 0x20000000u), // foreground, negative
        0x08000000,                          // background: up by 3
        static_cast<std::int32_t>(neg | 0x0C000000u), // background, negative
        0,
        static_cast<std::int32_t>(neg), // sign without magnitude
    };
    ord_undo_roi_shift(s, 6, 2, 5);
    EXPECT_EQ(static_cast<std::uint32_t>(s[0]), 0x60000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(s[1]), neg | 0x20000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(s[2]), 0x40000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(s[3]), neg | 0x60000000u);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(static_cast<std::uint32_t>(s[5]), neg);

    // A damaged stream's up-shift past the word keeps the sign only, and bits
    // shifted beyond bit 30 never turn into a sign.
    std::int32_t d[] = { static_cast<std::int32_t>(neg | 1u), 0x10000000 };
    EXPECT_TRUE(ord_undo_roi_shift(d, 1, 2, 40));
    EXPECT_EQ(static_cast<std::uint32_t>(d[0]), neg);
    EXPECT_TRUE(ord_undo_roi_shift(d + 1, 1, 2, 6));
    EXPECT_EQ(d[1], 0);
    // What fits is no loss.
    std::int32_t f[] = { 0x08000000 };
    EXPECT_FALSE(ord_undo_roi_shift(f, 1, 2, 5));
}

// Blocks of more than 30 bit-planes come as 64-bit words whose first coded
// plane (K' - missing - 1) is at bit 62; they become the 32-bit words of K
// planes, foreground samples keeping their top K planes and background ones
// shifted up. Bits below what a word holds are no loss; background bits
// above the K planes are, and are reported.
TEST(SubbandDecoderDequantisation, WideWordsNarrowed)
{
    constexpr std::uint64_t wneg = std::uint64_t{ 1 } << 63;
    struct Case {
        const char* name;
        int K, K_with_roi, missing;
        std::uint64_t word;
        std::uint32_t want;
        bool dropped;
    } cases[] = {
        // K = 10, U = 26, all 36 planes coded: plane j at bit j + 27.
        { "foreground", 10, 36, 0, std::uint64_t{ 5 } << 53, 5u << 21, false },
        { "foreground, negative, bits below the K planes", 10, 36, 0, wneg | 5ull << 53 | 1ull << 20, neg | 5u << 21,
            false },
        { "background with its mid-point", 10, 36, 0, 5ull << 27 | 1ull << 26, 5u << 21 | 1u << 20, false },
        { "background, negative", 10, 36, 0, wneg | 1ull << 27, neg | 1u << 21, false },
        { "sign without magnitude", 10, 36, 0, wneg, 0, false },
        { "bits all below the word", 10, 36, 0, wneg | 1ull << 3, 0, false },
        { "zero", 10, 36, 0, 0, 0, false },
        { "background above the K planes", 10, 36, 0, 3ull << 36, 1u << 30, true },
        // Three planes missing: plane j at bit j + 30.
        { "missing planes, background", 10, 36, 3, 5ull << 30, 5u << 21, false },
        { "missing planes, foreground", 10, 36, 3, 1ull << 62, 1u << 27, false },
        // K = 2, U = 37: background planes go up by five bits.
        { "largest shift, background", 2, 39, 0, 3ull << 24, 3u << 29, false },
        { "largest shift, foreground", 2, 39, 0, 2ull << 61, 2u << 29, false },
        // No up-shift: a 31-plane subband keeps its lowest plane.
        { "no up-shift", 31, 31, 0, 0x7FFFFFFFull << 32 | 1ull << 31, 0x7FFFFFFFu, false },
    };
    for (const Case& c : cases) {
        std::int32_t words[4] = { 0, 0, -1, -1 };
        std::memcpy(words, &c.word, sizeof(c.word));
        EXPECT_EQ(ord_narrow_wide_samples(words, 1, c.K, c.K_with_roi, c.missing), c.dropped) << c.name;
        EXPECT_EQ(static_cast<std::uint32_t>(words[0]), c.want) << c.name;
    }
    // In place, word n to entry n.
    std::int32_t two[4];
    const std::uint64_t pair[2] = { std::uint64_t{ 1 } << 53, std::uint64_t{ 2 } << 53 };
    std::memcpy(two, pair, sizeof(pair));
    EXPECT_FALSE(ord_narrow_wide_samples(two, 2, 10, 36, 0));
    EXPECT_EQ(two[0], 1 << 21);
    EXPECT_EQ(two[1], 2 << 21);
}

TEST(SubbandDecoderTransfer, FlipsAndTransposition)
{
    // A 2 x 3 block (K = 31: words are the values), written at column 1 of
    // lines 5 wide whose other samples must stay -9.
    const std::int32_t block[] = { 1, 2, 3, 4, 5, static_cast<std::int32_t>(neg | 6u) };
    struct Case {
        const char* what;
        bool transpose, vflip, hflip;
        std::vector<std::vector<int>> lines;
    };
    const Case cases[] = {
        { "plain", false, false, false, { { 1, 2, 3 }, { 4, 5, -6 } } },
        { "vertical flip", false, true, false, { { 4, 5, -6 }, { 1, 2, 3 } } },
        { "horizontal flip", false, false, true, { { 3, 2, 1 }, { -6, 5, 4 } } },
        { "transposed", true, false, false, { { 1, 4 }, { 2, 5 }, { 3, -6 } } },
        { "transposed and both flips", true, true, true, { { -6, 3 }, { 5, 2 }, { 4, 1 } } },
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::int32_t>> out(3, std::vector<std::int32_t>(5, -9));
        void* lines[3] = { out[0].data(), out[1].data(), out[2].data() };
        ord_block_transfer t;
        t.source = block;
        t.stride = 3;
        t.transpose = c.transpose;
        t.vflip = c.vflip;
        t.hflip = c.hflip;
        t.width = c.transpose ? 2 : 3;
        t.height = c.transpose ? 3 : 2;
        t.lines = lines;
        t.column = 1;
        ord_transfer_rev32(t, 31);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 5; j++) {
                const bool inside = i < t.height && j >= 1 && j <= t.width;
                EXPECT_EQ(out[i][j], inside ? c.lines[i][j - 1] : -9) << c.what << " line " << i << " col " << j;
            }
        ord_transfer_zeros(t, false);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 5; j++)
                EXPECT_EQ(out[i][j], (i < t.height && j >= 1 && j <= t.width) ? 0 : -9) << c.what;
    }
}

} // namespace
