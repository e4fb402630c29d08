#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "OneBlockStream.h"
#include "jpeg2000/codestream/ord_code_buffer_pool.h"
#include "jpeg2000/codestream/ord_code_buffer_server.h"
#include "jpeg2000/codestream/ord_codestream_state.h"
#include "jpeg2000/codestream/ord_input.h"
#include "jpeg2000/codestream/ord_packet_sequencer.h"
#include "jpeg2000/codestream/ord_precinct_state.h"
#include "jpeg2000/codestream/ord_tile_state.h"
#include "jpeg2000/codestream/ord_tile_structure.h"
#include "jpeg2000/codestream/orr_code_block.h"
#include "jpeg2000/codestream/orr_codestream.h"
#include "jpeg2000/coding/ord_block_decoder.h"
#include "jpeg2000/params/orr_params.h"

using namespace codec_test;
using codestream_test::Bytes;
using codestream_test::VectorSource;

namespace {

class BytesInput : public ord_input {
public:
    BytesInput(const Bytes& d, size_t first, size_t end) : data(d), next(first), end(end) {}

protected:
    bool load_buf() override
    {
        size_t n = std::min<size_t>(LOAD_BYTES, end - next);
        if (n == 0) {
            exhausted_ = true;
            return false;
        }
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(next), n, data_start());
        next += n;
        first_unread_ = data_start();
        first_unwritten_ = data_start() + n;
        return true;
    }

private:
    const Bytes& data;
    size_t next, end;
};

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

struct Parsed {
    std::vector<long> packet_bytes;
    std::vector<std::unique_ptr<ord_precinct_state>> precincts;
    int failed_reads = 0;
};

// A single-tile code-stream opened for reading its packets.
struct PacketRun {
    Bytes stream;
    VectorSource source;
    orr_codestream cs;
    ord_tile_state* tile = nullptr;
    ord_code_buffer_pool* pool = new ord_code_buffer_pool;
    ord_code_buffer_server server;
    Parsed parsed;
    TilePart tp;
    size_t limit = SIZE_MAX;

    PacketRun(Bytes s, size_t limit = SIZE_MAX) : stream(std::move(s)), source(stream)
    {
        server.attach(pool);
        cs.create(&source);
        // The tile-part header's segments (a POC, for one) reach the
        // parameters before the tile is built.
        tp = findTilePart(stream);
        orr_params* siz = cs.get_state()->siz;
        for (auto& [code, body] : tp.segments)
            siz->dispatch_marker_segment(code, static_cast<int>(body.size()), body.data(), 0, 0);
        siz->finalize_all(0, true);
        cs.open_tile(orr_coords(0, 0));
        tile = cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile;
        tile->next_tpart = 1;
        this->limit = limit;
    }

    // Reads every packet of the single tile-part of `stream` (cut to
    // `limit` bytes when given) in the tile's packet sequence.
    PacketRun& readAll()
    {
        BytesInput in(stream, tp.body_first, std::min(tp.body_end, limit));
        std::int64_t total = 0;
        for (ord_tile_component_state& tc : tile->comps)
            for (int r = 0; r <= tc.dwt_levels; r++)
                total += tc.resolutions[static_cast<size_t>(r)].num_precincts;
        tile->packets_to_complete = total * tile->num_layers;
        tile->completed_packets = 0;
        ord_packet_sequencer seq(tile);
        seq.init();
        ord_resolution_state* res = nullptr;
        orr_coords idx;
        int sequence = 0;
        while (std::uint64_t* slot = seq.next_in_sequence(res, idx)) {
            if (*slot == 0) {
                parsed.precincts.push_back(std::make_unique<ord_precinct_state>());
                parsed.precincts.back()->initialize(res, idx);
                *slot = reinterpret_cast<std::uint64_t>(parsed.precincts.back().get());
            }
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            if (!p->read_packet(&in, &server, sequence)) {
                parsed.failed_reads++;
                break;
            }
            parsed.packet_bytes.push_back(static_cast<long>(p->last_packet_bytes));
            sequence++;
            if (++p->num_packets_sequenced == tile->num_layers)
                p->flags |= ord_precinct_state::COMPLETE;
            tile->completed_packets++;
        }
        return *this;
    }
    ~PacketRun()
    {
        for (auto& p : parsed.precincts)
            p->release_blocks(&server);
        server.detach();
        EXPECT_EQ(pool->get_groups_in_use(), 0);
        pool->release_ref();
        cs.destroy();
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
        ASSERT_EQ(run.parsed.packet_bytes, run.tp.plt);
        EXPECT_EQ(run.parsed.failed_reads, c.complete ? 0 : 1);
        EXPECT_EQ(run.tile->completed_packets == run.tile->packets_to_complete, c.complete);
        long sum = 0;
        for (long v : run.parsed.packet_bytes)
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

        PacketRun pr(s);
        pr.readAll();
        ASSERT_EQ(pr.parsed.failed_reads, 0);
        auto decoder = ord_block_decoder::create();
        orr_code_block cb;
        std::vector<int> got(expected.size(), -1);
        int blocks = 0;
        for (auto& p : pr.parsed.precincts)
            for (ord_precinct_band& pb : p->bands) {
                const ord_dwt_node_state& band = *pb.subband;
                const orr_dims& bp = band.block_partition;
                for (int r = 0; r < pb.block_indices.size.y; r++)
                    for (int c = 0; c < pb.block_indices.size.x; c++) {
                        int y0 = std::max(bp.pos.y + (pb.block_indices.pos.y + r) * bp.size.y, band.dims.pos.y);
                        int x0 = std::max(bp.pos.x + (pb.block_indices.pos.x + c) * bp.size.x, band.dims.pos.x);
                        int y1 = std::min(bp.pos.y + (pb.block_indices.pos.y + r + 1) * bp.size.y,
                            band.dims.pos.y + band.dims.size.y);
                        int x1 = std::min(bp.pos.x + (pb.block_indices.pos.x + c + 1) * bp.size.x,
                            band.dims.pos.x + band.dims.size.x);
                        const ord_code_block_state& blk = pb.blocks[r * pb.block_indices.size.x + c];
                        blk.retrieve_data(&cb, pr.tile->num_layers, 0);
                        cb.size = orr_coords(y1 - y0, x1 - x0);
                        cb.region = orr_dims(orr_coords(0, 0), cb.size);
                        cb.modes = pr.tile->comps[0].modes;
                        cb.orientation = 0;
                        cb.K_max_prime = band.magnitude_bits_with_roi;
                        decoder->decode(&cb);
                        blocks++;
                        for (int y = 0; y < cb.size.y; y++)
                            for (int x = 0; x < cb.size.x; x++) {
                                std::int32_t word = cb.sample_buffer[y * cb.size.x + x];
                                int mag = static_cast<int>(
                                    (static_cast<std::uint32_t>(word) & 0x7FFFFFFFu) >> (31 - cb.K_max_prime));
                                got[static_cast<size_t>((y0 + y) * w + x0 + x)] = (word < 0 ? -mag : mag) + 128;
                            }
                    }
            }
        EXPECT_GT(blocks, 4);
        EXPECT_EQ(got, expected);
    }
}

// Damaged SOP and EPH markers are errors outside the resilient mode, each
// with its own message.
TEST(CodecPacketReading, DamagedMarkersInPacketsAreErrors)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 64, 64, 1);
    Bytes s = opjCompress(dir, grey, "-r 20,5,1 -SOP -EPH");
    ASSERT_FALSE(s.empty());
    TilePart tp = findTilePart(s);
    // The third packet's SOP and the first EPH after it.
    size_t sop = tp.body_first;
    for (int n = 0; n < 2; n++)
        do
            sop++;
        while (!(s[sop] == 0xFF && s[sop + 1] == 0x91));
    size_t eph = sop;
    while (!(s[eph] == 0xFF && s[eph + 1] == 0x92))
        eph++;
    struct Case {
        size_t at;
        std::uint8_t value;
        const char* error;
    };
    const Case cases[] = {
        { sop + 5, 7, "Out-of-sequence SOP marker found while attempting to read a packet from the code-stream!\n"
                      "\tFound sequence number 7, but expected 2." },
        { sop + 1, 0x94, "Illegal marker code found while attempting to read a packet from the code-stream!\n"
                         "\tIllegal marker code is " },
        { eph + 1, 0x93, "Expected to find EPH marker following packet header.  Found <SOD> instead." },
    };
    for (const Case& c : cases) {
        Bytes damaged = s;
        damaged[c.at] = c.value;
        PacketRun run(damaged);
        std::string err = errorText([&] { run.readAll(); });
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}
