// The libjpeg plumbing of both library builds, against libjpeg-turbo's own
// cjpeg and djpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JpegCompressor.h"
#include "JpegDecompressor.h"
#include "JpegMarkerIndex.h"
#include "JpegTestSupport.h"
#include "NVIODynamicMemStream.h"
#include "NVIOStreamFunctions.h"
#include "NVISceneBuffer.h"
#include "NVStatus.h"

using namespace Norvane;
using namespace NorvaneTest;

namespace {

// A count other than 1 and 3 falls to CMYK, so the pairing of colour space and band count holds
// for 1, 3 and 4 components.
NVIPixel propsFor(int components, NVIDataType type)
{
    const NVIColorSpace cs = components == 1 ? NVI_CS_GRAYSCALE : components == 3 ? NVI_CS_RGB : NVI_CS_CMYK;
    return NVIPixel(cs, static_cast<std::uint16_t>(components), type);
}

// A band-sequential buffer of the interleaved 8-bit image.
std::unique_ptr<NVISceneBuffer> bufferOf(const PnmImage& image)
{
    // The image's rows and columns become the buffer's own size, so the loops below fill every
    // pixel and leave no gap for the encoder to read.
    auto buffer = std::make_unique<NVISceneBuffer>(propsFor(image.components, NVI_UINT8), image.width, image.height);
    for (int k = 0; k < image.components; ++k) {
        auto* band = static_cast<std::uint8_t*>(buffer->getBandData(static_cast<std::uint16_t>(k)));
        // Rows are stepped by getTotalNumCols() rather than image.width, so the copy stays right
        // when a buffer's stride is wider than its image.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                band[std::size_t(y) * buffer->getTotalNumCols() + x] = image.at(x, y, k);
    }
    return buffer;
}

// Encodes the whole buffer in one begin, writeRows, finish sequence. The bytes are returned even
// on failure, so callers have to look at status, which holds the first error of the three steps.
std::vector<unsigned char> compress(bool eightBit, const NVISceneBuffer& buffer, JpegCompressor::Color color,
                                    int quality, NVStatus& status)
{
    // The stream is declared before the compressor, so it is destroyed after it; begin hands the
    // compressor a reference to this stream.
    std::unique_ptr<NVIODynamicMemStream> out(openDynamicMemStream());
    std::unique_ptr<JpegCompressor> compressor(JpegCompressor::create(eightBit));
    JpegCompressor::Settings settings;
    settings.color = color;
    settings.width = buffer.getNumCols();
    settings.height = buffer.getNumRows();
    settings.components = buffer.getNumBands();
    settings.quality = quality;
    status = compressor->begin(*out, settings);
    if (status == NV_SUCCESS)
        status = compressor->writeRows(buffer, buffer.getNumRows());
    // finish runs even when begin or writeRows failed, and its status counts only if nothing
    // failed earlier. Otherwise a later error would hide the one that caused it.
    const NVStatus finished = compressor->finish();
    if (status == NV_SUCCESS)
        status = finished;
    // The bytes are copied out here because the stream that holds them ends with this function.
    return std::vector<unsigned char>(out->getData(), out->getData() + out->getSize());
}

// Starts out as a failure: a file that can't be opened leaves NV_FAILURE, an empty message and no
// buffer. The buffer is set once start succeeds, so it may exist although reading the rows failed;
// check status before using it.
struct Decoded {
    NVStatus status = NV_FAILURE;
    std::string message;
    JpegDecompressor::Header header;
    std::unique_ptr<NVISceneBuffer> buffer;
};

// Opens the file in the build given and decodes rows [first, end) (all rows
// when end is 0).
Decoded decode(bool eightBit, const std::string& path, std::uint32_t first = 0, std::uint32_t end = 0)
{
    Decoded result;
    std::unique_ptr<NVIOFileStream> stream(openFileStream(NVFileSpec(path.c_str(), 1), "rb"));
    if (!stream)
        return result;
    std::unique_ptr<JpegMarkerIndex> index;
    // Declared last so that it is destroyed first, while the stream and the index it was started
    // with still exist.
    std::unique_ptr<JpegDecompressor> decompressor(JpegDecompressor::create(eightBit));
    result.status = decompressor->start(*stream, index);
    if (result.status == NV_SUCCESS) {
        result.header = decompressor->getHeader();
        // The height is known only after start has read the header, so "all rows" can't be
        // resolved any earlier.
        if (end == 0)
            end = result.header.height;
        // The buffer holds just end - first rows, so file row first lands in buffer row 0. The
        // 12-bit build needs 16-bit samples.
        result.buffer = std::make_unique<NVISceneBuffer>(
            propsFor(result.header.components, eightBit ? NVI_UINT8 : NVI_UINT16), result.header.width, end - first);
        result.status = decompressor->readRows(*result.buffer, first, end, 0, result.header.width);
    }
    // The text carries details of this one failure, such as the first bytes of the file, so it is
    // copied while the failure is still the latest.
    if (result.status != NV_SUCCESS)
        result.message = getStatusMessage(result.status);
    return result;
}

// True when the decoded rows equal the PNM's rows from the first one on.
::testing::AssertionResult samePixels(const NVISceneBuffer& buffer, const PnmImage& image, int firstRow = 0)
{
    // The height is left out on purpose: a buffer may hold only some of the image's rows, such as
    // 100 of 230.
    if (int(buffer.getNumCols()) != image.width || buffer.getNumBands() != image.components)
        return ::testing::AssertionFailure() << "size or bands differ";
    for (int k = 0; k < image.components; ++k) {
        const auto* band = static_cast<const std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(k)));
        // Buffer row y is held against image row firstRow + y: with firstRow 100, buffer row 0
        // must equal image row 100. The caller must see to it that firstRow plus the buffer's rows
        // stays within the image.
        for (std::uint32_t y = 0; y < buffer.getNumRows(); ++y)
            for (int x = 0; x < image.width; ++x)
                if (band[std::size_t(y) * buffer.getTotalNumCols() + x] != image.at(x, firstRow + int(y), k))
                    return ::testing::AssertionFailure() << "differs at " << x << "," << y << " band " << k;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// Equality of whole files covers headers and tables as well as scan data, so it holds only while
// the cjpeg on the path and the linked library encode alike.
TEST(JpegCodecTest, EightBitOutputIsByteIdenticalToCjpeg)
{
    TempDir dir;
    for (int components : {3, 1}) {
        const PnmImage image = makePattern(77, 45, components);
        const std::string pnm = dir.path() + "/in.pnm";
        writePnm(pnm, image);
        const std::string cjpegOut = dir.path() + "/cjpeg.jpg";
        ASSERT_EQ(0, std::system(("cjpeg -quality 75 -outfile " + shellQuote(cjpegOut) + " " + shellQuote(pnm)).c_str()));
        const auto expected = readFileBytes(cjpegOut);
        auto buffer = bufferOf(image);
        const auto color = components == 1 ? JpegCompressor::Color::Grayscale : JpegCompressor::Color::RGB;
        // The reference is made once, at quality 75. Quality 0 must give the same bytes, which
        // pins down zero as a request for the default quality.
        for (int quality : {75, 0}) {
            NVStatus status = NV_FAILURE;
            EXPECT_EQ(expected, compress(true, *buffer, color, quality, status)) << components << " " << quality;
            EXPECT_EQ(NV_SUCCESS, status);
        }
    }
}

// JPEG loses detail, so the decoded pixels are compared with djpeg's output for the same file and
// not with the pattern that was encoded.
TEST(JpegCodecTest, DecodesLikeDjpegAndRestartsForEarlierRows)
{
    TempDir dir;
    const PnmImage image = makePattern(150, 230, 3);
    writePnm(dir.path() + "/in.ppm", image);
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
        const std::string jpg = dir.path() + "/t.jpg";
        const std::string ref = dir.path() + "/t.pnm";
        ASSERT_EQ(0, std::system(("cjpeg " + std::string(c.options) + " -outfile " + shellQuote(jpg) + " " +
                                  shellQuote(dir.path() + "/in.ppm"))
                                     .c_str()));
        ASSERT_EQ(0, std::system(("djpeg -pnm -outfile " + shellQuote(ref) + " " + shellQuote(jpg)).c_str()));
        const PnmImage expected = readPnm(ref);
        Decoded full = decode(true, jpg);
        ASSERT_EQ(NV_SUCCESS, full.status) << full.message;
        EXPECT_TRUE(samePixels(*full.buffer, expected));

        // Rows 100-199, then rows 0-99 from the same decompressor.
        std::unique_ptr<NVIOFileStream> stream(openFileStream(NVFileSpec(jpg.c_str(), 1), "rb"));
        std::unique_ptr<JpegMarkerIndex> index;
        std::unique_ptr<JpegDecompressor> d(JpegDecompressor::create(true));
        ASSERT_EQ(NV_SUCCESS, d->start(*stream, index));
        // The band count comes from djpeg's result, as the grayscale case turns the three-band
        // input into a file of one component.
        const NVIPixel props = propsFor(expected.components, NVI_UINT8);
        NVISceneBuffer lower(props, 150, 100);
        ASSERT_EQ(NV_SUCCESS, d->readRows(lower, 100, 200, 0, 150));
        // The next row is counted from the top of the image, not from the start of the request:
        // after rows 100 to 199 it is 200.
        EXPECT_EQ(200u, d->getNextRow());
        EXPECT_TRUE(samePixels(lower, expected, 100));
        NVISceneBuffer upper(props, 150, 100);
        // Row 0 lies behind the 200 rows already passed, so the decompressor has to begin the file
        // again. The next row dropping from 200 to 100 shows that it did.
        ASSERT_EQ(NV_SUCCESS, d->readRows(upper, 0, 100, 0, 150));
        EXPECT_EQ(100u, d->getNextRow());
        EXPECT_TRUE(samePixels(upper, expected, 0));
        // Called by hand, while the stream is still open, so that its status can be checked; a
        // destructor could not report one.
        EXPECT_EQ(NV_SUCCESS, d->destroy());
    }
}

TEST(JpegCodecTest, TwelveBitRoundTripThroughTheSecondBuild)
{
    const std::uint32_t w = 64, h = 40;
    NVISceneBuffer buffer(propsFor(1, NVI_UINT16), w, h);
    auto* band = static_cast<std::uint16_t*>(buffer.getBandData(0));
    // A ramp of 64 levels per column and 3 per row. Only the last column goes beyond 12 bits: at x
    // = 63, y = 21 the value is 4032 + 63 = 4095, and at y = 22 it is 4098, which wraps to 2.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            band[y * buffer.getTotalNumCols() + x] = static_cast<std::uint16_t>((x * 64 + y * 3) % 4096);
    band[0] = 60000; // beyond 12 bits: clamped, never handed to the library as is

    NVStatus status = NV_FAILURE;
    const auto jpeg = compress(false, buffer, JpegCompressor::Color::Grayscale, 95, status);
    ASSERT_EQ(NV_SUCCESS, status);
    // Extended sequential (SOF1) with 12-bit precision.
    const auto segments = listJpegSegments(jpeg);
    bool sawSof1 = false;
    // A frame header's payload begins with the sample precision, hence the look at byte 0. The
    // flag is needed because a file without such a segment would otherwise pass the loop
    // unchecked.
    for (const auto& s : segments)
        if (s.marker == 0xC1) {
            sawSof1 = true;
            EXPECT_EQ(12, s.payload[0]);
        }
    EXPECT_TRUE(sawSof1);

    TempDir dir;
    const std::string path = dir.path() + "/t12.jpg";
    writeFileBytes(path, jpeg);
    // The 8-bit build must refuse the file with a message instead of decoding it wrongly. The
    // number in brackets is the status itself.
    Decoded eight = decode(true, path);
    EXPECT_EQ(7252u, eight.status);
    EXPECT_EQ("JPEG: internal error - Unsupported JPEG data precision 12 [7252]", eight.message);
    Decoded twelve = decode(false, path);
    ASSERT_EQ(NV_SUCCESS, twelve.status) << twelve.message;
    const auto* out = static_cast<const std::uint16_t*>(twelve.buffer->getBandData(0));
    int worst = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // The first sample went in as 60000, so it is compared with the clamped 4095; the
            // others are compared with what was stored. The band pointer is still valid as buffer
            // lives to the end of the test.
            const int expected = (x == 0 && y == 0) ? 4095 : int(band[y * w + x]);
            worst = std::max(worst, std::abs(int(out[y * twelve.buffer->getTotalNumCols() + x]) - expected));
            ASSERT_LE(out[y * twelve.buffer->getTotalNumCols() + x], 4095);
        }
    // The loss allowed at quality 95 is 64 levels of 4096, the size of one column step of the
    // ramp.
    EXPECT_LE(worst, 64);

    // GDAL's own 12-bit decoder agrees.
    const std::string raw = dir.path() + "/t12.raw";
    ASSERT_EQ(0, std::system(("gdal_translate -q -of ENVI " + shellQuote(path) + " " + shellQuote(raw)).c_str()));
    const auto gdalBytes = readFileBytes(raw);
    // The raw file is bare samples of two bytes each, 64 x 40 x 2 = 5120 bytes. A size check comes
    // first because the loop below indexes up to the last byte.
    ASSERT_EQ(std::size_t(w) * h * 2, gdalBytes.size());
    int gdalWorst = 0;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Low byte first: the bytes 0xFF and 0x0F give 4095.
        const int g = gdalBytes[2 * i] | (gdalBytes[2 * i + 1] << 8);
        // GDAL's samples are packed without padding while ours follow the buffer's stride, so i is
        // split into row and column: i = 130 is row 2, column 2.
        gdalWorst = std::max(gdalWorst, std::abs(g - int(out[(i / w) * twelve.buffer->getTotalNumCols() + i % w])));
    }
    // Both sides decode the same file, so the encoding loss cancels out and one level is left for
    // rounding.
    EXPECT_LE(gdalWorst, 1);
}

// Both builds must give the same code and the same text, and the text must keep the library's own
// details, here the first two bytes of the PNG signature.
TEST(JpegCodecTest, LibraryFailuresCarryTheLibraryText)
{
    TempDir dir;
    const std::string png = dir.path() + "/fake.jpg";
    writeFileBytes(png, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13});
    const std::string empty = dir.path() + "/empty.jpg";
    writeFileBytes(empty, {});
    for (bool eightBit : {true, false}) {
        Decoded notJpeg = decode(eightBit, png);
        EXPECT_EQ(7252u, notJpeg.status);
        EXPECT_EQ("JPEG: internal error - Not a JPEG file: starts with 0x89 0x50 [7252]", notJpeg.message);
        Decoded nothing = decode(eightBit, empty);
        EXPECT_EQ(7252u, nothing.status);
        EXPECT_EQ("JPEG: internal error - Empty input file [7252]", nothing.message);
    }

    // A stream that takes nothing: the library's write error.
    class FullStream : public NVIODynamicMemStream {
    public:
        // Taking 0 bytes of a request is a short write, which is how the library learns that the
        // output has failed.
        std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    };
    FullStream full;
    // The memory stream is initialised and opened like a working one, so the refused write is its
    // only difference.
    ASSERT_EQ(NV_SUCCESS, full.initialize(4096, 1.6f));
    ASSERT_EQ(NV_SUCCESS, full.open());
    const PnmImage image = makePattern(200, 200, 3);
    auto buffer = bufferOf(image);
    std::unique_ptr<JpegCompressor> c(JpegCompressor::create(true));
    JpegCompressor::Settings settings;
    settings.width = 200;
    settings.height = 200;
    settings.components = 3;
    // begin succeeds although the stream accepts nothing, so the failure shows up later, in
    // writeRows. A much smaller image might fit the output buffer and move the error on to finish.
    ASSERT_EQ(NV_SUCCESS, c->begin(full, settings));
    const NVStatus status = c->writeRows(*buffer, 200);
    EXPECT_EQ(50460u, status);
    EXPECT_EQ(std::string("JPEG error: Output file write error --- out of disk space? [50460]"), getStatusMessage(status));
    // The library state is gone: finishing fails cleanly.
    EXPECT_EQ(50460u, c->finish());
}

TEST(JpegCodecTest, TruncatedFileDecodesAsDjpegDoes)
{
    TempDir dir;
    writePnm(dir.path() + "/in.ppm", makePattern(96, 96, 3));
    const std::string jpg = dir.path() + "/t.jpg";
    ASSERT_EQ(0, std::system(("cjpeg -outfile " + shellQuote(jpg) + " " + shellQuote(dir.path() + "/in.ppm")).c_str()));
    auto bytes = readFileBytes(jpg);
    // Integer arithmetic keeps two thirds, so 3000 bytes become 2000. The start of the file, with
    // its headers, stays intact.
    bytes.resize(bytes.size() * 2 / 3);
    const std::string cut = dir.path() + "/cut.jpg";
    writeFileBytes(cut, bytes);
    const std::string ref = dir.path() + "/cut.ppm";
    // The exit status is ignored and the warnings are dropped because djpeg exits with a non-zero
    // code after a warning, though it still writes the picture.
    std::system(("djpeg -pnm -outfile " + shellQuote(ref) + " " + shellQuote(cut) + " 2>/dev/null").c_str());
    Decoded decoded = decode(true, cut);
    // A file that ends early counts as a success. The comparison covers the full height, so
    // whatever the library fills in after the cut must match djpeg's as well.
    ASSERT_EQ(NV_SUCCESS, decoded.status) << decoded.message;
    EXPECT_TRUE(samePixels(*decoded.buffer, readPnm(ref)));
}
