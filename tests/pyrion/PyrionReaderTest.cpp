/*
 * Writes small image files into a temporary directory, opens them through the container, plane
 * source and reader classes, and compares what comes back with pixels the fixtures compute
 * themselves. In most reader tests a file is written, a reader is initialized on it, readScene
 * turns one scene into a packed byte list per band, and expectedWindow cuts the same window from
 * the fixture, so the two lists compare directly. The tests also pin down status codes, level
 * limits, environment switches and which inner reader is chosen. Environment variables are state
 * shared by the whole process, so the tests that set them clear them again. Objects that own files
 * or references are locals, and their reverse order of destruction releases readers before their
 * directory goes.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/NVFileSpec.h"
#include "geometry/NVIMosaicFilter.h"
#include "geometry/NVIMultiResFilter.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "geometry/PersistentImageStageManager.h"
#include "GDALTestSupport.h"
#include "georef/GeoTIFFKeys.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamInf.h"
#include "PlacedQV4Fixture.h"
#include "PyrionFileFixture.h"
#include "pyrion/container/PyrionGeneration.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/readers/PyrionImageStageManager.h"
#include "pyrion/lock/PyrionPasswordDelegate.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/readers/QV3FileSimpleImageSource.h"
#include "pyrion/readers/QV3FileSimplePlaneSource.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/readers/QV3SingleImageReader.h"
#include "pyrion/readers/QV4SingleImageReader.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// Gives a test its own directory and removes it with everything in it at scope end, even when an
// ASSERT returns early. Declare it before the readers and streams that use its files, because
// locals are destroyed in reverse order.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pyrion-readers-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    // The result of the command is dropped, so a directory that could not be removed does not fail
    // a test.
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    // Only builds the path and creates nothing, which is why a name that was never written can
    // stand for a missing file.
    std::string file(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

NVFileSpec spec(const std::string& path) { return NVFileSpec(path.c_str(), NVFileSpec::kNative); }

void writeBytes(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path. Opening truncates, which lets a test rewrite the same name, and a
    // std::string is written by its length, so zero bytes inside it are kept.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Owns one reference to a reader and releases it at scope end, also after an early return from an
// ASSERT. Do not copy it: both copies would release the same reference. Functions that want the
// stage itself take *reader.reader.
struct ReaderRef {
    PyrionImageReader* reader = PyrionImageReader::create();
    ~ReaderRef()
    {
        if (reader) {
            reader->release();
        }
    }
    PyrionImageReader* operator->() const { return reader; }
};

// Reads a scene of the requested bands into one buffer per band.
NVStatus readScene(NVIImageStage& stage, const NVIScene& scene, const std::vector<std::uint16_t>& bands,
                   std::vector<std::vector<std::uint8_t>>& out)
{
    // The band list selects and orders at once: band b of the buffer is bands[b] of the stage, and
    // out keeps that order.
    const NVIPixel props(stage.getPixelProps(), bands.data(), static_cast<std::uint16_t>(bands.size()));
    NVISceneBuffer buffer(props, static_cast<std::uint32_t>(scene.getNumCols()),
                          static_cast<std::uint32_t>(scene.getNumRows()));
    // The copy below runs whatever this status is, so out has the right shape even after a
    // failure. Its contents mean something only when NV_SUCCESS is returned.
    const NVStatus status = stage.read(buffer, scene);
    // Drops what an earlier call left, so one vector can serve several reads.
    out.assign(bands.size(), {});
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const auto* data = static_cast<const std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(b)));
        for (std::int32_t y = 0; y < scene.getNumRows(); ++y) {
            // Buffer rows lie getTotalNumCols() apart, which need not equal the width of the
            // scene. Copying just the scene's columns packs the rows, so pixel (x, y) ends up at y
            // * columns + x; in a scene 120 wide, column 7 of row 5 is element 607.
            out[b].insert(out[b].end(), data + static_cast<std::size_t>(y) * buffer.getTotalNumCols(),
                          data + static_cast<std::size_t>(y) * buffer.getTotalNumCols() + scene.getNumCols());
        }
    }
    return status;
}

// Cuts a window out of fixture pixels, row by row, in the packing readScene produces. Nothing
// checks the bounds, so the window must lie inside the band; x0 + w and y0 + h are exclusive.
std::vector<std::uint8_t> expectedWindow(const Band& pixels, std::int32_t x0, std::int32_t y0, std::int32_t w,
                                         std::int32_t h)
{
    std::vector<std::uint8_t> out;
    for (std::int32_t y = y0; y < y0 + h; ++y) {
        for (std::int32_t x = x0; x < x0 + w; ++x) {
            // The cast keeps the low eight bits and does not clamp, so the fixture values have to
            // be within 0 to 255 for a meaningful comparison.
            out.push_back(static_cast<std::uint8_t>(pixels[y][x]));
        }
    }
    return out;
}

// Projected coordinate system that the seed writer turns into GeoTIFF metadata.
constexpr const char* kUTM33NorthWkt =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
    "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
    "AUTHORITY[\"EPSG\",\"32633\"]]";

// Counts the directory entries, which include "." and ".." and the descriptor opendir itself
// holds. The result is therefore too high by a constant amount and serves only for comparison with
// another call. It is 0 where /proc/self/fd cannot be opened.
int openFileCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

} // namespace

// Checks how the leading bytes select a generation and tell raster files from others, then how the
// classes built on that check refuse a file.
TEST(PyrionSignature, GenerationTable)
{
    struct Case {
        std::string bytes;
        NVStatus status;
        int generation;
        bool raster;
    };
    // The explicit lengths keep the zero bytes, which would otherwise end the string. The literal
    // is split before "a" because a hex escape takes every hex digit that follows, so \x00a would
    // become one character. The rows show that the sixth byte matters too: after \x03, a \x04
    // gives generation 4 and a \x00 gives 3.
    const Case cases[] = {
        {std::string("pyrn\x03\x04\x00" "a", 8), NV_SUCCESS, 4, true},
        {std::string("pyrn\x03\x00\x1aq", 8), NV_SUCCESS, 3, true},
        {std::string("pyrn\x04\x00\x00\x00", 8), NV_SUCCESS, 4, false},
        {std::string("pyrn\x01\x01\x00\x00", 8), NV_SUCCESS, 2, true},
        {std::string("pyrn\x00\x07\x00\x00", 8), PYRION_UNSUPPORTED_VERSION, 0, true},
        {std::string("pyrn\x05\x00\x00\x00", 8), PYRION_UNSUPPORTED_VERSION, 0, true},
        {std::string("pyrn\x03", 5), PYRION_INVALID_FORMAT, 0, true},
        {std::string("PYRN\x03\x04\x00" "a", 8), PYRION_INVALID_FORMAT, 0, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("signature.pyr");
        writeBytes(path, c.bytes);
        std::uint8_t generation = 0;
        bool raster = true;
        EXPECT_EQ(getPyrionGeneration(spec(path), generation, raster), c.status) << c.bytes;
        // The outputs are compared after success only, so the 0 and true in the refused rows are
        // filler and promise nothing about what a failed call leaves behind.
        if (c.status == NV_SUCCESS) {
            EXPECT_EQ(generation, c.generation);
            EXPECT_EQ(raster, c.raster);
        }
    }
    std::uint8_t generation = 0;
    bool raster = true;
    // At this level a file that is not there counts as an invalid format. The reader at the end of
    // the test reports the same situation with its own code, PYRION_CANNOT_OPEN_FILE.
    EXPECT_EQ(getPyrionGeneration(spec(dir.file("missing.pyr")), generation, raster),
              PYRION_INVALID_FORMAT);

    // The manager refuses the LiDAR generation, and files it cannot open.
    writeBytes(dir.file("lidar.pyr"), std::string("pyrn\x04\x00\x00\x00", 8));
    PyrionImageStageManager* manager = PyrionImageStageManager::create();
    // EXPECT carries on after a mismatch, so the release below still runs; an ASSERT would return
    // first and leak the manager.
    EXPECT_EQ(manager->open(spec(dir.file("lidar.pyr")), 1, 3), PYRION_LIDAR_FILE);
    manager->release();
    ReaderRef reader;
    EXPECT_EQ(reader->initialize(spec(dir.file("missing.pyr")), false, 1, 3), PYRION_CANNOT_OPEN_FILE);
}

// Takes a container through open, lookup, memory estimate and release of its stream, then checks
// how a QV3 file differs.
TEST(PyrionContainer, ContentsOverviewAndEstimate)
{
    TempDir dir;
    auto a = fixtureImage(70, 50, 2, 1, 11);
    auto b = fixtureImage(40, 30, 1, 1, 12);
    const std::string path = dir.file("two.qv4");
    // The images get the numbers 1 and 2, and the last argument names number 2 as the overview.
    writeFixtureFile(path, {{a.get(), 1}, {b.get(), 2}}, 2);
    std::unique_ptr<NVIOFileStream> stream(openFileStream(spec(path), "rb"));
    ASSERT_NE(stream, nullptr);
    // The container works on the stream owned by the unique_ptr above, which is declared first and
    // so outlives it.
    QV3FileSimpleContainer container(*stream, false);
    ASSERT_EQ(container.open(), NV_SUCCESS);
    // open() reads the contents and leaves the file closed, so a container that is merely kept
    // around holds no descriptor.
    EXPECT_FALSE(stream->isOpen());
    ASSERT_EQ(container.getContents().size(), 2u);
    EXPECT_EQ(container.getContents()[0].kind, QV3Container::kQV4);
    EXPECT_EQ(container.getOverviewImage(), 2);
    // A container opens once; a second call is refused rather than reading the contents again.
    EXPECT_EQ(container.open(), PYRION_BAD_CONTEXT);
    QV3Container::ContentsEntry entry{};
    EXPECT_EQ(container.findContentsEntry(7, entry), PYRION_BAD_ARGUMENT);
    std::uint64_t bytes = 0;
    ASSERT_EQ(container.estimateMemory(1, bytes), NV_SUCCESS);
    // This is a lower bound and not the exact figure: the estimate for image 1 must exceed 256
    // bytes for each of its subblocks.
    EXPECT_GT(bytes, 8u * 32u * a->info.subblockTotal);
    container.releaseStream();
    NVIOStreamInf* embedded = nullptr;
    EXPECT_EQ(container.openEmbeddedQV2Stream(1, embedded), PYRION_CORRUPT_FILE);
    // The failed call leaves the output null, so there is nothing to free.
    EXPECT_EQ(embedded, nullptr);

    // A QV3 file lists its images as QV3 members; without a contents packet
    // there is no overview.
    const std::string qv3 = dir.file("one.qv3");
    // Passing -1 writes no overview, and the same -1 comes back from getOverviewImage below.
    writeFixtureFile(qv3, {{a.get(), 0}}, -1, QV3Version());
    std::unique_ptr<NVIOFileStream> stream3(openFileStream(spec(qv3), "rb"));
    QV3FileSimpleContainer container3(*stream3, false);
    ASSERT_EQ(container3.open(), NV_SUCCESS);
    EXPECT_EQ(container3.getContents()[0].kind, QV3Container::kQV3);
    EXPECT_EQ(container3.getOverviewImage(), -1);
}

TEST(PyrionContainer, MemoryModelResolution)
{
    struct Case {
        const char* environment;
        std::int32_t constructed;
        std::uint64_t estimate;
        std::uint32_t layout;
        std::int32_t model;
    };
    // With the variable unset and constructed value 4, the estimate decides: 0x10000000 - 1 gives
    // 2, while 0x10000000 itself gives 3, but only with layout 2, since layout 0 stays at 2.
    // "full" gives 2 even for a large estimate. Names are case sensitive: "Full" has no effect and
    // the constructed 3 comes back. "default" lets the estimate decide again, so a constructed 2
    // becomes 3.
    const Case cases[] = {
        {nullptr, 4, 0x10000000 - 1, 2, 2},
        {nullptr, 4, 0x10000000, 2, 3},
        {nullptr, 4, 0x10000000, 0, 2},
        {"partialXYZ", 2, 0, 2, 3},
        {"full", 3, 0x20000000, 2, 2},
        {"Full", 3, 0, 2, 3},
        {"default", 2, 0x20000000, 2, 3},
    };
    for (const Case& c : cases) {
        if (c.environment) {
            // The final 1 overwrites the value left by the previous row.
            setenv("NV_QV3_MEMORY_MODEL", c.environment, 1);
        } else {
            // Needed for the rows without a value, since the variable may also come from the shell
            // that started the tests.
            unsetenv("NV_QV3_MEMORY_MODEL");
        }
        EXPECT_EQ(QV3FileSimplePlaneSource::resolveMemoryModel(c.constructed, c.estimate, 1, c.layout, 0), c.model)
            << (c.environment ? c.environment : "(unset)") << " " << c.estimate;
    }
    // The environment belongs to the process, so the last row's value would otherwise reach later
    // tests.
    unsetenv("NV_QV3_MEMORY_MODEL");
}

// Builds the chain stream, container, image source, plane source and client. Each link is opened
// before the next is made from it, and each is declared earlier so that it outlives what depends
// on it.
TEST(PyrionPlaneSource, DescriptionAndStreamBuffersFollowThePlaneSet)
{
    TempDir dir;
    auto image = fixtureImage(70, 50, 2, 2, 13);
    const std::string path = dir.file("planes.qv4");
    writeFixtureFile(path, {{image.get(), 0}});
    std::unique_ptr<NVIOFileStream> stream(openFileStream(spec(path), "rb"));
    ASSERT_NE(stream, nullptr);
    QV3FileSimpleContainer container(*stream, false);
    ASSERT_EQ(container.open(), NV_SUCCESS);
    QV3FileSimpleImageSource imageSource(container, 0);
    ASSERT_EQ(imageSource.open(), NV_SUCCESS);
    QV3FileSimplePlaneSource planeSource(imageSource, QV3FileSimplePlaneSource::kDefault);
    ASSERT_EQ(planeSource.open(), NV_SUCCESS);
    // The plane source's description carries the plane set's order and layout.
    EXPECT_EQ(planeSource.getImageInfo().subblockOrder, 1u);
    EXPECT_EQ(planeSource.getImageInfo().planeLayout, 2u);

    // Data-first readers: the items' buffer alone, or one more per band when
    // QV3_USE_STREAM_BUFFERS is set to any value. Both load the same records.
    const std::uint32_t band = 0;
    std::vector<std::vector<std::uint32_t>> lengths;
    // The first pass leaves the variable unset and the second sets it. The cast gives both entries
    // the type const char*, without which no common list type could be deduced.
    for (const char* environment : {static_cast<const char*>(nullptr), ""}) {
        if (environment) {
            setenv("QV3_USE_STREAM_BUFFERS", environment, 1);
        } else {
            unsetenv("QV3_USE_STREAM_BUFFERS");
        }
        std::unique_ptr<QV3FilePlaneStoreClient> client(planeSource.createPlaneStoreClient());
        // The setting has to be in place while the client is created and not afterwards. Clearing
        // it before the first ASSERT means that an early return cannot leave it set for other
        // tests.
        unsetenv("QV3_USE_STREAM_BUFFERS");
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client->getPlaneReader(), nullptr);
        EXPECT_EQ(client->getPlaneReader()->bufferCount(),
                  environment ? std::size_t{image->info.bandCount} + 1 : std::size_t{1});
        QV3Subblock subblock;
        // The subblock needs its plane count and position before loadSubblock fills its records.
        subblock.setPlaneCount(image->info.planeCount);
        subblock.setPosition(band, 0, image->info);
        ASSERT_EQ(client->loadSubblock(band, 0, subblock), NV_SUCCESS);
        lengths.emplace_back();
        for (std::uint16_t p = 0; p < image->info.planeCount; ++p) {
            for (int j = 0; j < 32; ++j) {
                // A record without data is noted as 0, so both lists have planeCount * 32 entries
                // and a record missing on one side shows up as a difference.
                lengths.back().push_back(subblock.record(p, j).hasData() ? subblock.record(p, j).length : 0);
            }
        }
    }
    EXPECT_EQ(lengths[0], lengths[1]);
    // Two lists of zeros would also be equal, so this makes sure that something was loaded at all.
    EXPECT_NE(lengths[0], std::vector<std::uint32_t>(lengths[0].size(), 0));
}

// Reads a three-level RGB image at full size and at each level, then a window with reordered
// bands, then requests that must be refused.
TEST(PyrionReader, SingleImageDecodesExactlyAtEveryLevel)
{
    TempDir dir;
    auto image = fixtureImage(150, 90, 3, 3, 21);
    const std::string path = dir.file("rgb.qv4");
    writeFixtureFile(path, {{image.get(), 0}});
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(spec(path), false, 1, 3), NV_SUCCESS);
    EXPECT_EQ(reader->getWidth(), 150u);
    EXPECT_EQ(reader->getHeight(), 90u);
    EXPECT_EQ(reader->getPixelProps().getNumBands(), 3);
    EXPECT_EQ(reader->getNumLevels(), 3);
    // Three levels halve the image three times, and 1/2 to the third power is 0.125.
    EXPECT_DOUBLE_EQ(reader->getMinMagnification(), 0.125);
    EXPECT_FALSE(reader->isLocked());
    // The cast shows that a QV4 container leads to this reader class. It also makes the member
    // pointer taken further down usable without another null check.
    ASSERT_NE(dynamic_cast<QV4SingleImageReader*>(reader->getSingleMember()), nullptr);

    // Level 0 is the full image, so three levels mean four passes, at 1, 0.5, 0.25 and 0.125.
    for (int level = 0; level <= 3; ++level) {
        const double m = std::ldexp(1.0, -level);
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        ASSERT_EQ(reader->getDimsAtMag(m, w, h), NV_SUCCESS);
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_EQ(readScene(*reader.reader, NVIScene(0, 0, w, h, m), {0, 1, 2}, got), NV_SUCCESS) << level;
        for (std::uint16_t p = 0; p < 3; ++p) {
            const Band expected = fixturePixels(*image, p, level);
            // expectedWindow indexes without bounds checks, so the row count is settled before it
            // is called.
            ASSERT_EQ(expected.size(), h);
            EXPECT_EQ(got[p], expectedWindow(expected, 0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)))
                << "level " << level << " plane " << p;
        }
    }
    // A window at level 1, with bands in descending order.
    std::vector<std::vector<std::uint8_t>> got;
    // Scene coordinates count pixels at the requested magnification, so column 7 and row 5 are
    // positions in the half-size image. The results follow the request: got[0] is band 2 and
    // got[1] is band 0.
    ASSERT_EQ(readScene(*reader.reader, NVIScene(7, 5, 40, 30, 0.5), {2, 0}, got), NV_SUCCESS);
    EXPECT_EQ(got[0], expectedWindow(fixturePixels(*image, 2, 1), 7, 5, 40, 30));
    EXPECT_EQ(got[1], expectedWindow(fixturePixels(*image, 0, 1), 7, 5, 40, 30));
    auto* member = dynamic_cast<QV4SingleImageReader*>(reader->getSingleMember());
    // The band named twice is refused; magnifications beyond the levels too.
    EXPECT_NE(readScene(*reader.reader, NVIScene(0, 0, 10, 10, 1.0), {1, 1}, got), NV_SUCCESS);
    // A refused request must leave no plane list behind in the member, where it could affect the
    // next read.
    EXPECT_TRUE(member->getPlaneList().empty());
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // The levels end at 1/8, so 1/16 is one halving too many. At the other end, ldexp(1.0, 21) is
    // 2097152, also out of range, and both get the same status.
    EXPECT_EQ(reader->getDimsAtMag(1.0 / 16, w, h), 50015u);
    EXPECT_EQ(reader->getDimsAtMag(std::ldexp(1.0, 21), w, h), 50015u);
    EXPECT_NE(readScene(*reader.reader, NVIScene(0, 0, 5, 3, 1.0 / 16), {0}, got), NV_SUCCESS);
}

// The image above full size: each doubling inverts one more level whose
// detail is zero, down the columns and then along the rows.
Band enlarged(Band pixels, int doublings)
{
    // Each pass takes the result of the one before, so two doublings turn 75 x 46 into 150 x 92
    // and then 300 x 184. With zero doublings the pixels come back unchanged.
    for (int d = 0; d < doublings; ++d) {
        const std::size_t h = pixels.size();
        const std::size_t w = pixels[0].size();
        // Holds the state between the two passes: already twice as high, but still w wide.
        Band columns(2 * h, std::vector<std::int32_t>(w));
        const std::vector<std::int32_t> noDetailDown(h, 0);
        const std::vector<std::int32_t> noDetailAlong(w, 0);
        for (std::size_t x = 0; x < w; ++x) {
            // fixtureInverseLine works on one contiguous line, so the column is gathered first and
            // scattered again afterwards.
            std::vector<std::int32_t> low(h);
            for (std::size_t y = 0; y < h; ++y) {
                low[y] = pixels[y][x];
            }
            // h low values and h zero details give 2 * h samples, which fill the doubled column.
            const auto column = fixtureInverseLine(low, noDetailDown);
            for (std::size_t y = 0; y < 2 * h; ++y) {
                columns[y][x] = column[y];
            }
        }
        for (auto& row : columns) {
            // Every row still has w entries here, matching the w zero details, and grows to 2 * w
            // by the assignment.
            row = fixtureInverseLine(row, noDetailAlong);
        }
        pixels = std::move(columns);
    }
    return pixels;
}

TEST(PyrionReader, MagnificationsAboveOneEnlargeTheImage)
{
    TempDir dir;
    auto image = fixtureImage(75, 46, 2, 3, 31, 16);
    struct Case {
        const char* name;
        QV3Version version;
    };
    // Both container versions have to give the same enlarged pixels, as the expected values depend
    // on the image alone.
    for (const Case& c : {Case{"rgb.qv4", QV3Version::qv4Version()}, Case{"rgb.qv3", QV3Version()}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFixtureFile(path, {{image.get(), 0}}, -1, c.version);
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(spec(path), false, 1, 3), NV_SUCCESS);
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        ASSERT_EQ(reader->getDimsAtMag(2.0, w, h), NV_SUCCESS);
        EXPECT_EQ(w, 150u);
        EXPECT_EQ(h, 92u);
        // The whole image at 2, and crops at 2 and 4 that start at odd
        // positions and reach the right and bottom edges.
        struct Scene {
            std::int32_t x;
            std::int32_t y;
            std::int32_t w;
            std::int32_t h;
            int doublings;
        };
        // Positions and sizes count enlarged pixels. At 4 the image is 300 x 184, and the last
        // scene ends exactly there: 101 + 199 = 300 and 67 + 117 = 184.
        for (const Scene& scene : {Scene{0, 0, 150, 92, 1}, Scene{37, 21, 113, 50, 1}, Scene{101, 67, 199, 117, 2}}) {
            std::vector<std::vector<std::uint8_t>> got;
            ASSERT_EQ(readScene(*reader.reader, NVIScene(scene.x, scene.y, scene.w, scene.h, 1 << scene.doublings),
                                {0, 1, 2}, got),
                      NV_SUCCESS)
                << scene.x << "," << scene.y << " x" << (1 << scene.doublings);
            for (std::uint16_t p = 0; p < 3; ++p) {
                EXPECT_EQ(got[p], expectedWindow(enlarged(fixturePixels(*image, p, 0), scene.doublings), scene.x,
                                                 scene.y, scene.w, scene.h))
                    << "plane " << p << " at " << scene.x << "," << scene.y;
            }
        }
        // Magnifications between the levels go through the multi-resolution
        // filter, which reads a level above full size and resamples it.
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(filter->initialize(reader.reader, 1.5, 1.0, 1.0), NV_SUCCESS);
        // 75 * 1.5 is 112.5, which becomes 113 whole columns; 46 * 1.5 is exactly 69 rows.
        EXPECT_EQ(filter->getWidth(), 113u);
        EXPECT_EQ(filter->getHeight(), 69u);
        std::vector<std::vector<std::uint8_t>> got;
        // Magnification 1.0 of the filter stands for 1.5 of the reader, so the scene is the whole
        // filtered image. Only the status is checked, as resampled values have no counterpart in
        // the fixture. EXPECT lets the release below run after a failure.
        EXPECT_EQ(readScene(*filter, NVIScene(0, 0, 113, 69, 1.0), {0, 1, 2}, got), NV_SUCCESS);
        filter->release();
    }
}

// Reads strip by strip and checks after each step that the reader has closed the file again.
TEST(PyrionReader, NoFileHandleStaysOpenBetweenStrips)
{
    TempDir dir;
    auto image = fixtureImage(64, 300, 2, 1, 31);
    const std::string path = dir.file("grey.pyr");
    writeFixtureFile(path, {{image.get(), 0}});
    // Taken after the file is written and before the reader exists, so a later difference comes
    // from the reader.
    const int before = openFileCount();
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(spec(path), false, 1, 3), NV_SUCCESS);
    EXPECT_EQ(openFileCount(), before);
    const NVIPixel props(reader->getPixelProps());
    const NVIScene scene(0, 0, 64, 300, 1.0);
    // A strip read is one readBegin with the bands and the whole scene, then readStrip for each
    // scene that getStripScene gives, then readEnd.
    ASSERT_EQ(reader->readBegin(props, scene), NV_SUCCESS);
    EXPECT_EQ(openFileCount(), before);
    const Band expected = fixturePixels(*image, 0, 0);
    for (std::uint32_t i = 0; i < reader->getNumStrips(); ++i) {
        const NVIScene strip = reader->getStripScene(i);
        NVISceneBuffer buffer(props, static_cast<std::uint32_t>(strip.getNumCols()),
                              static_cast<std::uint32_t>(strip.getNumRows()));
        ASSERT_EQ(reader->readStrip(buffer, strip), NV_SUCCESS);
        EXPECT_EQ(openFileCount(), before) << "strip " << i;
        const auto* data = static_cast<const std::uint8_t*>(buffer.getBandData(0));
        // Strip scenes are placed in the whole image while each buffer starts at its own row 0, so
        // the expected row is the strip's upper left row. One pixel per strip is enough to notice
        // a strip that was read from the wrong place.
        EXPECT_EQ(data[0], expected[strip.getUpperLeftRow()][0]);
    }
    EXPECT_EQ(reader->readEnd(), NV_SUCCESS);
}

// Covers the ways a file's contents are presented: several images as a mosaic, one image next to
// an overview, and an overview by itself.
TEST(PyrionReader, SeveralImagesReadAsAMosaicAndTheOverviewAlone)
{
    TempDir dir;
    auto a = fixtureImage(60, 40, 2, 1, 41);
    auto b = fixtureImage(60, 40, 2, 1, 42);
    auto c = fixtureImage(60, 40, 1, 1, 43);
    QV3GeoInfo geoA;
    QV3GeoInfo geoB;
    QV3GeoInfo geoC;
    NVIGeoCoord placement;
    // The three placements tile the plane at resolution 1: b starts 60 units east of a, which is
    // a's width, and c starts 40 units south, which is a's height. The mosaic is therefore 120 x
    // 80, with no image in its lower right quarter. The one placement object is reused, so each
    // setFromGeoCoord has to come before the next set.
    placement.set(1000.0, 2000.0, 1.0, -1.0, 0.0, 0.0);
    geoA.setFromGeoCoord(placement, 60, 40);
    placement.set(1060.0, 2000.0, 1.0, -1.0, 0.0, 0.0);
    geoB.setFromGeoCoord(placement, 60, 40);
    placement.set(1000.0, 1960.0, 1.0, -1.0, 0.0, 0.0);
    geoC.setFromGeoCoord(placement, 60, 40);
    const std::string three = dir.file("three.qv4");
    writeFixtureFile(three, {{a.get(), 1, &geoA}, {b.get(), 2, &geoB}, {c.get(), 3, &geoC}});
    {
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(spec(three), false, 1, 3), NV_SUCCESS);
        ASSERT_NE(reader->getMosaic(), nullptr);
        // The third image has one level and the others two; the mosaic reports two.
        EXPECT_EQ(reader->getNumLevels(), 2);
        EXPECT_EQ(reader->getNumThreads(), -1);
        EXPECT_EQ(reader->getWidth(), 120u);
        EXPECT_EQ(reader->getHeight(), 80u);
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_EQ(readScene(*reader.reader, NVIScene(0, 0, 120, 80, 1.0), {0}, got), NV_SUCCESS);
        const Band pa = fixturePixels(*a, 0, 0);
        const Band pb = fixturePixels(*b, 0, 0);
        const Band pc = fixturePixels(*c, 0, 0);
        EXPECT_EQ(got[0][5 * 120 + 7], pa[5][7]);
        // Column 67 is 60 + 7, so it falls on b at column 7. In the same way row 45 below is 40 +
        // 5 and falls on c at row 5.
        EXPECT_EQ(got[0][5 * 120 + 67], pb[5][7]);
        EXPECT_EQ(got[0][45 * 120 + 7], pc[5][7]);
    }

    // An overview and one image: the image alone; the overview alone: itself.
    const std::string pair = dir.file("pair.qv4");
    writeFixtureFile(pair, {{a.get(), 1}, {c.get(), 2}}, 2);
    ReaderRef single;
    ASSERT_EQ(single->initialize(spec(pair), false, 1, 3), NV_SUCCESS);
    EXPECT_EQ(single->getMosaic(), nullptr);
    // Both images are 60 x 40, so their size could not tell them apart. Two levels identify the
    // first image, as the overview has one.
    EXPECT_EQ(single->getNumLevels(), 2);
    const std::string overview = dir.file("overview.qv4");
    // The overview is given by image number and not by position: the file holds a single image,
    // numbered 5.
    writeFixtureFile(overview, {{c.get(), 5}}, 5);
    ReaderRef alone;
    ASSERT_EQ(alone->initialize(spec(overview), false, 1, 3), NV_SUCCESS);
    std::vector<std::vector<std::uint8_t>> got;
    ASSERT_EQ(readScene(*alone.reader, NVIScene(0, 0, 60, 40, 1.0), {0}, got), NV_SUCCESS);
    EXPECT_EQ(got[0], expectedWindow(fixturePixels(*c, 0, 0), 0, 0, 60, 40));
}

TEST(PyrionReader, WorldFileWithSixNumbersPlacesTheImage)
{
    TempDir dir;
    auto image = fixtureImage(40, 40, 1, 1, 51);
    const std::string path = dir.file("placed.pyr");
    writeFixtureFile(path, {{image.get(), 0}});
    char suffix[8] = {0};
    // The world file's suffix is derived from the image path, so the test does not depend on a
    // fixed spelling of it.
    ASSERT_EQ(NVIGeoCoord::getWorldFileExtension(spec(path), suffix), NV_SUCCESS);
    const std::string world = spec(path).replaceSuffix(suffix).getUTF8String();
    writeBytes(world, "2.0\n0.0\n0.0\n-2.0\n500.0\n900.0\n");
    {
        ReaderRef reader;
        // The second argument is true here and false in the other tests; with it, the world file
        // beside the image sets the placement. The first number of that file is the horizontal
        // resolution, hence 2.0 below.
        ASSERT_EQ(reader->initialize(spec(path), true, 1, 3), NV_SUCCESS);
        EXPECT_DOUBLE_EQ(reader->getGeoCoord().getXRes(), 2.0);
        EXPECT_FALSE(reader->isGeoCoordImplicit());
    }
    writeBytes(world, "2.0\n0.0\n0.0\n-2.0\n500.0\n");
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(spec(path), true, 1, 3), NV_SUCCESS);
    // With the sixth number missing, the whole world file is disregarded: the resolution is 1.0
    // and not the 2.0 that could still be read. Initialization succeeds all the same.
    EXPECT_DOUBLE_EQ(reader->getGeoCoord().getXRes(), 1.0);
}

TEST(PyrionReader, TileOpenerAndPasswords)
{
    TempDir dir;
    auto image = fixtureImage(40, 40, 1, 1, 61);
    const std::string path = dir.file("tile.pyr");
    writeFixtureFile(path, {{image.get(), 0}});
    PersistentImageStageManager::SimpleFileOpener* opener = PersistentImageStageManager::SimpleFileOpener::create();
    NVIImageStage* stage = nullptr;
    EXPECT_EQ(opener->open(spec(path), NVFileType::PYRION, stage), NV_SUCCESS);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->getWidth(), 40u);
    // The opener hands over a reference that the caller has to release.
    stage->release();
    EXPECT_EQ(opener->open(spec(path), NVFileType::TIFF, stage), 50814u);
    opener->release();

    ReaderRef reader;
    EXPECT_EQ(reader->setPassword(std::string(255, 'p').c_str()), NV_SUCCESS);
    EXPECT_STREQ(reader->getPasswordDelegate()->getPassword(), std::string(255, 'p').c_str());
    // 255 characters are the longest password accepted. One more is refused, and the check below
    // shows that the earlier password stays in place instead of being cut or cleared.
    EXPECT_EQ(reader->setPassword(std::string(256, 'q').c_str()), NV_BAD_PARAMETER);
    EXPECT_STREQ(reader->getPasswordDelegate()->getPassword(), std::string(255, 'p').c_str());
}

// Regenerates the seeds of the reader's fuzz target into NV_FUZZ_SEED_DIR.
TEST(PyrionReader, DISABLED_WriteFuzzSeeds)
{
    const char* directory = std::getenv("NV_FUZZ_SEED_DIR");
    // The directory goes into std::string below, which must not be given a null pointer. The test
    // is disabled by its name, so it runs only when disabled tests are asked for.
    ASSERT_NE(directory, nullptr);
    auto grey = fixtureImage(40, 24, 1, 1, 71, 8);
    auto rgb = fixtureImage(20, 18, 1, 3, 72, 8);
    writeFixtureFile(std::string(directory) + "/grey_qv4", {{grey.get(), 0}});
    writeFixtureFile(std::string(directory) + "/rgb_qv3", {{rgb.get(), 0}}, -1, QV3Version());
    writeFixtureFile(std::string(directory) + "/two_images", {{grey.get(), 1}, {rgb.get(), 2}}, 2);
    // A written file whose metadata names its system by GeoTIFF keys.
    const NorvaneTest::ScopedGDALData gdalData(NorvaneTest::gdalDataDirectory().c_str());
    NVIGeoCoord placement;
    // The position lies half a 10-unit pixel inside the corner at 500000, 4000000, which is the
    // centre of the upper left pixel.
    placement.set(500005.0, 3999995.0, 10.0, -10.0, 0.0, 0.0);
    // The lambda receives the metadata database and adds the keys to it. A failed EXPECT inside it
    // marks the test as failed but does not stop the writing.
    EXPECT_EQ(writePlacedQV4(std::string(directory) + "/geotiff_keys_qv4", 64, 48, placement,
                             [](NVIMetadataDatabase& d) {
                                 EXPECT_EQ(wktToGeoTIFFMetadata(kUTM33NorthWkt, d), NV_SUCCESS);
                             }),
              NV_SUCCESS);
}

#include "pyrion/qv2/QV2ImageReader.h"
#include "QV2TestWriter.h"

TEST(PyrionReader, QV2FilesAndEmbeddedQV2ImagesReadThroughTheQV2Reader)
{
    // A level-0 QV2 image of step 1: its coefficients are its pixels.
    test::QV2Fixture f;
    f.width = 12;
    f.height = 10;
    f.bands = 1;
    f.coefficients.resize(1);
    std::vector<std::int32_t> plane(f.width * f.height);
    for (std::size_t i = 0; i < plane.size(); ++i) {
        // Values run from 10 to 209, so they fit a byte. Since 7 and 200 share no factor, the 120
        // pixels all differ, and a shifted or transposed read cannot pass. For example, pixel 1 is
        // 17 and pixel 29 is 10 + 203 % 200 = 13.
        plane[i] = static_cast<std::int32_t>(10 + (i * 7) % 200);
    }
    f.coefficients[0].push_back(plane);
    const std::vector<std::uint8_t> qv2 = test::QV2TestWriter::write(f);
    TempDir dir;
    const std::string plain = dir.file("plain.pyr");
    writeBytes(plain, std::string(qv2.begin(), qv2.end()));

    // The same bytes as the body of a type-7 packet of a QV4 container.
    NVIODynamicMemStream file;
    ASSERT_EQ(file.initialize(4096, 2.0f), NV_SUCCESS);
    ASSERT_EQ(file.open(), NV_SUCCESS);
    QV3FilePacketWriter writer(file, QV3Version::qv4Version(), true);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    std::int64_t lengthAt = 0;
    QV3PacketType type(7, 0, 0, 1, 0, 0);
    // Writing the type stores in lengthAt where the length field lies. patchLength fills it in
    // once the body has been written, so the order type, body, patch has to stay.
    ASSERT_EQ(type.write(file, lengthAt), NV_SUCCESS);
    file.write(qv2.data(), static_cast<std::uint32_t>(qv2.size()));
    ASSERT_EQ(type.patchLength(file, lengthAt, qv2.size()), NV_SUCCESS);
    const std::string embedded = dir.file("embedded.qv4");
    // The string is built from a pointer range, so zero bytes in the packet are kept.
    writeBytes(embedded, std::string(file.getData(), file.getData() + file.getSize()));

    std::vector<std::uint8_t> expected(plane.begin(), plane.end());
    for (const std::string& path : {plain, embedded}) {
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(spec(path), false, 1, 3), NV_SUCCESS) << path;
        // Both files must end at the same reader class, whether the QV2 data is the file itself or
        // the body of a packet.
        ASSERT_NE(dynamic_cast<QV2ImageReader*>(reader->getSingleMember()), nullptr) << path;
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_EQ(readScene(*reader.reader, NVIScene(0, 0, 12, 10, 1.0), {0}, got), NV_SUCCESS) << path;
        EXPECT_EQ(got[0], expected) << path;
    }
}

// A file of the QV4 writer: RGB is stored as YIQ, so a request for one or
// two colour bands decodes all three and hands out only the ones asked for;
// an ICC profile record of the metadata becomes the "iccprofile" blob; the
// modifications are the recorded ones, scaled away from full size.
TEST(PyrionReader, WrittenQV4ColourBandsBlobsAndModifications)
{
    TempDir dir;
    const std::string path = dir.file("written.qv4");
    const std::vector<std::uint8_t> profile = {1, 2, 3, 4, 5, 250};
    NVIGeoCoord placement;
    ASSERT_EQ(writePlacedQV4(path, 70, 50, placement,
                             [&](NVIMetadataDatabase& d) {
                                 // Tag 500 carries the profile into the file; the end of the test
                                 // looks for it as a blob.
                                 NVIMetadataWriteHelper(d).setUInt8VectorByTag(
                                     500, profile.data(), static_cast<std::uint32_t>(profile.size()));
                             }),
              NV_SUCCESS);
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(spec(path), false, 1, 3), NV_SUCCESS);
    auto* member = dynamic_cast<QV4SingleImageReader*>(reader->getSingleMember());
    ASSERT_NE(member, nullptr);

    struct Request {
        std::vector<std::uint16_t> bands;
        std::vector<std::uint16_t> planes; // decoded planes (empty: the request as it is)
        // Entry p is the place in the request that decoded plane p fills, or -1 when the plane is
        // decoded but not handed out.
        std::vector<std::int32_t> positions;
    };
    // For bands {2, 0}, plane 0 goes to place 1, plane 1 is only decoded and plane 2 goes to place
    // 0, giving {1, -1, 0}. Band 3 adds itself to the decoded planes, and band 1 next to it still
    // needs all three colours. A request for exactly {0, 1, 2} needs no mapping, so both lists
    // stay empty.
    const Request requests[] = {
        {{1}, {0, 1, 2}, {-1, 0, -1}},
        {{2, 0}, {0, 1, 2}, {1, -1, 0}},
        {{0, 1, 2}, {}, {}},
        {{3, 1}, {0, 1, 2, 3}, {-1, 1, -1, 0}},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(testing::Message() << "bands " << testing::PrintToString(r.bands));
        const NVIScene scene(3, 4, 60, 40, 1.0);
        const NVIPixel props(member->getPixelProps(), r.bands.data(), static_cast<std::uint16_t>(r.bands.size()));
        // The member is driven directly because its plane list and position map can be inspected
        // between readBegin and readEnd.
        ASSERT_EQ(member->readBegin(props, scene), NV_SUCCESS);
        EXPECT_EQ(member->getPlaneList(), r.planes);
        EXPECT_EQ(member->getPositionMap(), r.positions);
        // This read has to end before readScene starts another one, which goes through the same
        // member.
        EXPECT_EQ(member->readEnd(), NV_SUCCESS);
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_EQ(readScene(*reader.reader, scene, r.bands, got), NV_SUCCESS);
        for (std::size_t i = 0; i < r.bands.size(); ++i) {
            for (std::int32_t y = 0; y < 40; ++y) {
                for (std::int32_t x = 0; x < 60; ++x) {
                    // The alpha band the writer adds is opaque.
                    const double expected = r.bands[i] == 3 ? 255.0 : defaultSample(r.bands[i], x + 3, y + 4);
                    // The scene starts at column 3 and row 4, hence the offsets in the expected
                    // sample. The comparison is exact, so the colour conversion must restore each
                    // value without loss. ASSERT stops at the first difference instead of
                    // reporting up to 2400 per band.
                    ASSERT_EQ(got[i][static_cast<std::size_t>(y) * 60 + x], expected) << "band " << r.bands[i];
                }
            }
        }
    }

    EXPECT_TRUE(member->hasMetadataBlob("iccprofile"));
    // The record is reachable only as a blob and no longer appears in the metadata itself.
    EXPECT_FALSE(member->getMetadata().hasRecordByTag(500));
    std::unique_ptr<NVIOStreamInf> stream;
    ASSERT_EQ(member->getMetadataBlob("iccprofile", stream), NV_SUCCESS);
    ASSERT_NE(stream, nullptr);
    // The buffer is larger than the six profile bytes and is then cut to the count actually read,
    // so surplus bytes in the stream would be noticed.
    std::vector<std::uint8_t> read(16);
    read.resize(stream->read(read.data(), static_cast<std::uint32_t>(read.size())));
    EXPECT_EQ(read, profile);
    for (const char* absent : {"exif", "photoshop", "xmp", "nonsense"}) {
        EXPECT_FALSE(member->hasMetadataBlob(absent)) << absent;
        // An absent blob is not an error: the status is still NV_SUCCESS, and only the null stream
        // tells the caller that there is nothing to read. The stream still holds the profile on
        // the first pass, so the null also shows that it is reset.
        EXPECT_EQ(member->getMetadataBlob(absent, stream), NV_SUCCESS) << absent;
        EXPECT_EQ(stream, nullptr) << absent;
    }

    const NVIModificationFlags full = reader->getModifications(NVIScene(0, 0, 70, 50, 1.0));
    EXPECT_EQ(full & 0x10u, 0u);
    // 35 x 25 at 0.5 is the same whole image as 70 x 50 at 1.0, so the flags may differ in the
    // 0x10 bit alone.
    EXPECT_EQ(reader->getModifications(NVIScene(0, 0, 35, 25, 0.5)), full | 0x10u);
}
