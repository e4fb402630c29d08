/*
 * Checks the mapping between pixels and geographic coordinates, and the world files that carry it
 * beside an image. The first tests work on NVIGeoCoord values in memory: transforms, change of
 * magnification, scenes and equality. The rest derive world-file names, then read and write such
 * files in a temporary folder, from a memory stream and, where the GDAL tools are installed,
 * through another program. The image named in a lookup need not exist, because its path serves to
 * find the neighbouring world file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../foundation/TestTempFolder.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIOMemStream.h"

namespace Norvane {
namespace {

// A file that cannot be opened gives an empty string, so a missing file appears as a failed
// comparison in the test.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// text is on file before the next call reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(GeoCoord, TransformsAndMagnification) {
    const NVIGeoCoord plain;
    double x = 0, y = 0;
    // The default placement has its origin at 0, 0 and a resolution of 1 by -1: rows grow
    // downwards, so row 20 lies at y = -20.
    plain.pixelToGeo(10, 20, 1.0, x, y);
    EXPECT_EQ(x, 10.0);
    EXPECT_EQ(y, -20.0);

    const NVIGeoCoord g(100, 200, 1, -1, 0, 0);
    // The origin is the centre of the first pixel, not its corner. At half size a pixel spans 2 by
    // 2 old ones, so its centre moves by half an old pixel: 100 + 0.5 and 200 - 0.5.
    const NVIGeoCoord half = g.getAtMagnification(0.5, 0.5);
    EXPECT_EQ(half.getX(), 100.5);
    EXPECT_EQ(half.getY(), 199.5);
    EXPECT_EQ(half.getXRes(), 2.0);
    EXPECT_EQ(half.getYRes(), -2.0);

    // With rotation, both axes contribute to x and to y, so the way back has to invert a 2 by 2
    // matrix. Its determinant here is 2 * -3 - 0.5 * 0.25 = -6.125, and the division explains the
    // tolerance in the comparisons.
    const NVIGeoCoord rotated(500, 900, 2, -3, 0.5, 0.25, "WKT");
    double col = 0, row = 0;
    rotated.pixelToGeo(7, 11, 0.5, x, y);
    ASSERT_EQ(rotated.geoToPixel(x, y, 0.5, col, row), NV_SUCCESS);
    EXPECT_NEAR(col, 7, 1e-9);
    EXPECT_NEAR(row, 11, 1e-9);
    rotated.pixelToGeoCentered(7, 11, 0.25, x, y);
    ASSERT_EQ(rotated.geoToPixelCentered(x, y, 0.25, col, row), NV_SUCCESS);
    EXPECT_NEAR(col, 7, 1e-9);
    EXPECT_TRUE(rotated.isNonNorthUp());
    EXPECT_FALSE(g.isNonNorthUp());

    // The determinant is 1 * 2 - 1 * 2 = 0, so there is no way back from a position to a pixel.
    // The column keeps its -5, showing that a failure leaves it untouched.
    const NVIGeoCoord singular(0, 0, 1, 2, 1, 2);
    col = row = -5;
    EXPECT_EQ(singular.geoToPixel(1, 1, 1.0, col, row), NV_FAILURE);
    EXPECT_EQ(col, -5);

    // The scene's own pixels: rounded upper-left (3, 2) at magnification 0.5.
    const NVIGeoCoord scene = g.getForScene(NVIScene(2.6, 1.5, 10, 10, 0.5));
    // The start is the origin at half size found above, and a scene pixel covers 2 units: 100.5 +
    // 6 = 106.5 and 199.5 - 4 = 195.5.
    EXPECT_EQ(scene.getX(), 100.5 + 3 * 2);
    EXPECT_EQ(scene.getY(), 199.5 - 2 * 2);
    EXPECT_STREQ(rotated.getForScene(NVIScene(0, 0, 1, 1, 1.0)).getWKT(), "WKT");
}

TEST(GeoCoord, TolerantEquality) {
    // Differences of 1e-5 on a million and of 4e-7 on 0.5 count as equal. A rotation of 1e-12
    // against 0 does not, so a tiny rotation is still told apart from none.
    EXPECT_EQ(NVIGeoCoord(1000000.0, 0, 1, -1, 0, 0), NVIGeoCoord(1000000.00001, 0, 1, -1, 0, 0));
    EXPECT_EQ(NVIGeoCoord(0, 0, 0.5, -1, 0, 0), NVIGeoCoord(0, 0, 0.5000004, -1, 0, 0));
    EXPECT_NE(NVIGeoCoord(0, 0, 1, -1, 0, 0), NVIGeoCoord(0, 0, 1, -1, 1e-12, 0));
    EXPECT_NE(NVIGeoCoord(0, 0, 1, -1, 0, 0, "A"), NVIGeoCoord(0, 0, 1, -1, 0, 0));
    NVIGeoCoord copy(0, 0, 1, -1, 0, 0, "A");
    // The assigned temporary is gone by the time of the comparison, so the copy must have text
    // that outlives it.
    copy = NVIGeoCoord(0, 0, 1, -1, 0, 0, "A");
    EXPECT_EQ(copy, NVIGeoCoord(0, 0, 1, -1, 0, 0, "A"));
    copy.setWKT(nullptr);
    EXPECT_EQ(copy.getWKT(), nullptr);
}

// The suffix is the first and last letter of the extension plus a w, with the letters' case kept:
// jpeg gives jgw. In these cases the w follows the case of the last letter. Extensions too short
// for that, or absent, give xxx, and a dot in a folder name is not taken for an extension.
TEST(WorldFile, Suffixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.tif", "tfw"}, {"a.jpeg", "jgw"}, {"a.TIF", "TFW"}, {"a.Tif", "Tfw"}, {"a.png", "pgw"},
        {"a.x", "xxx"},   {"a", "xxx"},      {"dir.v2/a", "xxx"},
    };
    for (const auto& [image, suffix] : cases) {
        // Three letters and the terminating zero.
        char out[4] = {};
        ASSERT_EQ(NVIGeoCoord::getWorldFileExtension(NVFileSpec(image, NVFileSpec::kUTF8), out), NV_SUCCESS);
        EXPECT_STREQ(out, suffix) << image;
    }
    EXPECT_EQ(NVIGeoCoord::getWorldFileExtension(NVFileSpec("a.tif", NVFileSpec::kUTF8), nullptr), 50010u);
}

// World files made on case-insensitive systems may differ in case from
// their image; the exactly named one still comes first.
TEST(WorldFile, ReadFindsEitherCase) {
    test::TestTempFolder dir;
    const struct {
        const char* image;
        std::vector<std::pair<const char*, double>> worldFiles; // name, x origin
        double x;
    } cases[] = {
        {"a.jpg", {{"a.JGW", 7.0}}, 7.0},
        {"b.JPG", {{"b.jgw", 7.0}}, 7.0},
        {"c.Png", {{"c.pgw", 7.0}}, 7.0},
        {"d.jpg", {{"d.JGW", 9.0}, {"d.jgw", 7.0}}, 7.0},
    };
    // The cases share one folder, so their base names differ to keep one case from finding
    // another's file. For c.Png the derived suffix is Pgw, and the lower-case file is found in its
    // place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // The origin is the fifth of the six numbers. In the last case the exactly matching name
        // is written last, so 7 is also the result where the file system treats both names as one
        // file.
        for (const auto& [name, x] : c.worldFiles)
            writeText(dir / name, "1 0 0 -1 " + std::to_string(x) + " 0");
        NVIGeoCoord g;
        bool found = false;
        ASSERT_EQ(g.readWorldFile(NVFileSpec((dir / c.image).c_str(), NVFileSpec::kUTF8), true, found), NV_SUCCESS);
        EXPECT_TRUE(found);
        EXPECT_EQ(g.getX(), c.x);
    }
}

// A world-file name taken by a pipe or a folder is no world file: reading a
// pipe would wait for a writer for ever, so it is passed over unopened.
TEST(WorldFile, NamesThatAreNoRegularFilesArePassedOver) {
    test::TestTempFolder dir;
    ASSERT_EQ(::mkfifo((dir / "a.jgw").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "b.jgw").c_str(), 0700), 0);
    for (const char* image : {"a.jpg", "b.jpg"}) {
        SCOPED_TRACE(image);
        NVIGeoCoord g;
        // The flag starts as true so that the call has to clear it; being passed over is reported
        // as success, just like having no world file.
        bool found = true;
        EXPECT_EQ(g.readWorldFile(NVFileSpec((dir / image).c_str(), NVFileSpec::kUTF8), true, found), NV_SUCCESS);
        EXPECT_FALSE(found);
    }
}

TEST(WorldFile, WriteAndRead) {
    test::TestTempFolder dir;
    const NVFileSpec image((dir / "image.tif").c_str(), NVFileSpec::kUTF8);
    // Six lines with 15 decimals, in the order X resolution, Y rotation, X rotation, Y resolution,
    // X, Y.
    ASSERT_EQ(NVIGeoCoord().writeWorldFile(image, true), NV_SUCCESS);
    EXPECT_EQ(readText(dir / "image.tfw"), "1.000000000000000\n0.000000000000000\n0.000000000000000\n"
                                           "-1.000000000000000\n0.000000000000000\n0.000000000000000\n");

    // Six different values on one line show which number lands where, and that spaces separate as
    // well as line breaks. The Y rotation comes before the X rotation, unlike in the constructor.
    writeText(dir / "image.tfw", "0.5 0.1 0.2 -0.5 1000.25 2000.75");
    // A world file holds no coordinate system, so the text set here must survive the read.
    NVIGeoCoord g(0, 0, 1, -1, 0, 0, "KEEP");
    bool found = false;
    ASSERT_EQ(g.readWorldFile(image, true, found), NV_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(g.getXRes(), 0.5);
    EXPECT_EQ(g.getYRot(), 0.1);
    EXPECT_EQ(g.getXRot(), 0.2);
    EXPECT_EQ(g.getYRes(), -0.5);
    EXPECT_EQ(g.getX(), 1000.25);
    EXPECT_EQ(g.getY(), 2000.75);
    EXPECT_STREQ(g.getWKT(), "KEEP");

    // With five numbers the read fails, and X stays at 1000.25 although a fifth number was there:
    // nothing is taken over until six have been read.
    writeText(dir / "image.tfw", "1\n2\n3\n4\n5\n");
    EXPECT_EQ(g.readWorldFile(image, true, found), 50006u);
    EXPECT_EQ(g.getX(), 1000.25);

    const NVFileSpec other((dir / "other.jpg").c_str(), NVFileSpec::kUTF8);
    found = true;
    EXPECT_EQ(g.readWorldFile(other, true, found), NV_SUCCESS);
    EXPECT_FALSE(found);

    // Writing does not create missing folders; it reports 50005.
    const NVFileSpec missingDir((dir / "no/such/place.tif").c_str(), NVFileSpec::kUTF8);
    EXPECT_EQ(g.writeWorldFile(missingDir, true), 50005u);
}

TEST(WorldFile, ReadFromStream) {
    char text[] = "  2.5\t0 0\n-2.5 10 20 trailing words";
    NVIOMemStream stream;
    // The length leaves out the terminating zero, so the parser has to work from the stream's
    // length. It also has to accept mixed white space and stop after the sixth number, before the
    // trailing words.
    ASSERT_EQ(stream.initialize(text, sizeof text - 1), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    NVIGeoCoord g;
    ASSERT_EQ(g.readWorldFile(stream), NV_SUCCESS);
    EXPECT_EQ(g.getXRes(), 2.5);
    EXPECT_EQ(g.getY(), 20.0);
}

// GDAL reads the world file we write beside a TIFF as the same placement
// (its origin is the outer corner of the first pixel).
TEST(WorldFile, GdalReadsWhatWeWrite) {
    // The shell returns a non-zero status when the tool is not installed, which skips the test
    // instead of failing it.
    if (std::system("gdal_create --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "gdal_create not available";
    test::TestTempFolder dir;
    const std::string tif = dir / "placed.tif";
    ASSERT_EQ(std::system(("gdal_create -q -of GTiff -outsize 4 3 -bands 1 " + tif).c_str()), 0);
    const NVIGeoCoord g(500000.25, 4200000.75, 0.5, -0.25, 0, 0);
    ASSERT_EQ(g.writeWorldFile(NVFileSpec(tif.c_str(), NVFileSpec::kUTF8), true), NV_SUCCESS);
    const std::string json = dir / "info.json";
    ASSERT_EQ(std::system(("gdalinfo -json " + tif + " > " + json).c_str()), 0);
    const std::string info = readText(json);
    const auto at = info.find("\"geoTransform\"");
    ASSERT_NE(at, std::string::npos) << info;
    double t[6];
    // The count of six is asserted because the array is uninitialized. Blanks in the format match
    // any white space, line breaks included, so the layout of the JSON does not matter.
    ASSERT_EQ(std::sscanf(info.c_str() + info.find('[', at) + 1, " %lf , %lf , %lf , %lf , %lf , %lf", &t[0], &t[1],
                          &t[2], &t[3], &t[4], &t[5]),
              6);
    // GDAL's origin lies half a pixel outside the centre that a world file stores: 500000.25 - 0.5
    // / 2 and 4200000.75 + 0.25 / 2. These are binary fractions, so exact comparison works.
    EXPECT_EQ(t[0], 500000.25 - 0.25);
    EXPECT_EQ(t[1], 0.5);
    EXPECT_EQ(t[3], 4200000.75 + 0.125);
    EXPECT_EQ(t[5], -0.25);
}

} // namespace
} // namespace Norvane
