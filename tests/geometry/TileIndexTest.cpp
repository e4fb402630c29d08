/*
 * Writes small tile index files into a temporary directory, opens them again and compares records,
 * status codes and rendered pixels with values worked out by hand. IndexFixture creates
 * placeholder tile files and passes them to the writer together with a SpecOpener; Opened then
 * loads the index through that same opener, which supplies the stages when members are read. Pixel
 * values therefore come from the opener's table, not from the files on disk. Some tests edit the
 * index bytes between writing and opening. Declare the IndexFixture before the Opened that uses
 * it, so that the manager is released before the opener and the directory go away.
 */
#include <gtest/gtest.h>

#include <cpl_conv.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "geometry/BigEndianIO.h"
#include "georef/CoordinateSystemHelpers.h"
#include "MosaicTestSupport.h"
#include "geometry/NVIMosaicFilter.h"
#include "foundation/NVIOStreamFunctions.h"
#include "geometry/NVIRStarTree.h"
#include "pipeline/NVISceneBuffer.h"
#include "geometry/PersistentImageStageWriter.h"

namespace Norvane {
namespace {

using geometry_test::FakeSource;
using geometry_test::readScene;
using geometry_test::sampleAt;

// Owns a fresh directory for one test. A copy would delete the same directory twice, so keep a
// single instance per fixture.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/nv-tile-index-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Tiles by file name: a constant value per band over a placement. The files
// themselves only need to exist.
struct TileSpec {
    std::uint32_t width, height;
    NVIGeoCoord geo;
    std::vector<double> values;
};

// Stands in for real file formats: the base name selects a TileSpec, and the stage returned is a
// FakeSource with one constant per band.
class SpecOpener final : public PersistentImageStageManager::FileOpener {
public:
    // Keyed by base name without directory, so "sub/b.fake" finds the entry "b.fake". Two tiles
    // with the same name in different directories would share one entry.
    std::map<std::string, TileSpec> tiles;
    std::vector<std::string> opened;

    NVStatus open(const NVFileSpec& file, NVFileType, NVIImageStage*& stage) override {
        // Cleared first, so that the caller sees a null stage when the name is not in the table.
        stage = nullptr;
        const std::string name = file.getBaseName();
        opened.push_back(file.getUTF8String());
        auto it = tiles.find(name);
        if (it == tiles.end())
            return 50006;
        const TileSpec& t = it->second;
        const std::uint16_t bands = static_cast<std::uint16_t>(t.values.size());
        // One value makes a grayscale tile; any other count is declared RGB, so specs should hold
        // one or three values.
        const NVIPixel props(bands == 1 ? NVI_CS_GRAYSCALE : NVI_CS_RGB, bands, NVI_UINT8);
        // The lambda captures its own copy, so a stage keeps its values even after a test clears
        // or changes the table.
        const std::vector<double> values = t.values;
        FakeSource* s = FakeSource::create(t.width, t.height, props,
                                           [values](double, double, std::uint16_t b, double) { return values[b]; });
        s->setGeoCoord(t.geo);
        s->setRange(1.0 / 64, 1.0);
        stage = s;
        return NV_SUCCESS;
    }
};

// Places a square tile on a shared grid of 2-unit pixels whose upper left corner is (100, 500).
// The coordinate is the centre of the first pixel, hence the extra 1: col 64, row 0 gives x = 100
// + 128 + 1 = 229 and y = 499.
TileSpec rgbTile(double col, double row, double r, double g, double b, std::uint32_t size = 16) {
    return {size, size, NVIGeoCoord(100.0 + 2 * col + 1, 500.0 - 2 * row - 1, 2.0, -2.0, 0, 0), {r, g, b}};
}

// Bundles the directory, the opener and the index file handling. The destructor body releases the
// opener first; the directory member is removed after it.
struct IndexFixture {
    TempDir dir;
    SpecOpener* opener = new SpecOpener();
    ~IndexFixture() { opener->release(); }

    void touch(const std::string& relative) {
        // Creates missing parent directories, because an ofstream does not make them and
        // "sub/b.fake" needs one.
        std::filesystem::create_directories((dir.path / relative).parent_path());
        std::ofstream(dir.file(relative)) << "x";
    }
    // Writes an index over the tiles (relative paths), returns its status.
    NVStatus write(const std::vector<std::string>& tiles, const std::string& index = "mosaic.index") {
        PersistentImageStageWriter* writer = PersistentImageStageWriter::create();
        // A status of zero lets the next step run, so the first failure is the one returned. Later
        // tiles are still touched, but no longer added.
        NVStatus s = writer->begin(NVFileSpec(dir.file(index).c_str(), 1), opener, nullptr);
        for (const std::string& t : tiles) {
            touch(t);
            if (!s)
                s = writer->addTile(NVFileSpec(dir.file(t).c_str(), 1));
        }
        if (!s)
            s = writer->write();
        // Reached on success and on failure alike, so the writer is not leaked when a step is
        // refused.
        writer->release();
        return s;
    }
    std::vector<std::uint8_t> bytes(const std::string& index = "mosaic.index") const {
        std::ifstream in(dir.file(index), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Replaces the whole index file, since opening an ofstream this way truncates it. A shorter
    // byte vector therefore leaves no old tail behind.
    void put(const std::vector<std::uint8_t>& data, const std::string& index = "mosaic.index") const {
        std::ofstream(dir.file(index), std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                               static_cast<std::streamsize>(data.size()));
    }
};

// Opens an index for the length of a scope. A test can also use it as a temporary: in
// Opened(f).status the manager lives until the end of the full expression, long enough to read the
// status.
struct Opened {
    // Must stay declared before status: members are initialised in declaration order, and the
    // initialiser of status calls the manager.
    PersistentImageStageManager* manager = PersistentImageStageManager::create();
    NVStatus status;
    Opened(const IndexFixture& f, const std::string& index = "mosaic.index")
        : status(manager->open(NVFileSpec(f.dir.file(index).c_str(), 1), f.opener)) {}
    ~Opened() { manager->release(); }
};

TEST(TileIndex, WrittenIndexRendersAsOneMosaic) {
    IndexFixture f;
    // A 2 x 2 grid of 16-pixel tiles, one of them in a subdirectory and one
    // grey: the grey tile comes back with its band repeated.
    f.opener->tiles["a.fake"] = rgbTile(0, 0, 10, 11, 12, 64);
    f.opener->tiles["b.fake"] = rgbTile(64, 0, 20, 21, 22, 64);
    f.opener->tiles["c.fake"] = rgbTile(0, 64, 30, 31, 32, 64);
    TileSpec grey = rgbTile(64, 64, 0, 0, 0, 64);
    grey.values = {77};
    f.opener->tiles["d.fake"] = grey;
    ASSERT_EQ(f.write({"a.fake", "sub/b.fake", "c.fake", "d.fake"}), NV_SUCCESS);

    Opened o(f);
    ASSERT_EQ(o.status, NV_SUCCESS);
    PersistentImageStageManager& m = *o.manager;
    ASSERT_EQ(m.getNumImages(), 4u);
    ASSERT_EQ(m.getNumDirectories(), 1u);
    EXPECT_STREQ(m.getDirectory(0)->getUTF8String(), "sub");
    // The writer was given absolute paths, but the record splits off "sub" as a directory;
    // getTilePath has to join it again to the place of the index.
    EXPECT_EQ(m.getTilePath(*m.getTileRecord(1)).getUTF8String(), f.dir.file("sub/b.fake"));
    EXPECT_EQ(m.getTilePath(*m.getTileRecord(0)).getUTF8String(), f.dir.file("a.fake"));
    EXPECT_EQ(m.getOverviewRecord(), nullptr);
    // One pixel covers 2 x 2 units, which gives 4. The tiles carry no WKT, so the index is -1.
    EXPECT_EQ(m.getTileRecord(0)->pixelArea, 4.0);
    EXPECT_EQ(m.getTileRecord(0)->wktIndex, -1);

    const NVIImage& info = *m.getImageInfo();
    EXPECT_EQ(info.getWidth(), 128u);
    EXPECT_EQ(info.getHeight(), 128u);
    EXPECT_EQ(info.getNumBands(), 3u);
    // The mosaic takes the centre of its upper left pixel from tile a: 100 + 1 and 500 - 1.
    EXPECT_DOUBLE_EQ(info.getGeoCoord().getX(), 101.0);
    EXPECT_DOUBLE_EQ(info.getGeoCoord().getY(), 499.0);
    EXPECT_DOUBLE_EQ(info.getGeoCoord().getXRes(), 2.0);
    EXPECT_DOUBLE_EQ(info.getMinMagnification(), 0.5);
    // 232 + 88 for the description, records, the directory, no WKT.
    EXPECT_EQ(m.getMemoryUsage(), 232u + 88 + 4 * 32 + 6 * 3 + 6 + 24 + 3);

    NVIImageStage* stage = nullptr;
    // Members are handed out as stages only; the plain image call is refused even for a valid
    // index.
    EXPECT_EQ(m.createImage(0, stage), NV_BAD_CONTEXT);
    // A tile with the mosaic's bands is the opener's stage itself.
    ASSERT_EQ(m.createImageStage(0, stage), NV_SUCCESS);
    EXPECT_EQ(stage->getPreviousStage(), nullptr);
    stage->release();

    NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
    ASSERT_EQ(mosaic->initializeFromIndex(o.manager, info, m.getRStarTree(), 1), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*mosaic, mosaic->getPixelProps(), NVIScene(0, 0, 128, 128, 1.0), out, 99.0), NV_SUCCESS);
    // The probes sit on both sides of the seams at column and row 64, so a shift by one pixel
    // would return a neighbour's value.
    struct Probe {
        std::uint32_t c, r;
        double v[3];
    } probes[] = {{0, 0, {10, 11, 12}},   {63, 63, {10, 11, 12}},   {64, 0, {20, 21, 22}},
                  {0, 127, {30, 31, 32}}, {127, 127, {77, 77, 77}}, {64, 64, {77, 77, 77}}};
    for (const Probe& p : probes)
        for (std::uint16_t b = 0; b < 3; ++b)
            EXPECT_EQ(sampleAt(*out, p.c, p.r, b), p.v[b]) << p.c << "," << p.r << " band " << b;
    // Half size reads through the same members.
    ASSERT_EQ(readScene(*mosaic, mosaic->getPixelProps(), NVIScene(0, 0, 64, 64, 0.5), out, 99.0), NV_SUCCESS);
    // At half size the seams move to 32: column 31, row 31 is still tile a, column 32, row 0 is b,
    // and the last pixel belongs to d.
    EXPECT_EQ(sampleAt(*out, 63, 63, 1), 77);
    EXPECT_EQ(sampleAt(*out, 32, 0, 0), 20);
    EXPECT_EQ(sampleAt(*out, 31, 31, 2), 12);
    mosaic->release();
}

// Tile a covers columns 0 to 15 and b columns 20 to 35, so columns 16 to 19 have no source and the
// index must name a no-data value.
TEST(TileIndex, GapsGiveANoDataPixelAndAnImplicitPlacementWithoutGeo) {
    IndexFixture f;
    f.opener->tiles["a.fake"] = rgbTile(0, 0, 10, 11, 12);
    f.opener->tiles["b.fake"] = rgbTile(20, 0, 20, 21, 22);
    ASSERT_EQ(f.write({"a.fake", "b.fake"}), NV_SUCCESS);
    {
        Opened o(f);
        ASSERT_EQ(o.status, NV_SUCCESS);
        const NVIImage& info = *o.manager->getImageInfo();
        ASSERT_NE(info.getNoDataPixel(), nullptr);
        EXPECT_EQ(info.getNoDataPixel()->getSample(0).getValueAsDouble(), 0.0);
        EXPECT_FALSE(info.isGeoCoordImplicit());
    }
    // Clearing flag bit 2 (and dropping the six numbers and the WKT) gives
    // the implicit placement.
    std::vector<std::uint8_t> bytes = f.bytes();
    // The size of the info chunk is a four-byte big-endian number at offset 12, and its content
    // starts at 16.
    const std::uint32_t infoSize = static_cast<std::uint32_t>(BigEndianIO::decode(&bytes[12], 4));
    // Sums the fields ahead of the placement: 16 + 8 + 4 + 4 + 2 + 1 + 4 = 39, plus 3 bands of 26
    // bytes, gives offset 117.
    const std::size_t geoStart = 16 + 8 + 4 + 4 + 2 + 1 + 4 + 3 * (2 + 16 + 8);
    // The flags take eight bytes in big-endian order, so the low bits are in the last one, at
    // offset 23.
    bytes[16 + 7] &= ~4u;
    // Removes six 8-byte numbers and 2 bytes for the WKT, 50 in total. The chunk size written next
    // must shrink by the same 50, or the reader would misplace what follows.
    bytes.erase(bytes.begin() + geoStart, bytes.begin() + geoStart + 48 + 2);
    BigEndianIO::encode(infoSize - 50, &bytes[12], 4);
    f.put(bytes);
    Opened o(f);
    ASSERT_EQ(o.status, NV_SUCCESS);
    const NVIImage& info = *o.manager->getImageInfo();
    EXPECT_TRUE(info.isGeoCoordImplicit());
    // Without a stored placement the upper left pixel centre gets y = height - 1, which puts the
    // bottom row at 0.
    EXPECT_EQ(info.getGeoCoord().getY(), info.getHeight() - 1.0);
}

TEST(TileIndex, BadFilesAreRefusedWithoutACrash) {
    IndexFixture f;
    f.opener->tiles["a.fake"] = rgbTile(0, 0, 10, 11, 12);
    f.opener->tiles["b.fake"] = rgbTile(16, 0, 20, 21, 22);
    ASSERT_EQ(f.write({"a.fake", "b.fake"}), NV_SUCCESS);
    // Kept unmodified; each case below damages its own copy, so the failures do not add up.
    const std::vector<std::uint8_t> good = f.bytes();

    {
        Opened missing(f, "nope.index");
        EXPECT_EQ(missing.status, NV_FAILURE);
    }
    std::vector<std::uint8_t> v3 = good;
    v3[7] = 3;
    f.put(v3);
    EXPECT_EQ(Opened(f).status, 50823u);
    std::vector<std::uint8_t> magic = good;
    magic[0] = 'x';
    f.put(magic);
    EXPECT_EQ(Opened(f).status, 50823u);

    // Every truncation fails cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) {
        f.put(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        const NVStatus s = Opened(f).status;
        EXPECT_TRUE(s == 50822u || s == 50122u) << n << " " << s;
    }

    // A tile count far beyond the chunk is refused before any allocation.
    std::vector<std::uint8_t> huge = good;
    const std::string bytes(huge.begin(), huge.end());
    const std::size_t path = bytes.find("path");
    ASSERT_NE(path, std::string::npos);
    // The first content word follows the four-byte tag and the four-byte size, hence the offset of
    // 8.
    BigEndianIO::encode(0xFFFFFFF0u, &huge[path + 8], 4);
    f.put(huge);
    EXPECT_EQ(Opened(f).status, 50822u);

    // A tree naming a member that does not exist is skipped while reading.
    std::vector<std::uint8_t> badId = good;
    const std::size_t tree = bytes.find("tree");
    // Overwrites a member id inside the tree with 7, while only members 0 and 1 exist. Opening
    // still succeeds, so the id has to be handled when the scene is read.
    BigEndianIO::encode(7, &badId[tree + 8 + 6 + 1 + 32], 4);
    f.put(badId);
    Opened o(f);
    ASSERT_EQ(o.status, NV_SUCCESS);
    NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
    ASSERT_EQ(mosaic->initializeFromIndex(o.manager, *o.manager->getImageInfo(), o.manager->getRStarTree(), 1),
              NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(readScene(*mosaic, mosaic->getPixelProps(), NVIScene(0, 0, 32, 16, 1.0), out), NV_SUCCESS);
    mosaic->release();
}

TEST(TileIndex, OpenerFailuresAndMissingStagesEndTheMember) {
    IndexFixture f;
    f.opener->tiles["a.fake"] = rgbTile(0, 0, 10, 11, 12);
    ASSERT_EQ(f.write({"a.fake"}), NV_SUCCESS);
    // The index is already written, so opening it still works; the opener's own 50006 must come
    // through unchanged once the member is requested.
    f.opener->tiles.clear();
    Opened o(f);
    ASSERT_EQ(o.status, NV_SUCCESS);
    NVIImageStage* stage = nullptr;
    EXPECT_EQ(o.manager->createImageStage(0, stage), 50006u);
    EXPECT_EQ(stage, nullptr);
    std::filesystem::remove(f.dir.file("a.fake"));
    // With the file gone as well, the test only requires some failure and a null stage, and does
    // not fix the code.
    EXPECT_NE(o.manager->createImageStage(0, stage), NV_SUCCESS);
    EXPECT_EQ(stage, nullptr);

    PersistentImageStageManager::SimpleFileOpener* simple = PersistentImageStageManager::SimpleFileOpener::create();
    EXPECT_EQ(simple->open(NVFileSpec("x.pyr", 1), NVFileType::PYRION, stage), 50814u);
    simple->release();
}

TEST(TileIndex, ATileInAnotherSystemIsReprojected) {
    // The worker finds GDAL's data at start; a test names Debian's.
    if (!CPLGetConfigOption("GDAL_DATA", nullptr))
        CPLSetConfigOption("GDAL_DATA", "/usr/share/gdal");
    std::string utm;
    std::string wgs84;
    ASSERT_EQ(userInputToWKT("EPSG:32633", utm), NV_SUCCESS);
    ASSERT_EQ(userInputToWKT("EPSG:4326", wgs84), NV_SUCCESS);
    IndexFixture f;
    // a: 64 x 64 pixels of 2 m in UTM 33N; b: geographic, east of a, about
    // 3 m pixels.
    f.opener->tiles["a.fake"] = {64, 64, NVIGeoCoord(500001, 4999999, 2.0, -2.0, 0, 0, utm.c_str()), {10, 11, 12}};
    f.opener->tiles["b.fake"] = {64, 64,
                                 NVIGeoCoord(15.0016284034293 + 0.00002, 45.1534771717472 - 0.000015, 0.00004,
                                             -0.00003, 0, 0, wgs84.c_str()),
                                 {40, 41, 42}};
    ASSERT_EQ(f.write({"a.fake", "b.fake"}), NV_SUCCESS);
    Opened o(f);
    ASSERT_EQ(o.status, NV_SUCCESS);
    PersistentImageStageManager& m = *o.manager;
    ASSERT_EQ(m.getNumWKTs(), 2u);
    EXPECT_EQ(m.getTileRecord(0)->wktIndex, 0);
    EXPECT_EQ(m.getTileRecord(1)->wktIndex, 1);
    const NVIImage& info = *m.getImageInfo();
    EXPECT_DOUBLE_EQ(info.getGeoCoord().getXRes(), 2.0);
    // Tile b is 64 x 0.00004 degrees wide, about 201 m or 100 output pixels, next to the 64 of a.
    // Its height of 64 x 0.00003 degrees is about 213 m, or 107 pixels. The tolerance leaves room
    // for rounding of the reprojected outline.
    EXPECT_NEAR(info.getWidth(), 164.0, 2.0);
    EXPECT_NEAR(info.getHeight(), 107.0, 2.0);

    NVIImageStage* stage = nullptr;
    ASSERT_EQ(m.createImageStage(1, stage), NV_SUCCESS);
    // A previous stage shows that the opener's stage was wrapped for conversion, unlike the tile
    // in the mosaic's own system, which is passed through.
    EXPECT_NE(stage->getPreviousStage(), nullptr);
    EXPECT_FALSE(stage->getGeoCoord().isNonNorthUp());
    stage->release();

    NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
    ASSERT_EQ(mosaic->initializeFromIndex(o.manager, info, m.getRStarTree(), 1), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    const NVIScene whole(0, 0, info.getWidth(), info.getHeight(), 1.0);
    ASSERT_EQ(readScene(*mosaic, mosaic->getPixelProps(), whole, out, 99.0), NV_SUCCESS);
    EXPECT_EQ(sampleAt(*out, 20, 20, 0), 10);
    EXPECT_EQ(sampleAt(*out, 63, 63, 2), 12);
    // Column 114 lies 50 pixels beyond a's last edge, well inside b. Its constants must survive
    // reprojection exactly.
    EXPECT_EQ(sampleAt(*out, 114, 50, 0), 40);
    EXPECT_EQ(sampleAt(*out, 114, 50, 2), 42);
    // Below a, outside both tiles: no data.
    EXPECT_EQ(sampleAt(*out, 20, 90, 0), 0);
    mosaic->release();
}

} // namespace
} // namespace Norvane
