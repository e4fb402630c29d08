// What a code-stream kept between reads holds is what its memory figure says
// (the figure a reader's cache books and evicts by): the objects its tiles'
// headers make, the state a refused read built, the state of many components
// in several tiles. The heap is counted by the test binary's own operator
// new, so that the comparison holds under the sanitizers too.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "EncodeSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/orr_codestream.h"

using namespace codec_test;
using namespace codestream_test;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * KiB;
// What a code-stream may hold beyond its figure: the recycled tile records
// and the packet walk's pools, and a chunk of code buffers in part free
// (free buffers are not booked, and a chunk goes back only once all of its
// buffers are free).
constexpr std::int64_t kUnbooked = 256 * KiB + ord_code_buffer_pool::CHUNK_BYTES;

// A code-stream opened as a persistent reader opens it: a decode limit, and
// closed tiles kept within an allowance of bytes.
struct Reader {
    VectorSource source;
    orr_codestream cs;
    Reader(const Bytes& stream, std::int64_t limit, int allowance)
        : source(stream)
        , allowance(allowance)
    {
        cs.create(&source, nullptr, nullptr, limit);
        cs.set_persistent();
        cs.set_precinct_record_limit(limit);
        cs.set_tile_unloading_threshold(INT_MAX);
        cs.add_cache_allowance(allowance);
    }
    ~Reader()
    {
        if (cs.exists())
            cs.destroy();
    }
    std::int64_t figure() const
    {
        return cs.get_compressed_state_memory(false) + cs.get_compressed_data_memory(false);
    }
    // One read of component 0 of the whole image, as a thumbnail makes it,
    // and what the reader gives back after it (beyond its allowance).
    std::string read()
    {
        DecodeOptions o;
        o.components = { 0 };
        std::string error = errorText([&] { decodeOpened(cs, o); });
        cs.release_free_memory(allowance);
        return error;
    }
    int allowance;
};

struct Fixture {
    const char* name;
    Bytes stream;
    std::int64_t limit;
    bool refused;
};

// A `side` x `side` grey stream without wavelet levels, by opj_compress.
Bytes flatStream(const TempDir& dir, const std::string& options, int side = 512)
{
    const std::string pgm = dir.path() + "/flat.pgm";
    writePnm(pgm, side, side, 1);
    return opjCompress(dir, pgm, "-n 1 " + options);
}

// One tile of `side` x `side` grey without levels, 64 x 64 code-blocks in
// 2^e x 2^e precincts, `layers` layers of empty packets (each the byte 0).
Bytes emptyPacketStream(int side, int e, int layers)
{
    const auto be16 = [](Bytes& b, int v) {
        b.push_back(std::uint8_t(v >> 8));
        b.push_back(std::uint8_t(v));
    };
    const auto be32 = [&](Bytes& b, std::int64_t v) {
        be16(b, int(v >> 16));
        be16(b, int(v & 0xffff));
    };
    const auto segment = [&](Bytes& out, int code, const Bytes& body) {
        be16(out, code);
        be16(out, int(body.size()) + 2);
        out.insert(out.end(), body.begin(), body.end());
    };
    Bytes siz;
    be16(siz, 0);
    for (const std::int64_t v : { side, side, 0, 0, side, side, 0, 0 })
        be32(siz, v);
    be16(siz, 1);
    siz.insert(siz.end(), { 7, 1, 1 });
    const Bytes cod = { 1, 0, std::uint8_t(layers >> 8), std::uint8_t(layers), 0, 0, 4, 4, 0, 1,
        std::uint8_t(e | (e << 4)) };
    const Bytes qcd = { 0x40, 8 << 3 };
    const std::int64_t precincts = std::int64_t((side + (1 << e) - 1) >> e) * ((side + (1 << e) - 1) >> e);
    Bytes out = { 0xff, 0x4f };
    segment(out, 0xff51, siz);
    segment(out, 0xff52, cod);
    segment(out, 0xff5c, qcd);
    Bytes sot;
    be16(sot, 0);
    be32(sot, 14 + precincts * layers);
    sot.insert(sot.end(), { 0, 1 });
    segment(out, 0xff90, sot);
    out.insert(out.end(), { 0xff, 0x93 });
    out.insert(out.end(), std::size_t(precincts * layers), 0);
    out.insert(out.end(), { 0xff, 0xd9 });
    return out;
}

} // namespace

TEST(CodecHeldMemory, WhatAReaderHoldsIsWhatItBooks)
{
    const TempDir dir;
    // Every tile is unloaded after each read (the allowance for closed
    // tiles is small), as the large files' tiles are: a later read makes
    // their state and their headers' objects anew. What the code-stream
    // holds beyond what it held once open (its code buffers included) is at
    // most what its figure grew by, within `kUnbooked`; and reads after the
    // first, refused or not, hold no more.
    const Fixture fixtures[] = {
        { "COC and QCC per component in every tile-part header", manyComponentTiles(4, 1024, 0, true, true),
            256 * MiB, false },
        { "a COD in every tile-part header beside per-component main-header objects",
            manyComponentTiles(4, 1024, 0, true, false, true), 256 * MiB, false },
        { "many components in several tiles", manyComponentTiles(4, 1024, 2), 256 * MiB, false },
        { "a walk refused for the components it holds", manyComponentTiles(1, 1024, 8), 1 * MiB, true },
        // Without levels, one precinct holds every code-block (a buffer each
        // at least), and empty packets leave a precinct object each behind.
        { "one precinct of 16,384 code-blocks", flatStream(dir, "-b 4,4"), 256 * MiB, false },
        { "16,384 precincts of empty packets", emptyPacketStream(2048, 4, 2), 256 * MiB, false },
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        Reader reader(f.stream, f.limit, static_cast<int>(64 * KiB));
        const std::int64_t opened = bytesInUse();
        const std::int64_t booked = reader.figure();
        std::int64_t first = 0;
        for (int k = 0; k < 4; k++) {
            const std::string error = reader.read();
            EXPECT_EQ(error == "<no error>", !f.refused) << error;
            if (k == 0)
                first = bytesInUse();
        }
        const std::int64_t held = bytesInUse() - opened;
        EXPECT_LE(held, reader.figure() - booked + kUnbooked) << "booked " << reader.figure() - booked;
        EXPECT_LE(bytesInUse() - first, 4 * KiB);
    }
}

TEST(CodecHeldMemory, AReadHoldsNoMoreThanItsDecodeLimit)
{
    // A walk through 1,024 components of 100 layers, one of them shown:
    // every component it passes counts its packets per resolution and layer
    // (9.6 KB each), beside the resolutions and precincts it makes. Whether
    // the read is answered or refused, the heap it takes at its peak is
    // within the decode limit and a small margin (the packet walk's pools).
    constexpr std::int64_t limit = 12 * MiB;
    for (const int order : { 0, 1, 2 }) {
        SCOPED_TRACE("progression " + std::to_string(order));
        Reader reader(manyComponentTiles(1, 1024, 5, false, false, false, 100, order), limit, 0);
        const std::int64_t opened = bytesInUse();
        resetPeakBytesInUse();
        const std::string error = reader.read();
        EXPECT_LE(peakBytesInUse() - opened, limit + 1 * MiB) << error;
    }
}

TEST(CodecHeldMemory, ARefusedReadHoldsItsLimitAndSaysWhatItNeeds)
{
    // Reads refused for memory: a thumbnail's strips end inside a row of
    // tiles of many components, so that every tile of the row is open at
    // once (each with its records, packet statistics and packet order); a
    // tile's decoding engine of many components (a subband decoder per band,
    // a synthesis stage per level, their tables). The heap a refused read
    // takes at its peak is its decode limit and a small margin (the output
    // and the code-stream's own objects), and the refusal says by how much
    // the step it stopped at passed the limit and, where a row of tiles is
    // held at once, what the whole row needs.
    struct Row {
        const char* name;
        Bytes stream;
        std::vector<int> components;
        int stripe_rows;
        int threads;
        std::int64_t margin; // with threads, their own buffers too
        const char* says;
    };
    const TempDir dir;
    constexpr std::int64_t limit = 3 * MiB;
    const Row rows[] = {
        { "a row of 16 tiles open at once", manyComponentTiles(16, 1024, 0), { 0 }, 4, 0, 512 * KiB,
            " of the 16 tiles across its region at once, which all need about " },
        { "a tile's engine", manyComponentTiles(1, 256, 5), {}, 0, 0, 512 * KiB, "the sample lines and decoding stages of " },
        { "a tile's engine, 4 threads", manyComponentTiles(1, 256, 5), {}, 0, 4, 768 * KiB,
            "the sample lines and decoding stages of " },
        // Without levels, one precinct of 65,536 code-blocks of 4 x 4: each
        // block its packet includes takes a record and a code buffer at
        // once, both booked before they are made (the margin holds the
        // decoded picture's 4 MiB too).
        { "one precinct of tiny code-blocks", flatStream(dir, "-b 4,4", 1024), {}, 0, 0, 4 * MiB + 512 * KiB,
            "one precinct of 65,536 code-blocks needs " },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DecodeOptions o;
        o.components = r.components;
        o.stripe_rows = r.stripe_rows;
        o.threads = r.threads;
        o.precinct_record_limit = limit;
        const std::int64_t before = bytesInUse();
        resetPeakBytesInUse();
        const std::string error = errorText([&] { decodeCodestream(r.stream.data(), r.stream.size(), o); });
        EXPECT_LE(peakBytesInUse() - before, limit + r.margin) << error;
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
        EXPECT_NE(error.find("; maxmemory is 3 MiB, "), std::string::npos) << error;
        EXPECT_NE(error.find(" too little for this step"), std::string::npos) << error;
        // What the row needs is more than the limit (its 16 tiles hold
        // about 5 MiB of records when read with a larger one).
        if (const std::size_t at = error.find("need about "); r.stripe_rows > 0 && at != std::string::npos) {
            const std::string figure = error.substr(at + 11);
            EXPECT_NE(figure.find(" MiB"), std::string::npos) << error;
            EXPECT_GT(std::stod(figure), 4.0) << error;
            EXPECT_LT(std::stod(figure), 8.0) << error;
        }
    }
}

TEST(CodecHeldMemory, APrecinctRefusedForItsRecordsCountsThemOnce)
{
    // One precinct of 16,384 code-blocks without levels: its records are
    // made as its packet includes blocks, until the next batch passes the
    // limit. The refusal names the precinct's own need once (its tag nodes
    // and a record for each of its blocks, 1.2 MiB: the same whatever limit
    // it met, and more than it); what the rest holds beside it is not the
    // records the precinct made already.
    const TempDir dir;
    const Bytes stream = flatStream(dir, "-b 4,4");
    const std::string lead = "one precinct of 16,384 code-blocks needs ";
    std::string need;
    for (const std::int64_t limit : { 768 * KiB, 1 * MiB }) {
        SCOPED_TRACE(limit);
        DecodeOptions o;
        o.precinct_record_limit = limit;
        const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
        const std::size_t at = error.find(lead);
        ASSERT_NE(at, std::string::npos) << error;
        // The number and its unit.
        const std::size_t from = at + lead.size();
        const std::string figure = error.substr(from, error.find(' ', from) + 4 - from);
        EXPECT_NE(figure.find(" MiB"), std::string::npos) << error;
        EXPECT_GT(std::stod(figure) * double(MiB), double(limit)) << error;
        if (need.empty())
            need = figure;
        EXPECT_EQ(figure, need) << error;
        if (const std::size_t beside = error.find(" beside the "); beside != std::string::npos) {
            const std::string held = error.substr(beside + 12);
            EXPECT_NE(held.find(" KiB other tiles and precincts hold"), std::string::npos) << error;
            EXPECT_LT(std::stod(held), 64.0) << error;
        }
        EXPECT_NE(error.find("; maxmemory is "), std::string::npos) << error;
        EXPECT_NE(error.find(" too little for this step"), std::string::npos) << error;
    }
}

TEST(CodecHeldMemory, TinyBlocksOfOnePrecinctHoldTheirBytesNotABufferEach)
{
    // One precinct of 65,536 code-blocks of 4 x 4 (a stream without
    // levels): what its packets say of each block and the block's bytes
    // take a compact record and the bytes themselves, the first packet's
    // share of a block lying in a store the precinct's blocks share (with
    // layers, the later packets' shares in code buffers after it). The
    // precinct's need, as a refusal names it, is within 72 bytes a block
    // beside the stream's own bytes (a record and a code buffer of 64 bytes
    // a block took 142); read at that need, it is answered within its limit
    // and a margin (the decoded picture's 4 MiB too), sample for sample as
    // opj_decompress reads it.
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        { "one layer", "-b 4,4" },
        { "three layers", "-b 4,4 -r 20,5,1" },
    };
    constexpr int side = 1024;
    constexpr std::int64_t blocks = (side / 4) * (side / 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const Bytes stream = flatStream(dir, c.options, side);
        ASSERT_FALSE(stream.empty());
        DecodeOptions o;
        o.precinct_record_limit = 1 * MiB;
        const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
        const std::string lead = "one precinct of 65,536 code-blocks needs ";
        const std::size_t at = error.find(lead);
        ASSERT_NE(at, std::string::npos) << error;
        const std::string figure = error.substr(at + lead.size());
        ASSERT_EQ(figure.find(" MiB"), figure.find(' ')) << error;
        const double need = std::stod(figure) * double(MiB);
        EXPECT_LT(need, double(stream.size() + 72 * blocks)) << error;

        o.precinct_record_limit = static_cast<std::int64_t>(need) + 256 * KiB;
        DecodeResult ours;
        const std::int64_t before = bytesInUse();
        resetPeakBytesInUse();
        ASSERT_EQ(errorText([&] { ours = decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
        EXPECT_LE(peakBytesInUse() - before, o.precinct_record_limit + 4 * MiB + 512 * KiB);
        const std::vector<std::vector<int>> theirs = opjDecodePlanes(dir, stream, 1, std::size_t(side) * side);
        ASSERT_EQ(theirs.size(), 1u);
        ASSERT_EQ(ours.planes.size(), 1u);
        EXPECT_TRUE(std::equal(theirs[0].begin(), theirs[0].end(), ours.planes[0].samples.begin(),
            ours.planes[0].samples.end()));
    }
}

namespace {

// One tile of 1024 x 1024 grey, RPCL, 64 x 64 precincts of 32 x 32 blocks,
// with packet lengths: every region read parks the precincts it read, to be
// found again by their addresses.
Bytes oneTileWithPacketLengths(const TempDir& dir)
{
    const std::string pgm = dir.path() + "/one-tile.pgm";
    writePnm(pgm, 1024, 1024, 1);
    return opjCompress(dir, pgm, "-p RPCL -c [64,64] -b 32,32 -r 10 -PLT");
}

// Region `k` of a walk of 96 x 96 regions over the 1024 x 1024 image.
orr_dims walkRegion(int k)
{
    orr_dims region;
    region.pos.x = (k * 389) % (1024 - 96);
    region.pos.y = (k * 601 + k / 7 * 53) % (1024 - 96);
    region.size.x = region.size.y = 96;
    return region;
}

} // namespace

TEST(CodecHeldMemory, AWholeImageTileGivesUpItsParkedPrecinctsBeforeItself)
{
    // A persistent reader of an image of one tile reads regions one after
    // another, each read ending as a reader's does (closed tiles brought
    // within the allowance, free memory given back). Past its allowance the
    // tile keeps its structure and its most recently used precincts: what
    // it holds stays near the allowance, rather than falling to nothing
    // once the tile is unloaded whole and made again. With a limit on its
    // parked precincts below the allowance, what it holds beside the tile's
    // structure stays within that limit however large the allowance.
    const TempDir dir;
    const Bytes stream = oneTileWithPacketLengths(dir);
    struct Case {
        const char* name;
        int allowance;
        std::int64_t parked_limit;
    };
    constexpr std::int64_t parked_limit = 96 * KiB;
    const Case cases[] = {
        { "an allowance of 384 KiB", static_cast<int>(384 * KiB), INT64_MAX },
        { "an allowance of 64 MiB, parked precincts within 96 KiB", static_cast<int>(64 * MiB), parked_limit },
        { "an allowance of 64 MiB", static_cast<int>(64 * MiB), INT64_MAX },
    };
    std::int64_t unlimited = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader(stream, 256 * MiB, c.allowance);
        reader.cs.set_parked_precinct_limit(c.parked_limit);
        const std::int64_t opened = reader.figure();
        std::int64_t first = 0, most = 0, least_after_full = INT64_MAX;
        for (int k = 0; k < 64; k++) {
            DecodeOptions o;
            o.has_region = true;
            o.region = walkRegion(k);
            ASSERT_EQ(errorText([&] { decodeOpened(reader.cs, o); }), "<no error>");
            reader.cs.set_tile_unloading_threshold(INT_MAX);
            reader.cs.release_free_memory(0);
            const std::int64_t held = reader.figure() - opened;
            if (k == 0)
                first = held;
            if (most >= c.allowance - 64 * KiB)
                least_after_full = std::min(least_after_full, held);
            most = std::max(most, held);
        }
        if (c.parked_limit == INT64_MAX && c.allowance < 1 * MiB) {
            ASSERT_GE(most, c.allowance - 64 * KiB) << "the walk does not fill the allowance";
            EXPECT_LE(most, c.allowance + 4 * KiB);
            EXPECT_GE(least_after_full, c.allowance / 2);
        } else if (c.parked_limit == INT64_MAX) {
            unlimited = most;
        } else {
            // The first read's figure is the tile's structure and a region's
            // precincts, within the limit themselves.
            EXPECT_LE(most, first + c.parked_limit + 16 * KiB);
        }
    }
    // The walk parks more than the limit when nothing bounds it.
    EXPECT_GT(unlimited, 4 * parked_limit);
}

TEST(CodecHeldMemory, ATileCutAfterALargeReadLeavesNothingToGiveBack)
{
    // A read of one precinct of 16,384 code-blocks (a stream without levels)
    // takes over a MiB of code buffers. When the reader's closed tiles are
    // cut to nothing afterwards (its allowance taken, free memory given
    // back), what it holds on the heap is what its figure says, not the
    // buffers and precinct objects the read left free.
    const TempDir dir;
    Reader reader(flatStream(dir, "-b 4,4"), 256 * MiB, static_cast<int>(64 * MiB));
    const std::int64_t opened = bytesInUse();
    const std::int64_t booked = reader.figure();
    DecodeOptions o;
    o.components = { 0 };
    ASSERT_EQ(errorText([&] { decodeOpened(reader.cs, o); }), "<no error>");
    ASSERT_GT(reader.figure() - booked, 1 * MiB) << "the read keeps its tile";
    reader.cs.add_cache_allowance(-reader.allowance);
    reader.cs.set_tile_unloading_threshold(INT_MAX);
    reader.cs.release_free_memory(0);
    EXPECT_LE(bytesInUse() - opened, reader.figure() - booked + kUnbooked) << "booked " << reader.figure() - booked;
}
