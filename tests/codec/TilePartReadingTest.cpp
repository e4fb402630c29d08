/*
 * Exercises the reading of tile-part headers on small streams that opj_compress makes and that are
 * then patched byte by byte. One helper opens a stream and exposes the library's internal tile
 * state, another drains the tile-parts of each tile in turn, and the rest find or rewrite SOT
 * fields in the raw bytes. The tests compare the counts read with the headers found independently
 * in the bytes, damage one field at a time, and insert POC segments to see that they land under
 * the right tile, with a seekable source and without.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/params/orr_params.h"

using codec_test::errorText;
using namespace codestream_test;

namespace {

// Ties a code-stream to the source it reads: `cs` is given the address of `source`, so both live
// in one object and the destructor body destroys `cs` while `source` still exists.
struct OpenStream {
    VectorSource source;
    orr_codestream cs;
    OpenStream(Bytes data, bool resilient = false, int caps = ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE)
        : source(std::move(data), caps)
    {
        cs.create(&source);
        if (resilient)
            cs.set_resilient();
    }
    ~OpenStream() { cs.destroy(); }
    // Tiles are numbered row by row and orr_coords takes the row first: with two tiles across,
    // tile 3 is (1, 1). The result is null as long as nothing has made the tile's state, which the
    // seekable case below relies on.
    ord_tile_state* tile(int tnum) const
    {
        ord_codestream_state* s = cs.get_state();
        return s->tile_ref_at(orr_coords(tnum / s->num_tiles.x, tnum % s->num_tiles.x))->tile;
    }
};

// Opens the tiles one by one, in tile order, and asks each for tile-parts
// until none is left; returns each tile's count of tile-parts read.
std::vector<int> readAllTileParts(OpenStream& st)
{
    ord_codestream_state* s = st.cs.get_state();
    std::vector<int> counts;
    for (int tnum = 0; tnum < s->num_tiles.x * s->num_tiles.y; ++tnum) {
        orr_tile t = st.cs.open_tile(orr_coords(tnum / s->num_tiles.x, tnum % s->num_tiles.x));
        ord_tile_state* tile = st.tile(tnum);
        while (tile->read_tile_part_header()) {
        }
        // next_tpart is the index of the tile-part expected next, so once reading has stopped it
        // equals the number read.
        counts.push_back(tile->next_tpart);
        t.close();
    }
    return counts;
}

// Tiles are 64 x 64, so the default size gives 4 x 4 = 16 tiles and a size of 128 gives four.
// Three resolutions make `-TP R` cut each tile into three tile-parts.
Bytes tiledFixture(const std::string& options, int size = 256)
{
    codec_test::TempDir dir;
    std::string pgm = dir.path() + "/in.pgm";
    codec_test::writePnm(pgm, size, size, 1);
    return codec_test::opjCompress(dir, pgm, "-t 64,64 -n 3 " + options);
}

TEST(CodecTilePartReading, EveryTilePartHeaderIsReadInOrder)
{
    for (const char* options : { "-TP R", "-r 20,10,1 -TP L" }) {
        SCOPED_TRACE(options);
        Bytes data = tiledFixture(options);
        ASSERT_FALSE(data.empty());
        auto headers = codec_test::tilePartHeaders(data);
        std::vector<int> expected(16, 0);
        for (const auto& h : headers)
            expected.at(static_cast<size_t>(h.tile))++;
        ASSERT_GT(headers.size(), 16u); // several tile-parts per tile
        OpenStream st(data);
        EXPECT_EQ(readAllTileParts(st), expected);
        EXPECT_EQ(st.cs.get_state()->num_tparts_read, static_cast<int>(headers.size()));
    }
}

// The byte offset of the `n`-th SOT, found by following the tile-part
// lengths.
std::size_t sotOffset(const Bytes& s, int n)
{
    auto u16 = [&](std::size_t p) { return static_cast<std::size_t>(s[p] << 8 | s[p + 1]); };
    // Starts after the two-byte SOC. A segment's length counts its own two bytes but not the
    // marker, hence the extra 2 at each step.
    std::size_t pos = 2;
    while (u16(pos) != 0xFF90)
        pos += 2 + u16(pos + 2);
    for (int i = 0; i < n; ++i)
        pos += u16(pos + 6) << 16 | u16(pos + 8);
    // Psot is a 32-bit big-endian value counted from the first byte of the SOT marker, so adding
    // it lands on the next SOT. This holds only while the Psot values passed are true ones.
    return pos;
}

// Writes the four bytes from the highest down: 13 becomes 00 00 00 0D at offsets 6 to 9 of the
// SOT.
void setPsot(Bytes& s, std::size_t sot, std::uint32_t psot)
{
    for (int i = 0; i < 4; ++i)
        s[sot + 6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(psot >> (24 - 8 * i));
}

TEST(CodecTilePartReading, CorruptTilePartHeadersAreRefused)
{
    // Four tiles of three tile-parts each, tile by tile: the second SOT is
    // tile 0's second tile-part.
    Bytes base = tiledFixture("-TP R", 128);
    ASSERT_FALSE(base.empty());
    std::size_t second = sotOffset(base, 1);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> corrupt;
        const char* error; // empty: no error
        bool psot_fault; // resilient reading ends the tile instead
    };
    // Offsets from the SOT marker: 5 is the low byte of Isot, 6 to 9 Psot, 10 TPsot, 11 TNsot. The
    // smallest tile-part is 14 bytes, the 12 of the SOT segment and the 2 of SOD, so 13 just
    // misses it. Tiles run from 0 to 3, which makes 4 the first index out of range.
    const Case cases[] = {
        { "Psot 1", [&](Bytes& s) { setPsot(s, second, 1); }, "too small", true },
        { "Psot 13", [&](Bytes& s) { setPsot(s, second, 13); }, "too small", true },
        { "Psot past the end", [&](Bytes& s) { setPsot(s, second, 0xFFFFFFFFu); }, "", false },
        { "Isot = number of tiles", [&](Bytes& s) { s[second + 5] = 4; }, "outside the range of available tiles",
            false },
        { "TPsot out of order", [&](Bytes& s) { s[second + 10] = 2; }, "out-of-sequence tile-parts for tile number 0",
            false },
        { "TNsot differs", [&](Bytes& s) { s[second + 11] = 7; }, "different non-zero values", false },
        { "TNsot 0 is ignored", [&](Bytes& s) { s[second + 11] = 0; }, "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so `second`, measured on the intact stream, stays valid.
        Bytes data = base;
        c.corrupt(data);
        // The stream is opened inside the callable, so that an error raised while opening counts
        // too.
        std::string error = errorText([&] {
            OpenStream st(data);
            readAllTileParts(st);
        });
        if (*c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(error, "<no error>");
        if (c.psot_fault) {
            OpenStream st(data, true);
            // The fault sits in tile 0's second tile-part, so only the first one is counted.
            EXPECT_EQ(errorText([&] { EXPECT_EQ(readAllTileParts(st).at(0), 1); }), "<no error>");
        }
    }
}

// Inserts a marker segment right after the SOT at `sot`, keeping Psot true.
void insertSegment(Bytes& data, std::size_t sot, const Bytes& segment)
{
    // The SOT segment takes 12 bytes, so the new one becomes the first in the tile-part header.
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(sot + 12), segment.begin(), segment.end());
    std::uint32_t psot = (std::uint32_t(data[sot + 6]) << 24) | (std::uint32_t(data[sot + 7]) << 16)
        | (std::uint32_t(data[sot + 8]) << 8) | data[sot + 9];
    setPsot(data, sot, psot + static_cast<std::uint32_t>(segment.size()));
}

TEST(CodecTilePartReading, TilePartSegmentsReachTheParameterTreeOfTheirTile)
{
    // Tile 1 (SOTs 3 to 5) gets a POC in its first and in its second
    // tile-part; the second continues the progression from there on.
    Bytes data = tiledFixture("-TP R", 128);
    ASSERT_FALSE(data.empty());
    std::size_t first_sot = sotOffset(data, 3), second_sot = sotOffset(data, 4);
    ASSERT_EQ(data[second_sot + 5], 1);
    ASSERT_EQ(data[second_sot + 10], 1);
    // The later tile-part is patched first: inserting at `first_sot` would shift `second_sot` by
    // 11 bytes.
    insertSegment(data, second_sot, { 0xFF, 0x5F, 0x00, 0x09, 1, 0, 0x00, 0x01, 3, 1, 4 });
    insertSegment(data, first_sot, { 0xFF, 0x5F, 0x00, 0x09, 0, 0, 0x00, 0x01, 1, 1, 0 });

    for (bool seekable : { false, true }) {
        SCOPED_TRACE(seekable ? "seekable" : "sequential");
        OpenStream st(data, false, ORR_SOURCE_CAP_SEQUENTIAL | (seekable ? ORR_SOURCE_CAP_SEEKABLE : 0));
        orr_tile t = st.cs.open_tile(orr_coords(0, 1));
        while (st.tile(1)->read_tile_part_header()) {
        }
        EXPECT_EQ(st.tile(1)->next_tpart, 3);
        if (!seekable) {
            // Read in order, opening tile 1 first passes every tile-part of
            // tile 0 on the way.
            ASSERT_NE(st.tile(0), nullptr);
            EXPECT_EQ(st.tile(0)->next_tpart, 3);
        } else {
            // Seeking, tile 0's tile-parts are only passed over by their
            // lengths, and tile 0 reaches them later at the addresses met.
            EXPECT_EQ(st.tile(0), nullptr);
            orr_tile t0 = st.cs.open_tile(orr_coords(0, 0));
            while (st.tile(0)->read_tile_part_header()) {
            }
            EXPECT_EQ(st.tile(0)->next_tpart, 3);
            t0.close();
        }
        orr_params* cluster = st.cs.get_state()->siz->access_cluster("POC");
        ASSERT_NE(cluster, nullptr);
        // Collects up to six values of one POC record, in the order of the segment's fields; empty
        // when the tile has no such instance.
        auto fields = [&](int tile, int instance) {
            std::vector<int> f;
            orr_params* p = cluster->access_instance(tile, -1, instance, true);
            int v = 0;
            for (int i = 0; p && i < 6 && p->get_int("Porder", 0, i, v); ++i)
                f.push_back(v);
            return f;
        };
        EXPECT_EQ(fields(1, 0), (std::vector<int> { 0, 0, 1, 1, 1, 0 }));
        EXPECT_EQ(fields(1, 1), (std::vector<int> { 1, 0, 1, 3, 1, 4 }));
        EXPECT_TRUE(fields(0, 0).empty()) << "tile 0 has no POC";
        EXPECT_TRUE(fields(2, 0).empty()) << "tile 2 has no POC";
        t.close();
    }
}

} // namespace
