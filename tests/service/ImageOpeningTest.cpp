/*
 * Checks how an image path becomes a head stage in an ImageStageRef: the suffix picks a row of a
 * format table, the row's functions create and initialize a reader, and the memory it needs is
 * booked in the same record. The first tests run against the table in force, with real files made
 * by command line tools or with paths expected to fail. The ImageOpeningRows fixture then swaps in
 * rows that log their calls to a shared list, so a test can compare the exact order. Failures go
 * through openFailure, which turns the thrown Error into a value. GradientReaderStats::live serves
 * as the leak check: its count must return to where it started.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "DngFixture.h"
#include "foundation/Error.h"
#include "FileOpener.h"
#include "GradientTestReader.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "geometry/NVIApplyOrientationFilter.h"
#include "foundation/NVFileSpec.h"
#include "ScopedTestState.h"
#include "foundation/StatusData.h"
#include "foundation/URI.h"
#include "ImageOpening.h"

namespace Norvane {
namespace {

using Norvane::ReaderEntry;
using Norvane::FileKind;
using test::GradientReaderStats;
using test::GradientSpec;
using test::ScopedFormatTable;
using test::ScopedGradientReader;
using test::TempDirectory;

// Opens through the worker's entry and returns the Error it throws.
Error openFailure(const std::string& path, ImageCache* cache = nullptr, bool worldFile = false)
{
    // Declared outside the try block so that the handler can still look at it: an opening that
    // throws must leave no stage in the record.
    ImageStageRef ref;
    try {
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), worldFile, cache);
    } catch (const Error& error) {
        EXPECT_EQ(ref.stage, nullptr);
        return error;
    }
    // Reached only when nothing was thrown. ASSERT macros cannot be used in a function that
    // returns a value, so the failure is added without stopping, and the caller goes on with a
    // code of 0.
    ADD_FAILURE() << "opening " << path << " succeeded";
    return NV_ERROR(0);
}

// Follows the reference counts through the number of live readers. Two creations give before + 2,
// replacing first gives before + 1, and dropping the creation reference of second brings the count
// back to before.
TEST(ImageStageRef, ResetRetainsTheNewHeadBeforeReleasingTheOld)
{
    const std::int32_t before = GradientReaderStats::live;
    NVIImageStage* first = test::gradientReaderClass().create();
    NVIImageStage* second = test::gradientReaderClass().create();
    {
        ImageStageRef ref;
        EXPECT_EQ(ref.stage, nullptr);
        EXPECT_EQ(ref.imageMemory, 0u);
        EXPECT_EQ(ref.readerMemory, 0u);
        ref.reset(first);
        first->release();  // the record now holds the only reference
        // At this point the record has the last reference to first. Releasing before retaining
        // would destroy the very stage being stored, and the count below would fall to before + 1.
        ref.reset(ref.stage);  // resetting to the head already held keeps it
        EXPECT_EQ(ref.stage, first);
        EXPECT_EQ(GradientReaderStats::live, before + 2);
        ref.reset(second);
        EXPECT_EQ(GradientReaderStats::live, before + 1);  // first went with its last reference
        EXPECT_EQ(ref.stage, second);
        // The move hands over the reference instead of adding one. Both records end with this
        // block, but the emptied one has nothing to release, so second loses one reference and not
        // two.
        ImageStageRef moved(std::move(ref));
        EXPECT_EQ(ref.stage, nullptr);
        EXPECT_EQ(moved.stage, second);
    }
    EXPECT_EQ(GradientReaderStats::live, before + 1);  // the creation reference of second
    NVIImageStage* slot = second;
    releaseAndClear(slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(GradientReaderStats::live, before);
}

// Upper and lower case are treated alike, so QV4 and Jpeg find their rows. An empty suffix and
// nvgrad are Unsupported here, the latter because this test registers no gradient reader.
TEST(ImageOpening, SuffixChoosesTheRowInOrder)
{
    const struct {
        const char* suffix;
        // Decides the outcome for index: the same suffix gives TileIndex with a cache and
        // Unsupported without one. For gif a cache changes nothing, it stays Unsupported.
        bool haveCache;
        FileKind kind;
    } cases[] = {
        {"pyr", false, FileKind::Pyrion},       {"QV4", false, FileKind::Pyrion},
        {"qv2", false, FileKind::Pyrion},       {"jp2", false, FileKind::JPEG2000},
        {"J2K", false, FileKind::JPEG2000},     {"jpf", false, FileKind::JPEG2000},
        {"png", false, FileKind::PNG},          {"PNG", false, FileKind::PNG},
        {"jpg", false, FileKind::JPEG},         {"Jpeg", false, FileKind::JPEG},
        {"TIF", false, FileKind::TIFF},         {"tifw", false, FileKind::TIFF},
        {"index", true, FileKind::TileIndex},   {"INDEX", true, FileKind::TileIndex},
        {"index", false, FileKind::Unsupported}, {"cr2", false, FileKind::CameraRaw},
        {"NEF", false, FileKind::CameraRaw},    {"mos", false, FileKind::CameraRaw},
        {"raw", false, FileKind::CameraRaw},    {"", false, FileKind::Unsupported},
        {"gif", true, FileKind::Unsupported},   {"nvgrad", false, FileKind::Unsupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseFileKind(c.suffix, c.haveCache), c.kind) << c.suffix << " " << c.haveCache;
    }
}

TEST(ImageOpening, FilesNoReaderTakesFailCleanlyWithTheFileAsNote)
{
    ImageCache cache(1, 1048576);
    // A Pyrion file that is not there fails its signature test.
    const Error missing = openFailure("/data/x.qv4", &cache);
    EXPECT_EQ(missing.getCode(), 50607u);
    EXPECT_STREQ(missing.what(), "could not get Pyrion version");
    // A JPEG 2000 file that is not there fails in the JPEG 2000 reader.
    const Error j2k = openFailure("/data/x.jp2", &cache);
    EXPECT_EQ(j2k.getCode(), 50950u);
    EXPECT_STREQ(j2k.what(), "could not open '/data/x.jp2': no such file or directory");
}

// JPEG 2000 files (a JP2 file and a bare code-stream) open through the
// table's JPEG 2000 row; their pixels are checked against OpenJPEG in the
// reader's own tests.
TEST(ImageOpening, Jpeg2000FilesOpenThroughTheirRow)
{
    const TempDirectory folder;
    const std::string pgm = folder.path() + "/in.pgm";
    {
        std::FILE* f = std::fopen(pgm.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The header of a binary PGM: 37 columns, 21 rows, highest value 255. Exactly 37 * 21 =
        // 777 bytes must follow, one for each pixel.
        std::fprintf(f, "P5\n37 21\n255\n");
        // The mask keeps each value within one byte, so the ramp wraps: pixel 36 is 252, and pixel
        // 37 is 259 & 0xFF = 3.
        for (int i = 0; i < 37 * 21; i++)
            std::fputc((i * 7) & 0xFF, f);
        // Closing writes out the buffered bytes, which has to happen before opj_compress reads the
        // file.
        std::fclose(f);
    }
    // opj_compress chooses its output format by the suffix, so the two passes give a JP2 file and
    // a bare code-stream from the same pixels.
    for (const char* suffix : {"jp2", "j2k"}) {
        const std::string path = folder.path() + "/image." + suffix;
        // Needs opj_compress on the search path. Without it the shell returns a nonzero status and
        // the test stops here, before openImage is blamed for a file that was never written.
        ASSERT_EQ(std::system(("opj_compress -n 3 -i '" + pgm + "' -o '" + path + "' > /dev/null").c_str()), 0);
        ImageStageRef ref;
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, nullptr);
        ASSERT_NE(ref.stage, nullptr) << suffix;
        // The sides differ on purpose of the check: with 37 by 21 an exchange of width and height
        // cannot pass unnoticed.
        EXPECT_EQ(ref.stage->getWidth(), 37u) << suffix;
        EXPECT_EQ(ref.stage->getHeight(), 21u) << suffix;
    }
}

// The camera raw reader develops the file while opening and books the
// developed image as the memory all copies share; a file it cannot develop
// (also a TIFF that no TIFF reader took) fails with LibRaw's status.
TEST(ImageOpening, CameraRawFilesAreDevelopedAndBooked)
{
    const TempDirectory folder;
    const std::string path = folder.path() + "/photo.dng";
    ASSERT_TRUE(test::writeDng(path));
    ImageStageRef ref;
    openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, nullptr);
    ASSERT_NE(ref.stage, nullptr);
    EXPECT_EQ(ref.stage->getWidth(), 64u);
    // 3 * 64 * 48 = 9216 bytes, that is three for each pixel of the developed image. It belongs to
    // imageMemory, while the reader's own share is expected to be 0.
    EXPECT_EQ(ref.imageMemory, 3u * 64 * 48);
    EXPECT_EQ(ref.readerMemory, 0u);
    ref.clear();

    // Both names must end with the same status, although tif has a row of its own: with no file to
    // show a TIFF signature, the raw reader's answer is the one reported.
    for (const char* name : {"missing.nef", "missing.tif"}) {
        const std::string missing = folder.path() + "/" + name;
        const Error error = openFailure(missing);
        EXPECT_EQ(error.getCode(), 50827) << name;
        EXPECT_STREQ(error.what(), ("could not open '" + missing + "': no such file or directory").c_str()) << name;
    }
}

// A file with a TIFF signature that the TIFF reader refuses, and then the
// raw reader too, is refused for the TIFF reader's reason.
TEST(ImageOpening, TIFFsNeitherReaderTakesGetTheTIFFReadersStatus)
{
    const TempDirectory folder;
    struct Case {
        const char* name;
        // Put into the command without quotes, so that the shell splits it into separate
        // arguments; the path is quoted because it must stay one argument.
        const char* options;
        NVStatus status;
        // Looked for in the message stored for the status, not in the text of the exception, which
        // names only the path.
        const char* details;
    };
    // The same 20-bit samples in a classic TIFF and in a BigTIFF, whose signatures differ. Both
    // must be recognised as TIFF for the TIFF reader's status to win over the raw reader's.
    const Case cases[] = {
        {"twenty-bit.tif", "-ot UInt32 -co NBITS=20", 7341, "bits per sample"},
        {"bigtiff-twenty-bit.tif", "-ot UInt32 -co NBITS=20 -co BIGTIFF=YES", 7341, "bits per sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path() + "/" + c.name;
        ASSERT_EQ(std::system(("gdal_create -q -of GTiff -outsize 8 8 " + std::string(c.options) + " '" +
                               path + "'").c_str()),
                  0);
        const Error error = openFailure(path);
        EXPECT_EQ(error.getCode(), c.status);
        EXPECT_STREQ(error.what(), ("could not open '" + path + "'").c_str());
        EXPECT_NE(std::string(getStatusMessage(c.status)).find(c.details), std::string::npos)
            << getStatusMessage(c.status);
    }
}

// A TIFF reader keeps a row of decoded tiles between reads: the cache books
// them with the reader, and a single strip is booked only as a piece.
TEST(ImageOpening, TIFFReadersBookTheTilesTheyKeep)
{
    const TempDirectory folder;
    struct Case {
        const char* name;
        const char* options;
        // Bytes of decoded pixels expected on top of the fixed 524288.
        std::uint64_t kept;
    };
    const Case cases[] = {
        // Four 16x16 grey tiles across.
        {"tiled.tif", "-outsize 64 64 -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16", 4u * 16 * 16},
        // One 4096x4096 strip: decoded in pieces of 1024 rows.
        {"one-strip.tif", "-outsize 4096 4096 -co BLOCKYSIZE=4096 -co COMPRESS=DEFLATE", 4096u * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path() + "/" + c.name;
        // Samples of type Byte take one byte each, which is why the expected sizes can be written
        // as plain pixel counts.
        ASSERT_EQ(std::system(("gdal_create -q -of GTiff -ot Byte " + std::string(c.options) + " '" + path + "'")
                                  .c_str()),
                  0);
        ImageStageRef ref;
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, nullptr);
        ASSERT_NE(ref.stage, nullptr);
        // For the tiled file this is 524288 + 1024 = 525312. For the strip it is 524288 + 4194304
        // = 4718592; booking the whole strip would add 16777216 instead.
        EXPECT_EQ(ref.readerMemory, 524288u + c.kept);
    }
}

// The cache is what makes index a known format here, so opening gets as far as looking for the
// file. The next test opens the same path without a cache and is told that the format is
// unsupported.
TEST(ImageOpening, AMissingTileIndexCannotBeOpened)
{
    ImageCache cache(1, 1048576);
    const Error error = openFailure("/data/mosaic.index", &cache);
    EXPECT_EQ(error.getCode(), NV_FAILURE);
    EXPECT_STREQ(error.what(), "could not open '/data/mosaic.index': no such file or directory");
}

// None of these paths is created by the test, yet the message is about the format: an unknown
// suffix is refused before a missing file is noticed.
TEST(ImageOpening, UnrecognisedSuffixesAreUnsupported)
{
    for (const char* path : {"/data/noext", "/data/x.gif", "/data/mosaic.index", "/data/x.nvgrad"}) {
        const Error error = openFailure(path);
        EXPECT_EQ(error.getCode(), NV_BAD_PARAMETER) << path;
        EXPECT_STREQ(error.what(), "unsupported image format") << path;
    }
}

TEST(ImageOpening, OnlyRegularFilesAreOpened)
{
    // A FIFO named like an image would block its reader for ever, a device
    // would be read without end: both are refused before anything opens.
    const TempDirectory folder;
    const std::string fifo = folder / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder / "folder.jpg";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // The FIFO and the directory have suffixes with a row, so the suffix alone would let them
    // through. /dev/zero has none, and still gets this message and not the one for unsupported
    // formats, which shows that the file type is checked before the suffix.
    for (const std::string& path : {fifo, std::string("/dev/zero"), directory}) {
        const Error error = openFailure(path);
        EXPECT_EQ(error.getCode(), NV_BAD_PARAMETER) << path;
        EXPECT_EQ(std::string(error.what()), "not a regular file: '" + path + "'");
    }
}

TEST(ImageOpening, ARegisteredTestReaderOpensItsSuffixOnly)
{
    const TempDirectory folder;
    GradientSpec spec;
    // Two different figures, so that a mix-up of reader memory and image memory would show.
    spec.readerMemory = 1000;
    spec.imageMemory = 77;
    // Written in capitals to show that a registered suffix is matched without regard to case as
    // well.
    const std::string path = folder / "g.NVGRAD";
    ASSERT_TRUE(test::writeGradientFile(path, spec));
    const std::int32_t before = GradientReaderStats::live;
    {
        // The registration lasts as long as this object. It is declared before ref, so ref is
        // destroyed first and lets go of the reader while the registration still stands.
        const ScopedGradientReader registered;
        ImageStageRef ref;
        // A leftover from an earlier use of the record. Opening must replace it: 1000 is expected
        // afterwards, not 1005.
        ref.readerMemory = 5;
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, nullptr);
        ASSERT_NE(ref.stage, nullptr);
        EXPECT_EQ(ref.readerMemory, 1000u);
        EXPECT_EQ(ref.imageMemory, 77u);
        EXPECT_EQ(GradientReaderStats::live, before + 1);  // the record holds the only reference
    }
    EXPECT_EQ(GradientReaderStats::live, before);
    // The file is still in place; only the registration has ended, so the same path is now refused
    // for its suffix.
    EXPECT_STREQ(openFailure(path).what(), "unsupported image format");
}

// Reader classes that record which row made them and otherwise behave as the
// gradient reader, without its memory figures, so the rows' estimates show.
std::mutex recordMutex;
// Shared by the hooks below, which are plain functions with no object of their own to write to.
// Access goes through record and takeRecorded, and both hold recordMutex.
std::vector<std::string> recorded;

void record(const std::string& what)
{
    const std::lock_guard lock(recordMutex);
    recorded.push_back(what);
}

// Returns the log and leaves it empty in one locked step, so each comparison sees just the calls
// made since the one before.
std::vector<std::string> takeRecorded()
{
    const std::lock_guard lock(recordMutex);
    return std::exchange(recorded, {});
}

// The values serve both as template arguments and as indexes into rowNames, so the two lists must
// keep the same order. For instance, kPNG is 2 and rowNames[2] is "png".
enum Row { kPyrion, kJ2K, kPNG, kJPEG, kTIFF, kRaw, kRowCount };
const char* const rowNames[kRowCount] = {"pyrion", "j2k", "png", "jpeg", "tiff", "raw"};

// A create function receives no argument that tells which row called it. Making the row a template
// parameter gives each row a function of its own that knows its name.
template <int R>
NVIImageStage* recordingCreate()
{
    record(std::string("create ") + rowNames[R]);
    return test::gradientReaderClass().create();
}

// Logs before it delegates, so an initialization that fails still leaves its entry. With worldFile
// set, the TIFF row logs "initialize tiff world"; without it, "initialize tiff".
template <int R>
NVStatus recordingInitialize(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    record(std::string("initialize ") + rowNames[R] + (worldFile ? " world" : ""));
    return test::gradientReaderClass().initialize(reader, file, worldFile);
}

template <int R>
ReaderEntry recordingClass()
{
    ReaderEntry readerClass = test::gradientReaderClass();
    readerClass.create = &recordingCreate<R>;
    readerClass.initialize = &recordingInitialize<R>;
    readerClass.getReaderMemory = nullptr;
    // The raw row keeps the gradient reader's image memory function, because its figure comes from
    // the opened file and not from a fixed estimate. This is how the 123456 of a test file reaches
    // the record.
    if (R != kRaw) {
        readerClass.getImageMemory = nullptr;
    }
    return readerClass;
}

// Leaves the reader untouched and returns a status other than success. The 7 is what a test later
// finds in the Error's code.
NVStatus refusingInitialize(NVIImageStage&, const NVFileSpec&, bool)
{
    record("refused");
    return 7;
}

// Stands for a creation that failed; openImage must turn the null pointer into an Error with
// NV_OUT_OF_MEMORY.
NVIImageStage* failingCreate()
{
    return nullptr;
}

// Only logs and pushes no filter, so the reader stays the head. The null check turns a call made
// before the head is set into a failure.
NVStatus recordingExifOrientation(ImageStageRef& head)
{
    record("exif orientation");
    return head.stage ? NV_SUCCESS : NV_NULL_POINTER;
}

// Logs the orientation, then forwards to the built-in table's function so that a real filter can
// be pushed. The fixture's own table holds this hook in that place, so it is not the one to ask.
NVStatus recordingApplyOrientation(ImageStageRef& head, std::int32_t orientation)
{
    record("apply orientation " + std::to_string(orientation));
    return head.stage ? builtInFormatTable().pushApplyOrientationFilter(head, orientation)
                      : NV_NULL_POINTER;
}

// These two variables steer fakePyrionGeneration. SetUp puts them back to success and raster, so a
// test may change them without affecting the next.
std::int32_t pyrionGenerationStatus = 0;
bool pyrionRaster = true;

// Fills both outputs whatever status it returns. A test can therefore fail the status while raster
// is still true, and see that the status alone stops the opening.
NVStatus fakePyrionGeneration(const NVFileSpec&, std::int32_t& generation, bool& raster)
{
    record("generation");
    generation = 4;
    raster = pyrionRaster;
    return pyrionGenerationStatus;
}

// Replaces the table's rows with recording ones, so tests can write a gradient file under any
// suffix and see which row took it. Pixels and headers of the real formats play no part here.
class ImageOpeningRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& b = table.get();
        b.pyrion = recordingClass<kPyrion>();
        b.jpeg2000 = recordingClass<kJ2K>();
        b.png = recordingClass<kPNG>();
        b.jpeg = recordingClass<kJPEG>();
        b.tiff = recordingClass<kTIFF>();
        b.cameraRaw = recordingClass<kRaw>();
        b.getPyrionGeneration = &fakePyrionGeneration;
        b.pushExifOrientationFilter = &recordingExifOrientation;
        b.pushApplyOrientationFilter = &recordingApplyOrientation;
        // Puts the edited rows into force. Tests that change a row afterwards call it again for
        // the same reason.
        table.apply();
        pyrionGenerationStatus = 0;
        pyrionRaster = true;
        // Drops entries left by an earlier test, such as those of a final openFailure whose log
        // was not taken.
        takeRecorded();
    }
    // Runs after the locals of the test body are destroyed, so a reader still alive here has lost
    // a release on some path, failed openings included.
    void TearDown() override { EXPECT_EQ(GradientReaderStats::live, liveBefore); }

    // The content is a gradient file whatever the name says; the suffix serves only to choose the
    // row. EXPECT is used because the function returns a value.
    std::string write(const std::string& name, const GradientSpec& spec = {})
    {
        const std::string path = folder / name;
        EXPECT_TRUE(test::writeGradientFile(path, spec));
        return path;
    }

    ScopedFormatTable table;
    TempDirectory folder;
    // Set while the fixture is constructed, before the test body can create a reader.
    std::int32_t liveBefore = GradientReaderStats::live;
};

TEST_F(ImageOpeningRows, EachRowCreatesItsReaderAndBooksItsEstimate)
{
    GradientSpec raw;
    // Written into the files of all the cases, but only the raw row is expected to report it. The
    // others have no image memory function and must book 0.
    raw.imageMemory = 123456;
    const struct {
        const char* name;
        std::vector<std::string> calls;
        std::uint64_t readerMemory;
        std::uint64_t imageMemory;
    } cases[] = {
        {"a.qv4", {"generation", "create pyrion", "initialize pyrion world"}, 297022, 0},
        // Every Pyrion generation opens through the composite reader.
        {"a.qv2", {"generation", "create pyrion", "initialize pyrion world"}, 297022, 0},
        {"a.jpx", {"create j2k", "initialize j2k world"}, 1822393, 0},
        {"a.png", {"create png", "initialize png world"}, 524288, 0},
        {"a.jpeg", {"create jpeg", "initialize jpeg world", "exif orientation"}, 524288, 0},
        {"a.tiff", {"create tiff", "initialize tiff world", "apply orientation 1"}, 524288, 0},
        {"a.CR2", {"create raw", "initialize raw world"}, 0, 123456},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.name, raw);
        ImageStageRef ref;
        // World files are requested here, which is why the expected initialize entries end in
        // "world".
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, nullptr);
        ASSERT_NE(ref.stage, nullptr) << c.name;
        // Taking the log also empties it for the next case.
        EXPECT_EQ(takeRecorded(), c.calls) << c.name;
        EXPECT_EQ(ref.readerMemory, c.readerMemory) << c.name;
        EXPECT_EQ(ref.imageMemory, c.imageMemory) << c.name;
    }
}

TEST_F(ImageOpeningRows, ATiffTheTiffReaderRefusesIsTriedAsCameraRaw)
{
    table.get().tiff.initialize = &refusingInitialize;
    table.apply();
    GradientSpec spec;
    spec.imageMemory = 99;
    const std::string path = write("scan.tif", spec);
    ImageStageRef ref;
    openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, nullptr);
    ASSERT_NE(ref.stage, nullptr);
    // No orientation entry follows: that step belongs to a TIFF reader that opened, not to the raw
    // reader that replaced it.
    EXPECT_EQ(takeRecorded(), (std::vector<std::string>{"create tiff", "refused", "create raw", "initialize raw world"}));
    // The 524288 estimate of the TIFF row must not remain once the raw reader has taken over.
    EXPECT_EQ(ref.readerMemory, 0u);
    EXPECT_EQ(ref.imageMemory, 99u);
    EXPECT_EQ(GradientReaderStats::live, liveBefore + 1);  // the TIFF reader was released

    // Only when the raw reader refuses too does opening fail, with its status.
    table.get().cameraRaw.initialize = &refusingInitialize;
    table.apply();
    const Error error = openFailure(path);
    EXPECT_EQ(error.getCode(), 7);
    EXPECT_STREQ(error.what(), ("could not open '" + path + "'").c_str());
}

TEST_F(ImageOpeningRows, ReaderFailuresThrowTheRowsMessages)
{
    GradientSpec failing;
    // The status that the gradient reader is to fail with, carried in the file itself. It must
    // arrive unchanged as the Error's code.
    failing.fail = 7012;
    const std::string refused = write("refused.png", failing);
    EXPECT_EQ(openFailure(refused).getCode(), 7012);
    EXPECT_STREQ(openFailure(refused).what(), ("could not open '" + refused + "'").c_str());

    table.get().png.create = &failingCreate;
    table.get().cameraRaw.create = &failingCreate;
    table.apply();
    // With no reader there is nothing to say about the file, so the message names the reader class
    // instead of the path.
    const Error png = openFailure(write("a.png"));
    EXPECT_EQ(png.getCode(), NV_OUT_OF_MEMORY);
    EXPECT_STREQ(png.what(), "could not create PNGImageReader");
    EXPECT_STREQ(openFailure(write("a.dng")).what(), "could not create CameraRawImageReader");
}

TEST_F(ImageOpeningRows, PyrionGenerationCheckComesFirst)
{
    const std::string path = write("cloud.pyr");
    pyrionGenerationStatus = 50607;
    Error error = openFailure(path);
    EXPECT_EQ(error.getCode(), 50607);
    EXPECT_STREQ(error.what(), "could not get Pyrion version");
    // The single entry proves that no reader was created before the check failed.
    EXPECT_EQ(takeRecorded(), std::vector<std::string>{"generation"});

    // A point cloud is refused, never reported as success.
    pyrionGenerationStatus = 0;
    pyrionRaster = false;
    error = openFailure(path);
    EXPECT_EQ(error.getCode(), NV_BAD_PARAMETER);
    EXPECT_STREQ(error.what(), ("could not open '" + path + "' because its a lidar file").c_str());
    EXPECT_EQ(takeRecorded(), std::vector<std::string>{"generation"});
}

TEST_F(ImageOpeningRows, OrientationIsAppliedOnlyWhenTheFileRecordsOne)
{
    GradientSpec turned;
    // Orientation 6 in TIFF and EXIF needs a quarter turn for display, so the filter has to
    // transpose as well as mirror.
    turned.orientation = 6;
    const std::string path = write("turned.tif", turned);
    {
        ImageStageRef ref;
        openImage(ref, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, nullptr);
        ASSERT_NE(ref.stage, nullptr);
        // Gives null if the head is still the bare reader, so the assertion below also proves that
        // a filter was pushed.
        auto* filter = dynamic_cast<NVIApplyOrientationFilter*>(ref.stage);
        ASSERT_NE(filter, nullptr);
        EXPECT_TRUE(filter->getTranspose());
        const NVIImageStage* reader = filter->getPreviousStage();
        ASSERT_NE(reader, nullptr);
        // The upright image: a quarter turn exchanges the sides.
        EXPECT_EQ(filter->getWidth(), reader->getHeight());
        EXPECT_EQ(filter->getHeight(), reader->getWidth());
    }
    EXPECT_EQ(takeRecorded(),
              (std::vector<std::string>{"create tiff", "initialize tiff", "apply orientation 6"}));

    // The default orientation is 1. The hook is still called with it, but the built-in function is
    // expected to push nothing for an image that is already upright.
    const std::string upright = write("upright.tif");
    ImageStageRef ref;
    openImage(ref, NVFileSpec(upright.c_str(), NVFileSpec::kUTF8), false, nullptr);
    ASSERT_NE(ref.stage, nullptr);
    EXPECT_EQ(ref.stage->getPreviousStage(), nullptr);  // the reader itself is the head
}

TEST(FileOpener, MemberFilesComeFromTheCacheHeldBusy)
{
    const ScopedGradientReader registered;
    const TempDirectory folder;
    const std::string path = folder / "member.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(path, {}));
    ImageCache cache(10, 1 << 30);
    // Reference counted, so it lives on the heap and ends with release() at the bottom of the
    // test, not with delete.
    auto* opener = new Utils::FileOpener(&cache);
    const NVFileSpec file(path.c_str(), NVFileSpec::kUTF8);
    // The cache counts its readers under the file's URI text, so the same form is needed to ask
    // for them.
    const std::string key = URI(file).toString();

    NVIImageStage* first = nullptr;
    NVIImageStage* second = nullptr;
    ASSERT_EQ(opener->open(file, NVFileType::Invalid, first), NV_SUCCESS);
    ASSERT_EQ(opener->open(file, NVFileType::Invalid, second), NV_SUCCESS);
    // The comparison goes one stage down, to what lies beneath the returned heads, since two
    // separate heads would not prove that two readers exist.
    EXPECT_NE(first->getPreviousStage(), second->getPreviousStage());  // two copies, each held busy
    EXPECT_EQ(cache.getNumImageReaders(key), 2);
    first->release();
    second->release();

    NVIImageStage* missing = nullptr;
    const NVFileSpec gone((folder / "gone.nvgrad").c_str(), NVFileSpec::kUTF8);
    // Unlike openImage, open reports failure by its return value, and the output pointer must stay
    // null.
    EXPECT_EQ(opener->open(gone, NVFileType::Invalid, missing), NVFileSpec::kFileNotFound);
    EXPECT_EQ(missing, nullptr);
    // The mosaic that asked passes on only the status; its message names
    // the member that failed.
    EXPECT_NE(std::string(getStatusMessage(NVFileSpec::kFileNotFound)).find(folder / "gone.nvgrad"),
              std::string::npos)
        << getStatusMessage(NVFileSpec::kFileNotFound);
    // The opener was given the address of cache, a local variable, so it is released while the
    // cache still exists.
    opener->release();
}

} // namespace
} // namespace Norvane
