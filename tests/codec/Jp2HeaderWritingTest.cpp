/*
 * Builds JP2 header objects through their handle classes, saves them and checks what was written.
 * Most tests write into an in-memory "jp2h" box and compare the contents, byte for byte, with
 * boxes assembled by hand; others save, read the bytes back with the library's own reader and
 * compare the two objects. Refused input is checked through the text of the error raised. Colour
 * profiles that the library builds itself are opened with Little CMS as an independent judge. A
 * handle only points at the state object it is made from, so a temporary handle can set up an
 * object that the test then saves or inspects directly.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <functional>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/j2_header.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/siz_params.h"

using namespace codec_test;

namespace {

// Errors are compared as whole strings in most tests, so this prefix has to match the library's
// lead text exactly, including the line break.
const std::string kLead = "Error in Orrery File Format Support:\n";

// The contents written into a "jp2h" box by `save`.
Bytes savedContents(const std::function<void(jp2_output_box*)>& save)
{
    // The target is memory, so the box bytes can be read as soon as the box is closed. An error
    // raised by `save` passes straight out of this helper, which is how the refusal tests catch it
    // by wrapping the call in `errorText`.
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box jp2h;
    jp2h.open(&tgt, jp2_box_type("jp2h"));
    save(&jp2h);
    jp2h.close();
    // The first eight bytes are the box's own header, a 32-bit length and a four-character type.
    // This relies on the short header form; the 64-bit length form would need sixteen.
    return Bytes(out.bytes.begin() + 8, out.bytes.end());
}

// Reads a JP2 header box holding `contents` into a fresh header.
void readBack(const Bytes& contents, j2_header& header)
{
    // A failed ASSERT here returns from this helper only. The calling test carries on and compares
    // a header that is partly read or empty.
    MemoryFamily f(box("jp2h", contents));
    jp2_input_box jp2h;
    ASSERT_TRUE(jp2h.open(&f.src, jp2_locator()));
    ASSERT_TRUE(header.read_jp2h(&jp2h));
}

// Sets only the dimensions and the colour. Channels, palette and resolution stay untouched, so a
// test can add its own. It may be used once per header, because a second `init` of either object
// is refused.
j2_header* rgbHeader(j2_header& h, int components = 3, int depth = 8)
{
    h.dimensions.init(orr_coords(48, 64), components, false, 7);
    for (int c = 0; c < components; ++c)
        jp2_dimensions(&h.dimensions).set_bit_depth(c, depth, false);
    jp2_colour(&h.colour).init(16);
    return &h;
}

TEST(Jp2HeaderWriting, ImageHeaderDepthBytes)
{
    // One image per row. `boxes` is the complete expected output, so a missing or an extra bpcc
    // box fails the comparison.
    struct Case {
        const char* name;
        std::vector<int> depths; // negative: signed
        Bytes boxes;
    };
    const Bytes size = cat({be32(48), be32(64)});
    // A depth byte holds the depth minus one, with the top bit set for signed samples: 8 gives 7,
    // and signed 12 gives 0x80 + 11 = 0x8B. When the components disagree, ihdr holds 255 instead
    // and a bpcc box lists one byte for each component, so 8 and 10 bits become 7 and 9.
    const Case cases[] = {
        {"three unsigned 8-bit", {8, 8, 8}, box("ihdr", cat({size, be16(3), {7, 7, 0, 0}}))},
        {"8 and 10 bits", {8, 10}, cat({box("ihdr", cat({size, be16(2), {255, 7, 0, 0}})), box("bpcc", {7, 9})})},
        {"signed 12-bit", {-12}, box("ihdr", cat({size, be16(1), {0x8B, 7, 0, 0}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_dimensions d;
        jp2_dimensions handle(&d);
        // The compression type is left to its default here, and the 7 after the depth byte in the
        // expected boxes shows what that default is.
        handle.init(orr_coords(48, 64), static_cast<int>(c.depths.size()), false);
        for (std::size_t i = 0; i < c.depths.size(); ++i)
            EXPECT_TRUE(handle.set_bit_depth(static_cast<int>(i), std::abs(c.depths[i]), c.depths[i] < 0));
        // A component index one past the end is reported by a false return, not by an error.
        EXPECT_FALSE(handle.set_bit_depth(static_cast<int>(c.depths.size()), 8, false));
        EXPECT_EQ(savedContents([&](jp2_output_box* b) { d.save_box(b); }), c.boxes);
    }
    j2_dimensions twice;
    twice.init(orr_coords(1, 1), 1, false, 7);
    // The values are the same as before, so the refusal rests on the object having been
    // initialized already and not on a conflict.
    EXPECT_EQ(errorText([&] { twice.init(orr_coords(1, 1), 1, false, 7); }),
              kLead + "JP2 dimensions may be initialized only once!");
    // `init` records the number of components but no depths. The gap is accepted until the box is
    // saved, and is refused there.
    j2_dimensions unset;
    unset.init(orr_coords(1, 1), 2, false, 7);
    EXPECT_EQ(errorText([&] { savedContents([&](jp2_output_box* b) { unset.save_box(b); }); }),
              kLead + "Incomplete or invalid dimensional information provided when initializing a `jp2_dimensions' "
                      "object.");
}

TEST(Jp2HeaderWriting, DimensionsFromSizParameters)
{
    // The first index after the attribute name is the record and the second the field. Sizes are
    // one record with the vertical value first, while precision and sign have one record per
    // component.
    siz_params siz;
    siz.set_int(Ssize, 0, 0, 50);
    siz.set_int(Ssize, 0, 1, 70);
    siz.set_int(Sorigin, 0, 0, 2);
    siz.set_int(Sorigin, 0, 1, 6);
    siz.set_int(Scomponents, 0, 0, 2);
    siz.set_int(Sprecision, 0, 0, 12);
    siz.set_bool(Ssigned, 0, 0, true);
    siz.set_int(Sprecision, 1, 0, 8);
    siz.set_bool(Ssigned, 1, 0, false);
    j2_dimensions d;
    jp2_dimensions(&d).init(&siz);
    // The image size is the far corner less the origin: 50 - 2 = 48 high and 70 - 6 = 64 wide.
    // Depth and sign share one number, so a signed 12-bit component is kept as -12.
    EXPECT_EQ(d.size, orr_coords(48, 64));
    EXPECT_EQ(d.bit_depths, (std::vector<int>{-12, 8}));
    EXPECT_EQ(d.compression_type, 7);

    // Only the vertical size is present, so neither the width nor the components can be found.
    siz_params incomplete;
    incomplete.set_int(Ssize, 0, 0, 50);
    j2_dimensions e;
    EXPECT_EQ(errorText([&] { jp2_dimensions(&e).init(&incomplete); }),
              kLead + "Attempting to initialize a `jp2_dimensions' object using an incomplete `siz_params' object.");
}

TEST(Jp2HeaderWriting, ColourInitForms)
{
    j2_colour c;
    jp2_colour colour(&c);
    // The failed call must leave the object uninitialized, since the valid `init` that follows on
    // the same object has to succeed.
    EXPECT_EQ(errorText([&] { colour.init(2); }),
              kLead + "Unrecognized colour space identifier supplied to `jp2_colour::init'.");
    colour.init(16);
    EXPECT_EQ(colour.get_num_colours(), 3);
    EXPECT_TRUE(colour.is_jp2_space());
    EXPECT_FALSE(colour.is_luma_chroma_space());
    EXPECT_EQ(errorText([&] { colour.init(17); }),
              kLead + "Attempting to initialize a `jp2_colour' object which has already been initialized.");

    j2_colour lab;
    // The illuminant is not kept as passed: 0x43540000 together with temperature 5000 is stored as
    // 0x00443530, while the temperature itself stays 5000.
    jp2_colour(&lab).init(JP2_CIELab_SPACE, -1, -1, 8, -1, -1, 8, -1, -1, 8, 0x43540000, 5000);
    EXPECT_EQ(lab.illuminant, 0x00443530u);
    EXPECT_EQ(lab.temperature, 5000);
    EXPECT_TRUE(jp2_colour(&lab).is_luma_chroma_space());
    EXPECT_FALSE(jp2_colour(&lab).is_jp2_space());
    j2_colour notLab;
    // The long form with three numbers for each channel is refused for a space such as 16, even
    // though that space is valid in the short form.
    EXPECT_NE(errorText([&] { jp2_colour(&notLab).init(16, 1, 1, 8, 1, 1, 8, 1, 1, 8); })
                  .find("may be used only to initialize an Lab or Jab colour description"),
              std::string::npos);

    // A pure gamma is one curve point in unsigned 8.8.
    j2_colour grey;
    jp2_colour(&grey).init(2.2);
    ASSERT_TRUE(grey.icc_profile);
    EXPECT_EQ(grey.space, 100);
    const Bytes& p = grey.icc_profile->bytes;
    // The offset points at the entry count of the curve, past the start of its tag. The count is
    // 1, and the single value is 2.2 * 256 = 563.2, stored as 563.
    const int curve = grey.icc_profile->trc_offsets[0];
    EXPECT_EQ(cat({be32(1), be16(563)}), Bytes(p.begin() + curve, p.begin() + curve + 6));
    // A gamma below 1.0 is refused while the profile is being built, so the error comes from
    // `init` and not from a later save.
    j2_colour low;
    EXPECT_EQ(errorText([&] { jp2_colour(&low).init(0.5, 0.1); }),
              kLead + "Currently can only construct profiles having gamma values greater than or equal to 1.0.");
}

TEST(Jp2HeaderWriting, SynthesisedProfilesOpenInLittleCms)
{
    j2_colour grey, rgb;
    // The arguments are the gamma, the offset of the linear segment and the number of curve
    // points. With a non-zero offset the curve can no longer be a single gamma value and has to be
    // sampled.
    jp2_colour(&grey).init(2.2, 0.099, 256);
    const double red[2] = {0.64, 0.33}, green[2] = {0.30, 0.60}, blue[2] = {0.15, 0.06};
    jp2_colour(&rgb).init(red, green, blue, 2.4, 0.055, 100);
    // The grey form of `init` leaves space 100 and the three-primary form leaves 101.
    EXPECT_EQ(grey.space, 100);
    EXPECT_EQ(rgb.space, 101);

    cmsHPROFILE g = cmsOpenProfileFromMem(grey.icc_profile->bytes.data(),
                                          static_cast<cmsUInt32Number>(grey.icc_profile->bytes.size()));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(cmsGetColorSpace(g), cmsSigGrayData);
    EXPECT_EQ(cmsGetDeviceClass(g), cmsSigInputClass);
    // The curve belongs to the profile. It must not be freed here, nor used after the profile is
    // closed.
    auto* trc = static_cast<cmsToneCurve*>(cmsReadTag(g, cmsSigGrayTRCTag));
    ASSERT_NE(trc, nullptr);
    // A gamma of 2.2 with a linear segment near black: mid-grey as the
    // formula gives it.
    const double mid = std::pow((0.5 + 0.099) / 1.099, 2.2);
    EXPECT_NEAR(cmsEvalToneCurveFloat(trc, 0.5F), mid, 1e-3);
    cmsCloseProfile(g);

    cmsHPROFILE h = cmsOpenProfileFromMem(rgb.icc_profile->bytes.data(),
                                          static_cast<cmsUInt32Number>(rgb.icc_profile->bytes.size()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(cmsGetColorSpace(h), cmsSigRgbData);
    EXPECT_EQ(cmsGetPCS(h), cmsSigXYZData);
    auto* rtrc = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
    ASSERT_NE(rtrc, nullptr);
    // The same formula with the other constants gives (0.555 / 1.055)^2.4, about 0.214, here from
    // a table of only 100 points.
    EXPECT_NEAR(cmsEvalToneCurveFloat(rtrc, 0.5F), std::pow((0.5 + 0.055) / 1.055, 2.4), 1e-3);
    // The D65 white adapted to D50 by the fixed matrix: the colorants add up
    // to the D50 white, and stay near Little CMS's (Bradford) adaptation.
    cmsCIEXYZ sum = {0, 0, 0};
    // These pointers also refer to data owned by the open profile, so `h` has to stay open while
    // they are read.
    const cmsCIEXYZ* ours[3];
    int i = 0;
    for (cmsTagSignature sig : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
        ours[i] = static_cast<cmsCIEXYZ*>(cmsReadTag(h, sig));
        ASSERT_NE(ours[i], nullptr);
        sum.X += ours[i]->X;
        sum.Y += ours[i]->Y;
        sum.Z += ours[i]->Z;
        ++i;
    }
    // Full red, green and blue together make white, so the sum of the three colorants is the white
    // point of the profile. 0.9642, 1.0, 0.8249 is the D50 white that ICC profiles use.
    EXPECT_NEAR(sum.X, 0.9642, 2e-4);
    EXPECT_NEAR(sum.Y, 1.0, 2e-4);
    EXPECT_NEAR(sum.Z, 0.8249, 2e-4);
    // The header's rendering intent is one a colour management module uses.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM xf = cmsCreateTransform(h, TYPE_RGB_8, srgb, TYPE_RGB_8, cmsGetHeaderRenderingIntent(h), 0);
    // EXPECT rather than ASSERT, so that a failure still reaches the calls that close both
    // profiles.
    EXPECT_NE(xf, nullptr);
    if (xf)
        cmsDeleteTransform(xf);
    cmsCloseProfile(srgb);
    cmsCloseProfile(h);

    // With a D50 white no adaptation is involved: the colorants are Little
    // CMS's own to the precision of the stored numbers.
    j2_colour d50;
    jp2_colour(&d50).init(red, green, blue, 1.0, 0.0, 100, true);
    cmsHPROFILE o = cmsOpenProfileFromMem(d50.icc_profile->bytes.data(),
                                          static_cast<cmsUInt32Number>(d50.icc_profile->bytes.size()));
    ASSERT_NE(o, nullptr);
    // The reference must be given the same white and primaries as the profile under test. These
    // are chromaticities x and y, with the luminance fixed at 1.0.
    cmsCIExyY white = {0.3457, 0.3585, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
    // The three slots share one curve, which is why it is freed once below and not once per
    // channel. The curve has no influence on the colorants compared here.
    cmsToneCurve* curves[3] = {lin, lin, lin};
    cmsHPROFILE ref = cmsCreateRGBProfile(&white, &primaries, curves);
    for (cmsTagSignature sig : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
        auto* a = static_cast<cmsCIEXYZ*>(cmsReadTag(o, sig));
        auto* b = static_cast<cmsCIEXYZ*>(cmsReadTag(ref, sig));
        ASSERT_NE(a, nullptr);
        EXPECT_NEAR(a->X, b->X, 2e-4);
        EXPECT_NEAR(a->Y, b->Y, 2e-4);
        EXPECT_NEAR(a->Z, b->Z, 2e-4);
    }
    cmsCloseProfile(ref);
    cmsFreeToneCurve(lin);
    cmsCloseProfile(o);
}

TEST(Jp2HeaderWriting, ChannelDefinitionsOrOpacity)
{
    // `jp2_only` is handed to `save_box` and decides whether the JPX opct box may be used or the
    // information has to go into a cdef box.
    struct Case {
        const char* name;
        int components;
        bool opacity;
        bool jp2_only;
        Bytes boxes;
    };
    // The cdef box is a count followed by triples of channel, type and association. Component 3
    // serves as opacity for the three colours, so it appears once, as 3, 1, 0, directly after the
    // first colour; association 0 ties it to the whole image. Colours are associated from 1
    // upwards, so channel 2 is written as 2, 0, 3. Plain RGB in its natural order needs no box.
    const Case cases[] = {
        {"RGB in order", 3, false, true, {}},
        {"RGB + opacity, JPX", 4, true, false, box("opct", {0})},
        {"RGB + opacity, JP2", 4, true, true,
         box("cdef", cat({be16(4), be16(0), be16(0), be16(1), be16(3), be16(1), be16(0), be16(1), be16(0), be16(2),
                          be16(2), be16(0), be16(3)}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_header h;
        rgbHeader(h, c.components);
        // There are three colours even when the image has four components. The fourth is reached
        // only through the opacity settings.
        jp2_channels channels(&h.channels);
        channels.init(3);
        for (int i = 0; i < 3; ++i) {
            channels.set_colour_channel(i, i);
            if (c.opacity)
                channels.set_opacity_channel(i, 3);
        }
        // `save_box` is called directly here, so the steps before it have to be done by hand, in
        // this order: the component map is completed first, then the channels look up their
        // indices in it.
        h.component_map.finalize(&h.dimensions, &h.palette);
        h.channels.assign_cmap_channels(&h.component_map, 0);
        EXPECT_EQ(savedContents([&](jp2_output_box* b) { h.channels.save_box(b, c.jp2_only); }), c.boxes);
    }
    // The channel count of an opct box is one byte, so 256 is the smallest count that cannot be
    // written. The indices are filled in by hand because no component map exists here.
    j2_channels keyed;
    jp2_channels(&keyed).init(256);
    for (int i = 0; i < 256; ++i) {
        jp2_channels(&keyed).set_chroma_key_value(i, 1);
        keyed.channels[i].channel_idx[0] = i;
    }
    EXPECT_EQ(errorText([&] { savedContents([&](jp2_output_box* b) { keyed.save_box(b, false); }); }),
              kLead + "Attempting to write a JPX opacity box with chroma key values for more than 255 channels.  This "
                      "is not possible within the syntactic constraints of the opct box.");
}

TEST(Jp2HeaderWriting, PaletteEntriesAsTheirBytes)
{
    j2_palette p;
    jp2_palette palette(&p);
    palette.init(1, 2);
    const std::int32_t values[2] = {7, 200};
    // With one table the only valid index is 0, and a depth of 33 bits is too large. Both refusals
    // return false and leave the table free to be set afterwards.
    EXPECT_FALSE(palette.set_table(1, values, 8, false));
    EXPECT_FALSE(palette.set_table(0, values, 33, false));
    EXPECT_TRUE(palette.set_table(0, values, 8, false));
    // Entries are kept shifted to the top of 32 bits and offset to be signed. For 200 that is
    // 0xC8000000 - 0x80000000 = 0x48000000, and saving has to undo both steps to give the byte 200
    // again.
    EXPECT_EQ(p.luts[0][1], std::int32_t((200u << 24) - 0x80000000u));
    // The box holds two entries, one column, the depth byte 8 - 1 = 7, and then the values as
    // single bytes.
    EXPECT_EQ(savedContents([&](jp2_output_box* b) { p.save_box(b); }),
              box("pclr", cat({be16(2), {1, 7}, {7, 200}})));
    EXPECT_EQ(errorText([&] { palette.init(1, 2); }), kLead + "A `jp2_palette' object may be initialized only once!");
}

TEST(Jp2HeaderWriting, ResolutionEncoding)
{
    struct Case {
        const char* name;
        float display_ratio, capture_ratio, display_res, capture_res;
        const char* boxes; // sub-box types written
    };
    // A resolution of 0 means unknown. With square samples and no resolution nothing is written,
    // not even an empty res box. An aspect ratio other than 1 needs a sub-box to carry it although
    // no resolution is known, and a capture ratio that differs from the display ratio needs a resc
    // box of its own.
    const Case cases[] = {
        {"square, nothing known", 1.0F, 1.0F, 0.0F, 0.0F, ""},
        {"display 2834.6", 1.0F, 1.0F, 2834.6F, 0.0F, "resd"},
        {"capture only", 1.0F, 1.0F, 0.0F, 11811.0F, "resc"},
        {"ratios differ", 1.0F, 2.0F, 5000.0F, 0.0F, "resdresc"},
        {"wide display", 1.5F, 1.5F, 0.0F, 0.0F, "resd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_resolution r{c.display_ratio, c.capture_ratio, c.display_res, c.capture_res};
        const Bytes saved = savedContents([&](jp2_output_box* b) { r.save_box(b); });
        if (*c.boxes == 0) {
            EXPECT_TRUE(saved.empty());
            continue;
        }
        // The contents of the header box begin directly with the res box, so they can be opened as
        // a small file of their own.
        MemoryFamily f(saved);
        jp2_input_box res, sub;
        ASSERT_TRUE(res.open(&f.src, jp2_locator()));
        std::string types;
        // Opening the next sub-box fails at the end of the res box, which ends the loop. Each
        // sub-box has to be closed before `sub` is opened again.
        for (bool open = sub.open(&res); open; open = sub.open(&res)) {
            const std::uint32_t t = sub.get_box_type();
            types += std::string{char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
            // For square samples the vertical and horizontal numerators, at bytes 0 and 4, and the
            // exponents, at bytes 8 and 9, must be identical. Reading back within a tolerance
            // would not reveal a small difference between them.
            if (t == jp2_box_type("resd") && c.display_ratio == 1.0F) {
                const Bytes fields = readAll(sub);
                EXPECT_EQ(Bytes(fields.begin(), fields.begin() + 2), Bytes(fields.begin() + 4, fields.begin() + 6));
                EXPECT_EQ(fields[8], fields[9]);
            }
            sub.close();
        }
        EXPECT_EQ(types, c.boxes);
        // The loop above has read to the end of the box, so it is rewound before the reader goes
        // through the same sub-boxes.
        res.seek(0);
        j2_resolution back;
        ASSERT_TRUE(jp2_resolution(&back).read_res_box(res));
        EXPECT_NEAR(back.display_ratio, c.display_ratio, 1e-3);
        // The check is relative, because the values run into the thousands. It is skipped when the
        // case gives no resolution, since it would divide by zero.
        if (c.display_res > 0) {
            EXPECT_NEAR(back.display_res / c.display_res, 1.0, 1e-4);
        }
        if (c.capture_res > 0) {
            EXPECT_NEAR(back.capture_res / c.capture_res, 1.0, 1e-4);
        }
        if (c.capture_ratio != c.display_ratio) {
            EXPECT_NEAR(back.capture_ratio, c.capture_ratio, 1e-3);
        }
    }
    // Any positive float can be stored; an aspect ratio without bounds
    // cannot.
    j2_resolution endless{INFINITY, INFINITY, 0.0F, 0.0F};
    EXPECT_EQ(errorText([&] { savedContents([&](jp2_output_box* b) { endless.save_box(b); }); }),
              kLead + "Unable to save resolution information having illegal or ridiculously small or large values!");
    // The grid resolution cannot be set before `init`. A ratio of 0 returns false and does not
    // count as initialization, so the next `init` succeeds, and only the one after that raises the
    // error.
    j2_resolution setters;
    jp2_resolution handle(&setters);
    EXPECT_FALSE(handle.set_grid_resolution(100.0F));
    EXPECT_FALSE(handle.init(0.0F));
    EXPECT_TRUE(handle.init(2.0F));
    EXPECT_TRUE(handle.set_capture_aspect_ratio(3.0F));
    EXPECT_EQ(errorText([&] { setters.init(1.0F); }), kLead + "JP2 resolution information may be initialized only once!");
}

TEST(Jp2HeaderWriting, DataReferences)
{
    j2_data_references refs;
    jp2_data_references handle(&refs);
    // Indices start at 1, and adding a URL already in the list returns its existing index instead
    // of a second entry.
    EXPECT_EQ(handle.add_url("http://example.org/a.j2c"), 1);
    EXPECT_EQ(handle.add_url("http://example.org/a.j2c"), 1);
    struct Case {
        const char* path;
        const char* url;
    };
    // A relative path gains "./" unless it already has it, and a drive letter gains a slash in
    // front. Characters such as the space, #, %, brackets and braces become % and two hexadecimal
    // digits, while slashes and the drive colon are kept.
    const Case cases[] = {
        {"data/a b.j2c", "file:///./data/a%20b.j2c"},
        {"/tmp/x.j2c", "file:///tmp/x.j2c"},
        {"./rel/y.j2c", "file:///./rel/y.j2c"},
        {"C:/dir/z#1.j2c", "file:///C:/dir/z%231.j2c"},
        {"%[]{}.j2c", "file:///./%25%5B%5D%7B%7D.j2c"},
    };
    for (const Case& c : cases) {
        const int idx = handle.add_file_url(c.path);
        EXPECT_STREQ(handle.get_url(idx), c.url) << c.path;
    }
    // Our own reader turns the written URL back into the path.
    EXPECT_STREQ(handle.get_file_url(2), "./data/a b.j2c");
    // Six URLs exist by now. Asking for index 9 fills 7 and 8 with empty strings, which the next
    // line samples.
    EXPECT_EQ(handle.add_url("late", 9), 9);
    EXPECT_STREQ(handle.get_url(8), "");
    EXPECT_EQ(handle.find_url("late"), 9);
    EXPECT_EQ(errorText([&] { handle.add_url("x", 65536); }),
              kLead + "Trying to add too many URL's to the `jp2_data_references' object.  At most 2^16 - 1 URL's may "
                      "be stored by the data references box.");

    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box dtbl;
    dtbl.open(&tgt, jp2_box_type("dtbl"));
    refs.save_box(&dtbl);
    // Saving also closes the box. The bytes are therefore complete for the reader below, and the
    // same box object can be opened again with another type.
    EXPECT_FALSE(dtbl.exists());
    MemoryFamily f(out.bytes);
    jp2_input_box in;
    ASSERT_TRUE(in.open(&f.src, jp2_locator()));
    j2_data_references back;
    back.read_dtbl_box(in);
    // The raw lists are compared, so the empty entries made by the gap have to survive the round
    // trip too.
    EXPECT_EQ(back.urls.size(), refs.urls.size());
    for (std::size_t i = 0; i < refs.urls.size(); ++i)
        EXPECT_STREQ(back.urls[i].c_str(), refs.urls[i].c_str());
    dtbl.open(&tgt, jp2_box_type("dref"));
    EXPECT_NE(errorText([&] { refs.save_box(&dtbl); }).find("can only write JPX formatted data reference boxes"),
              std::string::npos);
}

TEST(Jp2HeaderWriting, Comparisons)
{
    // The depths are assigned directly, bypassing the handle, so two objects can differ in exactly
    // one property.
    auto dims = [](int depth, bool ipr) {
        j2_dimensions d;
        d.init(orr_coords(4, 4), 2, false, 7);
        d.bit_depths = {8, depth};
        d.ipr_box_available = ipr;
        return d;
    };
    // The cast to a const reference allows the address of a temporary to be taken. The temporary
    // lives until the end of the full expression, which is long enough for the comparison.
    EXPECT_TRUE(dims(8, false).compare(&(const j2_dimensions&)dims(8, false)));
    const j2_dimensions d8 = dims(8, false), d10 = dims(10, false), dipr = dims(8, true);
    EXPECT_FALSE(d8.compare(&d10));
    EXPECT_FALSE(d8.compare(&dipr));

    j2_colour a, b, c, lab1, lab2, uninit;
    jp2_colour(&a).init(16);
    jp2_colour(&b).init(16);
    jp2_colour(&c).init(17);
    // The two descriptions differ only in the last offset, 96 against 97. That is enough to make
    // them unequal and to make the second one no longer the CIE default.
    jp2_colour(&lab1).init(JP2_CIELab_SPACE, 100, 0, 8, 170, 128, 8, 200, 96, 8);
    jp2_colour(&lab2).init(JP2_CIELab_SPACE, 100, 0, 8, 170, 128, 8, 200, 97, 8);
    EXPECT_TRUE(a.compare(&b));
    EXPECT_FALSE(a.compare(&c));
    EXPECT_FALSE(lab1.compare(&lab2));
    EXPECT_TRUE(lab1.compare(&lab1));
    // An uninitialized colour is not even equal to itself, so a comparison cannot pass merely
    // because both sides were left empty.
    EXPECT_FALSE(uninit.compare(&uninit));
    EXPECT_TRUE(jp2_colour(&lab1).check_cie_default());
    EXPECT_FALSE(jp2_colour(&lab2).check_cie_default());
    // Both colours come from the same form of `init`, so only the gamma inside the profile sets
    // them apart.
    j2_colour g1, g2;
    jp2_colour(&g1).init(2.2);
    jp2_colour(&g2).init(1.8);
    EXPECT_FALSE(g1.compare(&g2));

    j2_palette p1, p2;
    jp2_palette(&p1).init(1, 2);
    jp2_palette(&p2).init(1, 2);
    const std::int32_t v1[2] = {1, 2}, v2[2] = {1, 3};
    jp2_palette(&p1).set_table(0, v1, 8, false);
    jp2_palette(&p2).set_table(0, v2, 8, false);
    EXPECT_FALSE(p1.compare(&p2));
    // A table may be set again after the first time; the new entries replace the old ones.
    jp2_palette(&p2).set_table(0, v1, 8, false);
    EXPECT_TRUE(p1.compare(&p2));

    // Component maps: the same channels in the same order.
    j2_header m1, m2;
    for (j2_header* h : {&m1, &m2}) {
        h->dimensions.init(orr_coords(4, 4), 2, false, 7);
        h->dimensions.bit_depths = {8, 8};
        h->component_map.finalize(&h->dimensions, &h->palette);
    }
    EXPECT_TRUE(m1.component_map.compare(&m2.component_map));
    // Without a palette component 1 is used directly, and asking for it gives channel index 1 in
    // both maps.
    EXPECT_EQ(m1.component_map.add_cmap_channel(1, -1), 1);
    EXPECT_EQ(m2.component_map.add_cmap_channel(1, -5), 1); // any negative table: direct
    EXPECT_TRUE(m1.component_map.compare(&m2.component_map));
    j2_component_map empty;
    EXPECT_FALSE(m1.component_map.compare(&empty));

    j2_channels ch1, ch2;
    jp2_channels(&ch1).init(1);
    jp2_channels(&ch2).init(1);
    // The indices are set by hand, since no component map assigns them here. Comparison has to
    // look at them even when the rest of the channel agrees.
    ch1.channels[0].channel_idx[0] = 0;
    ch2.channels[0].channel_idx[0] = 1;
    EXPECT_FALSE(ch1.compare(&ch2));
    ch2.channels[0].channel_idx[0] = 0;
    EXPECT_TRUE(ch1.compare(&ch2));
}

// Every header object written by a JP2 header save reads back equal.
TEST(Jp2HeaderWriting, WholeHeaderRoundTrip)
{
    // Each `fill` sets up a header up to the point of saving and leaves the component map to the
    // save.
    struct Case {
        const char* name;
        std::function<void(j2_header&)> fill;
    };
    const Case cases[] = {
        {"grey 16-bit with resolution",
         [](j2_header& h) {
             h.dimensions.init(orr_coords(10, 20), 1, false, 7);
             jp2_dimensions(&h.dimensions).set_bit_depth(0, 16, false);
             jp2_colour(&h.colour).init(17);
             // `init` has to come first, because the grid resolution is refused on an
             // uninitialized object.
             jp2_resolution(&h.resolution).init(1.0F);
             jp2_resolution(&h.resolution).set_grid_resolution(2834.6F);
         }},
        {"RGB with alpha", [](j2_header& h) {
             rgbHeader(h, 4);
             jp2_channels ch(&h.channels);
             ch.init(3);
             for (int i = 0; i < 3; ++i) {
                 ch.set_colour_channel(i, i);
                 ch.set_opacity_channel(i, 3);
             }
         }},
        {"palette through cmap", [](j2_header& h) {
             h.dimensions.init(orr_coords(10, 20), 1, false, 7);
             jp2_dimensions(&h.dimensions).set_bit_depth(0, 8, false);
             jp2_colour(&h.colour).init(16);
             jp2_palette pal(&h.palette);
             pal.init(3, 256);
             std::vector<std::int32_t> v(256);
             // Entry e of table t is e * (t + 1) modulo 256, so entry 100 is 100, 200 and 44 in
             // the three tables. As they differ, tables written in the wrong order would fail the
             // comparison.
             for (int t = 0; t < 3; ++t) {
                 for (int e = 0; e < 256; ++e)
                     v[e] = (e * (t + 1)) & 255;
                 pal.set_table(t, v.data(), 8, false);
             }
             jp2_channels ch(&h.channels);
             ch.init(3);
             // Each colour reads the single component 0 through its own table, which is what
             // requires a cmap box.
             for (int i = 0; i < 3; ++i)
                 ch.set_colour_channel(i, 0, i);
         }},
        {"restricted ICC", [](j2_header& h) {
             rgbHeader(h);
             // `rgbHeader` has already initialized the colour and a second `init` is refused, so
             // the object is replaced by a fresh one first.
             h.colour = j2_colour();
             const double r[2] = {0.64, 0.33}, g[2] = {0.3, 0.6}, b[2] = {0.15, 0.06};
             jp2_colour(&h.colour).init(r, g, b, 2.2);
         }},
        {"signed, IPR, unknown colour", [](j2_header& h) {
             h.dimensions.init(orr_coords(3, 5), 3, true, 7);
             // The depths are 12, 13 and 14, all signed, so this case also goes through the bpcc
             // box.
             for (int c = 0; c < 3; ++c)
                 jp2_dimensions(&h.dimensions).set_bit_depth(c, 12 + c, true);
             jp2_dimensions(&h.dimensions).mark_ipr_box();
             jp2_colour(&h.colour).init(18);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_header written;
        c.fill(written);
        // Saving also completes the component map and channel indices of `written`, so the
        // comparisons below must come after it.
        const Bytes saved = savedContents([&](jp2_output_box* b) { written.save_jp2_header(b); });
        j2_header read;
        readBack(saved, read);
        EXPECT_TRUE(read.dimensions.compare(&written.dimensions));
        EXPECT_TRUE(read.colour.compare(&written.colour));
        EXPECT_TRUE(read.palette.compare(&written.palette));
        EXPECT_TRUE(read.component_map.compare(&written.component_map));
        EXPECT_TRUE(read.channels.compare(&written.channels));
        EXPECT_NEAR(read.resolution.display_res, written.resolution.display_res, 0.01);
        // Copied through the handles into a new header and written again, it
        // is the same bytes.
        j2_header again;
        // The component map is not copied. The second save has to rebuild it from the copied
        // dimensions, palette and channels, and equal bytes show that it does.
        jp2_dimensions(&again.dimensions).copy(jp2_dimensions(&read.dimensions));
        jp2_colour(&again.colour).copy(jp2_colour(&read.colour));
        jp2_palette(&again.palette).copy(jp2_palette(&read.palette));
        jp2_channels(&again.channels).copy(jp2_channels(&read.channels));
        jp2_resolution(&again.resolution).copy(jp2_resolution(&read.resolution));
        EXPECT_EQ(savedContents([&](jp2_output_box* b) { again.save_jp2_header(b); }), saved);
    }
}

TEST(Jp2HeaderWriting, PlainJp2HeaderRefusals)
{
    // Chroma key values can only be stored in an opct box, which a baseline JP2 header may not
    // contain. The error comes at the save; setting the values is accepted.
    j2_header keyed;
    rgbHeader(keyed);
    jp2_channels(&keyed.channels).init(3);
    for (int i = 0; i < 3; ++i) {
        jp2_channels(&keyed.channels).set_colour_channel(i, i);
        jp2_channels(&keyed.channels).set_chroma_key_value(i, 5);
    }
    EXPECT_NE(errorText([&] { savedContents([&](jp2_output_box* b) { keyed.save_jp2_header(b); }); })
                  .find("Attempting to write a JP2 opacity (opct) box to the image header box of a baseline JP2 file."),
              std::string::npos);
    // Colour space 12 is accepted by `init`, but it is a JPX extension, so only writing it to a
    // plain JP2 header is refused.
    j2_header cmyk;
    cmyk.dimensions.init(orr_coords(2, 2), 4, false, 7);
    for (int c = 0; c < 4; ++c)
        jp2_dimensions(&cmyk.dimensions).set_bit_depth(c, 8, false);
    jp2_colour(&cmyk.colour).init(12);
    EXPECT_EQ(errorText([&] { savedContents([&](jp2_output_box* b) { cmyk.save_jp2_header(b); }); }),
              kLead + "Attempting to write a colour description (colr) box which uses JPX extended features to the "
                      "image header of a baseline JP2 file.  You might like to upgrade the application to write "
                      "files using the `jpx_target' object, rather than `jp2_target'.");
    // The colours are mapped to components 1, 2 and 3 while only 0 to 2 exist. The setter accepts
    // this, and the mistake shows up when the map is built for saving.
    j2_header badMap;
    rgbHeader(badMap);
    jp2_channels(&badMap.channels).init(3);
    for (int i = 0; i < 3; ++i)
        jp2_channels(&badMap.channels).set_colour_channel(i, i + 1);
    EXPECT_EQ(errorText([&] { savedContents([&](jp2_output_box* b) { badMap.save_jp2_header(b); }); }),
              kLead + "Attempting to create a Component Mapping (cmap) box, one of whose channels refers to a "
                      "non-existent image component or palette lookup table.");
}

} // namespace
