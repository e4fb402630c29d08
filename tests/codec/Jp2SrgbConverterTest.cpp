#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_srgb_converter.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

using namespace codec_test;

namespace {

// Lines of 16-bit fixed-point samples in one pool; optionally in another form.
struct Lines {
    Lines(int count, int width, bool shorts = true, bool absolute = false) : lines(count)
    {
        pool.reset();
        for (orr_sample_line& l : lines)
            l.pre_create(&pool, width, absolute, shorts);
        pool.finalize();
        for (orr_sample_line& l : lines)
            l.create();
    }
    std::int16_t* operator[](int i) { return lines[i].get_buf16(); }
    orr_sample_pool pool;
    std::vector<orr_sample_line> lines;
};

// A normalised value in the sample form, and back.
std::int16_t sampleOf(double u)
{
    return static_cast<std::int16_t>(std::lround(u * 8191.0) - 4096);
}
double valueOf(int s)
{
    return (s + 4096) / 8191.0;
}

struct ColourState {
    j2_colour state;
    jp2_colour handle{&state};
};

std::unique_ptr<ColourState> enumerated(int space)
{
    auto c = std::make_unique<ColourState>();
    c->handle.init(space);
    return c;
}

std::unique_ptr<ColourState> fromProfile(cmsHPROFILE h)
{
    cmsSetProfileVersion(h, 2.1);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(h, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(h, bytes.data(), &size);
    auto c = std::make_unique<ColourState>();
    c->handle.init(bytes.data(), static_cast<int>(bytes.size()));
    return c;
}

// Largest difference, in steps of the converter's fixed-point samples (8191
// to the unit range, some 32 to an 8-bit level), between the converted
// samples and Little CMS's transform of `input` (values 0..1, `channels`
// interleaved) from `profile` to sRGB; `format` is the 16-bit input format of
// Little CMS.
struct Comparison {
    double max_steps = 0;
    std::string worst;
};

Comparison compareWithLcms(jp2_srgb_converter& conv, cmsHPROFILE profile, cmsUInt32Number format, int channels,
                           const std::vector<double>& input)
{
    const int n = static_cast<int>(input.size()) / channels;
    Lines lines(std::max(channels, 3), n);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            lines[c][i] = sampleOf(input[static_cast<std::size_t>(i * channels + c)]);
    if (channels == 1)
        EXPECT_TRUE(conv.convert(lines.lines[0]));
    else
        EXPECT_TRUE(conv.convert(lines.lines[0], lines.lines[1], lines.lines[2]));

    std::vector<std::uint16_t> in(input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
        in[i] = static_cast<std::uint16_t>(std::lround(std::clamp(input[i], 0.0, 1.0) * 65535.0));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(3 * n));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(profile, format, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsDoTransform(t, in.data(), out.data(), static_cast<cmsUInt32Number>(n));
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);

    Comparison r;
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const double ours = valueOf(lines[channels == 1 ? 0 : c][i]);
            const double theirs = out[static_cast<std::size_t>(3 * i + c)] / 65535.0;
            const double steps = std::fabs(std::clamp(ours, 0.0, 1.0) - theirs) * 8191.0;
            if (steps > r.max_steps) {
                r.max_steps = steps;
                r.worst = "sample " + std::to_string(i) + " channel " + std::to_string(c) + ": ours " +
                          std::to_string(ours) + ", lcms " + std::to_string(theirs);
            }
        }
    return r;
}

std::vector<double> grid(int channels, int steps)
{
    std::vector<double> v;
    if (channels == 1) {
        for (int i = 0; i <= steps; ++i)
            v.push_back(double(i) / steps);
        return v;
    }
    for (int r = 0; r <= steps; ++r)
        for (int g = 0; g <= steps; ++g)
            for (int b = 0; b <= steps; ++b)
                v.insert(v.end(), {double(r) / steps, double(g) / steps, double(b) / steps});
    // Every 8-bit level of grey: the dark end, where the sRGB curve is
    // steepest, lies between the grid's points.
    for (int i = 0; i <= 255; ++i)
        v.insert(v.end(), {i / 255.0, i / 255.0, i / 255.0});
    return v;
}

cmsHPROFILE rgbProfile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve)
{
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsSetDeviceClass(h, cmsSigInputClass);
    return h;
}

// Little CMS's transforms of the same colours are the oracle for every space
// it can describe: matrix-and-curves ICC profiles (grey and RGB, gamma and
// tabulated curves, D50 and D65 whites, Little CMS's own sRGB profile),
// ROMM-RGB as an RGB profile of its primaries and curve, and CIE Lab. The
// bounds are what each case reaches, in fixed-point steps (some 32 to an
// 8-bit level): the tone stage works on 13-bit linear values, whose
// quantisation the steep foot of the sRGB curve magnifies in the darkest
// colours (up to 1.3 levels for ROMM-RGB's dark greys); the Lab bound is in
// 8-bit levels.
TEST(Jp2SrgbConverter, AgreesWithLittleCms)
{
    cmsToneCurve* gamma22 = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* gamma18 = cmsBuildGamma(nullptr, 1.8);
    std::vector<std::uint16_t> table(40);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint16_t>(std::lround(65535.0 * std::pow(i / 39.0, 2.6)));
    cmsToneCurve* tabulated = cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyY d50 = {0.3457, 0.3585, 1.0};
    const cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const cmsCIExyYTRIPLE romm = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};

    struct Case {
        const char* name;
        cmsHPROFILE profile;
        int channels;
        int expected_space; // 0: an enumerated space given below
        int enumerated;
        double bound; // fixed-point steps
    };
    cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), gamma22);
    cmsHPROFILE greyTable = cmsCreateGrayProfile(cmsD50_xyY(), tabulated);
    cmsSetDeviceClass(greyTable, cmsSigInputClass);
    const Case cases[] = {
        {"grey, gamma 2.2, display profile", grey, 1, 100, 0, 18},
        {"grey, tabulated curve, input profile", greyTable, 1, 100, 0, 18},
        {"RGB, wide primaries, D65, gamma 2.2", rgbProfile(d65, adobe, gamma22), 3, 101, 0, 20},
        {"RGB, tabulated curve, D50", rgbProfile(d50, adobe, tabulated), 3, 101, 0, 26},
        {"ROMM-RGB", rgbProfile(d50, romm, gamma18), 3, 0, 21, 40},
        {"sRGB", cmsCreate_sRGBProfile(), 3, 101, 0, 2},
    };
    for (const Case& c : cases) {
        auto colour = c.enumerated ? enumerated(c.enumerated) : fromProfile(c.profile);
        if (!c.enumerated) {
            EXPECT_EQ(colour->handle.get_space(), c.expected_space) << c.name;
        }
        for (bool wide : {false, true}) {
            jp2_srgb_converter conv;
            ASSERT_TRUE(conv.init(colour->handle, wide)) << c.name;
            EXPECT_FALSE(conv.is_approximate());
            const Comparison r = compareWithLcms(conv, c.profile, c.channels == 1 ? TYPE_GRAY_16 : TYPE_RGB_16,
                                                 c.channels, grid(c.channels, c.channels == 1 ? 255 : 16));
            EXPECT_LE(r.max_steps, c.bound) << c.name << (wide ? " (wide)" : "") << ": " << r.worst;
        }
        cmsCloseProfile(c.profile);
    }

    // CIE Lab with the default ranges and offsets of 8-bit samples (L 0..100,
    // a -85..85, b -75..125), against Lab in doubles. Little CMS takes Lab as
    // relative to D50 and adapts with the Bradford transform, as the converter
    // does for D50; Lab relative to D65 is compared on its neutral colours,
    // which both render as neutral.
    for (const std::uint32_t illuminant : {0x00443530u, 0x00443635u}) {
        ColourState lab;
        lab.handle.init(JP2_CIELab_SPACE, 100, 0, 8, 170, 128, 8, 200, 96, 8, illuminant, 0);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(lab.handle));
        std::vector<double> codes, labValues;
        for (int l = 10; l <= 250; l += 40)
            for (int a = 80; a <= 176; a += 16)
                for (int b = 64; b <= 144; b += 16) {
                    codes.insert(codes.end(), {l / 255.0, a / 255.0, b / 255.0});
                    labValues.insert(labValues.end(), {l * 100.0 / 255.0, (a - 128) * 170.0 / 255.0,
                                                       (b - 96) * 200.0 / 255.0});
                }
        const int n = static_cast<int>(codes.size()) / 3;
        Lines lines(3, n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                lines[c][i] = sampleOf(codes[static_cast<std::size_t>(3 * i + c)]);
        ASSERT_TRUE(conv.convert(lines.lines[0], lines.lines[1], lines.lines[2]));
        cmsCIExyY white = illuminant == 0x00443530u ? d50 : d65;
        cmsHPROFILE labProfile = cmsCreateLab4Profile(&white);
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t =
            cmsCreateTransform(labProfile, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                               cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        std::vector<double> out(static_cast<std::size_t>(3 * n));
        cmsDoTransform(t, labValues.data(), out.data(), static_cast<cmsUInt32Number>(n));
        cmsDeleteTransform(t);
        cmsCloseProfile(labProfile);
        cmsCloseProfile(srgb);
        // Compared only where the colour lies inside sRGB, since outside it the
        // converter clips each channel while Little CMS clips in its own way.
        double worst = 0;
        int compared = 0;
        for (int i = 0; i < n; ++i) {
            bool inside = true;
            for (int c = 0; c < 3; ++c)
                inside = inside && out[static_cast<std::size_t>(3 * i + c)] > 0.01 &&
                         out[static_cast<std::size_t>(3 * i + c)] < 0.99;
            if (!inside || (illuminant != 0x00443530u && (codes[3 * i + 1] != 128 / 255.0 || codes[3 * i + 2] != 96 / 255.0)))
                continue;
            ++compared;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(valueOf(lines[c][i]) - out[static_cast<std::size_t>(3 * i + c)]) * 255);
        }
        EXPECT_GT(compared, illuminant == 0x00443530u ? 40 : 4);
        EXPECT_LE(worst, 1.5) << std::hex << illuminant;
    }
    cmsFreeToneCurve(gamma22);
    cmsFreeToneCurve(gamma18);
    cmsFreeToneCurve(tabulated);
}

// The RGB profile made from an exact sRGB description (its primaries, D65
// white and tone curve), applied by Little CMS as a reader applies it, gives
// back the sRGB samples it was given within a level.
TEST(Jp2SrgbConverter, SynthesisedSrgbProfileIsSrgb)
{
    const double red[2] = {0.64, 0.33}, green[2] = {0.3, 0.6}, blue[2] = {0.15, 0.06};
    ColourState colour;
    colour.handle.init(red, green, blue, 2.4, 0.055, 1024, false);
    int length = 0;
    const std::uint8_t* bytes = colour.handle.get_icc_profile(&length);
    ASSERT_NE(bytes, nullptr);
    cmsHPROFILE profile = cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(length));
    ASSERT_NE(profile, nullptr);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(profile, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    ASSERT_NE(t, nullptr);
    std::vector<std::uint8_t> in;
    for (int r = 0; r <= 255; r += 15)
        for (int g = 0; g <= 255; g += 15)
            for (int b = 0; b <= 255; b += 15)
                in.insert(in.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    std::vector<std::uint8_t> out(in.size());
    cmsDoTransform(t, in.data(), out.data(), static_cast<cmsUInt32Number>(in.size() / 3));
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    cmsCloseProfile(profile);
    int worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < in.size(); ++i)
        if (std::abs(int(out[i]) - int(in[i])) > worst) {
            worst = std::abs(int(out[i]) - int(in[i]));
            at = i;
        }
    EXPECT_LE(worst, 1) << "colour " << at / 3 << " channel " << at % 3;
}

// The spaces that no profile describes, by what their conversion must keep:
// identities, the inverse YCbCr transform, neutral luma-chroma input staying
// neutral, inversions, the black channel, and the spaces left unconverted.
TEST(Jp2SrgbConverter, EnumeratedSpaces)
{
    const int width = 37; // odd, and not a whole number of vectors
    auto ramp = [&](int i) { return static_cast<std::int16_t>(-4096 + i * 8191 / (width - 1)); };

    // sRGB and greyscale need nothing; the lines are left as they were.
    for (int space : {16, 17}) {
        auto c = enumerated(space);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(c->handle));
        Lines l(3, width);
        for (int i = 0; i < width; ++i)
            l[0][i] = l[1][i] = l[2][i] = ramp(i);
        EXPECT_EQ(conv.convert(l.lines[0]), space == 17);
        EXPECT_EQ(conv.convert(l.lines[0], l.lines[1], l.lines[2]), space == 16);
        for (int i = 0; i < width; ++i)
            EXPECT_EQ(l[0][i], ramp(i));
    }

    // sYCC, and YCbCr(1) or (3) when speed is preferred: the inverse YCbCr
    // transform, checked against its equations in doubles.
    for (auto [space, fast] : {std::pair{18, false}, std::pair{1, true}, std::pair{4, true}}) {
        auto c = enumerated(space);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(c->handle, false, fast));
        EXPECT_EQ(conv.is_approximate(), fast);
        Lines l(3, width);
        for (int i = 0; i < width; ++i) {
            l[0][i] = ramp(i);
            l[1][i] = static_cast<std::int16_t>(ramp(width - 1 - i) / 3);
            l[2][i] = static_cast<std::int16_t>(ramp((i * 7) % width) / 3);
        }
        std::vector<double> expected;
        for (int i = 0; i < width; ++i) {
            const double y = l[0][i], cb = l[1][i], cr = l[2][i];
            expected.insert(expected.end(), {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb});
        }
        ASSERT_TRUE(conv.convert(l.lines[0], l.lines[1], l.lines[2]));
        for (int i = 0; i < width; ++i)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(l[ch][i], expected[static_cast<std::size_t>(3 * i + ch)], 2.0) << space << " " << i;
    }

    // Studio-range luma with no chroma is neutral: black at 16/256, white at
    // 235/256, R = G = B between.
    for (auto [space, fast] : {std::pair{1, false}, std::pair{4, false}, std::pair{22, false}, std::pair{23, true}}) {
        auto c = enumerated(space);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(c->handle, false, fast));
        EXPECT_EQ(conv.is_approximate(), fast);
        Lines l(3, width);
        for (int i = 0; i < width; ++i) {
            l[0][i] = static_cast<std::int16_t>(-4096 + 512 + i * (7520 - 512) / (width - 1));
            l[1][i] = l[2][i] = 0;
        }
        ASSERT_TRUE(conv.convert(l.lines[0], l.lines[1], l.lines[2]));
        EXPECT_NEAR(l[0][0], -4096, 2) << space;
        EXPECT_NEAR(l[0][width - 1], 4096, 2) << space;
        for (int i = 0; i < width; ++i) {
            EXPECT_NEAR(l[1][i], l[0][i], 1) << space << " " << i;
            EXPECT_NEAR(l[2][i], l[0][i], 1) << space << " " << i;
            if (i > 0) {
                EXPECT_GE(l[0][i], l[0][i - 1]) << space;
            }
        }
    }

    // Bi-level: space 0 shows 0 as white, space 15 as black.
    for (int space : {0, 15}) {
        auto c = enumerated(space);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(c->handle, true));
        Lines l(1, 3);
        l[0][0] = -4096;
        l[0][1] = 4095;
        l[0][2] = 7;
        ASSERT_TRUE(conv.convert(l.lines[0]));
        const std::int16_t white = 4095, black = -4096;
        EXPECT_EQ(l[0][0], space == 0 ? white : black);
        EXPECT_EQ(l[0][1], space == 0 ? black : white);
        EXPECT_EQ(l[0][2], space == 0 ? black : white);
    }

    // CMY, CMYK and YCCK are inversions, approximately; e-sRGB doubles.
    {
        auto cmyk = enumerated(12);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(cmyk->handle));
        EXPECT_TRUE(conv.is_approximate());
        Lines l(4, 5);
        const std::int16_t cyan[5] = {-4096, -4096, 4095, 0, 0};
        const std::int16_t black[5] = {-4096, 4095, -4096, -4096, 0};
        for (int i = 0; i < 5; ++i) {
            l[0][i] = cyan[i];
            l[1][i] = l[2][i] = -4096;
            l[3][i] = black[i];
        }
        EXPECT_FALSE(conv.convert(l.lines[0], l.lines[1], l.lines[2]));
        ASSERT_TRUE(conv.convert(l.lines[0], l.lines[1], l.lines[2], l.lines[3]));
        const int red[5] = {4095, -4096, -4095, 0, -2048};
        for (int i = 0; i < 5; ++i) {
            EXPECT_NEAR(l[0][i], red[i], 1) << i;
            EXPECT_NEAR(l[1][i], i == 1 ? -4096 : (i == 4 ? 0 : 4095), 1) << i;
        }
    }
    {
        auto ycck = enumerated(13);
        jp2_srgb_converter conv;
        ASSERT_TRUE(conv.init(ycck->handle));
        Lines l(4, 2);
        for (int i = 0; i < 2; ++i) {
            l[0][i] = 4095;
            l[1][i] = l[2][i] = 0;
        }
        l[3][0] = -4096;
        l[3][1] = 0;
        ASSERT_TRUE(conv.convert(l.lines[0], l.lines[1], l.lines[2], l.lines[3]));
        EXPECT_NEAR(l[0][0], 4095, 1);
        EXPECT_NEAR(l[2][1], 0, 1);
    }
    {
        auto cmy = enumerated(11);
        auto esrgb = enumerated(20);
        jp2_srgb_converter inverse, doubled;
        ASSERT_TRUE(inverse.init(cmy->handle));
        ASSERT_TRUE(doubled.init(esrgb->handle));
        EXPECT_TRUE(inverse.is_approximate());
        EXPECT_FALSE(doubled.is_approximate());
        Lines a(3, width), b(3, width);
        for (int i = 0; i < width; ++i)
            for (int ch = 0; ch < 3; ++ch)
                a[ch][i] = b[ch][i] = ramp((i + ch) % width);
        ASSERT_TRUE(inverse.convert(a.lines[0], a.lines[1], a.lines[2]));
        ASSERT_TRUE(doubled.convert(b.lines[0], b.lines[1], b.lines[2]));
        for (int i = 0; i < width; ++i)
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_EQ(a[ch][i], -ramp((i + ch) % width));
                EXPECT_EQ(b[ch][i], 2 * (ramp((i + ch) % width) - 1024));
            }
    }

    // Spaces and descriptions that are not converted.
    ColourState lab;
    lab.handle.init(JP2_CIELab_SPACE, 100, 0, 8, 170, 128, 8, 200, 96, 8, 0x00004632, 0);
    ColourState jab;
    jab.handle.init(JP2_CIEJab_SPACE, 100, 0, 8, 255, 128, 8, 255, 128, 8);
    const std::uint8_t uuid[16] = {1};
    ColourState vendor;
    vendor.handle.init(uuid, 0, nullptr);
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE printer = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsSetDeviceClass(printer, cmsSigOutputClass);
    auto output = fromProfile(printer);
    cmsCloseProfile(printer);
    cmsFreeToneCurve(gamma);
    for (const jp2_colour* c : {&lab.handle, &jab.handle, &vendor.handle, &output->handle}) {
        jp2_srgb_converter conv;
        auto srgb = enumerated(16);
        ASSERT_TRUE(conv.init(srgb->handle));
        EXPECT_FALSE(conv.init(*c)) << c->get_space();
        EXPECT_FALSE(conv.is_approximate());
        Lines l(3, 4);
        EXPECT_FALSE(conv.convert(l.lines[0]));
        EXPECT_FALSE(conv.convert(l.lines[0], l.lines[1], l.lines[2]));
    }
    jp2_srgb_converter none;
    EXPECT_FALSE(none.init(jp2_colour()));
}

// Lines are converted in place over the width asked for (or their own), never
// beyond the shortest line; lines in other forms are taken only by the
// conversions that can handle them.
TEST(Jp2SrgbConverter, LineWidthsAndForms)
{
    auto ycc = enumerated(1);
    auto sycc = enumerated(18);
    auto grey = enumerated(17);
    jp2_srgb_converter tone, ict;
    ASSERT_TRUE(tone.init(ycc->handle));
    ASSERT_TRUE(ict.init(sycc->handle));
    for (int width : {1, 13, 37, 70}) {
        for (int asked : {-1, width / 2, width + 100}) {
            Lines l(3, width);
            Lines shorter(3, std::max(width - 2, 1));
            for (Lines* lines : {&l, &shorter})
                for (int ch = 0; ch < 3; ++ch)
                    for (int i = 0; i < lines->lines[ch].get_width(); ++i)
                        (*lines)[ch][i] = static_cast<std::int16_t>(ch == 0 ? 1000 : 0);
            ASSERT_TRUE(tone.convert(l.lines[0], l.lines[1], l.lines[2], asked));
            const int n = asked < 0 ? width : std::min(asked, width);
            for (int i = 0; i < width; ++i)
                EXPECT_EQ(l[0][i] != 1000, i < n) << width << " " << asked << " " << i;
            // The inverse YCbCr transform alone: red gains from Cr.
            for (int i = 0; i < width; ++i) {
                l[0][i] = 0;
                l[2][i] = 100;
            }
            ASSERT_TRUE(ict.convert(l.lines[0], l.lines[1], l.lines[2], asked));
            for (int i = 0; i < width; ++i)
                EXPECT_EQ(l[0][i] != 0, i < n) << width << " " << asked << " " << i;
            // A shorter line bounds the count.
            ASSERT_TRUE(tone.convert(shorter.lines[0], l.lines[1], l.lines[2], asked));
            for (int i = 0; i < shorter.lines[0].get_width(); ++i)
                EXPECT_EQ(shorter[0][i] != 1000, i < std::min(n, shorter.lines[0].get_width()));
        }
    }
    // Float and 32-bit integer lines go through the inverse YCbCr transform
    // alone; a tone stage needs 16-bit lines, and mixed forms are refused.
    Lines floats(3, 9, false, false), ints(3, 9, false, true), shorts(3, 9);
    for (int i = 0; i < 9; ++i) {
        floats.lines[0].get_fbuf()[i] = 0.25f;
        floats.lines[1].get_fbuf()[i] = 0.0f;
        floats.lines[2].get_fbuf()[i] = 0.1f;
    }
    ASSERT_TRUE(ict.convert(floats.lines[0], floats.lines[1], floats.lines[2]));
    EXPECT_NEAR(floats.lines[0].get_fbuf()[8], 0.25 + 0.1402, 1e-5);
    EXPECT_NEAR(floats.lines[2].get_fbuf()[8], 0.25, 1e-5);
    EXPECT_TRUE(ict.convert(ints.lines[0], ints.lines[1], ints.lines[2]));
    EXPECT_FALSE(tone.convert(floats.lines[0], floats.lines[1], floats.lines[2]));
    EXPECT_FALSE(ict.convert(floats.lines[0], shorts.lines[1], shorts.lines[2]));
    jp2_srgb_converter one;
    ASSERT_TRUE(one.init(grey->handle));
    EXPECT_TRUE(one.convert(floats.lines[0]));
}

// The BT.601 record is the codec's own inverse ICT at unit scale, and its
// weights follow the scale and the per-channel gains; SMPTE 240M differs.
TEST(Jp2SrgbConverter, YccRecords)
{
    jp2_ycc_to_rgb bt601;
    jp2_setup_ycc_bt601(bt601, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    const float y = 0.2f, cb = -0.1f, cr = 0.15f;
    Lines l(3, 1, false, false);
    l.lines[0].get_fbuf()[0] = y;
    l.lines[1].get_fbuf()[0] = cb;
    l.lines[2].get_fbuf()[0] = cr;
    auto sycc = enumerated(18);
    jp2_srgb_converter ict;
    ASSERT_TRUE(ict.init(sycc->handle));
    ASSERT_TRUE(ict.convert(l.lines[0], l.lines[1], l.lines[2]));
    EXPECT_NEAR(l.lines[0].get_fbuf()[0], bt601.y_weight * y + bt601.cr_to_r * cr, 1e-4);
    EXPECT_NEAR(l.lines[1].get_fbuf()[0], bt601.y_weight * y + bt601.cb_to_g * cb + bt601.cr_to_g * cr, 1e-4);
    EXPECT_NEAR(l.lines[2].get_fbuf()[0], bt601.y_weight * y + bt601.cb_to_b * cb, 1e-4);

    jp2_ycc_to_rgb video;
    jp2_setup_ycc_bt601(video, -16.0f / 255, 2.0f, 255.0f / 219, 255.0f / 224, 0.5f);
    EXPECT_FLOAT_EQ(video.offsets[0], -16.0f / 255);
    EXPECT_FLOAT_EQ(video.offsets[1], 0.0f);
    EXPECT_NEAR(video.y_weight, 2.0 * 255 / 219, 1e-5);
    EXPECT_NEAR(video.cb_to_b, 1.772 * 2 * 255 / 224, 1e-5);
    EXPECT_NEAR(video.cr_to_g, -0.7141362862010222 * 2 * 0.5, 1e-6);

    jp2_ycc_to_rgb smpte;
    jp2_setup_ycc_smpte240m(smpte, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(smpte.cr_to_r, 1.5756f);
    EXPECT_FLOAT_EQ(smpte.cb_to_b, 1.827f);
    EXPECT_NEAR(smpte.cb_to_g, -0.2253464993583345, 1e-7);
}

} // namespace
