// The JPEG writer against libjpeg-turbo's cjpeg, read back by the JPEG reader
// and GDAL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ExifAccessors.h"
#include "formats/jpeg/JpegImageReader.h"
#include "formats/jpeg/JpegImageWriter.h"
#include "JpegTestSupport.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/TIFFDirectory.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace NorvaneTest;

namespace {

// A generated source that also answers metadata blobs from byte tables.
class BlobSource : public test::TestImageReader {
public:
    using TestImageReader::TestImageReader;

    // A name with no entry is not an error: the caller gets NV_SUCCESS and a null stream, so the
    // stream has to be tested as well as the status. The reset comes first so that a stream left
    // from an earlier call can't be taken for this answer.
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override
    {
        stream.reset();
        const auto it = blobs.find(type);
        if (it == blobs.end())
            return NV_SUCCESS;
        NVIOStreamInf* copy = nullptr;
        const NVStatus status =
            openMemStreamCopy(copy, it->second.data(), static_cast<std::uint32_t>(it->second.size()));
        // Ownership passes to the caller's pointer whatever the status; if the open failed and
        // left copy null, the stream simply stays empty.
        stream.reset(copy);
        return status;
    }
    bool hasMetadataBlob(const char* type) const override { return blobs.count(type) != 0; }

    // Public and keyed by blob name. Tests change it between writes on the same pipeline, so one
    // source can serve several metadata cases.
    std::map<std::string, std::vector<unsigned char>> blobs;
};

// One component gives a grayscale source and any other count RGB, always 8-bit. The sampling
// lambda captures the image by value, because callers pass temporaries that are gone before the
// first strip is read. The raw pointer is not deleted in these tests; each caller hands it
// straight to a TestPipeline.
BlobSource* sourceOf(const PnmImage& image)
{
    const NVIColorSpace cs = image.components == 1 ? NVI_CS_GRAYSCALE : NVI_CS_RGB;
    return new BlobSource(image.width, image.height,
                          NVIPixel(cs, static_cast<std::uint16_t>(image.components), NVI_UINT8),
                          [image](std::uint16_t band, std::uint32_t col, std::uint32_t row) {
                              return double(image.at(int(col), int(row), band));
                          });
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The status starts as a failure, so a result that was never filled in can't pass for a successful
// write.
struct Written {
    NVStatus status = NV_FAILURE;
    std::vector<unsigned char> bytes;
};

// Writes the whole source to memory with a new writer, so no state carries over between calls. If
// initialize refuses the source, its status is returned and bytes stays empty; otherwise the
// status is that of the write. Callers therefore can't tell from the result which of the two steps
// failed.
Written writeJpeg(NVIImageStage& source, int quality = 75)
{
    Written out;
    JpegImageWriter writer;
    out.status = writer.initialize(&source, quality, 0);
    if (out.status == NV_SUCCESS)
        out.status =
            test::writeToMemory(writer, NVIScene(0, 0, source.getWidth(), source.getHeight(), 1.0), out.bytes);
    return out;
}

// Drops the six-byte "Exif\0\0" signature in front of the TIFF header. The segment must hold at
// least six bytes, which callers ensure by searching for that signature first.
std::vector<unsigned char> tiffBlock(const std::vector<unsigned char>& exif)
{
    return std::vector<unsigned char>(exif.begin() + 6, exif.end());
}

// The reader comes from create() and is given back through release(), so a unique_ptr with the
// default delete would not fit it.
struct ReaderDeleter {
    void operator()(JpegImageReader* reader) const { reader->release(); }
};

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
// initialize is thus recorded but the reader is still returned, and the test goes on with it.
std::unique_ptr<JpegImageReader, ReaderDeleter> readBack(const std::string& path)
{
    std::unique_ptr<JpegImageReader, ReaderDeleter> reader(JpegImageReader::create());
    EXPECT_EQ(NV_SUCCESS, reader->initialize(NVFileSpec(path.c_str(), 1), false));
    return reader;
}

} // namespace

// The 77 by 45 image is a multiple of neither 8 nor 16 in either direction, so the padding of
// partial blocks at the right and bottom edges must match cjpeg too. The test needs cjpeg on the
// PATH, and equal bytes also depend on both sides encoding with the same tables and settings.
TEST(JpegImageWriterTest, EightBitOutputIsByteIdenticalToCjpeg)
{
    TempDir dir;
    for (int components : {3, 1}) {
        SCOPED_TRACE(components);
        const PnmImage image = makePattern(77, 45, components);
        writePnm(dir.path() + "/in.pnm", image);
        const std::string cjpegOut = dir.path() + "/cjpeg.jpg";
        ASSERT_EQ(0, std::system(("cjpeg -quality 75 -outfile " + shellQuote(cjpegOut) + " " +
                                  shellQuote(dir.path() + "/in.pnm"))
                                     .c_str()));
        const auto expected = readFileBytes(cjpegOut);
        test::TestPipeline pipeline(sourceOf(image));
        // Both qualities are compared with the one file made at 75, so this pins quality 0 to the
        // same output as 75.
        for (int quality : {75, 0}) {
            const Written w = writeJpeg(pipeline.last(), quality);
            ASSERT_EQ(NV_SUCCESS, w.status);
            EXPECT_EQ(expected, w.bytes) << "quality " << quality;
        }
        // The same through a file of the writer's own.
        JpegImageWriter writer;
        ASSERT_EQ(NV_SUCCESS, writer.initialize(&pipeline.last(), 75, 0));
        ASSERT_EQ(NV_SUCCESS, test::writeToFile(writer, pipeline.wholeScene(), dir.path() + "/out.jpg"));
        EXPECT_EQ(expected, readFileBytes(dir.path() + "/out.jpg"));
    }
}

// Runs one write per row of the table. Status 50403 is expected for a refused data type or sample
// range, 50402 for a refused colour space or band count. The 16-bit rows bracket the limit: a
// declared maximum of 4096 is still accepted and 4097 is not.
TEST(JpegImageWriterTest, AcceptedDataTypesAndColourSpaces)
{
    const struct {
        const char* name;
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        double maximum; // 0: the type's own range
        NVStatus expected;
    } cases[] = {
        {"gray 8", NVI_CS_GRAYSCALE, 1, NVI_UINT8, 0, NV_SUCCESS},
        {"multispectral 1", NVI_CS_MULTISPECTRAL, 1, NVI_UINT8, 0, NV_SUCCESS},
        {"multispectral 3", NVI_CS_MULTISPECTRAL, 3, NVI_UINT8, 0, NV_SUCCESS},
        {"cmyk", NVI_CS_CMYK, 4, NVI_UINT8, 0, NV_SUCCESS},
        {"16-bit at 4095", NVI_CS_GRAYSCALE, 1, NVI_UINT16, 4095, NV_SUCCESS},
        {"16-bit at 4096", NVI_CS_RGB, 3, NVI_UINT16, 4096, NV_SUCCESS},
        {"16-bit at 4097", NVI_CS_GRAYSCALE, 1, NVI_UINT16, 4097, 50403},
        {"16-bit full range", NVI_CS_GRAYSCALE, 1, NVI_UINT16, 0, 50403},
        {"signed 16-bit", NVI_CS_GRAYSCALE, 1, NVI_SINT16, 0, 50403},
        {"float", NVI_CS_GRAYSCALE, 1, NVI_FLOAT32, 0, 50403},
        {"rgb with alpha", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, 0, 50402},
        {"multispectral 2", NVI_CS_MULTISPECTRAL, 2, NVI_UINT8, 0, 50402},
        {"multispectral 4", NVI_CS_MULTISPECTRAL, 4, NVI_UINT8, 0, 50402},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = new test::TestImageReader(24, 16, NVIPixel(c.colorSpace, c.bands, c.type));
        test::TestPipeline pipeline(source);
        // The range has to be declared before the writer sees the source. Rows with 0 skip this
        // and keep the default range, which for 16-bit data is refused.
        if (c.maximum != 0) {
            NVIPixel minimum(source->getPixelProps());
            NVIPixel maximum(source->getPixelProps());
            minimum.setSampleValuesToMin();
            maximum.setAllSampleValuesFromDouble(c.maximum);
            ASSERT_EQ(NV_SUCCESS, source->setDynamicRange(minimum, maximum));
        }
        const Written w = writeJpeg(pipeline.last());
        EXPECT_EQ(c.expected, w.status);
        if (c.expected != NV_SUCCESS)
            continue;
        // The frame: baseline 8-bit, or extended sequential 12-bit, with the
        // component count of the source.
        bool sawFrame = false;
        // A frame header's payload is precision (1 byte), height (2), width (2), then component
        // count, hence indexes 0 and 5. For the 16-bit RGB row this means marker 0xC1, precision
        // 12 and 3 components.
        for (const JpegSegment& s : listJpegSegments(w.bytes)) {
            if (s.marker == 0xC0 || s.marker == 0xC1) {
                sawFrame = true;
                EXPECT_EQ(c.type == NVI_UINT8 ? 0xC0 : 0xC1, s.marker);
                EXPECT_EQ(c.type == NVI_UINT8 ? 8 : 12, s.payload[0]);
                EXPECT_EQ(c.bands, s.payload[5]);
            }
        }
        // Without this check, output with no frame header at all would pass, since the
        // expectations in the loop would never run.
        EXPECT_TRUE(sawFrame);
    }
    JpegImageWriter writer;
    EXPECT_EQ(NV_NULL_POINTER, writer.initialize(nullptr, 75, 0));
}

// Checks the 12-bit path in two ways: the reader must agree with GDAL exactly on every sample, and
// the decoded values must lie near the source once that is clipped to 4095.
TEST(JpegImageWriterTest, TwelveBitOutputReadsBackAsGdalDecodesIt)
{
    TempDir dir;
    // Samples up to 5000: those above 4095 reach the library as 4095.
    auto* source = new test::TestImageReader(64, 40, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16),
                                             [](std::uint16_t, std::uint32_t col, std::uint32_t row) {
                                                 // The modulus keeps samples within 0 to 5000. Column
                                                 // 60 of row 0 gives 4800, which is beyond the 12-bit
                                                 // limit, while column 63 gives 5040 % 5001 = 39, so
                                                 // the pattern also has a hard edge.
                                                 return double((col * 80 + row * 3) % 5001);
                                             });
    test::TestPipeline pipeline(source);
    NVIPixel minimum(source->getPixelProps());
    NVIPixel maximum(source->getPixelProps());
    minimum.setSampleValuesToMin();
    maximum.setAllSampleValuesFromDouble(4095);
    // Declares 0 to 4095 although some samples are larger. Left at the full 16-bit range, the
    // source would be refused with 50403 and the clipping never reached.
    ASSERT_EQ(NV_SUCCESS, source->setDynamicRange(minimum, maximum));
    const std::string path = dir.path() + "/t12.jpg";
    JpegImageWriter writer;
    ASSERT_EQ(NV_SUCCESS, writer.initialize(&pipeline.last(), 95, 0));
    ASSERT_EQ(NV_SUCCESS, test::writeToFile(writer, pipeline.wholeScene(), path));

    auto reader = readBack(path);
    EXPECT_EQ(NVI_UINT16, reader->getDataType());
    std::unique_ptr<NVISceneBuffer> decoded;
    ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, pipeline.wholeScene(), decoded));
    ASSERT_EQ(0, std::system(("gdal_translate -q -of ENVI " + shellQuote(path) + " " +
                              shellQuote(dir.path() + "/gdal.raw"))
                                 .c_str()));
    const auto gdal = readFileBytes(dir.path() + "/gdal.raw");
    ASSERT_EQ(std::size_t(64 * 40 * 2), gdal.size());
    double worst = 0;
    for (std::uint32_t i = 0; i < 64 * 40; ++i) {
        const double ours = test::sampleAt(*decoded, i % 64, i / 64, 0);
        // Joins two bytes with the low one first, so the raw file must be little-endian. Both
        // decoders read the same JPEG, so no tolerance is allowed here; ASSERT stops at the first
        // sample that differs.
        ASSERT_EQ(gdal[2 * i] | (gdal[2 * i + 1] << 8), ours) << i;
        // The source value is clipped before the comparison: a sample of 4800 is expected near
        // 4095, not near 4800.
        worst = std::max(worst, std::abs(ours - std::min(4095.0, source->sample(0, i % 64, i / 64))));
    }
    EXPECT_LE(worst, 40.0); // within JPEG's loss at quality 95
}

// Writes CMYK once, then reads it both as written and with the Adobe segment cut out. The second
// reading exposes the stored samples, which proves the inversion that the first reading hides.
// Quality 100 keeps the coding loss within the tolerance of 3.
TEST(JpegImageWriterTest, CmykIsStoredInvertedUnderAnAdobeMarker)
{
    TempDir dir;
    auto* source = new test::TestImageReader(32, 24, NVIPixel(NVI_CS_CMYK, 4, NVI_UINT8),
                                             [](std::uint16_t band, std::uint32_t col, std::uint32_t row) {
                                                 return double((band * 50 + col * 3 + row * 2) % 256);
                                             });
    test::TestPipeline pipeline(source);
    const Written w = writeJpeg(pipeline.last(), 100);
    ASSERT_EQ(NV_SUCCESS, w.status);
    EXPECT_TRUE(findAppSegments(w.bytes, 0xE0, "JFIF").empty());
    ASSERT_EQ(1u, findAppSegments(w.bytes, 0xEE, "Adobe").size());
    writeFileBytes(dir.path() + "/cmyk.jpg", w.bytes);

    // Without the Adobe marker the stored (inverted) samples come out as they are.
    std::vector<unsigned char> bare(w.bytes.begin(), w.bytes.begin() + 2);
    // Starts after the two-byte start-of-image marker, already copied. A segment's length is
    // big-endian and counts its own two bytes but not the marker, so each step is 2 + length: a
    // length of 14 moves on 16 bytes. The walk stops at start of scan (0xDA), since the coded data
    // after it has no length to follow.
    std::size_t p = 2;
    while (w.bytes[p] == 0xFF && w.bytes[p + 1] != 0xDA) {
        const std::size_t length = (std::size_t(w.bytes[p + 2]) << 8) | w.bytes[p + 3];
        if (w.bytes[p + 1] != 0xEE)
            bare.insert(bare.end(), w.bytes.begin() + std::ptrdiff_t(p), w.bytes.begin() + std::ptrdiff_t(p + 2 + length));
        p += 2 + length;
    }
    // Copies the scan header, the coded data and the end marker unchanged, so the two files differ
    // only in the Adobe segment.
    bare.insert(bare.end(), w.bytes.begin() + std::ptrdiff_t(p), w.bytes.end());
    writeFileBytes(dir.path() + "/bare.jpg", bare);

    for (bool adobe : {true, false}) {
        SCOPED_TRACE(adobe);
        auto reader = readBack(dir.path() + (adobe ? "/cmyk.jpg" : "/bare.jpg"));
        EXPECT_EQ(NVI_CS_CMYK, reader->getColorSpace());
        std::unique_ptr<NVISceneBuffer> decoded;
        ASSERT_EQ(NV_SUCCESS, test::readScene(*reader, pipeline.wholeScene(), decoded));
        double worst = 0;
        for (std::uint16_t k = 0; k < 4; ++k)
            for (std::uint32_t y = 0; y < 24; ++y)
                for (std::uint32_t x = 0; x < 32; ++x) {
                    const double written = source->sample(k, x, y);
                    // An ink value of 50 is stored as 205. With the marker the reader gives back
                    // 50, without it 205.
                    const double expected = adobe ? written : 255.0 - written;
                    worst = std::max(worst, std::abs(test::sampleAt(*decoded, x, y, k) - expected));
                }
        EXPECT_LE(worst, 3.0);
    }
}

// Gives the source both a print resolution and an EXIF blob that lacks one, and checks that the
// writer merges the two. The value 72.9 tells the places apart: JFIF holds whole numbers and can
// only say 72, while EXIF keeps the fraction.
TEST(JpegImageWriterTest, PrintResolutionGoesIntoJfifAndExif)
{
    TempDir dir;
    auto* source = sourceOf(makePattern(40, 30, 3));
    test::TestPipeline pipeline(source);
    ASSERT_EQ(NV_SUCCESS, NVIMetadataWriteHelper(*source->getMetadataDatabase()).setPrintResolution(72.9f, 72.9f, 2));
    // A small little-endian EXIF block, which would fit unchanged.
    source->blobs["exif"] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'c', 'a', 'm', 0, 0, 0, 0, 0};
    const Written w = writeJpeg(pipeline.last());
    ASSERT_EQ(NV_SUCCESS, w.status);
    const auto jfif = findAppSegments(w.bytes, 0xE0, "JFIF");
    ASSERT_EQ(1u, jfif.size());
    // The JFIF payload starts with a five-byte identifier and a two-byte version, which puts the
    // unit at index 7 and the two big-endian densities at 8 and 10.
    EXPECT_EQ(1, jfif[0][7]);                         // dots per inch
    EXPECT_EQ(72, (jfif[0][8] << 8) | jfif[0][9]);    // truncated
    EXPECT_EQ(72, (jfif[0][10] << 8) | jfif[0][11]);
    // The length is passed explicitly because the signature contains null bytes, at which a plain
    // literal would be cut short to "Exif".
    const auto exif = findAppSegments(w.bytes, 0xE1, std::string("Exif\0\0", 6));
    ASSERT_EQ(1u, exif.size());
    const auto block = tiffBlock(exif[0]);
    EXPECT_EQ('M', block[0]); // rewritten big-endian
    std::unique_ptr<NVIOStreamInf> stream;
    NVIOStreamInf* raw = nullptr;
    ASSERT_EQ(NV_SUCCESS, openMemStreamCopy(raw, block.data(), std::uint32_t(block.size())));
    stream.reset(raw);
    TIFFDirectoryHolder directory;
    // Parsing the block, rather than comparing bytes, shows that the rewritten directory is still
    // well formed and that its offsets fit the new byte order.
    ASSERT_EQ(NV_SUCCESS, loadTIFFDirectory(directory, *stream));
    float x = 0, y = 0;
    int unit = 0;
    ASSERT_EQ(NV_SUCCESS, getExifResolution(directory, x, y, unit));
    EXPECT_FLOAT_EQ(72.9f, x);
    EXPECT_FLOAT_EQ(72.9f, y);
    EXPECT_EQ(2, unit);

    // The reader takes the EXIF values over the JFIF ones.
    writeFileBytes(dir.path() + "/dpi.jpg", w.bytes);
    auto reader = readBack(dir.path() + "/dpi.jpg");
    float rx = 0, ry = 0;
    std::int32_t runit = 0;
    ASSERT_EQ(NV_SUCCESS, NVIMetadataReadHelper(reader->getMetadata()).getPrintResolution(rx, ry, runit));
    EXPECT_FLOAT_EQ(72.9f, rx);
    EXPECT_EQ(2, runit);
}

// Covers the size limits of each blob. A segment's length field holds at most 65535 including
// itself, leaving 65533 bytes of payload. EXIF loses 6 of them to its signature, giving 65527; an
// ICC chunk loses 14, giving 65519.
TEST(JpegImageWriterTest, MetadataBlobsBecomeMarkers)
{
    TempDir dir;
    std::vector<unsigned char> exifMax(65527);
    // The block begins with 0 and 13, which is no TIFF byte-order mark, so it can only come
    // through intact if it is stored without being rewritten.
    for (std::size_t i = 0; i < exifMax.size(); ++i)
        exifMax[i] = static_cast<unsigned char>(i * 13);
    // Two full chunks and 17 bytes over, so three chunks are needed. The i / 256 term in the fill
    // keeps the pattern from simply repeating every 256 bytes, which helps to show up misplaced
    // data.
    std::vector<unsigned char> profile(2 * 65519 + 17);
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<unsigned char>(i * 31 + i / 256);
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";

    auto* source = sourceOf(makePattern(40, 30, 3));
    test::TestPipeline pipeline(source);
    source->blobs["exif"] = exifMax;
    source->blobs["iccprofile"] = profile;
    source->blobs["xmp"] = bytesOf(xmp);
    const Written w = writeJpeg(pipeline.last());
    ASSERT_EQ(NV_SUCCESS, w.status);

    // EXIF of 65527 bytes fits as it is; the profile comes in ordered chunks.
    const auto exif = findAppSegments(w.bytes, 0xE1, std::string("Exif\0\0", 6));
    ASSERT_EQ(1u, exif.size());
    EXPECT_EQ(65533u, exif[0].size());
    EXPECT_EQ(exifMax, tiffBlock(exif[0]));
    const auto chunks = findAppSegments(w.bytes, 0xE2, std::string("ICC_PROFILE\0", 12));
    ASSERT_EQ(3u, chunks.size());
    for (std::size_t i = 0; i < 3; ++i) {
        // After the 12-byte signature come the chunk's number, counted from 1, and the total
        // number of chunks, one byte each.
        EXPECT_EQ(i + 1, chunks[i][12]);
        EXPECT_EQ(3, chunks[i][13]);
    }
    EXPECT_EQ(65519u + 14, chunks[0].size());
    EXPECT_EQ(17u + 14, chunks[2].size());
    // XMP: GDAL's serialisation inside an xpacket wrapper.
    const std::string id = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
    const auto xmpSegments = findAppSegments(w.bytes, 0xE1, id);
    ASSERT_EQ(1u, xmpSegments.size());
    const std::string packet(xmpSegments[0].begin() + std::ptrdiff_t(id.size()), xmpSegments[0].end());
    EXPECT_EQ(0u, packet.find("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?> <x:xmpmeta"));
    // The trailer is 20 characters long with its leading space. As find returns the first match,
    // this also proves that there is only one trailer and nothing after it.
    EXPECT_EQ(packet.size() - 20, packet.find(" <?xpacket end=\"r\"?>"));

    // The reader hands every blob back byte for byte.
    writeFileBytes(dir.path() + "/blobs.jpg", w.bytes);
    auto reader = readBack(dir.path() + "/blobs.jpg");
    // A blob that is absent comes back as a null stream with a success status. It is turned into
    // an empty vector here, so the comparisons below fail cleanly instead of dereferencing null.
    auto blobBytes = [&](const char* name) {
        std::unique_ptr<NVIOStreamInf> blob;
        EXPECT_EQ(NV_SUCCESS, reader->getMetadataBlob(name, blob));
        std::vector<unsigned char> bytes(blob ? std::size_t(getStreamSize(*blob)) : 0);
        if (blob) {
            EXPECT_EQ(bytes.size(), blob->read(bytes.data(), std::uint32_t(bytes.size())));
        }
        return bytes;
    };
    EXPECT_EQ(exifMax, blobBytes("exif"));
    EXPECT_EQ(profile, blobBytes("iccprofile"));
    // The reader returns the XMP with its xpacket wrapper, so the expected value is the packet
    // from the file and not the bare text given to the source.
    EXPECT_EQ(bytesOf(packet), blobBytes("xmp"));

    // A wrapped packet is not wrapped again; blobs too large for their markers
    // are left out.
    source->blobs["xmp"] = bytesOf(packet);
    source->blobs["exif"] = std::vector<unsigned char>(65528, 7); // no TIFF block to trim
    // One byte more than 255 chunks can carry: 255 * 65519 = 16707345. The chunk count is a single
    // byte, so a 256th chunk can't be numbered.
    source->blobs["iccprofile"] = std::vector<unsigned char>(16707346, 1);
    const Written again = writeJpeg(pipeline.last());
    // Oversized metadata does not fail the write; the image is still produced, only without those
    // segments.
    ASSERT_EQ(NV_SUCCESS, again.status);
    EXPECT_TRUE(findAppSegments(again.bytes, 0xE1, "Exif").empty());
    EXPECT_TRUE(findAppSegments(again.bytes, 0xE2, "ICC_PROFILE").empty());
    const auto rewrapped = findAppSegments(again.bytes, 0xE1, id);
    ASSERT_EQ(1u, rewrapped.size());
    const std::string second(rewrapped[0].begin() + std::ptrdiff_t(id.size()), rewrapped[0].end());
    // The byte order mark that was raw in the first packet now appears as a character reference,
    // so a packet that is already wrapped does not come through byte for byte.
    EXPECT_EQ(0u, second.find("<?xpacket begin=\"&#xFEFF;\""));
    // Searching from position 1 skips the header just matched at 0, so any hit would be a second
    // wrapper.
    EXPECT_EQ(std::string::npos, second.find("<?xpacket begin", 1));

    // Exactly one chunk's worth, and one byte more.
    source->blobs.erase("xmp");
    source->blobs.erase("exif");
    for (std::size_t size : {std::size_t(65519), std::size_t(65520)}) {
        source->blobs["iccprofile"] = std::vector<unsigned char>(size, 3);
        const Written icc = writeJpeg(pipeline.last());
        ASSERT_EQ(NV_SUCCESS, icc.status);
        // The 65520-byte profile spills a single byte into a second chunk, while 65519 bytes must
        // not lead to an empty one.
        EXPECT_EQ(size == 65519 ? 1u : 2u, findAppSegments(icc.bytes, 0xE2, "ICC_PROFILE").size());
    }
}

// Checks that an error during writing reaches the caller with its own status and that no partial
// file stays behind. Both table rows use the same path, so a file left by the first would also
// make the second fail.
TEST(JpegImageWriterTest, FailuresLeaveNoOutputFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/out.jpg";
    const struct {
        const char* name;
        bool badXmp;
        bool failStrip;
        NVStatus expected;
    } cases[] = {{"unparsable XMP", true, false, NV_FAILURE}, {"source strip failure", false, true, 7250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = sourceOf(makePattern(40, 50, 3));
        test::TestPipeline pipeline(source);
        if (c.badXmp)
            source->blobs["xmp"] = bytesOf("<unclosed");
        if (c.failStrip)
            source->failStrip(1, 7250);
        JpegImageWriter writer;
        // Initialization succeeds even with bad metadata or a strip that will fail; both problems
        // surface only once the write runs.
        ASSERT_EQ(NV_SUCCESS, writer.initialize(&pipeline.last(), 75, 0));
        EXPECT_EQ(c.expected, test::writeToFile(writer, pipeline.wholeScene(), path));
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    // A stream that takes nothing: libjpeg's write error.
    class FullStream : public NVIOMemStream {
    public:
        // Reporting zero bytes accepted is how the stream signals a short write; it never returns
        // an error status of its own.
        std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    };
    FullStream full;
    ASSERT_EQ(NV_SUCCESS, full.initialize(16));
    ASSERT_EQ(NV_SUCCESS, full.open());
    test::TestPipeline pipeline(sourceOf(makePattern(200, 200, 3)));
    JpegImageWriter writer;
    ASSERT_EQ(NV_SUCCESS, writer.initialize(&pipeline.last(), 75, 0));
    // The writer is given only the stream's address, so the stream is declared before the writer
    // and outlives it. It has to be set before write is called.
    ASSERT_EQ(NV_SUCCESS, writer.setOutputStream(&full));
    const NVStatus status = writer.write(pipeline.wholeScene());
    EXPECT_EQ(50460u, status);
    // The message must carry libjpeg's own text, with the status number added in brackets, so this
    // depends on the wording in the library.
    EXPECT_STREQ("JPEG error: Output file write error --- out of disk space? [50460]", getStatusMessage(status));
}
