// The JPEG reader against libjpeg-turbo's djpeg and GDAL's own JPEG driver.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg/JpegDecompressor.h"
#include "formats/jpeg/JpegImageReader.h"
#include "JpegTestSupport.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace NorvaneTest;

namespace {

// Readers are given back through release() instead of delete. unique_ptr doesn't call a deleter on
// a null pointer, so no check is needed here.
struct ReaderDeleter {
    void operator()(JpegImageReader* reader) const { reader->release(); }
};
using ReaderRef = std::unique_ptr<JpegImageReader, ReaderDeleter>;

// The reader is returned even when initialize fails, so status has to be checked before the reader
// is used to decode.
ReaderRef openReader(const std::string& path, NVStatus& status, bool useWorldFile = true)
{
    ReaderRef reader(JpegImageReader::create());
    status = reader->initialize(NVFileSpec(path.c_str(), 1), useWorldFile);
    return reader;
}

std::string run(const std::string& command)
{
    // A failed command is recorded as a test failure but doesn't stop the test, so later steps may
    // fail as a consequence; the first message is the one to look at.
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    return command;
}

void cjpeg(const std::string& options, const std::string& in, const std::string& out)
{
    run("cjpeg " + options + " -outfile " + shellQuote(out) + " " + shellQuote(in));
}

PnmImage djpeg(const std::string& jpg, const std::string& dir)
{
    const std::string out = dir + "/djpeg.pnm";
    // The exit status is ignored since djpeg reports mere warnings, as for a truncated file, with
    // a non-zero code. Each call overwrites the same output file, so the picture is read into
    // memory before returning.
    std::system(("djpeg -pnm -outfile " + shellQuote(out) + " " + shellQuote(jpg) + " 2>/dev/null").c_str());
    return readPnm(out);
}

// True when the buffer equals the PNM's window at (col, row).
::testing::AssertionResult sameAsWindow(const NVISceneBuffer& buffer, const PnmImage& image, int col, int row)
{
    // Only the band count is checked against the image. The window's extent comes from the buffer,
    // so the caller must pick a column and row that keep it inside the image.
    if (buffer.getNumBands() != image.components)
        return ::testing::AssertionFailure() << "band count " << buffer.getNumBands();
    for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k)
        for (std::uint32_t y = 0; y < buffer.getNumRows(); ++y)
            for (std::uint32_t x = 0; x < buffer.getNumCols(); ++x)
                if (test::sampleAt(buffer, x, y, k) != image.at(col + int(x), row + int(y), k))
                    return ::testing::AssertionFailure() << "differs at " << x << "," << y << " band " << k;
    return ::testing::AssertionSuccess();
}

// Reads from the stream's current position, not from its start, until a read returns 0. A stream
// that was already read has to be rewound first.
std::vector<unsigned char> streamBytes(NVIOStreamInf& stream)
{
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    std::uint32_t n = 0;
    while ((n = stream.read(chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

std::vector<unsigned char> blobOf(const JpegImageReader& reader, const char* name)
{
    std::unique_ptr<NVIOStreamInf> blob;
    EXPECT_EQ(NV_SUCCESS, reader.getMetadataBlob(name, blob));
    // A missing blob is reported as success with a null stream, which becomes an empty vector
    // here. Callers that must tell missing from empty ask the reader directly.
    return blob ? streamBytes(*blob) : std::vector<unsigned char>{};
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A 16 x 16 JPEG of two components, which no colour space of ours takes.
std::vector<unsigned char> twoComponentJpeg()
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may itself report an
    // error through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    // The library allocates the output and may move it as it grows, so memory and size are only
    // final after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &memory, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 2;
    // Set before jpeg_set_defaults, which derives the file's colour space from it. With an unknown
    // space the two components are stored as they are.
    cinfo.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // One row is 16 pixels of 2 samples, so 32 values. The same row is written 16 times, as its
    // content doesn't matter.
    std::vector<JSAMPLE> row(32, 100);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<unsigned char> bytes(memory, memory + size);
    jpeg_destroy_compress(&cinfo);
    // The memory destination leaves its buffer to the caller; jpeg_destroy_compress does not free
    // it. The bytes were copied above.
    std::free(memory);
    return bytes;
}

// A little-endian TIFF block whose one entry is Make = "cam".
std::vector<unsigned char> exifWithoutResolution()
{
    // The entry's four bytes, "cam" and its terminator, fit in the value field itself, so no
    // offset is needed. The last four zeros say that no further directory follows. Without
    // resolution tags the block leaves the print density open, which the resolution test relies
    // on.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'c', 'a', 'm', 0, 0, 0, 0, 0};
}

// A hand-made JPEG header up to its first scan, followed by a few bytes of
// scan data: one quantisation table, a frame of the given marker, precision
// and size with components of the given sampling factors, and a first scan
// over the first scanComponents components (a progressive DC scan for SOF2).
std::vector<unsigned char> craftedJpeg(int sofMarker, int precision, unsigned width, unsigned height,
                                       const std::vector<int>& sampling, int scanComponents)
{
    // The table segment's length of 67 counts its own 2 bytes, 1 byte of table number and 64
    // entries, all set to 1 on the next line.
    std::vector<unsigned char> out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, 1);
    const auto components = static_cast<unsigned char>(sampling.size());
    // The frame length is 8 + 3 per component, so 17 for three. Sizes are stored high byte first:
    // 65500 is 0xFFDC and goes in as 0xFF, 0xDC.
    out.insert(out.end(), {0xFF, static_cast<unsigned char>(sofMarker), 0, static_cast<unsigned char>(8 + 3 * components),
                           static_cast<unsigned char>(precision), static_cast<unsigned char>(height >> 8),
                           static_cast<unsigned char>(height), static_cast<unsigned char>(width >> 8),
                           static_cast<unsigned char>(width), components});
    // Components are numbered from 1. A sampling byte holds the horizontal factor in its upper
    // half and the vertical one in its lower half, so 0x22 is 2 x 2. All of them use quantisation
    // table 0.
    for (unsigned char c = 0; c < components; ++c)
        out.insert(out.end(), {static_cast<unsigned char>(c + 1), static_cast<unsigned char>(sampling[c]), 0});
    // The scan header's length is 6 + 2 per component, 12 for three. A scanComponents below the
    // frame's count makes a file that needs further scans.
    out.insert(out.end(), {0xFF, 0xDA, 0, static_cast<unsigned char>(6 + 2 * scanComponents),
                           static_cast<unsigned char>(scanComponents)});
    for (int c = 0; c < scanComponents; ++c)
        out.insert(out.end(), {static_cast<unsigned char>(c + 1), 0});
    const bool progressive = sofMarker == 0xC2;
    // A progressive DC scan must end at coefficient 0, while a sequential scan covers all
    // coefficients up to 63.
    out.insert(out.end(), {0, static_cast<unsigned char>(progressive ? 0 : 63), 0});
    // Sixteen zero bytes stand in for the scan data, far less than the claimed size calls for.
    // Tests built on this file can check opening and reading, but not pixel values.
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// Gives each test its own temporary directory holding in.ppm, a 150 x 230 colour pattern, and
// plain.jpg, its encoding at quality 90. Tests add their files beside these through path().
class JpegImageReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = makePattern(150, 230, 3);
        writePnm(dir.path() + "/in.ppm", image);
        cjpeg("-quality 90", dir.path() + "/in.ppm", path("plain.jpg"));
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    TempDir dir;
    PnmImage image;
};

} // namespace

TEST_F(JpegImageReaderTest, DecodesLikeDjpegAndRestartsForEarlierRows)
{
    const struct {
        const char* name;
        const char* options;
    } cases[] = {{"baseline 4:2:0", "-quality 90"},
                 {"4:4:4", "-quality 80 -sample 1x1"},
                 {"progressive", "-progressive"},
                 {"grayscale", "-grayscale"},
                 {"restart intervals", "-restart 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cjpeg(c.options, path("in.ppm"), path("t.jpg"));
        const PnmImage expected = djpeg(path("t.jpg"), dir.path());
        NVStatus status = NV_FAILURE;
        ReaderRef reader = openReader(path("t.jpg"), status);
        ASSERT_EQ(NV_SUCCESS, status);
        // The grayscale case is made from a colour input, so the expected colour space follows
        // djpeg's component count.
        EXPECT_EQ(expected.components == 1 ? NVI_CS_GRAYSCALE : NVI_CS_RGB, reader->getColorSpace());
        EXPECT_EQ(NVI_UINT8, reader->getDataType());
        EXPECT_FALSE(reader->isSelective());

        std::unique_ptr<NVISceneBuffer> full;
        ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 0, 150, 230, 1.0), full));
        EXPECT_TRUE(sameAsWindow(*full, expected, 0, 0));
        // Rows 100-199, then rows 0-99 (a restart), then a window from column 10.
        std::unique_ptr<NVISceneBuffer> part;
        // The same reader serves all of the scenes, so each read starts from the state that the
        // one before it left behind.
        ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 100, 150, 100, 1.0), part));
        EXPECT_TRUE(sameAsWindow(*part, expected, 0, 100));
        ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 0, 150, 100, 1.0), part));
        EXPECT_TRUE(sameAsWindow(*part, expected, 0, 0));
        // Row 120 lies beyond the 100 rows just read, so rows are skipped on the way, and columns
        // are left out on both sides of the window.
        ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(10, 120, 40, 30, 1.0), part));
        EXPECT_TRUE(sameAsWindow(*part, expected, 10, 120));
    }
}

// Reads a scene strip by strip, as the pipeline's consumers do, into a
// buffer whose every byte starts as 0xA5: a pixel the stage leaves unwritten
// keeps it.
NVStatus readInStrips(NVIImageStage& stage, const NVIScene& scene, std::uint32_t stripHeight,
                      std::unique_ptr<NVISceneBuffer>& out)
{
    out = std::make_unique<NVISceneBuffer>(stage.getPixelProps(), scene.getNumCols(), scene.getNumRows());
    // Filling goes row by row and covers only the scene's own columns, with the byte count taken
    // from the band's sample type.
    for (std::uint16_t b = 0; b < out->getNumBands(); ++b)
        for (std::uint32_t r = 0; r < out->getNumRows(); ++r)
            std::memset(out->getSampleAddr(0, r, b), 0xA5,
                        out->getNumCols() * std::size_t(out->getPixelProps().getSample(b).getNumBytes()));
    // The strip height has to be set before readBegin, and the strips are counted and asked for
    // only after it.
    NVStatus status = stage.setStripHeight(stripHeight);
    if (status == NV_SUCCESS)
        status = stage.readBegin(stage.getPixelProps(), scene);
    if (status != NV_SUCCESS)
        return status;
    for (std::uint32_t i = 0; i < stage.getNumStrips() && status == NV_SUCCESS; ++i) {
        const NVIScene strip = stage.getStripScene(i);
        // The window is a view into out, so the stage writes straight into the result. Strip
        // scenes are in image coordinates and the window is not: for a scene from row 40, a strip
        // starting at row 47 goes to buffer row 7.
        NVISceneBuffer window(*out, 0, std::uint32_t(strip.getUpperLeftRow() - scene.getUpperLeftRow()),
                              std::uint32_t(strip.getNumCols()), std::uint32_t(strip.getNumRows()));
        status = stage.readStrip(window, strip);
    }
    // Once readBegin has succeeded, readEnd is called even if a strip failed, and the strip's
    // error takes precedence over that of readEnd.
    const NVStatus endStatus = stage.readEnd();
    return status != NV_SUCCESS ? status : endStatus;
}

// Scenes below the top and narrower than the image skip the rows above them
// and leave out the columns beside them; the pixels stay djpeg's whatever the
// sampling, the order of the reads and the scene's alignment to the MCUs.
TEST_F(JpegImageReaderTest, ScenesAnywhereDecodeLikeDjpeg)
{
    // Neither side is a multiple of 8 or 16: 331 is 20 x 16 + 11 and 262 is 16 x 16 + 6. The right
    // and bottom edges therefore end in partly filled blocks for the samplings below.
    const PnmImage wide = makePattern(331, 262, 3);
    writePnm(path("wide.ppm"), wide);
    const PnmImage grey = makePattern(331, 262, 1);
    writePnm(path("wide.pgm"), grey);
    const struct {
        const char* name;
        const char* options;
        const char* input;
    } files[] = {{"baseline 4:2:0", "-quality 90", "wide.ppm"},
                 {"4:2:2", "-sample 2x1", "wide.ppm"},
                 {"4:4:0", "-sample 1x2", "wide.ppm"},
                 {"4:4:4", "-sample 1x1", "wide.ppm"},
                 {"4:1:1", "-sample 4x1", "wide.ppm"},
                 {"progressive 4:2:0", "-progressive", "wide.ppm"},
                 {"restart intervals", "-restart 1", "wide.ppm"},
                 {"grayscale", "-quality 85", "wide.pgm"}};
    // In this order: a tile, the tile right of it (a restart for other
    // columns), one below it (the pass goes on), one above (a restart), the
    // bottom right corner, single pixels, whole rows below a narrow scene.
    const NVIScene scenes[] = {NVIScene(37, 21, 64, 48, 1.0),   NVIScene(101, 21, 64, 48, 1.0),
                               NVIScene(101, 90, 64, 40, 1.0),  NVIScene(0, 3, 17, 17, 1.0),
                               NVIScene(300, 230, 31, 32, 1.0), NVIScene(0, 0, 1, 1, 1.0),
                               NVIScene(330, 261, 1, 1, 1.0),   NVIScene(5, 100, 3, 150, 1.0),
                               NVIScene(0, 120, 331, 30, 1.0),  NVIScene(0, 0, 331, 262, 1.0)};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        cjpeg(f.options, path(f.input), path("w.jpg"));
        const PnmImage expected = djpeg(path("w.jpg"), dir.path());
        // The scenes below reach column 330, so a reference of another width would make the
        // comparison read outside it.
        ASSERT_EQ(331, expected.width);
        NVStatus status = NV_FAILURE;
        ReaderRef reader = openReader(path("w.jpg"), status);
        ASSERT_EQ(NV_SUCCESS, status);
        // All scenes go through one reader without reopening the file, which makes their order
        // part of the test.
        for (const NVIScene& scene : scenes) {
            SCOPED_TRACE(testing::Message() << scene.getUpperLeftCol() << "," << scene.getUpperLeftRow() << " "
                                            << scene.getNumCols() << "x" << scene.getNumRows());
            std::unique_ptr<NVISceneBuffer> part;
            ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, scene, part));
            EXPECT_TRUE(sameAsWindow(*part, expected, scene.getUpperLeftCol(), scene.getUpperLeftRow()));
        }
        // Strip by strip: the strips of one read share the pass's columns.
        // Every pixel of every strip is written, so the multi-resolution
        // filter leaves its strips unfilled before reading them.
        EXPECT_TRUE(reader->writesWholeStrips());
        std::unique_ptr<NVISceneBuffer> part;
        // Strips of 7 rows don't line up with the 8-row blocks of JPEG, so strip borders fall
        // inside blocks and decoded rows have to carry over from one strip to the next. The second
        // read uses 16 rows, which leaves a last strip of 6.
        ASSERT_EQ(NV_SUCCESS, readInStrips(*reader, NVIScene(150, 40, 70, 200, 1.0), 7, part));
        EXPECT_TRUE(sameAsWindow(*part, expected, 150, 40));
        ASSERT_EQ(NV_SUCCESS, readInStrips(*reader, NVIScene(0, 0, 331, 262, 1.0), 16, part));
        EXPECT_TRUE(sameAsWindow(*part, expected, 0, 0));
    }
}

// The cut file must open normally and deliver its full 230 rows. The rows after the cut are
// compared too, so the reader has to pass on the library's filler and not turn its warning into an
// error.
TEST_F(JpegImageReaderTest, TruncatedFileDecodesAsDjpegDoes)
{
    auto bytes = readFileBytes(path("plain.jpg"));
    bytes.resize(bytes.size() * 2 / 3);
    writeFileBytes(path("cut.jpg"), bytes);
    const PnmImage expected = djpeg(path("cut.jpg"), dir.path());
    NVStatus status = NV_FAILURE;
    ReaderRef reader = openReader(path("cut.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status);
    std::unique_ptr<NVISceneBuffer> full;
    ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 0, 150, 230, 1.0), full));
    EXPECT_TRUE(sameAsWindow(*full, expected, 0, 0));
}

TEST_F(JpegImageReaderTest, RefusedFilesGiveTheLibraryMessage)
{
    writeFileBytes(path("png.jpg"), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    writeFileBytes(path("empty.jpg"), {});
    writeFileBytes(path("two.jpg"), twoComponentJpeg());
    // The status tells the causes apart: 7252 for an error raised by the library, 7251 for a
    // colour space the reader doesn't take, and 3 for a file that isn't there. A null message
    // means that only the status is checked.
    const struct {
        const char* file;
        NVStatus status;
        const char* message;
    } cases[] = {
        {"png.jpg", 7252, "JPEG: internal error - Not a JPEG file: starts with 0x89 0x50 [7252]"},
        {"empty.jpg", 7252, "JPEG: internal error - Empty input file [7252]"},
        {"two.jpg", 7251, "JPEG: unknown colorspace [7251]"},
        {"missing.jpg", 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Starts as success, so that the expected code can only come from initialize.
        NVStatus status = NV_SUCCESS;
        ReaderRef reader = openReader(path(c.file), status);
        EXPECT_EQ(c.status, status);
        if (c.message) {
            EXPECT_STREQ(c.message, getStatusMessage(status));
        }
    }
}

TEST_F(JpegImageReaderTest, PrintResolutionInputRecordsAndWorldFile)
{
    // JFIF density 300 x 300 per inch: APP0 payload "JFIF\0", version, unit, densities.
    auto bytes = readFileBytes(path("plain.jpg"));
    // The identifier begins at byte 6, after the 2-byte start marker, the APP0 marker and the
    // segment length. The check makes sure that cjpeg wrote this segment first, as the fixed
    // offsets below depend on it.
    ASSERT_EQ(0, std::memcmp(&bytes[6], "JFIF", 5));
    // One byte for the unit, 1 meaning inches, then two densities with the high byte first: 0x012C
    // is 300.
    const unsigned char density[] = {1, 0x01, 0x2C, 0x01, 0x2C};
    // Byte 13 is 6 plus the 5-byte identifier and the 2-byte version.
    std::memcpy(&bytes[13], density, sizeof density);
    writeFileBytes(path("dpi.jpg"), bytes);
    writeFileBytes(path("dpi-exif.jpg"), insertAppSegments(bytes, {{0xE1, [] {
                                                                         // The explicit length keeps the two zero bytes, at
                                                                         // which a plain string literal would end.
                                                                         auto p = bytesOf(std::string("Exif\0\0", 6));
                                                                         auto t = exifWithoutResolution();
                                                                         p.insert(p.end(), t.begin(), t.end());
                                                                         return p;
                                                                     }()}}));
    char suffix[8] = {};
    // The extension is asked from the library instead of being spelled out, so the test writes the
    // very file that the reader will look for.
    ASSERT_EQ(NV_SUCCESS, NVIGeoCoord::getWorldFileExtension(NVFileSpec(path("dpi.jpg").c_str(), 1), suffix));
    writeFileBytes(path("dpi.") + suffix, bytesOf("2.5\n0\n0\n-2.5\n1000.0\n2000.0\n"));

    // Both files carry the same 300 in their JFIF segment. The second also has an Exif block
    // without a resolution, and then 72, the Exif default, must win over the JFIF value.
    const struct {
        const char* file;
        float density;
    } cases[] = {{"dpi.jpg", 300.0f}, {"dpi-exif.jpg", 72.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NVStatus status = NV_FAILURE;
        ReaderRef reader = openReader(path(c.file), status);
        ASSERT_EQ(NV_SUCCESS, status);
        const NVIMetadataReadHelper metadata(reader->getMetadata());
        float x = 0, y = 0;
        std::int32_t unit = 0;
        ASSERT_EQ(NV_SUCCESS, metadata.getPrintResolution(x, y, unit));
        EXPECT_EQ(c.density, x);
        EXPECT_EQ(c.density, y);
        EXPECT_EQ(2, unit); // "in"
        const char* format = nullptr;
        ASSERT_EQ(NV_SUCCESS, metadata.getInputFormat(format));
        EXPECT_STREQ("JPEG", format);
        double size = 0;
        ASSERT_EQ(NV_SUCCESS, metadata.getInputFileSize(size));
        EXPECT_EQ(double(readFileBytes(path(c.file)).size()), size);
        const char* name = nullptr;
        ASSERT_EQ(NV_SUCCESS, metadata.getInputName(name));
        EXPECT_EQ(path(c.file), name);
    }

    NVStatus status = NV_FAILURE;
    ReaderRef placed = openReader(path("dpi.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status);
    EXPECT_FALSE(placed->isGeoCoordImplicit());
    EXPECT_EQ(1000.0, placed->getGeoCoord().getX());
    EXPECT_EQ(2.5, placed->getGeoCoord().getXRes());
    // The world file is still there; only the flag passed to openReader changes, so the position
    // must now count as implicit.
    ReaderRef unplaced = openReader(path("dpi.jpg"), status, false);
    ASSERT_EQ(NV_SUCCESS, status);
    EXPECT_TRUE(unplaced->isGeoCoordImplicit());
}

TEST_F(JpegImageReaderTest, BlobsAreTheMarkerPayloads)
{
    // A segment holds at most 65533 bytes of payload, and 14 of these go to the 12-byte
    // identifier, the sequence number and the chunk count, which leaves 65519. This size therefore
    // needs three chunks, the last with only 100 bytes.
    std::vector<unsigned char> profile(2 * 65519 + 100);
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the cycle, so misplaced data is
    // easier to notice.
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // Builds one chunk of the profile. Sequence numbers count from 1: chunk 3 covers bytes 131038
    // to 131137, its end being cut to the profile's size.
    auto iccChunk = [&](int sequence) {
        auto payload = bytesOf(std::string("ICC_PROFILE\0", 12));
        payload.push_back(static_cast<unsigned char>(sequence));
        payload.push_back(3);
        const std::size_t begin = std::size_t(sequence - 1) * 65519;
        const std::size_t end = std::min(profile.size(), begin + 65519);
        payload.insert(payload.end(), profile.begin() + std::ptrdiff_t(begin), profile.begin() + std::ptrdiff_t(end));
        return payload;
    };
    const auto exif = exifWithoutResolution();
    auto exifPayload = bytesOf(std::string("Exif\0\0", 6));
    exifPayload.insert(exifPayload.end(), exif.begin(), exif.end());
    // A second Exif payload of only two bytes after its identifier. If the reader took the last
    // marker or joined the two, the comparison with exif would fail.
    auto otherExif = bytesOf(std::string("Exif\0\0MM", 8));
    const std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    // The zero that ends the identifier is added as a string of its own, since a literal would
    // lose it in the concatenation.
    auto xmpPayload = bytesOf(std::string("http://ns.adobe.com/xap/1.0/") + std::string(1, '\0') + packet);
    // Chunks stored out of order; two Exif markers, the first of which counts.
    writeFileBytes(path("blobs.jpg"),
                   insertAppSegments(readFileBytes(path("plain.jpg")), {{0xE2, iccChunk(2)},
                                                                        {0xE1, exifPayload},
                                                                        {0xE2, iccChunk(1)},
                                                                        {0xE1, otherExif},
                                                                        {0xE1, xmpPayload},
                                                                        {0xE2, iccChunk(3)}}));

    NVStatus status = NV_FAILURE;
    ReaderRef reader = openReader(path("blobs.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status);
    // The profile must come back in sequence order although chunk 2 is stored first, and each blob
    // must lack the identifier that leads its segment.
    EXPECT_EQ(profile, blobOf(*reader, "iccprofile"));
    EXPECT_EQ(exif, blobOf(*reader, "exif"));
    EXPECT_EQ(bytesOf(packet), blobOf(*reader, "xmp"));
    for (const char* name : {"exif", "xmp", "iccprofile"})
        EXPECT_TRUE(reader->hasMetadataBlob(name)) << name;
    // An unknown name is no error: the call succeeds and leaves the stream null. "EXIF" is in the
    // list to show that names are matched by case.
    for (const char* name : {"photoshop", "EXIF"}) {
        std::unique_ptr<NVIOStreamInf> blob;
        EXPECT_EQ(NV_SUCCESS, reader->getMetadataBlob(name, blob));
        EXPECT_EQ(nullptr, blob.get());
        EXPECT_FALSE(reader->hasMetadataBlob(name)) << name;
    }

    // Decoding is undisturbed by the blob reads, and a blob outlives its reader.
    std::unique_ptr<NVIOStreamInf> kept;
    ASSERT_EQ(NV_SUCCESS, reader->getMetadataBlob("exif", kept));
    std::unique_ptr<NVISceneBuffer> full;
    ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 0, 150, 230, 1.0), full));
    EXPECT_TRUE(sameAsWindow(*full, djpeg(path("blobs.jpg"), dir.path()), 0, 0));
    reader.reset();
    // The seek comes after the reader has been destroyed, so both it and the read that follows
    // must work without the reader or its file.
    ASSERT_EQ(NV_SUCCESS, kept->seek(0, NVIOStreamInf::Start));
    EXPECT_EQ(exif, streamBytes(*kept));

    // A plain file has no blobs at all.
    ReaderRef plain = openReader(path("plain.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status);
    EXPECT_FALSE(plain->hasMetadataBlob("exif"));
    EXPECT_TRUE(blobOf(*plain, "iccprofile").empty());
}

TEST_F(JpegImageReaderTest, TwelveBitFilesOpenInTheSecondBuild)
{
    // A 12-bit file made by GDAL's JPEG driver, and GDAL's decode of it.
    const std::string raw = path("in12.raw");
    std::vector<unsigned char> samples(64 * 48 * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        // Sample 65 is column 1 of row 1: 65 x 37 + 11 = 2416, or 0x970, stored as 0x70, 0x09.
        const unsigned v = (i * 37 + (i / 64) * 11) % 4096;
        samples[2 * i] = static_cast<unsigned char>(v & 0xFF);
        samples[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    writeFileBytes(raw, samples);
    // GDAL finds this header by its name next to in12.raw. Data type 12 is unsigned 16-bit and
    // byte order 0 is low byte first, matching the bytes written above.
    writeFileBytes(path("in12.hdr"), bytesOf("ENVI\nsamples = 64\nlines = 48\nbands = 1\nheader offset = 0\n"
                                             "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\n"
                                             "byte order = 0\n"));
    run("gdal_translate -q -of JPEG -co QUALITY=90 " + shellQuote(raw) + " " + shellQuote(path("t12.jpg")));
    run("gdal_translate -q -of ENVI " + shellQuote(path("t12.jpg")) + " " + shellQuote(path("gdal12.raw")));
    const auto gdal = readFileBytes(path("gdal12.raw"));
    // The decoded file must be as long as the input, 64 x 48 x 2 = 6144 bytes, or the indexing
    // below would run past its end.
    ASSERT_EQ(samples.size(), gdal.size());

    NVStatus status = NV_FAILURE;
    ReaderRef reader = openReader(path("t12.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status) << getStatusMessage(status);
    EXPECT_EQ(NVI_UINT16, reader->getDataType());
    EXPECT_EQ(0.0, reader->getMinDynamicRange().getSample(0).getValueAsDouble());
    // The range is that of the 12-bit data, not the 65535 that the 16-bit sample type could hold.
    EXPECT_EQ(4095.0, reader->getMaxDynamicRange().getSample(0).getValueAsDouble());
    std::unique_ptr<NVISceneBuffer> full;
    ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(0, 0, 64, 48, 1.0), full));
    // Compared with GDAL's decode and not with the original samples, which the encoding has
    // changed. Here the values must be equal, with no tolerance.
    for (std::uint32_t i = 0; i < 64 * 48; ++i)
        ASSERT_EQ(gdal[2 * i] | (gdal[2 * i + 1] << 8), test::sampleAt(*full, i % 64, i / 64, 0)) << i;
    // A window of the 12-bit build's cropped, skipping decode.
    std::unique_ptr<NVISceneBuffer> part;
    ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(27, 17, 20, 20, 1.0), part));
    for (std::uint32_t i = 0; i < 20 * 20; ++i) {
        // Turns a window index into an index of the full image: i = 25 is column 5 of row 1 in the
        // window, so row 18 and column 32 of the image, which gives 18 x 64 + 32 = 1184.
        const std::uint32_t at = (17 + i / 20) * 64 + 27 + i % 20;
        ASSERT_EQ(gdal[2 * at] | (gdal[2 * at + 1] << 8), test::sampleAt(*part, i % 20, i / 20, 0)) << i;
    }
}

TEST_F(JpegImageReaderTest, FilesClaimingHugeMultiScanImagesFailBeforeLibjpegAllocates)
{
    // A few hundred bytes claiming 65500 x 65500 pixels. Progressive and
    // multi-scan files would need a coefficient buffer of the whole image.
    const std::string allowed = std::to_string(JpegDecompressor::kMaxCoefficientBytes >> 20) + " MiB allowed";
    // The amounts follow from 128 bytes per 8 x 8 block, two per coefficient, rounded up to whole
    // MiB. For grey, 65500 / 8 rounds up to 8188 blocks a side, and 8188 x 8188 x 128 bytes is
    // just over 8184 MiB, hence 8185. With 4:2:0 the two chroma planes of 4094 x 4094 blocks bring
    // it to 12277.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* message;
    } cases[] = {
        {"progressive 4:2:0", craftedJpeg(0xC2, 8, 65500, 65500, {0x22, 0x11, 0x11}, 3),
         "65500 x 65500 pixels, 3 components, 12277 MiB needed, "},
        {"progressive 12-bit grey", craftedJpeg(0xC2, 12, 65500, 65500, {0x11}, 1),
         "65500 x 65500 pixels, 1 components, 8185 MiB needed, "},
        {"sequential, one component per scan", craftedJpeg(0xC0, 8, 65500, 65500, {0x11, 0x11, 0x11}, 1),
         "65500 x 65500 pixels, 3 components, 24553 MiB needed, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path("huge.jpg"), c.bytes);
        NVStatus status = NV_SUCCESS;
        ReaderRef reader = openReader(path("huge.jpg"), status);
        // The failure must come from opening the file, before any scene is read. The limit in the
        // expected text is taken from the decompressor's constant, so changing that constant
        // doesn't break the test.
        EXPECT_EQ(7252, status);
        EXPECT_EQ(std::string("JPEG: internal error - Image too large to decode: ") + c.message + allowed + " [7252]",
                  getStatusMessage(status));
    }

    // A single-scan file of that size decodes row by row in memory that grows
    // with the width only, so it opens and its strips read.
    writeFileBytes(path("wide.jpg"), craftedJpeg(0xC0, 8, 65500, 65500, {0x22, 0x11, 0x11}, 3));
    NVStatus status = NV_FAILURE;
    ReaderRef reader = openReader(path("wide.jpg"), status);
    ASSERT_EQ(NV_SUCCESS, status) << getStatusMessage(status);
    std::unique_ptr<NVISceneBuffer> strip;
    // Reads the last 500 columns of the first 16 rows, the height of one row of 2 x 2 sampled
    // units. Only the status is checked, as the file has next to no scan data.
    EXPECT_EQ(NV_SUCCESS, test::readScene(*reader, NVIScene(65000, 0, 500, 16, 1.0), strip));
}
