/*
 * Checks an integer colour transform over three planes, the choice and validity of transform
 * numbers, and the creation of transformer objects. Two by-value wrappers turn the in-place scalar
 * calls into functions, so that a test can compare a result or chain one direction into the other.
 * The central rule is exactness: the inverse must give back the starting triple bit for bit, for
 * single samples and for rows passed through apply.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/container/QV3ImageInfo.h"

using namespace Norvane;

using Triple = std::array<std::int32_t, 3>;

namespace {

Triple forward(Triple t)
{
    QV3ColorTransformSupport::RGB2YIQ::forward(t[0], t[1], t[2]);
    return t;
}

Triple inverse(Triple t)
{
    QV3ColorTransformSupport::YIQ2RGB::inverse(t[0], t[1], t[2]);
    return t;
}

} // namespace

TEST(QV3ColorTransform, FormatExamples)
{
    const std::pair<Triple, Triple> examples[] = {
        {{255, 255, 255}, {255, 0, 0}}, {{255, 0, 0}, {76, 301, 106}},   {{0, 255, 0}, {153, -141, -266}},
        {{0, 0, 255}, {26, -160, 160}}, {{100, 150, 200}, {140, -90, 11}},
    };
    for (const auto& [rgb, yiq] : examples) {
        EXPECT_EQ(forward(rgb), yiq);
        EXPECT_EQ(inverse(yiq), rgb);
    }
    EXPECT_EQ(inverse({0, 0, 0}), (Triple{0, 0, 0}));
}

TEST(QV3ColorTransform, ExactInverseBeyondTheFastPath)
{
    // A width of 8 bits draws from -128 to 127 and 27 bits from -2^26 to 2^26 - 1, so negative and
    // wide samples are both covered. The fixed seed repeats the generator's sequence on each run.
    std::mt19937 random(9);
    for (int bits : {8, 16, 24, 27}) {
        std::uniform_int_distribution<std::int32_t> value(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
        for (int i = 0; i < 20000; ++i) {
            const Triple rgb{value(random), value(random), value(random)};
            ASSERT_EQ(inverse(forward(rgb)), rgb) << bits << ": " << rgb[0] << " " << rgb[1] << " " << rgb[2];
        }
    }
    // Through the row interface, with a stride and an offset.
    std::vector<std::int32_t> p0 = {0, 1, 2, 3, 255, 7};
    std::vector<std::int32_t> p1 = {0, 5, 6, 7, 0, 8};
    std::vector<std::int32_t> p2 = {0, 9, 10, 11, 0, 9};
    // Copied beforehand, because apply rewrites the three arrays in place.
    const auto original = std::array{p0, p1, p2};
    // With stride 3 and offset 1, the two rows cover indexes 1 to 2 and 4 to 5. Indexes 0 and 3
    // lie outside and must keep their values.
    QV3ColorTransformSupport::RGB2YIQ().apply(p0.data(), p1.data(), p2.data(), 3, 1, 2, 2);
    EXPECT_EQ(p0[0], 0);
    EXPECT_EQ(p0[3], 3);
    EXPECT_EQ((Triple{p0[4], p1[4], p2[4]}), (Triple{76, 301, 106}));
    QV3ColorTransformSupport::YIQ2RGB().apply(p0.data(), p1.data(), p2.data(), 3, 1, 2, 2);
    EXPECT_EQ((std::array{p0, p1, p2}), original);
}

TEST(QV3ColorTransform, ChoosingAndCreating)
{
    EXPECT_EQ(QV3ColorTransformSupport::chooseTransform(74, 8), 10);
    EXPECT_EQ(QV3ColorTransformSupport::chooseTransform(1, 17), -1);
    EXPECT_EQ(QV3ColorTransformSupport::chooseTransform(10, 10), 1);
    EXPECT_EQ(QV3ColorTransformSupport::chooseTransform(11, 9), 13);
    EXPECT_EQ(QV3ColorTransformSupport::chooseTransform(10, 9), 0);
    EXPECT_TRUE(QV3ColorTransformSupport::isTransformValid(8, 5, 4));
    EXPECT_TRUE(QV3ColorTransformSupport::isTransformValid(9, 11, 7));
    EXPECT_FALSE(QV3ColorTransformSupport::isTransformValid(10, 9, 10));
    EXPECT_FALSE(QV3ColorTransformSupport::isTransformValid(10, 10, 2));

    QV3ImageInfo cmyk;
    cmyk.planeCount = 5;
    cmyk.colorTransform = 13;
    std::unique_ptr<QV3ColorTransformSupport::Transformer> inverseTransformer(
        QV3ColorTransformSupport::createTransformer(cmyk, true, nullptr));
    EXPECT_NE(dynamic_cast<QV3ColorTransformSupport::YIQ2RGB*>(inverseTransformer.get()), nullptr);
    // The lowest bit stands for plane 0: 0x1D is 11101 in binary, so plane 1 is left out. One of
    // the first three planes is then absent, and no transformer is made.
    const std::uint8_t withoutSecond[] = {0x1D}; // planes 0, 2, 3, 4
    const QV3PlaneSelection partial{4, withoutSecond};
    EXPECT_EQ(QV3ColorTransformSupport::createTransformer(cmyk, true, &partial), nullptr);
    const std::uint8_t firstThree[] = {0x07};
    const QV3PlaneSelection colours{3, firstThree};
    std::unique_ptr<QV3ColorTransformSupport::Transformer> forwardTransformer(
        QV3ColorTransformSupport::createTransformer(cmyk, false, &colours));
    EXPECT_NE(dynamic_cast<QV3ColorTransformSupport::RGB2YIQ*>(forwardTransformer.get()), nullptr);
    cmyk.colorTransform = 1;
    EXPECT_EQ(QV3ColorTransformSupport::createTransformer(cmyk, true, nullptr), nullptr);
    QV3ImageInfo grey;
    grey.planeCount = 2;
    grey.colorTransform = 10;
    EXPECT_EQ(QV3ColorTransformSupport::createTransformer(grey, true, nullptr), nullptr);
}
