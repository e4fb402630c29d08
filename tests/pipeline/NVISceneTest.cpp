/*
 * Checks how a scene given in fractional coordinates becomes whole columns and rows, and how
 * scenes compare. The left and right edges are rounded separately and the count is their
 * difference, so a width is never rounded by itself.
 */
#include <gtest/gtest.h>

#include "pipeline/NVIScene.h"

namespace Norvane {
namespace {

// The last column and row are inclusive, normally one less than the rounded far edge.
struct SceneCase {
    double x, y, width, height;
    std::int32_t firstCol, lastCol, numCols, firstRow, lastRow, numRows;
};

class SceneRounding : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneRounding, IntegerViewsUseRoundedEdges) {
    const SceneCase& c = GetParam();
    const NVIScene scene(c.x, c.y, c.width, c.height, 1.0);
    EXPECT_EQ(scene.getUpperLeftCol(), c.firstCol);
    EXPECT_EQ(scene.getLowerRightCol(), c.lastCol);
    EXPECT_EQ(scene.getUpperRightCol(), c.lastCol);
    EXPECT_EQ(scene.getNumCols(), c.numCols);
    EXPECT_EQ(scene.getUpperLeftRow(), c.firstRow);
    EXPECT_EQ(scene.getLowerLeftRow(), c.lastRow);
    EXPECT_EQ(scene.getNumRows(), c.numRows);
    const NVIGeomRect r = scene.getGeomRect();
    EXPECT_EQ(r, (NVIGeomRect{c.firstCol, c.firstRow, c.lastCol, c.lastRow}));
}

// In the first case 10.5 rounds to 11 and 30.5 to 31, giving columns 11 to 30. In the second, a
// width of 1.2 covers 2 columns because 1.6 rounds to 2.
INSTANTIATE_TEST_SUITE_P(Cases, SceneRounding,
                         ::testing::Values(SceneCase{10.5, 0, 20, 1, 11, 30, 20, 0, 0, 1},
                                           SceneCase{0.4, 0, 1.2, 1, 0, 1, 2, 0, 0, 1},
                                           SceneCase{-0.4, -0.6, 2, 2, 0, 1, 2, -1, 0, 2},
                                           // Far beyond 32 bits: saturated, never undefined.
                                           SceneCase{1e300, 0, 1, 1, 2147483647, 2147483647, 0, 0, 0, 1}));

TEST(Scene, DefaultAndIntegerRectangle) {
    const NVIScene none;
    EXPECT_EQ(none.getNumCols(), 0);
    EXPECT_EQ(none.getMagnification(), -1.0);

    const NVIScene one(NVIGeomRect{5, 5, 5, 5}, 0.5);
    EXPECT_EQ(one, NVIScene(5, 5, 1, 1, 0.5));
    EXPECT_NE(one, NVIScene(5, 5, 1, 1, 1.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN differs from itself, so this scene is unequal even to itself.
    const NVIScene withNan(nan, 0, 1, 1, 1.0);
    EXPECT_NE(withNan, withNan);
}

} // namespace
} // namespace Norvane
