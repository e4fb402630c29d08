#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "OneBlockStream.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/coding/ord_block_decoder.h"
#include "orr/params/orr_params.h"
#include "orr/orr_output.h"

using namespace codec_test;
using codestream_test::Bytes;
using codestream_test::VectorSource;

namespace {

int be16(const Bytes& s, size_t p)
{
    return (s[p] << 8) | s[p + 1];
}

// What an independent walk over the markers finds of the single tile-part:
// where its body lies and the packet lengths of its PLT segments.
struct TilePart {
    size_t body_first = 0, body_end = 0;
    std::vector<long> plt;
    std::vector<std::pair<std::uint16_t, Bytes>> segments; // the others, bodies after the length
};

TilePart findTilePart(const Bytes& s)
{
    TilePart tp;
    size_t p = 2;
    while (p + 4 <= s.size() && be16(s, p) != 0xFF90)
        p += 2 + static_cast<size_t>(be16(s, p + 2));
    size_t sot = p;
    long psot = (long(s[p + 6]) << 24) | (long(s[p + 7]) << 16) | (long(s[p + 8]) << 8) | s[p + 9];
    p += 2 + static_cast<size_t>(be16(s, p + 2));
    while (p + 2 <= s.size() && be16(s, p) != 0xFF93) {
        size_t len = static_cast<size_t>(be16(s, p + 2));
        if (be16(s, p) != 0xFF58)
            tp.segments.push_back({ static_cast<std::uint16_t>(be16(s, p)),
                Bytes(s.begin() + static_cast<std::ptrdiff_t>(p + 4), s.begin() + static_cast<std::ptrdiff_t>(p + 2 + len)) });
        else {
            long v = 0;
            for (size_t i = p + 5; i < p + 2 + len; i++) {
                v = (v << 7) | (s[i] & 0x7F);
                if (!(s[i] & 0x80)) {
                    tp.plt.push_back(v);
                    v = 0;
                }
            }
        }
        p += 2 + len;
    }
    tp.body_first = p + 2;
    tp.body_end = psot ? sot + static_cast<size_t>(psot) : s.size() - 2;
    return tp;
}

// A single-tile code-stream (cut to `limit` bytes when given) opened for
// reading its packets in sequence: the source cannot seek, so that packet
// lengths (PLT) do not turn precincts into addresses.
struct PacketRun {
    Bytes stream;
    VectorSource source;
    orr_codestream cs;
    ord_tile_state* tile = nullptr;
    orr_tile handle;
    std::vector<long> packet_bytes;
    int failed_reads = 0;
    TilePart tp;

    PacketRun(const Bytes& s, size_t limit = SIZE_MAX, bool persistent = false)
        : stream(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(limit, s.size())))
        , source(stream, ORR_SOURCE_CAP_SEQUENTIAL)
    {
        tp = findTilePart(s);
        cs.create(&source);
        if (persistent)
            cs.set_persistent(); // precincts stay after their last packet
        handle = cs.open_tile(orr_coords(0, 0));
        tile = cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile;
    }

    // Reads the packets of the tile-part in the tile's packet sequence, as
    // the sequential reader does, noting each packet's bytes.
    PacketRun& readAll()
    {
        ord_codestream_state* st = cs.get_state();
        while (st->active_tile == tile) {
            ord_resolution_state* res = nullptr;
            orr_coords idx;
            std::uint64_t* slot = tile->access_sequencer()->next_in_sequence(res, idx);
            if (slot == nullptr)
                break;
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            if (p == nullptr)
                p = ord_precinct_state::create(slot, res, idx);
            if (!p->read_next_packet_in_sequence()) {
                failed_reads++;
                break;
            }
            packet_bytes.push_back(static_cast<long>(p->last_packet_bytes));
        }
        return *this;
    }
    ~PacketRun()
    {
        ord_code_buffer_pool* pool = cs.get_state()->buf_pool;
        pool->add_ref();
        if (handle.exists())
            handle.close();
        cs.destroy();
        EXPECT_EQ(pool->get_groups_in_use(), 0);
        pool->release_ref();
    }
};

} // namespace

// Over OpenJPEG's code-streams in each progression order, with precincts,
// layers, SOP and EPH markers and every block coding mode, every packet
// parses and takes exactly the bytes that the PLT segments give it.
TEST(CodecPacketReading, EveryPacketMatchesItsPltLength)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm", rgb = dir.path() + "/rgb.ppm", deep = dir.path() + "/deep.pgm";
    writePnm(grey, 256, 256, 1);
    writePnm(rgb, 512, 384, 3);
    writePnm(deep, 256, 256, 1, 16);
    struct Case {
        const std::string* input;
        std::string options;
        bool complete = true;
    };
    std::vector<Case> cases;
    for (const char* order : { "LRCP", "RLCP", "RPCL", "PCRL", "CPRL" })
        cases.push_back({ &rgb, std::string("-p ") + order + " -r 40,20,10 -c [64,64],[32,32] -b 16,16" });
    cases.push_back({ &grey, "-r 40,20,10,5,2,1" });
    cases.push_back({ &deep, "-r 20,5,1 -SOP -EPH" });
    cases.push_back({ &rgb, "-SOP -EPH -p RPCL -c [128,128],[64,64]" });
    // OpenJPEG writes the packets of the first record only (15 of 18): the
    // tile-part then ends before the tile's last packets, without an error.
    cases.push_back({ &rgb, "-POC T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,CPRL", false });
    for (int m : { 1, 2, 4, 8, 16, 32, 63 })
        cases.push_back({ &grey, "-r 30,10 -M " + std::to_string(m) });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes s = opjCompress(dir, *c.input, c.options + " -PLT");
        ASSERT_FALSE(s.empty());
        PacketRun run(s);
        run.readAll();
        ASSERT_EQ(run.packet_bytes, run.tp.plt);
        EXPECT_EQ(run.failed_reads, c.complete ? 0 : 1);
        EXPECT_EQ(run.tile->completed_packets == run.tile->packets_to_complete, c.complete);
        long sum = 0;
        for (long v : run.packet_bytes)
            sum += v;
        EXPECT_EQ(sum, static_cast<long>(run.tp.body_end - run.tp.body_first));
    }
}

// A code-stream cut anywhere ends the packets read without an error, and
// every chain goes back to the pool.
TEST(CodecPacketReading, TruncatedStreamsEndWithoutError)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 128, 96, 3);
    Bytes s = opjCompress(dir, rgb, "-r 20,5,1 -SOP -EPH -PLT");
    ASSERT_FALSE(s.empty());
    TilePart tp = findTilePart(s);
    for (size_t cut = tp.body_first; cut < tp.body_end; cut += (tp.body_end - tp.body_first) / 37 + 1) {
        PacketRun run(s, cut);
        std::string err = errorText([&] { run.readAll(); });
        EXPECT_EQ(err, "<no error>") << "cut at " << cut;
    }
}

// The whole road from packets to samples: with no wavelet levels, every
// code-block decoded from its chain gives the samples opj_decompress writes.
TEST(CodecPacketReading, BlocksFromPacketsDecodeToOpenJpegsSamples)
{
    TempDir dir;
    std::string pgm = dir.path() + "/in.pgm";
    writeBlockTestPgm(pgm, 100, 70, 8, 5);
    for (const std::string options : { "-n 1 -b 32,32 -r 20,5,1", "-n 1 -b 16,64 -M 63 -r 8,1 -SOP -EPH" }) {
        SCOPED_TRACE(options);
        Bytes s = opjCompress(dir, pgm, options);
        ASSERT_FALSE(s.empty());
        std::string out = dir.path() + "/out.pgm";
        ASSERT_EQ(run("opj_decompress -i '" + dir.path() + "/out.j2c' -o '" + out + "' >/dev/null"), 0);
        int w = 0, h = 0;
        std::vector<int> expected = readPgm(out, w, h);
        ASSERT_EQ(w, 100);

        // Every block of the tile, opened through its subband.
        VectorSource source(s);
        orr_codestream cs;
        cs.create(&source);
        orr_tile tile = cs.open_tile(orr_coords(0, 0));
        orr_resolution res = tile.access_component(0).access_resolution();
        auto decoder = ord_block_decoder::create();
        std::vector<int> got(expected.size(), -1);
        int blocks = 0;
        int min_band = 0, num_bands = res.get_valid_band_indices(min_band);
        for (int b = min_band; b < min_band + num_bands; b++) {
            orr_subband band = res.access_subband(b);
            orr_dims valid, dims;
            band.get_valid_blocks(valid);
            band.get_dims(dims);
            orr_coords nominal, first;
            band.get_block_size(nominal, first);
            for (int by = 0; by < valid.size.y; by++)
                for (int bx = 0; bx < valid.size.x; bx++) {
                    orr_code_block* cb = band.open_block(orr_coords(valid.pos.y + by, valid.pos.x + bx));
                    int y0 = std::max(dims.pos.y, (valid.pos.y + by) * nominal.y);
                    int x0 = std::max(dims.pos.x, (valid.pos.x + bx) * nominal.x);
                    decoder->decode(cb);
                    blocks++;
                    for (int y = 0; y < cb->size.y; y++)
                        for (int x = 0; x < cb->size.x; x++) {
                            std::int32_t word = cb->sample_buffer[y * cb->size.x + x];
                            int mag = static_cast<int>(
                                (static_cast<std::uint32_t>(word) & 0x7FFFFFFFu) >> (31 - cb->K_max_prime));
                            got[static_cast<size_t>((y0 + y) * w + x0 + x)] = (word < 0 ? -mag : mag) + 128;
                        }
                    band.close_block(cb);
                }
        }
        tile.close();
        cs.destroy();
        EXPECT_GT(blocks, 4);
        EXPECT_EQ(got, expected);
    }
}

// Damaged SOP and EPH markers are errors in the normal mode, each with its
// own message; the resilient mode (expecting SOP in every packet) takes a
// damaged packet as empty and goes on from the next SOP that can be trusted,
// every later packet taking its PLT length. A marker code inside a packet body
// is an error only in the fussy mode.
TEST(CodecPacketReading, DamagedMarkersInPackets)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 64, 64, 1);
    Bytes s = opjCompress(dir, grey, "-r 20,5,1 -SOP -EPH -PLT");
    ASSERT_FALSE(s.empty());
    TilePart tp = findTilePart(s);
    // The middle of the largest packet's body (after its EPH), the third
    // packet's SOP and the first EPH after that.
    size_t largest = 0, start = tp.body_first, body = 0;
    for (size_t k = 0; k < tp.plt.size(); k++)
        if (tp.plt[k] > tp.plt[largest])
            largest = k;
    for (size_t k = 0; k < largest; k++)
        start += static_cast<size_t>(tp.plt[k]);
    size_t eph0 = start;
    while (!(s[eph0] == 0xFF && s[eph0 + 1] == 0x92))
        eph0++;
    body = (eph0 + 2 + start + static_cast<size_t>(tp.plt[largest])) / 2;
    size_t sop = tp.body_first;
    for (int n = 0; n < 2; n++)
        do
            sop++;
        while (!(s[sop] == 0xFF && s[sop + 1] == 0x91));
    size_t eph = sop;
    while (!(s[eph] == 0xFF && s[eph + 1] == 0x92))
        eph++;
    ASSERT_GT(start + static_cast<size_t>(tp.plt[largest]), eph0 + 8);
    enum Mode { NORMAL, RESILIENT, FUSSY };
    struct Case {
        size_t at;
        std::vector<std::uint8_t> values;
        Mode mode;
        const char* error; // null: no error, packets from `resume` on as PLT says
        size_t resume;
    };
    const Case cases[] = {
        { sop + 5, { 7 }, NORMAL,
            "Out-of-sequence SOP marker found while attempting to read a packet from the code-stream!\n"
            "\tFound sequence number 7, but expected 2.",
            0 },
        // A number ahead of its place inside a tile-part means lost packets,
        // even where no byte is missing: numbers a writer runs ahead jump
        // only at a later tile-part's first packet. Far ahead, it is not
        // trusted: the next SOP (packet 3) is.
        { sop + 5, { 7 }, RESILIENT, nullptr, 3 },
        { sop + 1, { 0x94 }, NORMAL,
            "Illegal marker code found while attempting to read a packet from the code-stream!\n"
            "\tIllegal marker code is ",
            0 },
        { sop + 1, { 0x94 }, RESILIENT, nullptr, 3 },
        { eph + 1, { 0x93 }, NORMAL, "Expected to find EPH marker following packet header.  Found <SOD> instead.", 0 },
        { eph + 1, { 0x93 }, RESILIENT, nullptr, 3 },
        { body, { 0xFF, 0xA0 }, NORMAL, nullptr, 0 },
        { body, { 0xFF, 0xA0 }, FUSSY, "found while reading packet body.", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Bytes damaged = s;
        std::copy(c.values.begin(), c.values.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.at));
        PacketRun run(damaged);
        if (c.mode == RESILIENT)
            run.cs.set_resilient(true);
        if (c.mode == FUSSY)
            run.cs.set_fussy();
        std::string err = errorText([&] { run.readAll(); });
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "<no error>");
        ASSERT_EQ(run.packet_bytes.size(), run.tp.plt.size());
        // The damaged precinct (third packet of each of the three layers,
        // LRCP) stays corrupt: its later packets are taken as empty too.
        std::vector<long> expected = run.tp.plt;
        if (c.mode == RESILIENT)
            for (size_t k = 2; k < expected.size(); k += expected.size() / 3)
                expected[k] = 0;
        auto from = static_cast<std::ptrdiff_t>(c.resume);
        EXPECT_EQ(std::vector<long>(run.packet_bytes.begin() + from, run.packet_bytes.end()),
            std::vector<long>(expected.begin() + from, expected.end()));
    }
}

// The packet writer against OpenJPEG's packets: the coded blocks read out
// of an OpenJPEG tile-part, stored as an encoder stores them and written
// again layer by layer (each layer's passes selected by slope), give the
// same tile-part body byte for byte, and simulation sizes every packet as
// the PLT segments do. Every block is included by the last (lossless)
// layer, so the zero bit-plane tag trees are fully known.
TEST(CodecPacketWriting, RewrittenPacketsEqualOpenJpegs)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm", grey = dir.path() + "/grey.pgm";
    writePnm(rgb, 200, 136, 3);
    writePnm(grey, 128, 128, 1, 12);
    struct Case {
        const std::string* input;
        std::string options;
    };
    std::vector<Case> cases;
    for (const char* order : { "LRCP", "RLCP", "RPCL", "PCRL", "CPRL" })
        cases.push_back({ &rgb, std::string("-p ") + order + " -r 40,10,1 -c [64,64],[32,32] -b 16,16" });
    cases.push_back({ &grey, "-r 50,20,8,3,1 -SOP -EPH -b 32,32" });
    for (int m : { 1, 4, 5, 63 })
        cases.push_back({ &grey, "-r 30,1 -M " + std::to_string(m) });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes s = opjCompress(dir, *c.input, c.options + " -PLT");
        ASSERT_FALSE(s.empty());
        // The writer's tag trees the read precincts are given (they outlive
        // the code-stream, which releases them).
        std::vector<std::vector<ord_code_block_state>> trees;
        PacketRun run(s, SIZE_MAX, true);
        std::vector<ord_precinct_state*> sequence;
        {
            ord_codestream_state* st = run.cs.get_state();
            while (st->active_tile == run.tile) {
                ord_resolution_state* res = nullptr;
                orr_coords idx;
                std::uint64_t* slot = run.tile->access_sequencer()->next_in_sequence(res, idx);
                if (slot == nullptr)
                    break;
                ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
                if (p == nullptr)
                    p = ord_precinct_state::create(slot, res, idx);
                ASSERT_TRUE(p->read_next_packet_in_sequence());
                sequence.push_back(p);
            }
        }
        ASSERT_EQ(sequence.size(), run.tp.plt.size());
        const int layers = run.tile->num_layers;

        // Each precinct's blocks move from their read chains to written ones.
        ord_code_buffer_server* server = &run.cs.get_state()->buf_servers[0];
        std::vector<ord_precinct_state*> precincts;
        for (ord_precinct_state* p : sequence)
            if (std::find(precincts.begin(), precincts.end(), p) == precincts.end())
                precincts.push_back(p);
        for (ord_precinct_state* p : precincts) {
            std::vector<std::unique_ptr<orr_code_block>> coded;
            for (ord_precinct_band& b : p->bands)
                for (int i = 0; !b.block_indices.is_empty() && i < b.block_indices.size.y * b.block_indices.size.x; i++) {
                    coded.push_back(std::make_unique<orr_code_block>());
                    if (const ord_block_data* read = p->block_data(b, i))
                        read->retrieve_data(coded.back().get(), 0xFFFF, 0);
                    if (coded.back()->num_passes == 0)
                        coded.back()->missing_msbs = 74;
                }
            // A reader keeps compact tags and records of included blocks
            // only; the writer works on full tag trees.
            p->release_blocks(server);
            for (ord_precinct_band& b : p->bands) {
                const int rows = b.block_indices.size.y, cols = b.block_indices.size.x;
                trees.emplace_back(static_cast<size_t>(ord_tag_tree::num_nodes(rows, cols)));
                ord_code_block_state* cursor = trees.back().data();
                b.blocks = ord_tag_tree::build(rows, cols, cursor);
                for (int i = 0; !b.block_indices.is_empty() && i < rows * cols; i++)
                    b.blocks[i].modes = static_cast<std::uint8_t>(p->resolution->tile_comp->modes);
            }
            p->prepare_for_writing();
            size_t k = 0;
            for (ord_precinct_band& b : p->bands)
                for (int i = 0; !b.block_indices.is_empty() && i < b.block_indices.size.y * b.block_indices.size.x; i++)
                    b.blocks[i].store_data(coded[k++].get(), server);
        }

        std::vector<std::uint16_t> thresholds;
        for (int l = 0; l < layers; l++)
            thresholds.push_back(static_cast<std::uint16_t>(65534 - l));
        std::map<ord_precinct_state*, std::vector<std::int64_t>> simulated;
        for (ord_precinct_state* p : precincts) {
            simulated[p].resize(static_cast<size_t>(layers));
            p->simulate_packets(layers, thresholds.data(), simulated[p].data());
        }
        run.tile->completed_packets = 0;
        ByteOutput out;
        std::vector<long> written;
        for (ord_precinct_state* p : sequence) {
            int l = p->num_packets_written;
            EXPECT_EQ(p->write_packet(thresholds[static_cast<size_t>(l)], false, &out, nullptr),
                simulated[p][static_cast<size_t>(l)]);
            written.push_back(static_cast<long>(simulated[p][static_cast<size_t>(l)]));
        }
        EXPECT_EQ(written, run.tp.plt);
        Bytes body(s.begin() + static_cast<std::ptrdiff_t>(run.tp.body_first),
            s.begin() + static_cast<std::ptrdiff_t>(run.tp.body_end));
        EXPECT_TRUE(out.get() == body);
        for (size_t i = 0; i < std::min(body.size(), out.get().size()); i++)
            if (body[i] != out.get()[i]) {
                ADD_FAILURE() << "first difference at " << i << ": " << int(body[i]) << " vs " << int(out.get()[i]);
                break;
            }
        for (size_t i = 0; i < written.size(); i++)
            if (written[i] != run.tp.plt[i]) {
                ADD_FAILURE() << "packet " << i << " " << written[i] << " vs " << run.tp.plt[i];
                break;
            }
    }
}
