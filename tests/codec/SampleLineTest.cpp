/*
 * Checks how sample lines share one memory pool: where each line lands, how far it may be
 * addressed, when the pool's block is reused and which misuse is refused. The tests follow the
 * two-phase order the pool needs: reset, reservations through reserve or pre_create, finalize to
 * obtain the block, then create to give each line its address. Expected offsets are worked out by
 * hand in bytes, and a table of line shapes drives most of the checks. The last test breaks that
 * order and overflows the byte count to pin down the exact messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "CodecFixtures.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

using codec_test::errorText;

// The extensions are counted in samples, not bytes. The right one is the amount asked for, which
// the line may round up; the left one is reported back as asked, and only its memory is rounded.
struct LineSpec {
    int width;
    bool absolute, shorts;
    std::uint8_t left, right;
};

int sampleBytes(const orr_sample_line& line)
{
    return line.has_shorts() ? 2 : 4;
}

// Points at sample 0, so a left extension lies at negative offsets from the result. The tests call
// it after create, once the line has its address.
std::uint8_t* samples(const orr_sample_line& line)
{
    // Shorts are tested first because 16-bit lines use one buffer type whether absolute or not;
    // the absolute flag picks an accessor only for 32-bit lines.
    if (line.has_shorts())
        return reinterpret_cast<std::uint8_t*>(line.get_buf16());
    return line.is_absolute() ? reinterpret_cast<std::uint8_t*>(line.get_buf32())
                              : reinterpret_cast<std::uint8_t*>(line.get_fbuf());
}

TEST(SampleLines, OffsetsExtensionsAndReservedBytes)
{
    struct Case {
        const char* what;
        std::uint64_t reserved_before; // by a plain reservation; 0 for none
        LineSpec line;
        std::uint64_t offset;       // of the line's memory from the pool's base
        int right_extension;        // after rounding
        // Total after the line. In the first case 3 extension samples become 16, and (100 + 16) x
        // 2 = 232 bytes round up to 256, on top of the offset of 64.
        std::uint64_t reserved_after;
    };
    const Case cases[] = {
        // The first line of a reset pool: 0 is an exact multiple of 64 and still advances.
        {"first line", 0, {100, true, true, 0, 3}, 64, 16, 64 + 256},
        {"after 130 bytes", 130, {1, false, false, 0, 0}, 192, 0, 192 + 32},
        {"after exactly 128 bytes", 128, {1, true, false, 0, 1}, 192, 8, 192 + 64},
        // (10 + 8) x 4 bytes round up to 96; the left extension of 3 samples to 32.
        {"32-bit with both extensions", 0, {10, false, false, 3, 1}, 64, 8, 64 + 96 + 32},
        {"16-bit left extension of 17", 0, {16, true, true, 17, 16}, 64, 16, 64 + 64 + 64},
        {"largest right extension", 0, {1, true, true, 0, 255}, 64, 256, 64 + 544},
        {"empty line", 0, {0, true, false, 0, 0}, 64, 0, 64},
    };
    for (const Case& c : cases) {
        orr_sample_pool pool;
        pool.reset();
        if (c.reserved_before) {
            EXPECT_EQ(pool.reserve(c.reserved_before), 0u) << c.what;
        }
        orr_sample_line line;
        line.pre_create(&pool, c.line.width, c.line.absolute, c.line.shorts, c.line.left, c.line.right);
        EXPECT_TRUE(line.is_pre_created()) << c.what;
        EXPECT_EQ(line.get_right_extension(), c.right_extension) << c.what;
        EXPECT_EQ(pool.get_bytes_reserved(), c.reserved_after) << c.what;
        pool.finalize();
        line.create();
        EXPECT_FALSE(line.is_pre_created()) << c.what;
        // Sample 0 follows the left extension rounded up to a whole vector (32 bytes).
        const std::uint64_t lead = (c.line.left * sampleBytes(line) + 31) / 32 * 32;
        // For the 32-bit line with 3 samples on the left, 12 bytes round up to a lead of 32, so
        // sample 0 is at base + 64 + 32.
        EXPECT_EQ(samples(line), pool.get_base() + c.offset + lead) << c.what;
    }
}

// A plain reservation moves up only when the total is off a boundary: after 64 + 64 = 128 bytes
// the next one starts at 128 itself, where a line would go on to 192.
TEST(SampleLines, PlainReservationsStartOn64ByteBoundaries)
{
    orr_sample_pool pool;
    pool.reset();
    EXPECT_EQ(pool.reserve(10), 0u);
    EXPECT_EQ(pool.reserve(64), 64u);
    EXPECT_EQ(pool.reserve(1), 128u);
    orr_sample_line line;
    line.pre_create(&pool, 4, true, true);
    EXPECT_EQ(pool.reserve(0), 256u); // the line took 192 .. 224
    EXPECT_EQ(pool.get_bytes_reserved(), 256u);
}

// Every line owns the whole range it may address, without overlapping any
// other, and may be read a vector's length and more past its end.
TEST(SampleLines, LinesOwnTheirWholeRange)
{
    const LineSpec specs[] = {
        {1, true, true, 0, 0},    {37, true, true, 5, 3},   {64, false, false, 0, 0}, {33, true, false, 8, 9},
        {100, false, true, 255, 255}, {7, false, false, 1, 1}, {0, true, true, 2, 2},
    };
    orr_sample_pool pool;
    pool.reset();
    std::vector<orr_sample_line> lines(std::size(specs));
    for (std::size_t i = 0; i < lines.size(); i++)
        lines[i].pre_create(&pool, specs[i].width, specs[i].absolute, specs[i].shorts, specs[i].left, specs[i].right);
    pool.finalize();
    // Line offsets are multiples of 64 from the base, so the base's own alignment is what carries
    // over to the samples' 32-byte alignment checked below.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool.get_base()) % 128, 0u);
    for (std::size_t i = 0; i < lines.size(); i++) {
        orr_sample_line& line = lines[i];
        line.create();
        const LineSpec& s = specs[i];
        EXPECT_EQ(line.get_width(), s.width);
        EXPECT_EQ(line.get_left_extension(), s.left);
        EXPECT_EQ(line.is_absolute(), s.absolute);
        EXPECT_EQ(line.has_shorts(), s.shorts);
        // Exactly one accessor answers, the one of the line's form.
        EXPECT_EQ(line.get_buf16() != nullptr, s.shorts);
        EXPECT_EQ(line.get_buf32() != nullptr, !s.shorts && s.absolute);
        EXPECT_EQ(line.get_fbuf() != nullptr, !s.shorts && !s.absolute);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(samples(line)) % 32, 0u);
        const int b = sampleBytes(line);
        // Fills the line with its own non-zero tag, from the first left extension sample through
        // the rounded right extension. The second line covers (5 + 37 + 16) x 2 = 116 bytes.
        std::memset(samples(line) - s.left * b, int(i + 1), std::size_t(s.left + s.width + line.get_right_extension()) * b);
    }
    // Checking waits until every line has been filled; an overlap would show as a later line's tag
    // inside an earlier line, which a check made straight after each fill would miss.
    for (std::size_t i = 0; i < lines.size(); i++) {
        const orr_sample_line& line = lines[i];
        const int b = sampleBytes(line);
        const std::uint8_t* p = samples(line) - specs[i].left * b;
        const std::size_t n = std::size_t(specs[i].left + specs[i].width + line.get_right_extension()) * b;
        for (std::size_t k = 0; k < n; k++)
            ASSERT_EQ(p[k], i + 1) << "line " << i << " byte " << k;
    }
    // The over-read allowance past the last line stays inside the block.
    const orr_sample_line& last = lines.back();
    const std::uint8_t* end = samples(last) + (last.get_width() + last.get_right_extension()) * sampleBytes(last);
    // Volatile keeps the compiler from dropping the reads, whose sum is otherwise unused. Nothing
    // is asserted here: a read outside the block shows only as a fault or a memory checker's
    // report.
    volatile std::uint8_t sum = 0;
    for (int k = 0; k < 128; k++)
        sum = sum + end[k];
}

TEST(SampleLines, PoolKeepsItsBlockWhileItIsLargeEnough)
{
    orr_sample_pool pool;
    // One tile's life on the shared pool: reset, reserve, finalize, create. The lines are gone on
    // return, while the pool and its block stay for the next call.
    auto configure = [&](int lines, int width) {
        pool.reset();
        std::vector<orr_sample_line> v(lines);
        for (auto& l : v)
            l.pre_create(&pool, width, true, false);
        pool.finalize();
        for (auto& l : v)
            l.create();
        return pool.get_bytes_reserved();
    };
    // Each line takes 1000 x 4 = 4000 bytes and starts on the next multiple of 64, at 64, 4096,
    // 8128 and 12160, so the total is 16160 and the block 384 + 16160 = 16544 bytes.
    const std::uint64_t first = configure(4, 1000);
    EXPECT_EQ(pool.get_block_allocations(), 1u);
    EXPECT_EQ(pool.get_bytes_allocated(), 3 * 128 + first);
    std::uint8_t* const base = pool.get_base();

    // Tiles that need no more reuse the block: no allocation after the first.
    for (auto [lines, width] : {std::pair{4, 1000}, {2, 1000}, {4, 900}, {1, 1}}) {
        configure(lines, width);
        EXPECT_EQ(pool.get_base(), base);
        EXPECT_EQ(pool.get_block_allocations(), 1u);
    }
    // A tile that needs more gets a new block of 3 x alignment + reserved bytes.
    const std::uint64_t larger = configure(5, 1000);
    EXPECT_EQ(pool.get_block_allocations(), 2u);
    EXPECT_EQ(pool.get_bytes_allocated(), 3 * 128 + larger);
}

TEST(SampleLines, ErrorsOfThePool)
{
    const std::string overflow = "Orrery Core Error:\nMemory allocation failure in sub-system \"Core sample "
                                 "processing\" with message: \"internal error (numerical overflow)\".";
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::uint64_t reserve;
        // The marker for no line is -2 because -1 is itself a width under test.
        int width; // of a line reserved after it; -2 for none
    };
    // In the third case the reservation fits by itself, and adding the block's 384 bytes of slack
    // is what passes the 64-bit range.
    const Case cases[] = {
        {"the total wraps", max - 10, 10},
        {"the offset of the next line wraps", max - 20, 0},
        {"the block's slack wraps", max - 100, -2},
        {"negative width", 0, -1},
    };
    for (const Case& c : cases) {
        orr_sample_pool pool;
        pool.reset();
        if (c.reserve)
            pool.reserve(c.reserve);
        orr_sample_line line;
        if (c.width != -2)
            line.pre_create(&pool, c.width, true, true);
        // Overflow is reported here rather than by the reservations above, which run outside
        // errorText. A failed finalize must leave no base and no counted allocation.
        EXPECT_EQ(errorText([&] { pool.finalize(); }), overflow) << c.what;
        EXPECT_EQ(pool.get_base(), nullptr) << c.what;
        EXPECT_EQ(pool.get_block_allocations(), 0u) << c.what;
    }

    orr_sample_pool pool;
    pool.reset();
    orr_sample_line early;
    early.pre_create(&pool, 8, true, true);
    // The refused create leaves the pool open, so the finalize that follows still succeeds and
    // sets up the opposite mistake, reserving too late.
    EXPECT_EQ(errorText([&] { early.create(); }),
              "Orrery Core Error:\nAttempting to create a sample line whose `orr_sample_pool' has not yet been "
              "finalized.");
    pool.finalize();
    orr_sample_line late;
    EXPECT_EQ(errorText([&] { late.pre_create(&pool, 8, true, true); }),
              "Orrery Core Error:\nAttempting to reserve sample memory in an `orr_sample_pool' that has already "
              "been finalized; the pool must be reset before new reservations are made.");
    // A plain reservation is refused with the same message as a line's.
    EXPECT_EQ(errorText([&] { pool.reserve(8); }),
              "Orrery Core Error:\nAttempting to reserve sample memory in an `orr_sample_pool' that has already "
              "been finalized; the pool must be reset before new reservations are made.");
}

} // namespace
