/*
 * Checks how colour description boxes are read into a j2_colour state, and what error or warning
 * text results when one cannot be used. Box bytes are built in memory, from small colr bodies or
 * from ICC profiles that Little CMS generates and the tests then patch, and readColours walks them
 * until one box fills the state. The results are read back through the jp2_colour interface, after
 * finalize where defaults depend on channel precisions. The last two tests run their own loops:
 * one watches the source's metadata account, the other reads files from disk. Expected messages
 * are compared almost wholly by exact equality, so a change of wording in the reader shows up
 * here.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"

using namespace codec_test;

namespace {

// Heading that starts each expected error text; warnings start with a heading of their own, so the
// two cannot be mistaken for each other in a comparison.
const std::string kLead = "Error in Orrery File Format Support:\n";

// A matrix-and-curves profile made with Little CMS: grey (one gamma curve) or
// RGB (sRGB primaries, three gamma curves), of the given device class and
// connection space, written as an ICC version 2 profile (curves as `curv').
Bytes makeProfile(bool rgb, cmsProfileClassSignature device, cmsColorSpaceSignature pcs,
                  cmsTagSignature drop = cmsTagSignature(0))
{
    // One curve serves the grey profile or all three RGB channels. Little CMS stores its own
    // duplicates in the profile, so this one is still ours and is freed exactly once at the end,
    // although the RGB array names it three times.
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE h;
    if (rgb) {
        cmsCIExyY white = {0.3127, 0.3290, 1.0};
        cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* curves[3] = {gamma, gamma, gamma};
        h = cmsCreateRGBProfile(&white, &primaries, curves);
    } else
        h = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsSetDeviceClass(h, device);
    // This changes only the header field; the colorants and curves already stored are not
    // converted. That is enough here, because the tests look at how a profile is classified, not
    // at the colours it yields.
    cmsSetPCS(h, pcs);
    // Must come before saving: Little CMS picks the curve encoding while it serializes, and for
    // versions below 4 it writes `curv', the type whose length the tests patch later.
    cmsSetProfileVersion(h, 2.1);
    // Writing a null pointer deletes the tag, which gives an otherwise regular profile with one
    // curve or colorant missing. The zero signature means that nothing is dropped.
    if (drop != cmsTagSignature(0))
        cmsWriteTag(h, drop, nullptr);
    cmsUInt32Number size = 0;
    // With a null buffer this call only reports the size needed; the second call below fills a
    // buffer of that size.
    cmsSaveProfileToMem(h, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(h, bytes.data(), &size);
    cmsCloseProfile(h);
    cmsFreeToneCurve(gamma);
    return bytes;
}

std::uint32_t wordAt(const Bytes& b, std::size_t pos)
{
    // Big-endian, as in ICC and JP2 data: bytes 00 00 01 90 give 400. Each cast comes before its
    // shift because a byte of 0x80 or more shifted by 24 would not fit a signed int. There is no
    // bounds check, so pos + 3 must lie inside b.
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}

void putWord(Bytes& b, std::size_t pos, std::uint32_t v)
{
    // Overwrites four bytes in place, so the profile keeps its length and the other offsets in it
    // stay valid.
    const Bytes w = be32(v);
    std::copy(w.begin(), w.end(), b.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Position of the tag-table entry of `tag`.
std::size_t tagEntry(const Bytes& profile, const char* tag)
{
    // The tag count is the word at 128, right after the fixed ICC header, and entries of 12 bytes
    // follow from 132: signature, offset, length. Callers therefore add 4 to the result to reach
    // the offset and 8 to reach the length. The cast means that tag must point at a four-letter
    // literal with its terminator.
    for (std::size_t i = 0; i < wordAt(profile, 128); ++i)
        if (wordAt(profile, 132 + 12 * i) == jp2_box_type(*reinterpret_cast<const char(*)[5]>(tag)))
            return 132 + 12 * i;
    // Marks the running test as failed without leaving it, so a value still has to be returned.
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

// Reads the colr box(es) of `file` as a header walker does: an unknown
// enumerated space, method or profile leaves the state for the next box, and
// a state no box filled is refused. The error text or ""; the warnings'
// texts go to `warnings` when given.
std::string readColours(const Bytes& file, j2_colour& state, std::string* warnings = nullptr)
{
    // Declared before the box so that the source outlives the box that reads from it.
    MemoryFamily f(file);
    RecordingSink errorSink, warningSink;
    const ScopedSinks sinks(&errorSink, &warningSink);
    std::string error;
    try {
        jp2_input_box box;
        // The first description that fills the state wins; later boxes are closed without being
        // parsed. That is why the sRGB box with APPROX 5 stands although a grey box follows it.
        for (bool open = box.open(&f.src, jp2_locator()); open; open = box.open_next())
            if (!state.initialized)
                jp2_colour(&state).read_colr_box(box);
            else
                box.close();
        // Reached only when no box was usable. Finalizing the empty state raises the error that
        // carries the reason of the last box passed over, and the catch below turns it into the
        // returned text.
        if (!state.initialized)
            state.finalize(nullptr);
    } catch (int) {
        // The thrown int carries no message, so the text comes from the sink that recorded it
        // before the throw.
        error = errorSink.text();
    }
    if (warnings != nullptr)
        *warnings = warningSink.text();
    return error;
}

// Builds a whole box: the three one-byte fields METH, PREC and APPROX, then whatever the method
// calls for, such as a four-byte EnumCS for METH 1 or a profile for METH 2 and 3.
Bytes colr(std::uint8_t meth, std::uint8_t prec, std::uint8_t approx, const Bytes& rest)
{
    return box("colr", cat({{meth, prec, approx}, rest}));
}

// The error of a header whose colour boxes were all passed over: the last
// one's reason.
std::string noUsableDescription(const std::string& why)
{
    return kLead + "No colour description this reader can use: its colour description (colr) box was passed over, "
                   "as " + why;
}

// A box passed over when a later one takes its place.
std::string passedOver(const std::string& why)
{
    return "Warning in Orrery File Format Support:\nColour description (colr) box passed over: " + why;
}

// Each header's colour boxes read as a header walker reads them: a box the
// reader cannot use gives its place to the next with one warning, and alone
// it refuses the header with its reason and no warning; APPROX is ignored.
TEST(Jp2Colour, EnumeratedSpacesAndTheirParameters)
{
    // These reasons are kept apart from their headings because the same sentence appears in an
    // error when the box stands alone and in a warning when a usable box follows.
    const std::string kMeth9 = "its method (METH 9) is not one this reader knows.";
    const std::string kShort = "it ends before its enumerated colour space (EnumCS) is complete.";
    const std::string kTooLarge =
        "its embedded ICC profile or vendor colour data is larger than the 4 MB read for a colour description.";
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
        int space, colours, precedence;
        // Empty by default, and still compared, so a row that leaves it out demands silence. The
        // unknown enumerated space relies on this: it gives way to sRGB without a warning.
        std::string warning = "";
    };
    // Two kinds of failure are told apart. A body too short for its fixed fields or EnumCS, or an
    // unknown method, is passed over. One spare byte after EnumCS, two of the seven Lab words, or
    // 15 bytes of a 16-byte vendor identifier raise an error of their own. The size rows sit one
    // byte past the limit: 4 MB + 1 for a profile, and 4 MB + 17 for vendor data, whose first 16
    // bytes are the identifier. PREC is a signed byte, so 0xFF reads as -1.
    const Case cases[] = {
        {"unknown space, then sRGB", cat({colr(1, 0, 0, be32(2)), colr(1, 0, 0, be32(16))}), "", 16, 3, 0},
        {"PREC 0xFF", colr(1, 0xFF, 0, be32(17)), "", 17, 1, -1},
        {"CMYK", colr(1, 3, 4, be32(12)), "", 12, 4, 3},
        {"vendor", colr(4, 0, 0, cat({Bytes(16, 7), text("data")})), "", 200, 0, 0},
        // Passed over unread: the next description stands.
        {"ICC profile over 4 MB, then sRGB", cat({colr(2, 0, 0, Bytes((4 << 20) + 1)), colr(1, 0, 0, be32(16))}), "",
         16, 3, 0, passedOver(kTooLarge)},
        {"vendor data over 4 MB, then grey", cat({colr(4, 0, 0, Bytes((4 << 20) + 17)), colr(1, 0, 0, be32(17))}),
         "", 17, 1, 0, passedOver(kTooLarge)},
        {"METH 9", colr(9, 0, 0, be32(16)), noUsableDescription(kMeth9), 0, 0, 0},
        {"METH 9, then sRGB", cat({colr(9, 0, 0, be32(16)), colr(1, 0, 0, be32(16))}), "", 16, 3, 0,
         passedOver(kMeth9)},
        {"APPROX 99", colr(1, 0, 99, be32(16)), "", 16, 3, 0},
        {"APPROX 5, then grey", cat({colr(1, 0, 5, be32(16)), colr(1, 0, 0, be32(17))}), "", 16, 3, 0},
        {"two bytes", box("colr", {1, 0}),
         noUsableDescription("it ends before its METH, PREC and APPROX fields."), 0, 0, 0},
        {"short EnumCS", colr(1, 0, 0, Bytes(3)), noUsableDescription(kShort), 0, 0, 0},
        {"short EnumCS, then grey", cat({colr(1, 0, 0, Bytes(3)), colr(1, 0, 0, be32(17))}), "", 17, 1, 0,
         passedOver(kShort)},
        {"too large", colr(1, 0, 0, cat({be32(16), {0}})),
         kLead + "Malformed JP2 colour description (colr) box found in JP2-family data source.  The box appears to be "
                 "too large.",
         0, 0, 0},
        {"some Lab EP words", colr(1, 0, 0, cat({be32(14), be32(100), be32(0)})),
         kLead + "JP2-family data source terminated unexpectedly; unable to read all EP parameter fields for CIELab "
                 "or CIEJab enumerated colour space.",
         0, 0, 0},
        {"vendor without its identifier", colr(4, 0, 0, Bytes(15)),
         kLead + "JP2-family data source terminated unexpectedly inside the colour specification (colr) box.", 0, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_colour state;
        std::string warnings;
        EXPECT_EQ(readColours(c.file, state, &warnings), c.error);
        EXPECT_EQ(warnings, c.warning);
        // A refused header leaves no colour to query, so only its texts are compared.
        if (!c.error.empty())
            continue;
        jp2_colour colour(&state);
        EXPECT_TRUE(colour.is_initialized());
        EXPECT_EQ(colour.get_space(), c.space);
        EXPECT_EQ(colour.get_num_colours(), c.colours);
        EXPECT_EQ(colour.get_precedence(), c.precedence);
    }
}

// Lab and Jab parameters are settled in two steps: reading the box stores what it holds, and
// finalize then checks precisions and fills in defaults from the channels. readColours does not
// finalize a state that a box has filled, so the test does it here.
TEST(Jp2Colour, LabAndJabParameters)
{
    // Three 8-bit channels, the precision from which the default offsets in the table follow.
    j2_channels channels;
    channels.num_colours = 3;
    channels.channels.resize(3);
    for (j2_channel& ch : channels.channels)
        ch.bit_depth = 8;
    struct Case {
        const char* name;
        Bytes rest;
        std::string error;
        std::array<int, 3> range, offset;
        std::uint32_t illuminant;
        int temperature;
    };
    const std::string kPrecision = kLead + "The sample precisions specified when initializing a `jp2_colour' object to "
                                           "represent a CIE Lab or Jab colour space do not agree with the actual "
                                           "precisions of the relevant codestream image components or palette lookup "
                                           "tables.";
    // Explicit parameters are range and offset pairs for each component, then the illuminant: 90,
    // 1, 160, 2, 190, 3 become ranges {90, 160, 190} and offsets {1, 2, 3}. In the colour
    // temperature row the low 16 bits of the illuminant word hold 6500, and they come back
    // separately, with the word's low half cleared. At 8 bits the default Lab offsets are 0, 2^7 =
    // 128 and 2^6 + 2^5 = 96.
    const Case cases[] = {
        {"Lab defaults", be32(14), "", {100, 170, 200}, {0, 128, 96}, 0x00443530u, 0},
        {"Jab defaults", be32(19), "", {0, 255, 255}, {0, 128, 128}, 0, 0},
        {"Lab colour temperature",
         cat({be32(14), be32(90), be32(1), be32(160), be32(2), be32(190), be32(3), be32(0x43540000u + 6500)}), "",
         {90, 160, 190}, {1, 2, 3}, 0x43540000u, 6500},
        {"Lab D65", cat({be32(14), be32(90), be32(1), be32(160), be32(2), be32(190), be32(3), be32(0x00443635u)}), "",
         {90, 160, 190}, {1, 2, 3}, 0x00443635u, 6500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_colour state;
        ASSERT_EQ(readColours(colr(1, 0, 0, c.rest), state), "");
        EXPECT_EQ(errorText([&] { state.finalize(&channels); }), "<no error>");
        int range[3], offset[3], precision[3];
        std::uint32_t illuminant = 0;
        std::uint16_t temperature = 0;
        jp2_colour colour(&state);
        // Each getter returns false for the other space, so the second is tried only when the
        // first declines. Jab has no illuminant, hence the guard on the last two checks.
        const bool lab = colour.get_lab_params(range, offset, precision, illuminant, temperature);
        ASSERT_TRUE(lab || colour.get_jab_params(range, offset, precision));
        EXPECT_EQ((std::array<int, 3>{range[0], range[1], range[2]}), c.range);
        EXPECT_EQ((std::array<int, 3>{offset[0], offset[1], offset[2]}), c.offset);
        EXPECT_EQ(precision[2], 8);
        if (lab) {
            EXPECT_EQ(illuminant, c.illuminant);
            EXPECT_EQ(temperature, c.temperature);
        }
    }
    // Defaults exist only for precisions the offsets can be formed from, and
    // given precisions must agree with the channels.
    for (int depth : {2, 32, 38}) {
        // Only the third channel changes. Its default Lab offset is 2^(N-2) + 2^(N-3), so N = 2
        // would need a negative power, while 32 and 38 lie beyond the upper end of what is
        // accepted.
        j2_channels deep = channels;
        deep.channels[2].bit_depth = depth;
        j2_colour state;
        ASSERT_EQ(readColours(colr(1, 0, 0, be32(14)), state), "");
        EXPECT_EQ(errorText([&] { state.finalize(&deep); }), kPrecision) << depth;
    }
    j2_colour state;
    ASSERT_EQ(readColours(colr(1, 0, 0, be32(19)), state), "");
    // Set by hand after reading, this plays the part of a caller that gave a precision: 12 against
    // a channel of 8 bits has to be refused.
    state.precision[0] = 12;
    EXPECT_EQ(errorText([&] { state.finalize(&channels); }), kPrecision);
    // A state that no box ever touched gets the general message, not one with a reason for passing
    // a box over.
    j2_colour none;
    EXPECT_EQ(errorText([&] { none.finalize(nullptr); }),
              kLead + "No colour description found in JP2-family data source, or provided for generating a JP2-family "
                      "file!");
}

// Sorts profiles into three outcomes: used as matrix and curves, kept but marked as needing a full
// ICC engine, or passed over because the body cannot be parsed as a profile. The damaged ones are
// good profiles with a single field changed, so that each row reaches one particular check.
TEST(Jp2Colour, EmbeddedProfilesAndTheirRefusals)
{
    const Bytes greyInput = makeProfile(false, cmsSigInputClass, cmsSigXYZData);
    const Bytes rgbDisplay = makeProfile(true, cmsSigDisplayClass, cmsSigXYZData);
    struct Case {
        const char* name;
        std::uint8_t meth;
        Bytes profile;
        std::string error; // the reason it is passed over
        int space, colours;
        // True when the profile is kept but its curves or colorants cannot serve alone. The space
        // and colour count are still reported in that case.
        bool needs_full;
        // A profile whose curves or colorants cannot be used is passed over
        // with this warning; the header's colours still describe the image.
        std::string warning = "";
    };
    // A curve tag padded past its one point (as stock grey profiles store
    // it), and one that ends before its point.
    Bytes curv16 = rgbDisplay;
    // A `curv' tag with one point takes 14 bytes: 8 of type and reserved space, 4 of count and 2
    // for the point. A length of 16 therefore leaves two spare bytes, and 13 below cuts the point
    // in half.
    putWord(curv16, tagEntry(curv16, "gTRC") + 8, 16);
    Bytes curv13 = rgbDisplay;
    putWord(curv13, tagEntry(curv13, "gTRC") + 8, 13);
    Bytes tooManyTags = greyInput;
    // One entry more than the bytes after the count can hold. With a 400-byte profile, 268 / 12
    // gives 22, so the count becomes 23 and the table would need 276 bytes.
    putWord(tooManyTags, 128, static_cast<std::uint32_t>((tooManyTags.size() - 132) / 12 + 1));
    Bytes unknownSpace = greyInput;
    // Offset 16 of the ICC header holds the colour space signature; the value written here is none
    // that the reader accepts.
    putWord(unknownSpace, 16, 0x41424344);
    Bytes curveOutside = greyInput;
    // The curve now starts four bytes before the end of the profile, so its unchanged length runs
    // past it.
    putWord(curveOutside, tagEntry(curveOutside, "kTRC") + 4, static_cast<std::uint32_t>(curveOutside.size() - 4));
    // The parser's own message is appended to this sentence, hence the two trailing spaces. The
    // row with plain text as its body expects the sentence alone.
    const std::string notProfile = "its body is not an ICC profile.  ";
    // The space depends on both method and profile: METH 2 gives 100 for grey and 101 for RGB,
    // METH 3 gives 102. A missing curve or colorant sets needs_full for input and display profiles
    // alike, but only the display class also warns. The header-only row declares 100 bytes and
    // holds 100, so it passes the truncation check and fails on the header, which needs 128 bytes
    // and a tag count.
    const Case cases[] = {
        {"grey input, XYZ, METH 2", 2, greyInput, "", 100, 1, false},
        {"grey display, Lab, METH 2", 2, makeProfile(false, cmsSigDisplayClass, cmsSigLabData), "", 100, 1, false},
        {"RGB display, XYZ, METH 2", 2, rgbDisplay, "", 101, 3, false},
        {"RGB input, Lab, METH 3", 3, makeProfile(true, cmsSigInputClass, cmsSigLabData), "", 102, 3, false},
        {"RGB input without gTRC", 2, makeProfile(true, cmsSigInputClass, cmsSigXYZData, cmsSigGreenTRCTag), "", 101,
         3, true},
        {"RGB input without bXYZ", 2, makeProfile(true, cmsSigInputClass, cmsSigXYZData, cmsSigBlueColorantTag), "",
         101, 3, true},
        {"body longer than the profile", 2, cat({greyInput, Bytes(10)}), "", 100, 1, false},
        {"RGB display without gTRC", 2, makeProfile(true, cmsSigDisplayClass, cmsSigXYZData, cmsSigGreenTRCTag), "",
         101, 3, true,
         "Embedded ICC profile in JP2 colour description box specifies a display profile, but does not contain a "
         "complete set of tone reproduction curves!  This condition is not compatible with any legal ICC profile.  "
         "The embedded ICC profile is not used."},
        {"RGB display without rXYZ", 2, makeProfile(true, cmsSigDisplayClass, cmsSigXYZData, cmsSigRedColorantTag),
         "", 101, 3, true,
         "Embedded ICC profile in JP2 colour description box specifies a 3 colour display profile, but does not "
         "contain a complete set of primary colorant specifications.  The embedded ICC profile is not used."},
        {"curv of size 16 with one point", 2, curv16, "", 101, 3, false},
        {"curv of size 13 with one point", 2, curv13, "", 101, 3, true,
         "The `curv' data type used to represent an embedded ICC profile's tone reproduction curve appears to have "
         "been truncated.  The embedded ICC profile is not used."},
        {"truncated", 2, Bytes(greyInput.begin(), greyInput.end() - 1),
         "its embedded ICC profile appears to have been truncated: it declares " + std::to_string(greyInput.size()) +
             " bytes, the box holds " + std::to_string(greyInput.size() - 1) + ".",
         0, 0, false},
        {"no profile at all", 3, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'},
         "its body is not an ICC profile.", 0, 0, false},
        {"too many tags", 2, tooManyTags,
         notProfile + "Embedded ICC profile in JP2 colour description box specifies more tags than can be accommodated by "
                 "the length of the profile",
         0, 0, false},
        {"unknown colour space", 3, unknownSpace,
         notProfile + "Unknown colour space signature found in embedded ICC profile within a JP2-family data source's "
                 "colour description (colr) box.",
         0, 0, false},
        {"curve beyond the profile", 3, curveOutside,
         notProfile + "Illegal tag offset or length value supplied in the JP2 embedded icc profile.", 0, 0, false},
        {"header only", 2, cat({be32(100), Bytes(96)}),
         notProfile + "Embedded ICC profile in JP2 colour description box does not have a complete header -- or the "
                 "profile may be ridiculously long!",
         0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j2_colour state;
        std::string warnings;
        // A body that is no profile is passed over; alone, it refuses the
        // header with its reason and no warning.
        EXPECT_EQ(readColours(colr(c.meth, 0, 0, c.profile), state, &warnings),
                  c.error.empty() ? "" : noUsableDescription(c.error));
        EXPECT_EQ(warnings, c.warning.empty() ? "" : "Warning in Orrery File Format Support:\n" + c.warning);
        if (!c.error.empty())
            continue;
        jp2_colour colour(&state);
        EXPECT_EQ(colour.get_space(), c.space);
        EXPECT_EQ(colour.get_num_colours(), c.colours);
        ASSERT_NE(state.icc_profile, nullptr);
        EXPECT_EQ(state.icc_profile->needs_full_icc, c.needs_full);
        int length = 0;
        const std::uint8_t* bytes = colour.get_icc_profile(&length);
        ASSERT_NE(bytes, nullptr);
        // The length is the one the profile declares in its first word, not the size of the box
        // body: the row with ten extra bytes must report the profile without them.
        EXPECT_EQ(length, static_cast<int>(wordAt(c.profile, 0)));
        // Little CMS opens the profile we kept.
        cmsHPROFILE h = cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(length));
        EXPECT_NE(h, nullptr);
        if (h)
            cmsCloseProfile(h);
        // A copy shares the profile.
        j2_colour copy;
        copy.copy(&state);
        EXPECT_EQ(jp2_colour(&copy).get_space(), c.space);
        EXPECT_EQ(copy.icc_profile, state.icc_profile);
    }
}

// Every colour description read is booked in its source's account of kept
// metadata, with its profile's bytes; with a limit, one that does not fit
// is passed over with a warning, and a later one that fits is still read.
TEST(Jp2Colour, DescriptionsAreBookedInTheSourceAccount)
{
    Bytes profile = makeProfile(false, cmsSigDisplayClass, cmsSigXYZData);
    constexpr std::size_t kProfileBytes = 100000;
    // Padding makes the profile far larger than the other costs of a description, so the limits
    // below separate the cases clearly. The size word has to be raised to match, since the reader
    // goes by the declared length.
    profile.resize(kProfileBytes);
    putWord(profile, 0, kProfileBytes);
    const Bytes file = cat({colr(2, 0, 0, profile), colr(2, 0, 0, profile), colr(1, 0, 0, be32(17))});
    // A limit of -1 means none. With 150000 the first profile fits, the second would bring the
    // total past 200000 and is passed over, and the small grey description still fits, which makes
    // one profile and two descriptions. With 10 not even the grey one fits.
    const struct {
        const char* name;
        std::int64_t limit;
        int profilesKept;
        int descriptionsKept;
    } cases[] = {
        {"no limit", -1, 2, 3},
        {"room for one profile", 150000, 1, 2},
        {"room for nothing", 10, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFamily f(file);
        f.src.set_metadata_limit(c.limit);
        RecordingSink errorSink, warningSink;
        const ScopedSinks sinks(&errorSink, &warningSink);
        // One slot for each box in the file, so next stays in range even when all three are kept.
        std::vector<j2_colour> states(3);
        std::size_t next = 0;
        jp2_input_box box;
        for (bool open = box.open(&f.src, jp2_locator()); open; open = box.open_next()) {
            jp2_colour(&states[next]).read_colr_box(box);
            // Moves on only when the box filled its slot; after a box is passed over, the next one
            // is read into the same empty state.
            next += states[next].initialized;
        }
        int profiles = 0;
        for (const j2_colour& state : states)
            profiles += state.icc_profile != nullptr;
        EXPECT_EQ(profiles, c.profilesKept);
        EXPECT_EQ(int(next), c.descriptionsKept);
        // A lower bound only, because the account may hold more than the profile bytes; the limit,
        // where there is one, bounds it from above.
        EXPECT_GE(f.src.get_kept_metadata(), std::int64_t(profiles * kProfileBytes));
        if (c.limit >= 0) {
            EXPECT_LE(f.src.get_kept_metadata(), c.limit);
        }
        EXPECT_EQ(f.src.metadata_passed_over(), c.descriptionsKept < 3);
        // The warning must appear exactly when something was left out, so its absence is checked
        // as well.
        EXPECT_EQ(warningSink.text().find("do not fit") != std::string::npos, c.descriptionsKept < 3);
    }
}

// Repeats the basic checks on files from disk, reaching the colr box through its jp2h parent as it
// is nested in a real file, where the other tests put colr boxes at the top level.
TEST(Jp2Colour, ToolWrittenAndScriptBuiltFiles)
{
    TempDir dir;
    const std::string grey = opjImage(dir, "grey", "grey.j2c");
    const std::string profile = dir.path() + "/grey.icc";
    {
        const Bytes p = makeProfile(false, cmsSigDisplayClass, cmsSigXYZData);
        // The stream is a temporary, destroyed at the end of this statement, so the profile is
        // flushed and closed before makeFixture is given its path.
        std::ofstream(profile, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), p.size());
    }
    struct Case {
        std::string path;
        int space, colours;
    };
    // The same grey profile is embedded in both ways: the restricted method yields space 100 and
    // the unrestricted one 102, each with one colour.
    const Case cases[] = {
        {opjImage(dir, "grey", "grey.jp2"), 17, 1},
        {opjImage(dir, "rgb", "rgb.jp2"), 16, 3},
        {makeFixture(dir, "icc-restricted", grey, profile), 100, 1},
        {makeFixture(dir, "icc-any", grey, profile), 102, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Declared ahead of the boxes, and jp2h ahead of box, so that destruction runs from the
        // inner box outwards to the source.
        jp2_family_src src;
        src.open(c.path.c_str());
        jp2_input_box jp2h, box;
        ASSERT_TRUE(findBox(jp2h, nullptr, &src, "jp2h"));
        ASSERT_TRUE(findBox(box, &jp2h, nullptr, "colr"));
        j2_colour state;
        jp2_colour colour(&state);
        colour.read_colr_box(box);
        EXPECT_EQ(colour.get_space(), c.space);
        EXPECT_EQ(colour.get_num_colours(), c.colours);
    }
}

} // namespace
