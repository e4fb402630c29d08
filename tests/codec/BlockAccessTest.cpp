#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "ReferenceBlockDecoder.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/coding/ord_block_decoder.h"

using namespace codec_test;
using codestream_test::Bytes;
using codestream_test::VectorSource;

namespace {

// The pool's structure memory as one byte count: whole units plus the
// server's residue.
std::int64_t structureBytes(const ord_codestream_state* st)
{
    return static_cast<std::int64_t>(st->buf_pool->get_structure_units()) * 31 * 64
        + st->buf_servers[0].get_structure_adjustment();
}

struct Walk {
    int tiles = 0;
    int blocks = 0;
    int valid_blocks = 0;
    int disagreements = 0;
    // Structure memory after each tile closed, less that before it opened.
    std::vector<std::int64_t> structure_left;
    // When asked: the decoded samples of each block, by tile, component,
    // resolution, band and block index.
    bool record = false;
    bool reverse_tiles = false;
    std::map<std::vector<int>, std::vector<std::int32_t>> samples;
};

// A code-stream over bytes of an opj_compress stream; the pool outlives it
// so that its counters can be read after the code-stream is gone.
struct Stream {
    VectorSource source;
    orr_codestream cs;
    ord_code_buffer_pool* pool = nullptr;

    explicit Stream(Bytes data)
        : source(std::move(data))
    {
        cs.create(&source);
        pool = cs.get_state()->buf_pool;
        pool->add_ref();
    }
    ~Stream()
    {
        cs.destroy();
        EXPECT_EQ(pool->get_groups_in_use(), 0);
        pool->release_ref();
    }
};

ReferenceBlock referenceOf(const orr_code_block& cb)
{
    ReferenceBlock b;
    b.rows = cb.size.y;
    b.columns = cb.size.x;
    b.magnitude_planes = cb.K_max_prime;
    b.missing_msbs = cb.missing_msbs;
    b.modes = cb.modes;
    b.band = cb.orientation;
    b.passes = cb.num_passes;
    int bytes = 0;
    for (int p = 0; p < cb.num_passes; p++) {
        b.pass_lengths.push_back(cb.pass_lengths[p]);
        bytes += cb.pass_lengths[p];
    }
    b.bytes.assign(cb.byte_buffer, cb.byte_buffer + bytes);
    return b;
}

// Opens the tiles in order and, in each, every valid block of every
// subband once, decoding it (and comparing it with the reference decoder
// when asked); `per_tile` runs before each tile closes.
void walkBlocks(orr_codestream& cs, Walk& w, bool compare, const std::function<void(orr_tile&)>& per_tile = {})
{
    ord_codestream_state* st = cs.get_state();
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    auto decoder = ord_block_decoder::create();
    for (int n = 0; n < tiles.size.y * tiles.size.x; n++) {
        int k = w.reverse_tiles ? tiles.size.y * tiles.size.x - 1 - n : n;
        int ty = k / tiles.size.x, tx = k % tiles.size.x;
        std::int64_t before = structureBytes(st);
        orr_tile t = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx));
        w.tiles++;
        for (int c = 0; c < t.get_num_components(); c++) {
            orr_tile_component tc = t.access_component(c);
            for (int r = 0; r < tc.get_num_resolutions(); r++) {
                orr_resolution res = tc.access_resolution(r);
                int min_band = 0, num_bands = res.get_valid_band_indices(min_band);
                for (int b = min_band; b < min_band + num_bands; b++) {
                    orr_subband band = res.access_subband(b);
                    orr_dims valid;
                    band.get_valid_blocks(valid);
                    w.valid_blocks += valid.size.y * valid.size.x;
                    for (int y = 0; y < valid.size.y; y++)
                        for (int x = 0; x < valid.size.x; x++) {
                            orr_code_block* cb = band.open_block(orr_coords(valid.pos.y + y, valid.pos.x + x));
                            w.blocks++;
                            if (compare) {
                                ReferenceBlock ref = referenceOf(*cb);
                                decoder->decode(cb);
                                ref.passes = cb->num_passes;
                                std::vector<std::int32_t> fast(cb->sample_buffer,
                                    cb->sample_buffer + static_cast<std::ptrdiff_t>(cb->size.y) * cb->size.x);
                                if (fast != referenceDecode(ref))
                                    w.disagreements++;
                            } else
                                decoder->decode(cb);
                            if (w.record) {
                                std::vector<std::int32_t> v(cb->sample_buffer,
                                    cb->sample_buffer + static_cast<std::ptrdiff_t>(cb->size.y) * cb->size.x);
                                w.samples[{ ty, tx, c, r, b, valid.pos.y + y, valid.pos.x + x }] = v;
                            }
                            band.close_block(cb);
                        }
                }
            }
        }
        if (per_tile)
            per_tile(t);
        t.close();
        w.structure_left.push_back(structureBytes(st) - before);
    }
}

int be16(const Bytes& s, size_t p) { return (s[p] << 8) | s[p + 1]; }

// Tile-part lengths of the TLM segments of a main header, in stream order.
std::vector<long> tlmLengths(const Bytes& s)
{
    std::vector<long> out;
    for (const MarkerSegment& m : mainHeaderSegments(s)) {
        if (m.code != 0xFF55)
            continue;
        int st = (m.body[1] >> 4) & 3, sp = (m.body[1] >> 6) & 1;
        for (size_t p = 2; p + static_cast<size_t>(st) + (sp ? 4 : 2) <= m.body.size();) {
            p += static_cast<size_t>(st);
            long v = 0;
            for (int k = 0; k < (sp ? 4 : 2); k++)
                v = (v << 8) | m.body[p++];
            out.push_back(v);
        }
    }
    return out;
}

} // namespace

// Over OpenJPEG's code-streams (progression orders, POC, precincts, layers,
// tiles with tile-parts, SOP and EPH, PLT and TLM, every block coding mode),
// every valid block of every tile opens once, decodes as the reference
// decoder decodes it, and all memory goes back: the precincts' and tiles'
// structure memory after each tile closes, the code buffers at the end.
TEST(CodecBlockAccess, EveryBlockOfEveryFixtureOpensOnceAndMatchesTheReference)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm", rgb = dir.path() + "/rgb.ppm", deep = dir.path() + "/deep.ppm";
    writePnm(grey, 256, 256, 1);
    writePnm(rgb, 512, 384, 3);
    writePnm(deep, 256, 256, 3, 16);
    struct Case {
        const std::string* input;
        std::string options;
    };
    std::vector<Case> cases;
    for (const char* order : { "LRCP", "RLCP", "RPCL", "PCRL", "CPRL" })
        cases.push_back({ &rgb, std::string("-p ") + order + " -r 40,20,10 -c [64,64],[32,32] -b 16,16" });
    cases.push_back({ &rgb, "-POC T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,CPRL" });
    cases.push_back({ &grey, "-r 40,20,10,5,2,1" });
    cases.push_back({ &deep, "-r 20,5,1 -SOP -EPH -PLT -TLM" });
    cases.push_back({ &rgb, "-t 256,256 -TP R -p RLCP -r 20,5" });
    cases.push_back({ &rgb, "-t 256,256 -TP L -r 20,5 -SOP" });
    cases.push_back({ &rgb, "-t 256,256 -TP C -p CPRL -EPH" });
    cases.push_back({ &deep, "-t 128,128 -r 10 -M 63 -PLT -TLM" });
    for (int m = 1; m <= 63; m++)
        cases.push_back({ &grey, "-n 3 -r 30,10 -M " + std::to_string(m) });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes s = opjCompress(dir, *c.input, c.options);
        ASSERT_FALSE(s.empty());
        Stream st(s);
        Walk w;
        std::string err = errorText([&] { walkBlocks(st.cs, w, true); });
        ASSERT_EQ(err, "<no error>");
        EXPECT_GT(w.blocks, 0);
        EXPECT_EQ(w.blocks, w.valid_blocks);
        EXPECT_EQ(w.disagreements, 0);
        for (std::int64_t left : w.structure_left)
            EXPECT_EQ(left, 0);
    }
}

// Restricted to a region, fewer resolutions, or opened in reverse tile
// order (the packets of the tiles passed on the way are kept for them),
// every block opened decodes to the samples of an unrestricted walk: the
// packets of the blocks that are not needed are parsed without being kept.
// A persistent code-stream gives every block again when its tile reopens.
TEST(CodecBlockAccess, RestrictedWalksSeeTheSameBlocks)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 512, 384, 3);
    for (const char* options : { "-t 256,256 -r 20,5 -c [64,64],[32,32] -b 16,16", "-p RPCL -r 40,10,2 -SOP -M 5" }) {
        SCOPED_TRACE(options);
        Bytes s = opjCompress(dir, rgb, options);
        ASSERT_FALSE(s.empty());
        Walk full;
        full.record = true;
        {
            Stream st(s);
            walkBlocks(st.cs, full, false);
        }
        struct Restriction {
            orr_dims region;
            int discard_levels;
            bool reverse;
        };
        const Restriction restrictions[] = {
            { orr_dims(orr_coords(100, 130), orr_coords(150, 300)), 0, false },
            { orr_dims(orr_coords(0, 0), orr_coords(384, 512)), 2, false },
            { orr_dims(orr_coords(0, 0), orr_coords(384, 512)), 0, true },
        };
        for (const Restriction& rs : restrictions) {
            Walk w;
            w.record = true;
            w.reverse_tiles = rs.reverse;
            Stream st(s);
            st.cs.apply_input_restrictions(0, 0, rs.discard_levels, 0, &rs.region);
            std::string err = errorText([&] { walkBlocks(st.cs, w, false); });
            ASSERT_EQ(err, "<no error>");
            EXPECT_GT(w.blocks, 0);
            int same = 0;
            for (auto& [key, v] : w.samples) {
                // Tiles keep their indices; the top resolutions are cut.
                auto it = full.samples.find(key);
                if (it != full.samples.end() && it->second == v)
                    same++;
            }
            EXPECT_EQ(same, w.blocks);
        }
        // A persistent code-stream keeps the blocks' data: reopened tiles
        // give every block again.
        Stream st(s);
        st.cs.set_persistent();
        for (int pass = 0; pass < 2; pass++) {
            Walk w;
            w.record = true;
            std::string err = errorText([&] { walkBlocks(st.cs, w, false); });
            ASSERT_EQ(err, "<no error>");
            EXPECT_EQ(w.samples, full.samples);
        }
    }
}

// Packet addresses handed over for a precinct (as packet lengths give them):
// an untouched slot keeps the address for the precinct to come, a live
// precinct becomes addressable and complete; either way the tile counts the
// precinct's layers as done.
TEST(CodecBlockAccess, PrecinctAddresses)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 128, 128, 1);
    Bytes s = opjCompress(dir, grey, "-n 2 -c [64,64],[64,64] -r 20,5");
    ASSERT_FALSE(s.empty());
    Stream st(s);
    orr_tile t = st.cs.open_tile(orr_coords(0, 0));
    ord_tile_state* tile = st.cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile;
    ord_resolution_state* res = &tile->comps[0].resolutions[1];
    ASSERT_EQ(res->precinct_indices.size, orr_coords(2, 2));
    std::uint64_t* slots = res->precinct_slots.at(0); // one page: the four slots are contiguous
    std::int64_t done = tile->completed_packets;

    EXPECT_TRUE(ord_precinct_state::set_address(&slots[0], res, orr_coords(0, 0), 1234));
    EXPECT_EQ(slots[0], (1234u << 2) | 1u);
    EXPECT_EQ(tile->completed_packets, done + tile->layers_to_read);
    ord_precinct_state* p = ord_precinct_state::create(&slots[0], res, orr_coords(0, 0));
    EXPECT_EQ(p->address, 1234);
    EXPECT_EQ(p->num_packets_sequenced, tile->num_layers);
    EXPECT_EQ(p->flags & (ord_precinct_state::ADDRESSABLE | ord_precinct_state::COMPLETE),
        ord_precinct_state::ADDRESSABLE | ord_precinct_state::COMPLETE);

    ord_precinct_state* q = ord_precinct_state::create(&slots[1], res, orr_coords(0, 1));
    EXPECT_TRUE(ord_precinct_state::set_address(&slots[1], res, orr_coords(0, 1), 99));
    EXPECT_EQ(q->address, 99);
    EXPECT_EQ(q->num_packets_sequenced, tile->num_layers);
    EXPECT_TRUE(q->flags & ord_precinct_state::COMPLETE);
    EXPECT_EQ(tile->completed_packets, done + 2 * tile->layers_to_read);
    t.close();
}

// The bytes of the packets parsed per tile-part (by the parsed-packet
// statistics of each resolution, layer or component) equal the tile-part
// bodies that the TLM lengths and the tile-part headers give.
TEST(CodecBlockAccess, ParsedBytesPerTilePartEqualTheTlmLengths)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 512, 384, 3);
    struct Case {
        const char* options;
        char split; // tile-parts by resolution, layer or component
    };
    const Case cases[] = {
        { "-t 256,256 -TP R -p RLCP -r 20,5 -TLM", 'R' },
        { "-t 256,256 -TP L -r 40,10,2 -TLM -SOP -EPH", 'L' },
        { "-t 256,256 -TP C -p CPRL -r 20,5 -TLM", 'C' },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes s = opjCompress(dir, rgb, c.options);
        ASSERT_FALSE(s.empty());
        std::vector<long> lengths = tlmLengths(s);
        std::vector<TilePartHeader> headers = tilePartHeaders(s);
        ASSERT_EQ(lengths.size(), headers.size());
        // Expected body bytes per tile, in tile-part order.
        std::vector<std::vector<long>> expected(4);
        for (size_t i = 0; i < headers.size(); i++) {
            long header = 12 + 2;
            for (const MarkerSegment& m : headers[i].segments)
                header += 4 + static_cast<long>(m.body.size());
            expected[static_cast<size_t>(headers[i].tile)].push_back(lengths[i] - header);
        }
        Stream st(s);
        Walk w;
        std::vector<std::vector<long>> got;
        std::string err = errorText([&] {
            walkBlocks(st.cs, w, false, [&](orr_tile& t) {
                std::vector<long> parts;
                int layers = t.get_num_layers();
                int levels = t.access_component(0).get_num_resolutions() - 1;
                std::vector<std::int64_t> bytes(static_cast<size_t>(layers));
                if (c.split == 'R') {
                    std::int64_t below = 0;
                    for (int r = 0; r <= levels; r++) {
                        std::fill(bytes.begin(), bytes.end(), 0);
                        t.get_parsed_packet_stats(-1, levels - r, layers, bytes.data());
                        std::int64_t upto = 0;
                        for (std::int64_t v : bytes)
                            upto += v;
                        parts.push_back(static_cast<long>(upto - below));
                        below = upto;
                    }
                } else if (c.split == 'L') {
                    t.get_parsed_packet_stats(-1, 0, layers, bytes.data());
                    for (std::int64_t v : bytes)
                        parts.push_back(static_cast<long>(v));
                } else {
                    for (int comp = 0; comp < t.get_num_components(); comp++) {
                        std::fill(bytes.begin(), bytes.end(), 0);
                        t.get_parsed_packet_stats(comp, 0, layers, bytes.data());
                        std::int64_t sum = 0;
                        for (std::int64_t v : bytes)
                            sum += v;
                        parts.push_back(static_cast<long>(sum));
                    }
                }
                got.push_back(parts);
            });
        });
        ASSERT_EQ(err, "<no error>");
        EXPECT_EQ(got, expected);
    }
}

// Parsing a tile's relevant packets counts them without opening a block: as
// many bytes per tile as its tile-part bodies hold, and the same again when
// asked to start from scratch (nothing lies outside the region). A
// code-stream being written has no packets to parse.
TEST(CodecBlockAccess, ParsingRelevantPacketsCountsTheTile)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 300, 200, 3);
    Bytes s = opjCompress(dir, rgb, "-t 256,256 -r 20,5 -SOP -EPH");
    ASSERT_FALSE(s.empty());
    std::vector<std::int64_t> expected(2, 0);
    const std::vector<TilePartHeader> headers = tilePartHeaders(s);
    ASSERT_EQ(headers.size(), 2u);
    for (size_t i = 0; i < headers.size(); i++) {
        // The tile-part body: from after SOD to the next SOT (or EOC).
        size_t at = 2;
        while (at + 1 < s.size() && be16(s, at) != 0xFF90)
            at += 2 + be16(s, at + 2);
        for (size_t k = 0; k < i; k++)
            at += static_cast<size_t>(be16(s, at + 6)) << 16 | be16(s, at + 8);
        const size_t length = static_cast<size_t>(be16(s, at + 6)) << 16 | be16(s, at + 8);
        std::int64_t header = 12 + 2;
        for (const MarkerSegment& m : headers[i].segments)
            header += 4 + static_cast<std::int64_t>(m.body.size());
        expected[static_cast<size_t>(headers[i].tile)] += static_cast<std::int64_t>(length) - header;
    }
    Stream st(s);
    const std::string err = errorText([&] {
        for (int x = 1; x >= 0; x--) {
            orr_tile t = st.cs.open_tile(orr_coords(0, x));
            const int layers = t.get_num_layers();
            for (bool scratch : { false, true }) {
                EXPECT_TRUE(t.parse_relevant_packets(scratch));
                std::vector<std::int64_t> bytes(static_cast<size_t>(layers), 0);
                t.get_parsed_packet_stats(-1, 0, layers, bytes.data());
                std::int64_t sum = 0;
                for (std::int64_t v : bytes)
                    sum += v;
                EXPECT_EQ(sum, expected[static_cast<size_t>(x)]) << "tile " << x << (scratch ? ", from scratch" : "");
            }
            t.close();
        }
    });
    EXPECT_EQ(err, "<no error>");
}

// A code-stream cut anywhere (as by `head -c`) opens and decodes every block
// without an error: tiles and blocks past the cut are simply empty.
TEST(CodecBlockAccess, TruncatedStreamsDecodeWithoutError)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 512, 384, 3);
    for (const char* options : { "-t 256,256 -TP R -p RLCP -r 20,5 -SOP -EPH", "-r 40,10,2 -M 63 -PLT -TLM" }) {
        SCOPED_TRACE(options);
        Bytes s = opjCompress(dir, rgb, options);
        ASSERT_FALSE(s.empty());
        size_t header = 0;
        while (header + 1 < s.size() && be16(s, header) != 0xFF90)
            header++;
        for (size_t cut = header; cut < s.size(); cut += (s.size() - header) / 23 + 1) {
            Stream st(Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut)));
            Walk w;
            std::string err = errorText([&] { walkBlocks(st.cs, w, false); });
            EXPECT_EQ(err, "<no error>") << "cut at " << cut;
            EXPECT_EQ(w.blocks, w.valid_blocks);
        }
    }
}

// One damaged byte inside a block's ERTERM and SEGMARK coded data: the
// resilient decoder conceals it with one warning for the code-stream, the
// fussy one stops with its error.
TEST(CodecBlockAccess, DamagedBlockDataWarnsOnceOrFailsWhenFussy)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 256, 256, 1);
    Bytes s = opjCompress(dir, grey, "-M 48 -r 4 -SOP");
    ASSERT_FALSE(s.empty());
    // A byte well inside the packet data, away from SOP segments and 0xFF.
    size_t at = s.size() / 2;
    while (s[at] == 0xFF || s[at - 1] == 0xFF || s[at + 1] == 0xFF || (s[at] ^ 0x5A) == 0xFF)
        at++;
    Bytes damaged = s;
    damaged[at] ^= 0x5A;
    {
        RecordingSink warnings, errors;
        ScopedSinks sinks(&errors, &warnings);
        Stream st(damaged);
        st.cs.set_resilient();
        Walk w;
        walkBlocks(st.cs, w, false);
        EXPECT_EQ(errors.text(), "");
        EXPECT_EQ(warnings.text(), "Orrery Core Warning:\nOne or more corrupted block bit-streams detected.\n");
        EXPECT_EQ(w.blocks, w.valid_blocks);
    }
    Stream st(damaged);
    st.cs.set_fussy();
    Walk w;
    std::string err = errorText([&] { walkBlocks(st.cs, w, false); });
    EXPECT_NE(err.find("Encountered incorrectly terminated codeword segment, or invalid SEGMARK symbol in "
                       "code-block bit-stream."),
        std::string::npos)
        << err;
}

namespace {

// One tile of 128x128 grey samples, one level, 16x16 blocks: the LL band
// (64x64) is a single precinct of 4x4 blocks.
struct ProtocolStream {
    TempDir dir;
    Bytes bytes;
    ProtocolStream()
    {
        std::string grey = dir.path() + "/grey.pgm";
        writePnm(grey, 128, 128, 1);
        bytes = opjCompress(dir, grey, "-n 2 -b 16,16 -c [128,128],[64,64] -r 5");
    }
};

orr_subband llBand(orr_tile& t) { return t.access_component(0).access_resolution(0).access_subband(0); }

ord_precinct_state* precinctOf(orr_code_block* cb) { return cb->precinct; }

} // namespace

// The rules of opening and closing blocks: a precinct goes once all its
// blocks are closed, so that opening one of them again is an error; a
// horizontal scan settles its blocks when the last one closes, counting
// towards the band's start in a horizontally flipped view; announcing a
// scan and then breaking it is an error.
TEST(CodecBlockAccess, OpenCloseAndHorizontalScanProtocol)
{
    ProtocolStream ps;
    ASSERT_FALSE(ps.bytes.empty());
    const char* reopen = "You are permitted to open each code-block only once from an open tile before closing that "
                         "tile.";
    {
        // Closing the last block of a precinct releases it.
        Stream st(ps.bytes);
        orr_tile t = st.cs.open_tile(orr_coords(0, 0));
        orr_subband band = llBand(t);
        orr_dims valid;
        band.get_valid_blocks(valid);
        ASSERT_EQ(valid.size, orr_coords(4, 4));
        std::uint64_t* slot = nullptr;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                orr_code_block* cb = band.open_block(orr_coords(y, x));
                slot = precinctOf(cb)->slot;
                band.close_block(cb);
            }
        EXPECT_EQ(*slot, 3u);
        std::string err = errorText([&] { band.open_block(orr_coords(1, 2)); });
        EXPECT_NE(err.find(reopen), std::string::npos) << err;
        // An index outside the subband's blocks is refused.
        err = errorText([&] { band.open_block(orr_coords(4, 0)); });
        EXPECT_NE(err.find("outside the subband's code-blocks"), std::string::npos) << err;
        t.close();
    }
    for (bool hflip : { false, true }) {
        SCOPED_TRACE(hflip ? "flipped" : "upright");
        Stream st(ps.bytes);
        st.cs.change_appearance(false, false, hflip);
        orr_tile t = st.cs.open_tile(orr_coords(0, 0));
        orr_subband band = llBand(t);
        orr_dims valid;
        band.get_valid_blocks(valid);
        ASSERT_EQ(valid.size, orr_coords(4, 4));
        // Row 0 as one scan of four: nothing is settled until the fourth
        // block closes, then all four at once. Asking for more than the
        // precinct-band holds is cut to what is left of it.
        ord_precinct_state* p = nullptr;
        int remaining_before = 0;
        for (int x = 0; x < 4; x++) {
            orr_code_block* cb = band.open_block(
                orr_coords(valid.pos.y, valid.pos.x + x), nullptr, nullptr, x == 0 ? 9 : 4 - x, x == 0);
            EXPECT_EQ(cb->hscan_remaining, 4 - x);
            if (x == 0) {
                p = precinctOf(cb);
                remaining_before = p->blocks_remaining;
            }
            band.close_block(cb);
            EXPECT_EQ(p->blocks_remaining, x < 3 ? remaining_before : remaining_before - 4);
        }
        // A scan broken off: the next call must announce one block fewer.
        band.open_block(orr_coords(valid.pos.y + 1, valid.pos.x), nullptr, nullptr, 4, true);
        orr_code_block* cb = st.cs.get_state()->block.get();
        band.close_block(cb);
        std::string err
            = errorText([&] { band.open_block(orr_coords(valid.pos.y + 1, valid.pos.x + 1), nullptr, nullptr, 2); });
        EXPECT_NE(err.find("Incorrect use of the `hscan_length' and/or `hscan_start' arguments to "
                           "`orr_subband::open_block'."),
            std::string::npos)
            << err;
        t.close();
    }
}

// Block sizes: the nominal size, and the first block of a region that
// starts inside a block is smaller; transposed, both come exchanged, and
// flipped, the first block is the real last one.
TEST(CodecBlockAccess, FirstBlockSizeOfARegion)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 200, 120, 1);
    Bytes s = opjCompress(dir, grey, "-n 1 -b 32,16 -r 5");
    ASSERT_FALSE(s.empty());
    struct Case {
        orr_dims region; // on the canvas (real geometry)
        bool transpose, vflip, hflip;
        orr_coords nominal, first;
    };
    const Case cases[] = {
        { orr_dims(orr_coords(0, 0), orr_coords(120, 200)), false, false, false, { 16, 32 }, { 16, 32 } },
        { orr_dims(orr_coords(5, 10), orr_coords(100, 100)), false, false, false, { 16, 32 }, { 11, 22 } },
        // Real rows 6 to 106 and columns 21 to 121: the apparent first block
        // is the real last one, rows 96 to 112 and columns 96 to 128.
        { orr_dims(orr_coords(6, 21), orr_coords(100, 100)), false, true, true, { 16, 32 }, { 10, 25 } },
        { orr_dims(orr_coords(5, 10), orr_coords(100, 100)), true, false, false, { 32, 16 }, { 22, 11 } },
    };
    for (const Case& c : cases) {
        Stream st(s);
        st.cs.change_appearance(c.transpose, c.vflip, c.hflip);
        st.cs.apply_input_restrictions(0, 0, 0, 0, &c.region);
        orr_dims tiles;
        st.cs.get_valid_tiles(tiles);
        orr_tile t = st.cs.open_tile(tiles.pos);
        orr_subband band = t.access_component(0).access_resolution().access_subband(0);
        orr_coords nominal, first;
        band.get_block_size(nominal, first);
        EXPECT_EQ(nominal, c.nominal);
        EXPECT_EQ(first, c.first) << c.region.pos.y << "," << c.region.pos.x;
        orr_dims valid;
        band.get_valid_blocks(valid);
        // The first valid block opens with that size as its region.
        orr_code_block* cb = band.open_block(valid.pos);
        orr_coords region = cb->region.size;
        if (c.transpose)
            std::swap(region.y, region.x);
        EXPECT_EQ(region, c.first);
        band.close_block(cb);
        t.close();
    }
}
