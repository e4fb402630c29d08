/*
 * Exercises how the Part-2 parameter segments ATK, ADS, DFS, MCT, MCC and MCO are read, finalised,
 * written and copied between trees. Reader tests assemble payload bytes with `Body`, pass them to
 * `ParamTree::dispatch`, then look up the resulting `orr_params` object by tile, component and
 * instance and compare its attributes. Writer tests run the other way: attribute strings are
 * parsed, the object is finalised, its segments are generated, and the bytes are split and
 * dispatched into a second tree. Errors are compared as text through `errorText`, which yields
 * `<no error>` when nothing was raised. Trees are built locally, so nothing carries over from one
 * test to another, but within a tree the order of dispatch and finalisation matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_decomp_text.h"
#include "orr/params/ord_param_markers.h"

using codec_test::errorText;
using codec_test::ParamTree;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Error text is mostly compared as a whole string, so this prefix, its newline and the spacing
// inside the messages all count. The expected messages differ between segment types in having one
// or two spaces after a full stop.
const std::string LEAD = "Orrery Core Error:\n";

// Builds a marker segment payload, without marker code or length, most significant byte first. The
// append methods return the object, so that a segment can be written as one chain and its bytes
// taken from `b` at the end.
struct Body {
    Bytes b;
    // Keeps the low eight bits alone. The wider writers rely on this, and it lets a negative
    // offset be given as its byte, 0xFF for -1.
    Body& u8(unsigned v)
    {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Body& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Body& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    // Appends the IEEE bit pattern rather than a converted integer: 1.0f becomes 3F 80 00 00.
    Body& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
};

Body sizBody(int comps)
{
    Body body;
    // A 64 by 64 image with zero origins, covered by one 64 by 64 tile.
    body.u16(0x8000).u32(64).u32(64).u32(0).u32(0).u32(64).u32(64).u32(0).u32(0).u16(static_cast<unsigned>(comps));
    // Three bytes per component: precision minus one (7 for 8 unsigned bits), then the two
    // sampling factors. Their number must match the count written just before.
    for (int c = 0; c < comps; ++c)
        body.u8(7).u8(1).u8(1);
    return body;
}

// Returns a sentinel when the attribute is absent, so a missing value shows up as a failed
// comparison with -12345 and not as an indeterminate number. No test here expects that value.
int intOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    int v = -12345;
    return obj->get_int(name, record, field, v, true, false) ? v : -12345;
}

float floatOf(orr_params* obj, const char* name, int record = 0)
{
    float v = -999.0f;
    return obj->get_float(name, record, 0, v, true, false) ? v : -999.0f;
}

std::vector<int> steps(orr_params* atk)
{
    // Flattens `Ksteps` into four numbers per step: tap count, offset of the first tap, downshift
    // and rounding offset. The loop has no count to go by and stops at the first record that
    // cannot be read; `v` is just the probe for that.
    std::vector<int> out;
    int v;
    for (int s = 0; atk->get_int(Ksteps, s, 0, v, false, false); ++s)
        for (int f = 0; f < 4; ++f)
            out.push_back(intOf(atk, Ksteps, s, f));
    return out;
}

std::vector<float> coeffs(orr_params* atk)
{
    // The coefficients of the steps lie end to end in one list, in step order. A caller needs the
    // tap counts from `steps` to tell where one step ends and the next begins.
    std::vector<float> out;
    float v;
    for (int k = 0; atk->get_float(Kcoeffs, k, 0, v, false, false); ++k)
        out.push_back(v);
    return out;
}

std::string decompText(int word)
{
    char buf[32];
    ord_textualize_decomp(buf, word);
    return buf;
}

// A reversible 5/3 kernel as a non-symmetric ATK segment with 16-bit taps:
// step 1 (update, Ds 2, Rs 2, taps 1 1) first, then step 0 (predict, Ds 1,
// Rs 1, taps -1 -1).
Body reversible53(unsigned index)
{
    Body b;
    // The low byte is the kernel index. Going by the segments in these tests, 0x100 selects 16-bit
    // taps, 0x1000 marks the kernel reversible and 0x4000 asks for symmetric extension. With 0x800
    // left out, the steps must carry their own offsets. The byte that follows is the number of
    // steps.
    b.u16(index | 0x100 | 0x1000 | 0x4000).u8(2);
    // Per step: signed offset (0xFF is -1), downshift, 16-bit rounding offset, tap count, taps.
    // The reader should turn this one into step record {2,-1,2,2}.
    b.u8(0xFF).u8(2).u16(2).u8(2).u16(1).u16(1);
    b.u8(0).u8(1).u16(1).u8(2).u16(0xFFFF).u16(0xFFFF);
    return b;
}

// ---------------------------------------------------------------------------
// ATK

TEST(CodecParamsAtk, StepsAreNumberedFromTheSegmentsParity)
{
    // Irreversible float kernel with one-tap steps; segment step j holds the
    // tap j + 1 at offset j.
    struct Case {
        // `parity` selects the 0x2000 flag; `n` is the number of steps stored in the segment,
        // which can be one less than the number of records expected.
        int n, parity;
        std::vector<int> steps;
        std::vector<float> coeffs;
    };
    // Steps are stored last first, so the records come out reversed: for n = 2 the tap 2 at offset
    // 1 becomes step 0. The flag makes the number of records odd when set and even when clear.
    // Where n does not fit, an empty step {0,0,0,0} takes number 0: n = 2 with the flag gives
    // three records, n = 3 without it gives four, and n = 0 with it gives the empty step alone.
    const Case cases[] = {
        {2, 0, {1, 1, 0, 0, 1, 0, 0, 0}, {2, 1}},
        {3, 1, {1, 2, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0}, {3, 2, 1}},
        {2, 1, {0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0}, {2, 1}},
        {3, 0, {0, 0, 0, 0, 1, 2, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0}, {3, 2, 1}},
        {0, 0, {}, {}},
        {0, 1, {0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        Body b;
        // An irreversible segment has a 4-byte float between the flags and the step count, and its
        // steps have no downshift or rounding fields. Both differ from the layout in
        // `reversible53`.
        b.u16(7u | 0x200u | (c.parity ? 0x2000u : 0u)).f32(1.0f).u8(static_cast<unsigned>(c.n));
        for (int j = 0; j < c.n; ++j)
            b.u8(static_cast<unsigned>(j)).u8(1).f32(static_cast<float>(j + 1));
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_ATK, b.b)) << c.n << "/" << c.parity;
        orr_params* atk = tree.at("ATK", -1, -1, 7);
        ASSERT_NE(atk, nullptr);
        EXPECT_EQ(steps(atk), c.steps) << c.n << "/" << c.parity;
        EXPECT_EQ(coeffs(atk), c.coeffs) << c.n << "/" << c.parity;
        EXPECT_EQ(intOf(atk, Kextension), 0);
    }
}

TEST(CodecParamsAtk, SymmetricStepsAreExpandedAroundTheirCentre)
{
    ParamTree tree(1, 1);
    Body b;
    // Two steps of two stored taps each: step 1 first (0.5, 0.25), then step 0
    // (1, 2).
    b.u16(3 | 0x200 | 0x800 | 0x4000).f32(1.0f).u8(2);
    // A symmetric step has no offset field and stores half its taps, from the centre outwards.
    b.u8(2).f32(0.5f).f32(0.25f);
    b.u8(2).f32(1.0f).f32(2.0f);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_ATK, b.b));
    orr_params* atk = tree.at("ATK", -1, -1, 3);
    // The two stored taps become four. The offset follows from length and step parity: 1 - 4/2 =
    // -1 for step 0 and -4/2 = -2 for step 1.
    EXPECT_EQ(steps(atk), (std::vector<int>{4, -1, 0, 0, 4, -2, 0, 0}));
    // Mirroring puts the first stored tap next to the centre on both sides: 0.5, 0.25 becomes
    // 0.25, 0.5, 0.5, 0.25. Step 0 comes first although it was stored second.
    EXPECT_EQ(coeffs(atk), (std::vector<float>{2, 1, 1, 2, 0.25f, 0.5f, 0.5f, 0.25f}));
    bool sym = false;
    EXPECT_TRUE(atk->get_bool(Ksymmetric, 0, 0, sym) && sym);
    EXPECT_EQ(intOf(atk, Kextension), 1);
    // A symmetric kernel read passes the checks of finalisation.
    EXPECT_EQ(errorText([&] { atk->finalize(true); }), "<no error>");
}

TEST(CodecParamsAtk, ReversibleTapsAreScaledByTheirDownshift)
{
    ParamTree tree(1, 1);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_ATK, reversible53(2).b));
    orr_params* atk = tree.at("ATK", -1, -1, 2);
    EXPECT_EQ(steps(atk), (std::vector<int>{2, 0, 1, 1, 2, -1, 2, 2}));
    // Each integer tap is divided by two to the power of its step's downshift: -1 / 2 = -0.5 for
    // step 0 and 1 / 4 = 0.25 for step 1.
    EXPECT_EQ(coeffs(atk), (std::vector<float>{-0.5f, -0.5f, 0.25f, 0.25f}));
    EXPECT_EQ(errorText([&] { atk->finalize(true); }), "<no error>");
    // The DC gain of the 5/3 low-pass filter is 1; the steps fit the
    // symmetric class but the segment said otherwise, which stays.
    bool sym = true;
    // `sym` starts as true so that the check proves the attribute was written as false. Compare
    // `FinalizeChecksStepsCoefficientsAndGain`, where no value is given and finalisation derives
    // true from the same steps.
    EXPECT_TRUE(atk->get_bool(Ksymmetric, 0, 0, sym) && !sym);

    // The same kernel in its symmetric form: one stored tap per step.
    ParamTree symmetric(1, 1);
    Body b;
    b.u16(2 | 0x100 | 0x800 | 0x1000 | 0x4000).u8(2);
    // Downshift, rounding offset, tap count and one tap. Expansion has to restore both the second
    // tap and the offset that `reversible53` spells out, which the comparison with `atk` checks.
    b.u8(2).u16(2).u8(1).u16(1);
    b.u8(1).u16(1).u8(1).u16(0xFFFF);
    ASSERT_TRUE(symmetric.dispatch(ORD_MARKER_ATK, b.b));
    orr_params* sym_atk = symmetric.at("ATK", -1, -1, 2);
    EXPECT_EQ(steps(sym_atk), steps(atk));
    EXPECT_EQ(coeffs(sym_atk), coeffs(atk));
    EXPECT_EQ(errorText([&] { sym_atk->finalize(true); }), "<no error>");

    // A COD whose transform byte names the kernel takes its reversibility.
    ParamTree coded(1, 1);
    ASSERT_TRUE(coded.dispatch(ORD_MARKER_SIZ, sizBody(1).b));
    ASSERT_TRUE(coded.dispatch(ORD_MARKER_ATK, reversible53(2).b));
    // The last byte is the transform: 2 matches the index of the ATK segment dispatched just
    // before, so `Catk` names that kernel and `Ckernels` is expected to be -1.
    ASSERT_TRUE(coded.dispatch(ORD_MARKER_COD, Body().u8(0).u8(0).u16(1).u8(0).u8(3).u8(4).u8(4).u8(0).u8(2).b));
    ASSERT_EQ(errorText([&] { coded.root->finalize_all(-1); }), "<no error>");
    orr_params* cod = coded.at("COD", -1, -1);
    bool rev = false;
    EXPECT_TRUE(cod->get_bool(Creversible, 0, 0, rev) && rev);
    EXPECT_EQ(intOf(cod, Catk), 2);
    EXPECT_EQ(intOf(cod, Ckernels), -1);
}

TEST(CodecParamsAtk, MalformedSegmentsAreRefusedOrDeclined)
{
    const std::string ds = LEAD + "Invalid downshifting value (3'rd field) found while checking supplied `Ksteps' "
                                  "attributes.  Values must be in the range 0 to 24.";
    Body ds25;
    // Well formed apart from the downshift of 25, one above the limit of 24, so no other check can
    // account for the error.
    ds25.u16(2 | 0x100 | 0x1000).u8(1).u8(0).u8(25).u16(0).u8(1).u16(1);
    Body trailing = reversible53(2);
    trailing.u8(0);
    struct Case {
        Bytes body;
        std::string error;
    };
    // In order: downshift out of range; symmetric flag 0x800 without extension flag 0x4000;
    // floating-point taps 0x200 with the reversible flag 0x1000; a step that ends after its
    // downshift, before the rounding offset; and a complete kernel followed by one spare byte.
    const Case cases[] = {
        {ds25.b, ds},
        {Body().u16(2 | 0x800).u8(0).b,
         LEAD + "Malformed ATK marker segment encountered.  Transform kernels identified as whole-sample symmetric "
                "must also use the symmetric boundary extension method."},
        {Body().u16(2 | 0x200 | 0x1000).u8(0).b,
         LEAD + "Cannot process ATK marker segment describing a reversible transform kernel with floating-point "
                "coefficient values."},
        {Body().u16(2 | 0x1000 | 0x100).u8(1).u8(0).u8(0).b,
         LEAD + "Malformed ATK marker segment encountered.  Marker segment is too small."},
        {trailing.b, LEAD + "Malformed ATK marker segment encountered. The final 1 bytes were not consumed!"},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_ATK, c.body); }), c.error);
    }
    // Index 1 is no kernel table; ATK belongs to the first tile-part of a tile.
    ParamTree tree(2, 1);
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_ATK, reversible53(1).b));
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_ATK, reversible53(2).b, 1, 1));
    EXPECT_TRUE(tree.dispatch(ORD_MARKER_ATK, reversible53(2).b, 1, 0));
}

TEST(CodecParamsAtk, FinalizeChecksStepsCoefficientsAndGain)
{
    struct Case {
        std::vector<std::string> strings;
        std::string error; // empty: accepted
    };
    const std::string rev53 = "Ksteps:I2={2,0,1,1},{2,-1,2,2}";
    // The gain check can be followed on a constant signal of 1. With -0.5, -0.5 the predict step
    // gives 1 - 1 = 0 and the update leaves 1, so the gain is 1. With -0.5, -0.25 the predict step
    // gives 0.25 and the update 1 + 0.5 * 0.25 = 1.125, which is refused. The coefficient count
    // must be 2 + 2 = 4, so three and five both fail. In the last case a one-tap step cannot be
    // symmetric.
    const Case cases[] = {
        {{"Kreversible:I2=yes", rev53, "Kcoeffs:I2=-0.5,-0.5,0.25,0.25"}, ""},
        {{"Kreversible:I2=yes", "Ksteps:I2={2,0,25,1}", "Kcoeffs:I2=-0.5,-0.5"},
         "Invalid downshifting value (3'rd field) found while checking supplied `Ksteps' attributes.  Values must be "
         "in the range 0 to 24."},
        {{"Kreversible:I2=yes", rev53, "Kcoeffs:I2=-0.5,-0.25,0.25,0.25"},
         "Reversible lifting steps defined by `Ksteps' and `Kcoeffs' produce a low-pass analysis filter whose DC "
         "gain is not equal to 1."},
        {{"Kreversible:I2=yes", rev53, "Kcoeffs:I2=-0.5,-0.5,0.25"},
         "Insufficient `Kcoeffs' records found while in `atk_params::finalize'.  The number of coefficients must be "
         "equal to the sum of the lifting step lengths recorded in the `Ksteps' attribute."},
        {{"Kreversible:I2=yes", rev53, "Kcoeffs:I2=-0.5,-0.5,0.25,0.25,1"},
         "Too many `Kcoeffs' records found while in `atk_params::finalize'.  The number of coefficients must be "
         "equal to the sum of the lifting step lengths recorded in the `Ksteps' attribute."},
        {{"Kreversible:I2=no", rev53, "Kcoeffs:I2=-0.5,-0.5,0.25,0.25"},
         "For irreversible transforms (`Kreversible' = false), the third and fourth fields in each record of the "
         "`Ksteps' attribute must both be 0."},
        {{"Ksteps:I2={1,0,0,0}"},
         "You cannot provide custom transform kernel data via `Ksteps' or `Kcoeffs' without also providing a value "
         "for the `Kreversible' attribute."},
        {{"Kreversible:I2=no", "Ksymmetric:I2=yes", "Ksteps:I2={1,0,0,0}", "Kcoeffs:I2=1"},
         "A transform kernel (ATK) declared whole-sample symmetric has lifting step alignment and coefficients "
         "that are not compatible with the whole-sample symmetric class of wavelet kernels defined by Part-2 of "
         "the JPEG2000 standard."},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        for (const std::string& s : c.strings)
            ASSERT_TRUE(tree.root->parse_attribute_string(s.c_str())) << s;
        orr_params* atk = tree.cluster("ATK")->access_instance(-1, -1, 2);
        // False selects the checks made on attributes set by hand before writing; objects read
        // from a segment are finalised with true. Values left open, such as `Ksymmetric`, are
        // filled in here.
        std::string text = errorText([&] { atk->finalize(false); });
        EXPECT_EQ(text, c.error.empty() ? "<no error>" : LEAD + c.error) << c.strings[0];
        if (c.error.empty()) {
            // The symmetric 5/3 defaults to symmetric extension and class.
            bool sym = false;
            EXPECT_TRUE(atk->get_bool(Ksymmetric, 0, 0, sym) && sym);
            EXPECT_EQ(intOf(atk, Kextension), 1);
        }
    }
}

// ---------------------------------------------------------------------------
// ADS and DFS

TEST(CodecParamsAdsDfs, PackedCodesAreMappedAndPadded)
{
    ParamTree tree(1, 1);
    // IOads = 5 takes two bytes, the second with 6 padding bits; ISads = 3.
    Body ads;
    // Codes are packed two bits each from the top of the byte. The first list reads 01 10 11 01
    // and then 11. The second reads 00 01 10, and the 11 left in its byte is padding that must not
    // become a fourth record.
    ads.u8(9).u8(5).u8(0b01101101).u8(0b11000000).u8(3).u8(0b00011011);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_ADS, ads.b, 0, 0));
    orr_params* obj = tree.at("ADS", 0, -1, 9);
    ASSERT_NE(obj, nullptr);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(intOf(obj, DOads, i));
    // `DOads` takes its codes unchanged, whereas split codes are renumbered: packed 00, 01, 10 and
    // 11 become 0, 3, 1 and 2. The `DSads` and `DSdfs` checks below cover all four.
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 1, 3}));
    EXPECT_EQ(intOf(obj, DSads, 0), 0);
    EXPECT_EQ(intOf(obj, DSads, 1), 3);
    EXPECT_EQ(intOf(obj, DSads, 2), 1);

    Body dfs;
    // The DFS index takes two bytes where the ADS index takes one; the count and packed codes
    // follow in the same way.
    dfs.u16(4).u8(4).u8(0b00011011);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_DFS, dfs.b));
    orr_params* d = tree.at("DFS", -1, -1, 4);
    got.clear();
    for (int i = 0; i < 4; ++i)
        got.push_back(intOf(d, DSdfs, i));
    EXPECT_EQ(got, (std::vector<int>{0, 3, 1, 2}));
    // Ids = 0 gives no record.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_DFS, Body().u16(5).u8(0).b));
    int v;
    EXPECT_FALSE(tree.at("DFS", -1, -1, 5)->get_int(DSdfs, 0, 0, v));

    // Declined: DFS in a tile-part header, indices 0 and 128.
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_DFS, dfs.b, 0, 0));
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_DFS, Body().u16(128).u8(0).b));
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_ADS, Body().u8(0).u8(0).u8(0).b));
    // Five codes need two bytes and one is present. The DFS case after it is the opposite: one
    // code fits in the first byte, so the second is left over.
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_ADS, Body().u8(3).u8(5).u8(0).b); }),
              LEAD + "Malformed ADS marker segment encountered. Marker segment is too small.");
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_DFS, Body().u16(3).u8(1).u8(0).u8(0).b); }),
              LEAD + "Malformed DFS marker segment encountered. The final 1 bytes were not consumed!");
}

TEST(CodecParamsAdsDfs, CodFinalizationDerivesDecompositionsFromTheTables)
{
    // The sixth byte, 3, is the number of decomposition levels. The tile header COD below has a
    // table index in that place.
    const Bytes cod = Body().u8(0).u8(0).u16(1).u8(0).u8(3).u8(4).u8(4).u8(0).u8(1).b;
    // ADS table 2: one further split level, horizontal splits of every
    // detail band; named by tile 0's COD.
    const Bytes ads = Body().u8(2).u8(1).u8(0b10000000).u8(1).u8(0b10000000).b;
    // With its top bit set, the levels byte 0x82 is not a count but names table 2. The tile is
    // still expected to report 3 levels, the count in the main header COD.
    const Bytes tile_cod = Body().u8(0).u8(0).u16(1).u8(0).u8(0x82).u8(4).u8(4).u8(0).u8(1).b;
    {
        ParamTree tree(1, 1);
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(1).b));
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, cod));
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_ADS, ads, 0, 0));
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, tile_cod, 0, 0));
        ASSERT_EQ(errorText([&] {
                      // The main header is finalised before the tile, because the tile's
                      // decomposition draws on main header values such as the level count.
                      tree.root->finalize_all(-1);
                      tree.root->finalize_all(0);
                  }),
                  "<no error>");
        orr_params* tile = tree.at("COD", 0, -1);
        // The primary split is B, both ways, which leaves three detail bands. The table holds a
        // single code, H, and it serves all three of them.
        EXPECT_EQ(decompText(intOf(tile, Cdecomp, 0)), "B(H--:H--:H--)");
        EXPECT_EQ(intOf(tile, Clevels), 3);
        EXPECT_EQ(decompText(intOf(tree.at("ADS", 0, -1, 2), Ddecomp, 0)), "B(H--:H--:H--)");
    }
    // Component 1 names DFS table 1 in a main-header COC: both, then
    // horizontal for the rest.
    ParamTree tree(1, 2);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(2).b));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, cod));
    // The packed codes 01 and 10 are B and H. Level 1 therefore splits both ways and has three
    // detail bands, while level 2 splits horizontally and has one, which gives the texts B(-:-:-)
    // and H(-) below.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_DFS, Body().u16(1).u8(2).u8(0b01100000).b));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COC, Body().u8(1).u8(0).u8(0x81).u8(4).u8(4).u8(0).u8(1).b));
    ASSERT_EQ(errorText([&] { tree.root->finalize_all(-1); }), "<no error>");
    orr_params* coc = tree.at("COD", -1, 1);
    EXPECT_EQ(decompText(intOf(coc, Cdecomp, 0)), "B(-:-:-)");
    EXPECT_EQ(decompText(intOf(coc, Cdecomp, 1)), "H(-)");
    // One ADS table cannot serve tile-components of different primary splits.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_ADS, ads, 0, 0));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, tile_cod, 0, 0));
    // From level 2 on, component 0 splits both ways and component 1 horizontally, so the codes of
    // one table would fall on different bands. Only part of the message is matched.
    EXPECT_NE(errorText([&] { tree.root->finalize_all(0); })
                  .find("Unacceptable interaction between ADS (Arbitrary Decomposition Style) and DFS"),
              std::string::npos);
}

TEST(CodecParamsAdsDfs, WriterFinalizeTurnsDecompositionsIntoTables)
{
    ParamTree tree(1, 1);
    orr_params* ads = tree.cluster("ADS")->access_instance(-1, -1, 3);
    int words[2];
    // A positive result means the text was parsed. The assertion stops the test before an unset
    // word could be stored as an attribute.
    ASSERT_GT(ord_parse_decomp("B(BHV-B:-:H--)", words[0]), 0);
    ASSERT_GT(ord_parse_decomp("H(V--)", words[1]), 0);
    ads->set_int(Ddecomp, 0, 0, words[0]);
    ads->set_int(Ddecomp, 1, 0, words[1]);
    ads->finalize(false);
    // The value is the depth of the level, counting the primary split: B(BHV-B:-:H--) splits a
    // band and then its sub-bands, so 3; H(V--) splits its band once, so 2.
    EXPECT_EQ(intOf(ads, DOads, 0), 3);
    EXPECT_EQ(intOf(ads, DOads, 1), 2);
    std::vector<int> splits;
    int v;
    for (int i = 0; ads->get_int(DSads, i, 0, v, false, false); ++i)
        splits.push_back(v);
    // Highest band first; a split band's further codes from the top down.
    EXPECT_EQ(splits, (std::vector<int>{1, 0, 0, 0, 3, 3, 0, 2, 1, 2}));
    // A split code of 0 with further bits set is no decomposition word.
    ads->set_int(Ddecomp, 0, 0, 3 | (1 << 4));
    EXPECT_EQ(errorText([&] { ads->finalize(false); }), LEAD + "Encountered invalid `Ddecomp' attribute value, 0x13.");
}

// ---------------------------------------------------------------------------
// MCT, MCC and MCO

Body mctSegment(unsigned z, unsigned type, unsigned element, int ymct, const std::vector<int>& values,
                unsigned index = 1)
{
    // Writes one segment of an MCT series. `z` is its position in the series and `ymct` the
    // position of the last one. `element` 0 stores 16-bit integers and other values store 32-bit
    // integers; float elements are not produced by this helper.
    Body b;
    // The second word packs three fields: index in the low byte, array type from bit 8, element
    // type from bit 10. Index 1 with type 1 and element 1 gives 0x0501.
    b.u16(z).u16(index | (type << 8) | (element << 10));
    // The last position appears in the first segment of a series alone, so `ymct` is ignored for
    // later ones and callers pass 0.
    if (z == 0)
        b.u16(static_cast<unsigned>(ymct));
    for (int v : values)
        element == 0 ? b.u16(static_cast<unsigned>(v) & 0xFFFF) : b.u32(static_cast<std::uint32_t>(v));
    return b;
}

TEST(CodecParamsMct, SeriesAppendToOneArray)
{
    ParamTree tree(1, 1);
    // Position 0 announces positions up to 2, so three segments form the series. They hold 2, 1
    // and 3 values and change element width on the way, which must not affect how they are joined
    // into six. As a 16-bit element, -2 is stored as 0xFFFE and has to be sign-extended.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 1, 0, 2, {1, -2}).b));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCT, mctSegment(1, 1, 1, 0, {3}).b));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCT, mctSegment(2, 1, 0, 0, {4, 5, 6}).b));
    // The same index with array type 2 is a series of its own: it starts again at position 0 and
    // fills the vector, leaving the matrix untouched.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 2, 1, 0, {-7}).b));
    orr_params* mct = tree.at("MCT", -1, -1, 1);
    EXPECT_EQ(intOf(mct, Mmatrix_size), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(floatOf(mct, Mmatrix_coeffs, i), (std::vector<float>{1, -2, 3, 4, 5, 6})[static_cast<size_t>(i)]);
    EXPECT_EQ(intOf(mct, Mvector_size), 1);
    EXPECT_EQ(floatOf(mct, Mvector_coeffs, 0), -7.0f);
    EXPECT_EQ(errorText([&] { mct->finalize(true); }), "<no error>");
}

TEST(CodecParamsMct, BrokenSeriesAreErrors)
{
    const std::string range =
        LEAD + "Encountered repeat or out-of-range `Zmct' field while parsing an MCT marker segment.  The `Zmct' "
               "field is used to enumerate marker segments which belong to a common series, but the value "
               "encountered is inconsistent with the rest of the series.  This is a malformed codestream.";
    const std::string order =
        LEAD + "Encountered out-of-order `Zmct' field while parsing MCT marker segments belonging to a series.  "
               "While this is not strictly illegal, it makes no sense for a content creator to write MCT marker "
               "segments out of order.  Orrery does not currently support reordering of these optional Part-2 "
               "marker segments.";
    const std::string incomplete =
        LEAD + "Failed to read all MCT marker segments in a series associated with a given `Imct' index within a "
               "main or initial tile-part header.  Codestream is not correctly constructed.";
    struct Case {
        std::vector<Body> segments;
        std::string error; // of the last segment, or of finalisation when it reads
    };
    // In order: a series starting at position 1; position 0 twice; a jump from 0 to 2 inside the
    // announced range; a series ending at 1 when 2 was announced; half of a 16-bit element left
    // over; and a first segment that ends before its last-position field.
    const Case cases[] = {
        {{mctSegment(1, 0, 1, 0, {1})}, range},
        {{mctSegment(0, 0, 1, 2, {1}), mctSegment(0, 0, 1, 2, {1})}, range},
        {{mctSegment(0, 0, 1, 2, {1}), mctSegment(2, 0, 1, 0, {1})}, order},
        {{mctSegment(0, 0, 1, 2, {1}), mctSegment(1, 0, 1, 0, {1})}, incomplete},
        {{Body().u16(0).u16(1).u16(0).u8(1)},
         LEAD + "Malformed MCT marker segment encountered. The final 1 bytes were not consumed!"},
        {{Body().u16(0).u16(1)}, LEAD + "Malformed MCT marker segment encountered.  Marker segment is too small."},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        std::string text = errorText([&] {
            for (const Body& s : c.segments)
                tree.dispatch(ORD_MARKER_MCT, s.b);
            // Kept inside the same lambda because a series that stops early reads without
            // complaint; the gap shows when the object is finalised.
            tree.cluster("MCT")->access_instance(-1, -1, 1)->finalize(true);
        });
        EXPECT_EQ(text, c.error);
    }
    // Array type 3 and index 0 are not taken; a restart reads the series again.
    ParamTree tree(1, 1);
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 3, 1, 0, {1}).b));
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 0, 1, 0, {1}, 0).b));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 0, 1, 0, {1}).b));
    // Forgets how far the series had got. Otherwise position 0 would count as a repeat, as in the
    // second case above.
    tree.root->clear_marks(true);
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_MCT, mctSegment(0, 0, 1, 0, {1}).b); }), "<no error>");
}

TEST(CodecParamsMcc, CollectionsBecomeRunsAndTransforms)
{
    ParamTree tree(1, 8);
    Body b;
    // Segment position 0, collection index 4, last position 0, then three collections.
    b.u16(0).u8(4).u16(0).u16(3);
    // MATRIX: inputs 0 1 2 5 6, outputs 7 6 5 (three runs); coefficients 3,
    // offsets 4, reversible.
    b.u8(1).u16(5).u8(0).u8(1).u8(2).u8(5).u8(6).u16(3).u8(7).u8(6).u8(5).u8(1).u8(4).u8(3);
    // DEP with 2-byte indices: 7 follows 6 but starts a new record.
    b.u8(0).u16(0x8002).u16(7).u16(8).u16(0x8002).u16(0).u16(1).u8(0).u8(0).u8(2);
    // DWT: 5 levels of kernel 1 (5/3), origin -3.
    b.u8(3).u16(1).u8(3).u16(1).u8(4).u8(5).u8(0).u8(1).u32(static_cast<std::uint32_t>(-3));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCC, b.b));
    orr_params* mcc = tree.at("MCC", -1, -1, 4);
    auto records = [&](const char* name, int fields) {
        std::vector<int> out;
        int v;
        for (int r = 0; mcc->get_int(name, r, 0, v, false, false); ++r)
            for (int f = 0; f < fields; ++f)
                out.push_back(intOf(mcc, name, r, f));
        return out;
    };
    // Consecutive ascending indices are merged into {first, last} pairs, but not across
    // collections: 5 6 and 7 8 stay apart although the numbers continue.
    EXPECT_EQ(records(Mstage_inputs, 2), (std::vector<int>{0, 2, 5, 6, 7, 8, 3, 3}));
    // The descending outputs 7 6 5 cannot be merged and take a record each.
    EXPECT_EQ(records(Mstage_outputs, 2), (std::vector<int>{7, 7, 6, 6, 5, 5, 0, 1, 4, 4}));
    // Input and output counts per collection. They are what splits the run lists back into
    // collections, as runs do not say where a collection ends.
    EXPECT_EQ(records(Mstage_collections, 2), (std::vector<int>{5, 3, 2, 2, 1, 1}));
    EXPECT_EQ(records(Mstage_xforms, 5), (std::vector<int>{9, 3, 4, 1, 0, 0, 2, 0, 0, 0, 3, 1, 0, 5, -3}));
    mcc->finalize(false); // the writer's checks accept what was read

    const std::string invalid = LEAD + "Malformed MCC marker segment encountered.  Invalid component collection "
                                       "dimensions, transform type or number of DWT levels.";
    struct Case {
        Bytes body;
        std::string error;
    };
    // The first two bodies differ in the transform type alone: three inputs with two outputs are
    // refused for type 0 and accepted for type 1. Then come type 2, a DWT with 33 levels, a
    // segment position other than 0, and a collection that ends after its input count.
    const Case cases[] = {
        {Body().u16(0).u8(1).u16(0).u16(1).u8(0).u16(3).u8(0).u8(1).u8(2).u16(2).u8(0).u8(1).u8(0).u8(0).u8(1).b,
         invalid},
        {Body().u16(0).u8(1).u16(0).u16(1).u8(1).u16(3).u8(0).u8(1).u8(2).u16(2).u8(0).u8(1).u8(0).u8(0).u8(1).b,
         "<no error>"},
        {Body().u16(0).u8(1).u16(0).u16(1).u8(2).u16(1).u8(0).u16(1).u8(0).u8(0).u8(0).u8(1).b, invalid},
        {Body().u16(0).u8(1).u16(0).u16(1).u8(3).u16(1).u8(0).u16(1).u8(0).u8(33).u8(0).u8(0).u32(0).b, invalid},
        {Body().u16(1).u8(1).u16(0).u16(0).b,
         LEAD + "Encountered MCC (Multi-component transform Component Collection) information which has been split "
                "across multiple marker segments.  While this is not illegal, Orrery does not currently support such "
                "massive multi-component transform descriptions.  It is a rare application indeed that would need "
                "multiple marker segments."},
        {Body().u16(0).u8(1).u16(0).u16(1).u8(0).u16(1).b,
         LEAD + "Malformed MCC marker segment encountered.  Marker segment is too small."},
    };
    for (const Case& c : cases) {
        ParamTree t(1, 8);
        EXPECT_EQ(errorText([&] { t.dispatch(ORD_MARKER_MCC, c.body); }), c.error);
    }
}

TEST(CodecParamsMco, StagesAreReadInOrder)
{
    ParamTree tree(2, 3);
    // One count byte, then one MCC index per stage. The indices are deliberately not ascending, so
    // a reader that sorted them would fail.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCO, Body().u8(2).u8(4).u8(1).b));
    orr_params* mco = tree.at("MCO", -1, -1);
    EXPECT_EQ(intOf(mco, Mnum_stages), 2);
    EXPECT_EQ(intOf(mco, Mstages, 0), 4);
    EXPECT_EQ(intOf(mco, Mstages, 1), 1);
    // A count of zero is valid and is stored as a value of its own, so tile 1 has no stages
    // although the main header gives two.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_MCO, Body().u8(0).b, 1, 0));
    EXPECT_EQ(intOf(tree.at("MCO", 1, -1), Mnum_stages), 0);
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_MCO, Body().u8(0).b, 1, 1));
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_MCO, Body().u8(2).u8(4).b); }),
              LEAD + "Malformed MCO marker segment encountered. Marker segment is too small.");
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_MCO, Body().u8(0).u8(4).b, 1, 0); }),
              LEAD + "Malformed MCO marker segment encountered. The final 1 bytes were not consumed!");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Generation of Part-2 segments

struct Segment {
    // The marker code is kept apart from the body, which excludes the length field; `dispatch`
    // takes the two in that form.
    std::uint16_t code;
    Bytes body;
};

// Splits generated bytes into segments.
std::vector<Segment> splitSegments(const Bytes& bytes)
{
    std::vector<Segment> out;
    // Four bytes are needed for the code and length; the loop ends when fewer remain.
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::uint16_t code = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        // The length counts its own two bytes but not the marker code. With length 6 the body is 4
        // bytes, from `at + 4` to `at + 8`, and the next segment starts at `at + 8`.
        std::size_t length = static_cast<std::size_t>(bytes[at + 2] << 8 | bytes[at + 3]);
        EXPECT_LE(at + 2 + length, bytes.size());
        out.push_back({code, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
    }
    return out;
}

// Every record and field of an attribute that `obj` holds as its own; float
// attributes have one field.
std::vector<double> ownValues(orr_params* obj, const char* name, int fields)
{
    // A double holds 32-bit integers and floats exactly, so one list type serves both kinds and
    // can be compared for equality.
    std::vector<double> out;
    for (int r = 0;; ++r) {
        int i;
        float f;
        // Zero fields is the convention of the `Check` table for a float attribute.
        if (fields == 0) {
            if (!obj->get_float(name, r, 0, f, false, false))
                return out;
            out.push_back(f);
            continue;
        }
        // Field 0 decides whether the record exists. A later field that is missing is entered as
        // -99999, which keeps the list aligned.
        if (!obj->get_int(name, r, 0, i, false, false))
            return out;
        for (int k = 0; k < fields; ++k)
            out.push_back(obj->get_int(name, r, k, i, false, false) ? i : -99999);
    }
}

// Generates the segments of one object, checking the size reported without
// an output.
Bytes generate(orr_params* obj, orr_params* last_marked = nullptr)
{
    // With no output the call returns the size alone. That must equal both the size returned when
    // writing and the number of bytes that arrive.
    int sized = obj->generate_marker_segment(nullptr, last_marked, 0);
    codec_test::ByteOutput out;
    EXPECT_EQ(obj->generate_marker_segment(&out, last_marked, 0), sized);
    // Needed before counting, since bytes can still be held in the output's buffer.
    out.flush();
    EXPECT_EQ(static_cast<int>(out.bytes.size()), sized);
    return out.bytes;
}

TEST(CodecParamsPart2Generation, SegmentsReadBackToTheSameAttributes)
{
    std::string mct_values = "Mvector_coeffs:I3=";
    // Gives whole numbers from -3 to 3, which lets the writer choose integer elements. The comma
    // is left out after the last value.
    for (int i = 0; i < 4093; ++i)
        mct_values += std::to_string(i % 7 - 3) + (i < 4092 ? "," : "");
    const std::vector<std::string> strings = {
        // A three-step irreversible kernel and a reversible 5/3.
        "Kreversible:I5=no", "Ksteps:I5={2,0,0,0},{2,-1,0,0},{1,0,0,0}", "Kcoeffs:I5=-1.5,-1.5,0.25,0.25,0.5",
        "Kreversible:I2=yes", "Ksteps:I2={2,0,1,1},{2,-1,2,2}", "Kcoeffs:I2=-0.5,-0.5,0.25,0.25",
        "DOads:I4=3,2,1,2,3", "DSads:I4=B,H,V,X,B,B", "DSdfs:I6=B,H,V,X,B",
        "Mmatrix_size:I3=3", "Mmatrix_coeffs:I3=0.5,1.25,-2", "Mvector_size:I3=4093", mct_values,
        "Mstage_inputs:I7={0,2},{300,301}", "Mstage_outputs:I7={0,2},{3,4}",
        "Mstage_collections:I7={3,3},{2,2}", "Mstage_xforms:I7={MATRIX,3,3,0,0},{DWT,2,0,3,-1}",
        "Mcomponents=5", "Mnum_stages=2", "Mstages=7,1",
    };
    ParamTree tree(1, 1);
    for (const std::string& s : strings)
        ASSERT_EQ(errorText([&] { EXPECT_TRUE(tree.root->parse_attribute_string(s.c_str())); }), "<no error>") << s;
    // Pairs an object with its attributes and the number of fields of each, 0 meaning float, in
    // the form `ownValues` expects.
    struct Check {
        const char* cluster;
        int inst;
        std::vector<std::pair<const char*, int>> attributes;
    };
    const Check checks[] = {
        {"ATK", 5, {{Kreversible, 1}, {Ksymmetric, 1}, {Kextension, 1}, {Ksteps, 4}, {Kcoeffs, 0}}},
        {"ATK", 2, {{Kreversible, 1}, {Ksymmetric, 1}, {Kextension, 1}, {Ksteps, 4}, {Kcoeffs, 0}}},
        {"ADS", 4, {{DOads, 1}, {DSads, 1}}},
        {"DFS", 6, {{DSdfs, 1}}},
        {"MCT", 3, {{Mmatrix_size, 1}, {Mmatrix_coeffs, 0}, {Mvector_size, 1}, {Mvector_coeffs, 0}}},
        {"MCC", 7, {{Mstage_inputs, 2}, {Mstage_outputs, 2}, {Mstage_collections, 2}, {Mstage_xforms, 5}}},
        {"MCO", 0, {{Mnum_stages, 1}, {Mstages, 1}}},
    };
    // Starts empty, so whatever is found in it came from the generated bytes.
    ParamTree back(1, 1);
    for (const Check& c : checks) {
        orr_params* obj = tree.cluster(c.cluster)->access_instance(-1, -1, c.inst, true);
        ASSERT_NE(obj, nullptr) << c.cluster;
        // Must come before generation: it derives values that the strings leave out, such as
        // `Ksymmetric` and `Kextension` for both kernels, and these are compared as well.
        ASSERT_EQ(errorText([&] { obj->finalize(false); }), "<no error>") << c.cluster;
        Bytes bytes;
        ASSERT_EQ(errorText([&] { bytes = generate(obj); }), "<no error>") << c.cluster;
        for (const Segment& seg : splitSegments(bytes))
            ASSERT_EQ(errorText([&] { EXPECT_TRUE(back.dispatch(seg.code, seg.body)) << c.cluster; }), "<no error>");
        orr_params* read = back.cluster(c.cluster)->access_instance(-1, -1, c.inst, true);
        ASSERT_NE(read, nullptr) << c.cluster;
        if (std::string(c.cluster) == "ATK") {
            read->finalize(true);
            // The parity bit keeps the step numbers: no empty step is added.
            EXPECT_EQ(bytes[4] & 0x20, c.inst == 5 ? 0x20 : 0x00);
        }
        for (const auto& [name, fields] : c.attributes)
            EXPECT_EQ(ownValues(read, name, fields), ownValues(obj, name, fields)) << c.cluster << " " << name;
        if (std::string(c.cluster) == "MCT") {
            // The matrix holds fractions (floats, one segment); the 4093
            // integer offsets take two segments of 32-bit elements.
            std::vector<Segment> segs = splitSegments(bytes);
            ASSERT_EQ(segs.size(), 3u);
            // The third body byte is the high byte of the index word: array type in its low two
            // bits and element type above them, 2 for floats and 1 for 32-bit integers.
            EXPECT_EQ(segs[0].body[2] >> 2, 2);
            EXPECT_EQ(segs[1].body[2] >> 2, 1);
            EXPECT_EQ(segs[1].body[5], 1); // Ymct
            // A first segment has 10 bytes ahead of its values and a later one 8, as it has no
            // `Ymct`. That makes 22 + 16390 = 16412 bytes. The 16-bit length field could take all
            // 4093 values at once, so the split comes from the writer's own limit and this check
            // depends on it.
            EXPECT_EQ(bytes.size(), (10u + 4 * 3) + (10u + 4 * 4093 + 8));
        }
    }
    // An object equal to the last written one writes nothing.
    orr_params* atk = tree.cluster("ATK")->access_instance(-1, -1, 2, true);
    // The tile 0 instance is given no values of its own, so it does not differ from the main
    // header object and nothing needs writing, in tile-part 0 or 1.
    orr_params* copy = tree.cluster("ATK")->access_instance(0, -1, 2);
    EXPECT_EQ(copy->generate_marker_segment(nullptr, atk, 0), 0);
    EXPECT_EQ(copy->generate_marker_segment(nullptr, atk, 1), 0);
}

TEST(CodecParamsPart2Generation, WriterRefusals)
{
    // `error` leaves out the common prefix and may be just the start of the message.
    struct Case {
        std::vector<std::string> strings;
        const char* cluster;
        int inst;
        std::string error;
    };
    // The stage count is written as one byte, so 256 is the first value that does not fit. The
    // third case gives a kernel without steps or coefficients. In the last one the stage lists
    // outputs 0 to 1, two components, while its single collection accounts for one.
    const Case cases[] = {
        {{"Mstage_inputs:I1={0,0}", "Mstage_outputs:I1={0,0}", "Mstage_collections:I1={1,1}",
          "Mstage_xforms:I1={MAT,1,0,0,0}"},
         "MCC",
         1,
         "You can no longer generate a codestream which uses the `MAT'"},
        {{"Mnum_stages=256"}, "MCO", 0, "Cannot write MCO marker segment; `Mnum_stages' value exceeds the limit of 255."},
        {{"Kreversible:I3=yes"}, "ATK", 3, "Unable to write ATK marker segment yet! Some info missing."},
        {{"Mstage_inputs:I1={0,0}", "Mstage_outputs:I1={0,1}", "Mstage_collections:I1={1,1}",
          "Mstage_xforms:I1={MATRIX,1,0,0,0}"},
         "MCC",
         1,
         "Malformed `Mstage_collections' attribute encountered in `mcc_params::finalize'.  The transform blocks must "
         "together consume all input components"},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        for (const std::string& s : c.strings)
            ASSERT_EQ(errorText([&] { EXPECT_TRUE(tree.root->parse_attribute_string(s.c_str())); }), "<no error>")
                << s;
        orr_params* obj = tree.cluster(c.cluster)->access_instance(-1, -1, c.inst, true);
        ASSERT_NE(obj, nullptr);
        std::string text = errorText([&] {
            // The collection checks belong to finalisation. The other clusters go straight to
            // generation, so that the refusal has to come from the writer itself.
            if (std::string(c.cluster) == "MCC")
                obj->finalize(false);
            codec_test::ByteOutput out;
            obj->generate_marker_segment(&out, nullptr, 0);
        });
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind(LEAD + c.error, 0), 0u) << text;
    }
}

// ---------------------------------------------------------------------------
// Copying between trees

TEST(CodecParamsPart2Copy, TreesCopyWithTheirTransforms)
{
    // The kernel is deliberately lopsided, with 2 and 3 taps and five distinct coefficients, so
    // that a mirrored copy cannot be mistaken for the original.
    const char* strings[] = {
        "Scomponents=3", "Kreversible:I5=no", "Ksteps:I5={2,0,0,0},{3,-1,0,0}", "Kcoeffs:I5=1,2,3,4,5",
        "Mmatrix_size:I3=2", "Mmatrix_coeffs:I3=0.5,2", "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
        "Mstage_collections:I1={3,3}", "Mstage_xforms:I1={MATRIX,3,0,0,0}", "Mcomponents=3", "Mnum_stages=1",
        "Mstages=1", "Ssize={64,64}", "Ssampling={1,1}", "Scap=no",
    };
    ParamTree source(1, 3);
    for (const char* s : strings)
        ASSERT_TRUE(source.root->parse_attribute_string(s)) << s;
    // A SIZ object is copied only with its canvas complete.
    source.root->finalize(true);

    // Same geometry: everything as it was.
    {
        ParamTree target(1, 3);
        ASSERT_TRUE(target.root->parse_attribute_string("Scomponents=3"));
        ASSERT_EQ(errorText([&] { target.root->copy_all(source.root); }), "<no error>");
        orr_params* atk = target.at("ATK", -1, -1, 5);
        ASSERT_NE(atk, nullptr);
        EXPECT_EQ(steps(atk), steps(source.at("ATK", -1, -1, 5)));
        EXPECT_EQ(coeffs(atk), coeffs(source.at("ATK", -1, -1, 5)));
        EXPECT_EQ(floatOf(target.at("MCT", -1, -1, 3), Mmatrix_coeffs, 1), 2.0f);
        EXPECT_EQ(intOf(target.at("MCC", -1, -1, 1), Mstage_xforms, 0, 1), 3);
        EXPECT_EQ(intOf(target.at("MCO", -1, -1), Mnum_stages), 1);
    }
    // Both flips mirror a non-symmetric kernel; one flip cannot be copied.
    {
        ParamTree target(1, 3);
        ASSERT_TRUE(target.root->parse_attribute_string("Scomponents=3"));
        ASSERT_EQ(errorText([&] { target.root->copy_all(source.root, 0, 0, false, true, true); }), "<no error>");
        orr_params* atk = target.at("ATK", -1, -1, 5);
        // Mirroring reverses the taps within each step and moves the first offset. Step 0 spans
        // offsets 0 to 1 and maps onto itself. Step 1 spans -1 to 1 around a centre at -0.5 and
        // becomes -2 to 0, so its offset is -2.
        EXPECT_EQ(steps(atk), (std::vector<int>{2, 0, 0, 0, 3, -2, 0, 0}));
        EXPECT_EQ(coeffs(atk), (std::vector<float>{2, 1, 5, 4, 3}));
        ParamTree single(1, 3);
        // One kernel serves both directions, so it cannot be mirrored for one and kept for the
        // other.
        EXPECT_NE(errorText([&] { single.root->copy_all(source.root, 0, 0, false, true, false); })
                      .find("Cannot transpose ATK marker segment information to a new codestream which has flippped "
                            "geometry"),
                  std::string::npos);
    }
    // Fewer components: a null matrix stage in front of the source's stages.
    {
        ParamTree target(1, 2);
        ASSERT_TRUE(target.root->parse_attribute_string("Scomponents=2"));
        // The second argument skips one component, which leaves two of the three that the source's
        // stage expects as input.
        ASSERT_EQ(errorText([&] { target.root->copy_all(source.root, 1); }), "<no error>");
        orr_params* mco = target.at("MCO", -1, -1);
        EXPECT_EQ(intOf(mco, Mnum_stages), 2);
        // The added stage takes index 2, since 1 is in use by the source, and runs first so that
        // the copied stage sees three components again.
        EXPECT_EQ(intOf(mco, Mstages, 0), 2);
        EXPECT_EQ(intOf(mco, Mstages, 1), 1);
        orr_params* null_stage = target.at("MCC", -1, -1, 2);
        ASSERT_NE(null_stage, nullptr);
        EXPECT_EQ(intOf(null_stage, Mstage_inputs, 0, 1), 1);
        // The outputs are listed as 1 to 2 and then 0: the two kept components return to their
        // source positions, and the skipped component 0 comes last, beyond the two inputs. Hence
        // two inputs and three outputs in the collection.
        EXPECT_EQ(intOf(null_stage, Mstage_outputs, 0, 0), 1);
        EXPECT_EQ(intOf(null_stage, Mstage_outputs, 0, 1), 2);
        EXPECT_EQ(intOf(null_stage, Mstage_outputs, 1, 0), 0);
        EXPECT_EQ(intOf(null_stage, Mstage_outputs, 1, 1), 0);
        EXPECT_EQ(intOf(null_stage, Mstage_collections, 0, 1), 3);
        EXPECT_EQ(intOf(null_stage, Mstage_xforms, 0, 0), 9);
    }
}

} // namespace
