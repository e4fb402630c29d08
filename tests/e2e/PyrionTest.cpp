// Pyrion files end to end: the worker renders container files written from
// chosen coefficients, and ImageMagick reads its PNG output back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>
#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>

#include "../pyrion/PlacedQV4Fixture.h"
#include "../pyrion/PyrionFileFixture.h"
#include "georef/GeoTIFFKeys.h"
#include "HttpTestClient.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::Band;
using Norvane::test::findFreeLoopbackPort;
using Norvane::test::fixtureImage;
using Norvane::test::fixturePixels;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;
using Norvane::test::writeFixtureFile;

// Interleaved RGB of three planes, in the plane order given.
std::string expectedRgb(const Band* planes[3], int x0, int y0, int w, int h)
{
    // Samples go out row by row with the three planes interleaved per pixel, so the result holds w
    // * h * 3 bytes and can be compared directly with decoded RGB samples. The window must lie
    // inside each plane, since nothing is clipped here: 40, 8, 512, 512 ends at column 551 and row
    // 519 of a 600 x 520 image.
    std::string out;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            for (int b = 0; b < 3; ++b) {
                out.push_back(static_cast<char>((*planes[b])[y][x]));
            }
        }
    }
    return out;
}

// Standard output of a command.
std::string commandOutput(const std::string& command)
{
    // The command's exit status is not reported. A command that cannot be started or prints
    // nothing gives an empty string, which the JSON parser then rejects with an exception.
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            // The buffer is not null-terminated, so exactly the n bytes read are appended.
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    return output;
}

} // namespace

// A QV4 file whose metadata names its coordinate system only through GeoTIFF
// keys is described by "/info" as GDAL describes the same image as a
// GeoTIFF: system, corners in its own units and in WGS 84.
TEST(PyrionServer, InfoTakesTheSystemOfGeoTIFFKeysLikeGDAL)
{
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    TempDir dir("pyrion");
    const std::string file = dir / "keys.qv4";
    Norvane::NVIGeoCoord placement;
    // The position is the centre of the upper left pixel: with 10 m pixels and a corner at 500000,
    // 4000000 that is 500005, 3999995. The negative vertical step means rows run southwards. No
    // coordinate system is set here; the callback below supplies it through the keys.
    placement.set(500005.0, 3999995.0, 10.0, -10.0, 0.0, 0.0);
    ASSERT_EQ(Norvane::test::writePlacedQV4(file, 64, 48, placement,
                                            [](Norvane::NVIMetadataDatabase& database) {
                                                OGRSpatialReference srs;
                                                srs.importFromEPSG(32633);
                                                // exportToWkt allocates the text, and the caller
                                                // owns it until CPLFree. The keys have to be written
                                                // before that.
                                                char* wkt = nullptr;
                                                srs.exportToWkt(&wkt);
                                                EXPECT_EQ(Norvane::wktToGeoTIFFMetadata(wkt, database), 0u);
                                                CPLFree(wkt);
                                            }),
              0u);
    const std::string tiff = dir / "same.tif";
    // The reference TIFF covers the same ground given by its outer edges: 64 * 10 = 640 m
    // eastwards and 48 * 10 = 480 m southwards, hence 500640 and 3999520. Its pixel values play no
    // part, only its size and placement are read.
    ASSERT_EQ(std::system(("convert -size 64x48 xc:gray PNG24:'" + (dir / "grey.png") + "' && gdal_translate -q "
                           "-a_srs EPSG:32633 -a_ullr 500000 4000000 500640 3999520 '" + (dir / "grey.png") + "' '" +
                           tiff + "'")
                              .c_str()),
              0);
    const nlohmann::json gdal = nlohmann::json::parse(commandOutput("gdalinfo -json '" + tiff + "'"));

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(file));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    ASSERT_TRUE(info.contains("geo") && info["geo"].contains("crs")) << reply.body;
    EXPECT_EQ(info["geo"]["crs"]["epsgcode"], 32633);
    // The two systems are parsed and compared as objects, because equal systems can be written as
    // different WKT texts.
    OGRSpatialReference ours;
    OGRSpatialReference theirs;
    ASSERT_EQ(ours.importFromWkt(info["geo"]["crs"]["wkt"].get<std::string>().c_str()), OGRERR_NONE);
    ASSERT_EQ(theirs.importFromWkt(gdal["coordinateSystem"]["wkt"].get<std::string>().c_str()), OGRERR_NONE);
    EXPECT_TRUE(ours.IsSame(&theirs));

    // Corners: upper left, upper right, lower right, lower left.
    const auto& corners = gdal["cornerCoordinates"];
    // These pointers refer into the parsed gdal document, which must stay alive and unchanged
    // through the loop below.
    const nlohmann::json* native[4] = {&corners["upperLeft"], &corners["upperRight"], &corners["lowerRight"],
                                       &corners["lowerLeft"]};
    // GDAL's outline runs upper left, lower left, lower right, upper right.
    const auto& outline = gdal["wgs84Extent"]["coordinates"][0];
    // Indices 0, 3, 2, 1 walk GDAL's ring the other way round, so entry i names the same corner
    // here, in the native list and in the reply.
    const nlohmann::json* wgs84[4] = {&outline[0], &outline[3], &outline[2], &outline[1]};
    ASSERT_TRUE(info["geo"].contains("wgs84bounds")) << reply.body;
    for (int i = 0; i < 4; ++i) {
        for (int axis = 0; axis < 2; ++axis) {
            // The native corners are in metres and the WGS 84 ones in degrees, hence separate
            // tolerances; 1e-7 degrees is about a centimetre on the ground.
            EXPECT_NEAR(info["geo"]["nativebounds"][i][axis].get<double>(), (*native[i])[axis].get<double>(), 1e-6)
                << "corner " << i;
            EXPECT_NEAR(info["geo"]["wgs84bounds"][i][axis].get<double>(), (*wgs84[i])[axis].get<double>(), 1e-7)
                << "corner " << i;
        }
    }
    // The quit message has to go out before the wait, as the server would otherwise keep running.
    // A zero exit code shows that it ended in order.
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// Each reply is compared sample for sample with planes computed from the fixture itself, so the
// expected pixels do not come from the worker: the whole image, an offset window, three reduced
// levels and a changed band order.
TEST(PyrionServer, InfoAndDecodeOfAFixtureFile)
{
    TempDir dir("pyrion");
    auto image = fixtureImage(600, 520, 3, 3, 91);
    const std::string file = dir / "image.qv4";
    writeFixtureFile(file, {{image.get(), 0}});

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));

    HttpReply reply = httpGet(port, "/info?image=" + urlEncode(file));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["width"], 600);
    EXPECT_EQ(info["image"]["height"], 520);
    EXPECT_EQ(info["image"]["numberofbands"], 3);
    EXPECT_EQ(info["image"]["inputformat"], "QV4");

    // Level 0 is full size. These planes serve the whole image, the window and the swapped bands,
    // so they must outlive the pointer arrays that refer to them.
    const Band p0 = fixturePixels(*image, 0, 0);
    const Band p1 = fixturePixels(*image, 1, 0);
    const Band p2 = fixturePixels(*image, 2, 0);
    const Band* rgb[3] = {&p0, &p1, &p2};
    reply = httpGet(port, "/decode?image=" + urlEncode(file) + "&mag=1&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(dir / "whole.png", std::ios::binary) << reply.body;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which hold 600 *
    // 520 * 3 = 936000 bytes each.
    EXPECT_TRUE(rgbSamples(dir / "whole.png") == expectedRgb(rgb, 0, 0, 600, 520));

    // A 512 x 512 window at full size, and the whole image at every level.
    reply = httpGet(port, "/decode?image=" + urlEncode(file) + "&scene=" + urlEncode("40,8,512,512,1") +
                              "&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "tile.png", std::ios::binary) << reply.body;
    // The expected window starts at column 40 and row 8, the first two numbers of the scene,
    // followed there by its size and magnification.
    EXPECT_TRUE(rgbSamples(dir / "tile.png") == expectedRgb(rgb, 40, 8, 512, 512));
    for (int level = 1; level <= 3; ++level) {
        const Band l0 = fixturePixels(*image, 0, level);
        const Band l1 = fixturePixels(*image, 1, level);
        const Band l2 = fixturePixels(*image, 2, level);
        const Band* planes[3] = {&l0, &l1, &l2};
        // The size is taken from the reference plane of that level, so the request and the
        // expected pixels cannot disagree about it.
        const int w = static_cast<int>(l0[0].size());
        const int h = static_cast<int>(l0.size());
        // The scene's width and height count pixels of the reduced level. Its magnification is 1 /
        // 2^level, so 0.5, 0.25 and 0.125, which std::to_string writes exactly with its six
        // decimals.
        const std::string scene = "0,0," + std::to_string(w) + "," + std::to_string(h) + "," +
                                  std::to_string(1.0 / (1 << level));
        reply = httpGet(port, "/decode?image=" + urlEncode(file) + "&scene=" + urlEncode(scene) + "&outputformat=png");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string out = dir / ("level" + std::to_string(level) + ".png");
        std::ofstream(out, std::ios::binary) << reply.body;
        EXPECT_TRUE(rgbSamples(out) == expectedRgb(planes, 0, 0, w, h)) << "level " << level;
    }

    // Bands in another order.
    reply = httpGet(port, "/decode?image=" + urlEncode(file) + "&mag=1&bandmap=" + urlEncode("2,1,0") +
                              "&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "swapped.png", std::ios::binary) << reply.body;
    // The first band requested becomes red, so "2,1,0" puts plane 2 first and plane 0 last.
    const Band* swapped[3] = {&p2, &p1, &p0};
    EXPECT_TRUE(rgbSamples(dir / "swapped.png") == expectedRgb(swapped, 0, 0, 600, 520));
}

namespace {

// The 16-bit grey samples of an image as ImageMagick decodes them (PGM is
// big-endian); empty when convert could not be run.
std::vector<std::uint16_t> greySamples16(const std::string& path)
{
    // The whole PGM is collected first, since a read may end in the middle of the header or
    // between the two bytes of a sample.
    std::string bytes;
    if (std::FILE* pipe = ::popen(("convert '" + path + "' -depth 16 pgm:- 2>/dev/null").c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            bytes.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // "P5", width, height, maxval, each followed by one white-space byte.
    std::size_t pos = 0;
    // Each turn moves past one delimiter: for "P5\n120 90\n65535\n" pos becomes 3, 7, 10 and 16,
    // the first sample byte. It must stop after four fields, because sample bytes may themselves
    // equal a space or a newline. With empty input the loop does not run.
    for (int field = 0; field < 4 && pos < bytes.size(); ++field) {
        pos = bytes.find_first_of(" \n", pos);
        pos = pos == std::string::npos ? bytes.size() : pos + 1;
    }
    std::vector<std::uint16_t> out;
    for (; pos + 1 < bytes.size(); pos += 2) {
        // The casts to unsigned char prevent sign extension where char is signed. The bytes 04 B0
        // give 4 * 256 + 176 = 1200; taken as a signed value, B0 would overwrite the high byte.
        out.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[pos]) << 8) |
                                                 static_cast<unsigned char>(bytes[pos + 1])));
    }
    return out;
}

} // namespace

// A 16-bit source that uses its type's range is written with the range its
// pixels actually span, and that range is what the file is rendered with.
TEST(PyrionServer, SixteenBitOutputCarriesItsMeasuredRange)
{
    TempDir dir("pyrion16");
    constexpr int kWidth = 120;
    constexpr int kHeight = 90;
    std::vector<std::uint16_t> samples;
    {
        // The inner block closes the stream at its end, so the file is complete on disk before
        // gdal_translate opens it.
        std::ofstream pgm(dir / "in.pgm", std::ios::binary);
        pgm << "P5\n" << kWidth << " " << kHeight << "\n65535\n";
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // Values stay within 1200 to 4000, far narrower than the maxval of 65535. Both
                // ends occur: x = 0, y = 0 gives 1200, and x = 20, y = 60 gives 1060 + 1740 =
                // 2800, hence 4000.
                const auto v = static_cast<std::uint16_t>(1200 + (x * 53 + y * 29) % 2801);
                samples.push_back(v);
                // A PGM with a maxval above 255 stores two bytes per sample, the high one first.
                pgm.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xFF));
            }
        }
    }
    ASSERT_EQ(std::system(("gdal_translate -q -of GTiff '" + (dir / "in.pgm") + "' '" + (dir / "in.tif") + "'").c_str()),
              0);
    // Both results are iterators into samples, so the vector must not grow from here on.
    const auto [lowest, highest] = std::minmax_element(samples.begin(), samples.end());

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    // Lossless compression is needed for the comparison below, which expects the stored samples
    // and their extremes to be those of the source.
    HttpReply reply =
        httpGet(port, "/decode?image=" + urlEncode(dir / "in.tif") + "&mag=1&outputformat=pyrion&cr=lossless");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string file = dir / "out.qv4";
    std::ofstream(file, std::ios::binary) << reply.body;

    reply = httpGet(port, "/info?image=" + urlEncode(file));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["datatype"], "UINT16");
    EXPECT_EQ(info["image"]["numberofbands"], 1);
    // Measuring the pixels does not count as changing them.
    EXPECT_EQ(info["image"]["compressionratio"], "lossless");

    // Rendered as 16-bit PNG, the file's measured range is stretched over
    // the whole 16 bits; the source, whose range is the type's, comes out
    // as it is.
    for (const char* image : {"out.qv4", "in.tif"}) {
        SCOPED_TRACE(image);
        reply = httpGet(port, "/decode?image=" + urlEncode(dir / image) + "&mag=1&outputformat=png");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string png = dir / (std::string(image) + ".png");
        std::ofstream(png, std::ios::binary) << reply.body;
        const std::vector<std::uint16_t> out = greySamples16(png);
        // The sizes must agree before the loop indexes both vectors. An empty result from a failed
        // convert stops the test here.
        ASSERT_EQ(out.size(), samples.size());
        const bool measured = std::string(image) == "out.qv4";
        const double low = measured ? *lowest : 0.0;
        const double high = measured ? *highest : 65535.0;
        double worst = 0.0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The range is mapped linearly onto 0 to 65535 and rounded half up. For out.qv4 a
            // sample of 2600 gives 1400 * 65535 / 2800 + 0.5 = 32768. For in.tif low is 0 and high
            // 65535, so the formula returns the sample itself.
            const double expected = std::floor((samples[i] - low) * 65535.0 / (high - low) + 0.5);
            worst = std::max(worst, std::abs(out[i] - expected));
        }
        // One step of 65535 is allowed for rounding. Only the largest error is checked, so a
        // failure gives one message and not one for each pixel.
        EXPECT_LE(worst, 1.0);
    }
}

namespace {

// Every band of a raster as GDAL reads it, as 16-bit values; empty when GDAL
// cannot open it.
std::vector<std::vector<std::uint16_t>> gdalBands(const std::string& path)
{
    std::vector<std::vector<std::uint16_t>> bands;
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) {
        return bands;
    }
    const int width = GDALGetRasterXSize(dataset);
    const int height = GDALGetRasterYSize(dataset);
    // GDAL numbers bands from 1, while the returned vector starts at 0.
    for (int b = 1; b <= GDALGetRasterCount(dataset); ++b) {
        std::vector<std::uint16_t> band(static_cast<std::size_t>(width) * height);
        // GDAL converts to 16 bits while reading, so 8-bit and 16-bit rasters share one buffer
        // type, and byte values keep their numbers.
        if (GDALRasterIO(GDALGetRasterBand(dataset, b), GF_Read, 0, 0, width, height, band.data(), width, height,
                         GDT_UInt16, 0, 0) != CE_None) {
            // A band that fails to read stays in the list as an empty vector, so later bands keep
            // their index.
            band.clear();
        }
        bands.push_back(std::move(band));
    }
    GDALClose(dataset);
    return bands;
}

// A band-interleaved TIFF of GDAL's making with a distinct pattern in every
// band; GDAL writes any band count as min-is-black with extra samples, the
// first of them alpha when asked.
bool writeMultibandTiff(const std::string& path, int bands, GDALDataType type, bool alpha)
{
    constexpr int kWidth = 61;
    constexpr int kHeight = 37;
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    // CSLSetNameValue creates the list when given null and may move it when adding, so its result
    // has to be assigned back each time. The list belongs to this function and is freed after
    // GDALCreate has used it.
    char** options = CSLSetNameValue(nullptr, "PHOTOMETRIC", "MINISBLACK");
    options = CSLSetNameValue(options, "ALPHA", alpha ? "YES" : "NO");
    GDALDatasetH dataset = driver ? GDALCreate(driver, path.c_str(), kWidth, kHeight, bands, type, options) : nullptr;
    CSLDestroy(options);
    if (!dataset) {
        return false;
    }
    bool ok = true;
    for (int b = 0; b < bands; ++b) {
        std::vector<std::uint16_t> samples(kWidth * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // The band number enters both as an offset and as a factor, so bands differ by
                // more than a constant. For b = 1, x = 2, y = 3 the sum is 14 + 39 + 977 + 24 =
                // 1054, stored as 1054 % 256 = 30 in 8 bits or 1054 * 37 = 38998 in 16.
                const unsigned v = static_cast<unsigned>(x * 7 + y * 13 + b * 977 + (x * y * (b + 3)) % 51);
                samples[y * kWidth + x] = static_cast<std::uint16_t>(type == GDT_Byte ? v % 256 : (v * 37) % 65536);
            }
        }
        // The buffer holds 16-bit values for both types and GDAL narrows them for a byte raster.
        // The reduction modulo 256 above keeps them in range, so none is clamped.
        ok = ok && GDALRasterIO(GDALGetRasterBand(dataset, b + 1), GF_Write, 0, 0, kWidth, kHeight, samples.data(),
                                kWidth, kHeight, GDT_UInt16, 0, 0) == CE_None;
    }
    // Closing writes out what GDAL still holds in memory, so it must come before the worker opens
    // the file.
    GDALClose(dataset);
    return ok;
}

} // namespace

// Multiband rasters (GDAL's min-is-black with extra samples, which "/info"
// calls multispectral) written to lossless Pyrion and rendered back as TIFF
// hold the source's samples in every band.
TEST(PyrionServer, MultibandTiffRoundTripsExactly)
{
    // Drivers must be registered in this process before the helpers above can create or open a
    // raster.
    GDALAllRegister();
    TempDir dir("pyrionbands");
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    for (const int bands : {3, 5, 7}) {
        for (const GDALDataType type : {GDT_Byte, GDT_UInt16}) {
            for (const bool alpha : {false, true}) {
                // The name keeps the twelve combinations apart on disk and in failure messages:
                // five 16-bit bands with alpha become "5-16a".
                const std::string name = std::to_string(bands) + (type == GDT_Byte ? "-8" : "-16") + (alpha ? "a" : "");
                SCOPED_TRACE(name);
                const std::string source = dir / (name + ".tif");
                ASSERT_TRUE(writeMultibandTiff(source, bands, type, alpha));
                HttpReply reply = httpGet(port, "/decode?image=" + urlEncode(source) +
                                                    "&mag=1&outputformat=pyrion&cr=lossless");
                ASSERT_EQ(reply.status, 200) << reply.body;
                const std::string file = dir / (name + ".qv4");
                std::ofstream(file, std::ios::binary) << reply.body;
                // The file's measured range is not stretched over the type's.
                reply = httpGet(port, "/decode?image=" + urlEncode(file) +
                                          "&mag=1&outputformat=tiff&applydynamicrange=false");
                ASSERT_EQ(reply.status, 200) << reply.body;
                const std::string back = dir / (name + "-back.tif");
                std::ofstream(back, std::ios::binary) << reply.body;
                const auto expected = gdalBands(source);
                const auto actual = gdalBands(back);
                // The alpha band is one of the requested bands, not an addition, so the count is
                // the same with and without it. Both counts are asserted before the loop indexes
                // the lists.
                ASSERT_EQ(expected.size(), static_cast<std::size_t>(bands));
                ASSERT_EQ(actual.size(), expected.size());
                for (int b = 0; b < bands; ++b) {
                    EXPECT_TRUE(actual[b] == expected[b]) << "band " << b;
                }
            }
        }
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}
