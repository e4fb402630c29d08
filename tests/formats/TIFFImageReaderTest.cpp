/*
 * Writes TIFF files with GDAL, tiffcp or by patching bytes, opens them with TIFFXImageReader and
 * compares the samples with what GDAL or libtiff reads from the same file. The usual path is
 * makeGTiff, openTIFF, test::readScene into a scene buffer, dump for the expected samples, and
 * sameAsDump to compare the two. The decode memory limit and the number of files kept open are
 * shared by the whole process, so tests that touch them must leave them as they were. Several
 * tests run command-line tools such as gdal_translate, listgeo and exiftool and fail without them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <tiffio.h>

#include "formats/tiff/GeoTIFFImageReader.h"
#include "georef/GeoTIFFKeys.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "RasterTestSupport.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFDirectory.h"
#include "formats/tiff/TIFFImageReader.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "TestPipeline.h"

using namespace Norvane;
using NorvaneTest::RawDump;
using NorvaneTest::runShell;
using NorvaneTest::shellQuote;

namespace {

// The reader is reference counted, so the smart pointer gives up one reference instead of
// deleting. Code that needs a reference of its own takes it with retain(), as the strip test does.
struct Releaser {
    void operator()(NVIImageStage* stage) const
    {
        if (stage)
            stage->release();
    }
};
using ReaderPtr = std::unique_ptr<TIFFXImageReader, Releaser>;

// Returns the reader even when opening failed, with the outcome in status; callers check status
// before they use anything else of the reader. A failed reader is released like a good one.
ReaderPtr openTIFF(const std::string& path, NVStatus& status, bool useWorldFile = true)
{
    ReaderPtr reader(TIFFXImageReader::create());
    status = reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), useWorldFile);
    return reader;
}

NVIScene wholeScene(const NVIImage& image)
{
    return NVIScene(0.0, 0.0, image.getWidth(), image.getHeight(), 1.0);
}

// A raster written by GDAL's GTiff driver from a pattern in memory; the
// pattern spans the type's range (negatives for signed types, fractions for
// floats) so that every byte of a sample is exercised.
void makeGTiff(const std::string& path, int width, int height, GDALDataType type, int bands,
               const std::vector<std::string>& options, const GDALColorTable* colors = nullptr,
               const std::vector<GDALColorInterp>& interpretations = {})
{
    NorvaneTest::registerAllGDALDrivers();
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    std::unique_ptr<GDALDataset> dataset(memory->Create("", width, height, bands, type, nullptr));
    // Every pattern is computed as double and RasterIO converts it to the band's type on writing,
    // so one row buffer serves all types.
    std::vector<double> row(static_cast<std::size_t>(width));
    for (int b = 0; b < bands; ++b) {
        GDALRasterBand* band = dataset->GetRasterBand(b + 1);
        if (colors)
            band->SetColorTable(const_cast<GDALColorTable*>(colors));
        if (std::size_t(b) < interpretations.size())
            band->SetColorInterpretation(interpretations[std::size_t(b)]);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                // The term (c * r) % 17 makes the rows more than shifted copies of each other. The
                // values are not cut to NBITS: the expected samples are read back from the written
                // file, so what the driver stored is what counts.
                const double base = b * 61 + c * 7 + r * 13 + (c * r) % 17;
                double v = 0;
                // Times 257 fills both bytes of a 16-bit sample (base 1 gives 0x0101). Times
                // 16777259, which is 0x0100002B, moves the top and the low byte of a 32-bit
                // sample; the loops wrap by 2^32, so base 300 gives 5033177700 - 4294967296 =
                // 738210404. A palette image takes the pattern modulo the table size, which keeps
                // each index inside the table.
                switch (type) {
                case GDT_Byte: v = colors ? std::fmod(base, colors->GetColorEntryCount()) : std::fmod(base, 256); break;
                case GDT_UInt16: v = std::fmod(base * 257, 65536); break;
                case GDT_Int16: v = std::fmod(base * 257, 65536) - 32768; break;
                case GDT_UInt32: v = base * 16777259.0; while (v > 4294967295.0) v -= 4294967296.0; break;
                case GDT_Int32: v = base * 16777259.0 - 2147483648.0; while (v > 2147483647.0) v -= 4294967296.0; break;
                default: v = (base - 100.0) / 8.0 + 1e-3 * c; break;
                }
                row[std::size_t(c)] = v;
            }
            // ASSERT only leaves this helper, not the test that called it; a failed write is still
            // reported as a test failure.
            ASSERT_EQ(band->RasterIO(GF_Write, 0, r, width, 1, row.data(), width, 1, GDT_Float64, 0, 0, nullptr),
                      CE_None);
        }
    }
    CPLStringList list;
    for (const std::string& option : options)
        list.AddString(option.c_str());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // The copy is closed when this pointer goes out of scope on return, so callers find a complete
    // file on disk.
    std::unique_ptr<GDALDataset> written(driver->CreateCopy(path.c_str(), dataset.get(), FALSE, list.List(), nullptr,
                                                            nullptr));
    ASSERT_TRUE(written);
}

// Says how GDAL's samples turn into the ones the reader must give. The one-bit kinds widen to 0 or
// 255 first; MinIsWhite4, 6 and 12 flip only the bits in use, and the other min-is-white kinds
// flip whole bytes.
enum class Expect { Same, OneBit, MinIsWhite, OneBitMinIsWhite, MinIsWhite4, MinIsWhite6, MinIsWhite12, MinIsWhiteWithAlpha };

// The buffer's samples against GDAL's, byte for byte (bands picked by
// their sample index); 1-bit samples read 255 where GDAL reads 1, and
// min-is-white samples are the complement of what GDAL reads within the
// sample's bits (15 - v for 4 bits), the alpha band (the last) excepted.
::testing::AssertionResult sameAsDump(const NVISceneBuffer& buffer, const RawDump& dump, Expect expect,
                                      int left = 0, int top = 0)
{
    const int size = dump.sampleBytes();
    for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k) {
        // The buffer may hold only some of the file's bands; k then counts the buffer's bands and
        // this index finds the band in the dump.
        const int band = buffer.getSampleIndexOfBand(k);
        if (int(buffer.getPixelProps().getSample(k).getNumBytes()) != size)
            return ::testing::AssertionFailure() << "sample size " << buffer.getPixelProps().getSample(k).getNumBytes()
                                                 << " against " << size;
        const auto* data = static_cast<const unsigned char*>(buffer.getBandData(k));
        for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r)
            for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c) {
                // The dump holds one whole band after another, row by row and without padding. For
                // a 71 by 45 image of bytes, band 1, row 2, column 3 lies at (45 + 2) * 71 + 3 =
                // 3340; left and top shift a part scene to its place in the full image.
                const std::size_t theirs =
                    ((std::size_t(band) * dump.height + r + top) * dump.width + c + left) * size;
                // Eight bytes hold the widest sample compared, a 64-bit float.
                unsigned char expected[8];
                std::memcpy(expected, &dump.bytes[theirs], size);
                // This has to come before the complement: a set min-is-white bit goes from 1 to
                // 255 and then to 0, while the complement of 1 itself would be 254.
                if (expect == Expect::OneBit || expect == Expect::OneBitMinIsWhite)
                    expected[0] = expected[0] ? 255 : 0;
                const bool alphaBand = expect == Expect::MinIsWhiteWithAlpha && band == dump.bands - 1;
                if (expect == Expect::MinIsWhite4) {
                    expected[0] = static_cast<unsigned char>(expected[0] ^ 0x0F);
                } else if (expect == Expect::MinIsWhite6) {
                    expected[0] = static_cast<unsigned char>(expected[0] ^ 0x3F);
                } else if (expect == Expect::MinIsWhite12) {
                    // Little-endian 16-bit samples.
                    expected[0] = static_cast<unsigned char>(~expected[0]);
                    // 0x123 is stored as 23 01; the complement is DC 0E, that is 0xEDC = 4095 -
                    // 291, and the four unused high bits stay 0.
                    expected[1] = static_cast<unsigned char>(expected[1] ^ 0x0F);
                } else if (expect != Expect::Same && expect != Expect::OneBit && !alphaBand) {
                    // Only samples that fill their bytes get here, widened one-bit ones included,
                    // so every bit may be flipped; 10 turns into 245.
                    for (int i = 0; i < size; ++i)
                        expected[i] = static_cast<unsigned char>(~expected[i]);
                }
                // Rows are getTotalNumCols() apart, not getNumCols(), since a buffer can be a
                // window into a wider one.
                const unsigned char* ours = data + (std::size_t(r) * buffer.getTotalNumCols() + c) * size;
                if (std::memcmp(ours, expected, size) != 0)
                    return ::testing::AssertionFailure() << "band " << band << " at (" << c + left << ", " << r + top
                                                         << ") differs";
            }
    }
    return ::testing::AssertionSuccess();
}

// Text for failure messages and for searches; a status without a message gives an empty string,
// since a null pointer must not go into std::string.
std::string statusText(NVStatus status)
{
    const char* text = getStatusMessage(status);
    return text ? text : "";
}

// Gives each test the GDAL drivers and a directory to write to. Tests refer to files by bare name
// through path() and get GDAL's view of a file through dump().
class TIFFImageReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NorvaneTest::registerAllGDALDrivers();
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    bool dump(const std::string& file, const std::string& options, RawDump& out) const
    {
        return NorvaneTest::dumpWithGDAL(file, options, dir_.path(), out);
    }
    NorvaneTest::TempDir dir_;
};

// One row of the layout matrix: how GDAL writes the file (type, bands, options), what the reader
// must then report (dataType, colorSpace, numBands) and how the samples compare.
struct LayoutCase {
    const char* name;
    GDALDataType type;
    int bands;
    std::vector<std::string> options;
    NVIDataType dataType;
    NVIColorSpace colorSpace;
    std::uint16_t numBands;
    Expect expect;
    // Passed to dump(); the word raw is no option but selects the detour over a plain copy for
    // CMYK.
    const char* dumpOptions;
    // When set, the file is rewritten by tiffcp with these options.
    const char* tiffcp = nullptr;
};

// Every layout the reader handles, written by GDAL and decoded by it as the
// oracle: the whole image, and random sub-scenes against crops of it.
TEST_F(TIFFImageReaderTest, LayoutMatrixDecodesAsGDALDoes)
{
    // At 71 by 45 pixels with 16 by 16 tiles, a row has five tiles and the last holds only 71 - 64
    // = 7 columns of the image; strips of 7 rows leave 45 - 42 = 3 rows for the last one.
    const std::vector<LayoutCase> cases = {
        {"grey8-strips", GDT_Byte, 1, {"BLOCKYSIZE=7"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"rgb8-tiled-lzw", GDT_Byte, 3, {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16", "COMPRESS=LZW"}, NVI_UINT8,
         NVI_CS_RGB, 3, Expect::Same, ""},
        {"rgb8-planar-deflate", GDT_Byte, 3, {"INTERLEAVE=BAND", "COMPRESS=DEFLATE", "BLOCKYSIZE=5"}, NVI_UINT8,
         NVI_CS_RGB, 3, Expect::Same, ""},
        {"rgb8-planar-tiled", GDT_Byte, 3, {"INTERLEAVE=BAND", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
         NVI_UINT8, NVI_CS_RGB, 3, Expect::Same, ""},
        {"rgba8-unassociated", GDT_Byte, 4, {"ALPHA=YES", "PHOTOMETRIC=RGB"}, NVI_UINT8, NVI_CS_RGB | NVI_CS_ALPHA, 4,
         Expect::Same, ""},
        {"rgba8-associated-planar", GDT_Byte, 4, {"ALPHA=PREMULTIPLIED", "PHOTOMETRIC=RGB", "INTERLEAVE=BAND"},
         NVI_UINT8, NVI_CS_RGB | NVI_CS_PREMULTIPLIED, 4, Expect::Same, ""},
        {"cmyk8-packbits", GDT_Byte, 4, {"PHOTOMETRIC=CMYK", "COMPRESS=PACKBITS"}, NVI_UINT8, NVI_CS_CMYK, 4,
         Expect::Same, "raw"},
        {"sint8", GDT_Byte, 1, {"PIXELTYPE=SIGNEDBYTE"}, NVI_SINT8, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"grey16-packbits", GDT_UInt16, 1, {"COMPRESS=PACKBITS", "BLOCKYSIZE=10"}, NVI_UINT16, NVI_CS_GRAYSCALE, 1,
         Expect::Same, ""},
        {"sint16-tiled", GDT_Int16, 2, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=32"}, NVI_SINT16,
         NVI_CS_GRAYSCALE, 2, Expect::Same, ""},
        {"uint32", GDT_UInt32, 1, {"COMPRESS=LZW"}, NVI_UINT32, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"sint32-planar", GDT_Int32, 2, {"INTERLEAVE=BAND"}, NVI_SINT32, NVI_CS_GRAYSCALE, 2, Expect::Same, ""},
        {"float32-tiled-deflate", GDT_Float32, 1,
         {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=3"}, NVI_FLOAT32,
         NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"float64-bigtiff", GDT_Float64, 1, {"BIGTIFF=YES"}, NVI_FLOAT64, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"grey1", GDT_Byte, 1, {"NBITS=1"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1, Expect::OneBit, ""},
        // A fax-style image: set bits read 255, then turn to 0 as black.
        {"grey1-miniswhite", GDT_Byte, 1, {"NBITS=1", "PHOTOMETRIC=MINISWHITE"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1,
         Expect::OneBitMinIsWhite, ""},
        {"grey4-tiled", GDT_Byte, 1, {"NBITS=4", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, NVI_UINT8,
         NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"grey12", GDT_UInt16, 1, {"NBITS=12", "BLOCKYSIZE=3"}, NVI_UINT16, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        // Every other packed width GDAL writes (NBITS) keeps its values in
        // an 8- or 16-bit sample, as 4- and 12-bit samples do; odd widths
        // put samples across byte boundaries.
        {"grey2", GDT_Byte, 1, {"NBITS=2"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"grey3-tiled", GDT_Byte, 1, {"NBITS=3", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, NVI_UINT8,
         NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"rgb5", GDT_Byte, 3, {"NBITS=5", "PHOTOMETRIC=RGB", "BLOCKYSIZE=4"}, NVI_UINT8, NVI_CS_RGB, 3, Expect::Same,
         ""},
        {"grey6-planar-lzw", GDT_Byte, 2, {"NBITS=6", "INTERLEAVE=BAND", "COMPRESS=LZW"}, NVI_UINT8, NVI_CS_GRAYSCALE,
         2, Expect::Same, ""},
        {"rgba7-tiled", GDT_Byte, 4, {"NBITS=7", "PHOTOMETRIC=RGB", "ALPHA=YES", "TILED=YES", "BLOCKXSIZE=32",
         "BLOCKYSIZE=16"}, NVI_UINT8, NVI_CS_RGB | NVI_CS_ALPHA, 4, Expect::Same, ""},
        {"grey10", GDT_UInt16, 1, {"NBITS=10"}, NVI_UINT16, NVI_CS_GRAYSCALE, 1, Expect::Same, ""},
        {"rgb13-tiled-planar", GDT_UInt16, 3, {"NBITS=13", "PHOTOMETRIC=RGB", "INTERLEAVE=BAND", "TILED=YES",
         "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, NVI_UINT16, NVI_CS_RGB, 3, Expect::Same, ""},
        {"grey15", GDT_UInt16, 2, {"NBITS=15", "BLOCKYSIZE=6"}, NVI_UINT16, NVI_CS_GRAYSCALE, 2, Expect::Same, ""},
        {"rgb12-odd-width", GDT_UInt16, 3, {"NBITS=12", "PHOTOMETRIC=RGB"}, NVI_UINT16, NVI_CS_RGB, 3, Expect::Same, ""},
        {"miniswhite8", GDT_Byte, 1, {"PHOTOMETRIC=MINISWHITE"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1,
         Expect::MinIsWhite, ""},
        {"miniswhite4", GDT_Byte, 1, {"NBITS=4", "PHOTOMETRIC=MINISWHITE"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1,
         Expect::MinIsWhite4, ""},
        {"miniswhite12-tiled", GDT_UInt16, 1, {"NBITS=12", "PHOTOMETRIC=MINISWHITE", "TILED=YES"}, NVI_UINT16,
         NVI_CS_GRAYSCALE, 1, Expect::MinIsWhite12, ""},
        {"miniswhite6", GDT_Byte, 1, {"NBITS=6", "PHOTOMETRIC=MINISWHITE"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1,
         Expect::MinIsWhite6, ""},
        {"miniswhite-alpha-planar", GDT_Byte, 2, {"PHOTOMETRIC=MINISWHITE", "ALPHA=YES", "INTERLEAVE=BAND"}, NVI_UINT8,
         NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, Expect::MinIsWhiteWithAlpha, ""},
        {"ycbcr-jpeg", GDT_Byte, 3, {"COMPRESS=JPEG", "PHOTOMETRIC=YCBCR", "TILED=YES"}, NVI_UINT8, NVI_CS_RGB, 3,
         Expect::Same, ""},
        {"grey-jpeg-strips", GDT_Byte, 1, {"COMPRESS=JPEG", "BLOCKYSIZE=16"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1,
         Expect::Same, ""},
        // JPEG tiles whose samples need no colour conversion: decoded by
        // the reader's own decompressor, not through libtiff.
        {"rgb-jpeg-tiled", GDT_Byte, 3, {"COMPRESS=JPEG", "PHOTOMETRIC=RGB", "TILED=YES", "BLOCKXSIZE=32",
         "BLOCKYSIZE=16"}, NVI_UINT8, NVI_CS_RGB, 3, Expect::Same, ""},
        {"rgba-jpeg-tiled", GDT_Byte, 4, {"COMPRESS=JPEG", "PHOTOMETRIC=RGB", "ALPHA=YES", "TILED=YES",
         "BLOCKXSIZE=16", "BLOCKYSIZE=32"}, NVI_UINT8, NVI_CS_RGB | NVI_CS_ALPHA, 4, Expect::Same, ""},
        {"rgb-jpeg-planar-tiled", GDT_Byte, 3, {"COMPRESS=JPEG", "PHOTOMETRIC=RGB", "INTERLEAVE=BAND", "TILED=YES",
         "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, NVI_UINT8, NVI_CS_RGB, 3, Expect::Same, ""},
        {"miniswhite-jpeg-tiled", GDT_Byte, 1, {"COMPRESS=JPEG", "PHOTOMETRIC=MINISWHITE", "TILED=YES",
         "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, NVI_UINT8, NVI_CS_GRAYSCALE, 1, Expect::MinIsWhite, ""},
        {"grey5", GDT_Byte, 5, {"PHOTOMETRIC=MINISBLACK"}, NVI_UINT8, NVI_CS_GRAYSCALE, 5,
         Expect::Same, ""},
        {"tiffcp-rgba-planar-tiled-predictor", GDT_Byte, 4, {"ALPHA=YES", "PHOTOMETRIC=RGB"}, NVI_UINT8,
         NVI_CS_RGB | NVI_CS_ALPHA, 4, Expect::Same, "", "-c lzw:2 -p separate -t -w 32 -l 16"},
        {"tiffcp-grey16-bigendian-zip", GDT_UInt16, 1, {}, NVI_UINT16, NVI_CS_GRAYSCALE, 1, Expect::Same, "",
         "-B -c zip:2 -r 4"},
    };
    // A fixed seed draws the same scenes in each run, so a failure can be repeated.
    std::mt19937 random(20);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".tif");
        // An odd width and height leave partial tiles and strips at the edges.
        if (c.tiffcp) {
            // GDAL writes the source first and tiffcp makes the tested file from it, for layouts
            // such as big-endian samples.
            const std::string made = path(std::string(c.name) + "-gdal.tif");
            makeGTiff(made, 71, 45, c.type, c.bands, c.options);
            ASSERT_TRUE(runShell(std::string("tiffcp ") + c.tiffcp + " " + shellQuote(made) + " " + shellQuote(file)));
        } else {
            makeGTiff(file, 71, 45, c.type, c.bands, c.options);
        }
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        EXPECT_EQ(reader->getDataType(), c.dataType);
        EXPECT_EQ(reader->getColorSpace(), c.colorSpace);
        EXPECT_EQ(reader->getNumBands(), c.numBands);
        // Packed samples say their width as their precision.
        for (const std::string& option : c.options) {
            // rfind with position 0 tests for the prefix only; the digits after the six characters
            // of NBITS= are the expected precision.
            if (option.rfind("NBITS=", 0) == 0) {
                EXPECT_EQ(reader->getPixelProps().getSample(0).getPrecision(),
                          std::uint32_t(std::stoi(option.substr(6))));
            }
        }
        RawDump expected;
        // GDAL shows CMYK as RGB unless asked for the raw samples, which
        // its VRT route would lose: they go through a plain copy.
        if (std::string(c.dumpOptions) == "raw") {
            const std::string plain = path("plain-copy.tif");
            ASSERT_TRUE(runShell("gdal_translate -q -co PHOTOMETRIC=MINISBLACK " + shellQuote("GTIFF_RAW:" + file) +
                                 " " + shellQuote(plain)));
            ASSERT_TRUE(dump(plain, "", expected));
        } else {
            ASSERT_TRUE(dump(file, c.dumpOptions, expected));
        }
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer), 0u);
        EXPECT_TRUE(sameAsDump(*buffer, expected, c.expect));
        for (int i = 0; i < 3; ++i) {
            // The ranges keep every scene inside the image: x is at most 59 and the width runs
            // from 1 to 71 - x, so no scene is empty or reaches past the edge.
            const int x = int(random() % 60);
            const int y = int(random() % 40);
            const int w = 1 + int(random() % std::uint32_t(71 - x));
            const int h = 1 + int(random() % std::uint32_t(45 - y));
            std::unique_ptr<NVISceneBuffer> part;
            ASSERT_EQ(test::readScene(*reader, NVIScene(x, y, w, h, 1.0), part), 0u);
            EXPECT_TRUE(sameAsDump(*part, expected, c.expect, x, y)) << x << "," << y << " " << w << "x" << h;
        }
        // One band of a multi-band image alone.
        if (c.bands > 1 && reader->getNumBands() == std::uint16_t(c.bands)) {
            // sameAsDump finds the picked band in the dump by its sample index, so the same
            // expectation still serves. For the min-is-white image with alpha this is the alpha
            // band, which is not complemented.
            const std::uint16_t last = std::uint16_t(c.bands - 1);
            const NVIPixel single(reader->getPixelProps(), &last, 1);
            std::unique_ptr<NVISceneBuffer> band;
            ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), band, &single), 0u);
            EXPECT_TRUE(sameAsDump(*band, expected, c.expect));
        }
    }
}

// Pipeline strips that cut across tiles and strips give the same pixels as
// one read of the whole image.
TEST_F(TIFFImageReaderTest, StripsOfAnyHeightMatchTheWholeImage)
{
    for (const auto& options : {std::vector<std::string>{"BLOCKYSIZE=45"},
                                std::vector<std::string>{"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
                                std::vector<std::string>{"INTERLEAVE=BAND", "BLOCKYSIZE=10"}}) {
        SCOPED_TRACE(options.back());
        const std::string file = path("strips.tif");
        makeGTiff(file, 71, 45, GDT_Byte, 3, options);
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u);
        RawDump expected;
        ASSERT_TRUE(dump(file, "", expected));
        // An extra reference before the pipeline gets the bare pointer: the smart pointer still
        // gives up its own at the end of the round.
        reader->retain();
        test::TestPipeline pipeline(reader.get());
        test::RawStreamWriter writer;
        ASSERT_EQ(writer.init(reader.get()), 0u);
        // Seven rows divide neither 45 nor the block heights 16 and 10, so strips straddle blocks:
        // rows 14 to 20 cross the tile edge at row 16. The last strip has 3 rows.
        ASSERT_EQ(writer.setStripHeight(7), 0u);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(test::writeToMemory(writer, wholeScene(*reader), bytes), 0u);
        ASSERT_EQ(bytes.size(), expected.bytes.size());
        bool same = true;
        // The writer's bytes are interleaved by pixel, the dump is band after band, hence the two
        // different offsets.
        for (int r = 0; r < 45 && same; ++r)
            for (int c = 0; c < 71 && same; ++c)
                for (int b = 0; b < 3 && same; ++b)
                    same = bytes[(std::size_t(r) * 71 + c) * 3 + b] == expected.bytes[(std::size_t(b) * 45 + r) * 71 + c];
        EXPECT_TRUE(same);
    }
}

// A planar file of thousands of planes keeps a decoded tile per plane and
// finds each again by its number: strips of one row read every plane's
// pixels as GDAL does. (Looking the tiles up by scanning the slots made a
// strip of a fuzzed 7865-plane file cost tens of seconds.)
TEST_F(TIFFImageReaderTest, ThousandsOfPlanesDecodeStripByStrip)
{
    const std::string file = path("planes.tif");
    const int bands = 2500;
    // One strip of three rows per plane gives 2500 blocks, and each one-row strip read below needs
    // all of them.
    makeGTiff(file, 5, 3, GDT_Byte, bands, {"INTERLEAVE=BAND", "BLOCKYSIZE=3", "PHOTOMETRIC=MINISBLACK"});
    NVStatus status = 0;
    ReaderPtr reader = openTIFF(file, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    ASSERT_EQ(reader->getNumBands(), bands);
    RawDump expected;
    ASSERT_TRUE(dump(file, "", expected));
    NVISceneBuffer buffer(reader->getPixelProps(), 5, 3);
    // Set before readBegin(), so that the three rows come as three strips.
    reader->setStripHeight(1);
    ASSERT_EQ(reader->readBegin(reader->getPixelProps(), wholeScene(*reader)), 0u);
    ASSERT_EQ(reader->getNumStrips(), 3u);
    for (std::uint32_t row = 0; row < 3; ++row) {
        // The strip is a window on one row of the whole buffer, so the rows gather there and can
        // be compared in one go.
        NVISceneBuffer strip(buffer, 0, row, 5, 1);
        ASSERT_EQ(reader->readStrip(strip, reader->getStripScene(row)), 0u);
    }
    ASSERT_EQ(reader->readEnd(), 0u);
    EXPECT_TRUE(sameAsDump(buffer, expected, Expect::Same));
}

// Palettes: a coloured one expands to RGB from the colour map's high bytes
// (the indexes of 1-bit and 4-bit files looked up as indexes); a grey one
// stays one band with the table attached, its indexes looked up unless the
// table is the identity (an inverted bilevel table or a 4-bit ramp would
// otherwise show as near-black indexes).
TEST_F(TIFFImageReaderTest, PalettesExpandOrStayIndexes)
{
    // Colour tables have unequal channels, Grey ones have equal channels whose value is not simply
    // the index, and Identity maps each index to itself.
    enum class Table { Colour, Grey, Identity };
    struct Case {
        const char* name;
        int entries;
        std::vector<std::string> options;
        Table table;
    };
    const std::vector<Case> cases = {
        {"pal8", 256, {}, Table::Colour},
        {"pal4-tiled", 16, {"NBITS=4", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, Table::Colour},
        {"pal1", 2, {"NBITS=1"}, Table::Colour},
        {"pal3", 8, {"NBITS=3"}, Table::Colour},
        {"pal8-planar-grey", 256, {}, Table::Grey},
        {"pal4-grey-ramp", 16, {"NBITS=4"}, Table::Grey},
        {"pal1-grey-inverted", 2, {"NBITS=1", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"}, Table::Grey},
        {"pal8-grey-identity", 256, {}, Table::Identity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GDALColorTable colors;
        // Values are spread by i * 37. Sixteen entries give the even ramp 0, 17 and so on to 255,
        // and two entries the inverted pair 255, 0; Identity is tested last so that it overrides
        // the others.
        for (int i = 0; i < c.entries; ++i) {
            short v = short((i * 37) % 256);
            if (c.entries == 16)
                v = short(i * 17);
            if (c.entries == 2)
                v = short(255 - i * 255);
            if (c.table == Table::Identity)
                v = short(i);
            const GDALColorEntry entry = c.table != Table::Colour
                                             ? GDALColorEntry{v, v, v, 255}
                                             : GDALColorEntry{v, short((i * 91) % 256), short(255 - i % 256), 255};
            colors.SetColorEntry(i, &entry);
        }
        const std::string file = path(std::string(c.name) + ".tif");
        makeGTiff(file, 37, 29, GDT_Byte, 1, c.options, &colors);
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        ASSERT_NE(reader->getPixelLookupTable(), nullptr);
        // The table stays available with all its entries even when the bands are already expanded
        // to RGB.
        EXPECT_EQ(reader->getPixelLookupTable()->getTableSize(), std::uint32_t(c.entries));
        // Samples are table values after the lookup, so the precision is 8 bits even for files
        // with 1-, 3- or 4-bit indexes.
        EXPECT_EQ(reader->getPixelProps().getSample(0).getPrecision(), 8u);
        const bool grey = c.table != Table::Colour;
        RawDump expected;
        ASSERT_TRUE(dump(file, grey ? "-expand gray" : "-expand rgb", expected));
        EXPECT_EQ(reader->getNumBands(), grey ? 1 : 3);
        EXPECT_EQ(reader->getColorSpace(), grey ? NVI_CS_GRAYSCALE : NVI_CS_RGB);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer), 0u);
        // Same holds for the one-bit files too: their index is looked up in the table, not widened
        // to 0 or 255.
        EXPECT_TRUE(sameAsDump(*buffer, expected, Expect::Same));
    }
}

// Checks what the reader reports about a file rather than its samples: precision, no-data pixel,
// selectivity, resolution, formats and orientation.
TEST_F(TIFFImageReaderTest, DescribesSamplesResolutionNoDataAndCompression)
{
    const std::string file = path("described.tif");
    makeGTiff(file, 20, 10, GDT_UInt16, 2, {"NBITS=12", "COMPRESS=LZW", "BLOCKYSIZE=100"});
    // The tool goes by either name, depending on how GDAL was installed; the second is tried only
    // when the first fails.
    ASSERT_TRUE(runShell("gdal_edit.py -a_nodata -9999 " + shellQuote(file)) ||
                runShell("gdal_edit -a_nodata -9999 " + shellQuote(file)));
    const std::string described = path("described2.tif");
    // The reader opens this second file; the copy sets its own no-data value of 100, and the
    // resolution tags come from the -mo items.
    ASSERT_TRUE(runShell("gdal_translate -q -co NBITS=12 -co COMPRESS=LZW -a_nodata 100 -mo TIFFTAG_XRESOLUTION=300 "
                         "-mo TIFFTAG_YRESOLUTION=150 -mo TIFFTAG_RESOLUTIONUNIT=3 " +
                         shellQuote(file) + " " + shellQuote(described)));
    NVStatus status = 0;
    ReaderPtr reader = openTIFF(described, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    EXPECT_EQ(reader->getPixelProps().getSample(0).getPrecision(), 12u);
    ASSERT_NE(reader->getNoDataPixel(), nullptr);
    EXPECT_EQ(reader->getNoDataPixel()->getSample(1).getValueAsDouble(), 100.0);
    // One strip of the whole height: nothing to select.
    EXPECT_FALSE(reader->isSelective());
    const NVIMetadataReadHelper helper(*reader->getMetadataDatabase());
    float x = 0, y = 0;
    std::int32_t unit = 0;
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    // The unit comes back as the tag's own number, and the two resolutions differ so that a swap
    // would show.
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 150.0f);
    EXPECT_EQ(unit, 3);
    const char* text = nullptr;
    ASSERT_EQ(helper.getStringByName("IMAGE::INPUT_COMPRESSION_FORMAT", text), 0u);
    EXPECT_STREQ(text, "Limpel-Ziv-Welsh (LZW)");
    ASSERT_EQ(helper.getStringByName("IMAGE::INPUT_FORMAT", text), 0u);
    EXPECT_STREQ(text, "TIFF");
    // Nothing set an orientation here; the blob test reads 6 after exiftool has written the tag.
    EXPECT_EQ(reader->getOrientation(), -1);
}

// GeoTIFF placement against GDAL's geotransform (moved to the pixel
// centre), the CRS against GDAL's, the key records against listgeo.
TEST_F(TIFFImageReaderTest, GeoTIFFPlacementAndCoordinateSystem)
{
    NorvaneTest::ScopedGDALData data(NorvaneTest::gdalDataDirectory().c_str());
    struct Case {
        const char* name;
        std::string options;
    };
    // The corners of the first two cases give pixels of 30 units: 2130 / 71 and 1350 / 45. The
    // first pixel's centre is then at 500015, 3999985. The second case has the same corners but
    // declares its raster type as Point, so half a pixel too many or too few would show there.
    const std::vector<Case> cases = {
        {"area", "-a_srs EPSG:32633 -a_ullr 500000 4000000 502130 3998650"},
        {"point", "-a_srs EPSG:32633 -a_ullr 500000 4000000 502130 3998650 -mo AREA_OR_POINT=Point"},
        {"geographic", "-a_srs EPSG:4326 -a_ullr 10 50 11 49.5"},
    };
    const std::string source = path("plain.tif");
    makeGTiff(source, 71, 45, GDT_Byte, 1, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".tif");
        ASSERT_TRUE(runShell("gdal_translate -q " + c.options + " " + shellQuote(source) + " " + shellQuote(file)));
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        std::unique_ptr<GDALDataset> gdal(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER));
        double gt[6];
        ASSERT_EQ(gdal->GetGeoTransform(gt), CE_None);
        const NVIGeoCoord& geo = reader->getGeoCoord();
        EXPECT_FALSE(reader->isGeoCoordImplicit());
        // The rotation terms are zero for these files, so half a pixel along each axis is enough;
        // gt[5] is negative and moves the centre down.
        EXPECT_NEAR(geo.getX(), gt[0] + 0.5 * gt[1], 1e-9);
        EXPECT_NEAR(geo.getY(), gt[3] + 0.5 * gt[5], 1e-9);
        EXPECT_DOUBLE_EQ(geo.getXRes(), gt[1]);
        EXPECT_DOUBLE_EQ(geo.getYRes(), gt[5]);
        ASSERT_NE(geo.getWKT(), nullptr);
        // Two WKT texts may differ in wording for one and the same system, so they are parsed and
        // compared as systems.
        OGRSpatialReference ours, theirs;
        ASSERT_EQ(ours.importFromWkt(geo.getWKT()), OGRERR_NONE);
        ASSERT_EQ(theirs.importFromWkt(gdal->GetProjectionRef()), OGRERR_NONE);
        EXPECT_TRUE(ours.IsSame(&theirs));
        const NVIMetadataReadHelper helper(*reader->getMetadataDatabase());
        const char* text = nullptr;
        ASSERT_EQ(helper.getStringByName("IMAGE::INPUT_FORMAT", text), 0u);
        EXPECT_STREQ(text, "GeoTIFF");
        // The placement records the conversion wrote are removed again.
        EXPECT_FALSE(reader->getMetadataDatabase()->hasRecordByName("IMAGE::XY_ORIGIN"));
        // Every one-value SHORT key's value name as listgeo prints it.
        const std::string listing = NorvaneTest::runCommand("listgeo " + shellQuote(file));
        ASSERT_FALSE(listing.empty());
        std::istringstream lines(listing);
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            // Only lines of the form "Key (Short,1): Value" count; the marker is 12 characters
            // long, so the value starts at open + 12.
            const auto open = line.find(" (Short,1): ");
            if (open == std::string::npos)
                continue;
            std::string key = line.substr(0, open);
            // listgeo indents its keys; the metadata names have no such blanks.
            key.erase(0, key.find_first_not_of(' '));
            const std::string value = line.substr(open + 12);
            ASSERT_EQ(helper.getStringByName(("GEOTIFF_CHAR::" + key).c_str(), text), 0u) << key;
            EXPECT_EQ(value, text) << key;
            ++checked;
        }
        // Without this floor the loop would pass without a single check if no line had the
        // expected form.
        EXPECT_GE(checked, 2);
    }
}

// The plain TIFF reader ignores GeoTIFF tags; the GeoTIFF reader reads them
// as the worker's reader does.
TEST_F(TIFFImageReaderTest, ReaderKinds)
{
    NorvaneTest::ScopedGDALData data(NorvaneTest::gdalDataDirectory().c_str());
    const std::string source = path("plain.tif");
    const std::string file = path("kinds.tif");
    makeGTiff(source, 20, 10, GDT_Byte, 1, {});
    ASSERT_TRUE(runShell("gdal_translate -q -a_srs EPSG:4326 -a_ullr 10 50 11 49.5 " + shellQuote(source) + " " +
                         shellQuote(file)));
    const NVFileSpec spec(file.c_str(), NVFileSpec::kUTF8);
    std::unique_ptr<TIFFImageReader, Releaser> plain(TIFFImageReader::create());
    ASSERT_EQ(plain->initialize(spec), 0u);
    EXPECT_TRUE(plain->isGeoCoordImplicit());
    std::unique_ptr<GeoTIFFImageReader, Releaser> geo(GeoTIFFImageReader::create());
    ASSERT_EQ(geo->initialize(spec), 0u);
    EXPECT_FALSE(geo->isGeoCoordImplicit());
    // The image spans 10 to 11 degrees in 20 columns: 10 + 0.5 * 0.05 = 10.025.
    EXPECT_DOUBLE_EQ(geo->getGeoCoord().getX(), 10.025);
}

// A rotated geotransform does not fit a scale and a tie point, so GDAL stores it as a
// transformation matrix; position and rotation must both be taken from there.
TEST_F(TIFFImageReaderTest, RotationComesFromTheModelTransformation)
{
    NorvaneTest::ScopedGDALData data(NorvaneTest::gdalDataDirectory().c_str());
    const std::string file = path("rotated.tif");
    makeGTiff(file, 20, 10, GDT_Byte, 1, {});
    {
        // The inner block closes the dataset, which writes the new geotransform to disk before the
        // reader opens the file.
        std::unique_ptr<GDALDataset> gdal(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        double gt[6] = {1000.0, 2.0, 0.5, 5000.0, 0.25, -2.0};
        ASSERT_EQ(gdal->SetGeoTransform(gt), CE_None);
    }
    NVStatus status = 0;
    ReaderPtr reader = openTIFF(file, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    const NVIGeoCoord& geo = reader->getGeoCoord();
    // The centre of the upper-left pixel, half a pixel in along both axes.
    EXPECT_DOUBLE_EQ(geo.getX(), 1001.25);
    // x is 1000 + 0.5 * 2 + 0.5 * 0.5 and y is 5000 + 0.5 * 0.25 - 0.5 * 2.
    EXPECT_DOUBLE_EQ(geo.getY(), 4999.125);
    EXPECT_DOUBLE_EQ(geo.getXRot(), 0.5);
    EXPECT_DOUBLE_EQ(geo.getYRot(), 0.25);
}

// A world file lists x scale, two rotation terms, y scale and the centre of the upper-left pixel,
// so its origin is taken over without a half-pixel shift.
TEST_F(TIFFImageReaderTest, WorldFilesPlaceTheImageTfwFirst)
{
    const std::string file = path("placed.tif");
    makeGTiff(file, 20, 10, GDT_Byte, 1, {});
    NorvaneTest::writeTextFile(path("placed.tifw"), "9\n0\n0\n-9\n900\n9000\n");
    NVStatus status = 0;
    ReaderPtr reader = openTIFF(file, status);
    ASSERT_EQ(status, 0u);
    EXPECT_DOUBLE_EQ(reader->getGeoCoord().getX(), 900.0);
    // Now both files exist, with different origins, so the x read back tells which one was used.
    NorvaneTest::writeTextFile(path("placed.tfw"), "2\n0\n0\n-2\n100\n200\n");
    reader = openTIFF(file, status);
    ASSERT_EQ(status, 0u);
    EXPECT_DOUBLE_EQ(reader->getGeoCoord().getX(), 100.0);
    const char* text = nullptr;
    ASSERT_EQ(NVIMetadataReadHelper(*reader->getMetadataDatabase()).getStringByName("IMAGE::INPUT_FORMAT", text), 0u);
    EXPECT_STREQ(text, "TIFF w/ World File");
    // Without the flag the world file is not read.
    reader = openTIFF(file, status, false);
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(reader->isGeoCoordImplicit());
}

// World files made on case-insensitive systems come in either case; a
// "tfw" of any case still wins over a "tifw".
TEST_F(TIFFImageReaderTest, WorldFilesAreFoundInEitherCase)
{
    // The expected x tells which file was read: a tfw carries 100, a tifw 900.
    const struct {
        const char* image;
        std::vector<std::pair<const char*, double>> worldFiles; // name, x origin
        double x;
    } cases[] = {
        {"upper.TIF", {{"upper.TFW", 100.0}}, 100.0},
        {"mixed.TIF", {{"mixed.tfw", 100.0}}, 100.0},
        {"lower.tif", {{"lower.TFW", 100.0}}, 100.0},
        {"long.TIF", {{"long.TIFW", 900.0}}, 900.0},
        {"both.TIF", {{"both.TIFW", 900.0}, {"both.tfw", 100.0}}, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string file = path(c.image);
        makeGTiff(file, 20, 10, GDT_Byte, 1, {});
        for (const auto& [name, x] : c.worldFiles)
            NorvaneTest::writeTextFile(path(name), "2\n0\n0\n-2\n" + std::to_string(x) + "\n200\n");
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u);
        EXPECT_FALSE(reader->isGeoCoordImplicit());
        EXPECT_DOUBLE_EQ(reader->getGeoCoord().getX(), c.x);
        const char* text = nullptr;
        ASSERT_EQ(NVIMetadataReadHelper(*reader->getMetadataDatabase()).getStringByName("IMAGE::INPUT_FORMAT", text),
                  0u);
        EXPECT_STREQ(text, "TIFF w/ World File");
    }
}

// exiftool adds the tags to a file GDAL wrote; the reader then has to hand the metadata out again
// as separate blobs.
TEST_F(TIFFImageReaderTest, BlobsAndOrientation)
{
    const std::string file = path("blobs.tif");
    makeGTiff(file, 16, 16, GDT_Byte, 3, {"PHOTOMETRIC=RGB"});
    // The # after Orientation makes exiftool take 6 as the raw number of the tag.
    ASSERT_TRUE(runShell("exiftool -q -overwrite_original -Orientation#=6 -Artist=Someone -GPSLatitude=10 "
                         "-GPSLatitudeRef=N -XMP-dc:Title=Blob -ExposureTime=0.01 " + shellQuote(file)));
    NVStatus status = 0;
    ReaderPtr reader = openTIFF(file, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    EXPECT_EQ(reader->getOrientation(), 6);
    EXPECT_TRUE(reader->hasMetadataBlob("xmp"));
    // A kind the file lacks and a kind the reader does not know both answer false.
    EXPECT_FALSE(reader->hasMetadataBlob("iccprofile"));
    EXPECT_FALSE(reader->hasMetadataBlob("other"));
    std::unique_ptr<NVIOStreamInf> blob;
    ASSERT_EQ(reader->getMetadataBlob("xmp", blob), 0u);
    ASSERT_TRUE(blob);
    // read() returns how many bytes it delivered, and the string is cut to that before the search.
    std::string packet(256, '\0');
    packet.resize(blob->read(packet.data(), 256));
    EXPECT_EQ(packet.rfind("<?xpacket", 0), 0u) << packet;
    // The EXIF blob is a big-endian TIFF block that holds the GPS directory.
    ASSERT_TRUE(reader->hasMetadataBlob("exif"));
    ASSERT_EQ(reader->getMetadataBlob("exif", blob), 0u);
    ASSERT_TRUE(blob);
    TIFFDirectoryHolder exif;
    ASSERT_EQ(loadTIFFDirectory(exif, *blob), 0u);
    EXPECT_NE(exif->findEntry(TIFF_TAG_GPS_IFD), nullptr);
    // Asking for a blob that is not there succeeds and clears the pointer, which still held the
    // EXIF stream.
    ASSERT_EQ(reader->getMetadataBlob("iccprofile", blob), 0u);
    EXPECT_FALSE(blob);
}

// Restores the process-wide decode memory limit when a test ends.
struct DecodeLimit {
    explicit DecodeLimit(std::uint64_t bytes) { TIFFXImageReader::setDecodeMemoryLimit(bytes); }
    // Goes back to the default constant, not to the limit in force before, so two of these must
    // not be nested. It also runs when an assertion leaves the test early.
    ~DecodeLimit() { TIFFXImageReader::setDecodeMemoryLimit(TIFFXImageReader::kMaxDecodeBufferBytes); }
};

// A strip far larger than a piece is decoded in pieces of whole rows: the
// reader keeps no strip-sized buffer, even under a decode limit smaller
// than the strip, and any scene, read in any order, has GDAL's pixels.
TEST_F(TIFFImageReaderTest, LargeStripsDecodeInPiecesWithinTheLimit)
{
    struct PieceCase {
        const char* name;
        GDALDataType type;
        int bands;
        std::vector<std::string> options;
        const char* tiffcp;
        int width;
    };
    const std::vector<PieceCase> cases = {
        {"rgb8-deflate-one-strip", GDT_Byte, 3, {"COMPRESS=DEFLATE", "BLOCKYSIZE=800", "PHOTOMETRIC=RGB"}, nullptr, 3001},
        {"grey16-bigendian-plain", GDT_UInt16, 1, {}, "-B -c none -r 800", 3001},
        {"planar-lzw-two-strips", GDT_Byte, 2, {"COMPRESS=LZW", "INTERLEAVE=BAND", "BLOCKYSIZE=400"}, nullptr, 12001},
        {"grey1-packbits", GDT_Byte, 1, {"NBITS=1", "COMPRESS=PACKBITS", "BLOCKYSIZE=800"}, nullptr, 12001},
    };
    // 8 MiB, set before any reader is opened; it lasts for all cases.
    const DecodeLimit limit(8u << 20);
    std::mt19937 random(39);
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 800 rows: each strip is more than one piece.
        const int width = c.width;
        const std::string file = path(std::string(c.name) + ".tif");
        if (c.tiffcp) {
            const std::string made = path("made.tif");
            // With tiffcp the layout comes from its own options, so the source is written plain.
            makeGTiff(made, width, 800, c.type, c.bands, {});
            ASSERT_TRUE(runShell(std::string("tiffcp ") + c.tiffcp + " " + shellQuote(made) + " " + shellQuote(file)));
        } else {
            makeGTiff(file, width, 800, c.type, c.bands, c.options);
        }
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        // The memory the decoder reports stays within one piece, whatever the size of the strip.
        EXPECT_LE(reader->getDecoderMemory(), TIFFXImageReader::kStripPieceBytes);
        RawDump expected;
        ASSERT_TRUE(dump(file, "", expected));
        const Expect expect = std::string(c.name) == "grey1-packbits" ? Expect::OneBit : Expect::Same;
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer), 0u);
        EXPECT_TRUE(sameAsDump(*buffer, expected, expect));
        // Scenes up and down the strips restart the decoder where needed.
        for (int i = 0; i < 4; ++i) {
            // x stays below width - 10 and y below 700, so a scene of 10 by 100 pixels fits into
            // the 800 rows.
            const int x = int(random() % std::uint32_t(width - 10));
            const int y = int(random() % 700);
            std::unique_ptr<NVISceneBuffer> part;
            ASSERT_EQ(test::readScene(*reader, NVIScene(x, y, 10, 100, 1.0), part), 0u);
            EXPECT_TRUE(sameAsDump(*part, expected, expect, x, y)) << x << "," << y;
        }
    }
}

// A file written by GDAL with SPARSE_OK: every band nonzero except a hole
// (in one band, or in all with band -1) holding the no-data value, or 0
// without one; GDAL leaves out the blocks the hole covers.
struct SparseCase {
    const char* name;
    GDALDataType type;
    int bands;
    int width;
    int height;
    std::vector<std::string> options;
    int holeBand;
    // The hole runs from holeX0 to holeX1 and holeY0 to holeY1 with the ends excluded. GDAL can
    // leave a block out only where the hole covers all of it: rows 16 to 31 with strips of 8 rows
    // drop strips 2 and 3.
    int holeX0, holeX1, holeY0, holeY1;
    // The largest pattern value (the samples' width for packed files).
    int top;
    bool noData;
    Expect expect;
};

void makeSparseGTiff(const std::string& path, const SparseCase& c)
{
    NorvaneTest::registerAllGDALDrivers();
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    std::unique_ptr<GDALDataset> dataset(memory->Create("", c.width, c.height, c.bands, c.type, nullptr));
    const double hole = c.noData ? -9999.0 : 0.0;
    std::vector<double> row(static_cast<std::size_t>(c.width));
    for (int b = 0; b < c.bands; ++b) {
        GDALRasterBand* band = dataset->GetRasterBand(b + 1);
        // The no-data value is set on the source, from which CreateCopy carries it into the file.
        if (c.noData)
            band->SetNoDataValue(hole);
        for (int r = 0; r < c.height; ++r) {
            for (int x = 0; x < c.width; ++x) {
                const bool inHole = (c.holeBand < 0 || c.holeBand == b) && x >= c.holeX0 && x < c.holeX1 &&
                                    r >= c.holeY0 && r < c.holeY1;
                // Outside the hole the pattern runs from 1 to top, so it never equals 0 or -9999
                // and no other block can be taken for an empty one.
                row[std::size_t(x)] = inHole ? hole : 1 + (b * 61 + x * 7 + r * 13) % c.top;
            }
            ASSERT_EQ(band->RasterIO(GF_Write, 0, r, c.width, 1, row.data(), c.width, 1, GDT_Float64, 0, 0, nullptr),
                      CE_None);
        }
    }
    CPLStringList list;
    list.AddString("SPARSE_OK=TRUE");
    for (const std::string& option : c.options)
        list.AddString(option.c_str());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::unique_ptr<GDALDataset> written(
        driver->CreateCopy(path.c_str(), dataset.get(), FALSE, list.List(), nullptr, nullptr));
    ASSERT_TRUE(written);
}

// Blocks of the file with neither offset nor bytes.
int absentBlocks(const std::string& file)
{
    // The -1 for a file that cannot be opened also fails the caller's check for more than 0.
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    if (!tiff)
        return -1;
    int absent = 0;
    // libtiff's strile calls take tile and strip numbers alike, so only the count differs between
    // the two kinds.
    const std::uint32_t blocks = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < blocks; ++i)
        absent += TIFFGetStrileOffset(tiff, i) == 0 && TIFFGetStrileByteCount(tiff, i) == 0;
    TIFFClose(tiff);
    return absent;
}

// A sparse file's missing blocks show as GDAL shows them, 0 or the no-data
// value, never as the bytes at the start of the file (where an uncompressed
// block would be read from) nor as a failure (libtiff refuses compressed
// blocks of no bytes): stripped, tiled, planar, packed, JPEG tiles the reader
// decodes itself, and strips decoded in pieces.
TEST_F(TIFFImageReaderTest, SparseBlocksShowZeroOrNoData)
{
    const std::vector<SparseCase> cases = {
        {"grey8-strips", GDT_Byte, 1, 71, 45, {"BLOCKYSIZE=8"}, -1, 0, 71, 16, 32, 250, false, Expect::Same},
        {"rgb8-tiled-lzw", GDT_Byte, 3, 71, 45, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=LZW"}, -1,
         0, 16, 0, 45, 250, false, Expect::Same},
        {"rgb8-planar-tiled", GDT_Byte, 3, 71, 45, {"INTERLEAVE=BAND", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
         1, 16, 48, 0, 32, 250, false, Expect::Same},
        {"grey4-strips", GDT_Byte, 1, 71, 45, {"NBITS=4", "BLOCKYSIZE=4"}, -1, 0, 71, 8, 20, 15, false, Expect::Same},
        {"rgb-jpeg-tiled", GDT_Byte, 3, 71, 45, {"COMPRESS=JPEG", "PHOTOMETRIC=RGB", "TILED=YES", "BLOCKXSIZE=16",
         "BLOCKYSIZE=16"}, -1, 32, 71, 16, 45, 250, false, Expect::Same},
        {"sint16-nodata-strips", GDT_Int16, 1, 71, 45, {"BLOCKYSIZE=8"}, -1, 0, 71, 0, 24, 30000, true, Expect::Same},
        {"float32-nodata-tiled-deflate", GDT_Float32, 2, 71, 45, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
         "COMPRESS=DEFLATE"}, -1, 16, 71, 16, 45, 1000, true, Expect::Same},
        // Tiled planes of 16-bit samples, the third plane's tiles absent
        // under the hole.
        {"sint16-nodata-planar-tiled", GDT_Int16, 3, 71, 45, {"INTERLEAVE=BAND", "TILED=YES", "BLOCKXSIZE=16",
         "BLOCKYSIZE=16"}, 2, 0, 48, 16, 45, 30000, true, Expect::Same},
        // Strips of more than a piece, the second of the second plane absent.
        {"planar-pieces", GDT_Byte, 2, 6001, 1600, {"INTERLEAVE=BAND", "BLOCKYSIZE=800"}, 1, 0, 6001, 800, 1600, 250,
         false, Expect::Same},
    };
    for (const SparseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".tif");
        makeSparseGTiff(file, c);
        // If GDAL had stored every block, the comparisons below would pass without meeting a
        // missing one.
        ASSERT_GT(absentBlocks(file), 0);
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        RawDump expected;
        ASSERT_TRUE(dump(file, "", expected));
        std::unique_ptr<NVISceneBuffer> buffer;
        status = test::readScene(*reader, wholeScene(*reader), buffer);
        ASSERT_EQ(status, 0u) << statusText(status);
        EXPECT_TRUE(sameAsDump(*buffer, expected, c.expect));
        // Row by row, as strong reductions read, absent blocks beside stored
        // ones in every row that crosses the hole.
        const int step = std::max(1, c.height / 64);
        // Images of 45 rows are read row by row (45 / 64 is 0, raised to 1), the 1600 rows of the
        // last case in steps of 25.
        for (int y = 0; y < c.height; y += step) {
            std::unique_ptr<NVISceneBuffer> row;
            ASSERT_EQ(test::readScene(*reader, NVIScene(0, y, c.width, 1, 1.0), row), 0u);
            EXPECT_TRUE(sameAsDump(*row, expected, c.expect, 0, y)) << "row " << y;
        }
        // A scene across the hole's corner, read again (kept tiles).
        const int x = std::max(0, c.holeX0 - 5);
        // The scene starts five pixels before the hole on both axes, held at 0: a hole from (16,
        // 0) gives a scene from (11, 0). Its size is cut at the image's far edges.
        const int y = std::max(0, c.holeY0 - 5);
        const int w = std::min(c.width - x, 20);
        const int h = std::min(c.height - y, 20);
        for (int pass = 0; pass < 2; ++pass) {
            std::unique_ptr<NVISceneBuffer> part;
            ASSERT_EQ(test::readScene(*reader, NVIScene(x, y, w, h, 1.0), part), 0u);
            EXPECT_TRUE(sameAsDump(*part, expected, c.expect, x, y));
        }
    }
}

// What cannot be decoded in pieces, a tile larger than the limit, is
// refused when opened with a message naming both sizes.
TEST_F(TIFFImageReaderTest, TilesLargerThanTheDecodeLimitAreRefused)
{
    const std::string file = path("big-tiles.tif");
    // One tile takes 1024 * 1024 * 3 = 3145728 bytes, three times the limit of 1 << 20 set below.
    makeGTiff(file, 1024, 1024, GDT_Byte, 3, {"TILED=YES", "BLOCKXSIZE=1024", "BLOCKYSIZE=1024"});
    NVStatus status = 0;
    {
        const DecodeLimit limit(1u << 20);
        openTIFF(file, status);
        EXPECT_EQ(status, 7349u);
        EXPECT_NE(statusText(status).find("tile of 3145728 bytes is larger than the decode memory limit of 1048576"),
                  std::string::npos)
            << statusText(status);
    }
    // The limit is back at its default and the same file opens, so the refusal came from the limit
    // and not from the file.
    openTIFF(file, status);
    EXPECT_EQ(status, 0u) << statusText(status);
}

// Changes the inline SHORT value of one tag in the first directory of a
// classic little-endian TIFF (as GDAL writes them).
bool patchShortTag(const std::string& file, std::uint16_t tag, std::uint16_t value)
{
    std::vector<unsigned char> bytes = NorvaneTest::readFileBytes(file);
    // Accepts only the layout the offsets below are made for; BigTIFF carries 43 here and has
    // longer entries.
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[2] != 42)
        return false;
    std::uint32_t ifd = 0;
    // memcpy avoids unaligned access and takes the bytes in native order, so the host has to be
    // little-endian like the file.
    std::memcpy(&ifd, &bytes[4], 4);
    std::uint16_t count = 0;
    std::memcpy(&count, &bytes[ifd], 2);
    for (std::uint16_t i = 0; i < count; ++i) {
        // A directory is a two-byte count followed by 12-byte entries; an entry holds tag, type
        // and count in its first 8 bytes and the value after them. The third entry (i = 2) starts
        // at ifd + 26.
        const std::size_t at = ifd + 2 + std::size_t(i) * 12;
        std::uint16_t entryTag = 0;
        std::memcpy(&entryTag, &bytes[at], 2);
        if (entryTag == tag) {
            // Two bytes are replaced whatever the entry's type, so the tag must hold a single
            // SHORT, not an offset to a list.
            std::memcpy(&bytes[at + 8], &value, 2);
            // The temporary stream closes at the end of the statement, so the file is complete
            // when the caller opens it.
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        std::streamsize(bytes.size()));
            return true;
        }
    }
    // The tag is not in the directory; nothing was written.
    return false;
}

// Describes a file GDAL writes, one tag to patch in it, and the status the reader must give on
// opening. A tag of 0 leaves the file as written.
struct CraftCase {
    const char* name;
    GDALDataType type;
    int bands;
    std::vector<std::string> options;
    std::uint16_t tag;
    std::uint16_t value;
    NVStatus status;
};

// Each refusal has to come from initialize(), before any pixel is read, and carry the status for
// its kind.
TEST_F(TIFFImageReaderTest, UnsupportedFilesGiveTheirStatus)
{
    const std::vector<CraftCase> cases = {
        {"photometric-mask", GDT_Byte, 1, {}, 262, 4, 7339},
        {"ycbcr-lzw", GDT_Byte, 3, {"COMPRESS=LZW", "PHOTOMETRIC=RGB"}, 262, 6, 7339},
        // libtiff itself refuses other planar configurations.
        {"planar-3", GDT_Byte, 1, {}, 284, 3, 7349},
        {"uint64", GDT_Float64, 1, {}, 339, 1, 7341},
        {"uint24", GDT_UInt32, 1, {}, 258, 24, 7341},
        {"complex-int", GDT_Byte, 1, {}, 339, 5, 7346},
        {"float16", GDT_UInt16, 1, {}, 339, 3, 7341},
        // Packed widths above 16 bits are refused when opened, not when
        // decoded.
        {"grey20", GDT_UInt32, 1, {"NBITS=20"}, 0, 0, 7341},
    };
    for (const CraftCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".tif");
        makeGTiff(file, 16, 16, c.type, c.bands, c.options);
        if (c.tag) {
            ASSERT_TRUE(patchShortTag(file, c.tag, c.value));
        }
        NVStatus status = 0;
        openTIFF(file, status);
        EXPECT_EQ(status, c.status) << statusText(status);
    }
    // Not a TIFF at all: libtiff's own words.
    const std::string text = path("text.tif");
    NorvaneTest::writeTextFile(text, "this is not a TIFF file at all");
    NVStatus status = 0;
    openTIFF(text, status);
    EXPECT_EQ(status, 7349u);
    EXPECT_NE(statusText(status).find("TIFF: internal error - "), std::string::npos) << statusText(status);
    // A file that is not there has a status of its own, apart from a file that cannot be
    // understood.
    openTIFF(path("missing.tif"), status);
    EXPECT_EQ(status, 7012u);
}

// A tiled LZW file whose last tiles are overwritten with garbage.
std::string makeCorruptTIFF(const std::string& file)
{
    makeGTiff(file, 128, 128, GDT_Byte, 1, {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=LZW"});
    std::vector<unsigned char> bytes = NorvaneTest::readFileBytes(file);
    // For a file of 4000 bytes this overwrites 3000 to 3999; the header at the front stays whole.
    for (std::size_t i = bytes.size() - bytes.size() / 4; i < bytes.size(); ++i)
        bytes[i] = 0xFF;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    return file;
}

// Each reader sees its own libtiff errors: readers of broken files on some
// threads never fail readers of sound files on others, and each failure
// carries libtiff's message.
TEST_F(TIFFImageReaderTest, CorruptTilesFailWithLibtiffsMessageOnTheirOwnThread)
{
    const std::string sound = path("sound.tif");
    makeGTiff(sound, 128, 128, GDT_Byte, 1, {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=LZW"});
    std::vector<std::string> files;
    // Even threads get a corrupt file of their own, odd threads share the sound one.
    for (int i = 0; i < 8; ++i)
        files.push_back(i % 2 ? sound : makeCorruptTIFF(path("corrupt" + std::to_string(i) + ".tif")));
    // The threads only count; the one expectation runs on the main thread after all have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                NVStatus status = 0;
                ReaderPtr reader = openTIFF(files[std::size_t(t)], status);
                std::unique_ptr<NVISceneBuffer> buffer;
                // Damage may show on opening or on reading; either way status ends up with the
                // failure.
                if (status == 0)
                    status = test::readScene(*reader, wholeScene(*reader), buffer);
                // The message is fetched on the thread that did the read. Each corrupt file has
                // its own name, so another thread's error text in its place would be counted as
                // wrong.
                const bool corrupt = t % 2 == 0;
                // libtiff names the file it failed on.
                if (corrupt ? (status != 7349 || statusText(status).find(files[std::size_t(t)] + ": ") ==
                                                     std::string::npos)
                            : status != 0)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Damaged JPEG tiles the reader's own decompressor does not take come out
// as libtiff decodes them: the same samples where libjpeg only warns, the
// same failure where libtiff fails.
TEST_F(TIFFImageReaderTest, DamagedJpegTilesDecodeAsLibtiffDoes)
{
    // Says what is written over the second tile's compressed bytes, and where: with 900 bytes and
    // a fraction of 0.5 the damage starts at byte 450 of the tile.
    struct Damage {
        const char* name;
        // Bytes written over the tile's data from the given fraction of it on.
        double from;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Damage> cases = {
        {"garbled", 0.3, std::vector<unsigned char>(40, 0x00)},
        {"early-end", 0.5, {0xFF, 0xD9}},
        {"no-start", 0.0, {0x00, 0x00}},
        {"bad-frame", 0.0, std::vector<unsigned char>(64, 0xFF)},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const std::string file = path(std::string(d.name) + ".tif");
        // 64 by 48 pixels in tiles of 32 by 16 give six whole tiles, so the copy loops need no
        // clipping at the edges.
        makeGTiff(file, 64, 48, GDT_Byte, 3,
                  {"COMPRESS=JPEG", "PHOTOMETRIC=RGB", "TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"});
        // The second tile is damaged, the others stay sound.
        std::uint64_t offset = 0, size = 0;
        {
            TIFF* tiff = TIFFOpen(file.c_str(), "r");
            ASSERT_TRUE(tiff);
            // Tile 1 is the right one of the top row; its place and length are read from the file
            // since they depend on the encoder.
            offset = TIFFGetStrileOffset(tiff, 1);
            size = TIFFGetStrileByteCount(tiff, 1);
            TIFFClose(tiff);
        }
        std::vector<unsigned char> bytes = NorvaneTest::readFileBytes(file);
        const std::size_t at = std::size_t(offset + std::uint64_t(double(size) * d.from));
        // Keeps the damage inside the tile; past its end it would hit the next block or the file's
        // structure.
        ASSERT_LE(at + d.bytes.size(), offset + size);
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + std::ptrdiff_t(at));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));

        // libtiff's samples, tile by tile, and whether it decodes them all.
        std::vector<unsigned char> expected(64 * 48 * 3);
        bool decodes = true;
        {
            TIFF* tiff = TIFFOpen(file.c_str(), "r");
            ASSERT_TRUE(tiff);
            std::vector<unsigned char> tile(32 * 16 * 3);
            for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t) {
                // A short read counts as a failure too, not only the return value -1.
                if (TIFFReadEncodedTile(tiff, t, tile.data(), tmsize_t(tile.size())) != tmsize_t(tile.size())) {
                    decodes = false;
                    break;
                }
                // There are two tiles to a row: tile 3 belongs at left 32, top 16.
                const std::uint32_t left = (t % 2) * 32, top = (t / 2) * 16;
                for (std::uint32_t r = 0; r < 16; ++r)
                    std::memcpy(&expected[((top + r) * 64 + left) * 3], &tile[r * 32 * 3], 32 * 3);
            }
            TIFFClose(tiff);
        }
        NVStatus status = 0;
        ReaderPtr reader = openTIFF(file, status);
        ASSERT_EQ(status, 0u) << statusText(status);
        std::unique_ptr<NVISceneBuffer> buffer;
        status = test::readScene(*reader, wholeScene(*reader), buffer);
        // If libtiff gives up on any tile, the reader has to fail as well, and there are no
        // samples to compare.
        if (!decodes) {
            EXPECT_EQ(status, 7349u) << statusText(status);
            continue;
        }
        ASSERT_EQ(status, 0u) << statusText(status);
        bool same = true;
        // The scene buffer keeps each band by itself while libtiff's tiles are interleaved, so k
        // is an offset into a pixel on that side only.
        for (std::uint16_t k = 0; k < 3 && same; ++k)
            for (std::uint32_t r = 0; r < 48 && same; ++r)
                for (std::uint32_t c = 0; c < 64 && same; ++c)
                    same = static_cast<const unsigned char*>(buffer->getBandData(k))[r * buffer->getTotalNumCols() +
                                                                                     c] ==
                           expected[(r * 64 + c) * 3 + k];
        EXPECT_TRUE(same);
    }
}

// A reader keeps its file open from read to read, but the process keeps no
// more than kMaxKeptFiles files open that way: the readers past that close
// theirs after each read, and a released reader closes its own.
TEST_F(TIFFImageReaderTest, KeptFilesAreBounded)
{
    const std::string file = path("kept.tif");
    makeGTiff(file, 32, 32, GDT_Byte, 1, {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
    // Counts the descriptors of this process that point at the test file through the links in
    // /proc/self/fd, which ties the test to Linux. A link holds the resolved path, so the test
    // directory must not be reached through a symbolic link.
    const auto openCount = [&file] {
        int count = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            char link[64];
            char target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            // readlink returns -1 for unused numbers and adds no terminating zero, so the string
            // is built from the length.
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (n > 0 && std::string(target, std::size_t(n)) == file)
                ++count;
        }
        return count;
    };
    std::vector<ReaderPtr> readers;
    // Eight readers more than may keep their file; each stays alive in the vector, so only the
    // bound can close files.
    for (int i = 0; i < TIFFXImageReader::kMaxKeptFiles + 8; ++i) {
        NVStatus status = 0;
        readers.push_back(openTIFF(file, status));
        ASSERT_EQ(status, 0u);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*readers.back(), wholeScene(*readers.back()), buffer), 0u);
        // The second read has to work for readers past the bound too, which closed their file
        // after the first and must open it again.
        ASSERT_EQ(test::readScene(*readers.back(), NVIScene(3, 5, 20, 20, 1.0), buffer), 0u);
        // One reader after two reads has one descriptor, not one per read.
        if (i == 0) {
            EXPECT_EQ(openCount(), 1);
        }
    }
    // The count is exact only while no other reader in the process holds a kept file, as they
    // share the bound.
    EXPECT_EQ(openCount(), TIFFXImageReader::kMaxKeptFiles);
    readers.clear();
    EXPECT_EQ(openCount(), 0);
}

} // namespace
