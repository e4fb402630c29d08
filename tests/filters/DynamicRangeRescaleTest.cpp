/*
 * Runs rescaleDynamicRangeBand over small bands of several sample types and compares each output
 * with a hand-worked value or with integerReference, a plain restatement of the integer rule.
 * Samples are mapped linearly from the input range to the output range and clamped there. Integer
 * outputs are also rounded half up, while floating outputs stay unrounded and keep a NaN. The last
 * test checks that unsupported types are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "filters/DynamicRangeRescale.h"

using namespace Norvane;

namespace {

// The integer rule written out plainly in single precision (the reference).
double integerReference(double in, double inMin, double inMax, double outMin, double outMax)
{
    // Scale, offset and product stay in float on purpose: computing them in double could move a
    // value across a rounding boundary and disagree with the function under test.
    const float scale = (float(outMax) - float(outMin)) / (float(inMax) - float(inMin));
    const float offset = float(outMin) - scale * float(inMin);
    const float v = float(in) * scale + offset;
    double r = std::floor(double(v) + 0.5);
    // The negated comparison also catches a NaN, which fails every ordering test and so ends at
    // outMin.
    if (!(r >= outMin))
        r = outMin;
    if (r > outMax)
        r = outMax;
    return r;
}

} // namespace

TEST(DynamicRangeRescaleTest, TwelveBitToEightBitMatchesTheSinglePrecisionRule)
{
    std::vector<std::uint16_t> in(4097 + 3);
    for (std::uint32_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint16_t>(i);
    // Index 4096 keeps its own value, one above the input maximum; these three slots add values
    // far above it and one inside the range.
    in[4097] = 5000;
    in[4098] = 65535;
    in[4099] = 2048;
    std::vector<std::uint8_t> out(in.size(), 77);
    ASSERT_EQ(NV_SUCCESS, rescaleDynamicRangeBand(in.data(), NVI_UINT16, 0, out.data(), NVI_UINT8, 0,
                                                  std::uint32_t(in.size()), 1, 0, 4095, 0, 255));
    EXPECT_EQ(0, out[0]);
    // 2048 * 255 / 4095 is about 127.53, which rounds to 128.
    EXPECT_EQ(128, out[2048]);
    EXPECT_EQ(255, out[4095]);
    EXPECT_EQ(255, out[4096]);
    EXPECT_EQ(255, out[4097]);
    EXPECT_EQ(255, out[4098]);
    for (std::uint32_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(integerReference(in[i], 0, 4095, 0, 255), out[i]) << i;
}

TEST(DynamicRangeRescaleTest, RowStridesAndNarrowSourceRanges)
{
    // UINT16 0..1 onto the full UINT16 range, two rows with different strides.
    const std::uint16_t in[] = {0, 1, 2, 9, /*row 2*/ 1, 0, 65535, 9};
    std::uint16_t out[] = {5, 5, 5, 5, 5, 5, /*row 2*/ 5, 5, 5, 5, 5, 5};
    ASSERT_EQ(NV_SUCCESS, rescaleDynamicRangeBand(in, NVI_UINT16, 4, out, NVI_UINT16, 6, 3, 2, 0, 1, 0, 65535));
    // Width is 3, so the input's 9s are row padding that must not be read as samples, and the 5s
    // in the output's last three columns must survive. The 2 maps to 131070 and is clamped to
    // 65535.
    const std::uint16_t expected[] = {0, 65535, 65535, 5, 5, 5, 65535, 0, 65535, 5, 5, 5};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(expected[i], out[i]) << i;
}

TEST(DynamicRangeRescaleTest, FloatingOutputsClampWithoutRoundingAndKeepNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float in[] = {0.25f, -3.0f, nan, 1.0f, 7.0f};
    double out[5] = {};
    ASSERT_EQ(NV_SUCCESS, rescaleDynamicRangeBand(in, NVI_FLOAT32, 5, out, NVI_FLOAT64, 5, 5, 1, 0, 1, 0, 100));
    EXPECT_EQ(25.0, out[0]);
    EXPECT_EQ(0.0, out[1]);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(100.0, out[3]);
    EXPECT_EQ(100.0, out[4]);

    std::uint8_t bytes[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(NV_SUCCESS, rescaleDynamicRangeBand(in, NVI_FLOAT32, 5, bytes, NVI_UINT8, 5, 5, 1, 0, 1, 0, 255));
    EXPECT_EQ(64, bytes[0]); // 63.75 rounds up
    EXPECT_EQ(0, bytes[1]);
    EXPECT_EQ(0, bytes[2]); // NaN gives the output minimum
    EXPECT_EQ(255, bytes[3]);
}

TEST(DynamicRangeRescaleTest, SignedTypesAndDoubleInput)
{
    // Mapping -1..1 onto -128..127 gives scale 127.5 and offset -0.5.
    const double in[] = {-1.0, 0.0, 0.5, 1e300, -std::numeric_limits<double>::infinity()};
    std::int8_t out[5] = {};
    ASSERT_EQ(NV_SUCCESS, rescaleDynamicRangeBand(in, NVI_FLOAT64, 5, out, NVI_SINT8, 5, 5, 1, -1, 1, -128, 127));
    EXPECT_EQ(-128, out[0]);
    EXPECT_EQ(0, out[1]); // -0.5 + 0.5 floors to 0
    EXPECT_EQ(63, out[2]); // 63.25
    EXPECT_EQ(127, out[3]);
    EXPECT_EQ(-128, out[4]);

    const std::int16_t s16[] = {-32768, 0, 32767};
    std::uint8_t u8[3] = {};
    ASSERT_EQ(NV_SUCCESS,
              rescaleDynamicRangeBand(s16, NVI_SINT16, 3, u8, NVI_UINT8, 3, 3, 1, -32768, 32767, 0, 255));
    // The scale is 255 / 65535 = 1 / 257, so 0 becomes 32768 / 257, about 127.502, and rounds to
    // 128.
    EXPECT_EQ(0, u8[0]);
    EXPECT_EQ(128, u8[1]);
    EXPECT_EQ(255, u8[2]);
}

TEST(DynamicRangeRescaleTest, TypesOutsideTheSixAreRefused)
{
    std::uint32_t wide[1] = {1};
    std::uint8_t narrow[1] = {1};
    // An unsupported type on either side is enough: first the output, then the input.
    EXPECT_EQ(50204u, rescaleDynamicRangeBand(narrow, NVI_UINT8, 1, wide, NVI_UINT32, 1, 1, 1, 0, 255, 0, 1000));
    EXPECT_EQ(50204u, rescaleDynamicRangeBand(wide, NVI_SINT32, 1, narrow, NVI_UINT8, 1, 1, 1, 0, 255, 0, 255));
}
