// Code-streams written in fragments: each fragment a tile-aligned part of the
// image coded by its own code-stream object; joined in order they form one
// code-stream that opj_decompress and our decoder read exactly, and that
// equals a single encode when the fragments follow the tile order. Also
// decomposition structures written without table indices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "EncodeSupport.h"
#include "Jp2TestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/packets/orr_precinct.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_output.h"
#include "orr/params/siz_params.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/samples/orr_sample_line.h"

using namespace codec_test;

namespace {

constexpr int W = 75, H = 61;

std::vector<std::vector<int>> makeImage()
{
    std::mt19937 rng(17);
    std::vector<std::vector<int>> planes(3, std::vector<int>(static_cast<size_t>(W * H)));
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < W * H; i++)
            planes[size_t(c)][size_t(i)]
                = std::clamp(static_cast<int>(120 + 80 * std::sin((i % W + 5 * c) * 0.1) * std::cos(i / W * 0.07))
                        + static_cast<int>(rng() % 15) - 7,
                    0, 255);
    return planes;
}

// Codes the tiles of `fragment` (the whole image when null) losslessly and
// writes them in two layers: the first sized to a byte target, or cut at
// the slope threshold `thresholds[0]` when that is not 0; `thresholds` gets
// the thresholds used, `last` whether the code-stream called it the last
// fragment.
std::vector<std::uint8_t> encodeFragment(const std::vector<std::vector<int>>& im, const orr_dims* fragment,
    int tiles_before, std::uint16_t* thresholds = nullptr, const std::vector<std::string>& extra = {},
    bool* last = nullptr)
{
    siz_params siz;
    for (const char* a : { "Ssize={66,82}", "Scomponents=3", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}",
             "Stiles={24,32}", "Stile_origin={3,5}", "Sorigin={5,7}" })
        EXPECT_TRUE(siz.parse_attribute_string(a)) << a;
    siz.finalize(false);
    MemoryTarget target;
    orr_codestream cs;
    DestroyGuard guard { cs };
    cs.create(&siz, &target, fragment, tiles_before, 0);
    if (last != nullptr)
        *last = cs.is_last_fragment();
    for (const char* a : { "Clevels=2", "Creversible=yes", "Cycc=yes", "Cblk={8,8}", "Corder=RPCL", "Clayers=2" })
        EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a)) << a;
    for (const std::string& a : extra)
        EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a.c_str())) << a;
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    for (int ty = tiles.pos.y; ty < tiles.pos.y + tiles.size.y; ty++)
        for (int tx = tiles.pos.x; tx < tiles.pos.x + tiles.size.x; tx++) {
            orr_tile tile = cs.open_tile(orr_coords(ty, tx));
            orr_multi_analysis fwd;
            fwd.create(cs, tile);
            std::vector<orr_dims> dims(3);
            for (int c = 0; c < 3; c++)
                cs.get_tile_dims(orr_coords(ty, tx), c, dims[size_t(c)], true);
            pushTileRows(fwd, dims, [&](int c, int row, int x) {
                // Image rows start at the canvas origin (5, 7).
                const orr_dims& d = dims[size_t(c)];
                const int y = d.pos.y - 5 + row;
                return im[size_t(c)][size_t(y * W + d.pos.x - 7 + x)] - 128;
            });
            fwd.destroy();
            tile.close();
        }
    std::int64_t layer_bytes[2] = { 900, 0 };
    std::uint16_t own[2] = { 0, 0 };
    cs.flush(layer_bytes, 2, thresholds ? thresholds : own, true, false, 0.0, nullptr, 2 * (thresholds && thresholds[0]));
    return target.bytes;
}

std::vector<std::vector<int>> ourDecode(const std::vector<std::uint8_t>& bytes)
{
    DecodeResult r = decodeCodestream(bytes.data(), bytes.size(), DecodeOptions());
    std::vector<std::vector<int>> planes;
    for (const Plane& p : r.planes)
        planes.emplace_back(p.samples.begin(), p.samples.end());
    return planes;
}

} // namespace

// The canvas runs from (5, 7) to (66, 82); tiles of 24 x 32 from (3, 5)
// give tile rows at y = 27, 51 and tile columns at x = 37, 69: 3 x 3 tiles.
TEST(CodecCodestreamFragments, JoinedFragmentsFormTheCodestream)
{
    const std::vector<std::vector<int>> im = makeImage();
    std::vector<std::uint8_t> whole;
    std::uint16_t thresholds[2] = { 0, 0 };
    ASSERT_EQ(errorText([&] { whole = encodeFragment(im, nullptr, 0, thresholds); }), "<no error>");
    ASSERT_NE(thresholds[0], 0);
    TempDir dir;
    ASSERT_EQ(opjDecodePlanes(dir, whole, 3, W * H), im);

    struct Case {
        const char* name;
        std::vector<orr_dims> fragments; // (y, x) position, (height, width) size
        bool in_tile_order;
    };
    const Case cases[] = {
        // Regions reaching outside the image are clipped to it.
        { "tile rows", { orr_dims({ 0, 0 }, { 27, 100 }), orr_dims({ 27, 0 }, { 100, 100 }) }, true },
        { "single tiles of the first row, then the rest",
            { orr_dims({ 5, 7 }, { 22, 30 }), orr_dims({ 5, 37 }, { 22, 32 }), orr_dims({ 5, 69 }, { 22, 13 }),
                orr_dims({ 27, 7 }, { 39, 75 }) },
            true },
        { "tile columns", { orr_dims({ 5, 7 }, { 61, 62 }), orr_dims({ 5, 69 }, { 61, 13 }) }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> joined;
        int tiles_before = 0;
        for (const orr_dims& f : c.fragments) {
            std::vector<std::uint8_t> piece;
            std::uint16_t same[2] = { thresholds[0], thresholds[1] };
            bool last = false;
            ASSERT_EQ(errorText([&] { piece = encodeFragment(im, &f, tiles_before, same, {}, &last); }), "<no error>");
            // Nothing but the first starts with SOC; nothing but the last
            // ends with EOC.
            ASSERT_GE(piece.size(), 2u);
            EXPECT_EQ(last, &f == &c.fragments.back());
            EXPECT_EQ(piece[0] == 0xFF && piece[1] == 0x4F, tiles_before == 0);
            EXPECT_EQ(piece[piece.size() - 2] == 0xFF && piece.back() == 0xD9, &f == &c.fragments.back());
            joined.insert(joined.end(), piece.begin(), piece.end());
            orr_dims clipped = f;
            const int y0 = std::max(f.pos.y, 5), x0 = std::max(f.pos.x, 7);
            const int y1 = std::min(f.pos.y + f.size.y, 66), x1 = std::min(f.pos.x + f.size.x, 82);
            clipped = orr_dims({ y0, x0 }, { y1 - y0, x1 - x0 });
            tiles_before += ((clipped.pos.y + clipped.size.y - 3 + 23) / 24 - (clipped.pos.y - 3) / 24)
                * ((clipped.pos.x + clipped.size.x - 5 + 31) / 32 - (clipped.pos.x - 5) / 32);
        }
        EXPECT_EQ(tiles_before, 9);
        if (c.in_tile_order) {
            EXPECT_TRUE(joined == whole);
        }
        EXPECT_EQ(opjDecodePlanes(dir, joined, 3, W * H), im);
        std::vector<std::vector<int>> ours;
        ASSERT_EQ(errorText([&] { ours = ourDecode(joined); }), "<no error>");
        EXPECT_EQ(ours, im);
    }
}

TEST(CodecCodestreamFragments, BadFragmentRegionsAreRefused)
{
    const std::vector<std::vector<int>> im = makeImage();
    const std::string prefix = "The fragment region supplied to `orr_codestream::create' ";
    struct Case {
        orr_dims region;
        int tiles_before;
        std::string error;
    };
    const Case cases[] = {
        { orr_dims({ 5, 8 }, { 22, 29 }), 0,
            prefix + "is not correctly aligned with its left and upper edges on a tile boundary (or the image boundary)." },
        { orr_dims({ 5, 7 }, { 21, 30 }), 0,
            prefix + "is not correctly aligned with its right and lower edges on a tile boundary (or the image boundary)." },
        { orr_dims({ 100, 7 }, { 20, 30 }), 0, prefix + "is empty." },
        { orr_dims({ 27, 7 }, { 39, 75 }), 4,
            prefix + "represents too many tiles, allowing for the number of tiles indicated for previously generated "
                     "fragments." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorText([&] { encodeFragment(im, &c.region, c.tiles_before); }), "Orrery Core Error:\n" + c.error);
    }
}

// Decomposition structures given without DFS/ADS table indices: the writer
// assigns them and writes the tables, and our decoder (the only one that
// reads these structures) gets the image back exactly.
TEST(CodecCodestreamWriting, StructuresWithoutTableIndicesRoundTrip)
{
    const std::vector<std::vector<int>> im = makeImage();
    const std::vector<std::vector<std::string>> cases = {
        { "Cdecomp=H(-),B(-:-:-)" },
        { "Cdecomp=B(H--:H--:H--),B(-:-:-)" },
        { "Cdecomp:C1=V(-),B(-:-:-)", "Cdecomp:C2=V(-),B(-:-:-)" },
    };
    for (const auto& settings : cases) {
        SCOPED_TRACE(settings[0]);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(errorText([&] { bytes = encodeFragment(im, nullptr, 0, nullptr, settings); }), "<no error>");
        std::vector<std::vector<int>> ours;
        ASSERT_EQ(errorText([&] { ours = ourDecode(bytes); }), "<no error>");
        EXPECT_EQ(ours, im);
    }
}

namespace {

// Pushes a grey image through the forward transforms of the open tile.
void codeTile(orr_codestream cs, orr_tile tile, const std::vector<int>& grey, int w, int h)
{
    orr_multi_analysis fwd;
    fwd.create(cs, tile);
    for (int y = 0; y < h; y++) {
        orr_sample_line* l = fwd.exchange_line(0, false);
        ASSERT_NE(l, nullptr);
        for (int x = 0; x < w; x++) {
            const int v = grey[size_t(y * w + x)] - 128;
            if (l->get_buf16())
                l->get_buf16()[x] = static_cast<std::int16_t>(v);
            else
                l->get_buf32()[x] = v;
        }
        fwd.exchange_line(0, true);
    }
    fwd.destroy();
}

} // namespace

// An interchange code-stream codes the same blocks as an output one; the
// packets its precincts generate, resolution by resolution, are the body of
// the output code-stream's single tile-part (one precinct per resolution,
// resolution-major order), and a precinct restarted with its first layer
// skipped gives the packets of the later layers alone.
TEST(CodecCodestreamWriting, InterchangePrecinctsGiveTheTilesPackets)
{
    const int w = 40, h = 36;
    const std::vector<int> grey = makeImage()[0];
    const std::vector<const char*> coding = { "Clevels=2", "Creversible=yes", "Cblk={8,8}", "Clayers=2", "Corder=RLCP" };
    auto sizOf = [&](siz_params& siz) {
        for (const char* a : { "Ssize={36,40}", "Scomponents=1", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}" })
            EXPECT_TRUE(siz.parse_attribute_string(a)) << a;
        siz.finalize(false);
    };
    std::vector<int> image(size_t(w * h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image[size_t(y * w + x)] = grey[size_t(y * W + x)];

    // The output form, with the layer thresholds it chose.
    std::vector<std::uint8_t> stream;
    std::uint16_t thresholds[2] = { 0, 0 };
    ASSERT_EQ(errorText([&] {
        siz_params siz;
        sizOf(siz);
        MemoryTarget target;
        orr_codestream cs;
        cs.create(&siz, &target);
        for (const char* a : coding)
            EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a)) << a;
        orr_tile tile = cs.open_tile(orr_coords(0, 0));
        // Precincts are for interchange code-streams only.
        EXPECT_EQ(errorText([&] { tile.access_component(0).access_resolution(0).open_precinct(orr_coords(0, 0)); }),
            "Orrery Core Error:\nCalls to `orr_resolution::open_precinct' are permitted only with interchange "
            "codestream objects (i.e., those which have neither a compressed data source nor a compressed data "
            "target).");
        codeTile(cs, tile, image, w, h);
        tile.close();
        std::int64_t layer_bytes[2] = { 600, 0 };
        cs.flush(layer_bytes, 2, thresholds);
        cs.destroy();
        stream = target.bytes;
    }),
        "<no error>");
    // The tile-part body: after SOD, before EOC.
    size_t sod = 0;
    for (size_t i = 0; i + 1 < stream.size(); i++)
        if (stream[i] == 0xFF && stream[i + 1] == 0x93) {
            sod = i + 2;
            break;
        }
    ASSERT_GT(sod, 0u);
    const std::vector<std::uint8_t> body(stream.begin() + std::ptrdiff_t(sod), stream.end() - 2);

    std::vector<std::uint8_t> packets, later;
    ASSERT_EQ(errorText([&] {
        siz_params siz;
        sizOf(siz);
        orr_codestream cs;
        cs.create(&siz);
        for (const char* a : coding)
            EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a)) << a;
        orr_tile tile = cs.open_tile(orr_coords(0, 0));
        codeTile(cs, tile, image, w, h);
        ByteOutput out;
        for (int r = 0; r <= 2; r++) {
            orr_resolution res = tile.access_component(0).access_resolution(r);
            orr_precinct p = res.open_precinct(orr_coords(0, 0));
            EXPECT_TRUE(p.all_blocks_written());
            EXPECT_EQ(p.get_unique_id(), res.get_precinct_id(orr_coords(0, 0)));
            std::int64_t sized[2] = { 0, 0 };
            EXPECT_TRUE(p.size_packets(2, thresholds, sized));
            EXPECT_EQ(p.get_packets(0, 2, thresholds, &out), sized[0] + sized[1]);
            if (r == 2) {
                ByteOutput second;
                p.restart();
                EXPECT_EQ(p.get_packets(1, 2, thresholds, &second), sized[1]);
                later = second.get();
                EXPECT_EQ(errorText([&] { p.get_packets(0, 3, thresholds, &second); }),
                    "Orrery Core Error:\nPackets can be generated only for layers 0 up to the tile's number of "
                    "quality layers, 2.");
            }
            p.close();
        }
        packets = out.get();
        tile.close();
        cs.destroy();
    }),
        "<no error>");
    EXPECT_TRUE(packets == body) << packets.size() << " bytes of packets, " << body.size() << " in the tile-part";
    ASSERT_LE(later.size(), packets.size());
    EXPECT_TRUE(std::equal(later.begin(), later.end(), packets.end() - std::ptrdiff_t(later.size())));
}
