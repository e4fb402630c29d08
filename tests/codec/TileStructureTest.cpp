/*
 * Checks how a code-stream divides its image into tiles, components, resolutions and subbands, and
 * how tile handles behave while tiles are opened, closed, reopened or refused. Streams are
 * synthetic, either generated from a SizSpec or assembled segment by segment, and OpenStream ties
 * the bytes to the code-stream that reads them. Restrictions and changes of view are applied while
 * no tile is open; the tests then walk from tile to component to resolution to subband. Expected
 * rectangles come from small geometry helpers, so the library is compared with separate
 * arithmetic. Some tests also read or set the state behind the handles, and OneLevel builds one
 * decomposed resolution without any stream.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"

using codec_test::errorText;
using codec_test::RecordingSink;
using codec_test::ScopedSinks;
using namespace codestream_test;

namespace {

// The code-stream is handed the address of the source member, so the two must live and die
// together. The destructor body destroys the code-stream before either member goes away, and a
// copy of this struct would still refer to the source of the first.
struct OpenStream {
    VectorSource source;
    orr_codestream cs;
    explicit OpenStream(Bytes data)
        : source(std::move(data))
    {
        cs.create(&source);
    }
    ~OpenStream() { cs.destroy(); }
};

// Rounds up for a above -b only, because the division truncates toward zero: a = -1, b = 4 gives 0
// as it should, but a = -4 would also give 0. band() stays inside this limit, since it subtracts
// at most half of its divisor from a non-negative position.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b)
{
    return (a + b - 1) / b;
}

// The tile-component, resolution and subband rectangles of the standard's
// Annex B (B-12 to B-15), written out independently: positions are
// non-negative here.
struct Rect {
    std::int64_t x0, y0, x1, y1;
};
// Clips tile column p, row q to the image area first and divides by the sub-sampling factors
// afterwards, rounding both corners up. The 64-bit casts widen the products before they can
// overflow.
Rect tileComponent(const SizSpec& s, int p, int q, int comp)
{
    std::int64_t tx0 = std::max<std::int64_t>(s.tile_origin_x + p * std::int64_t(s.tiles_x), s.origin_x);
    std::int64_t ty0 = std::max<std::int64_t>(s.tile_origin_y + q * std::int64_t(s.tiles_y), s.origin_y);
    std::int64_t tx1 = std::min<std::int64_t>(s.tile_origin_x + (p + 1) * std::int64_t(s.tiles_x), s.size_x);
    std::int64_t ty1 = std::min<std::int64_t>(s.tile_origin_y + (q + 1) * std::int64_t(s.tiles_y), s.size_y);
    const SizComponent& c = s.components[static_cast<size_t>(comp)];
    return { ceilDiv(tx0, c.sub_x), ceilDiv(ty0, c.sub_y), ceilDiv(tx1, c.sub_x), ceilDiv(ty1, c.sub_y) };
}
// nb is the number of decomposition levels, and xob and yob are 1 for the high-pass half in their
// direction. With both 0 this is the low-pass rectangle, which also serves as a resolution's
// rectangle. For x from 5 to 38, nb = 1 and xob = 1: d = 2, h = 1, giving ceil(4/2) = 2 to
// ceil(37/2) = 19.
Rect band(const Rect& tc, int nb, int xob, int yob)
{
    std::int64_t d = std::int64_t(1) << nb, h = nb > 0 ? (std::int64_t(1) << (nb - 1)) : 0;
    return { ceilDiv(tc.x0 - h * xob, d), ceilDiv(tc.y0 - h * yob, d), ceilDiv(tc.x1 - h * xob, d),
        ceilDiv(tc.y1 - h * yob, d) };
}

// Turns corner form into position and size. orr_coords takes the vertical value first, so y comes
// before x here and in the tile indices below.
void expectRect(const orr_dims& d, const Rect& r, const std::string& what)
{
    EXPECT_EQ(d.pos, orr_coords(static_cast<int>(r.y0), static_cast<int>(r.x0))) << what;
    EXPECT_EQ(d.size, orr_coords(static_cast<int>(r.y1 - r.y0), static_cast<int>(r.x1 - r.x0))) << what;
}

// Runs 60 random geometries from a fixed seed, so a failing trial number can be reproduced.
TEST(CodecTileStructure, ResolutionAndSubbandSizesFollowAnnexB)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; trial++) {
        SizSpec s;
        // The remainder is taken before the OR, so the origin is an odd number from 1 to 39. Odd
        // origins make the round-up divisions matter at every level.
        s.origin_x = rng() % 40 | 1;
        s.origin_y = rng() % 40 | 1;
        s.tile_origin_x = rng() % (s.origin_x + 1);
        s.tile_origin_y = rng() % (s.origin_y + 1);
        // Adding the gap between the two origins lets the first tile reach at least 20 samples
        // past the image origin, so it is never empty. It also makes tile indices start at 0,
        // which is why the loops below use p and q without adding tiles.pos.
        s.tiles_x = 20 + rng() % 150 + (s.origin_x - s.tile_origin_x);
        s.tiles_y = 20 + rng() % 150 + (s.origin_y - s.tile_origin_y);
        s.size_x = s.origin_x + 1 + rng() % 300;
        s.size_y = s.origin_y + 1 + rng() % 300;
        s.components = { { 8, false, 1 + int(rng() % 3), 1 + int(rng() % 3) }, { 8, false, 1, 2 } };
        int levels = static_cast<int>(rng() % 7);
        SCOPED_TRACE("trial " + std::to_string(trial) + " levels " + std::to_string(levels));
        OpenStream st(simpleStream(s, levels));
        orr_dims tiles;
        st.cs.get_valid_tiles(tiles);
        st.cs.open_tiles(tiles);
        for (int q = 0; q < tiles.size.y; q++)
            for (int p = 0; p < tiles.size.x; p++) {
                orr_tile tile = st.cs.access_tile(orr_coords(q, p));
                ASSERT_TRUE(tile.exists());
                for (int c = 0; c < 2; c++) {
                    Rect tc = tileComponent(s, p, q, c);
                    orr_tile_component comp = tile.access_component(c);
                    ASSERT_TRUE(comp.exists());
                    ASSERT_EQ(comp.get_num_resolutions(), levels + 1);
                    for (int r = 0; r <= levels; r++) {
                        orr_resolution res = comp.access_resolution(r);
                        orr_dims d;
                        res.get_dims(d);
                        // Resolution r is what remains after levels - r low-pass steps, so r =
                        // levels is the full-size component and r = 0 the smallest one.
                        int nb = levels - r;
                        expectRect(d, band(tc, nb, 0, 0), "resolution " + std::to_string(r));
                        int min_idx;
                        int count = res.get_valid_band_indices(min_idx);
                        ASSERT_EQ(count, r == 0 ? 1 : 3);
                        // Bit 0 of the band index means horizontal high-pass and bit 1 vertical
                        // high-pass, so b & 1 and b >> 1 are the two offsets that band() wants.
                        for (int b = min_idx; b < min_idx + count; b++) {
                            orr_dims bd;
                            res.access_subband(b).get_dims(bd);
                            // Resolutions 0 and 1 come out of the same decomposition step. With 5
                            // levels both use level 5, and resolution 5 uses level 1.
                            int level = r == 0 ? levels : levels - r + 1;
                            expectRect(bd, band(tc, level, b & 1, b >> 1),
                                "resolution " + std::to_string(r) + " band " + std::to_string(b));
                        }
                    }
                }
            }
        st.cs.close_tiles(tiles);
    }
}

TEST(CodecTileStructure, DiscardedLevelsAndTransposedViews)
{
    SizSpec s;
    s.size_y = 100;
    s.size_x = 75;
    s.tiles_y = s.tiles_x = 128;
    OpenStream st(simpleStream(s, 5));
    // Drops two of the five levels. This leaves resolutions 0 to 3 and a sub-sampling of 2^2 = 4
    // in each direction.
    st.cs.apply_input_restrictions(0, 0, 2, 0, nullptr, 0);
    st.cs.change_appearance(true, false, false);
    orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
    orr_tile_component comp = tile.access_component(0);
    EXPECT_EQ(comp.get_num_resolutions(), 4);
    EXPECT_EQ(comp.get_sub_sampling(), orr_coords(4, 4));
    orr_resolution top = comp.access_resolution();
    EXPECT_EQ(top.get_res_level(), 3);
    orr_dims d;
    top.get_dims(d);
    EXPECT_EQ(d.size, orr_coords(19, 25)); // transposed: 75 / 4 wide becomes height
    // Band 1 of a transposed view is the band stored as LH.
    orr_subband hl = top.access_subband(1);
    // Transposing swaps the horizontal and vertical bits of the index, so 1 becomes 2. Both the
    // state and the handle report the stored index, not the one asked for.
    EXPECT_EQ(hl.get_state()->orientation, 2);
    EXPECT_EQ(hl.get_band_idx(), 2);
    orr_dwt_node node = top.access_node();
    EXPECT_EQ(node.get_directions(), 7);
    // The node of resolution 1 leads straight to the LL band.
    orr_dwt_node res1 = comp.access_resolution(1).access_node();
    orr_dwt_node ll = res1.access_child(0);
    ASSERT_TRUE(ll.exists());
    EXPECT_TRUE(ll.access_subband().exists());
    EXPECT_EQ(ll.access_resolution().get_res_level(), 0);
    // The stream itself has resolutions 0 to 5, but with two levels discarded the top one is 3, so
    // 4 is the first index refused.
    EXPECT_NE(errorText([&] { comp.access_resolution(4); }).find("non-existent resolution level"), std::string::npos);
    tile.close();
}

TEST(CodecTileStructure, NoStageTransformDescription)
{
    SizSpec s;
    // The first three components are alike, as the colour transform requires. The fourth differs
    // in depth and sign and has to pass through untouched.
    s.components = { { 8, false }, { 8, false }, { 8, false }, { 12, true } };
    OpenStream st(simpleStream(s, 2, 1, true));
    orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
    EXPECT_TRUE(tile.get_ycc());
    int si, so, bi, bo, in_idx[4], out_idx[4], rev_off[4], stage_idx[8];
    float off[4];
    ASSERT_TRUE(tile.get_mct_block_info(0, 0, si, so, bi, bo, in_idx, out_idx, off, rev_off, stage_idx));
    EXPECT_EQ(si, 4);
    EXPECT_EQ(bo, 4);
    EXPECT_EQ(std::vector<int>(in_idx, in_idx + 4), (std::vector<int> { 0, 1, 2, 3 }));
    // An unsigned 8-bit component needs an offset of 2^7 = 128 to become centred on zero; the
    // signed 12-bit one needs none.
    EXPECT_EQ(std::vector<int>(rev_off, rev_off + 4), (std::vector<int> { 128, 128, 128, 0 }));
    EXPECT_FALSE(tile.get_mct_block_info(1, 0, si, so, bi, bo));
    EXPECT_FALSE(tile.get_mct_matrix_info(0, 0));
    // Asking for one component with a null list cuts the block's outputs from 4 to 1.
    tile.set_components_of_interest(1, nullptr);
    ASSERT_TRUE(tile.get_mct_block_info(0, 0, si, so, bi, bo, in_idx, out_idx));
    EXPECT_EQ(bo, 1);
    // Undoing the colour transform for a single channel still takes all three colour inputs, so
    // the total is 3 and not 1.
    EXPECT_EQ(si, 4 + 2 - 3); // two colour inputs of no interest added, three components removed
    tile.close();
}

// Each stream breaks one rule. Apart from the one with 33 levels, they are opened outside
// errorText, so create() has to accept their headers and the refusal has to come from open_tile.
TEST(CodecTileStructure, IllegalStructuresAreRefused)
{
    SizSpec two;
    two.components = { SizComponent(), SizComponent() };
    OpenStream ycc(simpleStream(two, 2, 1, true));
    EXPECT_EQ(errorText([&] { ycc.cs.open_tile(orr_coords(0, 0)); }),
        "Orrery Core Error:\nIllegal colour transform specified when image has insufficient or incompatible colour "
        "components.");
    // The half-built tile is not offered again.
    EXPECT_EQ(errorText([&] { ycc.cs.open_tile(orr_coords(0, 0)); }),
        "Orrery Core Error:\nAttempting to open a tile which has already been discarded or permanently closed!");
    SizSpec mixed;
    // There are enough components here, but the middle one has its own sub-sampling, so the three
    // channels do not line up sample for sample.
    mixed.components = { SizComponent(), { 8, false, 2, 1 }, SizComponent() };
    OpenStream ycc2(simpleStream(mixed, 2, 1, true));
    EXPECT_NE(errorText([&] { ycc2.cs.open_tile(orr_coords(0, 0)); }), "<no error>");

    SizSpec one;
    Bytes deep = mainHeaderStart(one);
    // 0xFF52 is the COD marker and 0xFF5C the QCD marker. JPEG 2000 allows at most 32
    // decomposition levels, so 33 is one too many.
    appendSegment(deep, 0xFF52, codBody(33));
    appendSegment(deep, 0xFF5C, qcdBody(33));
    VectorSource src(deep);
    // create() itself is expected to fail, so it must run inside errorText and not in OpenStream's
    // constructor. Without that wrapper, destroy() has to be called by hand, even after the
    // failure.
    orr_codestream cs;
    EXPECT_NE(errorText([&] { cs.create(&src); }), "<no error>");
    cs.destroy();

    // A QCD with fewer exponents than subbands would decode wrongly.
    Bytes short_qcd = mainHeaderStart(one);
    appendSegment(short_qcd, 0xFF52, codBody(3));
    // Three levels make 3 * 3 + 1 = 10 subbands, but only 5 exponents are asked for.
    appendSegment(short_qcd, 0xFF5C, qcdBody(3, 5));
    OpenStream st(short_qcd);
    EXPECT_NE(errorText([&] { st.cs.open_tile(orr_coords(0, 0)); }).find("fewer ranging exponents"), std::string::npos);

    Bytes many_layers = mainHeaderStart(one);
    // The count fits the 16-bit layer field of the COD segment, so the header can be read; it is
    // one above 2^14 = 16384.
    appendSegment(many_layers, 0xFF52, codBody(2, 16385));
    appendSegment(many_layers, 0xFF5C, qcdBody(2));
    OpenStream layers(many_layers);
    EXPECT_NE(errorText([&] { layers.cs.open_tile(orr_coords(0, 0)); }).find("quality layers"), std::string::npos);
}

TEST(CodecTileAccess, HandlesAndTheTileLifeCycle)
{
    SizSpec s;
    s.size_y = 64;
    s.size_x = 256;
    s.tiles_y = 64;
    s.tiles_x = 64;
    OpenStream st(simpleStream(s, 2));
    EXPECT_FALSE(st.cs.access_tile(orr_coords(0, 0)).exists());
    // Columns 70 to 169 touch tile 1 (64 to 127) and tile 2 (128 to 191). Tiles outside the region
    // then count as discarded, with the same error as closed ones.
    orr_dims region({ 0, 70 }, { 10, 100 }); // tiles 1 and 2 only
    st.cs.apply_input_restrictions(0, 0, 0, 0, &region, 0);
    EXPECT_EQ(errorText([&] { st.cs.open_tile(orr_coords(0, 0)); }),
        "Orrery Core Error:\nAttempting to open a tile which has already been discarded or permanently closed!");
    // The range runs from column -5 to 14 and over three rows. Indices that do not exist or lie
    // outside the region are passed over without an error, so only tiles 1 and 2 open.
    st.cs.open_tiles(orr_dims({ 0, -5 }, { 3, 20 }));
    EXPECT_FALSE(st.cs.access_tile(orr_coords(0, 0)).exists());
    orr_tile t1 = st.cs.access_tile(orr_coords(0, 1));
    ASSERT_TRUE(t1.exists());
    EXPECT_EQ(t1.get_tnum(), 1);
    EXPECT_TRUE(st.cs.access_tile(orr_coords(0, 2)).exists());
    EXPECT_FALSE(st.cs.access_tile(orr_coords(0, 3)).exists());
    // Restrictions cannot change while tiles are open.
    EXPECT_NE(errorText([&] { st.cs.apply_input_restrictions(0, 0, 0, 0, nullptr, 0); }), "<no error>");

    // Both handles refer to the same tile. Closing one clears only that handle, so the copy still
    // points at a tile that is no longer open, and closing it gives a warning, not an error.
    orr_tile copy = t1;
    t1.close();
    EXPECT_FALSE(t1.exists());
    t1.close(); // a null handle: nothing
    RecordingSink errors, warnings;
    {
        ScopedSinks sinks(&errors, &warnings);
        copy.close();
    }
    EXPECT_NE(warnings.text().find("already closed"), std::string::npos);
    EXPECT_FALSE(copy.exists());
    // A handle made straight from the tile's slot is not null, although the tile is closed. The
    // first call through it raises the error and also clears the handle.
    orr_tile stale(st.cs.get_state()->tile_ref_at(orr_coords(0, 1)));
    EXPECT_EQ(errorText([&] { stale.get_num_layers(); }),
        "Orrery Core Error:\n`orr_tile::get_num_layers' invoked on an invalid `orr_tile' interface.  It looks like "
        "the underlying tile has already been closed.");
    EXPECT_FALSE(stale.exists());
    // A closed tile of a code-stream that is not persistent is gone for good.
    EXPECT_NE(errorText([&] { st.cs.open_tile(orr_coords(0, 1)); }), "<no error>");
    // Tile 2 stays open: destroying the code-stream releases it.
}

TEST(CodecTileAccess, PersistentTilesReopenAndFlippedIndices)
{
    SizSpec s;
    s.size_y = 64;
    s.size_x = 256;
    s.tiles_y = 64;
    s.tiles_x = 64;
    OpenStream st(simpleStream(s, 2));
    st.cs.set_persistent();
    st.cs.change_appearance(false, false, true);
    // With the horizontal flip, column indices are negated: index -2 is tile 2 of the stream, and
    // the handle reports the index as seen by the caller.
    orr_tile t = st.cs.open_tile(orr_coords(0, -2));
    EXPECT_EQ(t.get_tnum(), 2);
    EXPECT_EQ(t.get_tile_idx(), orr_coords(0, -2));
    // Persistence has to be chosen before the first tile is opened.
    EXPECT_NE(errorText([&] { st.cs.set_persistent(); }), "<no error>");
    t.close();
    // A closed tile of a persistent code-stream stays in memory and is counted as one that may be
    // unloaded.
    EXPECT_EQ(st.cs.get_state()->num_unloadable_tiles, 1);
    orr_dims region({ 0, 0 }, { 10, 10 });
    st.cs.apply_input_restrictions(0, 0, 1, 0, &region, 0);
    t = st.cs.open_tile(orr_coords(0, -2)); // outside the region, but persistent
    orr_dims d;
    t.access_component(0).access_resolution().get_dims(d);
    // The 10 rows of the region are halved to 5 by the discarded level. No column of the region
    // meets this tile, so the width is 0 while the open still succeeds.
    EXPECT_EQ(d.size, orr_coords(5, 0));
    t.close();
    // The call returns the previous threshold, 64. A threshold of 0 unloads the closed tile at
    // once, which brings the count back to 0.
    EXPECT_EQ(st.cs.set_tile_unloading_threshold(0), 64);
    EXPECT_EQ(st.cs.get_state()->num_unloadable_tiles, 0);
    t = st.cs.open_tile(orr_coords(0, -2)); // rebuilt after unloading
    EXPECT_TRUE(t.exists());
    t.close();
}

} // namespace

#include "orr/params/orr_kernels.h"

namespace {

// One resolution of one level built from a decomposition word alone.
struct OneLevel {
    ord_codestream_state cs;
    ord_component_info info;
    ord_tile_component_state tc;
    ord_resolution_state res;
    orr_kernels kernels;

    OneLevel(int word, orr_dims dims)
    {
        for (int d = 0; d <= ORD_MAX_DISCARD_LEVELS; d++)
            info.hor_depth[d] = info.vert_depth[d] = 0;
        // Bit 0 of the word splits horizontally and bit 1 vertically. The depths of level 1 must
        // agree with the word passed to build_decomposition below.
        info.hor_depth[1] = static_cast<std::uint8_t>(word & 1);
        info.vert_depth[1] = static_cast<std::uint8_t>((word >> 1) & 1);
        // The states point at sibling members, so a OneLevel must not be copied or moved. All
        // links, the node's dims and the kernels have to be set before the decomposition is built.
        tc.comp_info = &info;
        tc.codestream = &cs;
        res.codestream = &cs;
        res.tile_comp = &tc;
        res.res_level = 1;
        res.dwt_level = 1;
        res.node.dims = dims;
        kernels.init_from_id(ORR_W5X3, true);
        res.build_decomposition(kernels, word);
    }
};

TEST(CodecTileStructure, PacketDecompositions)
{
    const orr_dims dims({ 3, 5 }, { 20, 33 });
    OneLevel horizontal(1, dims);
    ASSERT_EQ(horizontal.res.subbands.size(), 1u);
    const ord_dwt_node_state& hl = horizontal.res.subbands[0];
    EXPECT_EQ(hl.orientation, 1);
    EXPECT_EQ(hl.dims, orr_dims({ 3, 2 }, { 20, 17 })); // x 5..38 high-pass: 2..19; y unchanged
    EXPECT_EQ(orr_dwt_node(&horizontal.res.node).get_directions(), 1);
    EXPECT_TRUE(horizontal.res.can_flip);
    // BIBO gains: input gain, then one per lifting step, for the one direction.
    EXPECT_EQ(horizontal.res.node.bibo_gains.size(), 2u + 2u);

    // The word is 7: its low two bits split in both directions, and the next two describe the HL
    // band. HL gives two leaves, and LH and HH one each, so 4 leaves and 1 intermediate node.
    OneLevel twice(3 | (1 << 2), dims); // the HL band split horizontally again
    EXPECT_EQ(twice.res.subbands.size(), 4u);
    EXPECT_EQ(twice.res.intermediate_nodes.size(), 1u);
    // A second split of a high-pass band in the same direction rules out flipping; a split in the
    // other direction, as in the case of `across`, does not.
    EXPECT_FALSE(twice.res.can_flip);
    int leaves = 0;
    EXPECT_EQ(orr_dwt_node(&twice.res.node).get_num_descendants(leaves), 1);
    EXPECT_EQ(leaves, 4);
    const ord_dwt_node_state& inner = twice.res.intermediate_nodes[0];
    // HL covers x from 2 to 19. The low half is ceil(19/2) - ceil(2/2) = 9 samples, the high half
    // ceil(18/2) - ceil(1/2) = 8.
    EXPECT_EQ(inner.children[1]->dims.size.x, 8); // 17 high-pass samples split: 8 high
    EXPECT_EQ(inner.children[0]->dims.size.x, 9);

    OneLevel across(3 | (2 << 2), dims); // the HL band split vertically
    EXPECT_EQ(across.res.subbands.size(), 4u);
    EXPECT_TRUE(across.res.can_flip);
    // Leaves keep the orientation of the first split they came from, so a piece of HL still
    // reports 1, and the HH leaf comes last with 3.
    EXPECT_EQ(across.res.subbands[0].orientation, 1);
    EXPECT_EQ(across.res.subbands[3].orientation, 3);
}

TEST(CodecTileAccess, ThePoolIsBackAtItsBaselineAfterTiles)
{
    SizSpec s;
    s.size_y = s.size_x = 300;
    // 300 = 4 * 64 + 44, so there are 5 by 5 tiles, with partial ones along the right and bottom
    // edges.
    s.tiles_y = s.tiles_x = 64;
    OpenStream st(simpleStream(s, 3));
    ord_code_buffer_pool* pool = st.cs.get_state()->buf_pool;
    orr_dims tiles;
    st.cs.get_valid_tiles(tiles);
    st.cs.open_tiles(tiles);
    EXPECT_GT(st.cs.get_compressed_state_memory(false), 0);
    EXPECT_GT(pool->get_peak_structure_units(), 0);
    st.cs.close_tiles(tiles);
    EXPECT_EQ(st.cs.get_compressed_state_memory(false), 0);
    EXPECT_EQ(pool->get_structure_units(), 0);
    EXPECT_EQ(pool->get_groups_in_use(), 0);
}

} // namespace

namespace {

TEST(CodecTileAccess, RestrictedTilesReportTheRegionAtTheirTopResolution)
{
    SizSpec s;
    s.origin_y = 3;
    s.origin_x = 7;
    s.size_y = 203;
    s.size_x = 251;
    s.tiles_y = 64;
    s.tiles_x = 80;
    s.components = { { 8, false, 1, 1 }, { 8, false, 2, 3 } };
    const Bytes stream = simpleStream(s, 4);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; trial++) {
        // Closed tiles of a code-stream that is not persistent are gone: a
        // fresh code-stream for each trial.
        OpenStream st(stream);
        // At most 3 of the 4 levels are dropped, so at least two resolutions remain for the walk
        // down from the top one.
        int discard = static_cast<int>(rng() % 4);
        // The region starts inside the image, at row 3 to 152 and column 7 to 206, but may run
        // past its bottom or right edge, where it has to be clipped.
        orr_dims region({ 3 + int(rng() % 150), 7 + int(rng() % 200) }, { 1 + int(rng() % 90), 1 + int(rng() % 90) });
        st.cs.apply_input_restrictions(0, 0, discard, 0, &region, 0);
        orr_dims tiles;
        st.cs.get_valid_tiles(tiles);
        st.cs.open_tiles(tiles);
        for (int y = 0; y < tiles.size.y; y++)
            for (int x = 0; x < tiles.size.x; x++) {
                // With a region set, the valid tiles need not start at index 0, so tiles.pos is
                // added.
                orr_coords idx(tiles.pos.y + y, tiles.pos.x + x);
                orr_tile t = st.cs.access_tile(idx);
                ASSERT_TRUE(t.exists());
                for (int c = 0; c < 2; c++) {
                    orr_dims want, got;
                    st.cs.get_tile_dims(idx, c, want);
                    t.access_component(c).access_resolution().get_dims(got);
                    EXPECT_EQ(got, want) << "trial " << trial << " component " << c;
                    // Every retained resolution's region covers what the one
                    // above needs: it is never empty while the top one is not.
                    orr_resolution res = t.access_component(c).access_resolution();
                    for (orr_resolution r = res.access_next(); r.exists(); r = r.access_next()) {
                        orr_dims d;
                        r.get_dims(d);
                        if (want.size.y > 0 && want.size.x > 0) {
                            EXPECT_TRUE(d.size.y > 0 && d.size.x > 0);
                        }
                    }
                }
            }
        st.cs.close_tiles(tiles);
    }
}

} // namespace

namespace {

TEST(CodecTileAccess, ParsedPacketStatisticsAddUpPerLayer)
{
    SizSpec s;
    s.components = { SizComponent(), SizComponent() };
    OpenStream st(simpleStream(s, 2, 3));
    orr_tile t = st.cs.open_tile(orr_coords(0, 0));
    std::int64_t bytes[3] = {}, packets[3] = {};
    EXPECT_EQ(t.get_parsed_packet_stats(-1, 0, 3, bytes, packets), 0); // nothing counted yet
    ord_tile_component_state& tc = st.cs.get_state()->tile_refs[0].tile->comps[1];
    std::uint64_t* stats = tc.access_packet_stats(3);
    // The counters form one flat array indexed by (resolution * layers + layer) * 2, packets first
    // and bytes second. Here that is (1 * 3 + 2) * 2 = 10.
    stats[(1 * 3 + 2) * 2] = 4; // resolution 1, layer 2: packets
    stats[(1 * 3 + 2) * 2 + 1] = 100; // and bytes
    stats[(2 * 3 + 0) * 2 + 1] = 7; // resolution 2, layer 0: bytes
    // -1 takes in all components. Component 0 has no counters and adds nothing; with both
    // components the result would be 6.
    EXPECT_EQ(t.get_parsed_packet_stats(-1, 0, 3, bytes, packets), 3); // one precinct per resolution
    EXPECT_EQ(std::vector<std::int64_t>(bytes, bytes + 3), (std::vector<std::int64_t> { 7, 0, 100 }));
    EXPECT_EQ(packets[2], 4);
    std::int64_t b2[3] = {};
    // Dropping one resolution leaves out the 7 bytes, and stopping after two layers leaves out the
    // 100, so every sum is 0. The packet array may be null.
    EXPECT_EQ(t.get_parsed_packet_stats(1, 1, 2, b2, nullptr), 2); // resolutions 0 and 1, two layers
    EXPECT_EQ(std::vector<std::int64_t>(b2, b2 + 3), (std::vector<std::int64_t> { 0, 0, 0 }));
    t.close();
}

} // namespace
