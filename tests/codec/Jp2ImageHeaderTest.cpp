/*
 * Feeds hand-built boxes to the readers for image dimensions, resolution and data references, and
 * checks the values they report or the error they raise. Most tests are tables: a row gives the
 * raw bytes and either an expected error text or, with that text empty, the expected results. Each
 * row starts from a fresh state object, which is read into and then queried through its handle.
 * One test takes another route and fills a tree of code-stream parameters to check when a Part 2
 * code-stream still counts as JP2 compatible.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "Jp2TestSupport.h"
#include "ParamTree.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_resolution.h"

using namespace codec_test;

namespace {

const std::string kLead = "Error in Orrery File Format Support:\n";
// Ends in two spaces because a case appends the sentence that names the particular fault.
const std::string kIhdr = kLead + "Malformed image header box (ihdr) found in JP2-family data source.  ";
const std::string kBpcc = kLead + "Malformed bits per component (bpcc) box found in JP2-family data source.  ";

Bytes ihdrBody(std::uint32_t height, std::uint32_t width, std::uint16_t nc, std::uint8_t bpc, std::uint8_t c = 7,
               std::uint8_t unkc = 0, std::uint8_t ipr = 0)
{
    // These are the 14 bytes of a complete ihdr body, height before width. The last three fields
    // default to legal values, so a case can spoil one field alone.
    return cat({be32(height), be32(width), be16(nc), {bpc, c, unkc, ipr}});
}

TEST(Jp2ImageHeader, ImageHeaderFieldsAndTheirRanges)
{
    // The expected component count, depth and sign are looked at only when `error` is empty.
    struct Case {
        const char* name;
        Bytes body;
        std::string error;
        int components, depth;
        bool is_signed;
    };
    const std::string kRange = kIhdr + "The box contains fields which do not conform to their legal range.";
    // The low seven bits of BPC hold the depth minus one and the top bit the sign. 0x25 is 37, so
    // 38 bits, the largest depth allowed; 0xA5 is the same depth, signed; 0x26 would be 39 and is
    // refused. The component count is tested on both sides of its limit of 16384, and at 0.
    const Case cases[] = {
        {"NC 16384", ihdrBody(5, 7, 16384, 7), "", 16384, 8, false},
        {"NC 16385", ihdrBody(5, 7, 16385, 7), kRange, 0, 0, false},
        {"NC 0", ihdrBody(5, 7, 0, 7), kRange, 0, 0, false},
        {"BPC 0x25", ihdrBody(5, 7, 3, 0x25), "", 3, 38, false},
        {"BPC 0xA5", ihdrBody(5, 7, 3, 0xA5), "", 3, 38, true},
        {"BPC 0x26", ihdrBody(5, 7, 3, 0x26), kRange, 0, 0, false},
        {"C 10", ihdrBody(5, 7, 1, 7, 10), kRange, 0, 0, false},
        {"UnkC 2", ihdrBody(5, 7, 1, 7, 7, 2), kRange, 0, 0, false},
        {"IPR 2", ihdrBody(5, 7, 1, 7, 7, 0, 2), kRange, 0, 0, false},
        {"HEIGHT 2^31", ihdrBody(0x80000000u, 7, 1, 7),
         kLead + "Sorry: Cannot process JP2-family data sources whose image header box contains height or width "
                 "values larger than 2^{31}-1.",
         0, 0, false},
        // Too long is found before the ranges are tested.
        {"15 bytes", cat({ihdrBody(5, 7, 0, 7), {0}}), kIhdr + "The box appears to be too long.", 0, 0, false},
        {"13 bytes", Bytes(13), kIhdr + "Not all fields were present.", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_dimensions state;
        jp2_dimensions dims(&state);
        EXPECT_EQ(readFirstBox(box("ihdr", c.body), [&](jp2_input_box& b) { dims.read_ihdr_box(&b); }), c.error);
        if (!c.error.empty())
            continue;
        EXPECT_EQ(dims.get_size(), orr_coords(5, 7));
        EXPECT_EQ(dims.get_num_components(), c.components);
        // The last component is queried, to show that the single depth in the box was applied
        // right through to the end.
        EXPECT_EQ(dims.get_bit_depth(c.components - 1), c.depth);
        EXPECT_EQ(dims.get_signed(c.components - 1), c.is_signed);
        // One index past the end answers 0 instead of raising an error.
        EXPECT_EQ(dims.get_bit_depth(c.components), 0);
        EXPECT_EQ(dims.get_compression_type(), 7);
        EXPECT_NO_THROW(state.finalize());
    }
    // An empty handle answers 0.
    EXPECT_EQ(jp2_dimensions().get_num_components(), 0);
    EXPECT_EQ(jp2_dimensions().get_bit_depth(0), 0);
}

TEST(Jp2ImageHeader, BitsPerComponentBoxReplacesTheDepths)
{
    // `depth1` and `signed1` describe component 1, the middle one of three.
    struct Case {
        const char* name;
        std::uint8_t bpc;
        Bytes bpcc; // empty: no bpcc box
        std::string error;
        int depth1;
        bool signed1;
    };
    const std::string kIncomplete = kLead + "Incomplete or invalid dimensional information provided when initializing "
                                            "a `jp2_dimensions' object.";
    // The bytes are coded as in ihdr: 0x8B is signed with 11 + 1 = 12 bits, and 0x03 is 4 bits
    // unsigned. The second case shows that a bpcc box wins even if ihdr already gave a usable
    // depth. With three components the box must hold exactly three bytes.
    const Case cases[] = {
        {"BPC 255 then bpcc", 0xFF, {0x07, 0x8B, 0x0F}, "", 12, true},
        {"bpcc after a plain BPC", 0x07, {0x07, 0x03, 0x07}, "", 4, false},
        {"BPC 255 without bpcc", 0xFF, {}, kIncomplete, 0, false},
        {"one byte too many", 0xFF, {1, 2, 3, 4}, kBpcc + "The box appears to be too long.", 0, false},
        {"one byte short", 0xFF, {1, 2}, kBpcc + "The box contains insufficient bit-depth specifiers.", 0, false},
        {"depth 39", 0xFF, {1, 0x26, 3},
         kBpcc + "The box contains an illegal bit-depth specifier.  Bit depths may not exceed 38 bits per sample.", 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bpcc box is always placed in the file, but an empty one is never handed to the reader,
        // which stands for a header without the box.
        MemoryFamily f(cat({box("ihdr", ihdrBody(5, 7, 3, c.bpc)), box("bpcc", c.bpcc)}));
        j2_dimensions state;
        jp2_dimensions dims(&state);
        jp2_input_box b;
        ASSERT_TRUE(b.open(&f.src, jp2_locator()));
        // This call is outside the error check on purpose: a BPC of 255 is legal by itself.
        // Without a bpcc box the fault can only be found by `finalize`, so that is called inside
        // the check.
        dims.read_ihdr_box(&b);
        EXPECT_EQ(errorOrEmpty([&] {
                      if (!c.bpcc.empty()) {
                          b.open_next();
                          dims.read_bpcc_box(&b);
                      }
                      state.finalize();
                  }),
                  c.error);
        if (c.error.empty()) {
            EXPECT_EQ(dims.get_bit_depth(1), c.depth1);
            EXPECT_EQ(dims.get_signed(1), c.signed1);
        }
    }
}

TEST(Jp2ImageHeader, CompatibilityOfPart2CodeStreams)
{
    // Zero or an empty list means that the parameter is not set at all, so absent values are
    // tested as well.
    struct Case {
        const char* name;
        int profile, extensions;
        bool cap;
        int caps, mco_stages; // 0: no MCO value
        std::vector<std::array<int, 4>> mcc_records;
        int mcc_tile; // where the MCC object lies (-1: main header)
        bool compatible;
    };
    // The restrictions apply to profile 3 only: the first and last rows carry content that would
    // fail there, yet pass under profile 2. In profile 3 the extension bits 0x100 and 0x200 are
    // accepted, and 0x301 fails through its one further bit. Beyond that, at most one transform
    // stage with one block is allowed, and that block must be an irreversible matrix.
    const Case cases[] = {
        {"profile 2", 2, 0x301, false, 0, 0, {}, -1, true},
        {"MCT and arbitrary point transform", 3, 0x300, false, 0, 0, {}, -1, true},
        {"another extension", 3, 0x301, false, 0, 0, {}, -1, false},
        {"Scap", 3, 0x300, true, 0, 0, {}, -1, false},
        {"critical capability", 3, 0x300, false, 0x8000, 0, {}, -1, false},
        {"two stages", 3, 0x100, false, 0, 2, {}, -1, false},
        {"one stage", 3, 0x100, false, 0, 1, {}, -1, true},
        {"irreversible matrix", 3, 0x100, false, 0, 1, {{1000, 1, 0, 0}}, -1, true},
        {"reversible matrix", 3, 0x100, false, 0, 1, {{1000, 1, 0, 1}}, -1, false},
        {"dependency transform", 3, 0x100, false, 0, 1, {{0, 1, 0, 0}}, -1, false},
        {"two transform blocks", 3, 0x100, false, 0, 1, {{1000, 1, 0, 0}, {1000, 2, 0, 0}}, -1, false},
        {"reversible matrix in tile 1", 3, 0x100, false, 0, 1, {{1000, 1, 0, 1}}, 1, false},
        {"not profile 3", 2, 0x100, false, 0, 2, {}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParamTree tree(2, 1);
        tree.root->set_int(Sprofile, 0, 0, c.profile);
        tree.root->set_int(Sextensions, 0, 0, c.extensions);
        tree.root->set_int(Stiles, 0, 0, 1);
        tree.root->set_int(Stiles, 0, 1, 2);
        if (c.cap)
            tree.root->set_bool(Scap, 0, 0, true);
        if (c.caps)
            tree.root->set_int(SCpart2_caps, 0, 0, c.caps);
        if (c.mco_stages)
            tree.cluster("MCO")->access_instance(-1, -1, 0)->set_int(Mnum_stages, 0, 0, c.mco_stages);
        if (!c.mcc_records.empty()) {
            // The object may lie in the main header or in a single tile. The check has to visit
            // the tiles too, or the reversible matrix in tile 1 would go unnoticed.
            orr_params* mcc = tree.cluster("MCC")->access_instance(c.mcc_tile, -1, 0);
            for (std::size_t r = 0; r < c.mcc_records.size(); ++r)
                for (int f = 0; f < 4; ++f)
                    mcc->set_int(Mstage_xforms, static_cast<int>(r), f, c.mcc_records[r][f]);
        }
        j2_dimensions dims;
        // No header box was read and `init` was not called, so the compression type is put in
        // directly.
        dims.compression_type = 7;
        // Incompatibility is not an error: the call must succeed in all cases and report its
        // finding through the flag.
        ASSERT_EQ(errorOrEmpty([&] { dims.finalize_compatibility(tree.root); }), "");
        EXPECT_EQ(dims.is_jp2_compatible, c.compatible);
        EXPECT_EQ(dims.profile, c.profile);
        EXPECT_EQ(dims.part2_caps, c.profile == 3 ? c.caps : 0);
    }
}

TEST(Jp2ImageHeader, ResolutionBoxes)
{
    const std::string kMalformed = kLead + "Malformed capture or display resolution sub-box found in JP2-family data "
                                           "source.  Insufficient or illegal data fields.";
    auto res = [](std::initializer_list<Bytes> subs) { return box("res ", cat(subs)); };
    // Numerator and denominator come for the vertical direction first, then for the horizontal,
    // followed by the two exponents. An exponent is one signed byte, so -8 is stored as 0xF8.
    auto sub = [](const char* type, int vn, int vd, int hn, int hd, int ve, int he) {
        return box(type, cat({be16(vn), be16(vd), be16(hn), be16(hd), {std::uint8_t(ve), std::uint8_t(he)}}));
    };
    // A lone display box supplies both aspect ratios.
    {
        // The value is 7200 / 254 * 10^2, about 2834.65. Passing true asks for the display values
        // and false for the capture values. The capture resolution stays 0, meaning unknown,
        // although its aspect ratio is taken from the display box.
        j2_resolution state;
        jp2_resolution r(&state);
        EXPECT_EQ(readFirstBox(res({sub("resd", 7200, 254, 7200, 254, 2, 2)}),
                               [&](jp2_input_box& b) { EXPECT_TRUE(r.read_res_box(b)); }),
                  "");
        EXPECT_EQ(r.get_aspect_ratio(true), 1.0F);
        EXPECT_EQ(r.get_aspect_ratio(false), 1.0F);
        EXPECT_NEAR(r.get_resolution(true), 2834.65, 0.01);
        EXPECT_EQ(r.get_resolution(false), 0.0F);
        // A second res box in the same header is refused.
        EXPECT_EQ(readFirstBox(res({sub("resd", 1, 1, 1, 1, 0, 0)}), [&](jp2_input_box& b) { r.read_res_box(b); }),
                  kLead + "JP2-family data source contains multiple instances of the resolution (res) box within the "
                          "same JP2 header box or compositing layer header box!");
    }
    // A last sub-box of rubber length ends the resolution box with it.
    {
        j2_resolution state;
        jp2_resolution r(&state);
        const Bytes fields = cat({be16(3), be16(1), be16(3), be16(1), {0, 0}});
        EXPECT_EQ(readFirstBox(res({boxWithLength(0, "resc", fields)}), [&](jp2_input_box& b) { r.read_res_box(b); }),
                  "");
        EXPECT_EQ(r.get_resolution(false), 3.0F);
    }
    // Negative exponents multiply by the single-precision tenth.
    {
        j2_resolution state;
        jp2_resolution r(&state);
        readFirstBox(res({sub("resc", 65535, 1, 1, 1, -8, 0)}), [&](jp2_input_box& b) { r.read_res_box(b); });
        // 0.1F lies slightly above one tenth, by about 1.5 parts in 10^8. The eighth power
        // multiplies that error by eight, which is enough to change the result once it is rounded
        // to a float.
        EXPECT_NE(r.get_resolution(false), static_cast<float>(65535e-8));
        EXPECT_EQ(r.get_resolution(false), static_cast<float>(65535 * std::pow(double(0.1F), 8)));
        // Exponents beyond the float range stay finite.
        j2_resolution big;
        jp2_resolution rb(&big);
        readFirstBox(res({sub("resc", 1, 65535, 65535, 1, -128, 127)}), [&](jp2_input_box& b) { rb.read_res_box(b); });
        EXPECT_TRUE(std::isfinite(rb.get_aspect_ratio(false)));
    }
    struct Refusal {
        const char* name;
        Bytes file;
        std::string error;
    };
    // A sub-box body is exactly 10 bytes, so the 9 and 11 byte cases lie just either side of it.
    // Too few bytes and a zero denominator share one message, while too many have their own.
    const Refusal refusals[] = {
        {"no resc or resd", res({box("free", {})}),
         kLead + "The JP2 resolution box must contain at least one of the capture or display resolution sub-boxes."},
        {"zero denominator", res({sub("resc", 1, 0, 1, 1, 0, 0)}), kMalformed},
        {"short sub-box", res({box("resd", Bytes(9))}), kMalformed},
        {"long sub-box", res({box("resd", cat({be16(1), be16(1), be16(1), be16(1), Bytes(3)}))}),
         kLead + "Malformed capture or display resolution sub-box found in JP2-family data source.  Box appears to be "
                 "too long."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        j2_resolution state;
        jp2_resolution r(&state);
        EXPECT_EQ(readFirstBox(c.file, [&](jp2_input_box& b) { r.read_res_box(b); }), c.error);
    }
}

TEST(Jp2ImageHeader, CaptureAspectRatioKeepsTheCaptureBoxValue)
{
    // `dir` is declared first and so is destroyed last, after `src`, which reads a file made from
    // it.
    TempDir dir;
    const std::string path = makeFixture(dir, "res", opjImage(dir, "grey", "grey.j2c"));
    jp2_family_src src;
    src.open(path.c_str());
    jp2_input_box header, res;
    // The res box is looked up inside the open jp2h box, so `header` has to stay open while `res`
    // is read.
    ASSERT_TRUE(findBox(header, nullptr, &src, "jp2h"));
    ASSERT_TRUE(findBox(res, &header, nullptr, "res "));
    j2_resolution state;
    jp2_resolution r(&state);
    EXPECT_TRUE(r.read_res_box(res));
    // The capture box has its own aspect ratio of 2, which must not be overwritten by the 1 of the
    // display box.
    EXPECT_EQ(r.get_aspect_ratio(false), 2.0F);
    EXPECT_EQ(r.get_aspect_ratio(true), 1.0F);
    EXPECT_EQ(r.get_resolution(false), 3.0F);
    EXPECT_NEAR(r.get_resolution(true), 2834.65, 0.01);
}

TEST(Jp2ImageHeader, DataReferenceTable)
{
    // A data entry URL box starts with four bytes of version and flags, here zero, and the
    // location text follows.
    auto url = [](const std::string& location) { return box("url ", cat({be32(0), text(location)})); };
    const std::string kTooFew = kLead + "Malformed data reference box (dtbl).  Unable to read sufficient correctly "
                                        "formatted data entry URL boxes.";
    struct Refusal {
        const char* name;
        Bytes body;
        std::string error;
    };
    // The two-byte count at the front is binding in both directions: fewer readable URL boxes than
    // declared is one error, and anything after the declared number is another. A URL box of 3
    // bytes cannot hold its flags and counts as unreadable.
    const Refusal refusals[] = {
        {"NDR 2 with one url", cat({be16(2), url("a")}), kTooFew},
        {"a box that is not a url", cat({be16(1), box("free", be32(0))}), kTooFew},
        {"a url without its flags", cat({be16(1), box("url ", Bytes(3))}), kTooFew},
        {"a trailing box", cat({be16(1), url("a"), box("free", {})}),
         kLead + "Malformed data reference box (dtbl).  Box appears to contain additional content beyond the declared "
                 "number of data entry URL boxes."},
        {"no NDR", Bytes{1},
         kLead + "Malformed data reference box (dtbl) found in JPX data source.  Not all fields were present."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        j2_data_references state;
        EXPECT_EQ(readFirstBox(box("dtbl", c.body), [&](jp2_input_box& b) { state.read_dtbl_box(b); }), c.error);
    }

    // The second value is the expected file path, or null where the URL names no local file. The
    // scheme is matched without regard to case, and a name without a scheme is passed through.
    // Escapes are decoded only when two hexadecimal digits follow: %41 and %4a become A and J,
    // while %zz and the cut-off %2 stay as they are. The length 16 in the last row takes in the
    // null after the 15 characters.
    const std::vector<std::pair<std::string, const char*>> names = {
        {"file:///C:/data/img.j2c", "C:/data/img.j2c"},
        {"file:///D:\\data\\img.j2c", "D:\\data\\img.j2c"},
        {"file:///./x.j2c", "./x.j2c"},
        {"file:///home/a%20b.j2c", "/home/a b.j2c"},
        {"FILE:///tmp/%41%4a%zz%2", "/tmp/AJ%zz%2"},
        {"part.j2c", "part.j2c"},
        {"http://example.org/x.j2c", nullptr},
        {"ftp:///x.j2c", nullptr},
        {std::string("file:///./y.j2c\0", 16), "./y.j2c"},
    };
    // The count has to come first in the box body, followed by one URL box for each name.
    Bytes body = be16(static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names)
        body = cat({body, url(n.first)});
    j2_data_references state;
    EXPECT_EQ(readFirstBox(box("dtbl", body), [&](jp2_input_box& b) { state.read_dtbl_box(b); }), "");
    jp2_data_references refs(&state);
    ASSERT_EQ(refs.get_num_urls(), static_cast<int>(names.size()));
    // URLs are numbered from 1. Index 0 is valid but stands for an empty URL, and it has no file
    // path. Indices outside the list give null, not an error.
    EXPECT_STREQ(refs.get_url(0), "");
    EXPECT_EQ(refs.get_url(-1), nullptr);
    EXPECT_EQ(refs.get_file_url(0), nullptr);
    EXPECT_EQ(refs.get_file_url(static_cast<int>(names.size()) + 1), nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].first);
        // The table counts from 0 and the list from 1, hence the shift by one.
        const char* name = refs.get_file_url(static_cast<int>(i) + 1);
        if (names[i].second == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, names[i].second);
    }
    // A box of another type is only closed.
    EXPECT_EQ(readFirstBox(box("free", Bytes(3)), [&](jp2_input_box& b) { state.read_dtbl_box(b); }), "");
    // The URLs read earlier must still be there after the foreign box.
    EXPECT_EQ(refs.get_num_urls(), static_cast<int>(names.size()));
}

} // namespace
