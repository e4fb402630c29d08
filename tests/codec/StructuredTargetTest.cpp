// Code-streams written to a structured target: the main header, each tile's
// header and each precinct's packets come as pieces, each between its own
// hooks. The pieces equal the data-bins cut from the sequential code-stream
// of the same encode by its packet lengths (PLT); read through a cache of the
// pieces our decoder gives the image back, and so does opj_decompress on the
// pieces put back in sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "EncodeSupport.h"
#include "J2kDecodeSupport.h"
#include "Jp2TestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/orr_compressed_source.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/siz_params.h"
#include "orr/mct/orr_multi_analysis.h"

using namespace codec_test;

namespace {

struct PrecinctPiece {
    Bytes bytes;
    std::vector<std::int64_t> lengths;
};

// A structured target that keeps every piece and notes each misuse of its
// hooks: a piece started inside another, ended as another kind or with
// another packet count, given twice, bytes outside any piece, and packet
// lengths that do not add up to the precinct's bytes.
class PieceTarget : public orr_compressed_target {
public:
    int get_capabilities() override { return ORR_TARGET_CAP_STRUCTURED; }
    void start_main_header() override { start("main"); }
    void end_main_header() override
    {
        end("main");
        if (!main.empty() || main_seen)
            faults.push_back("main header twice");
        main_seen = true;
        main = current_;
    }
    void start_tile_header(int tnum) override { start("tile " + std::to_string(tnum)); }
    void end_tile_header(int tnum) override
    {
        end("tile " + std::to_string(tnum));
        if (!tiles.emplace(tnum, current_).second)
            faults.push_back("tile header twice: " + std::to_string(tnum));
    }
    void start_precinct(std::int64_t id, int num_packets) override
    {
        start("precinct " + std::to_string(id) + " of " + std::to_string(num_packets));
        id_ = id;
    }
    void end_precinct(int num_packets, const std::int64_t* lengths) override
    {
        end("precinct " + std::to_string(id_) + " of " + std::to_string(num_packets));
        PrecinctPiece piece { current_, std::vector<std::int64_t>(lengths, lengths + num_packets) };
        std::int64_t sum = 0;
        for (std::int64_t l : piece.lengths)
            sum += l;
        if (sum != static_cast<std::int64_t>(piece.bytes.size()))
            faults.push_back("lengths of precinct " + std::to_string(id_) + " do not add up");
        if (!precincts.emplace(id_, piece).second)
            faults.push_back("precinct twice: " + std::to_string(id_));
    }
    bool write(const std::uint8_t* buf, int n) override
    {
        if (open_.empty())
            stray_bytes += n;
        else
            current_.insert(current_.end(), buf, buf + n);
        return true;
    }

    Bytes main;
    bool main_seen = false;
    std::map<int, Bytes> tiles;
    std::map<std::int64_t, PrecinctPiece> precincts;
    std::vector<std::string> faults;
    int stray_bytes = 0;

private:
    void start(const std::string& what)
    {
        if (!open_.empty())
            faults.push_back(what + " started inside " + open_);
        open_ = what;
        current_.clear();
    }
    void end(const std::string& what)
    {
        if (open_ != what)
            faults.push_back(what + " ended while " + (open_.empty() ? "nothing" : open_) + " was open");
        open_.clear();
    }
    std::string open_;
    Bytes current_;
    std::int64_t id_ = -1;
};

// The precincts of each tile, component and resolution (by tile number).
using PrecinctCounts = std::map<int, std::vector<std::vector<int>>>;

struct Encode {
    std::vector<std::string> attributes;
    int layers;
    // Called once every block is coded, before the flush.
    std::function<void(orr_codestream&)> before_flush = nullptr;
    // Automatic flushing by the incremental triggers (first, interval).
    int incr_first = 0, incr_interval = 0;
    // Called as row `row` of component 0 of a tile is pushed.
    std::function<void(int row)> row_pushed = nullptr;
    // The code-stream is restarted over this target and written again.
    orr_compressed_target* restart_to = nullptr;
};

// Codes `im` losslessly in `e.layers` layers cut at fixed slope thresholds
// (so that any two targets get the same packets) and writes it to `target`.
void encode(const Image& im, const Encode& e, orr_compressed_target& target, PrecinctCounts* counts = nullptr)
{
    siz_params siz;
    setImageSiz(siz, im.width, im.height, std::vector<int>(static_cast<size_t>(im.comps), 8));
    parseSizAttributes(siz, e.attributes);
    siz.finalize(false);
    orr_codestream cs;
    DestroyGuard guard { cs };
    cs.create(&siz, &target);
    for (const std::string& a : { std::string("Clevels=2"), std::string("Creversible=yes"),
             "Clayers=" + std::to_string(e.layers) })
        EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a.c_str())) << a;
    parseCodingAttributes(cs.access_siz(), e.attributes);
    std::vector<std::int64_t> bytes(static_cast<size_t>(e.layers), 0);
    std::vector<std::uint16_t> thresholds(static_cast<size_t>(e.layers), 0);
    for (int l = 0; l + 1 < e.layers; l++)
        thresholds[static_cast<size_t>(l)] = static_cast<std::uint16_t>(60000 - 8000 * l);
    if (e.restart_to != nullptr)
        cs.enable_restart();
    if (e.incr_first > 0)
        cs.auto_flush(1 << 30, 1 << 30, e.incr_first, e.incr_interval, bytes.data(), e.layers, thresholds.data());

    for (orr_compressed_target* restarted : { &target, e.restart_to }) {
        if (restarted == nullptr)
            break;
        if (restarted != &target)
            cs.restart(restarted);
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        for (int ty = tiles.pos.y; ty < tiles.pos.y + tiles.size.y; ty++)
            for (int tx = tiles.pos.x; tx < tiles.pos.x + tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(ty, tx));
                if (counts != nullptr && restarted == &target) {
                    auto& per_comp = (*counts)[tile.get_tnum()];
                    for (int c = 0; c < im.comps; c++) {
                        orr_tile_component tc = tile.access_component(c);
                        per_comp.emplace_back();
                        for (int r = 0; r < tc.get_num_resolutions(); r++) {
                            orr_dims p;
                            tc.access_resolution(r).get_valid_precincts(p);
                            per_comp.back().push_back(p.size.y * p.size.x);
                        }
                    }
                }
                orr_multi_analysis fwd;
                fwd.create(cs, tile);
                std::vector<orr_dims> dims(static_cast<size_t>(im.comps));
                for (int c = 0; c < im.comps; c++)
                    cs.get_tile_dims(orr_coords(ty, tx), c, dims[static_cast<size_t>(c)], true);
                pushTileRows(fwd, dims, [&](int c, int row, int x) {
                    const orr_dims& d = dims[static_cast<size_t>(c)];
                    if (c == 0 && x == 0 && e.row_pushed)
                        e.row_pushed(row);
                    return im.planes[static_cast<size_t>(c)][static_cast<size_t>((d.pos.y + row) * im.width + d.pos.x + x)]
                        - 128;
                });
                fwd.destroy();
                tile.close();
            }
        if (e.before_flush)
            e.before_flush(cs);
        cs.flush(bytes.data(), e.layers, thresholds.data(), true, false, 0.0, nullptr, 2);
    }
}

std::uint32_t be16At(const Bytes& b, size_t at)
{
    return (std::uint32_t(b[at]) << 8) | b[at + 1];
}
std::uint32_t be32At(const Bytes& b, size_t at)
{
    return (be16At(b, at) << 16) | be16At(b, at + 2);
}

// The unique identifier of precinct k of resolution r, component c, of tile
// `tnum`: the precincts of the lower resolutions first, interleaved over
// components and then tiles.
std::int64_t precinctId(const PrecinctCounts& counts, int tnum, int c, int r, int k)
{
    const auto& res = counts.at(tnum)[static_cast<size_t>(c)];
    std::int64_t seq = k;
    for (int q = 0; q < r; q++)
        seq += res[static_cast<size_t>(q)];
    const std::int64_t comps = static_cast<std::int64_t>(counts.at(tnum).size());
    return (seq * comps + c) * static_cast<std::int64_t>(counts.size()) + tnum;
}

// Calls `f(id, layer)` for each packet of tile `tnum` in the progression
// order `order` (LRCP or RLCP).
void forEachPacket(const PrecinctCounts& counts, int tnum, int layers, const std::string& order,
    const std::function<void(std::int64_t, int)>& f)
{
    const auto& comps = counts.at(tnum);
    int resolutions = 0;
    for (const auto& r : comps)
        resolutions = std::max(resolutions, static_cast<int>(r.size()));
    auto at_layer_res = [&](int l, int r) {
        for (int c = 0; c < static_cast<int>(comps.size()); c++)
            if (r < static_cast<int>(comps[static_cast<size_t>(c)].size()))
                for (int k = 0; k < comps[static_cast<size_t>(c)][static_cast<size_t>(r)]; k++)
                    f(precinctId(counts, tnum, c, r, k), l);
    };
    if (order == "LRCP") {
        for (int l = 0; l < layers; l++)
            for (int r = 0; r < resolutions; r++)
                at_layer_res(l, r);
    } else {
        for (int r = 0; r < resolutions; r++)
            for (int l = 0; l < layers; l++)
                at_layer_res(l, r);
    }
}

// A sequential code-stream of one tile-part per tile with PLT, cut into the
// pieces a structured target gets: the main header up to the first SOT, each
// tile-part's header segments but PLT, each precinct's packets.
void cutIntoPieces(const Bytes& cs, const PrecinctCounts& counts, int layers, const std::string& order,
    PieceTarget& pieces)
{
    size_t at = 2;
    while (be16At(cs, at) != 0xFF90)
        at += 2 + be16At(cs, at + 2);
    pieces.main.assign(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(at));
    while (at + 12 <= cs.size() && be16At(cs, at) == 0xFF90) {
        const int tnum = static_cast<int>(be16At(cs, at + 4));
        const size_t end = at + be32At(cs, at + 6);
        std::vector<std::int64_t> lengths;
        Bytes& header = pieces.tiles[tnum];
        size_t p = at + 12;
        for (; be16At(cs, p) != 0xFF93; p += 2 + be16At(cs, p + 2)) {
            const size_t seg_end = p + 2 + be16At(cs, p + 2);
            if (be16At(cs, p) != 0xFF58) {
                header.insert(header.end(), cs.begin() + static_cast<std::ptrdiff_t>(p),
                    cs.begin() + static_cast<std::ptrdiff_t>(seg_end));
                continue;
            }
            std::int64_t value = 0;
            for (size_t q = p + 5; q < seg_end; q++) {
                value = (value << 7) | (cs[q] & 0x7F);
                if (!(cs[q] & 0x80)) {
                    lengths.push_back(value);
                    value = 0;
                }
            }
        }
        p += 2;
        size_t next = 0;
        forEachPacket(counts, tnum, layers, order, [&](std::int64_t id, int) {
            ASSERT_LT(next, lengths.size());
            PrecinctPiece& piece = pieces.precincts[id];
            const size_t len = static_cast<size_t>(lengths[next++]);
            piece.lengths.push_back(static_cast<std::int64_t>(len));
            piece.bytes.insert(piece.bytes.end(), cs.begin() + static_cast<std::ptrdiff_t>(p),
                cs.begin() + static_cast<std::ptrdiff_t>(p + len));
            p += len;
        });
        EXPECT_EQ(next, lengths.size());
        EXPECT_EQ(p, end);
        at = end;
    }
}

// The pieces put back in sequence: one tile-part per tile, then EOC.
Bytes reassemble(const PieceTarget& pieces, const PrecinctCounts& counts, int layers, const std::string& order)
{
    Bytes out = pieces.main;
    for (const auto& [tnum, header] : pieces.tiles) {
        Bytes packets;
        std::map<std::int64_t, size_t> used;
        forEachPacket(counts, tnum, layers, order, [&](std::int64_t id, int l) {
            const PrecinctPiece& piece = pieces.precincts.at(id);
            const size_t len = static_cast<size_t>(piece.lengths.at(static_cast<size_t>(l)));
            const size_t from = used[id];
            packets.insert(packets.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                piece.bytes.begin() + static_cast<std::ptrdiff_t>(from + len));
            used[id] = from + len;
        });
        const std::uint32_t psot = static_cast<std::uint32_t>(12 + header.size() + 2 + packets.size());
        Bytes sot = cat({ be16(0xFF90), be16(10), be16(static_cast<std::uint32_t>(tnum)), be32(psot), { 0, 1 } });
        out.insert(out.end(), sot.begin(), sot.end());
        out.insert(out.end(), header.begin(), header.end());
        Bytes sod = be16(0xFF93);
        out.insert(out.end(), sod.begin(), sod.end());
        out.insert(out.end(), packets.begin(), packets.end());
    }
    Bytes eoc = be16(0xFFD9);
    out.insert(out.end(), eoc.begin(), eoc.end());
    return out;
}

// A cache of the pieces as a compressed source: the main header is read in
// sequence, tile headers and precincts by selection.
class PieceSource : public orr_compressed_source {
public:
    explicit PieceSource(const PieceTarget& pieces) : pieces_(pieces), bin_(&pieces.main) {}
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_CACHED; }
    int read(std::uint8_t* buf, int n) override
    {
        const int k = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), bin_->size() - pos_));
        if (k > 0)
            std::memcpy(buf, bin_->data() + pos_, static_cast<size_t>(k));
        pos_ += static_cast<size_t>(k);
        return k;
    }
    bool seek(std::int64_t) override { return false; }
    std::int64_t get_pos() override { return static_cast<std::int64_t>(pos_); }
    bool select_tile_header(int tnum, int) override
    {
        auto it = pieces_.tiles.find(tnum);
        return it != pieces_.tiles.end() && select(&it->second);
    }
    bool select_precinct(std::int64_t id) override
    {
        auto it = pieces_.precincts.find(id);
        return select(it != pieces_.precincts.end() ? &it->second.bytes : &empty_);
    }

private:
    bool select(const Bytes* bin)
    {
        bin_ = bin;
        pos_ = 0;
        return true;
    }
    const PieceTarget& pieces_;
    const Bytes empty_;
    const Bytes* bin_;
    size_t pos_ = 0;
};

Image testImage()
{
    return makeImage(77, 61, 3, 5, Wave { 4, 0.09, 0.06, 12 });
}

} // namespace

// The pieces equal the data-bins of the sequential stream of the same encode;
// the header estimate made before the flush covers the headers written; the
// pieces decode to the image through a cache in our decoder and, back in
// sequence, in opj_decompress.
TEST(CodecStructuredTarget, PiecesAreTheDataBinsOfTheSequentialStream)
{
    TempDir dir;
    const Image im = testImage();
    const struct {
        std::vector<std::string> attributes;
        int layers;
        const char* order;
    } cases[] = {
        // Four tiles, one precinct per resolution; tiles 1 and 3 have
        // headers of their own.
        { { "Stiles={32,40}", "Corder=LRCP", "Cuse_eph:T1=yes", "Clevels:T3=1", "Cblk={16,16}" }, 3, "LRCP" },
        // Several precincts per resolution, EPH, modes.
        { { "Stiles={40,48}", "Corder=LRCP", "Cprecincts={16,16}", "Cblk={8,8}", "Cuse_eph=yes",
              "Cmodes=RESTART|CAUSAL" },
            2, "LRCP" },
        { { "Corder=RLCP", "Cprecincts={16,16},{8,8}", "Cblk={8,8}" }, 4, "RLCP" },
        // SOP numbers give each packet's place in its tile's sequence, not
        // the order precincts are handed over in.
        { { "Corder=RLCP", "Cprecincts={16,16},{8,8}", "Cblk={8,8}", "Cuse_sop=yes" }, 3, "RLCP" },
        { { "Stiles={40,48}", "Corder=LRCP", "Cprecincts={16,16}", "Cblk={8,8}", "Cuse_sop=yes",
              "Cuse_eph=yes" },
            2, "LRCP" },
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& a : c.attributes)
            name += a + " ";
        SCOPED_TRACE(name);
        MemoryTarget sequential;
        PrecinctCounts counts;
        std::vector<std::string> with_plt = c.attributes;
        with_plt.push_back("ORGgen_plt=yes");
        ASSERT_EQ(errorText([&] { encode(im, { with_plt, c.layers }, sequential, &counts); }), "<no error>");
        PieceTarget expected;
        cutIntoPieces(sequential.bytes, counts, c.layers, c.order, expected);

        PieceTarget pieces;
        std::int64_t estimate = -1;
        Encode e { c.attributes, c.layers };
        e.before_flush = [&](orr_codestream& cs) { estimate = cs.get_state()->header_size_estimate(); };
        ASSERT_EQ(errorText([&] { encode(im, e, pieces); }), "<no error>");
        EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();
        EXPECT_EQ(pieces.stray_bytes, 0);

        EXPECT_TRUE(pieces.main == expected.main);
        EXPECT_TRUE(pieces.tiles == expected.tiles);
        ASSERT_EQ(pieces.precincts.size(), expected.precincts.size());
        for (const auto& [id, piece] : expected.precincts) {
            auto got = pieces.precincts.find(id);
            ASSERT_NE(got, pieces.precincts.end()) << "precinct " << id;
            EXPECT_TRUE(got->second.bytes == piece.bytes) << "precinct " << id;
            EXPECT_EQ(got->second.lengths, piece.lengths) << "precinct " << id;
        }

        std::int64_t headers = static_cast<std::int64_t>(pieces.main.size());
        for (const auto& t : pieces.tiles)
            headers += static_cast<std::int64_t>(t.second.size());
        EXPECT_GE(estimate, headers);
        EXPECT_LE(estimate, headers + 64);

        const Bytes stream = reassemble(pieces, counts, c.layers, c.order);
        const std::vector<std::vector<int>> opj = opjDecodePlanes(dir, stream, im.comps);
        ASSERT_EQ(opj.size(), static_cast<size_t>(im.comps));
        for (int k = 0; k < im.comps; k++)
            EXPECT_TRUE(opj[static_cast<size_t>(k)] == im.planes[static_cast<size_t>(k)]) << "component " << k;
        // Our sequential reader checks SOP numbers against the sequence.
        DecodeResult rebuilt;
        ASSERT_EQ(errorText([&] { rebuilt = decodeCodestream(stream.data(), stream.size(), DecodeOptions()); }),
            "<no error>");
        ASSERT_EQ(rebuilt.planes.size(), static_cast<size_t>(im.comps));
        for (int k = 0; k < im.comps; k++) {
            const Plane& p = rebuilt.planes[static_cast<size_t>(k)];
            EXPECT_TRUE(std::vector<int>(p.samples.begin(), p.samples.end()) == im.planes[static_cast<size_t>(k)])
                << "component " << k;
        }

        PieceSource source(pieces);
        DecodeResult ours;
        ASSERT_EQ(errorText([&] { ours = decodeSource(source, DecodeOptions()); }), "<no error>");
        ASSERT_EQ(ours.planes.size(), static_cast<size_t>(im.comps));
        for (int k = 0; k < im.comps; k++) {
            const Plane& p = ours.planes[static_cast<size_t>(k)];
            EXPECT_TRUE(std::vector<int>(p.samples.begin(), p.samples.end()) == im.planes[static_cast<size_t>(k)])
                << "component " << k;
        }
    }
}

// Automatic flushing by the incremental triggers hands precincts to a
// structured target while coding goes on, even in a layer-dominant order
// (whose sequential stream must wait for every precinct of the first layer);
// the pieces are those of a single flush at the end.
TEST(CodecStructuredTarget, IncrementalFlushingHandsOverPrecinctsAsTheyAreCoded)
{
    const Image im = testImage();
    const std::vector<std::string> attributes { "Corder=LRCP", "Cprecincts={16,16}", "Cblk={8,8}" };
    PieceTarget once;
    ASSERT_EQ(errorText([&] { encode(im, { attributes, 2 }, once); }), "<no error>");

    PieceTarget pieces;
    size_t halfway = 0, before_last_flush = 0;
    bool ready = false;
    Encode e { attributes, 2, nullptr, 4, 4 };
    e.row_pushed = [&](int row) {
        if (row == im.height / 2)
            halfway = pieces.precincts.size();
    };
    e.before_flush = [&](orr_codestream& cs) {
        before_last_flush = pieces.precincts.size();
        ready = cs.ready_for_flush();
    };
    ASSERT_EQ(errorText([&] { encode(im, e, pieces); }), "<no error>");
    EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();
    EXPECT_GT(halfway, 0u);
    EXPECT_LT(halfway, once.precincts.size());
    // Ready for a flush exactly while some precinct has not gone out.
    EXPECT_EQ(ready, before_last_flush < once.precincts.size());
    EXPECT_TRUE(pieces.main == once.main);
    EXPECT_TRUE(pieces.tiles == once.tiles);
    ASSERT_EQ(pieces.precincts.size(), once.precincts.size());
    for (const auto& [id, piece] : once.precincts) {
        EXPECT_TRUE(pieces.precincts[id].bytes == piece.bytes) << "precinct " << id;
    }
}

// Restarting a code-stream over a target of the other kind writes what a
// fresh code-stream over that target would.
TEST(CodecStructuredTarget, RestartSwitchesBetweenTargetKinds)
{
    const Image im = testImage();
    const std::vector<std::string> attributes { "Stiles={32,40}", "Corder=RPCL", "Cprecincts={16,16}" };
    PieceTarget fresh_pieces, pieces;
    MemoryTarget fresh_stream, stream;
    ASSERT_EQ(errorText([&] { encode(im, { attributes, 2 }, fresh_pieces); }), "<no error>");
    ASSERT_EQ(errorText([&] { encode(im, { attributes, 2 }, fresh_stream); }), "<no error>");

    MemoryTarget first_stream;
    Encode to_pieces { attributes, 2 };
    to_pieces.restart_to = &pieces;
    ASSERT_EQ(errorText([&] { encode(im, to_pieces, first_stream); }), "<no error>");
    EXPECT_TRUE(first_stream.bytes == fresh_stream.bytes);
    EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();
    EXPECT_TRUE(pieces.main == fresh_pieces.main);
    EXPECT_TRUE(pieces.tiles == fresh_pieces.tiles);
    ASSERT_EQ(pieces.precincts.size(), fresh_pieces.precincts.size());
    for (const auto& [id, piece] : fresh_pieces.precincts) {
        EXPECT_TRUE(pieces.precincts[id].bytes == piece.bytes) << "precinct " << id;
    }

    PieceTarget first_pieces;
    Encode to_stream { attributes, 2 };
    to_stream.restart_to = &stream;
    ASSERT_EQ(errorText([&] { encode(im, to_stream, first_pieces); }), "<no error>");
    EXPECT_TRUE(stream.bytes == fresh_stream.bytes);
}
