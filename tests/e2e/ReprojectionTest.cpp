// Black-box reprojection through the server: "/info" reports WGS 84 corners
// as gdalinfo does, "/decode" with a "crs" renders what gdalwarp puts on the
// same grid, and coordinate-system texts that name files or URLs are
// refused without being read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <nlohmann/json.hpp>

#include "georef/CoordinateSystemHelpers.h"
#include "HttpTestClient.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIGeoCoord.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;

// The side of the square tile the server returns. The gdalwarp command for the tile states 512
// literally in its -ts option, so the two must change together.
constexpr int kTile = 512;

// Returns what the command prints, or an empty string if it cannot be started. The exit status is
// dropped, so a failing command is noticed through its missing output.
std::string runOutput(const std::string& command)
{
    std::string out;
    // pclose is the deleter, so the pipe is closed on each return path; unique_ptr does not call
    // it for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, n);
    }
    return out;
}

// The bands of a raster as GDAL reads them, band after band.
struct Raster {
    int width = 0;
    int height = 0;
    int bands = 0;
    // Samples are stored band after band and row by row within a band, width * height * bands in
    // all.
    std::vector<double> values;
    // In GDAL's order: x origin, pixel width, row rotation, y origin, column rotation, pixel
    // height, the origin being the outer corner of the upper left pixel and not its centre.
    double geoTransform[6] = {};
    std::string wkt;
    // Bands, columns and rows count from 0 and are not checked. In a 600 x 500 raster, band 1,
    // column 2, row 3 is element (500 + 3) * 600 + 2 = 301802. The cast makes the whole product
    // std::size_t.
    double at(int b, int c, int r) const { return values[(std::size_t(b) * height + r) * width + c]; }
};

// Fills the raster and returns true only if every band was read. On a false result its contents
// are not to be used.
bool readRaster(const std::string& path, Raster& raster)
{
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) {
        return false;
    }
    raster.width = GDALGetRasterXSize(ds);
    raster.height = GDALGetRasterYSize(ds);
    raster.bands = GDALGetRasterCount(ds);
    // The result is not checked, because PNG replies without a placement are read through here as
    // well.
    GDALGetGeoTransform(ds, raster.geoTransform);
    // The text belongs to the dataset, so it is copied into the string before the dataset is
    // closed.
    raster.wkt = GDALGetProjectionRef(ds);
    raster.values.assign(std::size_t(raster.width) * raster.height * raster.bands, 0.0);
    bool ok = true;
    for (int b = 0; ok && b < raster.bands; ++b) {
        // Doubles hold 8-bit samples exactly, which is what lets the tests compare rasters with
        // ==.
        ok = GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, raster.width, raster.height,
                          raster.values.data() + std::size_t(b) * raster.width * raster.height, raster.width,
                          raster.height, GDT_Float64, 0, 0) == CE_None;
    }
    GDALClose(ds);
    return ok;
}

// Gives each test its own source image and its own worker, started in SetUp and stopped in
// TearDown. The tests request image_ from port_ and keep their output in dir_.
class ServedReprojection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A tiled 600 x 500 RGB GeoTIFF in UTM zone 33 north, 30 m pixels,
        // written by GDAL.
        const std::string pattern = dir_ / "pattern.png";
        // The fixed seed makes the pattern repeatable, and its varied content makes misplaced
        // pixels show up as differences.
        ASSERT_EQ(std::system(("convert -size 600x500 -seed 7 plasma:fractal -depth 8 PNG24:'" + pattern + "'").c_str()),
                  0);
        image_ = dir_ / "utm.tif";
        // The corners follow from the size: 600 * 30 = 18000 m takes 480000 to 498000, and 500 *
        // 30 = 15000 m takes 4100000 down to 4085000.
        ASSERT_EQ(std::system(("gdal_translate -q -of GTiff -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 "
                               "-a_srs EPSG:32633 -a_ullr 480000 4100000 498000 4085000 '" +
                               pattern + "' '" + image_ + "'")
                                  .c_str()),
                  0);
        port_ = findFreeLoopbackPort();
        worker_ = std::make_unique<RunningWorker>(
            std::vector<std::string>{"server", std::to_string(port_), "nope", "{}"});
        ASSERT_TRUE(waitForServer(port_));
    }

    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp has failed, possibly before the worker was
        // created, hence the check.
        if (worker_) {
            worker_->send(frame("quit"));
            EXPECT_EQ(worker_->wait().exitCode, 0);
        }
    }

    // Members are destroyed in reverse order of declaration, so the directory, declared first,
    // outlives the worker that uses files in it.
    TempDir dir_{"reproj"};
    std::string image_;
    std::uint16_t port_ = 0;
    std::unique_ptr<RunningWorker> worker_;
};

// Checks the corners against an independent reading of the same file by the gdalinfo program.
TEST_F(ServedReprojection, InfoReportsTheWGS84CornersGdalinfoReports)
{
    const HttpReply reply = httpGet(port_, "/info?image=" + urlEncode(image_));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json geo = nlohmann::json::parse(reply.body).at("geo");
    EXPECT_EQ(geo.at("crs").at("epsgcode"), 32633);
    const nlohmann::json ours = geo.at("wgs84bounds");

    // gdalinfo's ring runs upper left, lower left, lower right, upper right;
    // ours upper left, upper right, lower right, lower left.
    const nlohmann::json gdal = nlohmann::json::parse(runOutput("gdalinfo -json '" + image_ + "'"));
    const nlohmann::json ring = gdal.at("wgs84Extent").at("coordinates").at(0);
    // Entry i is the place in gdalinfo's ring of the server's corner i: the server's second
    // corner, upper right, is the ring's last, index 3.
    const int order[4] = {0, 3, 2, 1};
    ASSERT_EQ(ours.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The tolerance is in degrees; 1e-7 is about a centimetre on the ground, far below the 30
        // m pixel.
        EXPECT_NEAR(ours[i][0].get<double>(), ring[order[i]][0].get<double>(), 1e-7) << i;
        EXPECT_NEAR(ours[i][1].get<double>(), ring[order[i]][1].get<double>(), 1e-7) << i;
    }
}

// The same image as a lossless JP2 written by GDAL, placed by its GeoJP2 and
// GMLJP2 boxes: "/info" gives gdalinfo's CRS and WGS 84 corners, and a tile
// in EPSG:4326 holds the pixels the same request gives on the GeoTIFF.
TEST_F(ServedReprojection, GeoreferencedJp2IsPlacedAsItsGeoTiff)
{
    const std::string jp2 = dir_ / "utm.jp2";
    // Switching GDAL's side files off leaves the boxes inside the JP2 as the only carrier of the
    // placement. The reversible transform at full quality keeps the pixels exact, which the
    // comparison at the end of the test relies on.
    ASSERT_EQ(std::system(("GDAL_PAM_ENABLED=NO gdal_translate -q -of JP2OpenJPEG -co REVERSIBLE=YES "
                           "-co QUALITY=100 -co GeoJP2=YES -co GMLJP2=YES '" +
                           image_ + "' '" + jp2 + "'")
                              .c_str()),
              0);
    const HttpReply reply = httpGet(port_, "/info?image=" + urlEncode(jp2));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json geo = nlohmann::json::parse(reply.body).at("geo");
    EXPECT_EQ(geo.at("crs").at("epsgcode"), 32633);
    const nlohmann::json ours = geo.at("wgs84bounds");
    // Side files are off here too, so gdalinfo describes the JP2 from its own contents.
    const nlohmann::json gdal =
        nlohmann::json::parse(runOutput("GDAL_PAM_ENABLED=NO gdalinfo -json '" + jp2 + "'"));
    const nlohmann::json ring = gdal.at("wgs84Extent").at("coordinates").at(0);
    const int order[4] = {0, 3, 2, 1};
    ASSERT_EQ(ours.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ours[i][0].get<double>(), ring[order[i]][0].get<double>(), 1e-7) << i;
        EXPECT_NEAR(ours[i][1].get<double>(), ring[order[i]][1].get<double>(), 1e-7) << i;
    }

    // Both images get the same request, so only the source format differs. Nearest-neighbour
    // resampling copies source samples without blending them, so equal sources give equal tiles.
    const std::string request = "&crs=EPSG:4326&tile=0,0,0&resample=NEAREST&outputformat=png";
    const HttpReply fromJp2 = httpGet(port_, "/decode?image=" + urlEncode(jp2) + request);
    const HttpReply fromTiff = httpGet(port_, "/decode?image=" + urlEncode(image_) + request);
    ASSERT_EQ(fromJp2.status, 200) << fromJp2.body;
    ASSERT_EQ(fromTiff.status, 200) << fromTiff.body;
    std::ofstream(dir_ / "jp2-tile.png", std::ios::binary) << fromJp2.body;
    std::ofstream(dir_ / "tif-tile.png", std::ios::binary) << fromTiff.body;
    Raster a;
    Raster b;
    ASSERT_TRUE(readRaster(dir_ / "jp2-tile.png", a));
    ASSERT_TRUE(readRaster(dir_ / "tif-tile.png", b));
    // The sizes are compared first so that a wrong tile size is reported as such and not as
    // differing pixels.
    ASSERT_EQ(a.values.size(), b.values.size());
    EXPECT_TRUE(a.values == b.values);
}

// The tile's grid is computed in the test process with the warp filter's own size function, then
// gdalwarp is made to render exactly that grid. A difference in the tile thus points to the
// rendering, not to a different choice of grid.
TEST_F(ServedReprojection, DecodedTileIsWhatGdalwarpRenders)
{
    // The grid the worker derives, from the placement GDAL reads.
    Raster source;
    ASSERT_TRUE(readRaster(image_, source));
    // Looking up one file of GDAL's data directory gives the directory itself, which is then set
    // as GDAL_DATA for the coordinate systems used in this process.
    const char* data = CPLFindFile("gdal", "gdalvrt.xsd");
    ASSERT_NE(data, nullptr);
    CPLSetConfigOption("GDAL_DATA", std::filesystem::path(data).parent_path().c_str());
    const double* gt = source.geoTransform;
    // NVIGeoCoord takes the centre of the upper left pixel and GDAL gives its outer corner, so
    // half a pixel is added: 480000 + 15 = 480015 and 4100000 - 15 = 4099985. The two rotation
    // terms follow the pixel sizes.
    const Norvane::NVIGeoCoord placement(gt[0] + gt[1] / 2, gt[3] + gt[5] / 2, gt[1], gt[5], gt[2], gt[4],
                                         source.wkt.c_str());
    Norvane::NVIGeoCoord grid;
    // Only the destination system is set beforehand. The call below fills in the grid's origin and
    // pixel size, together with width and height.
    grid.setWKT(Norvane::kBuiltinWGS84WKT);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(Norvane::NVIGDALWarpFilter::guessOutputSize(source.width, source.height, placement, nullptr, grid,
                                                          false, 1.0, false, width, height),
              0u);
    // The reprojected image has to reach well into the tile, or the comparison below would rest on
    // few pixels.
    ASSERT_GT(width, 256u);
    ASSERT_GT(height, 256u);

    const HttpReply reply = httpGet(port_, "/decode?image=" + urlEncode(image_) +
                                               "&crs=EPSG:4326&tile=0,0,0&resample=NEAREST&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    const std::string decoded = dir_ / "tile.png";
    std::ofstream(decoded, std::ios::binary) << reply.body;
    Raster ours;
    ASSERT_TRUE(readRaster(decoded, ours));
    ASSERT_EQ(ours.width, kTile);
    ASSERT_EQ(ours.height, kTile);

    // gdalwarp on the tile's part of that grid.
    std::ostringstream extent;
    // Seventeen significant digits reproduce a double exactly, so gdalwarp gets the same grid. The
    // stream's default of six would move the edges.
    extent.precision(17);
    // This goes back from the pixel centre to its outer edge. The vertical step is negative, so
    // subtracting half of it moves ymax up.
    const double xmin = grid.getX() - grid.getXRes() / 2;
    const double ymax = grid.getY() - grid.getYRes() / 2;
    // The -te option takes xmin, ymin, xmax, ymax. Since the vertical step is negative, adding 512
    // of them to ymax gives the lower edge.
    extent << xmin << ' ' << ymax + kTile * grid.getYRes() << ' ' << xmin + kTile * grid.getXRes() << ' ' << ymax;
    const std::string warped = dir_ / "gdalwarp.tif";
    ASSERT_EQ(std::system(("gdalwarp -q -t_srs EPSG:4326 -r near -et 0.125 -te " + extent.str() + " -ts 512 512 '" +
                           image_ + "' '" + warped + "'")
                              .c_str()),
              0);
    Raster theirs;
    ASSERT_TRUE(readRaster(warped, theirs));

    // Inside the reprojected image only: beyond it the tile is padding.
    std::size_t equal = 0;
    std::size_t total = 0;
    for (int b = 0; b < 3; ++b) {
        // The reprojected image may be smaller than the tile in one direction or both, so each
        // count stops at the smaller of the two.
        for (int r = 0; r < int(std::min<std::uint32_t>(height, kTile)); ++r) {
            for (int c = 0; c < int(std::min<std::uint32_t>(width, kTile)); ++c) {
                // The comparison yields 0 or 1, so equal counts the matching samples, each band on
                // its own.
                equal += ours.at(b, c, r) == theirs.at(b, c, r);
                ++total;
            }
        }
    }
    // One sample in a hundred may differ: where a position falls close to the border between two
    // source pixels, a tiny difference in the transformation picks the other neighbour.
    EXPECT_GE(double(equal) / double(total), 0.99);
}

TEST_F(ServedReprojection, BoundsInTheTargetSystemAndAnyMagnification)
{
    // Bounds in longitude and latitude inside the image, rendered bilinear:
    // close to gdalwarp's rendering of the same bounds (the worker resamples
    // twice, onto the reprojected grid and then to the size asked for; a
    // shift by one pixel would differ by more than 20 on average).
    const std::string bounds = "14.82,36.90,14.92,36.98";
    // The bounds run west, south, east, north, as in gdalwarp's -te. The size keeps pixels square
    // in degrees: 0.10 / 200 and 0.08 / 160 are both 0.0005.
    HttpReply reply = httpGet(port_, "/decode?image=" + urlEncode(image_) + "&crs=EPSG:4326&bounds=" + bounds +
                                         "&size=200,160&resample=BILINEAR&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir_ / "bounds.png", std::ios::binary) << reply.body;
    Raster ours;
    ASSERT_TRUE(readRaster(dir_ / "bounds.png", ours));
    ASSERT_EQ(ours.width, 200);
    ASSERT_EQ(ours.height, 160);
    const std::string warped = dir_ / "bounds.tif";
    ASSERT_EQ(std::system(("gdalwarp -q -t_srs EPSG:4326 -r bilinear -te 14.82 36.90 14.92 36.98 -ts 200 160 '" +
                           image_ + "' '" + warped + "'")
                              .c_str()),
              0);
    Raster theirs;
    ASSERT_TRUE(readRaster(warped, theirs));
    double sum = 0.0;
    // This is the mean absolute difference over all samples. Both rasters must have the same size
    // and band count, as one index runs through both.
    for (std::size_t i = 0; i < ours.values.size(); ++i) {
        sum += std::fabs(ours.values[i] - theirs.values[i]);
    }
    EXPECT_LT(sum / double(ours.values.size()), 8.0);

    // A magnification that is no power of two.
    reply = httpGet(port_, "/decode?image=" + urlEncode(image_) + "&crs=EPSG:4326&mag=0.37&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir_ / "mag.png", std::ios::binary) << reply.body;
    Raster reduced;
    ASSERT_TRUE(readRaster(dir_ / "mag.png", reduced));
    // With a crs, "/info" gives the width of the reprojected image at full size, which is what the
    // magnification applies to.
    const nlohmann::json info = nlohmann::json::parse(
        httpGet(port_, "/info?image=" + urlEncode(image_) + "&crs=EPSG:4326").body);
    const double width = info.at("image").at("width").get<double>();
    // The tolerance of two pixels leaves room for rounding; a full-size width of 700 would give
    // 700 * 0.37 = 259.
    EXPECT_NEAR(reduced.width, std::ceil(width * 0.37), 2.0);
}

// Into the neighbouring UTM zone (same 30 m pixels): "/info" (snapped grid)
// and "/decode" (unsnapped) give the sizes gdalwarp suggests for that pixel
// size, and the decoded image keeps as many image pixels as gdalwarp's
// (the snapped grid used to lose rows at the top and bottom).
TEST_F(ServedReprojection, NeighbouringZoneKeepsTheWholeImage)
{
    // Warps the source into zone 34 with the fixed settings plus the options given, and returns
    // the result. EXPECT is used because a fatal assertion needs a function returning void; after
    // a failure the raster may be empty.
    auto gdalwarp = [&](const std::string& options, const std::string& name) {
        const std::string out = dir_ / name;
        EXPECT_EQ(std::system(("gdalwarp -q -overwrite -t_srs EPSG:32634 -r near -et 0.125 -tr 30 30 " + options +
                               " '" + image_ + "' '" + out + "'")
                                  .c_str()),
                  0);
        Raster raster;
        EXPECT_TRUE(readRaster(out, raster));
        return raster;
    };
    // Pixels where any band has data.
    auto covered = [](const Raster& raster) {
        // Pixels outside the warped image are filled with zero, so a pixel counts as covered when
        // one of its first three bands is not zero. Further bands are left out, as an alpha value
        // would count regardless of colour. Black pixels inside the image are missed in both
        // rasters alike.
        std::size_t n = 0;
        for (int r = 0; r < raster.height; ++r)
            for (int c = 0; c < raster.width; ++c) {
                bool any = false;
                for (int b = 0; b < std::min(raster.bands, 3); ++b)
                    any = any || raster.at(b, c, r) != 0.0;
                n += any;
            }
        return n;
    };

    const HttpReply info = httpGet(port_, "/info?image=" + urlEncode(image_) + "&crs=EPSG:32634");
    ASSERT_EQ(info.status, 200) << info.body;
    const nlohmann::json image = nlohmann::json::parse(info.body).at("image");
    // The -tap option aligns the edges to multiples of the 30 m pixel size, which is the
    // counterpart of the snapped grid.
    const Raster snapped = gdalwarp("-tap", "tap.tif");
    EXPECT_NEAR(image.at("width").get<double>(), snapped.width, 1.0);
    EXPECT_NEAR(image.at("height").get<double>(), snapped.height, 1.0);

    const HttpReply reply = httpGet(port_, "/decode?image=" + urlEncode(image_) +
                                               "&crs=EPSG:32634&mag=1&resample=NEAREST&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir_ / "zone34.png", std::ios::binary) << reply.body;
    Raster ours;
    ASSERT_TRUE(readRaster(dir_ / "zone34.png", ours));
    // Without -tap the grid starts at the edge of the reprojected image itself, so this result is
    // the counterpart of the decoded one.
    const Raster theirs = gdalwarp("", "zone34.tif");
    EXPECT_NEAR(ours.width, theirs.width, 1.0);
    EXPECT_NEAR(ours.height, theirs.height, 1.0);
    // No fewer image pixels than gdalwarp keeps.
    EXPECT_GE(double(covered(ours)), double(covered(theirs)) - 200.0);
}

// Runs the same warp as a job and not as a server request, over the whole image and not one tile,
// first to PNG and then to GeoTIFF.
TEST_F(ServedReprojection, TranscodeJobWritesTheWholeReprojectedImage)
{
    Raster source;
    ASSERT_TRUE(readRaster(image_, source));
    const char* data = CPLFindFile("gdal", "gdalvrt.xsd");
    ASSERT_NE(data, nullptr);
    CPLSetConfigOption("GDAL_DATA", std::filesystem::path(data).parent_path().c_str());
    const double* gt = source.geoTransform;
    const Norvane::NVIGeoCoord placement(gt[0] + gt[1] / 2, gt[3] + gt[5] / 2, gt[1], gt[5], gt[2], gt[4],
                                         source.wkt.c_str());
    Norvane::NVIGeoCoord grid;
    grid.setWKT(Norvane::kBuiltinWGS84WKT);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_EQ(Norvane::NVIGDALWarpFilter::guessOutputSize(source.width, source.height, placement, nullptr, grid,
                                                          false, 1.0, false, width, height),
              0u);

    const std::string output = dir_ / "job.png";
    const nlohmann::json job = {{"image", image_}, {"outputfile", output},  {"mag", 1},
                                {"crs", "EPSG:4326"}, {"resample", "NEAREST"}, {"outputformat", "png"}};
    const WorkerResult result = runWorker({"transcoder", "-"}, frame(job.dump()));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The output is a sequence of frames, and the last one tells how the job ended.
    const std::vector<std::string> frames = splitFrames(result.out);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(nlohmann::json::parse(frames.back()).at("type"), "success") << frames.back();
    Raster ours;
    ASSERT_TRUE(readRaster(output, ours));
    // The size must match the computed grid exactly; otherwise the sample by sample comparison
    // below would pair different places.
    ASSERT_EQ(ours.width, int(width));
    ASSERT_EQ(ours.height, int(height));

    std::ostringstream extent;
    extent.precision(17);
    const double xmin = grid.getX() - grid.getXRes() / 2;
    const double ymax = grid.getY() - grid.getYRes() / 2;
    // Multiplying by the negative vertical step converts the unsigned height to double first, so
    // the sum gives the lower edge without wrapping. The size is added to the same text, as the
    // command below passes it on whole.
    extent << xmin << ' ' << ymax + height * grid.getYRes() << ' ' << xmin + width * grid.getXRes() << ' ' << ymax
           << " -ts " << width << ' ' << height;
    const std::string warped = dir_ / "whole.tif";
    ASSERT_EQ(std::system(("gdalwarp -q -t_srs EPSG:4326 -r near -et 0.125 -te " + extent.str() + " '" + image_ +
                           "' '" + warped + "'")
                              .c_str()),
              0);
    Raster theirs;
    ASSERT_TRUE(readRaster(warped, theirs));
    std::size_t equal = 0;
    for (std::size_t i = 0; i < ours.values.size(); ++i) {
        equal += ours.values[i] == theirs.values[i];
    }
    // At most one sample in a thousand may differ, counted over the whole image with no padding to
    // leave out.
    EXPECT_GE(double(equal) / double(ours.values.size()), 0.999);

    // Written as GeoTIFF, the output carries the destination system.
    const std::string geotiff = dir_ / "job.tif";
    // The job is copied and only its destination and format are changed, so both outputs hold the
    // same rendering and their samples can be compared exactly.
    nlohmann::json tiffJob = job;
    tiffJob["outputfile"] = geotiff;
    tiffJob["outputformat"] = "tiff";
    const WorkerResult tiffResult = runWorker({"transcoder", "-"}, frame(tiffJob.dump()));
    ASSERT_EQ(tiffResult.exitCode, 0) << tiffResult.err;
    const nlohmann::json info = nlohmann::json::parse(runOutput("gdalinfo -json '" + geotiff + "'"));
    const std::string written = info.at("coordinateSystem").at("wkt").get<std::string>();
    // The program looks up the EPSG code for the system stored in the file, so the check does not
    // depend on how the WKT is worded.
    EXPECT_NE(runOutput("gdalsrsinfo -e '" + geotiff + "'").find("EPSG:4326"), std::string::npos) << written;
    EXPECT_EQ(info.at("size"), nlohmann::json::array({width, height}));
    Raster tiff;
    ASSERT_TRUE(readRaster(geotiff, tiff));
    EXPECT_TRUE(tiff.values == ours.values);
    // GDAL reports the outer corner of the upper left pixel, so the expected values are xmin and
    // ymax and not the pixel centre held by the grid.
    EXPECT_NEAR(tiff.geoTransform[0], xmin, 1e-9);
    EXPECT_NEAR(tiff.geoTransform[3], ymax, 1e-9);
}

TEST_F(ServedReprojection, CoordinateSystemsNamingFilesOrURLsAreRefused)
{
    // A file that holds a valid coordinate system: naming it must not read it.
    const std::string wktFile = dir_ / "wgs84.wkt";
    // The content is a usable system on purpose: a worker that read the file could carry out the
    // request, and the expected status 400 would then not come back.
    std::ofstream(wktFile) << Norvane::kBuiltinWGS84WKT;

    // A listener that would see any attempt to fetch a URL.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed structure leaves the port at 0, which lets the system pick a free one. Binding to
    // loopback keeps the listener reachable from this machine only.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes incoming connections and queues them without accept being
    // called, so an attempt made during the requests below is still there to be found afterwards.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // Reads back the port the system chose, which the URL needs; it is in network byte order,
    // hence ntohs.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/wgs84.wkt";

    // The four texts are a bare path, an http URL, a file URL and a PROJ init string naming the
    // file. Each is sent to both endpoints, and the checks do not stop at the first failure.
    for (const std::string& crs : {wktFile, url, "file://" + wktFile, "+init=" + wktFile + ":4326"}) {
        SCOPED_TRACE(crs);
        for (const char* endpoint : {"/decode", "/info"}) {
            const HttpReply reply = httpGet(port_, std::string(endpoint) + "?image=" + urlEncode(image_) +
                                                       "&crs=" + urlEncode(crs) + "&tile=0,0,0&outputformat=png");
            EXPECT_EQ(reply.status, 400) << endpoint;
            EXPECT_NE(reply.body.find("the destination crs is not supported"), std::string::npos) << reply.body;
        }
    }
    // Without this, accept would wait forever on the empty queue that is the expected outcome. In
    // non-blocking mode it returns a negative value at once, and it is called only after the last
    // request has been answered.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the worker connected to the URL";
    ::close(listener);
}

} // namespace
