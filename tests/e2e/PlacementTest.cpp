// Black-box placement of georeferenced images, rotated ones included: the
// corners "/info" reports are those GDAL computes from the file, and a
// transcode to GeoTIFF keeps GDAL's geotransform, whether the placement
// came from GeoTIFF tags, a world file or a GDAL side file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <nlohmann/json.hpp>

#include "HttpTestClient.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;

using GeoTransform = std::array<double, 6>;

// A 37 x 29 grey image with the geotransform, written by GDAL's driver; a
// PNG gets its placement from the side file GDAL writes, or from a world
// file when asked (the side file then removed).
bool writeImage(const std::string& path, const char* driverName, const GeoTransform& gt, bool worldFile)
{
    GDALAllRegister();
    GDALDriverH memory = GDALGetDriverByName("MEM");
    GDALDatasetH source = GDALCreate(memory, "", 37, 29, 1, GDT_Byte, nullptr);
    if (!source) {
        return false;
    }
    std::vector<unsigned char> pixels(37 * 29);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i * 7);
    }
    bool ok = GDALRasterIO(GDALGetRasterBand(source, 1), GF_Write, 0, 0, 37, 29, pixels.data(), 37, 29, GDT_Byte, 0,
                           0) == CE_None;
    GeoTransform copy = gt;
    ok = ok && GDALSetGeoTransform(source, copy.data()) == CE_None;
    ok = ok && GDALSetProjection(source, "EPSG:32633") == CE_None;
    const char* options[] = {"WORLDFILE=YES", nullptr};
    GDALDatasetH written = ok ? GDALCreateCopy(GDALGetDriverByName(driverName), path.c_str(), source, FALSE,
                                               worldFile ? const_cast<char**>(options) : nullptr, nullptr, nullptr)
                              : nullptr;
    GDALClose(source);
    if (!written) {
        return false;
    }
    GDALClose(written);
    if (worldFile) {
        std::remove((path + ".aux.xml").c_str());
        // GDAL's JPEG driver names its world file .wld; the worker looks for
        // the name made from the suffix (.jgw for .jpg).
        const std::string base = path.substr(0, path.rfind('.'));
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".jpg") == 0) {
            std::rename((base + ".wld").c_str(), (base + ".jgw").c_str());
        }
    }
    return true;
}

bool readGeoTransform(const std::string& path, GeoTransform& gt)
{
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) {
        return false;
    }
    const bool ok = GDALGetGeoTransform(ds, gt.data()) == CE_None;
    GDALClose(ds);
    return ok;
}

TEST(Placement, CornersAndGeoTIFFOutputFollowGDALsGeotransform)
{
    struct Case {
        const char* name;
        const char* driver;
        bool worldFile;
        GeoTransform gt;
    };
    const GeoTransform northUp = {500000, 10, 0, 4000000, 0, -10};
    const GeoTransform rotated = {500000, 8.66, 5, 4000000, 5, -8.66};
    const std::vector<Case> cases = {
        {"north-up.tif", "GTiff", false, northUp},  {"rotated.tif", "GTiff", false, rotated},
        {"rotated-world.png", "PNG", true, rotated}, {"rotated-aux.png", "PNG", false, rotated},
        {"rotated-world.jpg", "JPEG", true, rotated},
    };
    TempDir dir("placement");
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir / c.name;
        ASSERT_TRUE(writeImage(image, c.driver, c.gt, c.worldFile));
        GeoTransform gt{};
        ASSERT_TRUE(readGeoTransform(image, gt));

        const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(image));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const nlohmann::json info = nlohmann::json::parse(reply.body);
        ASSERT_TRUE(info.contains("geo")) << reply.body;
        const nlohmann::json bounds = info.at("geo").at("nativebounds");
        const double corners[4][2] = {{0, 0}, {37, 0}, {37, 29}, {0, 29}};
        ASSERT_EQ(bounds.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const double x = gt[0] + corners[i][0] * gt[1] + corners[i][1] * gt[2];
            const double y = gt[3] + corners[i][0] * gt[4] + corners[i][1] * gt[5];
            EXPECT_NEAR(bounds[i][0].get<double>(), x, 1e-6) << "corner " << i;
            EXPECT_NEAR(bounds[i][1].get<double>(), y, 1e-6) << "corner " << i;
        }

        const std::string out = dir / (std::string(c.name) + ".out.tif");
        const nlohmann::json job = {{"image", image}, {"outputfile", out}, {"mag", 1}, {"outputformat", "tiff"}};
        const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
        ASSERT_EQ(r.exitCode, 0) << r.out;
        GeoTransform written{};
        ASSERT_TRUE(readGeoTransform(out, written));
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(written[i], gt[i], 1e-6) << "term " << i;
        }
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// An image with a coordinate system but no geotransform (a sensor-model
// image whose side file names WGS 84) has no placement to report.
TEST(Placement, ACoordinateSystemAloneIsNoPlacement)
{
    TempDir dir("placement-srs");
    const std::string image = dir / "srs-only.png";
    ASSERT_TRUE(writeImage(image, "PNG", {0, 1, 0, 0, 0, -1}, false));
    std::ofstream(image + ".aux.xml") << "<PAMDataset>\n<SRS>EPSG:4326</SRS>\n</PAMDataset>\n";
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(image));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_TRUE(info.contains("image")) << reply.body;
    EXPECT_FALSE(info.contains("geo")) << reply.body;
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

} // namespace
