/*
 * Checks how marker segment bodies become parameter attributes and how attributes become segments
 * again. Tests build a body byte by byte, dispatch it into a parameter tree and read attributes
 * back, or go the other way: they parse attribute strings, finalize, and compare generated bytes.
 * Failures are checked by their full message text in most cases, so wording and spacing are part
 * of what is pinned. Order matters inside a test: SIZ or main-header data usually goes in first
 * because later segments inherit from it or are judged against it, and objects are finalized
 * before whole headers are generated. Table-driven tests build a new tree for each row or reuse
 * one object on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_param_markers.h"

using codec_test::errorText;
using codec_test::ParamTree;
using codec_test::RecordingSink;
using codec_test::ScopedSinks;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Expected error texts are this prefix plus the message, since the captured text includes the
// heading line. Warnings have a different heading and are spelled out where they are checked.
const std::string LEAD = "Orrery Core Error:\n";

// Builds a segment body in big-endian order, without the marker code or the length field. Calls
// chain by returning a reference, so on a temporary the bytes must be copied out through b within
// the same full expression.
struct Body {
    Bytes b;
    Body& u8(unsigned v)
    {
        // The cast keeps the low 8 bits, which lets u16 pass v >> 8 without masking; a u16
        // argument above 0xFFFF silently loses its upper bits.
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // High byte first: 0x1234 is appended as 0x12, 0x34. u32 relies on the same order for its two
    // halves.
    Body& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Body& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
};

// A SIZ body of an image at the origin without tiling, with `comps`
// unsigned 8-bit components.
Body sizBody(unsigned rsiz, int comps, std::uint32_t xsiz = 640, std::uint32_t ysiz = 480,
             std::uint32_t xtsiz = 640, std::uint32_t ytsiz = 480)
{
    Body body;
    // The fixed part is 2 + 8 * 4 + 2 = 36 bytes. In each pair the horizontal value comes first,
    // the reverse of the attribute records, where field 0 is vertical.
    body.u16(rsiz).u32(xsiz).u32(ysiz).u32(0).u32(0).u32(xtsiz).u32(ytsiz).u32(0).u32(0).u16(static_cast<unsigned>(comps));
    // Three bytes per component: depth minus one with the sign in the top bit, so 7 means 8 bits
    // unsigned, then horizontal and vertical sub-sampling.
    for (int c = 0; c < comps; ++c)
        body.u8(7).u8(1).u8(1);
    return body;
}

// Returns -12345 when the attribute cannot be read, so one comparison covers both "absent" and
// "wrong value". A test must not use -12345 as a real value, because the two cases would look the
// same.
int intOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    int v = -12345;
    return obj->get_int(name, record, field, v) ? v : -12345;
}

// Same scheme as intOf with -1.0f as the mark for an absent value, which suits steps and offsets
// because the values tested here are not negative.
float floatOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    float v = -1.0f;
    return obj->get_float(name, record, field, v) ? v : -1.0f;
}

// ---------------------------------------------------------------------------
// SIZ, CAP and CBD

TEST(CodecParamsSiz, RsizWordsGiveProfilesExtensionsAndBroadcastDetails)
{
    // Each row splits one Rsiz word. In 0xC020 the top bit selects profile 3, 0x4000 sets Scap and
    // the remaining 0x20 gives extensions 32. In 0x0307 the low digit 7 is the first broadcast
    // field and the high byte 3 gives {1, 1}; high bytes 1 and 2 give {0, 0} and {1, 0}.
    struct Case {
        unsigned rsiz;
        int profile, extensions;
        bool cap;
        std::vector<int> broadcast; // empty: none
        bool invalid;
    };
    const Case cases[] = {
        {0x0000, 2, 0, false, {}, false},       {0x0001, 0, 0, false, {}, false},
        {0x0002, 1, 0, false, {}, false},       {0x0003, 4, 0, false, {}, false},
        {0x0007, 9, 0, false, {}, false},       {0x4000, 2, 0, true, {}, false},
        {0x8100, 3, 256, false, {}, false},     {0xC020, 3, 32, true, {}, false},
        {0x0103, 6, 0, false, {3, 0, 0}, false}, {0x0307, 6, 0, false, {7, 1, 1}, false},
        {0x0205, 6, 0, false, {5, 1, 0}, false}, {0x0008, 0, 0, false, {}, true},
        {0x0100, 0, 0, false, {}, true},         {0x0403, 0, 0, false, {}, true},
    };
    for (const Case& c : cases) {
        // A new tree for each row keeps attributes of an earlier word from satisfying the checks
        // of a later one.
        ParamTree tree(1, 1);
        std::string text = errorText([&] { tree.dispatch(ORD_MARKER_SIZ, sizBody(c.rsiz, 1).b); });
        if (c.invalid) {
            EXPECT_EQ(text, LEAD + "Invalid Rsiz word encountered in SIZ marker segment!  Value is: " +
                                std::to_string(c.rsiz))
                << std::hex << c.rsiz;
            // Attributes are not inspected after a refused word; only the message is pinned, with
            // the value in decimal.
            continue;
        }
        EXPECT_EQ(text, "<no error>");
        EXPECT_EQ(intOf(tree.root, Sprofile), c.profile) << std::hex << c.rsiz;
        EXPECT_EQ(intOf(tree.root, Sextensions), c.extensions) << std::hex << c.rsiz;
        // Preset to the opposite of the expected value, so a get_bool that returned true without
        // storing a result would still fail the comparison.
        bool cap = !c.cap;
        EXPECT_TRUE(tree.root->get_bool(Scap, 0, 0, cap));
        EXPECT_EQ(cap, c.cap);
        // Without broadcast details the three fields must be absent, not zero, hence the sentinel.
        for (std::size_t f = 0; f < 3; ++f)
            EXPECT_EQ(intOf(tree.root, Sbroadcast, 0, static_cast<int>(f)), c.broadcast.empty() ? -12345 : c.broadcast[f]);
    }
}

TEST(CodecParamsSiz, SegmentLengthMustMatchTheComponents)
{
    // Three components need 36 + 9 = 45 bytes; the loop tries 44, 45 and 46, so both sides of the
    // exact length are covered.
    for (int extra : {-1, 0, 1}) {
        ParamTree tree(1, 3);
        Bytes body = sizBody(0, 3).b;
        if (extra < 0)
            body.pop_back();
        else if (extra > 0)
            body.push_back(0);
        // For extra = -1 the cast wraps to the largest unsigned value and the unsigned sum wraps
        // back to 44, so the comparison still holds.
        ASSERT_EQ(body.size(), 36u + 9u + static_cast<unsigned>(extra));
        std::string text = errorText([&] { tree.dispatch(ORD_MARKER_SIZ, body); });
        if (extra < 0)
            EXPECT_EQ(text, LEAD + "Malformed SIZ marker segment encountered. Marker segment is too small.");
        else if (extra > 0)
            EXPECT_EQ(text, LEAD + "Malformed SIZ marker segment encountered. The final 1 bytes were not consumed!");
        else
            EXPECT_EQ(text, "<no error>");
    }
    // A single byte ends inside the Rsiz word, so the length check must act on the first field as
    // well as on the component bytes.
    ParamTree tree(1, 1);
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_SIZ, {0}); }),
              LEAD + "Malformed SIZ marker segment encountered. Marker segment is too small.");
}

TEST(CodecParamsSiz, FieldsAndComponentBytesLandInTheirAttributes)
{
    ParamTree tree(1, 2);
    Body body;
    // Nearly every field gets a different number so that swapped fields show up. Both tile sizes
    // are 0xFFFFFFFF, which reads as -1 in a signed int, to exercise the replacement of a tile
    // size that does not fit.
    body.u16(0).u32(1000).u32(0x80000000u).u32(17).u32(33).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(5).u32(7).u16(2);
    // 0x8F is the sign bit plus 15, so 16 bits signed; 0x00 is 1 bit unsigned. The sampling bytes
    // are horizontal then vertical, so component 0 reads back as {2, 1} and component 1 as {3,
    // 255}.
    body.u8(0x8F).u8(1).u8(2).u8(0x00).u8(255).u8(3);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, body.b));
    orr_params* siz = tree.root;
    EXPECT_EQ(intOf(siz, Ssize, 0, 1), 1000);
    EXPECT_EQ(intOf(siz, Ssize, 0, 0), INT32_MIN); // 2^31 reads back negative
    EXPECT_EQ(intOf(siz, Sorigin, 0, 0), 33);
    EXPECT_EQ(intOf(siz, Sorigin, 0, 1), 17);
    EXPECT_EQ(intOf(siz, Stiles, 0, 1), 1000); // repaired from Xsiz
    EXPECT_EQ(intOf(siz, Stiles, 0, 0), -1);   // Ysiz is negative too: left alone
    EXPECT_EQ(intOf(siz, Stile_origin, 0, 0), 7);
    EXPECT_EQ(intOf(siz, Sprecision, 0), 16);
    EXPECT_EQ(intOf(siz, Sprecision, 1), 1);
    bool is_signed = false;
    EXPECT_TRUE(siz->get_bool(Ssigned, 0, 0, is_signed));
    EXPECT_TRUE(is_signed);
    EXPECT_EQ(intOf(siz, Ssampling, 0, 0), 2);
    EXPECT_EQ(intOf(siz, Ssampling, 0, 1), 1);
    EXPECT_EQ(intOf(siz, Ssampling, 1, 0), 3);
    EXPECT_EQ(intOf(siz, Ssampling, 1, 1), 255);
}

TEST(CodecParamsSiz, CapFindsThePart2WordAmongTheCapabilities)
{
    // The 32-bit word has one flag per capability, and a 16-bit word follows for each flag that is
    // set, from the top bit down. Part 2 is flag 0x40000000. With 0xC0000000 two words follow and
    // the Part-2 one is the second, so 0x0001 must be skipped and 0x8000 read as 32768.
    struct Case {
        unsigned rsiz;
        Bytes body;
        int caps;
        bool warns;
        std::string error;
    };
    // The fourth row stores 32768 and not 32769: the unknown bit causes a warning and is left out
    // of the value. The last two rows end before the Part-2 word and inside the flag word itself.
    const Case cases[] = {
        {0x4000, Body().u32(0x40000000u).u16(0x8000).b, 32768, false, ""},
        {0x4000, Body().u32(0xC0000000u).u16(0x0001).u16(0x8000).b, 32768, true, ""},
        {0x0000, Body().u32(0xC0000000u).u16(0x0001).u16(0x8000).b, 32768, false, ""}, // Scap clear: no warning
        {0x4000, Body().u32(0x40000000u).u16(0x8001).b, 32768, true, ""},             // unknown Part-2 bit
        {0x4000, Body().u32(0).u16(0x1234).b, 0, false, ""},                          // spare bytes are no error
        {0x4000, Body().u32(0x40000000u).b, 0, false, "Malformed CAP marker segment encountered.  Marker segment is too small."},
        {0x4000, Body().u16(0x4000).b, 0, false, "Malformed CAP marker segment encountered.  Marker segment is too small."},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        // SIZ goes first because its 0x4000 bit sets Scap, and the same CAP body warns or stays
        // silent depending on that.
        ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(c.rsiz, 1).b));
        RecordingSink warnings;
        std::string text;
        {
            // Both sinks are needed at once here, so errorText is not used. An error arrives as a
            // thrown int, and its text has to be copied in the handler while the errors sink still
            // exists.
            RecordingSink errors;
            ScopedSinks sinks(&errors, &warnings);
            try {
                EXPECT_TRUE(tree.dispatch(ORD_MARKER_CAP, c.body));
            } catch (int) {
                text = errors.text();
            }
        }
        if (!c.error.empty()) {
            EXPECT_EQ(text, LEAD + c.error);
            continue;
        }
        EXPECT_EQ(intOf(tree.root, SCpart2_caps), c.caps);
        EXPECT_EQ(!warnings.events.empty(), c.warns);
        EXPECT_TRUE(tree.root->is_marked());
    }
}

TEST(CodecParamsSiz, CbdGivesOutputComponentDepths)
{
    ParamTree tree(1, 1);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(0x8100, 1).b));
    // The top bit of the count says that one depth byte serves all components, so 5 components
    // need only a single byte. Checking component 4 shows that the byte reaches the last one; 0x00
    // means 1 bit unsigned.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_CBD, Body().u16(0x8000 | 5).u8(0x00).b));
    EXPECT_EQ(intOf(tree.root, Mcomponents), 5);
    EXPECT_EQ(intOf(tree.root, Mprecision, 4), 1);
    bool is_signed = true;
    EXPECT_TRUE(tree.root->get_bool(Msigned, 4, 0, is_signed));
    EXPECT_FALSE(is_signed);

    // With the top bit clear there is one byte per component: 0x87 is 8 bits signed and 0x0B is 12
    // bits unsigned.
    ParamTree each(1, 1);
    ASSERT_TRUE(each.dispatch(ORD_MARKER_CBD, Body().u16(2).u8(0x87).u8(0x0B).b));
    EXPECT_EQ(intOf(each.root, Mprecision, 0), 8);
    EXPECT_EQ(intOf(each.root, Mprecision, 1), 12);
    // The shared form for 3 components takes one depth byte, so the second one is left over.
    ParamTree extra(1, 1);
    EXPECT_EQ(errorText([&] { extra.dispatch(ORD_MARKER_CBD, Body().u16(0x8003).u8(1).u8(1).b); }),
              LEAD + "Malformed CBD marker segment encountered. The final 1 bytes were not consumed!");
    // The separate form for 3 components needs three depth bytes and only two are present.
    ParamTree short_one(1, 1);
    EXPECT_EQ(errorText([&] { short_one.dispatch(ORD_MARKER_CBD, Body().u16(3).u8(1).u8(1).b); }),
              LEAD + "Malformed CBD marker segment encountered. Marker segment is too small.");
}

TEST(CodecParamsSiz, FinalizeCompletesGeometryFromWhatIsGiven)
{
    {
        ParamTree tree(0, 0);
        siz_params* siz = tree.root;
        // Size and sampling are given and the dimensions derived, rounding up: 101 / 2 gives 51.
        // The tile size then defaults to the whole image and the profile to 2.
        siz->set_int(Ssampling, 0, 0, 2);
        siz->set_int(Ssampling, 0, 1, 2);
        siz->set_int(Ssize, 0, 0, 101);
        siz->set_int(Ssize, 0, 1, 101);
        siz->set_int(Sorigin, 0, 0, 0);
        siz->set_int(Sorigin, 0, 1, 0);
        siz->finalize(true);
        EXPECT_EQ(intOf(siz, Sdims, 0, 0), 51);
        EXPECT_EQ(intOf(siz, Sdims, 0, 1), 51);
        EXPECT_EQ(intOf(siz, Stiles, 0, 0), 101);
        EXPECT_EQ(intOf(siz, Sprofile), 2);
    }
    {
        ParamTree tree(0, 0);
        siz_params* siz = tree.root;
        // Here only dimensions are given. The canvas takes the larger 480 by 640, and sampling
        // follows from the ratios: 480 / 240 = 2 and 640 / 320 = 2.
        siz->parse_attribute_string("Sdims={480,640},{240,320}");
        siz->finalize(true);
        EXPECT_EQ(intOf(siz, Ssize, 0, 0), 480);
        EXPECT_EQ(intOf(siz, Ssize, 0, 1), 640);
        EXPECT_EQ(intOf(siz, Ssampling, 0, 0), 1);
        EXPECT_EQ(intOf(siz, Ssampling, 1, 0), 2);
        EXPECT_EQ(intOf(siz, Ssampling, 1, 1), 2);
        EXPECT_EQ(intOf(siz, Scomponents), 2);
    }
    {
        ParamTree tree(0, 0);
        siz_params* siz = tree.root;
        // The canvas must satisfy both components under rounding up. A height of 34 at factor 3
        // allows 100 to 102 and a width of 50 at factor 2 allows 99 or 100, while component 0 at
        // factor 1 fixes both at exactly 100.
        siz->parse_attribute_string("Sdims={100,100},{34,50}");
        siz->parse_attribute_string("Ssampling={1,1},{3,2}");
        siz->finalize(true);
        EXPECT_EQ(intOf(siz, Ssize, 0, 0), 100);
        EXPECT_EQ(intOf(siz, Ssize, 0, 1), 100);
    }
    {
        ParamTree tree(0, 0);
        siz_params* siz = tree.root;
        // The tile origin 6 lies beyond the image origin 5, which is refused. The message also
        // pins values derived before that check: tiles of 100 - 6 = 94 and dimensions of 100 - 5 =
        // 95.
        siz->parse_attribute_string("Ssize={100,100}");
        siz->parse_attribute_string("Sorigin={5,5}");
        siz->parse_attribute_string("Stile_origin={6,6}");
        siz->parse_attribute_string("Ssampling={1,1}");
        EXPECT_EQ(errorText([&] { siz->finalize(true); }),
                  LEAD + "Problems trying to finalize SIZ information. Illegal tile origin coordinates.  The first "
                         "tile must have a non-empty intersection with the image region on the canvas. Available "
                         "information is as follows:\n\nSsize={100,100}\nSorigin={5,5}\nStiles={94,94}\n"
                         "Stile_origin={6,6}\nScomponents=1\nSsampling={1,1}\nSdims={95,95}\n\n");
    }
    {
        // Nothing here tells how many components there are. The default Sorigin still appears in
        // the message, so it is filled in before the component count is demanded.
        ParamTree tree(0, 0);
        EXPECT_EQ(errorText([&] { tree.root->finalize(true); }),
                  LEAD + "Problem trying to finalize SIZ information. Insufficient data supplied to determine the "
                         "number of image components! Available information is as follows:\n\nSorigin={0,0}\n\n");
        // A zero factor would become a divisor when dimensions are derived, so it has to be
        // refused before that arithmetic.
        ParamTree zero(0, 0);
        zero.root->parse_attribute_string("Ssampling={0,1}");
        EXPECT_EQ(errorText([&] { zero.root->finalize(true); }),
                  LEAD + "Image component sub-sampling factors must be strictly positive!");
    }
}

TEST(CodecParamsSiz, FinalizeToleratesNegativeFieldsAndRepeats)
{
    // Fields of 2^31 and more are refused when the code-stream is set up;
    // until then the arithmetic must not overflow.
    ParamTree tree(1, 1);
    Body body;
    // As signed ints the sizes are -16 while origins and tiles lie close to the maximum. Tile
    // origin plus tile size is 2147483632 + 2147483647, and rounding the origin up for factor 255
    // adds 254 to 2147483632; neither sum fits in 32 signed bits.
    body.u16(0).u32(0xFFFFFFF0u).u32(0xFFFFFFF0u).u32(0x7FFFFFF0u).u32(0x7FFFFFF0u).u32(0x7FFFFFFFu).u32(0x7FFFFFFFu)
        .u32(0x7FFFFFF0u).u32(0x7FFFFFF0u).u16(1).u8(7).u8(255).u8(255);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, body.b));
    // The second call starts from values the first one derived and stored, so finalizing must
    // accept its own results.
    std::string text = errorText([&] {
        tree.root->finalize(true);
        tree.root->finalize(true);
    });
    EXPECT_EQ(text, "<no error>");
}

// ---------------------------------------------------------------------------
// COD and COC

Body codBody(unsigned scod, unsigned levels, unsigned xcb = 4, unsigned ycb = 4, unsigned modes = 0,
             unsigned transform = 1)
{
    // The order is Scod, progression, 16-bit layer count, component transform, then the part
    // shared with COC: levels, block exponents minus 2 (4 means 64 samples), modes and transform
    // (1 reversible, 0 irreversible). Callers append precinct bytes or an extension word to the
    // returned body.
    Body b;
    b.u8(scod).u8(0).u16(1).u8(0).u8(levels).u8(xcb).u8(ycb).u8(modes).u8(transform);
    return b;
}

TEST(CodecParamsCod, PrecinctBytesFillRecordsFromTheHighestResolution)
{
    ParamTree tree(1, 1);
    // Scod bit 0 announces precinct bytes, one for each of levels + 1 = 4 resolutions, lowest
    // first. Each half byte is a power of 2, so 0x00, 0x11, 0x22, 0x77 mean 1, 2, 4 and 128, and
    // record 0 takes the last byte.
    Bytes body = codBody(0x01, 3).u8(0x00).u8(0x11).u8(0x22).u8(0x77).b;
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, body));
    orr_params* cod = tree.cluster("COD");
    const int expected[] = {128, 4, 2, 1};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(intOf(cod, Cprecincts, r, 0), expected[r]) << r;
        EXPECT_EQ(intOf(cod, Cprecincts, r, 1), expected[r]) << r;
    }
    EXPECT_EQ(intOf(cod, Clevels), 3);
    bool v = false;
    EXPECT_TRUE(cod->get_bool(Cuse_precincts, 0, 0, v));
    EXPECT_TRUE(v);
}

TEST(CodecParamsCod, SegmentFieldsAreCheckedInOrder)
{
    // The expected block size is held as height then width, as in the Cblk record, whereas codBody
    // takes the horizontal exponent first. These three numbers mean nothing in rows that expect an
    // error.
    struct Case {
        const char* what;
        Bytes body;
        std::string error; // empty: read
        int cblk_y, cblk_x, modes;
    };
    // The blocks are judged by side and by area: 8 and 1 give 1024 by 8, whose area 8192 is over
    // 4096, while 9 gives a side of 2048. 256 by 16 has an area of exactly 4096 and is accepted.
    const std::string bad_blocks = "Illegal code-block width/height exponents found in COD/COC marker segment.  "
                                   "Code-block dimensions must be powers of 2, in the range 4-1024, whose product lies "
                                   "in the range 16-4096.";
    // Scod 0x20 announces a 16-bit extension word at the end. It only has an effect with BYPASS
    // (mode bit 1): word 1 adds 64 and 128, word 2 adds 128 and word 3 adds 64. A body that ends
    // within its first five bytes is reported as COD, one that ends in the part shared with COC as
    // COD/COC. With 2 levels three precinct bytes are due, so two are too few.
    const Case cases[] = {
        {"64x64", codBody(0, 5, 4, 4).b, "", 64, 64, 0},
        {"16 high 256 wide", codBody(0, 5, 6, 2).b, "", 16, 256, 0},
        {"xcb 8 ycb 1", codBody(0, 5, 8, 1).b, bad_blocks, 0, 0, 0},
        {"xcb 9", codBody(0, 5, 9, 0).b, bad_blocks, 0, 0, 0},
        {"all modes", codBody(0, 5, 4, 4, 63).b, "", 64, 64, 63},
        {"style 64", codBody(0, 5, 4, 4, 64).b,
         "Unrecognized code-block style byte found in COD/COC marker segment.  Most significant 2 bits should be 0.",
         0, 0, 0},
        {"levels 33", codBody(0, 33).b,
         "Illegal number of DWT levels recorded in COD/COC marker segment -- max value is 32.  Codestream is likely "
         "corrupt!",
         0, 0, 0},
        {"Scod 0x40", codBody(0x40, 5).b, "Malformed COD marker segment encountered. Invalid \"Scod\" value!", 0, 0, 0},
        {"extension 1 with BYPASS", codBody(0x20, 5, 4, 4, 1).u16(1).b, "", 64, 64, 1 | 64 | 128},
        {"extension 2 with BYPASS", codBody(0x20, 5, 4, 4, 1).u16(2).b, "", 64, 64, 1 | 128},
        {"extension 3 with BYPASS", codBody(0x20, 5, 4, 4, 1).u16(3).b, "", 64, 64, 1 | 64},
        {"extension 1 without BYPASS", codBody(0x20, 5, 4, 4, 2).u16(1).b, "", 64, 64, 2},
        {"extension 4", codBody(0x20, 5).u16(4).b,
         "Unrecognized block-coding extensions flags found in COD/COC marker segment -- value is 4.", 0, 0, 0},
        {"left over", codBody(0, 5).u8(0).b,
         "Malformed COD/COC marker segment encountered. The final 1 bytes were not consumed!", 0, 0, 0},
        {"short COD part", Bytes{0, 0, 0}, "Malformed COD marker segment encountered. Marker segment is too small.", 0,
         0, 0},
        {"short common part", Bytes{0, 0, 0, 1, 0, 5, 4},
         "Malformed COD/COC marker segment encountered. Marker segment is too small.", 0, 0, 0},
        {"missing precinct byte", codBody(1, 2).u8(0x77).u8(0x77).b,
         "Malformed COD/COC marker segment encountered. Marker segment is too small.", 0, 0, 0},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        std::string text = errorText([&] { tree.dispatch(ORD_MARKER_COD, c.body); });
        if (!c.error.empty()) {
            EXPECT_EQ(text, LEAD + c.error) << c.what;
            continue;
        }
        EXPECT_EQ(text, "<no error>") << c.what;
        orr_params* cod = tree.cluster("COD");
        EXPECT_EQ(intOf(cod, Cblk, 0, 0), c.cblk_y) << c.what;
        EXPECT_EQ(intOf(cod, Cblk, 0, 1), c.cblk_x) << c.what;
        EXPECT_EQ(intOf(cod, Cmodes), c.modes) << c.what;
    }
}

TEST(CodecParamsCod, StyleIndexTakesTheLevelsFromTheMainHeader)
{
    ParamTree tree(2, 1);
    // The level count of 4 has to be in place first. In the later 0x85 the top bit turns the low 7
    // bits into table index 5, which leaves no place for a level count in that byte, so it is
    // inherited.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 4).b));
    orr_params* cod = tree.cluster("COD");
    // In a tile-part header the index names an ADS table.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 0x85).b, 1, 0));
    orr_params* tile = cod->find_instance(1, -1, 0);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(intOf(tile, Cads), 5);
    EXPECT_EQ(intOf(tile, Clevels), 4);
    // In the main header it names a DFS table.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 0x85).b));
    // This second main COD also has no level count of its own; it is accepted because the first
    // one left 4 behind, which the bare tree lacks.
    EXPECT_EQ(intOf(cod, Cdfs), 5);
    EXPECT_EQ(intOf(cod, Cads), 0);
    // Without levels to inherit, a style index is an error.
    ParamTree bare(1, 1);
    // Only a part of the message is searched for, so the rest of its wording is not pinned here.
    EXPECT_NE(errorText([&] { bare.dispatch(ORD_MARKER_COD, codBody(0, 0x85).b); })
                  .find("Found DFS (downsampling factor style) or ADS (arbitrary decomposition style) extension"),
              std::string::npos);
    // COD and COC belong to the first tile-part header of a tile.
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_COD, codBody(0, 3).b, 1, 1));
}

TEST(CodecParamsCod, CocFillsOnlyItsOwnComponent)
{
    ParamTree tree(1, 3);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 5).b));
    Body coc;
    // Three components mean a 1-byte index: component 2, Scoc 0, 3 levels, exponents 3 and 5, no
    // modes, transform 0. The vertical exponent 5 gives a height of 2^7 = 128, with a width of 32
    // that keeps the area at 4096.
    coc.u8(2).u8(0).u8(3).u8(3).u8(5).u8(0).u8(0);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COC, coc.b));
    EXPECT_EQ(intOf(tree.at("COD", -1, 2), Clevels), 3);
    EXPECT_EQ(intOf(tree.at("COD", -1, 2), Cblk), 128);
    EXPECT_EQ(intOf(tree.at("COD", -1, 1), Clevels), 5);
    // Irreversible transform in the component object.
    EXPECT_EQ(intOf(tree.at("COD", -1, 2), Ckernels), 0);
    // A COC read into an object of another component is declined untouched.
    orr_params* other = tree.cluster("COD")->access_instance(-1, 1, 0);
    // The parser is called directly on the object for component 1 with a segment for component 2.
    // It must return false before storing anything, as is_empty confirms.
    EXPECT_FALSE(other->parse_marker_segment(ORD_MARKER_COC, static_cast<int>(coc.b.size()), coc.b.data(), 0));
    EXPECT_TRUE(other->is_empty());
    Body bad;
    // The levels and block sizes are valid, so the Scoc value 0x02 is the only reason for the
    // refusal.
    bad.u8(1).u8(0x02).u8(3).u8(4).u8(4).u8(0).u8(0);
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_COC, bad.b); }),
              LEAD + "Malformed COC marker segment. Invalid \"Scoc\" value!");
    // The index and Scoc are complete here and the shared part is missing, so the message names
    // COD/COC.
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_COC, {1, 0}); }),
              LEAD + "Malformed COD/COC marker segment encountered. Marker segment is too small.");
    // With 300 components the index takes two bytes, so the same length of body is used up by the
    // index 256 and Scoc itself is missing. That is why the message names COC alone.
    ParamTree many(1, 300);
    EXPECT_EQ(errorText([&] { many.dispatch(ORD_MARKER_COC, {1, 0x00}); }),
              LEAD + "Malformed COC marker segment encountered. Marker segment is too small.");
    Body wide;
    wide.u16(299).u8(0).u8(2).u8(4).u8(4).u8(0).u8(1);
    ASSERT_TRUE(many.dispatch(ORD_MARKER_COC, wide.b));
    EXPECT_EQ(intOf(many.at("COD", -1, 299), Clevels), 2);
}

TEST(CodecParamsCod, FinalizeChecksKernelsAgainstReversibility)
{
    ParamTree tree(1, 1);
    // Transform 1 must end up as kernel 1 together with reversible coding, and finalizing adds the
    // default decomposition word 3, one split in both directions with no further splits.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 5, 4, 4, 0, 1).b));
    orr_params* cod = tree.cluster("COD");
    EXPECT_EQ(errorText([&] { cod->finalize(true); }), "<no error>");
    EXPECT_EQ(intOf(cod, Ckernels), 1);
    bool rev = false;
    EXPECT_TRUE(cod->get_bool(Creversible, 0, 0, rev));
    EXPECT_TRUE(rev);
    EXPECT_EQ(intOf(cod, Cdecomp), 3);
    // An ATK index without its kernel.
    ParamTree atk(1, 1);
    // A transform byte of 7 is taken as an index to a separately described kernel, so whether the
    // coding is reversible is unknown until that description exists.
    ASSERT_TRUE(atk.dispatch(ORD_MARKER_COD, codBody(0, 5, 4, 4, 0, 7).b));
    EXPECT_EQ(errorText([&] { atk.cluster("COD")->finalize(true); }),
              LEAD + "Unable to access the `Kreversible' attribute associated with the `Catk' index found while "
                     "finalizing a COD/COC marker segment.  The value of the `Catk' index is 7");
    // Supplying the attribute afterwards is enough: the same COD object can be finalized again
    // after the failure and picks up its reversibility from kernel 7.
    atk.root->parse_attribute_string("Kreversible:I7=yes");
    EXPECT_EQ(errorText([&] { atk.cluster("COD")->finalize(true); }), "<no error>");
    EXPECT_TRUE(atk.cluster("COD")->get_bool(Creversible, 0, 0, rev));
    EXPECT_TRUE(rev);
    // A component object inheriting an inconsistent kernel and reversibility.
    ParamTree mixed(1, 1);
    mixed.root->parse_attribute_string("Creversible=yes");
    mixed.root->parse_attribute_string("Ckernels=W9X7");
    // The component object has no values of its own, so the conflict is found purely among
    // inherited ones. This shows that the check uses effective values, not just those stored in
    // the object.
    EXPECT_EQ(errorText([&] { mixed.cluster("COD")->access_instance(-1, 0, 0)->finalize(true); }),
              LEAD + "Illegal `Ckernels' value found while finalizing a COD/COC marker segment.  Reversible processes "
                     "must use the W5X3 kernel, while irreversible processes must use the W9X7 kernel, unless you have "
                     "explicitly identified a different (Part-2) kernel, via the `Catk' attribute.");
}

TEST(CodecParamsCod, TilePartCodInAProfile0StreamWarns)
{
    ParamTree tree(2, 1);
    // Rsiz 1 is Profile 0, the profile under which a tile-part COD or QCD draws a warning. Both
    // dispatches still succeed, so this is a warning and not a refusal.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(1, 1).b));
    RecordingSink warnings;
    ScopedSinks sinks(nullptr, &warnings);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, codBody(0, 5).b, 1, 0));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_QCD, {0x40, 0x48}, 1, 0));
    // The two warnings are stored back to back without a separator, so the second heading directly
    // follows the full stop of the first message.
    EXPECT_EQ(warnings.text(),
              "Orrery Core Warning:\nProfile violation detected (code-stream is technically illegal).  COD/COC marker "
              "segments may only appear in the main header of a Profile-0 code-stream.  You should set \"Sprofile\" "
              "to 1 or 2.  Problem detected in tile 1."
              "Orrery Core Warning:\nProfile violation detected (code-stream is technically illegal).  QCD/QCC marker "
              "segments may only appear in the main header of a Profile-0 code-stream.  You should set \"Sprofile\" "
              "to 1 or 2.  Problem detected in tile 1.");
}

TEST(CodecParamsCod, DecompositionWordsExpandIntoSubbands)
{
    // 49 is the largest possible result: one low band kept whole plus three others, each split
    // into 4 and then into 4 again, or 1 + 3 * 16.
    std::uint16_t bands[49];
    ASSERT_EQ(cod_params::expand_decomp_bands(0, bands), 1);
    EXPECT_EQ(bands[0], 0);
    // Word 1 splits horizontally only, and just the low byte of each descriptor is used. Word 3
    // splits both ways and fills both bytes, with the horizontal part changing fastest.
    ASSERT_EQ(cod_params::expand_decomp_bands(1, bands), 2);
    EXPECT_EQ(bands[0], 0x0001);
    EXPECT_EQ(bands[1], 0x0005);
    ASSERT_EQ(cod_params::expand_decomp_bands(3, bands), 4);
    EXPECT_EQ(bands[0], 0x0101);
    EXPECT_EQ(bands[1], 0x0105);
    EXPECT_EQ(bands[2], 0x0501);
    EXPECT_EQ(bands[3], 0x0505);
    // Every subband split both ways, each child again: 1 + 3 * 4 * 4 bands.
    int full = 3;
    // Bits 0 and 1 hold the first split, followed by three groups of 10 bits, one per high
    // subband. A group has five 2-bit codes, so 0x3FF sets all of them to 3.
    for (int j = 0; j < 3; ++j)
        full |= 0x3FF << (2 + 10 * j);
    EXPECT_EQ(cod_params::expand_decomp_bands(full, bands), 49);
    EXPECT_EQ(cod_params::transpose_decomp(1), 2);
    // Transposing does two things: horizontal code 1 becomes vertical code 2, and the first group
    // at bit 2 trades places with the second at bit 12.
    EXPECT_EQ(cod_params::transpose_decomp(3 | (1 << 2)), 3 | (2 << 12));
    // Clearing bit 8 turns one child code of the first group from 3 into 2, which makes the word
    // lopsided. Two transpositions must restore it, which a fully symmetric word would not prove.
    EXPECT_EQ(cod_params::transpose_decomp(cod_params::transpose_decomp(full ^ (1 << 8))), full ^ (1 << 8));
    struct Case {
        int word;
        bool terminal;
    };
    // The words expected to be terminal have groups that agree with each other, and further codes
    // that are either all none or all equal to the group's own split. In the last row a subband
    // split both ways has four children and only the first has a code.
    const Case cases[] = {
        {3, true},
        {1 | (2 << 2) | (2 << 4) | (2 << 6), true},      // H, subband V, both further V
        {1 | (2 << 2) | (2 << 4), false},                // further codes V and -
        {3 | (1 << 2) | (1 << 12), false},               // groups differ
        {3 | (1 << 2) | (1 << 12) | (1 << 22), true},    // all H with no further splits
        {full, true},
        {2 | (3 << 2) | (3 << 4), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cod_params::is_terminal_decomp(c.word), c.terminal) << c.word;
}

TEST(CodecParamsCod, Part2StylesDeriveTheDecompositionWords)
{
    {
        ParamTree tree(1, 1);
        tree.root->parse_attribute_string("DSdfs:I1=B");
        tree.root->parse_attribute_string("Clevels=3");
        tree.root->parse_attribute_string("Cdfs=1");
        tree.root->parse_attribute_string("Creversible=yes");
        tree.root->parse_attribute_string("Ckernels=W5X3");
        orr_params* cod = tree.cluster("COD");
        cod->finalize(true);
        int v;
        EXPECT_EQ(intOf(cod, Cdecomp), 3);
        // With these flags a read past the last stored record fails, so this proves that one
        // record is enough for all 3 levels when they are split alike.
        EXPECT_FALSE(cod->get_int(Cdecomp, 1, 0, v, true, false));
    }
    {
        ParamTree tree(1, 1);
        // The split comes from two tables: DFS table 1 gives the first split in both directions,
        // and ADS table 2, which exists only for tile 0, splits each high subband and its children
        // both ways. Finalizing the tile object joins them into the fully split word.
        tree.root->parse_attribute_string("DSdfs:I1=B");
        tree.root->parse_attribute_string("DOads:T0I2=3");
        tree.root->parse_attribute_string("DSads:T0I2=B");
        tree.root->parse_attribute_string("Clevels=3");
        tree.root->parse_attribute_string("Cdfs=1");
        tree.root->parse_attribute_string("Cads:T0=2");
        tree.root->parse_attribute_string("Creversible=yes");
        tree.root->parse_attribute_string("Ckernels=W5X3");
        orr_params* tile = tree.cluster("COD")->access_instance(0, 0, 0);
        tile->finalize(true);
        int full = 3;
        for (int j = 0; j < 3; ++j)
            full |= 0x3FF << (2 + 10 * j);
        int v;
        EXPECT_EQ(intOf(tile, Cdecomp), full);
        EXPECT_FALSE(tile->get_int(Cdecomp, 1, 0, v, true, false));
    }
    {
        ParamTree tree(1, 1);
        // No table with index 4 was given, so finalizing the tile must stop instead of falling
        // back on a default decomposition.
        tree.root->parse_attribute_string("Cads:T0=4");
        tree.root->parse_attribute_string("Creversible=yes");
        EXPECT_EQ(errorText([&] { tree.cluster("COD")->access_instance(0, -1, 0, true)->finalize(true); }),
                  LEAD + "ADS table index encountered while finalizing COD/COD marker segment information does not "
                         "refer to accessible ADS (Arbitrary Decomposition Styles) information.");
    }
}

// ---------------------------------------------------------------------------
// QCD/QCC, RGN, POC and CRG

TEST(CodecParamsQcd, StylesGiveRangesOrStepSizes)
{
    // derived is optional because Qderived must not exist at all for reversible coding, which is
    // different from being false.
    struct Case {
        const char* what;
        Bytes body;
        std::string error;
        int guard;
        std::optional<bool> derived;
        std::vector<int> ranges;
        std::vector<float> steps;
    };
    const std::string too_small = "Malformed QCD/QCC marker segment encountered. Marker segment is too small.";
    // The first byte holds the guard bits in its top 3 bits and the style below, so 0x40 is 2 and
    // style 0, and 0x22 is 1 and style 2. A range is the top 5 bits of its byte: 0x48 gives 9. A
    // step has a 5-bit exponent and an 11-bit mantissa: 0x4800 is 2^-9 = 1/512, 0x0400 is 1 +
    // 1024/2048 = 1.5 and 0x8800 is 2^-17.
    const Case cases[] = {
        {"reversible", {0x40, 0x48, 0x50}, "", 2, std::nullopt, {9, 10}, {}},
        {"expounded", {0x22, 0x48, 0x00}, "", 1, false, {}, {1.0f / 512}},
        {"mantissa", {0x22, 0x04, 0x00, 0x48, 0x00}, "", 1, false, {}, {1.5f, 1.0f / 512}},
        {"derived", {0x41, 0x88, 0x00}, "", 2, true, {}, {1.0f / 131072}},
        {"style only", {0x22}, too_small, 0, std::nullopt, {}, {}},
        {"empty", {}, too_small, 0, std::nullopt, {}, {}},
        {"odd byte", {0x21, 0x48, 0x00, 0x01}, "Malformed QCD/QCC marker segment encountered. The final 1 bytes were not "
                                              "consumed!",
         0, std::nullopt, {}, {}},
        {"style 3", {0x23, 0x00, 0x00}, "Undefined style byte found in QCD/QCC marker segment!", 0, std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, 1);
        std::string text = errorText([&] { tree.dispatch(ORD_MARKER_QCD, c.body); });
        if (!c.error.empty()) {
            EXPECT_EQ(text, LEAD + c.error) << c.what;
            continue;
        }
        orr_params* qcd = tree.cluster("QCD");
        EXPECT_EQ(intOf(qcd, Qguard), c.guard) << c.what;
        bool derived = false;
        EXPECT_EQ(qcd->get_bool(Qderived, 0, 0, derived), c.derived.has_value()) << c.what;
        if (c.derived) {
            EXPECT_EQ(derived, *c.derived) << c.what;
        }
        int v;
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
            EXPECT_EQ(intOf(qcd, Qabs_ranges, static_cast<int>(i)), c.ranges[i]) << c.what;
        // The record after the last range must be missing. For the step styles the list is empty,
        // so this checks that not even record 0 exists.
        EXPECT_FALSE(qcd->get_int(Qabs_ranges, static_cast<int>(c.ranges.size()), 0, v)) << c.what;
        // Exact float comparison is sound here because the values are powers of two or 1.5, all
        // represented without rounding.
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(floatOf(qcd, Qabs_steps, static_cast<int>(i)), c.steps[i]) << c.what;
    }
}

TEST(CodecParamsQcd, QccForAnotherComponentIsDeclinedUntouched)
{
    ParamTree tree(1, 2);
    orr_params* comp0 = tree.cluster("QCD")->access_instance(-1, 0, 0);
    const Bytes qcc = {1, 0x40, 0x48};
    // The leading index 1 belongs to another component, so the object must return false and stay
    // empty. The dispatch below then delivers the same bytes to the right object.
    EXPECT_FALSE(comp0->parse_marker_segment(ORD_MARKER_QCC, 3, qcc.data(), 0));
    EXPECT_TRUE(comp0->is_empty());
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_QCC, qcc));
    EXPECT_EQ(intOf(tree.at("QCD", -1, 1), Qabs_ranges), 9);
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_QCC, qcc, 0, 1)); // not in a later tile-part
}

TEST(CodecParamsPoc, RecordsAreSevenOrNineBytes)
{
    struct Case {
        int comps;
        Bytes body;
        std::string error;
        std::vector<std::vector<int>> records;
    };
    const std::string too_small = "Malformed POC marker segment encountered. Marker segment is too small.";
    // A record has 7 bytes with 1-byte component indices and 9 with 2-byte ones, so 6 and 8 zero
    // bytes are each one short. In the first row the second record ends with component end 0,
    // which stands for 256 in a single byte; in the 300-component row a 2-byte 0 stays 0.
    const Case cases[] = {
        {3, Body().u8(0).u8(0).u16(1).u8(5).u8(3).u8(4).u8(5).u8(1).u16(2).u8(6).u8(0).u8(0).b, "",
         {{0, 0, 1, 5, 3, 4}, {5, 1, 2, 6, 256, 0}}},
        {3, Body().u8(0).u8(0).u16(1).u8(5).u8(3).u8(4).u8(5).u8(1).u16(2).u8(6).u8(0).u8(0).u8(9).b,
         "Malformed POC marker segment encountered. The final 1 bytes were not consumed!", {}},
        {3, Bytes(6, 0), too_small, {}},
        {300, Body().u8(1).u16(257).u16(3).u8(4).u16(0).u8(2).b, "", {{1, 257, 3, 4, 0, 2}}},
        {300, Bytes(8, 0), too_small, {}},
    };
    for (const Case& c : cases) {
        ParamTree tree(1, c.comps);
        // No SIZ segment is dispatched in this test, so the component count is set directly.
        tree.root->set_int(Scomponents, 0, 0, c.comps);
        std::string text = errorText([&] { tree.dispatch(ORD_MARKER_POC, c.body); });
        if (!c.error.empty()) {
            EXPECT_EQ(text, LEAD + c.error);
            continue;
        }
        orr_params* poc = tree.cluster("POC");
        for (std::size_t r = 0; r < c.records.size(); ++r)
            for (int f = 0; f < 6; ++f)
                EXPECT_EQ(intOf(poc, Porder, static_cast<int>(r), f), c.records[r][static_cast<std::size_t>(f)])
                    << r << " " << f;
    }
}

TEST(CodecParamsRgnCrg, ComponentSegmentsReadTheirFields)
{
    ParamTree tree(1, 2);
    tree.root->set_int(Scomponents, 0, 0, 2);
    // The bytes are component, style and shift. Only component 1 receives the shift, and component
    // 0 must still read as absent.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_RGN, {1, 0, 7}));
    EXPECT_EQ(intOf(tree.at("RGN", -1, 1), Rshift), 7);
    EXPECT_EQ(intOf(tree.at("RGN", -1, 0), Rshift), -12345);
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_RGN, {0, 1, 7}); }),
              LEAD + "Encountered non-Part1 RGN marker segment!");
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_RGN, {0, 0}); }),
              LEAD + "Malformed RGN marker segment encountered. Marker segment is too small.");
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_RGN, {0, 0, 1, 1}); }),
              LEAD + "Malformed RGN marker segment encountered. The final 1 bytes were not consumed!");
    // A lone byte is declined with false instead of raising an error, unlike the 2-byte body
    // above, which does raise one.
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_RGN, {0}));

    // Each component has a horizontal then a vertical offset in units of 1/65536, so 0x8000,
    // 0x4000 reads back as {0.25, 0.5}, vertical first. Two components need exactly 8 bytes, so
    // the 6 and 10 tried below miss in both directions.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_CRG, Body().u16(0x8000).u16(0x4000).u16(0).u16(0xFFFF).b));
    orr_params* crg = tree.cluster("CRG");
    EXPECT_EQ(floatOf(crg, CRGoffset, 0, 0), 0.25f);
    EXPECT_EQ(floatOf(crg, CRGoffset, 0, 1), 0.5f);
    EXPECT_EQ(floatOf(crg, CRGoffset, 1, 0), 65535.0f / 65536.0f);
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_CRG, Body().u16(1).u16(1).u16(1).b); }),
              LEAD + "Malformed CRG marker segment encountered. Marker segment is too small.");
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_CRG, Bytes(10, 0)); }),
              LEAD + "Malformed CRG marker segment encountered. The final 2 bytes were not consumed!");
}

// ---------------------------------------------------------------------------
// Generation

// The segments one header generation writes, split; sizing and writing must
// agree.
std::vector<std::pair<std::uint16_t, Bytes>> generateHeader(orr_params* root, int tile)
{
    // A null output only measures. The returned size covers marker codes and length fields too,
    // since it is compared with the number of bytes written.
    int sized = root->generate_marker_segments(nullptr, tile, 0);
    codec_test::ByteOutput out;
    EXPECT_EQ(root->generate_marker_segments(&out, tile, 0), sized);
    out.flush();
    EXPECT_EQ(static_cast<int>(out.bytes.size()), sized);
    std::vector<std::pair<std::uint16_t, Bytes>> segs;
    const Bytes& b = out.bytes;
    // The length field counts its own two bytes but not the marker. For FF 5F 00 09 the body is
    // the 7 bytes from at + 4, and the next marker is at + 11. The split relies on the writer
    // giving complete segments with lengths of at least 2.
    for (std::size_t at = 0; at + 4 <= b.size();) {
        std::size_t length = static_cast<std::size_t>(b[at + 2] << 8 | b[at + 3]);
        segs.emplace_back(static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]),
                          Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                b.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)));
        at += 2 + length;
    }
    return segs;
}

TEST(CodecParamsGeneration, AttributeStringsSurviveAWrittenMainHeader)
{
    // 257 components are just enough to require 2-byte indices. The 13 ranges match 1 + 3 * 4
    // subbands for the 4 main levels; component 256 has only 2 levels and so needs 7 of them.
    const char* strings[] = {
        "Ssize={300,400}", "Sorigin={0,0}", "Stiles={300,400}", "Stile_origin={0,0}", "Scomponents=257",
        "Sprecision=8", "Ssigned=no", "Ssampling={1,1}", "Sprofile=PROFILE2", "Scap=no", "Sextensions=0",
        "Cycc=no", "Cmct=0", "Clayers=3", "Cuse_sop=yes", "Cuse_eph=no", "Corder=RPCL",
        "Calign_blk_last={no,no}", "Clevels=4", "Cdfs=0", "Cads=0", "Creversible=yes", "Ckernels=W5X3", "Catk=0",
        "Cblk={32,64}", "Cmodes=BYPASS|RESET", "Cuse_precincts=yes", "Cprecincts={128,128},{64,64}",
        "Clevels:C256=2", "Cprecincts:C256={32,32}", "Qguard=2", "Qabs_ranges=9,10,10,11,10,10,11,10,10,11,10,10,11", "Rshift:C1=5",
        "CRGoffset={0.5,0.25}",
    };
    ParamTree tree(1, 257);
    for (const char* s : strings)
        ASSERT_EQ(errorText([&] { EXPECT_TRUE(tree.root->parse_attribute_string(s)) << s; }), "<no error>") << s;
    ASSERT_EQ(errorText([&] { tree.root->finalize_all(-1); }), "<no error>");
    std::vector<std::pair<std::uint16_t, Bytes>> segs;
    ASSERT_EQ(errorText([&] { segs = generateHeader(tree.root, -1); }), "<no error>");
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.front().first, ORD_MARKER_SIZ);

    ParamTree back(1, 257);
    for (const auto& seg : segs) {
        const std::uint16_t code = seg.first;
        const Bytes& body = seg.second;
        // Components above 256 take 2-byte indices.
        if (code == ORD_MARKER_COC || code == ORD_MARKER_RGN) {
            // The first index byte is the high one: the COC is for component 256 and starts with
            // 1, the RGN is for component 1 and starts with 0.
            EXPECT_EQ(body[0], code == ORD_MARKER_COC ? 1 : 0);
        }
        // Segments are read back in the order written, so SIZ is in place before the others.
        EXPECT_EQ(errorText([&] { EXPECT_TRUE(back.dispatch(code, body)) << std::hex << code; }), "<no error>")
            << std::hex << code;
    }
    ASSERT_EQ(errorText([&] { back.root->finalize_all(-1); }), "<no error>");
    struct Value {
        const char* name;
        int comp, record, field;
    };
    const Value values[] = {
        {Ssize, -1, 0, 0},    {Ssize, -1, 0, 1},     {Scomponents, -1, 0, 0}, {Sprecision, -1, 256, 0},
        {Clayers, -1, 0, 0},  {Cuse_sop, -1, 0, 0},  {Corder, -1, 0, 0},      {Clevels, -1, 0, 0},
        {Clevels, 256, 0, 0}, {Cblk, -1, 0, 0},      {Cblk, -1, 0, 1},        {Cmodes, -1, 0, 0},
        {Cprecincts, -1, 0, 0}, {Cprecincts, -1, 4, 1}, {Cprecincts, 256, 2, 0}, {Qguard, -1, 0, 0},
        {Qabs_ranges, -1, 12, 0}, {Qabs_ranges, 256, 6, 0}, {Rshift, 1, 0, 0}, {Rshift, 2, 0, 0},
    };
    for (const Value& v : values) {
        // The first letter of the name selects the cluster. CRGoffset would wrongly lead to COD,
        // so it is checked by itself after the loop.
        std::string cluster = v.name[0] == 'S' ? "SIZ" : v.name[0] == 'C' ? "COD" : v.name[0] == 'Q' ? "QCD" : "RGN";
        orr_params* a = tree.cluster(cluster.c_str())->access_instance(-1, v.comp, 0, true);
        orr_params* b = back.cluster(cluster.c_str())->access_instance(-1, v.comp, 0, true);
        // Both sides use intOf, so an attribute missing from both trees counts as equal. A new row
        // proves something only if the source tree really has the value; Rshift for component 2,
        // which has no shift of its own, relies on this equality.
        EXPECT_EQ(intOf(b, v.name, v.record, v.field), intOf(a, v.name, v.record, v.field))
            << v.name << " " << v.comp << " " << v.record;
    }
    // The string gave a single offset record, yet component 256 must read the same value. The -1
    // presets expose a failed read, as the return values are not checked.
    float y = -1, x = -1;
    back.cluster("CRG")->get_float(CRGoffset, 0, 0, y);
    back.cluster("CRG")->get_float(CRGoffset, 256, 1, x);
    EXPECT_EQ(y, 0.5f);
    EXPECT_EQ(x, 0.25f);

}

TEST(CodecParamsGeneration, TileHeadersRepeatNothingOfTheMainHeader)
{
    ParamTree tree(2, 1);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_SIZ, sizBody(0, 1).b));
    // Two levels need three precinct bytes: 0x77 is 128 by 128 at the lowest resolution, and 0x88
    // is 256 by 256 at the other two.
    const Bytes cod = codBody(0x01, 2).u8(0x77).u8(0x88).u8(0x88).b;
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, cod));
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_QCD, {0x40, 0x48, 0x50, 0x50, 0x58, 0x50, 0x50, 0x58}));
    // Tile 0 repeats the main COD with every precinct size; tile 1 differs
    // in one precinct size.
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, cod, 0, 0));
    Bytes other = cod;
    // The last byte is the highest resolution, so tile 1 differs only in having 128 instead of 256
    // there.
    other.back() = 0x77;
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_COD, other, 1, 0));
    tree.root->clear_marks();
    std::vector<std::pair<std::uint16_t, Bytes>> main, tile0, tile1;
    ASSERT_EQ(errorText([&] {
                  // The main header is finalized before the tiles because tile objects inherit
                  // from it and are compared with it when written.
                  tree.root->finalize_all(-1);
                  tree.root->finalize_all(0);
                  tree.root->finalize_all(1);
                  main = generateHeader(tree.root, -1);
                  tile0 = generateHeader(tree.root, 0);
                  tile1 = generateHeader(tree.root, 1);
              }),
              "<no error>");
    // The three segments are SIZ, COD and QCD. The COD must equal the bytes read at the start, so
    // reading, finalizing and writing lose nothing.
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main[1].second, cod);
    // Tile 0 had its own COD, but as it says the same as the main one nothing is written for it.
    // For tile 1 the whole COD is written, even though only one byte differs.
    EXPECT_TRUE(tile0.empty());
    ASSERT_EQ(tile1.size(), 1u);
    EXPECT_EQ(tile1[0].second, other);
}

TEST(CodecParamsGeneration, WriterFieldsAndRefusals)
{
    // A component end of 256 with 1-byte indices is written as 0.
    ParamTree tree(1, 256);
    ASSERT_TRUE(tree.root->parse_attribute_string("Scomponents=256"));
    ASSERT_TRUE(tree.root->parse_attribute_string("Porder={0,0,2,5,256,CPRL}"));
    Bytes poc;
    {
        codec_test::ByteOutput out;
        // 11 bytes are 2 for the marker, 2 for the length and one 7-byte record, so the length
        // field reads 9. The order CPRL is written as 4.
        EXPECT_EQ(tree.cluster("POC")->generate_marker_segment(&out, nullptr, 0), 11);
        out.flush();
        poc = out.bytes;
    }
    EXPECT_EQ(poc, (Bytes{0xFF, 0x5F, 0, 9, 0, 0, 0, 2, 5, 0, 4}));
    // An RGN shift of 0 without a reference writes nothing; 256 is refused.
    orr_params* rgn = tree.cluster("RGN")->access_instance(-1, 3, 0);
    EXPECT_EQ(rgn->generate_marker_segment(nullptr, nullptr, 0), 0);
    // The shift is written in one byte, so 255 is the largest value. The refusal already comes in
    // the measuring call, before any output exists.
    rgn->set_int(Rshift, 0, 0, 256);
    EXPECT_EQ(errorText([&] { rgn->generate_marker_segment(nullptr, nullptr, 0); }),
              LEAD + "Illegal ROI up-shift, 256. Legal range is from 0 to 255!");
    // Irreversible steps: exponent and mantissa, clamped at both ends.
    ParamTree q(1, 1);
    for (const char* s : {"Clevels=0", "Creversible=no", "Qguard=1", "Qderived=yes"})
        ASSERT_TRUE(q.root->parse_attribute_string(s));
    struct Step {
        float step;
        unsigned word;
    };
    // A word is exponent * 2048 + mantissa for a step of 2^-exponent * (1 + mantissa / 2048). 0.75
    // is 2^-1 * 1.5, so 0x0800 + 0x0400. 1e-12 is below 2^-31 and stops at exponent 31; 4.0 is too
    // large and stops at exponent 0 with mantissa 2047. 0.99999 has a mantissa that rounds to 2048
    // and carries into the exponent, giving the word for 1.0.
    const Step steps[] = {{1.0f, 0x0000}, {0.5f, 0x0800}, {0.75f, 0x0C00}, {1.0f / 65536, 0x8000},
                          {1e-12f, 0xF800}, {4.0f, 0x07FF}, {0.99999f, 0x0000}};
    for (const Step& s : steps) {
        q.cluster("QCD")->set_float(Qabs_steps, 0, 0, s.step);
        codec_test::ByteOutput out;
        // 7 bytes are marker, length, style byte and one 2-byte step, as derived quantisation
        // writes a single step. The style byte 0x21 is guard 1 in the top 3 bits plus style 1.
        EXPECT_EQ(q.cluster("QCD")->generate_marker_segment(&out, nullptr, 0), 7);
        out.flush();
        EXPECT_EQ(static_cast<unsigned>(out.bytes[5] << 8 | out.bytes[6]), s.word) << s.step;
        EXPECT_EQ(out.bytes[4], 0x21);
    }
}

TEST(CodecParamsGeneration, CodingStylesCopyUnderTransposeAndDiscardedLevels)
{
    ParamTree source(1, 3);
    for (const char* s : {"Scomponents=3", "Clevels=3", "Cblk={16,64}", "Cuse_sop=yes", "Creversible=yes",
                          "Calign_blk_last={yes,no}", "Cprecincts={256,128},{64,32},{16,8}", "Corder=PCRL",
                          "Rshift:C2=6", "Porder={0,1,4,3,3,CPRL},{0,0,2,5,1,LRCP}", "Ssize={64,64}",
                          "Ssampling={1,1}", "Scap=no"})
        ASSERT_TRUE(source.root->parse_attribute_string(s)) << s;
    // A SIZ object is copied only with its canvas complete.
    source.root->finalize(true);
    ParamTree target(1, 2);
    ASSERT_TRUE(target.root->parse_attribute_string("Scomponents=2"));
    // The call skips 1 source component, discards 1 level, transposes and flips vertically. Two
    // target components are therefore enough for a source with three.
    ASSERT_EQ(errorText([&] { target.root->copy_all(source.root, 1, 1, true, true, false); }), "<no error>");
    orr_params* cod = target.cluster("COD");
    EXPECT_EQ(intOf(cod, Clevels), 2);
    EXPECT_EQ(intOf(cod, Cblk, 0, 0), 64);
    EXPECT_EQ(intOf(cod, Cblk, 0, 1), 16);
    // Discarding a level drops the first precinct record, {256, 128}, so {64, 32} moves up to
    // record 0, and transposing makes it {32, 64}. The lowest record {16, 8} becomes {8, 16} in
    // the same way.
    EXPECT_EQ(intOf(cod, Cprecincts, 0, 0), 32);
    EXPECT_EQ(intOf(cod, Cprecincts, 0, 1), 64);
    EXPECT_EQ(intOf(cod, Cprecincts, 1, 0), 8);
    EXPECT_EQ(intOf(cod, Cuse_sop), 1);
    EXPECT_EQ(intOf(cod, Creversible), 1);
    EXPECT_EQ(intOf(cod, Corder), 3);
    // Transposed: the vertical alignment comes from the horizontal one and
    // the vertical flip inverts it.
    EXPECT_EQ(intOf(cod, Calign_blk_last, 0, 0), 1);
    EXPECT_EQ(intOf(cod, Calign_blk_last, 0, 1), 1);
    // Component 2 of the source is component 1 here.
    EXPECT_EQ(intOf(target.cluster("RGN")->access_instance(-1, 1, 0, true), Rshift), 6);
    orr_params* poc = target.cluster("POC");
    // The component range 1 to 3 loses the skipped component and becomes 0 to 2.
    EXPECT_EQ(intOf(poc, Porder, 0, 1), 0);
    EXPECT_EQ(intOf(poc, Porder, 0, 4), 2);
    // A progression left without components sequences nothing.
    EXPECT_EQ(intOf(poc, Porder, 1, 4), 1);
    // The range 0 to 1 held only the skipped component. Its end stays at 1, and the layer end of 0
    // is what makes the progression empty.
    EXPECT_EQ(intOf(poc, Porder, 1, 2), 0);
    ParamTree too_few(1, 3);
    // The source has 3 levels, so discarding 4 must be refused instead of giving a negative level
    // count.
    EXPECT_EQ(errorText([&] { too_few.root->copy_all(source.root, 0, 4); }),
              LEAD + "Attempting to discard too many resolution levels!  Cannot discard more resolution levels than "
                     "there are DWT levels.");
}

TEST(CodecParamsGeneration, QuantisationCopiesFollowTheSubbands)
{
    ParamTree source(1, 1);
    for (const char* s : {"Scomponents=1", "Clevels=2", "Creversible=yes", "Qguard=3", "Qabs_ranges=1,2,3,4,5,6,7"})
        ASSERT_TRUE(source.root->parse_attribute_string(s)) << s;
    struct Case {
        int discard;
        bool transpose;
        std::vector<int> ranges;
    };
    // Seven ranges are the lowest band followed by three bands for each of 2 levels, lowest level
    // first. Transposing swaps the first two of each three, so 2, 3, 4 becomes 3, 2, 4. Discarding
    // a level drops the last three.
    const Case cases[] = {
        {0, false, {1, 2, 3, 4, 5, 6, 7}},
        {0, true, {1, 3, 2, 4, 6, 5, 7}},
        {1, false, {1, 2, 3, 4}},
        {1, true, {1, 3, 2, 4}},
    };
    for (const Case& c : cases) {
        ParamTree target(1, 1);
        ASSERT_TRUE(target.root->parse_attribute_string("Scomponents=1"));
        ASSERT_EQ(errorText([&] { target.root->copy_all(source.root, 0, c.discard, c.transpose); }), "<no error>");
        orr_params* qcd = target.cluster("QCD");
        std::vector<int> got;
        int v;
        // The loop collects until the first missing record, so extra records would also fail the
        // comparison. It depends on the two false flags, which keep the read to records actually
        // stored in this object.
        for (int r = 0; qcd->get_int(Qabs_ranges, r, 0, v, false, false); ++r)
            got.push_back(v);
        EXPECT_EQ(got, c.ranges) << c.discard << c.transpose;
        EXPECT_EQ(intOf(qcd, Qguard), 3);
    }
}

} // namespace
