// The subband decoder's vector zero and transfer kernels against its general
// dequantisation, at every SIMD level this processor offers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/subband/ord_decoder_plan.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

namespace {

// Names the sample format of a line. It picks the general function a kernel is compared with and
// how two samples are compared; rev16 and fixed16 use two bytes per sample, the other two use
// four.
enum class Kind { rev16, rev32, fixed16, float32 };

struct KindCase {
    const char* name;
    Kind kind;
    bool shorts;
    bool reversible;
    // Level from which a kernel exists.
    int first_level;
    // Largest difference from the general path, in output units.
    double tolerance;
};

// A tolerance of 0 asks for identical samples, while fixed16 may be one unit off. At level 2 the
// rev32 and float32 rows expect no kernel at all.
const KindCase kKinds[] = {
    { "rev16", Kind::rev16, true, true, 2, 0 },
    { "rev32", Kind::rev32, false, true, 4, 0 },
    { "fixed16", Kind::fixed16, true, false, 2, 1 },
    { "float32", Kind::float32, false, false, 6, 0 },
};

struct Quant {
    int K;
    float delta;
    // Largest magnitude bit of the random words.
    int top_bit;
};

// Ordinary streams, and words far beyond what the 16-bit lines hold.
const Quant kQuants[] = { { 9, 1.0f, 30 }, { 12, 0.03125f, 30 }, { 1, 2.0f, 30 }, { 16, 0.5f, 30 }, { 31, 1.0f, 30 },
    { 0, 1.0f, 30 }, { -2, 4.0f, 30 }, { 20, 1.0f, 30 }, { 9, 1e-4f, 22 } };

// Random sign-magnitude words with magnitude bits from low_bit to top_bit.
std::vector<std::int32_t> randomWords(std::mt19937& rng, int count, int top_bit, int low_bit)
{
    std::vector<std::int32_t> w(static_cast<std::size_t>(count));
    std::uniform_int_distribution<std::uint32_t> d;
    for (auto& x : w) {
        // Draws the bit length before the bits, so short magnitudes come up as often as long ones.
        // A length of 5 gives a magnitude from 16 to 31, since its top bit is forced on.
        const int bits = static_cast<int>(d(rng) % static_cast<std::uint32_t>(top_bit + 1));
        // A length of 0 is handled apart because the shift by bits - 1 would be negative.
        std::uint32_t m = bits == 0 ? 0 : (d(rng) & ((1u << bits) - 1u)) | (1u << (bits - 1));
        // Clears the bits below low_bit, which can leave zero: with low_bit 21, a magnitude under
        // 2^21 vanishes.
        m &= 0x7FFFFFFFu & ~((1u << low_bit) - 1u);
        x = static_cast<std::int32_t>(m | (d(rng) & 0x80000000u));
    }
    return w;
}

// Compares the sample at byte offset `at`, copying through memcpy because the lines are plain byte
// buffers. The 16-bit kinds give the size of the difference; the others only tell equal from
// unequal.
double sampleDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t at,
    Kind kind)
{
    if (kind == Kind::rev16 || kind == Kind::fixed16) {
        std::int16_t x, y;
        std::memcpy(&x, &a[at], 2);
        std::memcpy(&y, &b[at], 2);
        return std::abs(x - y);
    }
    if (kind == Kind::rev32) {
        std::int32_t x, y;
        std::memcpy(&x, &a[at], 4);
        std::memcpy(&y, &b[at], 4);
        // 1e9 is beyond every tolerance in kKinds, so a mismatch fails. Subtracting two 32-bit
        // values could overflow, so they are only tested for equality.
        return x == y ? 0.0 : 1e9;
    }
    // Floats must agree bit for bit.
    return std::memcmp(&a[at], &b[at], 4) == 0 ? 0.0 : 1e9;
}

// The same random words go through the general function into one set of lines and through the
// kernel into another, and the two sets are then compared. Levels above the probed one are
// skipped, as the processor may lack their instructions.
TEST(CodecDecoderKernels, TransferKernelsMatchTheGeneralPath)
{
    const int probed = ord_detect_simd_level();
    std::mt19937 rng(7);
    for (int level : { 2, 4, 6, 7 }) {
        if (level > probed)
            continue;
        for (const KindCase& kc : kKinds) {
            const ord_decoder_transfer_kernel kernel
                = ord_choose_decoder_transfer_kernel(kc.shorts, kc.reversible, false, level);
            ASSERT_EQ(kernel != nullptr, level >= kc.first_level) << kc.name << " level " << level;
            // Reoriented blocks never take a kernel.
            EXPECT_EQ(ord_choose_decoder_transfer_kernel(kc.shorts, kc.reversible, true, level), nullptr);
            if (!kernel)
                continue;
            const int bytes = kc.shorts ? 2 : 4;
            for (const Quant& q : kQuants) {
                // The general 16-bit fixed-point path keeps the top 15
                // magnitude bits, enough for the K <= 15 bit-planes such
                // lines are used for; the words then carry bit-planes 30
                // down to 31 - K and the reconstruction bit below.
                int low = 0;
                if (kc.kind == Kind::fixed16) {
                    if (q.K < 1 || q.K > 15)
                        continue;
                    // K 9 gives 21: the lowest bit-plane is then bit 22, and bit 21 below it is
                    // the reconstruction bit.
                    low = 30 - q.K;
                }
                for (int width : { 8, 16, 24, 64 }) {
                    // Column 3 starts the block 6 or 12 bytes into the line, so the kernels also
                    // meet a start that is not a multiple of 16 bytes from the line's beginning.
                    for (int column : { 0, 3 }) {
                        const int height = 3;
                        SCOPED_TRACE(std::string(kc.name) + " level " + std::to_string(level) + " K "
                            + std::to_string(q.K) + " width " + std::to_string(width) + " column "
                            + std::to_string(column));
                        const std::vector<std::int32_t> words = randomWords(rng, width * height, q.top_bit, low);
                        // The 16 samples past the block are guard space, so a kernel that writes
                        // too far changes marked bytes. With column 3, width 8 and two-byte
                        // samples the line has 54 bytes and the guard starts at byte 22.
                        const std::size_t lineBytes = static_cast<std::size_t>(column + width + 16) * bytes;
                        std::vector<std::vector<std::uint8_t>> mine(height, std::vector<std::uint8_t>(lineBytes, 0xA5));
                        std::vector<std::vector<std::uint8_t>> theirs = mine;
                        void* mineLines[3];
                        void* theirLines[3];
                        for (int i = 0; i < height; i++) {
                            mineLines[i] = mine[static_cast<std::size_t>(i)].data();
                            theirLines[i] = theirs[static_cast<std::size_t>(i)].data();
                        }
                        ord_block_transfer t;
                        t.source = words.data();
                        t.stride = width;
                        t.width = width;
                        t.height = height;
                        t.lines = theirLines;
                        t.column = column;
                        switch (kc.kind) {
                        case Kind::rev16: ord_transfer_rev16(t, q.K); break;
                        case Kind::rev32: ord_transfer_rev32(t, q.K); break;
                        case Kind::fixed16: ord_transfer_fixed16(t, q.delta, q.K); break;
                        case Kind::float32: ord_transfer_float(t, q.delta, q.K); break;
                        }
                        kernel(words.data(), mineLines, height, column, width, q.K, q.delta);
                        double worst = 0;
                        for (int i = 0; i < height; i++) {
                            const auto& a = mine[static_cast<std::size_t>(i)];
                            const auto& b = theirs[static_cast<std::size_t>(i)];
                            for (int k = column; k < column + width; k++)
                                worst = std::max(worst, sampleDifference(a, b, static_cast<std::size_t>(k) * bytes, kc.kind));
                            // Nothing outside the block's columns changes.
                            for (std::size_t k = 0; k < static_cast<std::size_t>(column) * bytes; k++)
                                ASSERT_EQ(a[k], 0xA5);
                            for (std::size_t k = static_cast<std::size_t>(column + width) * bytes; k < a.size(); k++)
                                ASSERT_EQ(a[k], 0xA5);
                        }
                        EXPECT_LE(worst, kc.tolerance);
                    }
                }
            }
        }
    }
}

// Checks the 16-bit kernels against fixed limits, not against the general path. Both 16-bit rows
// of kKinds start at level 2, the lowest tried here, so a null kernel is a failure.
TEST(CodecDecoderKernels, SixteenBitKernelsSaturate)
{
    // Magnitudes far past 16 bits, both signs: the extremes of the line.
    const int probed = ord_detect_simd_level();
    // Even entries are 0x7FFFFFF0 and odd ones 0xFFFFFFF0, the same magnitude with the sign bit
    // set, so the line must alternate between 32767 and -32768.
    std::vector<std::int32_t> words(8);
    for (int k = 0; k < 8; k++)
        words[static_cast<std::size_t>(k)]
            = static_cast<std::int32_t>(0x7FFFFFF0u | ((k & 1) ? 0x80000000u : 0u));
    for (int level : { 2, 4, 6, 7 }) {
        if (level > probed)
            continue;
        for (bool reversible : { true, false }) {
            const ord_decoder_transfer_kernel kernel = ord_choose_decoder_transfer_kernel(true, reversible, false, level);
            ASSERT_NE(kernel, nullptr);
            std::vector<std::int16_t> line(8);
            void* lines[1] = { line.data() };
            kernel(words.data(), lines, 1, 0, 8, reversible ? 31 : 20, 1.0f);
            for (int k = 0; k < 8; k++)
                EXPECT_EQ(line[static_cast<std::size_t>(k)], (k & 1) ? -32768 : 32767) << level << " " << k;
        }
    }
}

// Unlike the transfer test, this one runs a kernel only at the probed level, after checking that
// level 1 gives none.
TEST(CodecDecoderKernels, ZeroKernelsClearOnlyTheirColumns)
{
    const int probed = ord_detect_simd_level();
    for (bool shorts : { true, false }) {
        EXPECT_EQ(ord_choose_decoder_zero_kernel(shorts, 1), nullptr);
        if (probed < 2)
            continue;
        const ord_decoder_zero_kernel kernel = ord_choose_decoder_zero_kernel(shorts, probed);
        ASSERT_NE(kernel, nullptr);
        const int bytes = shorts ? 2 : 4;
        for (int width : { 8, 24 }) {
            // Five samples before and eight after the cleared range must keep 0xA5. With two-byte
            // samples and width 8 the line has 42 bytes, of which 10 to 25 become zero. Two lines
            // show that the kernel clears each row it is given.
            std::vector<std::uint8_t> a((5 + width + 8) * bytes, 0xA5), b = a;
            void* lines[2] = { a.data(), b.data() };
            kernel(lines, 2, 5, width);
            for (const auto* line : { &a, &b })
                for (std::size_t k = 0; k < line->size(); k++) {
                    const bool inside = k >= static_cast<std::size_t>(5 * bytes)
                        && k < static_cast<std::size_t>((5 + width) * bytes);
                    ASSERT_EQ((*line)[k], inside ? 0 : 0xA5) << k;
                }
        }
    }
}

} // namespace

#endif
