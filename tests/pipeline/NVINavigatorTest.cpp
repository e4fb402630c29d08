/*
 * Checks how a navigator places a scene over a 20 by 20 image, clips it and judges whether it
 * fits. A navigator built from the image alone starts on the full image at magnification 1. Later
 * placements replace its scene, so assertions within a test build on the state left by earlier
 * ones and must keep their order. Coordinates are pixels at the scene's own magnification.
 */
#include <gtest/gtest.h>

#include "pipeline/NVINavigator.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

// The range 0.25 to 1.0 puts magnification 0.125 out of reach and gives the smallest full view a
// side of 20 x 0.25 = 5.
class NVINavigatorTest : public ::testing::Test {
protected:
    NVINavigatorTest() { image.setMagnificationRange(0.25, 1.0); }
    test::TestImageReader image{20, 20, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)};
};

TEST_F(NVINavigatorTest, ClipsToTheImageOrLeavesTheSceneWhenNothingOverlaps) {
    NVINavigator navigator(image, NVIScene(-10.0, -10.0, 30.0, 30.0, 1.0));
    EXPECT_TRUE(navigator.clipToImage());
    EXPECT_EQ(navigator.getScene(), NVIScene(0.0, 0.0, 20.0, 20.0, 1.0));

    const NVIScene beside(25.0, 0.0, 10.0, 10.0, 1.0);
    NVINavigator outside(image, beside);
    EXPECT_FALSE(outside.clipToImage());
    EXPECT_EQ(outside.getScene(), beside);

    // At magnification 0.5 the image is 10 by 10.
    NVINavigator half(image, NVIScene(4.0, 4.0, 10.0, 10.0, 0.5));
    EXPECT_TRUE(half.clipToImage());
    EXPECT_EQ(half.getScene(), NVIScene(4.0, 4.0, 6.0, 6.0, 0.5));
}

TEST_F(NVINavigatorTest, EmptyOverlapsDoNotIntersect) {
    NVINavigator navigator(image, NVIScene(0.0, 0.0, 10.0, 10.0, 1.0));
    EXPECT_FALSE(navigator.intersect(NVIScene(10.0, 0.0, 5.0, 5.0, 1.0)));
    // An overlap 1e-9 wide counts as empty too, and a refused intersection leaves the scene as it
    // was.
    EXPECT_FALSE(navigator.intersect(NVIScene(10.0 - 1e-9, 0.0, 5.0, 5.0, 1.0)));
    EXPECT_EQ(navigator.getScene(), NVIScene(0.0, 0.0, 10.0, 10.0, 1.0));
    // The own magnification stays, whatever the other's.
    EXPECT_TRUE(navigator.intersect(NVIScene(5.0, 6.0, 10.0, 10.0, 2.0)));
    EXPECT_EQ(navigator.getScene(), NVIScene(5.0, 6.0, 5.0, 4.0, 1.0));
}

TEST_F(NVINavigatorTest, SetSceneFitModes) {
    NVINavigator navigator(image);
    EXPECT_EQ(navigator.getScene(), NVIScene(0.0, 0.0, 20.0, 20.0, 1.0));
    EXPECT_EQ(navigator.setScene(NVIScene(10.0, 0.0, 10.0, 20.0, 1.0), NVINavigator::kFitInside), 0u);
    // The right edge would be 10.5 + 10 = 20.5, past the image's 20.
    EXPECT_EQ(navigator.setScene(NVIScene(10.5, 0.0, 10.0, 20.0, 1.0), NVINavigator::kFitInside), 50013u);
    EXPECT_EQ(navigator.setScene(NVIScene(0.0, 0.0, 4.0, 4.0, 0.125), NVINavigator::kFitInside), 50013u);
    EXPECT_EQ(navigator.setScene(NVIScene(-5.0, 15.0, 10.0, 10.0, 1.0), NVINavigator::kFitClip), 0u);
    EXPECT_EQ(navigator.getScene(), NVIScene(0.0, 15.0, 5.0, 5.0, 1.0));
    EXPECT_EQ(navigator.setScene(NVIScene(30.0, 0.0, 5.0, 5.0, 1.0), NVINavigator::kFitClip), 50013u);
    // A refused clip still leaves the requested scene in place, and so does the unknown mode 7
    // below.
    EXPECT_EQ(navigator.getScene(), NVIScene(30.0, 0.0, 5.0, 5.0, 1.0));
    EXPECT_EQ(navigator.setScene(NVIScene(1.0, 1.0, 1.0, 1.0, 1.0), 7), NVINavigator::kUnknownFitMode);
    EXPECT_EQ(navigator.getScene(), NVIScene(1.0, 1.0, 1.0, 1.0, 1.0));
    EXPECT_EQ(navigator.moveBy(18.0, 0.0, NVINavigator::kFitInside), 0u);
    // The first move ended exactly at the edge, 19 + 1 = 20. This one is refused, yet the position
    // still advances to 20.
    EXPECT_EQ(navigator.moveBy(1.0, 0.0, NVINavigator::kFitInside), 50013u);
    EXPECT_EQ(navigator.getUpperLeftX(), 20.0);
}

TEST_F(NVINavigatorTest, OtherPlacements) {
    NVINavigator navigator(image);
    navigator.setSceneAsCorners(2.0, 3.0, 5.0, 9.0, 1.0);
    // Corners are inclusive pixels: 5 - 2 + 1 = 4 wide and 9 - 3 + 1 = 7 high.
    EXPECT_EQ(navigator.getScene(), NVIScene(2.0, 3.0, 4.0, 7.0, 1.0));
    navigator.setSceneAsCenter(10.0, 10.0, 4.0, 6.0, 1.0);
    EXPECT_EQ(navigator.getScene(), NVIScene(8.0, 7.0, 4.0, 6.0, 1.0));
    ASSERT_EQ(navigator.setSceneAsFullImageAtMinMagnification(), 0u);
    EXPECT_EQ(navigator.getScene(), NVIScene(0.0, 0.0, 5.0, 5.0, 0.25));
    // The implicit placement has world y growing upwards from the last row.
    ASSERT_EQ(navigator.setSceneAsGeoUpperLeft(2.0, 15.0, 4.0, 3.0, 1.0), 0u);
    // The last row, 19, has world y 0, so y 15 is row 19 - 15 = 4.
    EXPECT_EQ(navigator.getScene(), NVIScene(2.0, 4.0, 4.0, 3.0, 1.0));
    NVIScene fit;
    ASSERT_EQ(navigator.findSceneToFit(12.0, 12.0, fit), 0u);
    EXPECT_EQ(fit, NVIScene(0.0, 0.0, 10.0, 10.0, 0.5));
    // Even the minimum magnification needs 5 by 5.
    EXPECT_EQ(navigator.findSceneToFit(4.0, 4.0, fit), NV_FAILURE);
}

} // namespace
} // namespace Norvane
