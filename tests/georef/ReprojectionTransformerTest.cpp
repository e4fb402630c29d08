/*
 * Tests the transformer that carries points between two coordinate systems given as WKT. Points
 * are transformed in place, with true for source to target and false for the way back, and each
 * gets its own success flag. The results are held against gdaltransform and against positions
 * known from the UTM definition. The last test follows one object through its states: empty, after
 * a failed create, replaced, and kept when GDAL's data is not available.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "georef/CoordinateSystemHelpers.h"
#include "GDALTestSupport.h"
#include "georef/NVIReprojectionTransformer.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;

namespace {

class ReprojectionTransformer : public ::testing::Test {
protected:
    void SetUp() override
    {
        gdalData_ = std::make_unique<ScopedGDALData>(NorvaneTest::gdalDataDirectory().c_str());
        // Looked up after the data directory has been set. A fatal failure in SetUp keeps the test
        // body from running with an empty definition.
        ASSERT_EQ(userInputToWKT("EPSG:32633", utm33_), NV_SUCCESS);
    }

    std::unique_ptr<ScopedGDALData> gdalData_;
    std::string utm33_;
};

// gdaltransform's answer for each point, longitude first.
std::vector<std::pair<double, double>> gdaltransform(const std::string& options, const std::vector<double>& xs,
                                                     const std::vector<double>& ys)
{
    std::ostringstream input;
    // Full precision, so that both sides start from the same coordinates.
    input.precision(17);
    for (std::size_t i = 0; i < xs.size(); ++i)
        input << xs[i] << ' ' << ys[i] << '\n';
    const std::string out = NorvaneTest::runCommand("printf '%s' " + NorvaneTest::shellQuote(input.str()) +
                                                    " | gdaltransform -output_xy " + options);
    std::istringstream lines(out);
    std::vector<std::pair<double, double>> points;
    double x = 0.0;
    double y = 0.0;
    // Reading ends at the first text that is not a number, so callers have to check how many
    // points came back.
    while (lines >> x >> y)
        points.emplace_back(x, y);
    return points;
}

TEST_F(ReprojectionTransformer, CornersAgreeWithGdaltransformBothWays)
{
    // The corners of a UTM zone 33 north image of 30 m pixels.
    std::vector<double> xs = {480000.0, 489000.0, 489000.0, 480000.0};
    std::vector<double> ys = {4100000.0, 4100000.0, 4094000.0, 4094000.0};
    const auto expected = gdaltransform("-s_srs EPSG:32633 -t_srs EPSG:4326", xs, ys);
    ASSERT_EQ(expected.size(), 4u);

    NVIReprojectionTransformer transformer;
    ASSERT_EQ(transformer.create(utm33_.c_str(), kBuiltinWGS84WKT), NV_SUCCESS);
    std::vector<double> x = xs;
    std::vector<double> y = ys;
    // Preset to a value that is neither success nor failure, so a flag of 1 must have been written
    // by the call.
    std::uint8_t ok[4] = {9, 9, 9, 9};
    ASSERT_EQ(transformer.transform(true, x.data(), y.data(), nullptr, ok, 4), NV_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ok[i], 1);
        EXPECT_NEAR(x[i], expected[i].first, 1e-9);
        EXPECT_NEAR(y[i], expected[i].second, 1e-9);
        // Guards the axis order without relying on gdaltransform: x must be the longitude near 15,
        // while swapped axes would put the latitude of about 37 here.
        EXPECT_GT(x[i], 14.0);
        EXPECT_LT(x[i], 16.0);
        EXPECT_GT(y[i], 0.0);
    }
    // Starts from the degrees left in x and y by the first call and has to return to the original
    // metres.
    ASSERT_EQ(transformer.transform(false, x.data(), y.data(), nullptr, ok, 4), NV_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(x[i], xs[i], 1e-6);
        EXPECT_NEAR(y[i], ys[i], 1e-6);
    }
}

TEST_F(ReprojectionTransformer, HeightsTakePartAndFailedPointsAreFlagged)
{
    NVIReprojectionTransformer transformer;
    ASSERT_EQ(transformer.create(kBuiltinWGS84WKT, utm33_.c_str()), NV_SUCCESS);
    // A latitude beyond the pole cannot be projected; the call still succeeds.
    double x[2] = {15.0, 15.0};
    double y[2] = {36.0, 95.0};
    double z[2] = {100.0, 0.0};
    std::uint8_t ok[2] = {7, 7};
    ASSERT_EQ(transformer.transform(true, x, y, z, ok, 2), NV_SUCCESS);
    EXPECT_EQ(ok[0], 1);
    EXPECT_EQ(ok[1], 0);
    // 15 E is the central meridian of UTM zone 33, where the easting is 500000 by definition.
    EXPECT_NEAR(x[0], 500000.0, 1e-6);
    EXPECT_NEAR(z[0], 100.0, 1e-6);
}

TEST_F(ReprojectionTransformer, FailuresAndReplacement)
{
    NVIReprojectionTransformer transformer;
    double x = 15.0;
    double y = 36.0;
    std::uint8_t ok = 0;
    // No transformer yet.
    EXPECT_EQ(transformer.transform(true, &x, &y, nullptr, &ok, 1), NV_GEO_REPROJECTION_ERROR);
    // A failed create on an empty object leaves it empty, so transforming still fails as before.
    EXPECT_EQ(transformer.create(kBuiltinWGS84WKT, "not a coordinate system"), NV_GEO_TRANSFORMER_NOT_CREATED);
    EXPECT_FALSE(transformer.hasTransformer());
    EXPECT_EQ(transformer.transform(true, &x, &y, nullptr, &ok, 1), NV_GEO_REPROJECTION_ERROR);

    // A second create replaces the transformer.
    ASSERT_EQ(transformer.create(kBuiltinWGS84WKT, utm33_.c_str()), NV_SUCCESS);
    ASSERT_EQ(transformer.create(utm33_.c_str(), kBuiltinWGS84WKT), NV_SUCCESS);
    // The second create reversed the direction, so metres now go in; an easting of 500000 has to
    // come out as 15 degrees.
    x = 500000.0;
    y = 4000000.0;
    ASSERT_EQ(transformer.transform(true, &x, &y, nullptr, &ok, 1), NV_SUCCESS);
    EXPECT_NEAR(x, 15.0, 1e-9);

    // Without GDAL's data the old transformer stays.
    {
        // Takes the data setting away for this block only; the fixture's setting applies again
        // afterwards.
        ScopedGDALData unset(nullptr);
        EXPECT_EQ(transformer.create(kBuiltinWGS84WKT, utm33_.c_str()), NV_GEO_GDAL_DATA_NOT_SET);
    }
    EXPECT_TRUE(transformer.hasTransformer());
    // The previous call overwrote the point, so it is set anew. A result of 15 degrees shows that
    // the transformer from UTM survived the refused create.
    x = 500000.0;
    y = 4000000.0;
    ASSERT_EQ(transformer.transform(true, &x, &y, nullptr, &ok, 1), NV_SUCCESS);
    EXPECT_NEAR(x, 15.0, 1e-9);
}

} // namespace
