/*
 * Checks three small shared codec types directly, without a codestream. Box intersection is tried
 * with each operand order. Output buffering is observed through a subclass that stores flushed
 * bytes, and the source and target bases are probed through subclasses overriding just the one
 * transfer method, so the remaining calls show base behaviour.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orr/orr_compressed_source.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_dims.h"
#include "orr/orr_output.h"

namespace {

TEST(CodecSharedTypes, DimsIntersectOnlyWithPositiveSizesAndOverlapInBothDirections)
{
    struct Case {
        orr_dims a, b;
        bool expected;
    };
    const orr_dims unit({0, 0}, {10, 10});
    // Ranges are half-open: the unit box covers 0 to 9, so a box at 9 shares one sample and one at
    // 10 none. In the last case 2147483000 + 2000 exceeds 2147483647, so a 32-bit end would wrap
    // negative and miss the overlap.
    const Case cases[] = {
        {unit, orr_dims({5, 5}, {10, 10}), true},
        {unit, orr_dims({9, 9}, {1, 1}), true},
        {unit, orr_dims({10, 0}, {5, 5}), false},  // touches below
        {unit, orr_dims({0, 10}, {5, 5}), false},  // touches right
        {unit, orr_dims({2, 2}, {0, 5}), false},   // empty
        {unit, orr_dims({2, 2}, {5, -1}), false},  // negative size
        {orr_dims({0, 2147483000}, {1, 2000}), orr_dims({0, 2147483600}, {1, 10}), true}, // ends past 2^31
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.intersects(c.b), c.expected);
        EXPECT_EQ(c.b.intersects(c.a), c.expected);
    }
}

class CollectingOutput : public orr_output {
public:
    // Must happen here: once the base destructor runs, this override and its vector are gone.
    ~CollectingOutput() override { flush_buf(); }
    std::vector<std::uint8_t> bytes;
    int flushes = 0;

protected:
    void flush_buf() override
    {
        bytes.insert(bytes.end(), buffer_, next_buf_);
        // Rewinding after the copy frees the buffer; otherwise the same bytes would be collected
        // again.
        next_buf_ = buffer_;
        ++flushes;
    }
};

TEST(CodecSharedTypes, OutputFlushesEachTimeItsBufferFills)
{
    std::vector<std::uint8_t> data(1300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    CollectingOutput out;
    out.write(data.data(), 100);
    EXPECT_EQ(out.flushes, 0);
    out.write(data.data() + 100, 412); // exactly fills the 512 bytes
    EXPECT_EQ(out.flushes, 1);
    // Of these 788 bytes, 512 fill the buffer and trigger one flush; the other 276 stay pending,
    // hence 1024 collected.
    out.write(data.data() + 512, 788);
    EXPECT_EQ(out.flushes, 2);
    EXPECT_EQ(out.bytes.size(), 1024u);
    // An empty write accepts a null pointer and leaves the pending bytes unflushed.
    out.write(nullptr, 0);
    EXPECT_EQ(out.flushes, 2);
}

TEST(CodecSharedTypes, SourceAndTargetDefaultsRefuseWhatTheyCannotDo)
{
    struct Source : orr_compressed_source {
        int read(std::uint8_t*, int) override { return 0; }
    } source;
    EXPECT_EQ(source.get_capabilities(), ORR_SOURCE_CAP_SEQUENTIAL);
    EXPECT_FALSE(source.seek(10));
    EXPECT_EQ(source.get_pos(), -1);
    std::int64_t pos = 5;
    const std::uint8_t* end = reinterpret_cast<const std::uint8_t*>(&pos);
    EXPECT_EQ(source.get_memory_span(pos, end), nullptr);
    EXPECT_FALSE(source.select_tile_header(0, 1));
    EXPECT_FALSE(source.select_precinct(0));
    EXPECT_TRUE(source.close());

    struct Target : orr_compressed_target {
        bool write(const std::uint8_t*, int) override { return true; }
    } target;
    EXPECT_EQ(target.get_capabilities(), 256);
    EXPECT_FALSE(target.open_rewrite(4));
    EXPECT_FALSE(target.close_rewrite());
}

} // namespace
