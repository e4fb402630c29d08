/*
 * Pins down the value rules of single samples, the way a pixel derives its band colours and colour
 * space, and the arithmetic between magnifications, levels and sizes. A pixel is built from a
 * colour space, from samples or from a subset of another pixel's bands, and then compared,
 * recoloured or filled. The literal numbers are part of the contract: status codes, colour codes
 * and colour space bits are compared as they stand. Several tests also check what a refused call
 * leaves behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pipeline/NVIPixel.h"
#include "foundation/NVUtilException.h"

namespace Norvane {
namespace {

std::vector<NVISampleColor> colorsOf(const NVIPixel& p) {
    std::vector<NVISampleColor> colors;
    for (std::uint16_t b = 0; b < p.getNumBands(); ++b)
        colors.push_back(p.getSample(b).getColor());
    return colors;
}

std::vector<std::uint16_t> indicesOf(const NVIPixel& p) {
    std::vector<std::uint16_t> indices;
    for (std::uint16_t b = 0; b < p.getNumBands(); ++b)
        indices.push_back(p.getSample(b).getIndex());
    return indices;
}

// One conversion into a sample of the given type, with the status and the value expected
// afterwards.
struct ConversionCase {
    NVIDataType type;
    double value;
    NVStatus status;
    double stored; // what reads back; the old value 7 when refused
};

// The range test comes before truncation at the lower end of an unsigned type: -0.5 is refused
// although it would truncate to 0. At the upper end the fraction is dropped first, so 255.9 is
// stored as 255 and 256.0 is refused. Floating-point targets refuse nothing here: -1.0e300 becomes
// minus infinity in single precision.
TEST(Sample, SetValueFromDoubleChecksRangeAndTruncates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ConversionCase cases[] = {
        {NVI_UINT8, 255.9, 0, 255},       {NVI_UINT8, 256.0, 50117, 7},   {NVI_SINT16, 32767.99, 0, 32767},   {NVI_UINT8, -0.5, 50117, 7},
        {NVI_SINT8, -128.0, 0, -128},     {NVI_SINT8, -3.7, 0, -3},       {NVI_SINT16, 32768.0, 50117, 7},
        {NVI_UINT32, 4294967295.0, 0, 4294967295.0}, {NVI_UINT32, 4294967296.0, 50117, 7},
        {NVI_SINT32, -2147483648.0, 0, -2147483648.0}, {NVI_SINT32, nan, 50117, 7},
        {NVI_FLOAT32, -1.0e300, 0, -INFINITY}, {NVI_FLOAT64, 1e300, 0, 1e300},
    };
    for (const ConversionCase& c : cases) {
        NVISample s(0, NVI_COLOR_GRAY, c.type);
        // Preset to 7 so that a refused conversion can be told from one that stored something.
        ASSERT_EQ(s.setValueFromDouble(7.0), NV_SUCCESS);
        EXPECT_EQ(s.setValueFromDouble(c.value), c.status) << c.type << " " << c.value;
        EXPECT_EQ(s.getValueAsDouble(), c.stored) << c.type << " " << c.value;
    }
    // Type 9 lies just past the known codes: it has no size, refuses values and reads back as NaN,
    // and it does not count as being at its minimum.
    NVISample unknown(0, NVI_COLOR_GRAY, 9);
    EXPECT_EQ(unknown.getNumBytes(), 0u);
    EXPECT_EQ(unknown.setValueFromDouble(1.0), NVI_UNSUPPORTED_DATA_TYPE);
    EXPECT_TRUE(std::isnan(unknown.getValueAsDouble()));
    EXPECT_FALSE(unknown.isMinValue());
}

TEST(Sample, RangesPrecisionAndComparison) {
    // Stepping through the types relies on their codes being consecutive from NVI_UINT8 to
    // NVI_FLOAT64.
    for (NVIDataType t = NVI_UINT8; t <= NVI_FLOAT64; ++t) {
        NVISample s(0, NVI_COLOR_RED, t);
        s.setValueToTypeMax();
        EXPECT_TRUE(s.isMaxValue()) << t;
        EXPECT_EQ(s.getValueAsDouble(), getDataTypeMaxValue(t)) << t;
        s.setValueToTypeMin();
        EXPECT_TRUE(s.isMinValue()) << t;
        EXPECT_EQ(s.getValueAsDouble(), getDataTypeMinValue(t)) << t;
    }
    NVISample s16(0, NVI_COLOR_GRAY, NVI_UINT16);
    EXPECT_EQ(s16.getPrecision(), 16u);
    // A precision is clamped to 1 up to the bits of the type, so 0 becomes 1 and 20 becomes 16.
    s16.setPrecision(0);
    EXPECT_EQ(s16.getPrecision(), 1u);
    s16.setPrecision(20);
    EXPECT_EQ(s16.getPrecision(), 16u);

    NVISample a(0, NVI_COLOR_GRAY, NVI_SINT16), b(0, NVI_COLOR_GRAY, NVI_SINT16);
    a.setValueSint16(-5);
    b.setValueSint16(3);
    NVISample lo = a, hi = a;
    lo.setValueToMinOf(b);
    hi.setValueToMaxOf(b);
    EXPECT_EQ(lo.getValueSint16(), -5);
    EXPECT_EQ(hi.getValueSint16(), 3);
    NVISample f(0, NVI_COLOR_GRAY, NVI_FLOAT32), g(0, NVI_COLOR_GRAY, NVI_FLOAT32);
    // A NaN already held survives the minimum with 1.0 instead of being replaced by the number.
    f.setValueFloat32(std::numeric_limits<float>::quiet_NaN());
    g.setValueFloat32(1.0f);
    f.setValueToMinOf(g);
    EXPECT_TRUE(std::isnan(f.getValueFloat32()));

    // Compatibility looks at type and colour, with a separate code for each, while equality also
    // compares the value.
    EXPECT_EQ(a.checkCompatible(NVISample(0, NVI_COLOR_GRAY, NVI_UINT16)), 50016u);
    EXPECT_EQ(a.checkCompatible(NVISample(0, NVI_COLOR_RED, NVI_SINT16)), 50017u);
    EXPECT_NE(a, b);
    b.setValueSint16(-5);
    EXPECT_EQ(a, b);
}

TEST(Pixel, BuildForColorSpaceColoursTheBands) {
    using V = std::vector<NVISampleColor>;
    // A band beyond the three colours gets code 9 when the space has no alpha bits, and 10 or 11
    // according to those bits when it has.
    EXPECT_EQ(colorsOf(NVIPixel(NVI_CS_RGB, 4, NVI_UINT8)), (V{1, 2, 3, 9}));
    EXPECT_EQ(colorsOf(NVIPixel(0x10301, 4, NVI_UINT8)), (V{1, 2, 3, 10}));
    EXPECT_EQ(colorsOf(NVIPixel(0x30301, 4, NVI_UINT8)), (V{1, 2, 3, 11}));
    EXPECT_EQ(colorsOf(NVIPixel(NVI_CS_GRAYSCALE, 2, NVI_UINT8)), (V{8, 9}));
    EXPECT_EQ(colorsOf(NVIPixel(NVI_CS_CMYK, 4, NVI_UINT8)), (V{4, 5, 6, 7}));
    // CMY and RGBK get the colours that keep them CMY and RGBK when copied.
    EXPECT_EQ(colorsOf(NVIPixel(NVI_CS_CMY, 3, NVI_UINT8)), (V{4, 5, 6}));
    EXPECT_EQ(colorsOf(NVIPixel(NVI_CS_RGBK, 4, NVI_UINT8)), (V{1, 2, 3, 7}));
    EXPECT_EQ(NVIPixel(NVIPixel(NVI_CS_CMY, 3, NVI_UINT8)).getColorSpace(), NVI_CS_CMY);
    EXPECT_EQ(NVIPixel(NVIPixel(NVI_CS_RGBK, 4, NVI_UINT8)).getColorSpace(), NVI_CS_RGBK);

    const NVIPixel rgba(0x10301, 4, NVI_UINT16);
    EXPECT_EQ(indicesOf(rgba), (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(rgba.getNumBandsWithoutAlpha(), 3);
    // Four bands of two bytes are 8; without the alpha band 3 x 2 = 6 remain.
    EXPECT_EQ(rgba.getNumBytes(), 8u);
    EXPECT_EQ(rgba.getNumBytesWithoutAlpha(), 6u);
    EXPECT_EQ(rgba.getDataType(), NVI_UINT16);
    EXPECT_FALSE(rgba.hasNonColorBands());
    EXPECT_TRUE(NVIPixel(NVI_CS_RGB, 4, NVI_UINT8).hasNonColorBands());
}

// The requested space is a hint, and the result is what the colours of the samples bear out.
struct InferenceCase {
    std::vector<NVISampleColor> colors;
    NVIColorSpace requested;
    NVIColorSpace result;
};

TEST(Pixel, BuildFromSamplesInfersTheColourSpace) {
    const InferenceCase cases[] = {
        {{8, 10}, 0x10301, 0x10101},         // gray and alpha requested as RGBA
        {{1, 2, 3, 7}, 0, NVI_CS_RGB},       // never RGBK by inference
        {{1, 2, 3, 7}, NVI_CS_RGBK, NVI_CS_RGBK},
        {{4, 5, 6, 7}, 0, NVI_CS_CMY},
        {{4, 5, 6, 7}, NVI_CS_CMYK, NVI_CS_CMYK},
        {{9, 9, 9}, NVI_CS_YIQ, NVI_CS_YIQ},
        {{9, 9}, NVI_CS_YIQ, NVI_CS_MULTISPECTRAL}, // too few leading bands
        {{9}, NVI_CS_PALETTE, NVI_CS_PALETTE},
        {{1, 2, 3}, 0x10301, NVI_CS_RGB},    // alpha bits need an alpha sample
        {{1, 2, 3, 11}, 0x30301, 0x30301},
    };
    // The samples are numbered 0, 1, 2 and so on, so the outcome depends on colours and request
    // alone. In the first case one gray and one alpha sample turn the request 0x10301 into
    // 0x10101: the alpha bits are kept and the colour part is corrected.
    for (const InferenceCase& c : cases) {
        std::vector<NVISample> samples;
        for (std::size_t i = 0; i < c.colors.size(); ++i)
            samples.emplace_back(static_cast<std::uint16_t>(i), c.colors[i], NVI_UINT8);
        const NVIPixel p(samples.data(), static_cast<std::uint16_t>(samples.size()), c.requested);
        EXPECT_EQ(p.getColorSpace(), c.result) << std::hex << c.requested;
        EXPECT_EQ(p.getNumBands(), samples.size());
    }
}

TEST(Pixel, BandSubsets) {
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    const std::uint16_t reversed[] = {2, 1, 0};
    // A subset keeps the band indices of its source instead of renumbering them, so the reversed
    // pixel still says where each band came from. The order of the colours does not stop it from
    // being RGB.
    const NVIPixel bgr(rgb, reversed, 3);
    EXPECT_EQ(bgr.getColorSpace(), NVI_CS_RGB);
    EXPECT_EQ(indicesOf(bgr), (std::vector<std::uint16_t>{2, 1, 0}));

    const std::uint16_t first[] = {0};
    const NVIPixel red(rgb, first, 1);
    // One red band is too little for RGB, so the space falls back to multispectral.
    EXPECT_EQ(red.getColorSpace(), NVI_CS_MULTISPECTRAL);
    EXPECT_EQ(red.getNumBands(), 1);

    // Index 7 does not exist in the source and is skipped, which leaves one band rather than an
    // error.
    const std::uint16_t withMissing[] = {7, 1};
    EXPECT_EQ(NVIPixel(rgb, withMissing, 2).getNumBands(), 1);

    const NVIPixel rgba(0x10301, 4, NVI_UINT8);
    const std::uint16_t colourOnly[] = {0, 1, 2};
    // Leaving out the alpha band also drops the alpha bits from the space.
    EXPECT_EQ(NVIPixel(rgba, colourOnly, 3).getColorSpace(), NVI_CS_RGB);
}

TEST(Pixel, CopiesAreDeepAndEqual) {
    NVIPixel a(NVI_CS_RGB, 3, NVI_UINT8);
    a.setAllSampleValuesFromDouble(9);
    NVIPixel b(a);
    EXPECT_EQ(a, b);
    // Writing to the copy must not reach the original, whose band 1 still reads 9 below.
    b.getSample(1).setValueUint8(10);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.getSample(1).getValueUint8(), 9);
    b = a;
    EXPECT_EQ(a, b);
    NVIPixel empty;
    // Assigning a pixel without bands must drop the three bands held before, and the data type
    // then reads as 0.
    b = empty;
    EXPECT_EQ(b.getNumBands(), 0);
    EXPECT_EQ(b.getDataType(), 0u);
    std::unique_ptr<std::uint16_t[]> indices;
    EXPECT_EQ(a.getSampleIndices(indices), NV_SUCCESS);
    EXPECT_EQ(indices[2], 2);
}

TEST(Pixel, CompatibilityChecks) {
    const NVIPixel ms(NVI_CS_MULTISPECTRAL, 3, NVI_UINT8);
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    EXPECT_EQ(ms.checkCompatible(rgb, true), NV_SUCCESS);
    EXPECT_EQ(NVIPixel(NVI_CS_MULTISPECTRAL, 4, NVI_UINT8).checkCompatible(NVIPixel(NVI_CS_CMYK, 4, NVI_UINT8), true),
              50017u);
    // With false as the second argument, the differing colours of RGB and CMY are accepted. With
    // true, the type and the number of bands are still compared below.
    EXPECT_EQ(rgb.checkCompatible(NVIPixel(NVI_CS_CMY, 3, NVI_UINT8), false), NV_SUCCESS);
    EXPECT_EQ(rgb.checkCompatible(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), true), 50016u);
    EXPECT_EQ(rgb.checkCompatible(NVIPixel(0x10301, 4, NVI_UINT8), true), 50018u);

    // Only the bands left after removing alpha are compared: 3 against 3 passes here, 3 against 1
    // gives 50018 for gray with alpha.
    EXPECT_EQ(rgb.checkCompatibleIgnoringAlpha(NVIPixel(0x10301, 4, NVI_UINT8)), NV_SUCCESS);
    EXPECT_EQ(rgb.checkCompatibleIgnoringAlpha(NVIPixel(0x30301, 4, NVI_UINT8)), NV_SUCCESS);
    EXPECT_EQ(rgb.checkCompatibleIgnoringAlpha(NVIPixel(0x10101, 2, NVI_UINT8)), 50018u);
    EXPECT_EQ(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8).checkCompatibleIgnoringAlpha(
                  NVIPixel(NVI_CS_PALETTE, 1, NVI_UINT8)),
              50017u);

    // Band 1 of a 2-band selection maps to band 2 of RGB.
    NVISample selection[] = {NVISample(0, NVI_COLOR_RED, NVI_UINT8), NVISample(2, NVI_COLOR_BLUE, NVI_UINT8)};
    EXPECT_EQ(NVIPixel(selection, 2, 0).checkSampleMap(rgb), NV_SUCCESS);
    // Index 3 is past the last RGB band, so the map fails on the band number before the type
    // matters.
    selection[1] = NVISample(3, NVI_COLOR_BLUE, NVI_UINT8);
    EXPECT_EQ(NVIPixel(selection, 2, 0).checkSampleMap(rgb), 50018u);
    selection[1] = NVISample(2, NVI_COLOR_BLUE, NVI_UINT16);
    EXPECT_EQ(NVIPixel(selection, 2, 0).checkSampleMap(rgb), 50016u);
}

TEST(Pixel, SetColorSpace) {
    using V = std::vector<NVISampleColor>;
    NVIPixel p(NVI_CS_RGB, 3, NVI_UINT8);
    // The number of bands stays 3: the first becomes gray and the two left over get code 9.
    EXPECT_EQ(p.setColorSpace(NVI_CS_GRAYSCALE), NV_SUCCESS);
    EXPECT_EQ(colorsOf(p), (V{8, 9, 9}));

    NVIPixel q(NVI_CS_RGB, 4, NVI_UINT8);
    EXPECT_EQ(q.setColorSpace(0x10301), NV_SUCCESS);
    EXPECT_EQ(colorsOf(q), (V{1, 2, 3, 10}));
    EXPECT_EQ(q.setColorSpace(0x30301), NV_SUCCESS);
    EXPECT_EQ(colorsOf(q), (V{1, 2, 3, 11}));
    EXPECT_EQ(q.setColorSpace(NVI_CS_CMYK), NV_SUCCESS);
    EXPECT_EQ(colorsOf(q), (V{4, 5, 6, 7}));

    NVIPixel gray(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    // One band cannot carry three colours, and the refusal must leave the old space untouched.
    EXPECT_EQ(gray.setColorSpace(NVI_CS_RGB), 50018u);
    EXPECT_EQ(gray.getColorSpace(), NVI_CS_GRAYSCALE);
    EXPECT_EQ(gray.setColorSpace(0x0105), 50019u);
    EXPECT_EQ(gray.setColorSpace(NVI_CS_MULTISPECTRAL), NV_SUCCESS);
}

TEST(Pixel, ValueOperations) {
    NVIPixel rgba(0x10301, 4, NVI_UINT8);
    // This setter leaves the alpha band alone, so band 3 still holds its initial 0, unlike
    // setAllSampleValuesFromDouble, which by its use above serves pixels without alpha.
    rgba.setSampleValuesFromDouble(20);
    EXPECT_EQ(rgba.getBandValue<std::uint8_t>(2), 20);
    EXPECT_EQ(rgba.getBandValue<std::uint8_t>(3), 0);
    rgba.setSampleValuesToMax();
    EXPECT_TRUE(rgba.areSamplesAtTypeMax());

    NVIPixel gray(0x10101, 2, NVI_UINT16);
    gray.setBandValue<std::uint16_t>(0, 300);
    gray.setBandValue<std::uint16_t>(1, 7);
    NVIPixel rgb(0x10301, 4, NVI_UINT16);
    // The single gray value 300 is spread over the three colours, and alpha is copied to alpha,
    // wherever it stands in each pixel.
    rgb.copyValues(gray);
    const std::uint16_t expected[] = {300, 300, 300, 7};
    for (std::uint16_t b = 0; b < 4; ++b)
        EXPECT_EQ(rgb.getBandValue<std::uint16_t>(b), expected[b]);
}

// The level is the halvings from full size, so 0.5 is level 1 and 2.0 is level -1; snapped is the
// result with 0.0 as second argument.
struct MagCase {
    double mag;
    std::int32_t level;
    double snapped;
};

TEST(Magnification, Levels) {
    // 0.3 lies between level 1 (0.5) and level 2 (0.25), at about 1.74 halvings. The level
    // function takes the nearest, 2, while snapping with 0.0 takes the larger magnification, 0.5,
    // and with 1.0 the smaller, 0.25.
    const MagCase cases[] = {{1.0, 0, 1.0}, {0.3, 2, 0.5}, {0.5, 1, 0.5}, {0.75, 0, 1.0}, {2.0, -1, 2.0}};
    for (const MagCase& c : cases) {
        EXPECT_EQ(getLevelOfMagnification(c.mag), c.level) << c.mag;
        EXPECT_EQ(snapMagnificationToLevel(c.mag, 0.0), c.snapped) << c.mag;
    }
    EXPECT_EQ(snapMagnificationToLevel(0.3, 1.0), 0.25);
    EXPECT_EQ(getMagnificationOfLevel(3), 0.125);
    // No magnification at all: the conversion saturates instead of overflowing.
    EXPECT_EQ(getLevelOfMagnification(0.0), std::numeric_limits<std::int32_t>::max());

    EXPECT_TRUE(isPowerOfTwo(0.25));
    EXPECT_FALSE(isPowerOfTwo(0.75));
    EXPECT_FALSE(isPowerOfTwo(0.0));
    // The pipeline's level helpers and the foundation's level arithmetic link
    // into one program: there is a single isPowerOfTwo.
    EXPECT_EQ(levelToMagnification(3), getMagnificationOfLevel(3));
    EXPECT_EQ(magnificationToLevel(0.3), getLevelOfMagnification(0.3));
    // A small tolerance accepts 0.499 as 0.5, while 0.45 is too far off.
    EXPECT_TRUE(isNearPowerOfTwo(0.499));
    EXPECT_FALSE(isNearPowerOfTwo(0.45));

    // Halving rounds up and goes on until the smaller side is within the limit: 75 gives 38, which
    // is below 64. For a side of 10 the steps are 5, 3, 2 and 1.
    EXPECT_EQ(getNumLevelsForSize(1000, 600, 64), 4u); // 600 300 150 75 38
    EXPECT_EQ(getNumLevelsForSize(10, 10, 0), 4u);     // stops at a side of 1
    // Four halvings are 1/16 = 0.0625.
    EXPECT_EQ(getMagnificationForSize(1000, 600, 64), 0.0625);
}

TEST(Magnification, ComputeDims) {
    std::uint32_t w = 7, h = 7;
    // 1001 x 0.5 = 500.5 is rounded up to 501.
    EXPECT_EQ(computeDimsAtMagnification(1001, 1001, 0.5, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 501u);
    EXPECT_EQ(h, 501u);
    // 4000000000 would fit an unsigned 32-bit number but is refused, both as a given size and as
    // the product 2000000000 x 2.
    EXPECT_EQ(computeDimsAtMagnification(4000000000u, 10, 1.0, w, h), 50115u);
    EXPECT_EQ(computeDimsAtMagnification(2000000000u, 10, 2.0, w, h), 50115u);
    EXPECT_EQ(computeDimsAtMagnification(10, 10, std::numeric_limits<double>::infinity(), w, h), 3u);
    EXPECT_EQ(computeDimsAtMagnification(10, 10, -1.0, w, h), 3u);
    // The refused calls above left the width from the first call in place.
    EXPECT_EQ(w, 501u);
}

TEST(Codes, ColourSpacesAndVersion) {
    EXPECT_EQ(getNumBandsOfColorSpace(NVI_CS_MULTISPECTRAL), 1);
    EXPECT_EQ(getNumBandsOfColorSpace(0x30402), 5);
    // The colour part comes from the first argument and the alpha bits from the second.
    EXPECT_EQ(colorSpaceWithAlphaOf(0x10301, 0x30101), 0x30301u);
    EXPECT_EQ(getColorSpaceWithoutAlpha(0x30301), NVI_CS_RGB);
    double first = 0, last = 0, center = 0, size = 0;
    // The span is inclusive, so 10 to 19 is 19 - 10 + 1 = 10 long and centred at 14.5. The way
    // back takes the size before the centre, the reverse of the order in which they are returned
    // here.
    spanToCenterAndSize(10, 19, center, size);
    EXPECT_EQ(size, 10.0);
    EXPECT_EQ(center, 14.5);
    centerAndSizeToSpan(size, center, first, last);
    EXPECT_EQ(first, 10.0);
    EXPECT_EQ(last, 19.0);
    EXPECT_STREQ(getSdkVersionString(), "SDK Version 9.5.4.5158.default");
}

} // namespace
} // namespace Norvane
