/*
 * Tests the warp filter that orthorectifies an image through its RPC sensor model onto a north-up
 * WGS 84 grid. A synthetic model is written into a GeoTIFF, opened as a pipeline stage and given
 * to the filter, either by pushRPCWarpFilter or by a direct initialize. The resulting grid and
 * pixels are then compared with gdalwarp and gdaltransform run on the same file, with the same
 * height and without approximation. Further cases cover images that must be left alone, requested
 * resolutions, snapping, and transformers for a reduced source level.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>

#include "georef/CoordinateSystemHelpers.h"
#include "GDALTestSupport.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "georef/NVIRPCWarpFilter.h"
#include "pipeline/NVISceneBuffer.h"
#include "georef/RPCCoefficientRecords.h"
#include "TestPipeline.h"
#include "georef/WarpOutputSize.h"
#include "WarpTestSupport.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;
using NorvaneTest::StagePtr;
using NorvaneTest::TempDir;

namespace {

// The sensor model's offsets (200, 150) and scales (200, 150) are half of this size, so its
// normalised image coordinates run from -1 to 1 across the image. Changing the size means changing
// the model too.
constexpr int kWidth = 400;
constexpr int kHeight = 300;

// Writes the 20 coefficients of one RPC polynomial from the few that are not zero. For example
// {{0, 1.0}} gives "1 0 0 ..." with 19 zeros, a constant denominator of one.
std::string coefficients(const std::vector<std::pair<int, double>>& terms)
{
    double values[20] = {};
    for (const auto& [index, value] : terms)
        values[index] = value;
    std::ostringstream text;
    // 17 significant digits let a double survive the trip through text unchanged.
    text.precision(17);
    for (int i = 0; i < 20; ++i)
        text << (i ? " " : "") << values[i];
    return text.str();
}

// A sensor looking down near 15 E 36 N, its lines tilted against north and
// its samples depending on the height.
std::vector<std::string> sensorModel(double heightOffset)
{
    std::ostringstream height;
    height << "HEIGHT_OFF=" << heightOffset;
    // Terms: 0 constant, 1 longitude, 2 latitude, 3 height, 4 lon x lat.
    return {"LINE_OFF=150",
            "SAMP_OFF=200",
            "LINE_SCALE=150",
            "SAMP_SCALE=200",
            "LAT_OFF=36.0",
            "LONG_OFF=15.0",
            "LAT_SCALE=0.01",
            "LONG_SCALE=0.015",
            height.str(),
            "HEIGHT_SCALE=500",
            "LINE_NUM_COEFF=" + coefficients({{1, 0.08}, {2, -1.0}, {3, 0.01}, {4, 0.02}}),
            "LINE_DEN_COEFF=" + coefficients({{0, 1.0}}),
            "SAMP_NUM_COEFF=" + coefficients({{1, 1.0}, {2, 0.12}, {3, -0.05}}),
            "SAMP_DEN_COEFF=" + coefficients({{0, 1.0}, {1, 0.002}}),
            "MIN_LONG=14.9",
            "MIN_LAT=35.9",
            "MAX_LONG=15.1",
            "MAX_LAT=36.1"};
}

// Lets a unique_ptr give a stage back through release() instead of deleting it.
struct FilterRelease {
    void operator()(NVIImageStage* stage) const
    {
        if (stage)
            stage->release();
    }
};

class RPCWarp : public ::testing::Test {
protected:
    void SetUp() override
    {
        gdalData_ = std::make_unique<ScopedGDALData>(NorvaneTest::gdalDataDirectory().c_str());
    }

    // A GeoTIFF with the sensor model in GDAL's RPC tag and a rough WGS 84
    // placement, written by GDAL and opened by the SDK's GDAL reader.
    StagePtr openRPCImage(const std::string& path, double heightOffset, const char* srs = "EPSG:4326")
    {
        NorvaneTest::RasterSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.bands = 1;
        // The placement roughly matches the model: 14.985 + 400 * 0.000075 = 15.015 E and 36.01 -
        // 300 * 0.000067 = 35.9899 N, so the centre is near 15 E 36 N.
        const double gt[6] = {14.985, 0.000075, 0.0, 36.01, 0.0, -0.000067};
        std::copy(gt, gt + 6, spec.geoTransform);
        spec.srs = srs;
        spec.rpc = sensorModel(heightOffset);
        // Fatal assertions cannot be used in a function that returns a value, so failures here are
        // only recorded and the callers assert the stage themselves.
        EXPECT_TRUE(NorvaneTest::writeGeoTIFF(path, spec));
        StagePtr stage = NorvaneTest::openWithGDAL(path);
        EXPECT_TRUE(stage);
        return stage;
    }

    std::unique_ptr<ScopedGDALData> gdalData_;
    TempDir dir_;
};

TEST_F(RPCWarp, OrthorectifiesAsGdalwarpDoes)
{
    const std::string input = dir_.path() + "/rpc.tif";
    StagePtr stage = openRPCImage(input, 250.0);
    ASSERT_TRUE(stage);
    ASSERT_TRUE(hasRPCCoefficients(stage->getMetadata()));

    NVIImageStage* head = stage.release();
    // The head is passed by reference and points to the new filter afterwards. From then on the
    // test releases only this top stage.
    ASSERT_EQ(pushRPCWarpFilter(head, 0.0, NV_WARP_NEAREST, nullptr, false, 1.0, true, kWarpLevelBias),
              NV_SUCCESS);
    std::unique_ptr<NVIImageStage, FilterRelease> filter(head);
    auto* rpc = dynamic_cast<NVIRPCWarpFilter*>(head);
    ASSERT_NE(rpc, nullptr);
    // The transformer height was taken from the model's HEIGHT_OFF.
    EXPECT_STREQ(CSLFetchNameValue(rpc->getTransformerOptions(), "RPC_HEIGHT"), "250");
    // The output pixels already lie on a map grid, so the sensor model of the source must not be
    // passed on; it would no longer describe them.
    EXPECT_FALSE(hasRPCCoefficients(filter->getMetadata()));
    EXPECT_TRUE(isWGS84(filter->getGeoCoord().getWKT()));
    EXPECT_FALSE(filter->getGeoCoord().isNonNorthUp());

    // The grid keeps the ground area of a source pixel, whatever the tilt:
    // the area of the parallelogram of the image's top and left edges.
    const double degreesPerSample = 0.015 / 200.0;
    const double degreesPerLine = 0.01 / 150.0;
    // The vertical resolution is negative on a north-up grid, hence the sign. The expected area is
    // 0.000075 * 0.0000667, about 5e-9 square degrees.
    const double pixelArea = -filter->getGeoCoord().getXRes() * filter->getGeoCoord().getYRes();
    EXPECT_NEAR(pixelArea / (degreesPerSample * degreesPerLine), 1.0, 0.05);

    const std::uint32_t width = filter->getWidth();
    const std::uint32_t height = filter->getHeight();
    std::unique_ptr<NVISceneBuffer> ours;
    ASSERT_EQ(NorvaneTest::readInStrips(*filter, NVIScene(0, 0, width, height, 1.0), 16, ours), NV_SUCCESS);

    const std::string output = dir_.path() + "/gdalwarp.tif";
    // The same height and the same grid are forced on gdalwarp, and -et 0 turns off its
    // approximated transformer. Without these the pixels could differ for reasons that have
    // nothing to do with the filter.
    const std::string command = "gdalwarp -q -overwrite -rpc -to RPC_HEIGHT=250 -t_srs EPSG:4326 -et 0 -r near " +
                                NorvaneTest::gridOptions(filter->getGeoCoord(), width, height) + " " +
                                NorvaneTest::shellQuote(input) + " " + NorvaneTest::shellQuote(output);
    ASSERT_TRUE(NorvaneTest::runShell(command)) << command;
    NorvaneTest::RasterValues oracle;
    ASSERT_TRUE(NorvaneTest::readRaster(output, oracle));
    // An equal share of 1.0 leaves no room for a single differing value.
    EXPECT_EQ(NorvaneTest::compare(*ours, oracle).equalShare, 1.0);

    // Any other system is reached by a GDAL warp filter on top of it.
    std::string utm;
    ASSERT_EQ(userInputToWKT("EPSG:32633", utm), NV_SUCCESS);
    NVIGeoCoord grid;
    grid.setWKT(utm.c_str());
    std::uint32_t utmWidth = 0;
    std::uint32_t utmHeight = 0;
    // Fills in the UTM grid's placement and its size from the geographic grid of the RPC filter.
    ASSERT_EQ(NVIGDALWarpFilter::guessOutputSize(width, height, filter->getGeoCoord(), nullptr, grid, false, 1.0,
                                                 false, utmWidth, utmHeight),
              NV_SUCCESS);
    // Declared after the RPC filter, so it is released first, while its source is still held.
    std::unique_ptr<NVIGDALWarpFilter, FilterRelease> projected(NVIGDALWarpFilter::create());
    ASSERT_EQ(projected->initialize(filter.get(), filter->getGeoCoord(), grid, utmWidth, utmHeight, NV_WARP_NEAREST,
                                    0.125, nullptr, true, kWarpLevelBias),
              NV_SUCCESS);
    // About the sensor's ground pixel, some 7 m on a side.
    EXPECT_NEAR(projected->getGeoCoord().getXRes(), 6.7, 0.5);
    // The stacked result is only required to be readable; the pixel comparison above covers the
    // RPC step alone.
    std::unique_ptr<NVISceneBuffer> stacked;
    ASSERT_EQ(NorvaneTest::readInStrips(*projected, NVIScene(0, 0, utmWidth, utmHeight, 1.0), 16, stacked),
              NV_SUCCESS);
    EXPECT_NE(projected->getModifications(NVIScene(0, 0, 16, 16, 1.0)) & NVI_MOD_REPROJECTED, 0u);
}

TEST_F(RPCWarp, OnlyCompleteSetsInWGS84AreWarped)
{
    // The model in this file is complete, but its placement is in UTM.
    StagePtr utm = openRPCImage(dir_.path() + "/utm.tif", 0.0, "EPSG:32633");
    ASSERT_TRUE(utm);
    NVIImageStage* head = utm.get();
    // Declining is not an error: the call succeeds and leaves the head where it was, so callers
    // have to compare the pointer to learn whether a filter was added.
    ASSERT_EQ(pushRPCWarpFilter(head, 0.0, NV_WARP_NEAREST, nullptr, false, 1.0, true, kWarpLevelBias),
              NV_SUCCESS);
    EXPECT_EQ(head, utm.get());

    // The opposite case: the placement is WGS 84 as required, but one coefficient list will be
    // missing.
    auto* reader = new test::TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    test::TestPipeline pipeline(reader);
    reader->setGeoCoord(NVIGeoCoord(15.0, 36.0, 0.0001, -0.0001, 0.0, 0.0, kBuiltinWGS84WKT));
    NVIMetadataDatabase records;
    // The lambda turns the model's strings into the null-terminated array of char pointers that
    // GDAL lists are. Both vectors are static because the returned pointer leads into them and is
    // used after the lambda has ended.
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(records, [&] {
                  static std::vector<std::string> items = sensorModel(0.0);
                  static std::vector<char*> list;
                  list.clear();
                  for (auto& item : items)
                      list.push_back(item.data());
                  // GDAL's string lists have no stored length; the null entry marks their end.
                  list.push_back(nullptr);
                  return list.data();
              }()),
              NV_SUCCESS);
    // Taking away one required record is enough to make the set incomplete.
    records.removeRecordByName(getRPCRecordName("SAMP_DEN_COEFF").c_str());
    ASSERT_EQ(reader->setMetadata(records), NV_SUCCESS);
    head = reader;
    ASSERT_EQ(pushRPCWarpFilter(head, 0.0, NV_WARP_NEAREST, nullptr, false, 1.0, true, kWarpLevelBias),
              NV_SUCCESS);
    EXPECT_EQ(head, reader);
}

TEST_F(RPCWarp, GridsHeightsAndLevels)
{
    StagePtr stage = openRPCImage(dir_.path() + "/rpc.tif", 0.0);
    ASSERT_TRUE(stage);
    // With HEIGHT_OFF 0 no height is set.
    std::unique_ptr<NVIRPCWarpFilter, FilterRelease> plain(NVIRPCWarpFilter::create());
    // The reference for the rest of the test: no resolution is given, so the filter derives its
    // own.
    ASSERT_EQ(plain->initialize(stage.get(), 0.0, NV_WARP_NEAREST, nullptr, false, 1.0, true, kWarpLevelBias),
              NV_SUCCESS);
    EXPECT_EQ(plain->getTransformerOptions(), nullptr);

    // A given resolution: a partial pixel at the east edge counts as a
    // whole one, the west edge stays where it was.
    const double left = plain->getGeoCoord().getX() - plain->getGeoCoord().getXRes() / 2.0;
    const double spanX = plain->getWidth() * plain->getGeoCoord().getXRes();
    // The span holds 10.4 of these pixels, which has to be rounded up to a width of 11; rounding
    // to the nearest would give 10 and cut off the east edge.
    const double resolution[2] = {spanX / 10.4, -0.001};
    std::unique_ptr<NVIRPCWarpFilter, FilterRelease> coarse(NVIRPCWarpFilter::create());
    ASSERT_EQ(coarse->initialize(stage.get(), 0.0, NV_WARP_NEAREST, resolution, false, 1.0, true, kWarpLevelBias),
              NV_SUCCESS);
    EXPECT_EQ(coarse->getGeoCoord().getXRes(), resolution[0]);
    // The grid's origin is the centre of its first pixel, so half a pixel is taken off to reach
    // the outer edge. The edge is what stays put when the pixel size changes, not the origin.
    EXPECT_NEAR(coarse->getGeoCoord().getX() - resolution[0] / 2.0, left, 1e-12);
    EXPECT_EQ(coarse->getWidth(), 11u);

    // A zero resolution spans nothing.
    const double zero[2] = {0.0, -0.001};
    std::unique_ptr<NVIRPCWarpFilter, FilterRelease> none(NVIRPCWarpFilter::create());
    EXPECT_EQ(none->initialize(stage.get(), 0.0, NV_WARP_NEAREST, zero, false, 1.0, true, kWarpLevelBias),
              NV_WARP_PROJECTION_ERROR);

    // A source level of 0.5 scales the model's image offsets and scales.
    WarpTransformers transformers;
    double s = 0.0;
    // The last argument returns the source level the transformers were made for.
    ASSERT_EQ(plain->createTransformers(0.5, transformers, s), NV_SUCCESS);
    EXPECT_EQ(s, 0.5);
    const GDALRPCInfoV2& model = plain->getRPCInfo();
    // The filter keeps its model at full size, so the scaling for the half level must not be
    // written back; otherwise a second call would scale it again.
    EXPECT_EQ(model.dfLINE_OFF, 150.0);
    // Source pixel (200, 150) at full size, (100, 75) at the half level: the
    // transformer reaches both ends through the output grid.
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int ok = 0;
    // The ground point at the centre of the model, expressed as a pixel of the output grid at
    // level 0.5.
    plain->getOutputGeoCoord().geoToPixel(15.0, 36.0, 0.5, x, y);
    x += 0.25;
    y += 0.25;
    // TRUE asks a GDAL transformer to go from destination to source, so x and y enter as output
    // pixels and come back as source pixels. The return value covers the call, while ok tells
    // about the single point.
    ASSERT_TRUE(transformers.exactFunction(transformers.exact, TRUE, 1, &x, &y, &z, &ok));
    EXPECT_TRUE(ok);
    EXPECT_NEAR(x, 100.0 + 0.5, 0.6);
    EXPECT_NEAR(y, 75.0 + 0.5, 0.6);
    // Transformers go back to the filter that created them, so this has to happen before plain is
    // released.
    plain->destroyTransformers(transformers);
}

} // namespace

// The output grid covers the whole image: the image's outer pixel edges,
// projected by gdaltransform through the same model, lie inside the grid's
// outer edges with less than a pixel to spare; the grid sits where
// gdalwarp -rpc puts its own at the same resolution, within a pixel; and
// gdalwarp's pixels on our grid are ours.
TEST_F(RPCWarp, OutputGridCoversTheImage)
{
    // Together the cases vary the height, the pixel shape, the requested resolution and the
    // snapping, since each of them can move an edge of the grid.
    const struct {
        const char* name;
        double heightOffset;
        double pixelAspect;
        double resolution[2]; // 0: derived from the image
        bool snap;
    } cases[] = {
        {"model height", 250.0, 1.0, {0.0, 0.0}, false},
        {"sea level, wide pixels", 0.0, 2.0, {0.0, 0.0}, false},
        {"model height, snapped", 250.0, 1.0, {0.0, 0.0}, true},
        {"given resolution", 0.0, 1.0, {0.00031, -0.00017}, false},
        {"given coarse resolution, snapped", 250.0, 1.0, {0.002, -0.0015}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir_.path() + "/rpc.tif";
        // The file is rewritten for every case because the height offset is part of the model
        // stored in it.
        StagePtr stage = openRPCImage(input, c.heightOffset);
        ASSERT_TRUE(stage);
        std::unique_ptr<NVIRPCWarpFilter, FilterRelease> filter(NVIRPCWarpFilter::create());
        // Null stands for a derived resolution; the zeros in the table must not reach the filter,
        // which rejects a zero resolution.
        ASSERT_EQ(filter->initialize(stage.get(), 0.0, NV_WARP_NEAREST, c.resolution[0] != 0.0 ? c.resolution : nullptr,
                                     c.snap, c.pixelAspect, true, kWarpLevelBias),
                  NV_SUCCESS);
        const NVIGeoCoord& grid = filter->getGeoCoord();
        const std::uint32_t width = filter->getWidth();
        const std::uint32_t height = filter->getHeight();
        // A requested resolution has to be kept exactly, whereas a derived one only has to have
        // the requested ratio: an aspect of 2.0 means pixels twice as wide as high.
        if (c.resolution[0] != 0.0) {
            EXPECT_EQ(grid.getXRes(), c.resolution[0]);
            EXPECT_EQ(grid.getYRes(), c.resolution[1]);
        } else {
            EXPECT_NEAR(grid.getXRes() / -grid.getYRes(), c.pixelAspect, 1e-9);
        }
        const double xStep = grid.getXRes();
        const double yStep = -grid.getYRes();
        // Moves from the centre of the first pixel to the grid's outer corner, which the checks
        // below are about. yStep is positive, so north is plus and south is minus.
        const double left = grid.getX() - xStep / 2.0;
        const double top = grid.getY() + yStep / 2.0;
        const double right = left + width * xStep;
        const double bottom = top - height * yStep;
        // Snapped edges are whole multiples of the pixel size: with a step of 0.002 an edge may
        // lie at 14.984 but not at 14.985.
        if (c.snap) {
            EXPECT_NEAR(left / xStep, std::round(left / xStep), 1e-6);
            EXPECT_NEAR(top / yStep, std::round(top / yStep), 1e-6);
            EXPECT_NEAR(right / xStep, std::round(right / xStep), 1e-6);
            EXPECT_NEAR(bottom / yStep, std::round(bottom / yStep), 1e-6);
        }
        std::ostringstream heightOption;
        heightOption << "-to RPC_HEIGHT=" << c.heightOffset;

        // The image's outer pixel edges, 50 points a side.
        std::ostringstream edges;
        // Every step adds one point to each of the four sides, top, bottom, left and right. With i
        // from 0 to 50 that makes 4 * 51 = 204 points, the corners occurring twice. The
        // coordinates are pixel edges, so they run up to 400 and 300 inclusive.
        for (int i = 0; i <= 50; ++i) {
            const double u = i / 50.0;
            edges << u * kWidth << " 0\n"
                  << u * kWidth << ' ' << kHeight << "\n0 " << u * kHeight << '\n'
                  << kWidth << ' ' << u * kHeight << '\n';
        }
        std::istringstream projected(NorvaneTest::runCommand(
            "printf '%s' " + NorvaneTest::shellQuote(edges.str()) + " | gdaltransform -output_xy -rpc " +
            heightOption.str() + " " + NorvaneTest::shellQuote(input)));
        // A millionth of a pixel absorbs the rounding of printed coordinates.
        const double slack = 1e-6 * xStep;
        // Starts inside out so that the first point sets all four bounds.
        GeoBounds reach{1e300, 1e300, -1e300, -1e300};
        double lon = 0.0;
        double lat = 0.0;
        int count = 0;
        while (projected >> lon >> lat) {
            ++count;
            reach.minX = std::min(reach.minX, lon);
            reach.maxX = std::max(reach.maxX, lon);
            reach.minY = std::min(reach.minY, lat);
            reach.maxY = std::max(reach.maxY, lat);
        }
        // Reading stops at the first text that is not a number, such as a message for a failed
        // point. The bounds mean nothing unless all points arrived, so this is fatal.
        ASSERT_EQ(count, 4 * 51);
        EXPECT_GE(reach.minX, left - slack);
        EXPECT_LE(reach.maxX, right + slack);
        EXPECT_GE(reach.minY, bottom - slack);
        EXPECT_LE(reach.maxY, top + slack);
        // Not a pixel more than needed on any side.
        EXPECT_LT(reach.minX, left + xStep);
        EXPECT_GT(reach.maxX, right - xStep);
        EXPECT_LT(reach.minY, bottom + yStep);
        EXPECT_GT(reach.maxY, top - yStep);

        // gdalwarp's own grid at our resolution (-tap when snapped).
        std::ostringstream resolution;
        // Enough digits for gdalwarp to receive the filter's exact pixel size; a rounded one would
        // shift the far edges of its grid.
        resolution.precision(17);
        resolution << "-tr " << xStep << ' ' << yStep << (c.snap ? " -tap" : "");
        const std::string suggested = dir_.path() + "/suggested.tif";
        ASSERT_TRUE(NorvaneTest::runShell("gdalwarp -q -overwrite -rpc " + heightOption.str() +
                                          " -t_srs EPSG:4326 -et 0 " + resolution.str() + " " +
                                          NorvaneTest::shellQuote(input) + " " + NorvaneTest::shellQuote(suggested)));
        GDALDatasetH theirs = GDALOpen(suggested.c_str(), GA_ReadOnly);
        ASSERT_NE(theirs, nullptr);
        double gt[6] = {};
        // The results are copied and the dataset closed before anything is asserted, because a
        // fatal assertion would return past GDALClose.
        const bool placed = GDALGetGeoTransform(theirs, gt) == CE_None;
        const int theirWidth = GDALGetRasterXSize(theirs);
        const int theirHeight = GDALGetRasterYSize(theirs);
        GDALClose(theirs);
        ASSERT_TRUE(placed);
        // GDAL's geotransform gives the outer corner of the first pixel, so it is compared with
        // left and top and not with the grid's origin.
        EXPECT_LE(std::fabs(gt[0] - left), xStep);
        EXPECT_LE(std::fabs(gt[3] - top), yStep);
        // The two programs may round a partial pixel at an edge differently, so the sizes may
        // differ by one.
        EXPECT_LE(std::abs(theirWidth - int(width)), 1) << theirWidth << " x " << theirHeight;
        EXPECT_LE(std::abs(theirHeight - int(height)), 1) << theirWidth << " x " << theirHeight;

        // gdalwarp on our grid gives our pixels.
        std::unique_ptr<NVISceneBuffer> ours;
        ASSERT_EQ(NorvaneTest::readInStrips(*filter, NVIScene(0, 0, width, height, 1.0), 16, ours), NV_SUCCESS);
        const std::string output = dir_.path() + "/gdalwarp.tif";
        ASSERT_TRUE(NorvaneTest::runShell("gdalwarp -q -overwrite -rpc " + heightOption.str() +
                                          " -t_srs EPSG:4326 -et 0 -r near " +
                                          NorvaneTest::gridOptions(grid, width, height) + " " +
                                          NorvaneTest::shellQuote(input) + " " + NorvaneTest::shellQuote(output)));
        NorvaneTest::RasterValues oracle;
        ASSERT_TRUE(NorvaneTest::readRaster(output, oracle));
        // The sizes have to match before a comparison of pixel by pixel makes sense.
        ASSERT_EQ(oracle.width, int(width));
        ASSERT_EQ(oracle.height, int(height));
        EXPECT_EQ(NorvaneTest::compare(*ours, oracle).equalShare, 1.0);
    }
}
