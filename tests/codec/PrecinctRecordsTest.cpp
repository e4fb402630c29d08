// What a precinct holds for its code-blocks grows with what its packets
// include, not with the block count its header declares: a stream of empty
// packets (one byte each) declares any number of blocks at no cost, so its
// precincts make no records; a packet that is not empty costs compact tag
// state per block and a full record only for the blocks it includes that
// keep data; a precinct whose tag state alone passes the record limit is
// refused with its cause; and the walk over the packets of a tile hears the
// interrupt. Memory is judged by the record limit and the largest single
// allocation, never by time.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_interrupt.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"

using namespace codec_test;
using namespace codestream_test;

namespace {

struct StreamSpec {
    std::uint32_t width = 0, height = 0;
    int levels = 5;
    int block_exponent = 6; // code-blocks 2^e x 2^e
    // Precinct exponents (the same across and down) per resolution, lowest
    // first; empty: no precinct partition.
    std::vector<int> precincts;
    int progression = 0; // LRCP
    std::vector<SizComponent> components = std::vector<SizComponent>(1);
    // The first header byte of the packets of the highest resolution (0:
    // empty packets).
    std::uint8_t top_packet = 0;
    // When set, each packet of the highest resolution is these bytes.
    Bytes top_header;
    // The tile-part ends after this many packets (the rest are missing,
    // which reads as empty).
    std::int64_t max_packets = INT64_MAX;
    // The body of a POC segment for the main header (none when empty).
    Bytes poc;
};

std::int64_t ceilShift(std::int64_t v, int s)
{
    return (v + (std::int64_t(1) << s) - 1) >> s;
}

// One tile of one layer whose packets are each a single byte: 0 (empty),
// or `top_packet` for those of the highest resolution.
Bytes onePacketByteStream(const StreamSpec& s)
{
    SizSpec siz;
    siz.size_y = s.height;
    siz.size_x = s.width;
    siz.tiles_y = s.height;
    siz.tiles_x = s.width;
    siz.components = s.components;
    Bytes stream = mainHeaderStart(siz);
    const auto e = static_cast<std::uint8_t>(s.block_exponent - 2);
    Bytes cod = { static_cast<std::uint8_t>(s.precincts.empty() ? 0 : 1), static_cast<std::uint8_t>(s.progression),
        0, 1, 0, static_cast<std::uint8_t>(s.levels), e, e, 0, 1 };
    for (int p : s.precincts)
        cod.push_back(static_cast<std::uint8_t>(p | (p << 4)));
    appendSegment(stream, 0xFF52, cod);
    appendSegment(stream, 0xFF5C, qcdBody(s.levels));
    if (!s.poc.empty())
        appendSegment(stream, 0xFF5F, s.poc);

    Bytes body;
    for (const SizComponent& c : s.components)
        for (int r = 0; r <= s.levels; r++) {
            const int down = s.levels - r;
            const std::int64_t w = ceilShift((std::int64_t(s.width) + c.sub_x - 1) / c.sub_x, down);
            const std::int64_t h = ceilShift((std::int64_t(s.height) + c.sub_y - 1) / c.sub_y, down);
            const int p = s.precincts.empty() ? 15 : s.precincts[static_cast<std::size_t>(r)];
            const std::int64_t packets
                = std::min(ceilShift(w, p) * ceilShift(h, p), s.max_packets - static_cast<std::int64_t>(body.size()));
            if (r == s.levels && !s.top_header.empty())
                for (std::int64_t k = 0; k < packets; k++)
                    body.insert(body.end(), s.top_header.begin(), s.top_header.end());
            else
                body.insert(body.end(), static_cast<std::size_t>(packets), r == s.levels ? s.top_packet : 0);
        }
    const std::uint32_t psot = static_cast<std::uint32_t>(12 + 2 + body.size());
    appendSegment(stream, 0xFF90,
        { 0, 0, static_cast<std::uint8_t>(psot >> 24), static_cast<std::uint8_t>(psot >> 16),
            static_cast<std::uint8_t>(psot >> 8), static_cast<std::uint8_t>(psot), 0, 1 });
    stream.push_back(0xFF);
    stream.push_back(0x93);
    stream.insert(stream.end(), body.begin(), body.end());
    stream.push_back(0xFF);
    stream.push_back(0xD9);
    return stream;
}

orr_dims square(int y, int x, int side)
{
    return orr_dims(orr_coords(y, x), orr_coords(side, side));
}

} // namespace

TEST(CodecPrecinctRecords, EmptyPacketsOfHugePrecinctsMakeNoRecords)
{
    struct Case {
        const char* name;
        StreamSpec spec;
        int discard_levels;
        orr_dims region;
        std::int64_t record_limit;
        // Empty: decoded; else the start of the refusal.
        const char* refusal;
    };
    constexpr std::int64_t MiB = std::int64_t(1) << 20;
    StreamSpec small_blocks;
    small_blocks.width = small_blocks.height = 16384;
    small_blocks.block_exponent = 2; // 3 x 2048 x 2048 blocks at the top
    // 2^30 precincts of 2^15 x 2^15 at the top, and one byte for each of the
    // six resolutions' first.
    StreamSpec huge_canvas;
    huge_canvas.width = huge_canvas.height = 1u << 30;
    huge_canvas.max_packets = 6;
    const Case cases[] = {
        { "16384 x 16384 in 4 x 4 blocks, full resolution", small_blocks, 0, square(8192, 8192, 256), 256 * MiB, "" },
        { "2^30 x 2^30, 5 levels down", huge_canvas, 5, square(0, 0, 256 << 5), 256 * MiB, "" },
        // The slots of the top resolution's 2^30 precincts would take 8 GiB:
        // only the pages the region reaches are made.
        { "2^30 x 2^30, full resolution", huge_canvas, 0, square(1 << 29, 1 << 29, 256), 256 * MiB, "" },
        // What cannot fit at all is still refused with its cause: here the
        // top resolution's table of pages (2^18 pointers).
        { "2^30 x 2^30, full resolution, 1 MiB", huge_canvas, 0, square(1 << 29, 1 << 29, 256), 1 * MiB,
            "tile 0, resolution 5: 1,073,741,824 precincts need a table of 2 MiB" },
    };
    for (const Case& c : cases) {
        const Bytes stream = onePacketByteStream(c.spec);
        EXPECT_LT(stream.size(), 200u) << c.name;
        DecodeOptions o;
        o.discard_levels = c.discard_levels;
        o.has_region = true;
        o.region = c.region;
        o.precinct_record_limit = c.record_limit;
        DecodeResult result;
        resetLargestAllocation();
        const std::string error
            = errorText([&] { result = decodeCodestream(stream.data(), stream.size(), o); });
        // The decode's own buffers are a few rows of 256 samples; the table
        // of pages of a billion precinct slots takes 2 MiB.
        EXPECT_LT(largestAllocation(), std::uint64_t(16) << 20) << c.name;
        if (*c.refusal != 0) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.name << ": " << error;
            continue;
        }
        EXPECT_EQ(error, "<no error>") << c.name;
        ASSERT_EQ(result.planes.size(), 1u) << c.name;
        const Plane& plane = result.planes[0];
        EXPECT_EQ(plane.width, 256) << c.name;
        EXPECT_EQ(plane.height, 256) << c.name;
        bool all_mid_grey = !plane.samples.empty();
        for (std::int32_t v : plane.samples)
            all_mid_grey = all_mid_grey && v == 128;
        EXPECT_TRUE(all_mid_grey) << c.name;
    }
}

TEST(CodecPrecinctRecords, NonEmptyPacketOfAHugePrecinctKeepsOnlyWhatItsBlocksNeed)
{
    // 3 x 1024 x 1024 blocks of 4 x 4 in the top precinct, whose packet
    // includes the first block of its first band and nothing else. Header
    // (a bit-stuffed byte follows each 0xFF): the non-empty bit, eleven
    // inclusion and eleven zero-bit-plane tag bits of 1 (one per tree
    // level), one pass (0), no Lblock step (0), length 7 (111), then 32 zero
    // bits that exclude every other node. The body: the block's 7 bytes.
    StreamSpec spec;
    spec.width = spec.height = 8192;
    spec.block_exponent = 2;
    spec.top_header = { 0xFF, 0x7F, 0xFF, 0x1C, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE };
    const Bytes stream = onePacketByteStream(spec);
    struct Case {
        const char* name;
        orr_dims region;
        bool shows_block;
    };
    const Case cases[] = {
        { "included block inside the region", square(0, 0, 64), true },
        { "included block outside the region", square(4096, 4096, 64), false },
    };
    for (const Case& c : cases) {
        DecodeOptions o;
        o.has_region = true;
        o.region = c.region;
        // A full record for every tag-tree node of the precinct would take
        // 224 MiB.
        o.precinct_record_limit = std::int64_t(64) << 20;
        DecodeResult result;
        resetLargestAllocation();
        EXPECT_EQ(errorText([&] { result = decodeCodestream(stream.data(), stream.size(), o); }), "<no error>")
            << c.name;
        // Nothing is made for every block but the compact tag nodes, which
        // are booked against the limit above and come as zeroed pages.
        EXPECT_LT(largestAllocation(), std::uint64_t(4) << 20) << c.name;
        ASSERT_EQ(result.planes.size(), 1u) << c.name;
        ASSERT_EQ(result.planes[0].samples.size(), 64u * 64u) << c.name;
        const bool all_mid_grey = std::all_of(result.planes[0].samples.begin(), result.planes[0].samples.end(),
            [](std::int32_t v) { return v == 128; });
        EXPECT_EQ(all_mid_grey, !c.shows_block) << c.name;
    }
}

TEST(CodecPrecinctRecords, PrecinctBeyondTheRecordLimitIsRefusedWithItsCause)
{
    StreamSpec spec;
    spec.width = spec.height = 4096;
    spec.block_exponent = 2; // 3 x 512 x 512 blocks in the top precinct
    spec.top_packet = 0x80;  // not empty: its tag trees are needed
    const Bytes stream = onePacketByteStream(spec);
    DecodeOptions o;
    o.has_region = true;
    o.region = square(0, 0, 64);
    // Below even the compact tag state of 786,432 blocks.
    o.precinct_record_limit = std::int64_t(8) << 20;
    resetLargestAllocation();
    const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
    EXPECT_NE(error.find("tile 0, resolution 5: one precinct of 786,432 code-blocks needs 10.5 MiB"), std::string::npos)
        << error;
    // (The slots of the precincts reached are booked too: the refusal may
    // name them as what other precincts hold.)
    EXPECT_NE(error.find("; maxmemory is 8 MiB"), std::string::npos) << error;
    EXPECT_LT(largestAllocation(), std::uint64_t(4) << 20);

    // Within the limit the same precinct is read.
    o.precinct_record_limit = std::int64_t(1) << 30;
    EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
}

TEST(CodecPrecinctRecords, SlotPagesAreBookedAsMadeAndRefusedAtTheLimit)
{
    // 2^22 x 2^22 without a precinct partition: the top resolution has
    // 128 x 128 precincts, four pages of 4,096 slots. A page (32 KiB) is
    // mapped from the system, so only the booked figure shows it.
    StreamSpec spec;
    spec.width = spec.height = 1u << 22;
    spec.max_packets = 6;
    const Bytes stream = onePacketByteStream(spec);
    VectorSource source(stream);
    orr_codestream cs;
    cs.create(&source);
    constexpr std::int64_t page = 4096 * 8;
    cs.set_precinct_record_limit(std::int64_t(256) << 20);
    orr_tile tile = cs.open_tile(orr_coords(0, 0));
    ord_tile_component_state& comp = cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile->comps[0];
    // What every resolution's slot store holds, tables and pages.
    const auto held = [&] {
        std::int64_t bytes = 0;
        for (int r = 0; r <= 5; r++)
            bytes += comp.resolutions[static_cast<std::size_t>(r)].precinct_slots.bytes();
        return bytes;
    };
    orr_subband band = tile.access_component(0).access_resolution(5).access_subband(1);
    orr_dims valid;
    band.get_valid_blocks(valid);
    // Precinct row y of the top resolution holds block rows 256 y to
    // 256 y + 255 of its bands, and page n precinct rows 32 n to 32 n + 31.
    const auto open_in_precinct_row = [&](int y, int x) {
        band.close_block(band.open_block(orr_coords(valid.pos.y + 256 * y, valid.pos.x + 256 * x)));
    };
    // The figure also holds the tile's own state and each precinct's
    // object, so pages are seen as the difference between two precincts
    // of the same shape, one in a page already made and one in a new page.
    const std::int64_t before = cs.get_precinct_record_bytes();
    EXPECT_GE(before, held());
    open_in_precinct_row(0, 0);
    const std::int64_t first = cs.get_precinct_record_bytes();
    // The top resolution's table (four pointers) and first page, beside
    // the small page of resolution 0 whose packets were read on the way.
    EXPECT_EQ(comp.resolutions[5].precinct_slots.bytes(), 4 * 8 + page);
    EXPECT_GE(first - before, 4 * 8 + page);
    open_in_precinct_row(31, 5);
    const std::int64_t second = cs.get_precinct_record_bytes();
    const std::int64_t precinct = second - first;
    EXPECT_GE(precinct, 0);
    EXPECT_LT(precinct, page);
    open_in_precinct_row(40, 0);
    const std::int64_t third = cs.get_precinct_record_bytes();
    EXPECT_EQ(third - second, precinct + page);
    EXPECT_EQ(comp.resolutions[5].precinct_slots.bytes(), 4 * 8 + 2 * page);
    // A page that would pass the limit is refused, and nothing is made.
    cs.set_precinct_record_limit(third + page - 1);
    const std::string error = errorText([&] { open_in_precinct_row(80, 0); });
    EXPECT_NE(error.find("tile 0, resolution 5: a page of 4,096 precinct slots needs 32 KiB"), std::string::npos)
        << error;
    EXPECT_EQ(cs.get_precinct_record_bytes(), third);
    EXPECT_EQ(comp.resolutions[5].precinct_slots.bytes(), 4 * 8 + 2 * page);
    tile.close();
    // The closed tile gives its pages back.
    EXPECT_EQ(cs.get_precinct_record_bytes(), 0);
    cs.destroy();
}

TEST(CodecPrecinctRecords, TagStateMadeBeforeAFailureIsGivenBack)
{
    // The top precinct's packet is not empty, so its three bands' compact
    // tag nodes are made, one calloc each: the second fails.
    StreamSpec spec;
    spec.width = spec.height = 1024;
    spec.block_exponent = 2;
    spec.top_packet = 0x80;
    const Bytes stream = onePacketByteStream(spec);
    VectorSource source(stream);
    orr_codestream cs;
    cs.create(&source);
    cs.set_precinct_record_limit(std::int64_t(256) << 20);
    orr_tile tile = cs.open_tile(orr_coords(0, 0));
    ord_resolution_state* res
        = &cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile->comps[0].resolutions[5];
    ord_precinct_state* p = ord_precinct_state::create(res->precinct_slots.at(0), res, orr_coords(0, 0));
    ASSERT_EQ(p->bands.size(), 3u);
    const std::int64_t before = cs.get_precinct_record_bytes();
    failCallocCall(2);
    EXPECT_THROW(p->build_blocks(), std::bad_alloc);
    failCallocCall(0);
    EXPECT_FALSE(p->has_blocks());
    EXPECT_EQ(cs.get_precinct_record_bytes(), before);
    // Nothing made stays with the object unbooked.
    for (const ord_precinct_band& pb : p->bands) {
        EXPECT_EQ(pb.tags, nullptr);
        EXPECT_EQ(pb.upper, nullptr);
    }
    // Made again, the state is whole and booked.
    p->build_blocks();
    ASSERT_TRUE(p->has_blocks());
    for (const ord_precinct_band& pb : p->bands)
        EXPECT_NE(pb.tags, nullptr);
    EXPECT_GT(cs.get_precinct_record_bytes(), before + 3 * 128 * 128 * std::int64_t(sizeof(ord_block_tags)));
    tile.close();
    cs.destroy();
}

namespace {

// Stops the work at its `stop_at`-th question and notes how far the
// source had been read by then.
class CountingInterrupt : public orr_interrupt {
public:
    CountingInterrupt(VectorSource& source, int stop_at)
        : source_(source)
        , stop_at_(stop_at)
    {
    }
    bool should_stop() override
    {
        if (++asks == stop_at_)
            position_at_stop = source_.get_pos();
        return asks >= stop_at_;
    }
    int asks = 0;
    std::int64_t position_at_stop = -1;

private:
    VectorSource& source_;
    int stop_at_;
};

} // namespace

TEST(CodecPrecinctRecords, PacketWalkHearsTheInterrupt)
{
    // Component-first order: every packet of the large component 0 (about
    // 350,000 of them, in 2 x 2 precincts) precedes those of the small
    // component 1, the only one decoded.
    StreamSpec spec;
    spec.width = spec.height = 1024;
    spec.precincts = { 0, 1, 1, 1, 1, 1 };
    spec.progression = 4; // CPRL
    spec.components = std::vector<SizComponent>(2);
    spec.components[1].sub_y = spec.components[1].sub_x = 16;
    const Bytes stream = onePacketByteStream(spec);
    ASSERT_GT(stream.size(), 300000u);

    VectorSource source(stream);
    // The tile's open and the first block's open ask first; the walk to the
    // block's packets asks next.
    CountingInterrupt interrupt(source, 3);
    DecodeOptions o;
    o.components = { 1 };
    o.interrupt = &interrupt;
    errorText([&] { decodeSource(source, o); });
    ASSERT_GE(interrupt.asks, 3);
    EXPECT_LT(interrupt.position_at_stop, static_cast<std::int64_t>(stream.size() / 4));
}

TEST(CodecPrecinctRecords, PositionWalkHearsTheInterrupt)
{
    // 65536 x 65536 whose top resolution has 16 x 16 precincts: the
    // position orders step through 4096 x 4096 positions. The first
    // progression (position first, resolution 0 alone) has its one packet at
    // the first position and nothing at the other 2^24 - 1; the second
    // (layer first, everything) finds the data ended after a few packets.
    StreamSpec spec;
    spec.width = spec.height = 65536;
    spec.precincts = { 11, 15, 15, 15, 15, 4 };
    spec.max_packets = 8;
    spec.poc = { 0, 0, 0, 1, 1, 1, 3, /**/ 0, 0, 0, 1, 6, 1, 0 };
    const Bytes stream = onePacketByteStream(spec);

    VectorSource source(stream);
    CountingInterrupt interrupt(source, INT_MAX);
    DecodeOptions o;
    o.has_region = true;
    o.region = square(32768, 32768, 64);
    o.interrupt = &interrupt;
    DecodeResult result;
    EXPECT_EQ(errorText([&] { result = decodeSource(source, o); }), "<no error>");
    ASSERT_EQ(result.planes.size(), 1u);
    EXPECT_EQ(std::count(result.planes[0].samples.begin(), result.planes[0].samples.end(), 128), 64 * 64);
    // The empty stretch of the walk asks once every few thousand positions,
    // so that a stop is heard while it lasts.
    EXPECT_GE(interrupt.asks, (1 << 24) / 8192);
}
