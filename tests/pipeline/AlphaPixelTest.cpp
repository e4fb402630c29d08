/*
 * Checks that adding alpha to a pixel keeps its bands and appends one zero-valued band of the same
 * data type, and that a pixel with alpha isn't extended again.
 */
#include <gtest/gtest.h>

#include <array>

#include "pipeline/AlphaPixel.h"

namespace Norvane {
namespace {

TEST(AlphaPixel, AppendsATransparentAlphaBandOfTheSameType) {
    NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT16);
    rgb.setBandValues<std::uint16_t>(std::array<std::uint16_t, 3>{7, 8, 9}.data());
    // Sets band 1 apart from its neighbours, so the bands differ in more than their values when
    // they are compared one by one.
    rgb.getSample(1).setPrecision(12);
    const auto withAlpha = makePixelWithAlpha(rgb);
    ASSERT_TRUE(withAlpha);
    EXPECT_EQ(withAlpha->getColorSpace(), NVI_CS_RGB | NVI_CS_ALPHA);
    ASSERT_EQ(withAlpha->getNumBands(), 4);
    for (std::uint16_t b = 0; b < 3; ++b)
        EXPECT_EQ(withAlpha->getSample(b), rgb.getSample(b)) << b;
    const NVISample& alpha = withAlpha->getSample(3);
    EXPECT_EQ(alpha.getIndex(), 3);
    EXPECT_EQ(alpha.getColor(), NVI_COLOR_ALPHA);
    EXPECT_EQ(alpha.getDataType(), NVI_UINT16);
    EXPECT_EQ(alpha.getValueUint16(), 0);

    // A pixel that has alpha already comes back as it is.
    const auto again = makePixelWithAlpha(*withAlpha);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *withAlpha);

    // The data type follows the input here too: a float pixel stays float with its alpha added.
    const auto gray = makePixelWithAlpha(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32));
    EXPECT_EQ(gray->getColorSpace(), NVI_CS_GRAYSCALE | NVI_CS_ALPHA);
    EXPECT_EQ(gray->getDataType(), NVI_FLOAT32);
}

} // namespace
} // namespace Norvane
