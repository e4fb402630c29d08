// Georeferencing inside JP2 files: GDAL-written GeoJP2 and GMLJP2 files
// against gdalinfo, the world-transform block, the metadata box tree and
// what damaged boxes do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "GDALTestSupport.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "georef/CoordinateSystemHelpers.h"
#include "jpeg2000/J2KCompressedTarget.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/JPXBox.h"
#include "jpeg2000/Jpeg2000Georef.h"
#include "jpeg2000/Jpeg2000ReaderStreamSource.h"
#include "jpeg2000/MDChunkList.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "J2KTestFiles.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

// Coordinate systems need GDAL's data files, as the worker sets them up.
struct Folder : NorvaneTest::J2KTestFolder {
    // Being a member, the GDAL data setting lasts exactly as long as the test's Folder and is
    // undone before the folder underneath it goes. Declare the Folder before any reader, so that
    // it is also destroyed after them.
    NorvaneTest::ScopedGDALData gdalData{NorvaneTest::gdalDataDirectory().c_str()};
};
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::writeFile;

using Bytes = std::vector<std::uint8_t>;

// Returns what the command prints on standard output. The exit status is not passed on: a command
// that cannot start or prints nothing gives an empty string, which callers have to treat as no
// answer.
std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // The output is appended by count and not as a C string, so chunks that fill the buffer
        // need no terminator.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Builds one JP2 box: a 4-byte big-endian length that counts its own 8 header bytes, the
// 4-character type, then the payload. box("lbl ", text("abc")) is 11 bytes long and starts 00 00
// 00 0B. Nested calls give nested boxes, because a payload may itself be a run of boxes.
Bytes box(const char* type, const Bytes& payload)
{
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 8);
    // Sized at once: g++ 12 takes range inserts into a short vector for
    // overruns.
    Bytes out(8 + payload.size());
    out[0] = std::uint8_t(length >> 24);
    out[1] = std::uint8_t(length >> 16);
    out[2] = std::uint8_t(length >> 8);
    out[3] = std::uint8_t(length);
    // Exactly four characters are copied, so shorter type names must be padded by the caller, as
    // in "lbl " and "xml ".
    std::copy(type, type + 4, out.begin() + 4);
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins byte strings so that test files can be written as sums. The left side is taken by value:
// in a chain such as a + b + c the running result is moved along and the operands stay untouched.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 40 x 30 grey image, written as PGM.
void writeGrey(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P5\n40 30\n255\n";
    // The values wrap at 256 (pixel 37 is 259, stored as 3), which gives a pattern instead of a
    // flat image. The content is the same on each call, so helpers that rewrite grey.pgm in one
    // folder do not disturb each other.
    for (int i = 0; i < 40 * 30; ++i)
        out.put(static_cast<char>(i * 7));
}

// A VRT over the grey image with the given placement and CRS, for GDAL to
// translate into JP2.
std::string writeVrt(const Folder& dir, const std::string& name, const char* srs, const char* geoTransform)
{
    writeGrey(dir.file("grey.pgm"));
    const std::string path = dir.file(name + ".vrt");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before gdal_translate reads it. A null srs or geoTransform leaves its element out
    // altogether, which is how an image without georeferencing is made.
    std::ofstream(path) << "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\">\n"
                        << (srs ? std::string("<SRS>") + srs + "</SRS>\n" : "")
                        << (geoTransform ? std::string("<GeoTransform>") + geoTransform + "</GeoTransform>\n" : "")
                        << "<VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>"
                           "<SourceFilename relativeToVRT=\"1\">grey.pgm</SourceFilename><SourceBand>1</SourceBand>"
                           "</SimpleSource></VRTRasterBand>\n</VRTDataset>\n";
    return path;
}

// GDAL's JP2 of the VRT, with no side file that would carry the placement.
std::string gdalJp2(const Folder& dir, const std::string& vrt, const std::string& name, const char* options)
{
    // An empty path is the failure signal; callers assert on it before they open the file.
    const std::string out = dir.file(name);
    if (run(std::string("GDAL_PAM_ENABLED=NO gdal_translate -q -of JP2OpenJPEG ") + options + " " + vrt + " " + out) !=
        0)
        return {};
    // Removing a file that is not there is no error for fs::remove, so this needs no check first.
    fs::remove(out + ".aux.xml");
    return out;
}

// gdalinfo's geotransform of a file; empty when it reports none.
std::vector<double> gdalinfoGeoTransform(const std::string& path)
{
    // The side-file mechanism is off here too, so the answer comes from the image and not from a
    // stray .aux.xml.
    const std::string json = capture("GDAL_PAM_ENABLED=NO gdalinfo -json " + path);
    std::smatch m;
    std::vector<double> gt;
    // Captures the text between the brackets, line breaks included, since a negated character
    // class also matches those. The list is then split at commas, and std::stod skips the leading
    // blanks of each item.
    if (!std::regex_search(json, m, std::regex("\"geoTransform\":\\s*\\[([^\\]]*)\\]")))
        return gt;
    std::stringstream list(m[1].str());
    std::string item;
    while (std::getline(list, item, ','))
        gt.push_back(std::stod(item));
    return gt;
}

// Owns one reader for a scope and releases it at the end, also when an ASSERT leaves the test
// early. Do not copy it: both copies would release the same reader.
struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path, bool useWorldFile = true)
    {
        return reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, useWorldFile);
    }
};

// The reader's placement equals gdalinfo's geotransform, moved to the centre
// of the upper-left pixel.
void expectGdalPlacement(const NVIGeoCoord& g, const std::vector<double>& gt, const std::string& what)
{
    // Guards the indexing below, because gdalinfoGeoTransform() returns an empty vector when there
    // is no transform. ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(gt.size(), 6u) << what;
    // A geotransform names the outer corner of the upper-left pixel, so half a pixel step along
    // both axes is added. For 500000, 2, 0.5, 4500000, 0.3, -2 the expected centre is x = 500000 +
    // 2.5 / 2 = 500001.25 and y = 4500000 - 1.7 / 2 = 4499999.15.
    EXPECT_NEAR(g.getX(), gt[0] + (gt[1] + gt[2]) / 2, 1e-9) << what;
    EXPECT_NEAR(g.getY(), gt[3] + (gt[4] + gt[5]) / 2, 1e-9) << what;
    EXPECT_NEAR(g.getXRes(), gt[1], 1e-9) << what;
    EXPECT_NEAR(g.getYRes(), gt[5], 1e-9) << what;
    EXPECT_NEAR(g.getXRot(), gt[2], 1e-9) << what;
    EXPECT_NEAR(g.getYRot(), gt[4], 1e-9) << what;
}

// EPSG code of a WKT string, or -1 when there is no WKT or the lookup fails, so that a missing
// coordinate system shows up as a plain mismatch in the tests.
std::int32_t epsgOf(const char* wkt)
{
    std::int32_t code = -1;
    bool matches = false;
    if (wkt == nullptr || wktToEPSGCode(wkt, code, matches) != NV_SUCCESS)
        return -1;
    return code;
}

// A plain JP2 (no georeferencing) with extra top-level boxes appended.
std::string jp2With(const Folder& dir, const std::string& name, const Bytes& extra)
{
    const std::string plain = dir.file("plain.jp2");
    // The plain file is compressed once per folder and reused by later calls, which matters to the
    // tests that call this in a loop.
    if (!fs::exists(plain)) {
        writeGrey(dir.file("grey.pgm"));
        if (run("opj_compress -i " + dir.file("grey.pgm") + " -o " + plain + " -n 2") != 0)
            return {};
    }
    const std::string out = dir.file(name);
    // The extra boxes go behind the last box of the plain file. This relies on that box stating
    // its real length: one with length 0 would run to the end of the file and swallow them. An
    // existing file of the same name is replaced.
    writeFile(out, readFile(plain) + extra);
    return out;
}

// Little-endian, as the lengths inside the world-transform block are, in contrast to the
// big-endian box lengths made by box(). 48 becomes 30 00 00 00.
Bytes le32(std::uint32_t v)
{
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// Writes IEEE doubles lowest byte first. Shifting the copied bit pattern makes the result
// independent of the host's byte order: 1000.0 is 408F400000000000 in hex and comes out as 00 00
// 00 00 00 40 8F 40.
Bytes leDoubles(std::initializer_list<double> values)
{
    Bytes out;
    for (double v : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i)
            out.push_back(std::uint8_t(bits >> (8 * i)));
    }
    return out;
}

// A georeferencing block: header with `count` chunks, the chunk bytes, the
// end marker.
Bytes pyrg(int count, const Bytes& chunks)
{
    // The header is 16 bytes: magic 4, two bytes, eight bytes, then the count and one more byte.
    // With one 54-byte geo chunk and the 6-byte end marker the block has 76 bytes. The count is
    // written as given and not derived from the chunks, so that a test can state a wrong one; it
    // has to fit in one byte.
    Bytes b = text("PYRG") + Bytes{0x07, 0x14} + Bytes{1, 0, 0, 0, 0, 0, 0, 0} +
              Bytes{std::uint8_t(count), 0x5A};
    return b + chunks + Bytes{0xFF, 0, 0, 0, 0, 0};
}
// Type 0, a second byte, the stated length, then the payload. The length is a separate argument so
// that it can disagree with the payload; a consistent chunk has 48 for six doubles and takes 2 + 4
// + 48 = 54 bytes.
Bytes geoChunk(std::uint32_t length, const Bytes& payload) { return Bytes{0, 1} + le32(length) + payload; }
// In block order: x resolution 2, x rotation 0.25, y rotation 0.125, y resolution 0.5 with its
// sign reversed, then x 1000 and y 2000. All six are exact in binary and differ from each other,
// so tests can compare with == and a swapped pair is noticed.
Bytes sixValues() { return leDoubles({2.0, 0.25, 0.125, 0.5, 1000.0, 2000.0}); }

// The 16 identifier bytes count as part of the box payload, so a 76-byte block makes a box of 8 +
// 16 + 76 = 100 bytes.
Bytes uuidBox(const std::uint8_t id[16], const Bytes& payload) { return box("uuid", Bytes(id, id + 16) + payload); }

NVIGeoCoord placementOf(const NVIMetadataDatabase& database, bool& found)
{
    NVIGeoCoord geo;
    // Cleared before the call, so a stale true from the caller cannot pass for a placement. The
    // returned coordinate means something only if found comes back true.
    found = false;
    geo.readMetadata(database, found);
    return geo;
}

// The placement a reader gives a JP2 file that carries none.
NVIGeoCoord unplaced(const Folder& dir)
{
    Reader r;
    // On failure a coordinate of all -1 is returned instead of a default one, so a test that
    // compares with it does not pass by accident.
    if (r.open(jp2With(dir, "unplaced.jp2", {})) != NV_SUCCESS)
        return NVIGeoCoord(-1, -1, -1, -1, -1, -1);
    return r.reader->getGeoCoord();
}

// Opens the file one level below J2KImageReader, so tests can reach the metadata boxes and the
// status of each parsing step, which the reader does not hand on when it opens an image in spite
// of damaged boxes.
struct Source {
    Jpeg2000ReaderStreamSource source;
    NVStatus open(const std::string& path)
    {
        return source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false);
    }
};

// GDAL-written files: GeoJP2 alone, GMLJP2 (v1 and v2) alone and both, for a
// north-up UTM image, a rotated one and a geographic one; the placement and
// CRS the reader gives are those gdalinfo reports.
TEST(Jpeg2000Georef, GdalWrittenFilesPlaceTheImageAsGdalinfoDoes)
{
    Folder dir;
    const struct {
        const char* name;
        const char* srs;
        const char* gt;
        int epsg;
    } images[] = {
        {"utm", "EPSG:32633", "500000, 2, 0, 4500000, 0, -2", 32633},
        {"rotated", "EPSG:32633", "500000, 2, 0.5, 4500000, 0.3, -2", 32633},
        {"geographic", "EPSG:4326", "10, 0.01, 0, 50, 0, -0.01", 4326},
    };
    const struct {
        const char* name;
        const char* options;
    } encodings[] = {
        {"geojp2", "-co GeoJP2=YES -co GMLJP2=NO"},
        {"gmljp2", "-co GeoJP2=NO -co GMLJP2=YES"},
        {"gmljp2v2", "-co GeoJP2=NO -co GMLJP2V2_DEF=YES"},
        {"both", "-co GeoJP2=YES -co GMLJP2=YES"},
    };
    // Three images times four encodings give twelve files, each opened by a reader of its own;
    // `what` names the pair in a failure message.
    for (const auto& image : images) {
        const std::string vrt = writeVrt(dir, image.name, image.srs, image.gt);
        for (const auto& encoding : encodings) {
            const std::string what = std::string(image.name) + "/" + encoding.name;
            const std::string path =
                gdalJp2(dir, vrt, std::string(image.name) + "-" + encoding.name + ".jp2", encoding.options);
            ASSERT_FALSE(path.empty()) << what;
            Reader r;
            ASSERT_EQ(r.open(path), NV_SUCCESS) << what;
            // The comparison is with gdalinfo's view of the JP2 itself, not with the transform put
            // into the VRT. The two can differ for a rotated image that carries only GML, as the
            // next test explains.
            expectGdalPlacement(r.reader->getGeoCoord(), gdalinfoGeoTransform(path), what);
            EXPECT_EQ(epsgOf(r.reader->getGeoCoord().getWKT()), image.epsg) << what;
        }
    }
}

// GDAL writes a GeoJP2 and a GMLJP2 box by default, the GML of a rotated
// transform with its rotation terms transposed: the GeoJP2 placement wins,
// so the image lies where its source GeoTIFF lies; a world file beside it
// wins over both.
TEST(Jpeg2000Georef, GeoJp2WinsOverGmlAndAWorldFileOverBoth)
{
    Folder dir;
    const std::string vrt = writeVrt(dir, "rotated", "EPSG:32633", "500000, 2, 0.5, 4500000, 0.3, -2");
    const std::string tif = dir.file("rotated.tif");
    ASSERT_EQ(run("GDAL_PAM_ENABLED=NO gdal_translate -q -of GTiff " + vrt + " " + tif), 0);
    const std::string jp2 = dir.file("rotated.jp2");
    ASSERT_EQ(run("GDAL_PAM_ENABLED=NO gdal_translate -q -of JP2OpenJPEG " + tif + " " + jp2), 0);
    // Taken from the GeoTIFF and not from the JP2, so the expected values do not depend on which
    // of the two boxes GDAL itself prefers.
    const std::vector<double> source = gdalinfoGeoTransform(tif);
    {
        Reader r;
        ASSERT_EQ(r.open(jp2), NV_SUCCESS);
        expectGdalPlacement(r.reader->getGeoCoord(), source, "both boxes");
        EXPECT_EQ(epsgOf(r.reader->getGeoCoord().getWKT()), 32633);
    }
    // World file lines are x resolution, y rotation, x rotation, y resolution, then x and y of the
    // upper-left pixel's centre. Because it is already the centre, the reader must report 7000
    // without a half-pixel shift. The file is found because it shares the stem "rotated" with the
    // JP2.
    std::ofstream(dir.file("rotated.j2w")) << "4\n0\n0\n-4\n7000\n8000\n";
    Reader r;
    ASSERT_EQ(r.open(jp2), NV_SUCCESS);
    EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getX(), 7000.0);
    // The source has an x rotation of 0.5, so zero here shows that the world file replaces the
    // whole placement and is not merged into the GeoJP2 one.
    EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getXRot(), 0.0);
    EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getYRes(), -4.0);
}

// A world file beside the image wins over GMLJP2 unless the reader is told
// not to use world files; a file without georeferencing keeps the default.
TEST(Jpeg2000Georef, WorldFileOverridesGmlAndNothingMeansTheDefault)
{
    Folder dir;
    const std::string vrt = writeVrt(dir, "utm", "EPSG:32633", "100, 2, 0, 200, 0, -2");
    const std::string gml = gdalJp2(dir, vrt, "gml.jp2", "-co GeoJP2=NO -co GMLJP2=YES");
    ASSERT_FALSE(gml.empty());
    {
        Reader r;
        ASSERT_EQ(r.open(gml), NV_SUCCESS);
        // Corner 100, 200 with steps 2 and -2 gives the centre 100 + 1 = 101 and 200 - 1 = 199.
        EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getX(), 101.0);
        EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getY(), 199.0);
    }
    std::ofstream(dir.file("gml.j2w")) << "4\n0\n0\n-4\n7000\n8000\n";
    // The world file stays in place for both rounds, so the flag alone decides between 7000 from
    // the file and 101 from the GML.
    for (const bool useWorldFile : {true, false}) {
        Reader r;
        ASSERT_EQ(r.open(gml, useWorldFile), NV_SUCCESS);
        const NVIGeoCoord& g = r.reader->getGeoCoord();
        EXPECT_DOUBLE_EQ(g.getX(), useWorldFile ? 7000.0 : 101.0) << useWorldFile;
        EXPECT_DOUBLE_EQ(g.getYRes(), useWorldFile ? -4.0 : -2.0) << useWorldFile;
    }

    const std::string none = gdalJp2(dir, writeVrt(dir, "bare", nullptr, nullptr), "none.jp2",
                                     "-co GeoJP2=NO -co GMLJP2=NO");
    ASSERT_FALSE(none.empty());
    Reader r;
    ASSERT_EQ(r.open(none), NV_SUCCESS);
    // Compared with a file from another encoder that has no georeferencing either, so the test
    // does not spell out the default values.
    EXPECT_TRUE(r.reader->getGeoCoord() == unplaced(dir));
    EXPECT_EQ(r.reader->getGeoCoord().getWKT(), nullptr);
}

// The world-transform block: a good one places the image (its fourth value
// negated), damaged ones are refused with 50983 and place nothing; the
// image still opens.
TEST(Jpeg2000Georef, WorldTransformBox)
{
    Folder dir;
    // Each damaged row breaks one thing in the 76-byte good block. The length 0xFFFFFFF0 checks
    // for wrap-around: the payload starts at byte 22, and 22 + 0xFFFFFFF0 is 6 in 32 bits, which
    // would seem to lie inside the block. With a count of 200, parsing goes on past the only chunk
    // and has to stop at the block's end.
    const struct {
        const char* name;
        Bytes block;
        NVStatus status;
    } cases[] = {
        {"good", pyrg(1, geoChunk(48, sixValues())), NV_SUCCESS},
        {"one byte too long", pyrg(1, geoChunk(48, sixValues())) + Bytes{0}, J2K_BAD_WORLD_TRANSFORM},
        {"unknown chunk type", pyrg(2, geoChunk(48, sixValues()) + Bytes{3, 1} + le32(2) + Bytes{9, 9}),
         J2K_BAD_WORLD_TRANSFORM},
        {"chunk runs past the block", pyrg(1, geoChunk(0xFFFFFFF0u, sixValues())), J2K_BAD_WORLD_TRANSFORM},
        {"count beyond the chunks", pyrg(200, geoChunk(48, sixValues())), J2K_BAD_WORLD_TRANSFORM},
        {"truncated header", text("PYRG") + Bytes{0x07}, J2K_BAD_WORLD_TRANSFORM},
    };
    for (const auto& c : cases) {
        const std::string path = jp2With(dir, "wt.jp2", uuidBox(kWorldTransformUUID, c.block));
        ASSERT_FALSE(path.empty());
        Source s;
        ASSERT_EQ(s.open(path), NV_SUCCESS) << c.name;
        // A fresh database per case, so the placement of the good block cannot be found again in
        // the cases that follow it.
        NVIMetadataDatabase database;
        EXPECT_EQ(readWorldFileUUID(s.source, database), c.status) << c.name;
        bool found = false;
        const NVIGeoCoord g = placementOf(database, found);
        // A refused block must leave nothing behind, not even values read before the damage was
        // met: in the unknown-type case a complete geo chunk comes first.
        EXPECT_EQ(found, c.status == NV_SUCCESS) << c.name;
        if (found) {
            EXPECT_EQ(g.getX(), 1000.0);
            EXPECT_EQ(g.getY(), 2000.0);
            EXPECT_EQ(g.getXRes(), 2.0);
            // The block holds 0.5 for the y resolution and the placement has -0.5, rows going down
            // the map. The other five values come through unchanged.
            EXPECT_EQ(g.getYRes(), -0.5);
            EXPECT_EQ(g.getXRot(), 0.25);
            EXPECT_EQ(g.getYRot(), 0.125);
        }
        Reader r;
        // The status 50983 stays inside the metadata step: opening succeeds for every row, and
        // only the placement falls back to that of an unplaced file.
        EXPECT_EQ(r.open(path), NV_SUCCESS) << c.name;
        EXPECT_EQ(r.reader->getGeoCoord().getX(), c.status == NV_SUCCESS ? 1000.0 : unplaced(dir).getX()) << c.name;
    }
}

// GeoJP2 and a world-transform box in one file: both are read into one
// database, the GeoJP2 box last, so its placement stands.
TEST(Jpeg2000Georef, GeoJp2IsReadAfterTheWorldTransform)
{
    Folder dir;
    const std::string geo =
        gdalJp2(dir, writeVrt(dir, "utm", "EPSG:32633", "100, 2, 0, 200, 0, -2"), "geo.jp2", "-co GMLJP2=NO");
    ASSERT_FALSE(geo.empty());
    const std::string path = dir.file("both.jp2");
    // The world-transform box is put behind the GeoJP2 box in the file. If boxes were applied in
    // file order, its x of 1000 would win; the expected 101 shows that the kind of box sets the
    // order.
    writeFile(path, readFile(geo) + uuidBox(kWorldTransformUUID, pyrg(1, geoChunk(48, sixValues()))));
    Source s;
    ASSERT_EQ(s.open(path), NV_SUCCESS);
    NVIMetadataDatabase database;
    EXPECT_TRUE(collectUUIDMetadata(s.source, database));
    bool found = false;
    const NVIGeoCoord g = placementOf(database, found);
    ASSERT_TRUE(found);
    EXPECT_DOUBLE_EQ(g.getX(), 101.0);
    EXPECT_DOUBLE_EQ(g.getY(), 199.0);
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    EXPECT_DOUBLE_EQ(r.reader->getGeoCoord().getX(), 101.0);
    EXPECT_EQ(epsgOf(r.reader->getGeoCoord().getWKT()), 32633);
}

// Damaged georeferencing contents lose their own placement only: the image
// opens without one.
TEST(Jpeg2000Georef, DamagedContentsAreIgnored)
{
    Folder dir;
    const std::string geo =
        gdalJp2(dir, writeVrt(dir, "utm", "EPSG:32633", "100, 2, 0, 200, 0, -2"), "geo.jp2", "-co GMLJP2=NO");
    ASSERT_FALSE(geo.empty());
    // GDAL's GeoJP2 payload, cut short inside its directory.
    Bytes geoBytes = readFile(geo);
    // Finds the payload by its identifier, without walking the boxes. std::search returns the end
    // pointer when there is no match, and the assertion below must catch that before the pointer
    // is moved on.
    const std::uint8_t* found = std::search(geoBytes.data(), geoBytes.data() + geoBytes.size(), kGeoJP2UUID,
                                            kGeoJP2UUID + 16);
    ASSERT_NE(found, geoBytes.data() + geoBytes.size());
    // Skips the 16 identifier bytes and keeps 40 bytes of TIFF. A TIFF header takes 8 bytes, the
    // entry count 2 and each entry 12, so at most two whole entries fit (34 bytes) and a third
    // would need 46.
    const Bytes tiff(found + 16, found + 16 + 40);

    // The innermost label is 12 bytes and each of the 80 wraps adds an 8-byte header, so the box
    // is a well-formed 652 bytes. Only its depth is unusual, which tests the descent into nested
    // associations.
    Bytes deep = box("lbl ", text("deep"));
    for (int i = 0; i < 80; ++i)
        deep = box("asoc", deep);
    // The rows cover each carrier of a placement: GeoJP2, the classic block and GML, the latter
    // both unparsable and well-formed but without a coverage. The last row has 10 bytes where a
    // uuid box needs 16 for the identifier alone.
    const struct {
        const char* name;
        Bytes boxes;
    } cases[] = {
        {"truncated GeoTIFF", uuidBox(kGeoJP2UUID, tiff)},
        {"garbage GeoTIFF", uuidBox(kGeoJP2UUID, text("II*garbage"))},
        {"garbage classic block", uuidBox(kClassicMetadataUUID, Bytes(100, 0xEE))},
        {"garbage GML", box("asoc", box("lbl ", text("gml.data")) +
                                        box("asoc", box("lbl ", text("gml.root-instance")) +
                                                        box("xml ", text("<gml:Feat<<>>&&"))))},
        {"GML without coverage", box("asoc", box("lbl ", text("gml.data")) + box("xml ", text("<a/>")))},
        {"associations nested 80 deep", deep},
        {"uuid box shorter than its identifier", box("uuid", Bytes(10, 1))},
    };
    for (const auto& c : cases) {
        const std::string path = jp2With(dir, "damaged.jp2", c.boxes);
        ASSERT_FALSE(path.empty());
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << c.name;
        // The whole placement is compared, so a damaged box that changed only a resolution or a
        // rotation would fail as well.
        EXPECT_TRUE(r.reader->getGeoCoord() == unplaced(dir)) << c.name;
    }
}

// The metadata tree: GDAL's GMLJP2 association read and written back is the
// same bytes; number lists keep whole words; free boxes are not kept.
TEST(Jpeg2000Georef, MetadataBoxTreeReadsAndWritesBack)
{
    Folder dir;
    const std::string gml = gdalJp2(dir, writeVrt(dir, "utm", "EPSG:32633", "100, 2, 0, 200, 0, -2"), "gml.jp2",
                                    "-co GeoJP2=NO -co GMLJP2=YES");
    ASSERT_FALSE(gml.empty());
    const Bytes file = readFile(gml);
    // The file's top-level "asoc" box, as it stands in the file.
    Bytes original;
    // Walks the top-level boxes by their lengths; the condition makes sure that a full 8-byte
    // header is there to read.
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        const std::uint32_t length = (std::uint32_t(file[pos]) << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) |
                                     file[pos + 3];
        // Lengths 0 and 1 are the special forms for "to the end" and "64-bit length follows". This
        // walk does not interpret them and stops; going on with 0 would loop forever. The second
        // test keeps the copy below inside the file.
        if (length < 8 || pos + length > file.size())
            break;
        if (std::memcmp(&file[pos + 4], "asoc", 4) == 0) {
            original.assign(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + length));
            break;
        }
        pos += length;
    }
    ASSERT_FALSE(original.empty());

    // Serialises a tree through the box target into memory and returns the bytes. It uses EXPECT
    // throughout because ASSERT would need a function that returns nothing.
    auto writeOut = [](JPXBox& tree) {
        NVIODynamicMemStream stream;
        EXPECT_EQ(stream.initialize(4096, 2.0f), NV_SUCCESS);
        EXPECT_EQ(stream.open(), NV_SUCCESS);
        {
            J2KCompressedTarget target(&stream);
            jp2_family_tgt family;
            family.open(&target);
            EXPECT_EQ(tree.write(&family, nullptr), NV_SUCCESS);
            // The box writer is closed and leaves its scope before the stream's bytes are copied,
            // so nothing can still be pending in it.
            family.close();
        }
        return Bytes(stream.getData(), stream.getData() + stream.getSize());
    };
    {
        Source s;
        ASSERT_EQ(s.open(gml), NV_SUCCESS);
        ASSERT_EQ(s.source.getNumMetadataBoxes(), 1);
        // Byte equality covers the order of the children, their lengths and their text all at
        // once.
        EXPECT_EQ(writeOut(*s.source.getMetadataBox(0)), original);
        GMLJP2Info info;
        ASSERT_EQ(readGMLJP2(s.source, info), NV_SUCCESS);
        EXPECT_TRUE(info.found);
        ASSERT_NE(info.getRootInstance(), nullptr);
        EXPECT_NE(std::strstr(info.getRootInstance(), "RectifiedGrid"), nullptr);
    }

    // The number list has 10 payload bytes: two 4-byte words, 1 and 2, and two bytes left over.
    // The box holds a label, a list, a free box and a uuid box, 11 + 18 + 13 + 27 bytes, so 77
    // with its header.
    const Bytes assoc = box("asoc", box("lbl ", text("abc")) + box("nlst", Bytes{0, 0, 0, 1, 0, 0, 0, 2, 7, 7}) +
                                        box("free", Bytes(5, 0)) +
                                        uuidBox(kGeoJP2UUID, Bytes{1, 2, 3}));
    // An association led by a box of another kind has no first child.
    const Bytes unnamed = box("asoc", box("free", Bytes(3, 0)) + box("lbl ", text("x")));
    Source s;
    ASSERT_EQ(s.open(jp2With(dir, "tree.jp2", assoc + unnamed)), NV_SUCCESS);
    // The appended boxes are numbered in file order, so index 0 is the full association and index
    // 1 the one led by a free box.
    ASSERT_EQ(s.source.getNumMetadataBoxes(), 2);
    auto* second = static_cast<JPXBoxAssoc*>(s.source.getMetadataBox(1));
    EXPECT_EQ(second->getFirstChild(), nullptr);
    // The free box is dropped, and the label behind it does not move up to become the first child:
    // it is counted as an ordinary child instead.
    ASSERT_EQ(second->getNumChildren(), 1);
    EXPECT_EQ(second->getChild(0)->getType(), JPXBox::LABEL);
    auto* tree = static_cast<JPXBoxAssoc*>(s.source.getMetadataBox(0));
    ASSERT_EQ(tree->getType(), JPXBox::ASSOC);
    // The cast comes before the type check, so nothing of the label may be used until the
    // assertion below has passed. The same holds for the list further down.
    auto* label = static_cast<JPXBoxLabel*>(tree->getFirstChild());
    ASSERT_EQ(label->getType(), JPXBox::LABEL);
    EXPECT_STREQ(label->getText(), "abc");
    // 8 header bytes and 3 letters: the label is written without a terminating zero, although
    // getText() gives a C string.
    EXPECT_EQ(writeOut(*label).size(), 11u);
    // The leading label is reached through getFirstChild() and not counted here, so the list is
    // child 0 and the uuid box child 1.
    ASSERT_EQ(tree->getNumChildren(), 2);
    auto* list = static_cast<JPXBoxNList*>(tree->getChild(0));
    ASSERT_EQ(list->getType(), JPXBox::NLIST);
    ASSERT_EQ(list->getNumEntries(), 2);
    EXPECT_EQ(list->getEntry(1), 2);
    EXPECT_EQ(tree->getChild(1)->getType(), JPXBox::UUID);
    // Written back: the free box is gone, the rest unchanged (the number
    // list without its part word).
    const Bytes expected = box("asoc", box("lbl ", text("abc")) + box("nlst", Bytes{0, 0, 0, 1, 0, 0, 0, 2}) +
                                           uuidBox(kGeoJP2UUID, Bytes{1, 2, 3}));
    // The enclosing length has to be worked out anew on writing: without the free box and the two
    // spare bytes the association shrinks from 77 to 62 bytes.
    EXPECT_EQ(writeOut(*tree), expected);
}

// Box headers read from a stream, and whole boxes copied from one.
TEST(Jpeg2000Georef, RawBoxesFromAStream)
{
    // Fills a stream and rewinds it, since the box functions read from the current position. An
    // empty byte string gives an opened, empty stream ready for output.
    auto memory = [](const Bytes& bytes, NVIODynamicMemStream& stream) {
        EXPECT_EQ(stream.initialize(64, 2.0f), NV_SUCCESS);
        EXPECT_EQ(stream.open(), NV_SUCCESS);
        stream.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        stream.seek(0, NVIOStreamInf::Start);
    };
    // Expected payload sizes follow from the header form: in the long form 19 less a 16-byte
    // header is 3; with length 0 the box takes the remaining 13 bytes, 5 of them payload. Lengths
    // 4 and 9 are smaller than their own headers of 8 and 16 bytes and would give a negative
    // payload.
    const struct {
        const char* name;
        Bytes bytes;
        NVStatus status;
        std::int64_t payload;
    } cases[] = {
        {"plain", box("xml ", text("abc")), NV_SUCCESS, 3},
        {"long form", Bytes{0, 0, 0, 1} + text("xml ") + Bytes{0, 0, 0, 0, 0, 0, 0, 19} + text("abc"), NV_SUCCESS,
         3},
        {"to the end", Bytes{0, 0, 0, 0} + text("xml ") + text("abcde"), NV_SUCCESS, 5},
        {"length inside its header", Bytes{0, 0, 0, 4} + text("xml "), J2K_ERROR_READING_METADATA, 0},
        {"long length inside its header", Bytes{0, 0, 0, 1} + text("xml ") + Bytes{0, 0, 0, 0, 0, 0, 0, 9},
         J2K_ERROR_READING_METADATA, 0},
    };
    for (const auto& c : cases) {
        NVIODynamicMemStream stream;
        memory(c.bytes, stream);
        std::int64_t payload = -1;
        std::uint32_t type = 0;
        EXPECT_EQ(readBoxHeader(stream, payload, type), c.status) << c.name;
        if (c.status == NV_SUCCESS) {
            EXPECT_EQ(payload, c.payload) << c.name;
            // The type is read as a big-endian number: 78 6D 6C 20 are the characters "xml" and a
            // blank.
            EXPECT_EQ(type, 0x786D6C20u) << c.name;
        }
    }
    NVIODynamicMemStream shortHeader;
    // Three bytes cannot hold even a short header. The test asks only for a failure, not for a
    // particular status.
    memory(Bytes{0, 0, 0}, shortHeader);
    std::int64_t payload = 0;
    std::uint32_t type = 0;
    EXPECT_NE(readBoxHeader(shortHeader, payload, type), NV_SUCCESS);

    // Two boxes copied whole, or one; a box the stream does not hold fails
    // and writes nothing of it.
    const Bytes two = box("lbl ", text("one")) + box("xml ", text("<two/>"));
    for (const bool oneBoxOnly : {false, true}) {
        NVIODynamicMemStream in;
        memory(two, in);
        NVIODynamicMemStream out;
        memory({}, out);
        {
            J2KCompressedTarget target(&out);
            jp2_family_tgt family;
            family.open(&target);
            JPXBoxRaw raw;
            // Copying starts at the stream's current position. With the flag set it ends after the
            // first box, 11 bytes here; without it, it goes on to the end of the stream, 25 bytes.
            raw.setSource(&in, oneBoxOnly);
            EXPECT_EQ(raw.write(&family, nullptr), NV_SUCCESS);
            family.close();
        }
        const Bytes expected = oneBoxOnly ? box("lbl ", text("one")) : two;
        EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getSize()), expected) << oneBoxOnly;
    }
    NVIODynamicMemStream in;
    // The header promises 92 payload bytes and the stream holds 3. The shortfall must be noticed
    // before the header goes out, or a box with a wrong length would stay in the output.
    memory(Bytes{0, 0, 0, 100} + text("xml ") + text("cut"), in);
    NVIODynamicMemStream out;
    memory({}, out);
    J2KCompressedTarget target(&out);
    jp2_family_tgt family;
    family.open(&target);
    JPXBoxRaw raw;
    raw.setSource(&in, true);
    EXPECT_NE(raw.write(&family, nullptr), NV_SUCCESS);
    // Closed before the size is checked, so that anything the box writer had held back would be
    // counted.
    family.close();
    EXPECT_EQ(out.getSize(), 0u);
}

// The georeferencing block by itself.
TEST(Jpeg2000Georef, GeoreferencingBlockParse)
{
    const Bytes good = pyrg(1, geoChunk(48, sixValues()));
    // 16 header bytes, a 54-byte chunk and 6 bytes of end marker. If a test helper changes the
    // layout, this fails first and not the cases built on it.
    ASSERT_EQ(good.size(), 76u);
    // A second header form with 16 more bytes ahead of the chunk count, 32 in all instead of 16.
    // The parser has to choose between them by the two bytes after the magic.
    Bytes longHeader = text("PYRG") + Bytes{0x32, 0x10} + Bytes(8, 0) + Bytes(16, 0xAB) + Bytes{1, 0} +
                       geoChunk(48, sixValues()) + Bytes{0xFF, 0, 0, 0, 0, 0};
    // The results tell the cases apart: 0 is fully parsed, 1 means that unknown chunks were
    // skipped, 2 that sizes do not add up, and -1 that this is no such block. A geo chunk must
    // have exactly 48 bytes, and the block must end where its end marker does. The 1 is not a
    // success for readWorldFileUUID(), which refuses a block with an unknown chunk.
    const struct {
        const char* name;
        Bytes block;
        int result;
    } cases[] = {
        {"one geo chunk", good, 0},
        {"one byte more", good + Bytes{0}, 2},
        {"one byte less", Bytes(good.begin(), good.end() - 1), 2},
        {"geo chunk of 40 bytes", pyrg(1, geoChunk(40, Bytes(40, 0))), 2},
        {"unknown type, then skipped", pyrg(2, Bytes{7, 1} + le32(3) + Bytes{1, 2, 3} + geoChunk(48, sixValues())),
         1},
        {"chunk length past the end", pyrg(1, Bytes{1, 1} + le32(0xFFFFFFFFu)), 2},
        {"bad magic", text("PYRX") + Bytes(72, 0), -1},
        {"too short for magic", text("PY"), -1},
        {"version 1.0 revision 50", longHeader, 0},
    };
    for (const auto& c : cases) {
        MDChunkList block;
        EXPECT_EQ(block.parse(c.block.data(), c.block.size()), c.result) << c.name;
    }

    // What parses serialises back to the same bytes.
    for (const Bytes& bytes : {good, longHeader, pyrg(2, Bytes{1, 1} + le32(2) + Bytes{8, 9} + Bytes{2, 1} + le32(3) +
                                                          text("ab") + Bytes{0})}) {
        MDChunkList block;
        ASSERT_EQ(block.parse(bytes.data(), bytes.size()), 0);
        // Holds for the long header too, so its 16 extra bytes have to be kept by the parser and
        // not just stepped over.
        EXPECT_EQ(block.getSerializedSize(), bytes.size());
        Bytes out(block.getSerializedSize());
        std::size_t size = out.size();
        ASSERT_TRUE(block.serialize(out.data(), size));
        EXPECT_EQ(out, bytes);
        // One byte too few must be refused outright; the buffer has to hold the complete block.
        std::size_t small = out.size() - 1;
        EXPECT_FALSE(block.serialize(out.data(), small));
    }
    MDChunkList block;
    ASSERT_EQ(block.parse(good.data(), good.size()), 0);
    double v[6];
    ASSERT_TRUE(block.getGeoValues(v));
    // The values come back as stored, so the fourth is still +0.5. The sign is turned only when
    // the values become a placement, as the WorldTransformBox test shows.
    EXPECT_EQ(v[3], 0.5);
    EXPECT_TRUE(block.isFlagSet(1));
    // clearFlag() reports whether it changed something: true the first time, false once the flag
    // is already off, and false for 0.
    EXPECT_TRUE(block.clearFlag(1));
    EXPECT_FALSE(block.clearFlag(1));
    EXPECT_FALSE(block.clearFlag(0));
}

// A geo chunk made from a world file reads back as that world file's
// placement; the world file beside an image is found by its suffix.
TEST(Jpeg2000Georef, GeoChunkFromWorldFile)
{
    Folder dir;
    // The two rotations differ on purpose. A world file lists the y rotation first and the block
    // lists the x rotation first, so a chunk that copied the lines straight across would fail the
    // comparison at the end.
    std::ofstream(dir.file("scene.j2w")) << "2\n0.125\n0.25\n-3\n1000\n2000\n";
    std::string errors;
    // scene.jp2 is not created in this test: its name serves only to build the name of the world
    // file beside it.
    GeoMDChunk chunk(MDChunk::GEO, dir.file("scene.jp2").c_str(), nullptr, errors);
    ASSERT_TRUE(chunk.isValid()) << errors;
    MDChunkList block;
    // The list takes ownership of its chunks, so a second one is made on the heap instead of
    // handing over the local one.
    block.addChunk(std::make_unique<GeoMDChunk>(MDChunk::GEO, dir.file("scene.jp2").c_str(), nullptr, errors));
    Bytes bytes(block.getSerializedSize());
    std::size_t size = bytes.size();
    ASSERT_TRUE(block.serialize(bytes.data(), size));
    const std::string path = jp2With(dir, "made.jp2", uuidBox(kWorldTransformUUID, bytes));
    Reader r;
    // World files are switched off, so the placement can come only from the box just written.
    ASSERT_EQ(r.open(path, false), NV_SUCCESS);
    const NVIGeoCoord& g = r.reader->getGeoCoord();
    EXPECT_TRUE(g == NVIGeoCoord(1000, 2000, 2, -3, 0.25, 0.125));

    // One name has no suffix to turn into a world file's, the other leads to a world file that
    // does not exist. Both must give an invalid chunk and the same kind of message.
    for (const char* image : {"noext", "missing.jp2"}) {
        std::string text;
        GeoMDChunk bad(MDChunk::GEO, dir.file(image).c_str(), nullptr, text);
        EXPECT_FALSE(bad.isValid());
        // rfind() with position 0 tests for a prefix, so the rest of the message is left open.
        EXPECT_EQ(text.rfind("GeoMDChunk: unable to find the constructed world file ", 0), 0u) << text;
    }
}

// The profile of a code-stream with 5 levels, 3 layers, RPCL order, 64 x 64
// blocks, the 9/7 wavelet and the colour transform.
TEST(Jpeg2000Georef, ProfileDescription)
{
    Folder dir;
    {
        // The inner scope closes the image file before opj_compress is started on it.
        std::ofstream out(dir.file("rgb.ppm"), std::ios::binary);
        out << "P6\n64 48\n255\n";
        for (int i = 0; i < 64 * 48 * 3; ++i)
            out.put(static_cast<char>(i * 13));
    }
    // opj_compress counts resolutions, one more than the levels, so -n 6 gives 5 levels. The three
    // compression ratios make 3 layers, and -I selects the irreversible 9/7 transform.
    ASSERT_EQ(run("opj_compress -i " + dir.file("rgb.ppm") + " -o " + dir.file("rgb.jp2") +
                  " -n 6 -r 40,20,10 -p RPCL -I -b 64,64"),
              0);
    Reader r;
    ASSERT_EQ(r.open(dir.file("rgb.jp2")), NV_SUCCESS);
    const std::string profile = dir.file("profile.xml");
    ASSERT_EQ(r.reader->getMember()->writeProfile(NVFileSpec(profile.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    const Bytes written = readFile(profile);
    // The text is compared as a whole, including indentation and the final newline, so any change
    // in the XML writer's layout has to be repeated here.
    EXPECT_EQ(std::string(written.begin(), written.end()), R"(<?xml version="1.0"?>
<Jp2Profile version="1.0">
  <Header>
  </Header>
  <Codestream>
    <layers>
      3
    </layers>
    <levels>
      5
    </levels>
    <progressionOrder>
      RPCL
    </progressionOrder>
    <codeblockSize>
      64 64
    </codeblockSize>
    <!-- pltMarkers setting unknown -->
    <!-- tlmMarkers setting unknown -->
    <wavelet97>
      true
    </wavelet97>
    <ycc>
      true
    </ycc>
  </Codestream>
  <Extras>
  </Extras>
</Jp2Profile>
)");
    // The folder does not exist, so the file cannot be created, and the failure must come back as
    // a status.
    EXPECT_EQ(r.reader->getMember()->writeProfile(NVFileSpec(dir.file("no/such/dir/p.xml").c_str(),
                                                             NVFileSpec::kUTF8)),
              50901);
}

// The box target steps back for a rewrite and returns; the buffered output
// hands every byte on.
TEST(Jpeg2000Georef, StreamTargets)
{
    NVIODynamicMemStream stream;
    ASSERT_EQ(stream.initialize(64, 2.0f), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    J2KCompressedTarget target(&stream);
    const std::uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(target.write(ten, 10));
    // Without an open rewrite there is nothing to close. The next two calls fail because only the
    // 10 bytes already written can be stepped over, and the step back cannot be negative.
    EXPECT_FALSE(target.close_rewrite());
    EXPECT_FALSE(target.open_rewrite(11));
    EXPECT_FALSE(target.open_rewrite(-1));
    // Goes back 4 bytes from position 10 to 6. A second rewrite is refused while this one is open,
    // since there is only one position to return to.
    ASSERT_TRUE(target.open_rewrite(4));
    EXPECT_FALSE(target.open_rewrite(1));
    const std::uint8_t patch[2] = {0xAA, 0xBB};
    ASSERT_TRUE(target.write(patch, 2));
    // After the two patched bytes the position is 8, not 10. Closing has to return to the old end,
    // or the next write would overwrite the bytes 8 and 9.
    ASSERT_TRUE(target.close_rewrite());
    EXPECT_EQ(stream.tell(), 10);
    EXPECT_EQ(Bytes(stream.getData(), stream.getData() + stream.getSize()),
              (Bytes{0, 1, 2, 3, 4, 5, 0xAA, 0xBB, 8, 9}));

    NVIODynamicMemStream out;
    ASSERT_EQ(out.initialize(64, 2.0f), NV_SUCCESS);
    ASSERT_EQ(out.open(), NV_SUCCESS);
    const Bytes many(700, 0x42);
    {
        // No flush is called; the scope ends before the output is looked at, so bytes still in the
        // buffer must be handed on by the destructor.
        orr_output_stream buffered(&out);
        buffered.write(many.data(), static_cast<int>(many.size()));
        buffered.write("tail");
    }
    // 700 bytes and the four letters of "tail": the string goes out without its terminating zero.
    // The assertion also keeps the comparison below within the stream's data.
    ASSERT_EQ(out.getSize(), 704u);
    EXPECT_EQ(std::memcmp(out.getData() + 700, "tail", 4), 0);
}

} // namespace
