// A stripe one row high keeps every tile of a tile row open at once, so what
// an open tile costs is multiplied by the tiles across the image: a row of
// thousands of one-column tiles must stay cheap. The cost is counted in heap
// allocations, never timed.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AllocationCounter.h"
#include "CodecFixtures.h"
#include "J2kDecodeSupport.h"

using namespace codec_test;

namespace {

// A 3-component image 24 rows high in tiles one column wide, whose kernel is
// a 5/3 copy from an ATK segment; only the first tile has a (truncated)
// tile-part. `width` sets the number of tiles across.
std::vector<std::uint8_t> oneColumnTiles(std::uint32_t width)
{
    std::vector<std::uint8_t> s = {
        0xff, 0x4f, 0xff, 0x51, 0x00, 0x2f, 0x80, 0x40, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x13, 0x00, 0x00, 0x18, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01,
        0xff, 0x79, 0x00, 0x11, 0x59, 0x02, 0x02, 0x02, 0x00, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01,
        0xff, 0xff, 0xff, 0x52, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x00, 0x02, 0xff,
        0x5c, 0x00, 0x07, 0x40, 0x40, 0x48, 0x48, 0x50, 0xff, 0x90, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x08,
        0xa2, 0x00,
    };
    for (int k = 0; k < 4; k++)
        s[8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
    return s;
}

struct CountedDecode {
    DecodeResult result;
    std::uint64_t allocations = 0;
};

CountedDecode decodeCounted(const std::vector<std::uint8_t>& s, int stripe_rows)
{
    DecodeOptions o;
    o.resilient = true;
    o.stripe_rows = stripe_rows;
    CountedDecode d;
    const std::uint64_t before = allocationCount();
    const std::string err = errorText([&] { d.result = decodeCodestream(s.data(), s.size(), o); });
    d.allocations = allocationCount() - before;
    EXPECT_EQ(err, "<no error>");
    return d;
}

} // namespace

TEST(CodecOpenTileCost, OneColumnTilesCostFewAllocationsEachInOneRowStripes)
{
    // The allocations one more open tile of three components may add, with
    // its structure, its engine and their share of the packet machinery.
    constexpr std::uint64_t per_tile_limit = 200;
    const std::uint32_t narrow = 208, wide = 832;
    const CountedDecode a = decodeCounted(oneColumnTiles(narrow), 1);
    const CountedDecode b = decodeCounted(oneColumnTiles(wide), 1);
    ASSERT_EQ(b.result.planes.size(), 3u);
    for (const Plane& p : b.result.planes) {
        EXPECT_EQ(p.width, static_cast<int>(wide));
        EXPECT_EQ(p.height, 24);
    }
    EXPECT_TRUE(b.result.complete);
    const std::uint64_t per_tile = (b.allocations - a.allocations) / (wide - narrow);
    std::printf("%llu allocations per open tile\n", static_cast<unsigned long long>(per_tile));
    EXPECT_LE(per_tile, per_tile_limit);
    EXPECT_LE(b.allocations, per_tile_limit * wide);

    // Holding the whole row open gives the samples that tile after tile gives.
    const CountedDecode whole = decodeCounted(oneColumnTiles(wide), 0);
    ASSERT_EQ(whole.result.planes.size(), b.result.planes.size());
    for (std::size_t c = 0; c < whole.result.planes.size(); c++)
        EXPECT_EQ(whole.result.planes[c].samples, b.result.planes[c].samples) << "component " << c;
}
