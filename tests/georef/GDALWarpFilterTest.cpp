/*
 * Tests the GDAL-based warp filter from two sides. The first fixture writes GeoTIFF files, lets
 * guessOutputSize choose an output grid, initialises a filter on it and compares bounds and pixels
 * with what gdalwarp, gdaltransform and other GDAL command-line tools give for the same input. The
 * second fixture uses an in-memory source shifted by whole pixels, so that each expected sample,
 * source window and metadata value can be worked out by hand. Throughout, a grid's position is the
 * centre of its upper-left pixel, while GDAL's origin is that pixel's outer corner, so half a
 * pixel is added or taken away between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "GDALTestSupport.h"
#include "formats/tiff/GeoTIFFImageWriter.h"
#include "georef/GeoTIFFKeys.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIImageMetadataTags.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVISceneBuffer.h"
#include "georef/ProjectionMetadata.h"
#include "georef/RPCCoefficientRecords.h"
#include "foundation/StatusData.h"
#include "TestPipeline.h"
#include "georef/WarpOutputSize.h"
#include "WarpTestSupport.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;
using NorvaneTest::StagePtr;
using NorvaneTest::TempDir;

namespace {

// A filter is given up through release(), not delete. With this deleter it is also released when
// an ASSERT leaves a test early.
struct WarpRelease {
    void operator()(NVIGDALWarpFilter* filter) const
    {
        if (filter)
            filter->release();
    }
};
using WarpPtr = std::unique_ptr<NVIGDALWarpFilter, WarpRelease>;

// Shared ground for the comparisons with GDAL. The fixture outlives the locals of a test body, so
// images and filters are gone before the temporary directory that holds their files.
class GDALWarp : public ::testing::Test {
protected:
    // The GDAL data directory is set up before the first EPSG lookup. A failed ASSERT here keeps
    // the test body from running with an empty system.
    void SetUp() override
    {
        gdalData_ = std::make_unique<ScopedGDALData>(NorvaneTest::gdalDataDirectory().c_str());
        ASSERT_EQ(userInputToWKT("EPSG:32633", utm33_), NV_SUCCESS);
    }

    // A UTM zone 33 north GeoTIFF of 30 m pixels near 15 E 37 N, written by
    // GDAL and opened by the SDK's GDAL reader.
    StagePtr openUTMImage(const std::string& path, int width = 400, int height = 300)
    {
        NorvaneTest::RasterSpec spec;
        spec.width = width;
        spec.height = height;
        spec.bands = 3;
        // GDAL's order: x of the outer corner, pixel width, row rotation, y of the outer corner,
        // column rotation, pixel height, negative for north-up. The same image as an NVIGeoCoord
        // starts at 480015, 4099985, half of 30 m further in.
        const double gt[6] = {480000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0};
        std::copy(gt, gt + 6, spec.geoTransform);
        spec.srs = "EPSG:32633";
        // EXPECT is used because ASSERT cannot return from a function with a result; callers check
        // the returned stage themselves.
        EXPECT_TRUE(NorvaneTest::writeGeoTIFF(path, spec));
        StagePtr stage = NorvaneTest::openWithGDAL(path);
        EXPECT_TRUE(stage);
        return stage;
    }

    // The filter from the image to WGS 84 on the grid guessOutputSize gives.
    WarpPtr warpToWGS84(NVIImageStage& source, std::int32_t method, NVIGeoCoord& grid, std::uint32_t& width,
                        std::uint32_t& height)
    {
        // Clears whatever the caller's grid held, so that the target system is the sole input and
        // position and resolution come from guessOutputSize.
        grid = NVIGeoCoord();
        grid.setWKT(kBuiltinWGS84WKT);
        EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(source.getWidth(), source.getHeight(), source.getGeoCoord(),
                                                     nullptr, grid, false, 1.0, false, width, height),
                  NV_SUCCESS);
        // The filter receives the address of the source, so a test declares the source first and
        // thereby has the filter released before it. The 0.125 equals the -et value handed to
        // gdalwarp, which keeps the two comparable.
        WarpPtr filter(NVIGDALWarpFilter::create());
        EXPECT_EQ(filter->initialize(&source, source.getGeoCoord(), grid, width, height, method, 0.125, nullptr, true,
                                     kWarpLevelBias),
                  NV_SUCCESS);
        return filter;
    }

    // gdalwarp's output of the image on the grid.
    NorvaneTest::RasterValues gdalwarp(const std::string& input, const std::string& folder, const char* method,
                                       const NVIGeoCoord& grid, std::uint32_t width, std::uint32_t height,
                                       const std::string& extra = "-t_srs EPSG:4326 -et 0.125")
    {
        // The name depends on the method alone; -overwrite lets a test with several cases run the
        // same method again in one folder.
        const std::string output = folder + "/gdalwarp-" + method + ".tif";
        // gridOptions passes on the filter's own grid and size, so that the two results can be
        // compared pixel by pixel without resampling.
        const std::string command = "gdalwarp -q -overwrite " + extra + " -r " + method + " " +
                                    NorvaneTest::gridOptions(grid, width, height) + " " +
                                    NorvaneTest::shellQuote(input) + " " + NorvaneTest::shellQuote(output);
        EXPECT_TRUE(NorvaneTest::runShell(command)) << command;
        NorvaneTest::RasterValues values;
        EXPECT_TRUE(NorvaneTest::readRaster(output, values));
        return values;
    }

    std::unique_ptr<ScopedGDALData> gdalData_;
    std::string utm33_;
    TempDir dir_;
};

TEST_F(GDALWarp, NearestAgreesWithGdalwarpForEveryStripHeight)
{
    const std::string input = dir_.path() + "/utm.tif";
    StagePtr source = openUTMImage(input);
    ASSERT_TRUE(source);
    NVIGeoCoord grid;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    WarpPtr filter = warpToWGS84(*source, NV_WARP_NEAREST, grid, width, height);
    const NVIScene scene(0, 0, width, height, 1.0);

    // One-row strips give the reference that the other strip heights are measured against, and
    // later the image compared with gdalwarp.
    std::unique_ptr<NVISceneBuffer> first;
    ASSERT_EQ(NorvaneTest::readInStrips(*filter, scene, 1, first), NV_SUCCESS);
    // Every strip height, with the source window staged once and read strip
    // by strip.
    for (const auto& [stripHeight, limit] : {std::pair{16u, NVIBaseWarpFilter::kDefaultStagingLimit},
                                             std::pair{64u, NVIBaseWarpFilter::kDefaultStagingLimit},
                                             std::pair{1u, std::uint64_t(0)}, std::pair{16u, std::uint64_t(0)}}) {
        // With a limit of 0 no source window fits the staging limit, so the same filter takes the
        // strip-by-strip path.
        filter->setStagingLimit(limit);
        std::unique_ptr<NVISceneBuffer> other;
        ASSERT_EQ(NorvaneTest::readInStrips(*filter, scene, stripHeight, other), NV_SUCCESS);
        const NorvaneTest::Agreement same = NorvaneTest::compare(*other, [&] {
            NorvaneTest::RasterValues values;
            values.width = int(width);
            values.height = int(height);
            values.bands = 3;
            // The vector holds no positions, so the order of the pushes is what assigns a value to
            // its band, row and column.
            for (int b = 0; b < 3; ++b)
                for (std::uint32_t r = 0; r < height; ++r)
                    for (std::uint32_t c = 0; c < width; ++c)
                        values.values.push_back(test::sampleAt(*first, c, r, std::uint16_t(b)));
            return values;
        }());
        // How the output is cut into strips must not show at all, hence a share of exactly 1.
        EXPECT_EQ(same.equalShare, 1.0) << "strip height " << stripHeight << ", staging limit " << limit;
    }

    const NorvaneTest::RasterValues oracle = gdalwarp(input, dir_.path(), "near", grid, width, height);
    ASSERT_EQ(oracle.width, int(width));
    ASSERT_EQ(oracle.height, int(height));
    // With nearest sampling a tiny difference in position near a pixel border picks the
    // neighbouring source pixel, so one pixel in a thousand may differ from gdalwarp.
    EXPECT_GE(NorvaneTest::compare(*first, oracle).equalShare, 0.999);

    // The filter presents the destination grid and system.
    EXPECT_EQ(filter->getWidth(), width);
    EXPECT_EQ(filter->getHeight(), height);
    EXPECT_TRUE(isSameCRS(filter->getGeoCoord().getWKT(), kBuiltinWGS84WKT, false));
    EXPECT_FALSE(filter->isGeoCoordImplicit());
    EXPECT_NE(filter->getModifications(scene) & NVI_MOD_REPROJECTED, 0u);
}

// Takes the warp through the writer and lets GDAL's tools read the file back, so the system and
// placement are judged by something other than the SDK.
TEST_F(GDALWarp, WrittenGeoTIFFCarriesTheDestinationSystem)
{
    StagePtr source = openUTMImage(dir_.path() + "/utm.tif", 120, 90);
    ASSERT_TRUE(source);
    NVIGeoCoord grid;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    WarpPtr filter = warpToWGS84(*source, NV_WARP_NEAREST, grid, width, height);
    GeoTIFFImageWriter writer;
    ASSERT_EQ(writer.initialize(filter.get()), NV_SUCCESS);
    const std::string output = dir_.path() + "/warped.tif";
    ASSERT_EQ(test::writeToFile(writer, NVIScene(0, 0, width, height, 1.0), output), NV_SUCCESS);

    EXPECT_NE(NorvaneTest::runCommand("gdalsrsinfo -e " + NorvaneTest::shellQuote(output)).find("EPSG:4326"),
              std::string::npos);
    NorvaneTest::RasterValues written;
    ASSERT_TRUE(NorvaneTest::readRaster(output, written));
    EXPECT_EQ(written.width, int(width));
    EXPECT_EQ(written.height, int(height));
    // sed turns the line "Origin = (x,y)" into "x y" and prints nothing else; if the line is
    // absent, the extraction below fails and ends the test.
    std::istringstream origin(NorvaneTest::runCommand("gdalinfo " + NorvaneTest::shellQuote(output) +
                                                      " | sed -n 's/^Origin = (\\(.*\\),\\(.*\\))$/\\1 \\2/p'"));
    double x = 0.0;
    double y = 0.0;
    ASSERT_TRUE(origin >> x >> y);
    // The file's origin is the outer corner. Subtracting half a pixel from the centre moves west
    // in x and, as the y resolution is negative, north in y.
    EXPECT_NEAR(x, grid.getX() - grid.getXRes() / 2, 1e-12);
    EXPECT_NEAR(y, grid.getY() - grid.getYRes() / 2, 1e-12);
}

// The filter is first read on the thread that created it and then on a new one, one after the
// other. Anything it ties to the creating thread would show as a failed read or as different
// pixels.
TEST_F(GDALWarp, AnotherThreadReadsTheSamePixels)
{
    StagePtr source = openUTMImage(dir_.path() + "/utm.tif", 120, 90);
    ASSERT_TRUE(source);
    NVIGeoCoord grid;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    WarpPtr filter = warpToWGS84(*source, NV_WARP_BILINEAR, grid, width, height);
    const NVIScene scene(0, 0, width, height, 1.0);
    std::unique_ptr<NVISceneBuffer> here;
    ASSERT_EQ(NorvaneTest::readInStrips(*filter, scene, 16, here), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> there;
    NVStatus status = 1;
    std::thread reader([&] { status = NorvaneTest::readInStrips(*filter, scene, 16, there); });
    reader.join();
    ASSERT_EQ(status, NV_SUCCESS);
    for (std::uint16_t b = 0; b < 3; ++b)
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t c = 0; c < width; ++c)
                ASSERT_EQ(test::sampleAt(*here, c, r, b), test::sampleAt(*there, c, r, b));
}

// Interpolated values may be rounded differently from gdalwarp's, so a difference of one is
// accepted, but more than nine pixels in ten must be equal.
TEST_F(GDALWarp, BilinearAndCubicWithinOneAwayFromTheEdges)
{
    const std::string input = dir_.path() + "/utm.tif";
    StagePtr source = openUTMImage(input);
    ASSERT_TRUE(source);
    const struct {
        std::int32_t method;
        const char* gdalName;
    } methods[] = {{NV_WARP_BILINEAR, "bilinear"}, {NV_WARP_BICUBIC, "cubic"}};
    for (const auto& m : methods) {
        NVIGeoCoord grid;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        WarpPtr filter = warpToWGS84(*source, m.method, grid, width, height);
        std::unique_ptr<NVISceneBuffer> ours;
        ASSERT_EQ(NorvaneTest::readInStrips(*filter, NVIScene(0, 0, width, height, 1.0), 16, ours), NV_SUCCESS);
        const NorvaneTest::RasterValues oracle = gdalwarp(input, dir_.path(), m.gdalName, grid, width, height);
        // Away from the edges: gdalwarp's whole 7 x 7 neighbourhood inside the image.
        auto interior = [&](int band, int col, int row) {
            for (int dr = -3; dr <= 3; ++dr)
                for (int dc = -3; dc <= 3; ++dc) {
                    const int c = col + dc;
                    const int r = row + dr;
                    // The range checks come first, so at() is not asked for a pixel outside the
                    // raster. A value of 0 counts as not covered by the source, which also drops
                    // the surroundings of a genuine 0.
                    if (c < 0 || r < 0 || c >= oracle.width || r >= oracle.height || oracle.at(band, c, r) == 0.0)
                        return false;
                }
            return true;
        };
        const NorvaneTest::Agreement agreement = NorvaneTest::compare(*ours, oracle, interior);
        EXPECT_LE(agreement.maxDifference, 1.0) << m.gdalName;
        EXPECT_GT(agreement.equalShare, 0.9) << m.gdalName;
    }
}

// Compares the grid with points projected independently: it must hold them all, must not reach a
// full pixel too far east or south, and its pixels must have the ground area of the source's.
TEST_F(GDALWarp, OutputBoundsEncloseTheProjectedGrid)
{
    // The centre of the first pixel, 15 m inside the outer corner 480000, 4100000 that the corner
    // bounds below must give back.
    NVIGeoCoord source(480015.0, 4099985.0, 30.0, -30.0, 0.0, 0.0, utm33_.c_str());
    const std::uint32_t w = 400;
    const std::uint32_t h = 300;
    NVIGeoCoord grid;
    grid.setWKT(kBuiltinWGS84WKT);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(w, h, source, nullptr, grid, false, 1.0, false, width, height),
              NV_SUCCESS);

    // gdaltransform of the same 41 x 41 grid over the image's outer edges.
    const GeoBounds corners = getCornerBounds(source, w, h);
    EXPECT_EQ(corners.minX, 480000.0);
    EXPECT_EQ(corners.maxY, 4100000.0);
    EXPECT_EQ(corners.maxX, 480000.0 + 30.0 * w);
    EXPECT_EQ(corners.minY, 4100000.0 - 30.0 * h);
    std::ostringstream points;
    // 17 significant digits carry a double through text without loss.
    points.precision(17);
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 40; ++j)
            points << j / 40.0 * (corners.maxX - corners.minX) + corners.minX << ' '
                   << i / 40.0 * (corners.maxY - corners.minY) + corners.minY << '\n';
    std::istringstream projected(NorvaneTest::runCommand(
        "printf '%s' " + NorvaneTest::shellQuote(points.str()) +
        " | gdaltransform -output_xy -s_srs EPSG:32633 -t_srs EPSG:4326"));
    double lon = 0.0;
    double lat = 0.0;
    int count = 0;
    double meanLat = 0.0;
    // The grid's outer edges hold every point and overshoot by less than a
    // pixel.
    const double left = grid.getX() - grid.getXRes() / 2.0;
    const double top = grid.getY() - grid.getYRes() / 2.0;
    const double right = left + width * grid.getXRes();
    const double bottom = top + height * grid.getYRes();
    // Start values beyond any coordinate, so the first projected point replaces both.
    double east = -1e300;
    double south = 1e300;
    while (projected >> lon >> lat) {
        ++count;
        meanLat += lat;
        EXPECT_GE(lon, left - 1e-9);
        EXPECT_LE(lat, top + 1e-9);
        EXPECT_LE(lon, right + 1e-9);
        EXPECT_GE(lat, bottom - 1e-9);
        east = std::max(east, lon);
        south = std::min(south, lat);
    }
    // The loop above also ends at text that is not a number, so the count of 41 x 41 proves that
    // the whole list was projected.
    ASSERT_EQ(count, 1681);
    EXPECT_GT(east, right - grid.getXRes());
    // Minus a negative resolution: the southernmost point lies less than one pixel above the
    // bottom edge.
    EXPECT_LT(south, bottom - grid.getYRes());
    meanLat /= count;

    // A source pixel's ground area, in square degrees at the mean latitude.
    const double degree = M_PI / 180.0;
    const double metresPerDegree = 6371000.0 * degree;
    // 30 m x 30 m is 900 square metres, and a degree of longitude shrinks with the cosine of the
    // latitude. Near 37 N this gives about 9.1e-8 square degrees, a pixel side of about 0.0003
    // degrees. The one per cent allowed below leaves room for using a sphere.
    const double expectedArea = 900.0 / (metresPerDegree * metresPerDegree * std::cos(meanLat * degree));
    EXPECT_NEAR(-grid.getXRes() * grid.getYRes() / expectedArea, 1.0, 0.01);
    EXPECT_DOUBLE_EQ(grid.getXRes(), -grid.getYRes());
    EXPECT_EQ(grid.getXRot(), 0.0);

    // The pixel aspect splits the same area.
    NVIGeoCoord wide;
    wide.setWKT(kBuiltinWGS84WKT);
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(w, h, source, nullptr, wide, false, 4.0, false, width, height),
              NV_SUCCESS);
    // An aspect of 4 at constant area doubles the width and halves the height, since 2 / (1/2) =
    // 4.
    EXPECT_NEAR(wide.getXRes(), 2.0 * grid.getXRes(), 1e-15);
    EXPECT_NEAR(wide.getYRes(), grid.getYRes() / 2.0, 1e-15);
}

TEST_F(GDALWarp, MercatorTargetsClampLatitudes)
{
    std::string mercator;
    ASSERT_EQ(userInputToWKT("EPSG:3857", mercator), NV_SUCCESS);
    EXPECT_TRUE(isMercatorWKT(mercator.c_str()));
    EXPECT_FALSE(isMercatorWKT(utm33_.c_str()));
    EXPECT_FALSE(isMercatorWKT(kBuiltinWGS84WKT));

    // Geographic, 60 N to the pole.
    NVIGeoCoord source(0.0, 90.0, 0.5, -0.5, 0.0, 0.0, kBuiltinWGS84WKT);
    NVIGeoCoord grid;
    grid.setWKT(mercator.c_str());
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(61, 61, source, nullptr, grid, false, 1.0, false, width, height),
              NV_SUCCESS);
    // The top edge of the grid, half a pixel above the centre of its first row.
    EXPECT_NEAR(grid.getY() - grid.getYRes() / 2.0, 20037508.342789244, 1e-3);
    EXPECT_TRUE(std::isfinite(grid.getXRes()));
    EXPECT_GT(height, 1u);
}

TEST_F(GDALWarp, TooManyPointsOutsideTheTargetFail)
{
    // Orthographic view of the hemisphere around 0 E 0 N: longitudes beyond
    // 90 degrees have no position, nor have latitudes beyond the pole. Grid
    // columns and rows lie 3 degrees apart.
    std::string orthographic;
    ASSERT_EQ(userInputToWKT("+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84 +units=m +no_defs", orthographic),
              NV_SUCCESS);
    // The 41 x 41 sample points make 1681. Ten failing columns are 10 x 41 = 410; six columns and
    // five rows are 6 x 41 + 5 x 35 = 421, counting the crossings once. The accepted number thus
    // ends between the two; a quarter of all points would be 420.25.
    const struct {
        double firstLongitude;
        double topLatitude;
        NVStatus expected;
    } cases[] = {
        {-2.5, 60.0, NV_SUCCESS},                 // 10 columns: 410 points fail
        {-13.5, 103.5, NV_WARP_NO_OUTPUT_BOUNDS}, // 6 columns and 5 rows: 421
    };
    for (const auto& c : cases) {
        NVIGeoCoord source(c.firstLongitude, c.topLatitude, 1.0, -1.0, 0.0, 0.0, kBuiltinWGS84WKT);
        NVIGeoCoord grid;
        grid.setWKT(orthographic.c_str());
        // Any recognisable value will do: the failing case checks that both the size and the grid
        // are left as they were.
        std::uint32_t width = 7;
        std::uint32_t height = 7;
        EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(121, 121, source, nullptr, grid, false, 1.0, false, width,
                                                     height),
                  c.expected)
            << c.firstLongitude;
        if (c.expected != NV_SUCCESS) {
            // Nothing is written on failure.
            EXPECT_EQ(width, 7u);
            EXPECT_EQ(grid.getX(), 0.0);
        }
    }
}

TEST_F(GDALWarp, GridsWithoutCoordinateSystems)
{
    // Rotated by 30 degrees, 2 x 3 world units per pixel, no system at all:
    // straightened onto a north-up grid of the same pixel area.
    const double a = M_PI / 6.0;
    // A step of one column is (2 cos a, 2 sin a), of length 2, and a step of one row is (3 sin a,
    // -3 cos a), of length 3. The area is 6 cos² a + 6 sin² a = 6, which the straightened grid
    // must keep.
    const NVIGeoCoord rotated(1000.0, 2000.0, 2.0 * std::cos(a), -3.0 * std::cos(a), 3.0 * std::sin(a),
                              2.0 * std::sin(a));
    NVIGeoCoord grid;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(100, 50, rotated, nullptr, grid, false, 1.0, false, width, height),
              NV_SUCCESS);
    EXPECT_NEAR(-grid.getXRes() * grid.getYRes(), 6.0, 1e-9);
    EXPECT_FALSE(grid.isNonNorthUp());
    EXPECT_GT(width, 0u);

    // The warp itself initialises and reads.
    auto* reader = new test::TestImageReader(100, 50, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    reader->setGeoCoord(rotated);
    test::TestPipeline pipeline(reader);
    WarpPtr filter(NVIGDALWarpFilter::create());
    ASSERT_EQ(filter->initialize(reader, rotated, grid, width, height, NV_WARP_NEAREST, 0.125, nullptr, true,
                                 kWarpLevelBias),
              NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(test::readScene(*filter, NVIScene(0, 0, width, height, 1.0), out), NV_SUCCESS);

    // A system on one side only is refused.
    NVIGeoCoord rotatedWithCRS(rotated);
    rotatedWithCRS.setWKT(utm33_.c_str());
    NVIGeoCoord none;
    EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(100, 50, rotatedWithCRS, nullptr, none, false, 1.0, false, width,
                                                 height),
              NV_WARP_DEST_WKT_NOT_SET);
    WarpPtr refused(NVIGDALWarpFilter::create());
    EXPECT_EQ(refused->initialize(reader, rotatedWithCRS, grid, width, height, NV_WARP_NEAREST, 0.125, nullptr, true,
                                  kWarpLevelBias),
              NV_WARP_DEST_WKT_NOT_SET);
    NVIGeoCoord northUp(1000.0, 2000.0, 2.0, -2.0, 0.0, 0.0);
    NVIGeoCoord target;
    target.setWKT(kBuiltinWGS84WKT);
    EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(100, 50, northUp, nullptr, target, false, 1.0, false, width, height),
              NV_WARP_SOURCE_WKT_NOT_SET);
    // Neither side has a system here either, but the source is already north-up, so there is
    // nothing to straighten and the call is refused, unlike the rotated grid.
    EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(100, 50, northUp, nullptr, none, false, 1.0, false, width, height),
              NV_WARP_DEST_WKT_NOT_SET);
    WarpPtr noSource(NVIGDALWarpFilter::create());
    EXPECT_EQ(noSource->initialize(reader, northUp, target, width, height, NV_WARP_NEAREST, 0.125, nullptr, true,
                                   kWarpLevelBias),
              NV_WARP_SOURCE_WKT_NOT_SET);
}

TEST_F(GDALWarp, GridFromDestinationResolutionWithSnap)
{
    NVIGeoCoord source(480015.0, 4099985.0, 30.0, -30.0, 0.0, 0.0, utm33_.c_str());
    // The resolution is given this time and must come back unchanged; the first true asks for
    // that, the second for the snap.
    NVIGeoCoord grid(0.0, 0.0, 0.001, -0.001, 0.0, 0.0, kBuiltinWGS84WKT);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(400, 300, source, nullptr, grid, true, 1.0, true, width, height),
              NV_SUCCESS);
    EXPECT_EQ(grid.getXRes(), 0.001);
    EXPECT_EQ(grid.getYRes(), -0.001);
    // The grid's outer edges lie on multiples of the resolution; the
    // placement is the centre of the upper-left pixel.
    const double left = grid.getX() / 0.001 - 0.5;
    const double top = grid.getY() / 0.001 + 0.5;
    EXPECT_NEAR(left, std::round(left), 1e-6);
    EXPECT_NEAR(top, std::round(top), 1e-6);

    // A zero resolution or a span below one pixel gives no grid.
    NVIGeoCoord zero(0.0, 0.0, 0.0, -0.001, 0.0, 0.0, kBuiltinWGS84WKT);
    EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(400, 300, source, nullptr, zero, true, 1.0, false, width, height),
              NV_WARP_NO_OUTPUT_BOUNDS);
    // The image is 12000 m wide, about 0.135 degrees at this latitude. At 1e-12 degrees a pixel
    // that is some 1.35e11 columns, more than 32 bits can count.
    NVIGeoCoord huge(0.0, 0.0, 1e-12, -1e-12, 0.0, 0.0, kBuiltinWGS84WKT);
    EXPECT_EQ(NVIGDALWarpFilter::guessOutputSize(400, 300, source, nullptr, huge, true, 1.0, false, width, height),
              NVI_INTEGER_OVERFLOW);
    // A flipped image one pixel wide straightens to one column, not none.
    const NVIGeoCoord flipped(0.0, 0.0, -2.0, -2.0, 0.0, 0.0);
    NVIGeoCoord straight;
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(1, 300, flipped, nullptr, straight, false, 1.0, false, width,
                                                 height),
              NV_SUCCESS);
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(height, 300u);
    EXPECT_EQ(straight.getX(), 0.0);
    EXPECT_EQ(straight.getY(), 0.0);
}

// The output grid covers the whole source image: GDAL-written fixtures for
// pairs of systems, against gdalwarp's own suggestion for the extent at the
// same resolution (-tap for the snapped grid), the source's outer pixel edges
// projected by gdaltransform, and gdalwarp's pixels on the same grid.
TEST_F(GDALWarp, OutputGridCoversTheSourceImage)
{
    const double a = 20.0 * M_PI / 180.0;
    const struct {
        const char* name;
        const char* sourceSRS;
        double geoTransform[6];
        const char* target;
        bool sameGrid; // the target is the source's system under another name
    } cases[] = {
        {"UTM 33 to UTM 34", "EPSG:32633", {480000, 30, 0, 4100000, 0, -30}, "EPSG:32634", false},
        {"UTM 33 to WGS 84", "EPSG:32633", {480000, 30, 0, 4100000, 0, -30}, "EPSG:4326", false},
        {"WGS 84 to Web Mercator", "EPSG:4326", {15, 0.001, 0, 45, 0, -0.001}, "EPSG:3857", false},
        {"UTM 33 under another name", "EPSG:32633", {480000, 30, 0, 4099980, 0, -30},
         "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs", true},
        {"rotated UTM 33 straightened", "EPSG:32633",
         {480000, 30 * std::cos(a), 30 * std::sin(a), 4100000, 30 * std::sin(a), -30 * std::cos(a)}, "EPSG:32633",
         false},
    };
    const int w = 300;
    const int h = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name serves each case; the stage opened on it is closed at the end of the
        // iteration, before the next case writes it again.
        const std::string input = dir_.path() + "/source.tif";
        NorvaneTest::RasterSpec spec;
        spec.width = w;
        spec.height = h;
        std::copy(c.geoTransform, c.geoTransform + 6, spec.geoTransform);
        spec.srs = c.sourceSRS;
        ASSERT_TRUE(NorvaneTest::writeGeoTIFF(input, spec));
        StagePtr source = NorvaneTest::openWithGDAL(input);
        ASSERT_TRUE(source);
        std::string targetWkt;
        ASSERT_EQ(userInputToWKT(c.target, targetWkt), NV_SUCCESS);

        for (const bool snap : {false, true}) {
            SCOPED_TRACE(snap ? "snapped" : "unsnapped");
            NVIGeoCoord grid;
            grid.setWKT(targetWkt.c_str());
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(w, h, source->getGeoCoord(), nullptr, grid, false, 1.0, snap,
                                                         width, height),
                      NV_SUCCESS);
            std::ostringstream resolution;
            resolution.precision(17);
            // -tr takes positive sizes, so the y resolution is negated. 17 digits make gdalwarp
            // work with the very same doubles.
            resolution << "-tr " << grid.getXRes() << ' ' << -grid.getYRes() << (snap ? " -tap" : "");

            // gdalwarp's suggested extent, counted in pixels of our size.
            const std::string suggested = dir_.path() + "/suggested.tif";
            ASSERT_TRUE(NorvaneTest::runShell("gdalwarp -q -overwrite -t_srs " + NorvaneTest::shellQuote(c.target) +
                                              " " + resolution.str() + " " + NorvaneTest::shellQuote(input) + " " +
                                              NorvaneTest::shellQuote(suggested)));
            NorvaneTest::RasterValues theirs;
            ASSERT_TRUE(NorvaneTest::readRaster(suggested, theirs));
            // Where the extent ends within a pixel the two may round differently, so one column or
            // row more or less is accepted.
            EXPECT_LE(std::abs(theirs.width - int(width)), 1) << theirs.width << " x " << theirs.height;
            EXPECT_LE(std::abs(theirs.height - int(height)), 1) << theirs.width << " x " << theirs.height;

            // The source's outer pixel edges, 50 points a side, all inside
            // the grid's outer edges.
            std::ostringstream edges;
            // Each step writes one point on the top, bottom, left and right edge, in pixel and
            // line coordinates. With 51 steps that makes 4 x 51 = 204 points, corners included
            // twice.
            for (int i = 0; i <= 50; ++i) {
                const double u = i / 50.0;
                edges << u * w << " 0\n" << u * w << ' ' << h << "\n0 " << u * h << '\n' << w << ' ' << u * h
                      << '\n';
            }
            // No source system is given: gdaltransform takes the file as its source and turns
            // pixel and line into coordinates with the file's own placement.
            std::istringstream projected(NorvaneTest::runCommand(
                "printf '%s' " + NorvaneTest::shellQuote(edges.str()) + " | gdaltransform -output_xy -t_srs " +
                NorvaneTest::shellQuote(c.target) + " " + NorvaneTest::shellQuote(input)));
            const double left = grid.getX() - grid.getXRes() / 2.0;
            const double top = grid.getY() - grid.getYRes() / 2.0;
            const double right = left + width * grid.getXRes();
            const double bottom = top + height * grid.getYRes();
            // A millionth of a pixel, to absorb rounding in the printed coordinates.
            const double slack = 1e-6 * grid.getXRes();
            double x = 0.0;
            double y = 0.0;
            int count = 0;
            while (projected >> x >> y) {
                ++count;
                EXPECT_GE(x, left - slack);
                EXPECT_LE(x, right + slack);
                EXPECT_GE(y, bottom - slack);
                EXPECT_LE(y, top + slack);
            }
            EXPECT_EQ(count, 4 * 51);

            // 480000 and 4099980 are both multiples of 30 (16000 and 136666 times), so even the
            // snapped pass must leave this grid where it is.
            if (c.sameGrid) {
                // Nothing moves: the source's own grid (its edges lie on
                // multiples of its pixel size), every pixel kept.
                EXPECT_EQ(width, std::uint32_t(w));
                EXPECT_EQ(height, std::uint32_t(h));
                EXPECT_NEAR(grid.getX(), source->getGeoCoord().getX(), 1e-6);
                EXPECT_NEAR(grid.getY(), source->getGeoCoord().getY(), 1e-6);
            }
            // Pixels are compared on the unsnapped grid alone; the snapped pass ends with the
            // checks of extent and size.
            if (snap)
                continue;
            WarpPtr filter(NVIGDALWarpFilter::create());
            ASSERT_EQ(filter->initialize(source.get(), source->getGeoCoord(), grid, width, height, NV_WARP_NEAREST,
                                         0.125, nullptr, true, kWarpLevelBias),
                      NV_SUCCESS);
            std::unique_ptr<NVISceneBuffer> ours;
            ASSERT_EQ(NorvaneTest::readInStrips(*filter, NVIScene(0, 0, width, height, 1.0), 16, ours), NV_SUCCESS);
            const NorvaneTest::RasterValues oracle =
                gdalwarp(input, dir_.path(), "near", grid, width, height,
                         "-t_srs " + NorvaneTest::shellQuote(c.target) + " -et 0.125");
            ASSERT_EQ(oracle.width, int(width));
            ASSERT_EQ(oracle.height, int(height));
            EXPECT_GE(NorvaneTest::compare(*ours, oracle).equalShare, 0.999);
            if (c.sameGrid) {
                NorvaneTest::RasterValues original;
                ASSERT_TRUE(NorvaneTest::readRaster(input, original));
                // With the grid unchanged, nearest sampling must reproduce the input exactly, not
                // just nearly as in the comparison with gdalwarp.
                EXPECT_EQ(NorvaneTest::compare(*ours, original).equalShare, 1.0);
            }
        }
    }
}

// A source in UTM of 10 m pixels and an output grid in the same system that
// starts 10 pixels further west and reaches 10 pixels beyond the east edge,
// so output column c shows source column c - 10.
class ShiftedWarp : public GDALWarp {
protected:
    static constexpr std::uint32_t kWidth = 40;
    static constexpr std::uint32_t kHeight = 24;

    // The sample generator stands for the image's content, so a test can ask reader->sample() for
    // the value to expect at any source position.
    test::TestImageReader* makeSource(const NVIPixel& props, test::SampleGenerator generator = test::defaultSample)
    {
        auto* reader = new test::TestImageReader(kWidth, kHeight, props, std::move(generator));
        reader->setGeoCoord(NVIGeoCoord(500005.0, 4000005.0, 10.0, -10.0, 0.0, 0.0, utm33_.c_str()));
        return reader;
    }

    // 500005 - 499905 is 100 m, ten pixels of 10 m; the width of 60 is 10 empty columns, 40 from
    // the source and 10 more empty ones. Tests of refused input pass the status they expect, and
    // still get a filter to release.
    WarpPtr shift(NVIImageStage& source, std::int32_t method = NV_WARP_NEAREST, NVStatus expected = NV_SUCCESS)
    {
        const NVIGeoCoord output(499905.0, 4000005.0, 10.0, -10.0, 0.0, 0.0, utm33_.c_str());
        WarpPtr filter(NVIGDALWarpFilter::create());
        EXPECT_EQ(filter->initialize(&source, source.getGeoCoord(), output, kWidth + 20, kHeight, method, 0.125,
                                     nullptr, true, kWarpLevelBias),
                  expected);
        return filter;
    }
};

TEST_F(ShiftedWarp, AreasOutsideTheSourceCarryBackgroundOrTypeMinimum)
{
    auto* reader = makeSource(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16));
    test::TestPipeline pipeline(reader);
    std::vector<std::string> calls;
    reader->setCallLog(&calls);
    WarpPtr filter = shift(*reader);
    // Without a background of its own the filter marks empty areas with the smallest value of the
    // sample type, 0 for UINT16. Columns 3 and 55 lie in the empty strips on either side.
    ASSERT_NE(filter->getNoDataPixel(), nullptr);
    EXPECT_TRUE(filter->getNoDataPixel()->areSamplesAtTypeMin());

    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(*filter, NVIScene(0, 0, kWidth + 20, kHeight, 1.0), out), NV_SUCCESS);
    for (std::uint16_t b = 0; b < 3; ++b)
        for (std::uint32_t r = 0; r < kHeight; ++r) {
            EXPECT_EQ(test::sampleAt(*out, 3, r, b), 0.0);
            EXPECT_EQ(test::sampleAt(*out, kWidth + 15, r, b), 0.0);
            for (std::uint32_t c = 10; c < kWidth + 10; ++c)
                ASSERT_EQ(test::sampleAt(*out, c, r, b), reader->sample(b, c - 10, r)) << c << "," << r;
        }

    // The source window of a read is decoded once, not once per strip,
    // unless it exceeds the staging limit.
    for (const std::uint64_t limit : {NVIBaseWarpFilter::kDefaultStagingLimit, std::uint64_t(0)}) {
        // A limit of 0 forces a decode for each strip: 24 rows in strips of 4 make 6 decodes,
        // against a single one when the window is staged.
        filter->setStagingLimit(limit);
        calls.clear();
        ASSERT_EQ(filter->setStripHeight(4), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> strips;
        ASSERT_EQ(NorvaneTest::readInStrips(*filter, NVIScene(0, 0, kWidth + 20, kHeight, 1.0), 4, strips),
                  NV_SUCCESS);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "decodeBegin"), limit ? 1 : int(kHeight / 4)) << limit;
    }

    // A scene wholly west of the source is filled without reading it.
    NVIPixel background(NVI_CS_RGB, 3, NVI_UINT16);
    // 777 differs from the type minimum of 0, so the fill can be seen to come from the background
    // pixel, even though it is set after the filter was initialised.
    background.setAllBandValues<std::uint16_t>(777);
    ASSERT_EQ(filter->setBackgroundPixel(&background), NV_SUCCESS);
    calls.clear();
    // Output columns 0 to 4 end before column 10, where the source begins; the empty call log
    // shows that the source was not touched.
    ASSERT_EQ(test::readScene(*filter, NVIScene(0, 0, 5, kHeight, 1.0), out), NV_SUCCESS);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(test::sampleAt(*out, 2, 5, 1), 777.0);
}

TEST_F(ShiftedWarp, SourceValidityFromAlphaAndNoData)
{
    // RGBA with alpha 127 in even columns and 128 in odd ones.
    auto* rgba = makeSource(NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8),
                            [](std::uint16_t band, std::uint32_t col, std::uint32_t row) {
                                // Colour values start at 1, so a 0 in the result can only mean
                                // that the pixel was masked.
                                return band == 3 ? (col % 2 ? 128.0 : 127.0) : double(1 + (col + row + band) % 200);
                            });
    test::TestPipeline rgbaPipeline(rgba);
    WarpPtr alphaWarp = shift(*rgba);
    std::unique_ptr<NVISceneBuffer> out;
    // Starting at output column 10 makes column c of the buffer show column c of the source.
    ASSERT_EQ(test::readScene(*alphaWarp, NVIScene(10, 0, kWidth, kHeight, 1.0), out), NV_SUCCESS);
    for (std::uint32_t c = 0; c < kWidth; ++c) {
        // Alpha 127 counts as invalid and 128 as valid. A masked pixel loses its alpha as well as
        // its colours, while a valid one keeps 128 rather than being raised to full opacity.
        EXPECT_EQ(test::sampleAt(*out, c, 4, 3), c % 2 ? 128.0 : 0.0) << c;
        EXPECT_EQ(test::sampleAt(*out, c, 4, 0), c % 2 ? rgba->sample(0, c, 4) : 0.0) << c;
    }

    // Grey FLOAT32 whose no-data is NaN: nothing is masked, NaN pixels pass.
    auto* floats = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32),
                              [](std::uint16_t, std::uint32_t col, std::uint32_t) {
                                  return col == 5 ? std::nan("") : double(col);
                              });
    NVIPixel nan(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32);
    // NaN is not equal to anything, itself included, so a comparison with this no-data value
    // matches no pixel. For the same reason the result is tested with isnan.
    nan.setBandValue<float>(0, std::nanf(""));
    ASSERT_EQ(floats->setNoDataPixel(&nan), NV_SUCCESS);
    test::TestPipeline floatPipeline(floats);
    WarpPtr floatWarp = shift(*floats);
    ASSERT_EQ(test::readScene(*floatWarp, NVIScene(10, 0, kWidth, kHeight, 1.0), out), NV_SUCCESS);
    EXPECT_TRUE(std::isnan(test::sampleAt(*out, 5, 3, 0)));
    EXPECT_EQ(test::sampleAt(*out, 6, 3, 0), 6.0);

    // SINT16 whose no-data value is 7 in every band: those pixels keep the
    // background.
    auto* shorts = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_SINT16),
                              [](std::uint16_t, std::uint32_t col, std::uint32_t) { return double(col); });
    NVIPixel seven(NVI_CS_GRAYSCALE, 1, NVI_SINT16);
    seven.setBandValue<std::int16_t>(0, 7);
    NVIPixel background(NVI_CS_GRAYSCALE, 1, NVI_SINT16);
    background.setBandValue<std::int16_t>(0, -5);
    // No-data and background are set on the source before the filter is initialised, and the warp
    // takes both from there.
    ASSERT_EQ(shorts->setNoDataPixel(&seven), NV_SUCCESS);
    ASSERT_EQ(shorts->setBackgroundPixel(&background), NV_SUCCESS);
    test::TestPipeline shortPipeline(shorts);
    WarpPtr shortWarp = shift(*shorts);
    ASSERT_EQ(test::readScene(*shortWarp, NVIScene(0, 0, kWidth + 20, kHeight, 1.0), out), NV_SUCCESS);
    // Source column 7 holds the no-data value and appears at output column 17; its neighbour 8
    // passes. Column 2 lies outside the source and gets the same background.
    EXPECT_EQ(test::sampleAt(*out, 17, 2, 0), -5.0);
    EXPECT_EQ(test::sampleAt(*out, 18, 2, 0), 8.0);
    EXPECT_EQ(test::sampleAt(*out, 2, 2, 0), -5.0);
}

// Looks at the source window itself, without reading pixels: a margin for the bilinear kernel is
// added around the needed pixels and cut back where the image ends.
TEST_F(ShiftedWarp, WindowsAtTheEdgeLoseTheirCutMargin)
{
    auto* reader = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    test::TestPipeline pipeline(reader);
    WarpPtr filter = shift(*reader, NV_WARP_BILINEAR);
    WarpTransformers transformers;
    double s = 0.0;
    ASSERT_EQ(filter->createTransformers(1.0, transformers, s), NV_SUCCESS);
    EXPECT_EQ(s, 1.0);
    SourceWindow window;
    // Output columns 10..19 are source columns 0..9: one margin column is cut.
    ASSERT_EQ(filter->computeSourceScene(NVIScene(10, 4, 10, 5, 1.0), transformers, s, window), NV_SUCCESS);
    // The rows show the uncut margin: 4 to 8 grow to 3 to 10, with an extra of 2. Columns 0 to 9
    // would grow to -1 to 11 in the same way; column -1 does not exist, so the window starts at 0
    // and the extra drops to 1.
    EXPECT_EQ(window.scene.getUpperLeftCol(), 0);
    EXPECT_EQ(window.scene.getUpperRightCol(), 11);
    EXPECT_EQ(window.scene.getUpperLeftRow(), 3);
    EXPECT_EQ(window.scene.getLowerLeftRow(), 10);
    EXPECT_EQ(window.extraX, 1.0);
    EXPECT_EQ(window.extraY, 2.0);
    // Transformers made by createTransformers are handed back by the caller; the pointer is
    // cleared, so it does not dangle.
    filter->destroyTransformers(transformers);
    EXPECT_EQ(transformers.exact, nullptr);
}

TEST_F(ShiftedWarp, MethodsTypesAndMagnifications)
{
    auto* reader = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    reader->setMagnificationRange(0.125, 1.0);
    test::TestPipeline pipeline(reader);
    std::unique_ptr<NVISceneBuffer> out;
    // An unsupported method passes initialize, as shift() expects success, and is refused by the
    // first read.
    for (std::int32_t method : {0, 4}) {
        WarpPtr bad = shift(*reader, method);
        EXPECT_EQ(test::readScene(*bad, NVIScene(0, 0, 8, 8, 1.0), out), NV_WARP_UNSUPPORTED_RESAMPLER) << method;
    }

    WarpPtr filter = shift(*reader);
    EXPECT_TRUE(filter->hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION));
    ASSERT_EQ(test::readScene(*filter, NVIScene(0, 0, 8, 8, 1.0), out), NV_SUCCESS);
    EXPECT_EQ(filter->getCachedMagnification(), 1.0);
    // 0.3 reads the source's level 0.25 (3m/4 <= s < 3m/2).
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    ASSERT_EQ(filter->getDimsAtMag(0.3, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 18u); // ceil(60 * 0.3)
    ASSERT_EQ(test::readScene(*filter, NVIScene(0, 0, w, h, 0.3), out), NV_SUCCESS);
    EXPECT_EQ(filter->getCachedMagnification(), 0.3);
    // For m = 0.3 the accepted levels run from 0.225 to just below 0.45, so 0.25 fits and 0.5 does
    // not.
    EXPECT_EQ(filter->getSourceMagnification(), 0.25);
    // The capability for any magnification does not extend past the source, whose range ends at
    // 1.0.
    EXPECT_EQ(filter->getDimsAtMag(2.0, w, h), NVI_MAGNIFICATION_OUT_OF_RANGE);

    // Signed bytes have no kernel type.
    auto* signedBytes = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_SINT8));
    test::TestPipeline signedPipeline(signedBytes);
    // The refusal comes from initialize, before any read; the returned filter is released at the
    // end of the statement.
    shift(*signedBytes, NV_WARP_NEAREST, NV_WARP_UNSUPPORTED_DATA_TYPE);
}

TEST_F(ShiftedWarp, MetadataCarriesTheNewGrid)
{
    auto* reader = makeSource(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    NVIMetadataDatabase records;
    NVIMetadataWriteHelper writer(records);
    const double xs[3] = {0.0, 9.0, 9.0};
    const double ys[3] = {0.0, 0.0, 4.0};
    ASSERT_EQ(writer.setAOI(0, xs, ys, 3, 1.0, NVI_AOI_METHOD_WEIGHT, 2.5), NV_SUCCESS);
    const double offsets[1] = {100.0};
    // Rational coefficients describe the source's own pixel grid, so they must not be passed on
    // with the new one.
    writer.setFloat64VectorByName(getRPCRecordName("LINE_OFF").c_str(), offsets, 1);
    writer.setUInt16ByTag(ImageTag::kProjectedCSType, 32633);
    writer.setStringByTag(ImgTag::kProjectionName, "UTM");
    // The keys say WGS 84 although the reader's placement is in UTM. If the filter merely copied
    // the source's keys, the comparison with UTM further down would fail.
    ASSERT_EQ(wktToGeoTIFFMetadata(kBuiltinWGS84WKT, records), NV_SUCCESS);
    // The records are attached before shift(), so that the filter finds them when it is
    // initialised.
    ASSERT_EQ(reader->setMetadata(records), NV_SUCCESS);
    test::TestPipeline pipeline(reader);
    WarpPtr filter = shift(*reader);

    const NVIMetadataDatabase& metadata = filter->getMetadata();
    const NVIMetadataReadHelper read(metadata);
    const double* x = nullptr;
    const double* y = nullptr;
    std::uint32_t count = 0;
    double magnification = 0.0;
    std::int32_t method = -1;
    double weight = 0.0;
    ASSERT_EQ(read.getAOI(0, x, y, count, magnification, method, weight), NV_SUCCESS);
    ASSERT_EQ(count, 3u);
    // Source vertex 0 moves by ten columns and half a pixel: 0 + 10 + 0.5 = 10.5, and 9 becomes
    // 19.5. Rows are not shifted, so 4 becomes 4.5. Method and weight do not depend on the grid
    // and stay.
    EXPECT_NEAR(x[0], 10.5, 1e-9);
    EXPECT_NEAR(x[1], 19.5, 1e-9);
    EXPECT_NEAR(y[2], 4.5, 1e-9);
    EXPECT_EQ(method, NVI_AOI_METHOD_WEIGHT);
    EXPECT_EQ(weight, 2.5);
    EXPECT_FALSE(metadata.hasRecordByName(getRPCRecordName("LINE_OFF").c_str()));
    EXPECT_FALSE(hasGeoCSMetadata(metadata));
    EXPECT_FALSE(metadata.hasRecordByTag(ImgTag::kProjectionName));
    // The output system as GeoTIFF key records.
    ASSERT_TRUE(hasGeoTIFFMetadata(metadata));
    std::unique_ptr<char[]> keysWkt;
    ASSERT_EQ(wktFromGeoTIFFMetadata(metadata, keysWkt), NV_SUCCESS);
    ASSERT_TRUE(keysWkt);
    EXPECT_TRUE(isSameCRS(keysWkt.get(), utm33_.c_str(), false)) << keysWkt.get();
    // The source keeps its own.
    EXPECT_TRUE(reader->getMetadata().hasRecordByName(getRPCRecordName("LINE_OFF").c_str()));
    EXPECT_TRUE(hasGeoCSMetadata(reader->getMetadata()));
    ASSERT_EQ(wktFromGeoTIFFMetadata(reader->getMetadata(), keysWkt), NV_SUCCESS);
    EXPECT_TRUE(isSameCRS(keysWkt.get(), kBuiltinWGS84WKT, false));
}

} // namespace
