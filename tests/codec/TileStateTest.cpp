// What a tile costs per component and resolution (its tile-component and
// resolution records) is booked in the code-stream's memory figure, the one
// a reader's cache books, and held against the decode limit: refused with
// its cause beyond it, given back when the tile is unloaded; the walk that
// builds it hears the interrupt. The streams are tiles of 16 x 16 whose
// packets are one byte each, so that the figures come from the headers.

#include <gtest/gtest.h>

#include <climits>
#include <malloc.h>
#include <cstdint>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "EncodeSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_interrupt.h"
#include "orr/codestream/tiles/orr_tile.h"

using namespace codec_test;
using namespace codestream_test;

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;

struct OpenedStream {
    VectorSource source;
    orr_codestream cs;
    // `first_only`: the reads are restricted to component 0 (closed tiles
    // are then unloaded at once: a later read may need what this one left).
    OpenedStream(const Bytes& stream, std::int64_t limit, bool first_only = true, orr_interrupt* interrupt = nullptr)
        : source(stream)
    {
        cs.create(&source);
        cs.set_persistent();
        cs.set_precinct_record_limit(limit);
        cs.set_interrupt(interrupt);
        // Closed tiles are kept by their bytes alone, as a reader keeps them.
        cs.set_tile_unloading_threshold(INT_MAX);
        const int first = 0;
        if (first_only)
            cs.apply_input_restrictions(1, &first, 0, 0, nullptr, 0, nullptr);
    }
    ~OpenedStream()
    {
        if (cs.exists())
            cs.destroy();
    }
    // The code-stream's memory figure (what a reader's cache books).
    std::int64_t figure() const { return cs.get_compressed_state_memory(false); }
    void openAndClose(int x)
    {
        orr_tile t = cs.open_tile(orr_coords(0, x));
        t.close();
    }
};

// Bytes the heap has handed out and not taken back.
std::uint64_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace

TEST(CodecTileState, StateOfEveryComponentAndResolutionIsBookedAndBounded)
{
    struct Case {
        int components, levels;
    };
    const Case cases[] = { { 64, 0 }, { 256, 0 }, { 64, 8 }, { 256, 8 } };
    std::vector<std::int64_t> figures;
    for (const Case& c : cases) {
        OpenedStream s(manyComponentTiles(1, c.components, c.levels), 0, false);
        const std::int64_t before = s.figure();
        orr_tile t = s.cs.open_tile(orr_coords(0, 0));
        const std::int64_t per = (s.figure() - before) / (c.components * (c.levels + 1));
        // A tile-component resolution is a record of several hundred bytes
        // with its subbands' records, whatever its size.
        EXPECT_GE(per, 300) << c.components << " components, " << c.levels << " levels";
        figures.push_back(s.figure() - before);
        t.close();
    }
    // Linear in components x resolutions.
    EXPECT_GT(figures[1], 3 * figures[0]);
    EXPECT_GT(figures[3], 3 * figures[2]);
    EXPECT_GT(figures[2], 5 * figures[0]);

    // Beyond the decode limit the tile is refused with what it needs, before
    // its state is made.
    const Bytes stream = manyComponentTiles(1, 1024, 8);
    DecodeOptions o;
    o.persistent = true;
    o.precinct_record_limit = 1 * MiB;
    const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
    EXPECT_NE(error.find("tile 0: 1,024 components in 9,216 resolutions need "), std::string::npos) << error;
    EXPECT_NE(error.find("; maxmemory is 1 MiB"), std::string::npos) << error;
    o.precinct_record_limit = 256 * MiB;
    EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");

    // Shown through one component, the stream's walk (resolution after
    // resolution over every component) still holds every component's state
    // until its end: refused as the walk reaches one too many, saying so.
    o.components = { 0 };
    o.precinct_record_limit = 1 * MiB;
    const std::string walked = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
    EXPECT_NE(walked.find("tile 0: 1 component in 9 resolutions need "), std::string::npos) << walked;
    EXPECT_NE(walked.find(" components of the tile whose packets it has not all passed)"), std::string::npos) << walked;
}

TEST(CodecTileState, ComponentsNoRequestNeedsCostOnlyTheirRecord)
{
    // A tile read for component 0 makes the resolutions of that one alone.
    for (const bool first_only : { true, false }) {
        OpenedStream s(manyComponentTiles(1, 1024, 8), 0, first_only);
        const std::int64_t before = s.figure();
        orr_tile t = s.cs.open_tile(orr_coords(0, 0));
        const std::int64_t per = (s.figure() - before) / 1024;
        if (first_only)
            EXPECT_LT(per, 400) << "bytes per component";
        else
            EXPECT_GT(per, 9 * 300) << "bytes per component";
        t.close();
    }

    // Sixteen tiles of 1,024 components read for one: the walk passes the
    // others' packets and gives their state back, within a limit that the
    // state of every component of one tile would pass (890 KiB), whether the
    // code-stream serves one read or several.
    const Bytes stream = manyComponentTiles(16, 1024, 0);
    for (const bool persistent : { false, true }) {
        SCOPED_TRACE(persistent ? "persistent" : "one read");
        DecodeOptions o;
        o.components = { 0 };
        o.persistent = persistent;
        o.precinct_record_limit = 512 * 1024;
        EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
    }
}

TEST(CodecTileState, ObjectsOfTileHeadersAreBookedWithTheirTile)
{
    // A COC and a QCC for each of 1,024 components in the tile-part header:
    // 2,048 parameter objects the tile books beside its state, and a limit
    // they pass refuses the tile with its cause.
    const Bytes stream = manyComponentTiles(1, 1024, 0, true, true);
    const Bytes plain = manyComponentTiles(1, 1024, 0);
    std::int64_t figures[2];
    for (int k = 0; k < 2; k++) {
        OpenedStream s(k == 0 ? plain : stream, 0);
        const std::int64_t before = s.figure();
        orr_tile t = s.cs.open_tile(orr_coords(0, 0));
        figures[k] = s.figure() - before;
        t.close();
    }
    EXPECT_GT(figures[1] - figures[0], 2048 * 400) << figures[0] << " " << figures[1];

    DecodeOptions o;
    o.components = { 0 };
    o.precinct_record_limit = 1 * MiB;
    const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
    EXPECT_NE(error.find("tile 0: 1,024 components need "), std::string::npos) << error;
    EXPECT_NE(error.find(" of it parameters of its tile-part headers); maxmemory is 1 MiB"), std::string::npos) << error;
    o.precinct_record_limit = 16 * MiB;
    EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
}

TEST(CodecTileState, ComponentsPassedOverLeaveTheOthersExact)
{
    // Four components with data in every packet, three layers, four tiles:
    // one component read alone, in every progression order, after and
    // before components whose packets are only passed, is the one
    // opj_decompress gives.
    TempDir dir;
    const std::string raw = dir.path() + "/four.raw";
    writeRaw(raw, 96, 80, 8, { { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 } });
    for (const char* order : { "LRCP", "RLCP", "RPCL", "PCRL", "CPRL" }) {
        SCOPED_TRACE(order);
        const Bytes stream = opjCompress(
            dir, raw, std::string("-F 96,80,4,8,u -t 48,40 -n 3 -r 20,5,1 -b 16,16 -c [16,16] -p ") + order);
        ASSERT_FALSE(stream.empty());
        const std::vector<std::vector<int>> theirs = opjDecodePlanes(dir, stream, 4, 96 * 80);
        ASSERT_EQ(theirs.size(), 4u);
        for (const int comp : { 2, 0, 3 })
            for (const bool persistent : { false, true }) {
                SCOPED_TRACE("component " + std::to_string(comp) + (persistent ? ", persistent" : ""));
                DecodeOptions o;
                o.components = { comp };
                o.persistent = persistent;
                DecodeResult ours;
                ASSERT_EQ(errorText([&] { ours = decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
                ASSERT_EQ(ours.planes.size(), 1u);
                EXPECT_EQ(ours.planes[0].samples, theirs[static_cast<size_t>(comp)]);
            }
    }
}

TEST(CodecTileState, ClosedTilesAreKeptByTheirBytesAndGiveTheirStateBack)
{
    // 16 tiles of 256 components of 5 resolutions, each well over a MiB.
    const Bytes stream = manyComponentTiles(16, 256, 4);
    {
        OpenedStream s(stream, 256 * MiB, false);
        s.cs.add_cache_allowance(static_cast<int>(4 * MiB));
        const std::int64_t idle = s.figure();
        s.openAndClose(0);
        const std::int64_t one = s.figure() - idle;
        ASSERT_GT(one, 1 * MiB);
        for (int x = 1; x < 16; x++)
            s.openAndClose(x);
        // What stays is what the allowance holds, not sixteen tiles' worth.
        EXPECT_LE(s.figure() - idle, 4 * MiB + one);
        // Under a limit that holds two tiles, every tile is still read: the
        // closed ones give their state back first.
        OpenedStream tight(stream, 2 * one + idle, false);
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(errorText([&] { tight.openAndClose(x); }), "<no error>") << "tile " << x;
    }

    // Tiles open at once and closed: their records are given back to the
    // heap, not kept by the objects recycled for later tiles.
    const Bytes wide = manyComponentTiles(16, 1024, 2);
    OpenedStream s(wide, 256 * MiB);
    const std::uint64_t before = heapInUse();
    std::vector<orr_tile> tiles;
    for (int x = 0; x < 16; x++)
        tiles.push_back(s.cs.open_tile(orr_coords(0, x)));
    const std::uint64_t open = heapInUse() - before;
    for (orr_tile& t : tiles)
        t.close();
    EXPECT_EQ(s.figure(), 0);
    // (A sanitizer's allocator reports no figures: nothing to compare.)
    if (open > 0) {
        EXPECT_LT(heapInUse() - before, open / 64) << open;
    }
}

TEST(CodecTileState, BuildingTheStateHearsTheInterrupt)
{
    // One tile of 16,384 components of 9 resolutions: the walk over them
    // asks the interrupt as it goes, not only once the tile is built.
    const Bytes stream = manyComponentTiles(1, 16384, 8);
    StopAfter never(INT_MAX);
    {
        OpenedStream s(stream, 0, true, &never);
        s.openAndClose(0);
    }
    EXPECT_GE(never.asks, 16384 * 9 / 1024);

    StopAfter soon(3);
    OpenedStream s(stream, 0, true, &soon);
    EXPECT_NE(errorText([&] { s.openAndClose(0); }), "<no error>");
    EXPECT_EQ(soon.asks, 4);
}

// A tile's decoding engine (its sample lines, a subband decoder per band and
// a synthesis stage per level, for every component shown) is held against
// the decode limit beside the tile's state: a tile of many components whose
// state fits but whose engine would pass the limit is refused with its
// cause, with threads or without; an engine gives its bytes back when it
// goes, so that a second read of the same code-stream fits again.
TEST(CodecTileState, DecodingEnginesAreHeldAgainstTheDecodeLimit)
{
    const Bytes stream = manyComponentTiles(1, 256, 5);
    for (const int threads : { 0, 4 }) {
        DecodeOptions o;
        o.threads = threads;
        o.precinct_record_limit = 3 * MiB;
        const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
        EXPECT_NE(error.find("tile 0: the sample lines and decoding stages of "), std::string::npos)
            << threads << " threads: " << error;
        EXPECT_NE(error.find("; maxmemory is 3 MiB"), std::string::npos) << error;

        // The read takes about 13 MB of heap with 4 threads (their rings of
        // lines), 11 MB without.
        o.precinct_record_limit = 16 * MiB;
        o.persistent = true;
        o.has_second_region = true;
        o.second_region = orr_dims(orr_coords(0, 0), orr_coords(16, 16));
        EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>")
            << threads << " threads";
    }
}
