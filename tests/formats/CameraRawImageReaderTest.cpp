// The camera raw reader against LibRaw's own command-line tools (dcraw_emu and
// raw-identify from the same library) on DNG files written with libtiff.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/raw/CameraRawImageReader.h"
#include "formats/raw/CameraRawStateTable.h"
#include "DngFixture.h"
#include "GDALTestSupport.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "RasterTestSupport.h"
#include "foundation/TIFFDirectory.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace NorvaneTest;

namespace {

// Readers are given up through release(). Tests rely on the moment this happens, because the state
// shared between readers goes away with the last of them.
struct ReaderDeleter {
    void operator()(CameraRawImageReader* reader) const { reader->release(); }
};
using ReaderRef = std::unique_ptr<CameraRawImageReader, ReaderDeleter>;

// Hands back the reader even when initialize fails, with the outcome in status. A failed reader
// can thus still be questioned, and it keeps its hold on the shared state, which the failure test
// depends on.
ReaderRef openRaw(const std::string& path, NVStatus& status)
{
    ReaderRef reader(CameraRawImageReader::create());
    status = reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8));
    return reader;
}

// Rows from top to bottom without padding, the bands of a pixel side by side: band b of column c
// in row r is at (r * width + c) * bands + b.
struct Interleaved {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bands = 0;
    std::vector<std::uint8_t> samples;
};

// An 8-bit contiguous TIFF as written by dcraw_emu -T.
bool readTiff8(const std::string& path, Interleaved& image)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    // Starts at 0, so a file without this tag fails the check below instead of passing by chance.
    std::uint16_t bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &image.bands);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    // The scanline must be exactly width * bands bytes. This rejects a file with separate planes,
    // and it guarantees that each row read below fits its part of the vector.
    bool ok = bits == 8 && std::size_t(TIFFScanlineSize(tif)) == std::size_t(image.width) * image.bands;
    image.samples.resize(std::size_t(image.width) * image.height * image.bands);
    for (std::uint32_t row = 0; ok && row < image.height; ++row)
        ok = TIFFReadScanline(tif, &image.samples[std::size_t(row) * image.width * image.bands], row) == 1;
    // Reached after a failed check or row as well, so the handle is closed on each path past a
    // successful open.
    TIFFClose(tif);
    return ok;
}

// The reader's whole image, read in its own strips, interleaved.
Interleaved readAll(CameraRawImageReader& reader)
{
    Interleaved image;
    image.width = reader.getWidth();
    image.height = reader.getHeight();
    image.bands = reader.getNumBands();
    std::unique_ptr<NVISceneBuffer> buffer;
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. Without a buffer the caller gets the dimensions and no samples.
    EXPECT_EQ(test::readScene(reader, NVIScene(0, 0, image.width, image.height, 1.0), buffer), 0);
    if (!buffer)
        return image;
    image.samples.resize(std::size_t(image.width) * image.height * image.bands);
    // The steps are counted in samples: from column to column, from row to row and from band to
    // band. For a 64 pixel wide RGB image they are 3, 192 and 1, the layout readTiff8 produces.
    EXPECT_EQ(buffer->exportData(image.samples.data(), image.bands, std::ptrdiff_t(image.width) * image.bands, 1),
              0);
    return image;
}

// Runs the reference development and returns the path of the TIFF, which the tool writes beside
// its input under the full name plus .tiff. The switches have to match the settings the reader
// develops with, since the samples are compared for exact equality; only -a varies, with the white
// balance rule under test.
std::string developWithDcrawEmu(const std::string& path, bool autoWhiteBalance)
{
    const std::string command = std::string("dcraw_emu -w -W -b 1.72 -q 0 -p embed ") +
                                (autoWhiteBalance ? "-a " : "") + "-T " + shellQuote(path);
    EXPECT_TRUE(runShell(command)) << command;
    return path + ".tiff";
}

// An empty result can mean a failed call or a blob that does not exist; status tells the two
// apart.
std::string blobText(CameraRawImageReader& reader, const char* name, NVStatus& status)
{
    std::unique_ptr<NVIOStreamInf> stream;
    status = reader.getMetadataBlob(name, stream);
    if (!stream)
        return {};
    std::string bytes;
    char chunk[4096];
    // Reads until the stream delivers nothing more. Appending by count keeps zero bytes, which the
    // binary Exif blob contains.
    for (std::uint32_t got; (got = stream->read(chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, got);
    return bytes;
}

class CameraRawImageReaderTest : public ::testing::Test {
protected:
    std::string fixture(const std::string& name, const test::DngOptions& options = {})
    {
        const std::string path = dir_.path() + "/" + name;
        EXPECT_TRUE(test::writeDng(path, options)) << path;
        return path;
    }
    // Readers are locals of the test bodies and are gone by now, so an entry left in the table
    // means that a reader or its shared state was not let go.
    void TearDown() override { EXPECT_EQ(CameraRawStateTable::instance().size(), 0u); }

    TempDir dir_;
};

// The development options and the suffix rule for automatic white balance:
// the reader's pixels equal dcraw_emu's with the same switches.
TEST_F(CameraRawImageReaderTest, DevelopsLikeDcrawEmu)
{
    struct Case {
        const char* name;
        std::uint16_t orientation;
        // With camera white balance on, LibRaw takes the file's balance where
        // it records one and the automatic one where not, so the suffix rule
        // does not change these pixels; the cases still check the switches.
        bool cameraBalance;
        // Decides whether dcraw_emu gets -a. It is expected for the DNG suffix in either case and
        // not for .nef.
        bool autoWhiteBalance;
    };
    const Case cases[] = {
        {"plain.dng", 1, true, true},
        {"turned.dng", 6, true, true},
        {"capitals.DNG", 1, false, true},
        // LibRaw identifies the DNG by its content; the suffix only decides
        // the white balance.
        {"other-suffix.nef", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DngOptions options;
        options.orientation = c.orientation;
        options.asShotNeutral = c.cameraBalance;
        const std::string path = fixture(c.name, options);
        NVStatus status = 0;
        ReaderRef reader = openRaw(path, status);
        ASSERT_EQ(status, 0) << getStatusMessage(status);
        EXPECT_EQ(reader->getColorSpace(), NVI_CS_RGB);
        EXPECT_EQ(reader->getDataType(), NVI_UINT8);
        Interleaved expected;
        ASSERT_TRUE(readTiff8(developWithDcrawEmu(path, c.autoWhiteBalance), expected));
        const Interleaved actual = readAll(*reader);
        // Dimensions are asserted before the samples, so a size mismatch is reported as such and
        // not as a difference in pixels.
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.height, expected.height);
        ASSERT_EQ(actual.bands, expected.bands);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the two sample vectors.
        EXPECT_TRUE(actual.samples == expected.samples);
        // One byte for each of three bands; these fixtures carry no XMP that would add to the
        // size.
        EXPECT_EQ(reader->getDecodedSize(), std::uint64_t(3) * actual.width * actual.height);
        // Orientation 6 is a quarter turn, so the 64 x 48 fixture comes out 48 wide.
        if (c.orientation == 6) {
            EXPECT_EQ(actual.width, 48u);
        }
    }
}

// The size differs from the fixture's default of 64 x 48, so a fixed or default size could not
// pass. The tool's report is checked first, to establish that the file itself is as intended
// before the reader is measured against it.
TEST_F(CameraRawImageReaderTest, SizeAndColoursMatchRawIdentify)
{
    test::DngOptions options;
    options.width = 90;
    options.height = 34;
    const std::string path = fixture("identify.dng", options);
    const std::string report = runCommand("raw-identify -v " + shellQuote(path));
    EXPECT_NE(report.find("Output size:   90 x 34"), std::string::npos) << report;
    EXPECT_NE(report.find("Raw colors: 3"), std::string::npos) << report;
    NVStatus status = 0;
    ReaderRef reader = openRaw(path, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(reader->getWidth(), 90u);
    EXPECT_EQ(reader->getHeight(), 34u);
    EXPECT_EQ(reader->getNumBands(), 3);
}

TEST_F(CameraRawImageReaderTest, ReadersOfOneFileShareOneDevelopment)
{
    const std::string path = fixture("shared.dng");
    // The counter runs on through the whole process, so tests compare differences and not absolute
    // values.
    const std::uint64_t before = CameraRawImageReader::getDevelopmentCount();
    ReaderRef first;
    ReaderRef second;
    // Both start at a failure value, so a thread that never stored its result cannot look like a
    // success.
    NVStatus firstStatus = -1;
    NVStatus secondStatus = -1;
    // Each thread writes only its own reader and status, and these are looked at after both joins.
    // Opening at the same time checks that the second reader shares the development even when it
    // may still be under way.
    std::thread a([&] { first = openRaw(path, firstStatus); });
    std::thread b([&] { second = openRaw(path, secondStatus); });
    a.join();
    b.join();
    ASSERT_EQ(firstStatus, 0);
    ASSERT_EQ(secondStatus, 0);
    EXPECT_EQ(CameraRawImageReader::getDevelopmentCount() - before, 1u);
    EXPECT_EQ(CameraRawStateTable::instance().size(), 1u);

    // Strips of a corner scene, in different strip heights.
    const NVIScene corner(40, 30, 24, 18, 1.0);
    std::unique_ptr<NVISceneBuffer> one;
    std::unique_ptr<NVISceneBuffer> two;
    ASSERT_EQ(test::readScene(*first, corner, one), 0);
    // Eighteen rows in strips of five end with a short strip of three. The scene reaches the lower
    // right edge of the image, 40 + 24 = 64 and 30 + 18 = 48, so the last row and column are
    // covered too.
    second->setStripHeight(5);
    ASSERT_EQ(test::readScene(*second, corner, two), 0);
    for (std::uint16_t band = 0; band < 3; ++band)
        for (std::uint32_t row = 0; row < 18; ++row)
            for (std::uint32_t col = 0; col < 24; ++col)
                ASSERT_EQ(test::sampleAt(*one, col, row, band), test::sampleAt(*two, col, row, band));

    // Letting go of one reader must leave the entry in place for the other; only the last release
    // removes it.
    first.reset();
    EXPECT_EQ(CameraRawStateTable::instance().size(), 1u);
    second.reset();
    EXPECT_EQ(CameraRawStateTable::instance().size(), 0u);

    // Once all readers are gone the file is developed again when asked for.
    NVStatus status = 0;
    ReaderRef again = openRaw(path, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(CameraRawImageReader::getDevelopmentCount() - before, 2u);
}

// The paths differ only in case and still give two developments and two table entries, so the key
// has to keep the path's case. Both readers stay open until the end, as a closed one would take
// its entry along.
TEST_F(CameraRawImageReaderTest, PathsDifferingInCaseAreDifferentFiles)
{
    const std::string lower = fixture("case.dng");
    const std::string upper = fixture("CASE.dng");
    const std::uint64_t before = CameraRawImageReader::getDevelopmentCount();
    NVStatus status = 0;
    ReaderRef a = openRaw(lower, status);
    ASSERT_EQ(status, 0);
    ReaderRef b = openRaw(upper, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(CameraRawImageReader::getDevelopmentCount() - before, 2u);
    EXPECT_EQ(CameraRawStateTable::instance().size(), 2u);
}

// A failed development is reported to every reader that shares it, with
// LibRaw's text, and is not attempted again while they hold it.
TEST_F(CameraRawImageReaderTest, FailureReachesEveryReader)
{
    const std::string picture = dir_.path() + "/picture.dng";
    // The PNG: prefix makes convert write a PNG despite the .dng suffix: a readable file of the
    // wrong kind.
    ASSERT_TRUE(runShell("convert -size 300x200 gradient:red-blue PNG:" + shellQuote(picture)));
    const std::string note = dir_.path() + "/note.dng";
    writeTextFile(note, "This is a text file, not a camera raw file.\n");
    struct Case {
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {picture, "could not open raw file: Unsupported file format or not RAW file [50827]"},
        // Too short for LibRaw to read a header from.
        {note, "could not open raw file: Input/output error [50827]"},
        {dir_.path() + "/absent.dng", "could not open raw file: Input/output error [50827]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::uint64_t before = CameraRawImageReader::getDevelopmentCount();
        NVStatus status = 0;
        // This reader stays open through the round. If it were closed before the second open, the
        // entry would be dropped and the development tried again, giving a count of 2.
        ReaderRef first = openRaw(c.path, status);
        EXPECT_EQ(status, 50827);
        EXPECT_STREQ(getStatusMessage(status), c.message);
        ReaderRef second = openRaw(c.path, status);
        EXPECT_EQ(status, 50827);
        EXPECT_STREQ(getStatusMessage(status), c.message);
        EXPECT_EQ(CameraRawImageReader::getDevelopmentCount() - before, 1u);
        // A failed reader still answers questions: its size is 0, and asking for a blob succeeds
        // without delivering one.
        EXPECT_EQ(second->getDecodedSize(), 0u);
        std::unique_ptr<NVIOStreamInf> blob;
        EXPECT_EQ(second->getMetadataBlob("exif", blob), 0);
        EXPECT_FALSE(blob);
    }
}

// The fixture's raw data pointed at its last bytes, so that reading it runs
// past the end of the file while the directory stays intact.
std::vector<unsigned char> withDataAtEnd(std::vector<unsigned char> bytes)
{
    // Puts a little-endian 32-bit number together from four bytes. Each byte is widened to
    // unsigned first, so that shifting by 24 cannot run into the sign bit of an int.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
               std::uint32_t(bytes[at + 3]) << 24;
    };
    // A TIFF header holds the offset of the first directory in bytes 4 to 7; the directory starts
    // with a two-byte entry count.
    const std::size_t ifd = u32(4);
    const std::size_t entries = bytes[ifd] | bytes[ifd + 1] << 8;
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes long and follow the count, so entry 2 starts at ifd + 26.
        const std::size_t entry = ifd + 2 + 12 * i;
        // Tag 273 holds the strip offsets. Its value field starts at byte 8 of the entry and
        // contains the offset itself when there is a single strip.
        if ((bytes[entry] | bytes[entry + 1] << 8) == 273) {
            // Only 100 bytes remain after the new offset, far fewer than the image needs. The file
            // keeps its length and the vector is the function's own copy, so the caller's bytes
            // stay whole.
            const std::uint32_t offset = std::uint32_t(bytes.size() - 100);
            for (int k = 0; k < 4; ++k)
                bytes[entry + 8 + k] = std::uint8_t(offset >> (8 * k));
        }
    }
    return bytes;
}

TEST_F(CameraRawImageReaderTest, TruncatedFilesFailCleanly)
{
    const std::vector<unsigned char> whole = readFileBytes(fixture("whole.dng"));
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // The cuts go from early to late: 6 bytes end inside the directory offset of the header, the
    // next two lose the directory or part of it, and the last keeps the directory and lacks only
    // image data.
    const Case cases[] = {
        {"header", {whole.begin(), whole.begin() + 6}},
        {"without-directory", {whole.begin(), whole.begin() + 3000}},
        {"directory-cut", {whole.begin(), whole.end() - 700}},
        {"data-cut", withDataAtEnd(whole)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path() + "/" + c.name + ".dng";
        // The string is built from a range of bytes, so zero bytes in the file are kept.
        writeTextFile(path, std::string(c.bytes.begin(), c.bytes.end()));
        NVStatus status = 0;
        ReaderRef reader = openRaw(path, status);
        // Four neighbouring codes are accepted, which leaves open at which stage LibRaw gives up;
        // success or a status from elsewhere fails the test.
        EXPECT_GE(status, 50827) << getStatusMessage(status);
        EXPECT_LE(status, 50830) << getStatusMessage(status);
    }
}

TEST_F(CameraRawImageReaderTest, ExifAndXmpBlobs)
{
    test::DngOptions options;
    options.orientation = 8;
    options.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    const std::string path = fixture("tagged.dng", options);
    NVStatus status = 0;
    ReaderRef reader = openRaw(path, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(blobText(*reader, "xmp", status), options.xmp);
    EXPECT_EQ(status, 0);
    // The XMP packet is added to the 64 * 48 * 3 = 9216 bytes of pixels, while the Exif blob is
    // not.
    EXPECT_EQ(reader->getDecodedSize(), std::uint64_t(3) * 64 * 48 + options.xmp.size());
    // This is false although getMetadataBlob delivers an Exif blob just below, so a caller cannot
    // use it to find out whether there is one.
    EXPECT_FALSE(reader->hasMetadataBlob("exif"));

    const std::string exif = blobText(*reader, "exif", status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(exif.size(), 8u);
    // The explicit length is needed because the signature contains a zero byte, at which a plain
    // literal would end. MM marks big-endian order, unlike the little-endian fixture, so the blob
    // is written anew and not copied from the file.
    EXPECT_EQ(exif.substr(0, 4), std::string("MM\0*", 4));
    NVIOStreamInf* stream = nullptr;
    ASSERT_EQ(openMemStreamCopy(stream, exif.data(), std::uint32_t(exif.size())), 0);
    // Takes over the raw pointer at once, so the stream is also freed when an assertion below
    // leaves the test.
    std::unique_ptr<NVIOStreamInf> owned(stream);
    TIFFDirectoryHolder directory;
    ASSERT_EQ(loadTIFFDirectory(directory, *owned), 0);
    // Upright whatever the camera recorded: the development is turned.
    const TIFFDirectoryEntry* orientation = directory->findEntry(274);
    ASSERT_TRUE(orientation);
    EXPECT_EQ(orientation->getValueAsDouble(0), 1.0);
    const TIFFDirectoryEntry* make = directory->findEntry(271);
    const TIFFDirectoryEntry* model = directory->findEntry(272);
    ASSERT_TRUE(make && model);
    // TIFF text values end with a zero byte, which is what allows the raw bytes to be compared as
    // C strings.
    EXPECT_STREQ(reinterpret_cast<const char*>(make->value.data()), "Norvane");
    EXPECT_STREQ(reinterpret_cast<const char*>(model->value.data()), "Fixture One");
    const TIFFDirectoryEntry* pointer = directory->findEntry(34665);
    // Tag 34665 points to the Exif directory. Sensitivity and exposure time are looked up there
    // and not in the main directory, so the loader must have followed the pointer.
    ASSERT_TRUE(pointer && pointer->subDirectory);
    const TIFFDirectoryEntry* iso = pointer->subDirectory->findEntry(34855);
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->getValueAsDouble(0), 200.0);
    const TIFFDirectoryEntry* exposure = pointer->subDirectory->findEntry(33434);
    ASSERT_TRUE(exposure);
    // Exposure is stored as a fraction, so it is compared with a tolerance.
    EXPECT_NEAR(exposure->getValueAsDouble(0), 1.0 / 125.0, 1e-9);
    // Orientation 8 is a quarter turn as well: the pixels are already turned to 48 wide, which is
    // why the blob has to say upright. A viewer would otherwise turn them twice.
    EXPECT_EQ(reader->getWidth(), 48u);
}

TEST_F(CameraRawImageReaderTest, FileWithoutExifOrXmpHasNoBlobs)
{
    test::DngOptions options;
    options.exif = false;
    const std::string path = fixture("bare.dng", options);
    NVStatus status = 0;
    ReaderRef reader = openRaw(path, status);
    ASSERT_EQ(status, 0);
    // A missing blob is not an error: the call returns 0 and leaves the stream empty, for known
    // names and for one like "other" alike. Callers therefore have to test the stream as well as
    // the status.
    for (const char* name : {"exif", "xmp", "iccprofile", "other"}) {
        std::unique_ptr<NVIOStreamInf> blob;
        EXPECT_EQ(reader->getMetadataBlob(name, blob), 0) << name;
        EXPECT_FALSE(blob) << name;
    }
}

} // namespace
