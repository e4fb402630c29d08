/*
 * Checks the GDAL-based image readers against independent references: raw dumps made by GDAL,
 * libpng's own decoding, gdalinfo's report and an embedded profile read separately. A typical test
 * makes a small image in the fixture's temporary folder, opens it through openPNG or openAny,
 * asserts the returned status, and then compares pixels or metadata. Pixels are read in one piece
 * by readScene, and in some tests again strip by strip through a writer pipeline. The status has
 * to be looked at before the reader is used, because the open helpers hand back the reader even
 * when initialization failed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <lcms2.h>
#include <nlohmann/json.hpp>

#include "formats/gdal/AuxXmlDataset.h"
#include "georef/CoordinateSystemHelpers.h"
#include "formats/gdal/GDALImageReader.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "formats/png/PNGImageReader.h"
#include "RasterTestSupport.h"
#include "foundation/StatusData.h"
#include "TestPipeline.h"

using namespace Norvane;
using NorvaneTest::RawDump;
using NorvaneTest::runShell;
using NorvaneTest::shellQuote;

namespace {

// Gives the stage back through release() instead of deleting it, since stages are reference
// counted. A ReaderPtr therefore stands for one reference, and code that shares the raw pointer
// has to retain it first, as stripsSameAsDump does.
struct Releaser {
    void operator()(NVIImageStage* stage) const {
        if (stage)
            stage->release();
    }
};
using ReaderPtr = std::unique_ptr<GDALImageReader, Releaser>;

// The flags are taken here as palette first and world file second, while initialize wants the
// world file flag first. Both are bools, so a swapped pair would still compile. The reader is
// returned whether or not initialize succeeded, and the outcome is found only in status.
ReaderPtr openPNG(const std::string& path, NVStatus& status, bool expandPalette = true, bool useWorldFile = true) {
    ReaderPtr reader(PNGImageReader::create());
    status = reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), useWorldFile, expandPalette);
    return reader;
}

// Works like openPNG with the world file flag fixed to true, but starts from the general reader,
// so TIFF and VRT files open here that the PNG reader turns down.
ReaderPtr openAny(const std::string& path, NVStatus& status, bool expandPalette = true) {
    ReaderPtr reader(GDALImageReader::create());
    status = reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, expandPalette);
    return reader;
}

// Compares a buffer's bands, picked from the dump's by their sample index,
// with the dump; reports the first difference.
::testing::AssertionResult sameAsDump(const NVISceneBuffer& buffer, const RawDump& dump) {
    // The sizes have to agree before the loops run, because the dump's width and height bound them
    // and index both sides.
    if (int(buffer.getNumCols()) != dump.width || int(buffer.getNumRows()) != dump.height)
        return ::testing::AssertionFailure() << "size " << buffer.getNumCols() << "x" << buffer.getNumRows()
                                             << " against " << dump.width << "x" << dump.height;
    for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k) {
        // Band k of the buffer need not be sample k of the image. After a read of positions {2,
        // 0}, buffer band 0 holds sample 2 and has to be compared with the dump's band 2. The loop
        // runs over the buffer's bands, so a read of alpha alone passes without the dump's other
        // bands being looked at.
        const int band = buffer.getSampleIndexOfBand(k);
        for (int r = 0; r < dump.height; ++r)
            for (int c = 0; c < dump.width; ++c) {
                // Exact comparison is sound here because 8-bit and 16-bit integers are represented
                // exactly in a double.
                const double ours = test::sampleAt(buffer, c, r, k);
                if (ours != dump.at(band, c, r))
                    return ::testing::AssertionFailure() << "band " << band << " at (" << c << ", " << r << "): "
                                                         << ours << " against " << dump.at(band, c, r);
            }
    }
    return ::testing::AssertionSuccess();
}

// The whole image read strip by strip through the write loop (as band
// interleaved bytes) against the dump.
::testing::AssertionResult stripsSameAsDump(GDALImageReader& reader, const RawDump& dump, std::uint32_t stripHeight,
                                            double magnification = 1.0) {
    // One more reference is taken before the pipeline receives the raw pointer, separate from the
    // one that the caller's ReaderPtr gives back later.
    reader.retain();
    test::TestPipeline pipeline(&reader);
    test::RawStreamWriter writer;
    // The strip height is set only once init has succeeded, since the second call is skipped when
    // the first returns nonzero.
    if (writer.init(&reader) != 0 || writer.setStripHeight(stripHeight) != 0)
        return ::testing::AssertionFailure() << "writer set-up";
    std::vector<unsigned char> bytes;
    // The scene is measured in output pixels, so the dump's size is used as it is. For a 200 x 130
    // image at magnification 0.5 the dump and the scene are both 100 x 65.
    const NVIScene scene(0.0, 0.0, dump.width, dump.height, magnification);
    if (const NVStatus status = test::writeToMemory(writer, scene, bytes))
        return ::testing::AssertionFailure() << "write: " << status;
    const int size = dump.sampleBytes();
    // A missing or repeated strip already shows up in the byte count, and equal sizes keep the
    // memcmp offsets below inside both buffers.
    if (bytes.size() != dump.bytes.size())
        return ::testing::AssertionFailure() << bytes.size() << " bytes against " << dump.bytes.size();
    for (int r = 0; r < dump.height; ++r)
        for (int c = 0; c < dump.width; ++c)
            for (int b = 0; b < dump.bands; ++b) {
                // The writer's bytes are pixel interleaved while the dump stores one whole band
                // after another. With 37 x 23 pixels, 3 bands and 1 byte per sample, band 1 at
                // column 2 of row 1 is byte (37 + 2) * 3 + 1 = 118 here and byte (23 + 1) * 37 + 2
                // = 890 in the dump.
                const std::size_t ours = ((std::size_t(r) * dump.width + c) * dump.bands + b) * size;
                const std::size_t theirs = ((std::size_t(b) * dump.height + r) * dump.width + c) * size;
                if (std::memcmp(&bytes[ours], &dump.bytes[theirs], size) != 0)
                    return ::testing::AssertionFailure() << "band " << b << " at (" << c << ", " << r << ")";
            }
    return ::testing::AssertionSuccess();
}

// A file written by one of GDAL's drivers from a pattern in memory.
void makeGDALFile(const char* driverName, const std::string& path, int width, int height, GDALDataType type,
                  const std::vector<GDALColorInterp>& interpretations, const GDALColorTable* colors = nullptr) {
    // Drivers have to be registered before GetDriverByName can find them, and this helper does it
    // itself so that it does not depend on the caller.
    NorvaneTest::registerAllGDALDrivers();
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    // The pattern goes through a dataset in memory because GDAL's PNG driver can only copy a
    // finished dataset and cannot be written to band by band.
    std::unique_ptr<GDALDataset> dataset(
        memory->Create("", width, height, int(interpretations.size()), type, nullptr));
    const int typeBytes = GDALGetDataTypeSizeBytes(type);
    std::vector<unsigned char> row(std::size_t(width) * typeBytes);
    for (int b = 0; b < int(interpretations.size()); ++b) {
        GDALRasterBand* band = dataset->GetRasterBand(b + 1);
        // Colour roles and the colour table are put on the source before CreateCopy, which is
        // where the output driver learns whether a band is gray, alpha, a colour or a palette
        // index.
        band->SetColorInterpretation(interpretations[std::size_t(b)]);
        if (colors)
            band->SetColorTable(const_cast<GDALColorTable*>(colors));
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                // Band, column and row have different steps, so swapped bands or exchanged axes
                // change the values. Band 1 at column 2, row 3 gives 61 + 14 + 39 = 114.
                const unsigned value = unsigned(b * 61 + c * 7 + r * 13);
                if (typeBytes == 1) {
                    // With a colour table the value is an index, and the remainder keeps it below
                    // the number of entries.
                    row[std::size_t(c)] = static_cast<unsigned char>(colors ? value % colors->GetColorEntryCount()
                                                                             : value % 256);
                } else {
                    // Multiplying by 257 repeats the byte in both halves, and adding c * r then
                    // makes the halves differ, so a lost or exchanged byte is noticed. The 114 of
                    // column 2, row 3 becomes 29298 (0x7272), plus 6 is 0x7278.
                    const std::uint16_t wide = static_cast<std::uint16_t>(value * 257 + c * r);
                    std::memcpy(&row[std::size_t(c) * 2], &wide, 2);
                }
            }
            // A fatal assertion needs a function returning void and leaves just that function. A
            // test calling this helper carries on after such a failure, although it is already
            // marked as failed.
            ASSERT_EQ(band->RasterIO(GF_Write, 0, r, width, 1, row.data(), width, 1, type, 0, 0, nullptr), CE_None);
        }
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    // The copy is flushed and closed when this pointer goes out of scope, so the file is complete
    // once the helper returns. Being declared after the source dataset, it is also destroyed
    // before it.
    std::unique_ptr<GDALDataset> written(
        driver->CreateCopy(path.c_str(), dataset.get(), FALSE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(written);
}

// The interpretation list sets the number of bands as well as their roles: one gray band, gray
// with alpha, three colours, or a single index band together with a colour table.
void makeGDALPNG(const std::string& path, int width, int height, GDALDataType type,
                 const std::vector<GDALColorInterp>& interpretations, const GDALColorTable* colors = nullptr) {
    makeGDALFile("PNG", path, width, height, type, interpretations, colors);
}

// Gives each test its own temporary folder and the helpers that fill it. The test framework builds
// a new fixture object per test, so different tests can use the same file name, as two of them do
// with pal.png.
class GDALImageReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        NorvaneTest::registerAllGDALDrivers();
        // A fatal failure during set-up makes the framework skip the test body, so no test goes on
        // to build paths from an empty folder name.
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    // Each dump gets a numbered folder of its own (dump0, dump1 and so on), so a second dump in
    // the same test cannot mix with the output of the first.
    std::string dumpFolder() {
        const std::string folder = path("dump" + std::to_string(dumps_++));
        std::filesystem::create_directory(folder);
        return folder;
    }
    bool dump(const std::string& file, const std::string& options, RawDump& out) {
        return NorvaneTest::dumpWithGDAL(file, options, dumpFolder(), out);
    }
    // An ImageMagick image of the plasma pattern with the given options.
    std::string magick(const std::string& name, const std::string& options, const char* size = "37x23") {
        const std::string file = path(name);
        // The fixed seed makes the random plasma come out the same on repeated runs with the same
        // ImageMagick. A non-fatal expectation is used because a fatal one cannot stand in a
        // function that returns a value; on failure the path is still returned and the later open
        // reports the error.
        EXPECT_TRUE(runShell(std::string("convert -seed 7 -size ") + size + " plasma:fractal " + options + " " +
                             shellQuote(file)))
            << name;
        return file;
    }

    NorvaneTest::TempDir dir_;
    int dumps_ = 0;
};

NVIScene wholeScene(const NVIImage& image) { return NVIScene(0.0, 0.0, image.getWidth(), image.getHeight(), 1.0); }

// Sets alpha to one of five levels from 0 to 1 in steps of a quarter, so partly transparent pixels
// are covered too. At column 1, row 0 it is 7 % 5 = 2, divided by 4, or 0.5. The closing +channel
// restores the channel selection, so that the options after it act on the whole image again.
const char* const kAlpha = "-alpha set -channel A -fx \"((i*7+j*3)%5)/4\" +channel";

// A grey PNG of 1, 2, 4 or 8 bits written by libpng: sample (c, r) is
// value(c, r) masked to the bit depth; optionally with a tRNS grey value
// and Adam7 interlacing.
template <class Value>
bool writeGrayPng(const std::string& path, int width, int height, int bits, Value value, int transparentGray = -1,
                  bool interlaced = false) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    // Both vectors are built before setjmp. libpng reports errors by jumping back there, and such
    // a jump must not pass over C++ objects that still need their destructors.
    std::vector<png_byte> data(std::size_t(width) * height);
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r) {
        rows[std::size_t(r)] = data.data() + std::size_t(r) * width;
        // One byte is used per sample whatever the bit depth, and the mask keeps the low bits. At
        // 4 bits a value of 37 is stored as 5, and at 1 bit 255 becomes 1.
        for (int c = 0; c < width; ++c)
            data[std::size_t(r) * width + c] = png_byte(value(c, r) & ((1 << bits) - 1));
    }
    // libpng errors in this block return to the setjmp with a nonzero result, which skips the
    // block and goes straight to the clean-up with ok still false.
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bits, PNG_COLOR_TYPE_GRAY,
                     interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // The transparent gray is given in the file's own bit depth, not in 8 bits. It has to be
        // set before png_write_info, which writes the chunks that come ahead of the pixel data.
        if (transparentGray >= 0) {
            png_color_16 gray{};
            gray.gray = png_uint_16(transparentGray);
            png_set_tRNS(png, info, nullptr, 0, &gray);
        }
        png_write_info(png, info);
        // Below 8 bits libpng has to pack the one-byte samples into the file's bits itself,
        // otherwise it would take the rows as packed already. Interlacing needs no loop here, as
        // png_write_image makes the Adam7 passes on its own.
        if (bits < 8)
            png_set_packing(png);
        png_write_image(png, rows.data());
        png_write_end(png, info);
        // Set after the last libpng call that can fail, so no jump back can happen once the flag
        // has changed.
        ok = true;
    }
    // Success and failure both come through here. The libpng structures go first and the file they
    // write through is closed after them.
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ok;
}

// A grey PNG as libpng shows it in 8 bits (its grey expansion), row-major.
std::vector<unsigned char> readGrayExpanded(const std::string& path, int& width, int& height) {
    // An empty result stands for failure, both when the file cannot be opened and when libpng
    // gives up part way. Callers compare the size with the expected pixel count to notice it.
    std::vector<unsigned char> pixels;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return pixels;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_read_info(png, info);
        // Scales low-bit gray to the full range, so 2-bit samples 0, 1, 2, 3 become 0, 85, 170,
        // 255. Unlike the general expansion it does not turn tRNS into an alpha channel, so the
        // result stays at one byte per pixel.
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_interlace_handling(png);
        // Has to follow the requested transformations, because only then does png_get_rowbytes
        // give the expanded length. A row of 140 one-bit pixels takes 18 bytes packed and 140
        // bytes after expansion.
        png_read_update_info(png, info);
        width = int(png_get_image_width(png, info));
        height = int(png_get_image_height(png, info));
        pixels.resize(png_get_rowbytes(png, info) * std::size_t(height));
        std::vector<png_bytep> rows(static_cast<std::size_t>(height));
        for (int r = 0; r < height; ++r)
            rows[std::size_t(r)] = pixels.data() + std::size_t(r) * png_get_rowbytes(png, info);
        png_read_image(png, rows.data());
    } else {
        pixels.clear();
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return pixels;
}

} // namespace

TEST_F(GDALImageReaderTest, LowBitGrayShowsTheWholeGrayRange) {
    // Every bit depth, with and without tRNS and interlacing: the samples are
    // libpng's 8-bit grey expansion, whole and halved (averaged), and the
    // transparent grey becomes the no-data value in the same scale.
    const auto value = [](int c, int r) { return c * 3 + r * 5 + (c * r) % 7; };
    // The samples are kept in range by writeGrayPng's mask, so one pattern serves all three bit
    // depths.
    for (int bits : {1, 2, 4})
        for (bool transparent : {false, true})
            for (bool interlaced : {false, true}) {
                const std::string file = path("gray" + std::to_string(bits) + (transparent ? "t" : "") +
                                              (interlaced ? "i" : "") + ".png");
                SCOPED_TRACE(file);
                // The brightest code of the depth is made transparent, for instance 3 at 2 bits.
                // It expands to 255 at each depth tested, which is why the no-data value is
                // expected to be 255 throughout.
                const int trns = transparent ? (1 << bits) - 1 : -1;
                ASSERT_TRUE(writeGrayPng(file, 140, 130, bits, value, trns, interlaced));
                int w = 0, h = 0;
                const std::vector<unsigned char> expected = readGrayExpanded(file, w, h);
                // One byte per pixel is expected, 18200 in all. This also stops the test if the
                // reference could not be read and came back empty.
                ASSERT_EQ(expected.size(), 140u * 130u);

                NVStatus status = 0;
                ReaderPtr reader = openPNG(file, status);
                ASSERT_EQ(status, 0u);
                ASSERT_EQ(reader->getPixelProps().getDataType(), NVI_UINT8);
                std::unique_ptr<NVISceneBuffer> whole;
                ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), whole), 0u);
                // Counts mismatches for the whole and the halved image together. The count is
                // touched only on a mismatch, and after three reports the rest stay silent, since
                // the test has failed by then and thousands of lines would help nobody.
                int bad = 0;
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c)
                        if (test::sampleAt(*whole, c, r, 0) != expected[std::size_t(r) * w + c] && bad++ < 3)
                            ADD_FAILURE() << "(" << c << ", " << r << "): " << test::sampleAt(*whole, c, r, 0)
                                          << " against " << int(expected[std::size_t(r) * w + c]);
                const NVIPixel* noData = reader->getNoDataPixel();
                if (transparent) {
                    ASSERT_NE(noData, nullptr);
                    EXPECT_EQ(noData->getSample(0).getValueAsDouble(), 255.0);
                }

                std::unique_ptr<NVISceneBuffer> half;
                // The scene is given in output pixels, so half of 140 x 130 is asked for as 70 x
                // 65 at 0.5.
                ASSERT_EQ(test::readScene(*reader, NVIScene(0.0, 0.0, 70.0, 65.0, 0.5), half), 0u);
                for (int r = 0; r < 65; ++r)
                    for (int c = 0; c < 70; ++c) {
                        // The mean of the 2 x 2 block, leaving out transparent
                        // (no-data) samples as GDAL's averaging does.
                        double sum = 0.0;
                        int count = 0;
                        for (int dy = 0; dy < 2; ++dy)
                            for (int dx = 0; dx < 2; ++dx) {
                                const double v = expected[std::size_t(2 * r + dy) * w + std::size_t(2 * c + dx)];
                                // Transparent samples are recognized by their expanded value of
                                // 255. A block of 85, 170, 255, 255 averages to 255 / 2 = 127.5
                                // with transparency and to 765 / 4 = 191.25 without it.
                                if (!transparent || v != 255.0) {
                                    sum += v;
                                    ++count;
                                }
                            }
                        // A block with no visible sample has nothing to average and stays at the
                        // no-data value. The tolerance of one level below allows for rounding to
                        // integers and small differences in the averaging.
                        const double mean = count ? sum / count : 255.0;
                        if (std::fabs(test::sampleAt(*half, c, r, 0) - mean) > 1.0 && bad++ < 3)
                            ADD_FAILURE() << "half (" << c << ", " << r << "): " << test::sampleAt(*half, c, r, 0)
                                          << " against " << mean;
                    }
            }
}

TEST_F(GDALImageReaderTest, ReducedCheckerboardIsGrayNotAliased) {
    // One-pixel checkerboards of 256 x 256 at half and quarter size: every
    // output pixel is the mean of black and white, at 8 bits and at 1 bit.
    const auto checker = [](int c, int r) { return (c + r) % 2 ? 255 : 0; };
    // The same pattern serves both depths: the mask in writeGrayPng turns 255 into 1 for the 1-bit
    // file, which is shown as 255 again when read.
    for (int bits : {8, 1}) {
        const std::string file = path("checker" + std::to_string(bits) + ".png");
        ASSERT_TRUE(writeGrayPng(file, 256, 256, bits, checker));
        NVStatus status = 0;
        ReaderPtr reader = openPNG(file, status);
        ASSERT_EQ(status, 0u);
        // A 2 x 2 block holds two white pixels of four and a 4 x 4 block eight of sixteen, so the
        // mean is 127.5 at both scales. Picking single pixels at these even steps would hit the
        // same colour each time and give a plain black or white image.
        for (double m : {0.5, 0.25}) {
            SCOPED_TRACE(std::to_string(bits) + " bits at " + std::to_string(m));
            const double side = 256.0 * m;
            std::unique_ptr<NVISceneBuffer> buffer;
            ASSERT_EQ(test::readScene(*reader, NVIScene(0.0, 0.0, side, side, m), buffer), 0u);
            // Steps of 7 and 5 sample the output instead of testing each pixel, and being odd they
            // reach even and odd rows and columns. The tolerance accepts 127 as well as 128.
            for (int r = 0; r < int(side); r += 7)
                for (int c = 0; c < int(side); c += 5)
                    ASSERT_NEAR(test::sampleAt(*buffer, c, r, 0), 127.5, 0.5) << c << ", " << r;
        }
    }
}

namespace {

} // namespace

// PNG files of every kind ImageMagick and GDAL write read as GDAL itself
// reads them, pixel for pixel, whole and strip by strip.
TEST_F(GDALImageReaderTest, PNGFilesReadPixelExactAgainstGDALDumps) {
    // One kind of PNG with what the reader should report for it. dumpOptions brings GDAL's dump
    // into the same form where the reader converts, as with the palette that both sides expand to
    // four bands.
    struct Case {
        const char* name;
        std::string options; // ImageMagick options, or empty for a GDAL-made file
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType dataType;
        const char* dumpOptions;
    };
    const std::string a = kAlpha;
    const Case cases[] = {
        {"g8.png", "-colorspace Gray -depth 8 -define png:color-type=0", NVI_CS_GRAYSCALE, 1, NVI_UINT8, ""},
        {"ga8.png", "-colorspace Gray " + a + " -depth 8 -define png:color-type=4", NVI_CS_GRAYSCALE | NVI_CS_ALPHA,
         2, NVI_UINT8, ""},
        {"rgb8.png", "-depth 8 -define png:color-type=2", NVI_CS_RGB, 3, NVI_UINT8, ""},
        {"rgba8.png", a + " -depth 8 -define png:color-type=6", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, ""},
        {"g16.png", "-colorspace Gray -depth 16 -define png:color-type=0 -define png:bit-depth=16", NVI_CS_GRAYSCALE,
         1, NVI_UINT16, ""},
        {"rgba16.png", a + " -depth 16 -define png:color-type=6 -define png:bit-depth=16",
         NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT16, ""},
        {"pal.png", "-colors 20 -alpha set -channel A -fx \"(i+j)%4==0?0:1\" +channel PNG8:", NVI_CS_RGB | NVI_CS_ALPHA,
         4, NVI_UINT8, "-expand rgba"},
        {"gdal-ga8.png", "", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT8, ""},
        {"gdal-rgb16.png", "", NVI_CS_RGB, 3, NVI_UINT16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file;
        if (c.options.empty()) {
            file = path(c.name);
            // The two files made by GDAL are told apart by data type alone: the 8-bit one is gray
            // with alpha, the 16-bit one has three colours. A further case without options would
            // need its own branch here.
            if (c.dataType == NVI_UINT8)
                makeGDALPNG(file, 37, 23, GDT_Byte, {GCI_GrayIndex, GCI_AlphaBand});
            else
                makeGDALPNG(file, 37, 23, GDT_UInt16, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand});
        } else if (c.options.find("PNG8:") != std::string::npos) {
            // The PNG8: prefix has to touch the file name to choose the format, while magick()
            // puts a space before the name. So the five characters are cut from the options and
            // set directly in front of the quoted path.
            const std::string options = c.options.substr(0, c.options.size() - 5);
            file = path(c.name);
            ASSERT_TRUE(runShell("convert -seed 7 -size 37x23 plasma:fractal " + options + " PNG8:" + shellQuote(file)));
        } else {
            file = magick(c.name, c.options);
        }
        NVStatus status = 0;
        ReaderPtr reader = openPNG(file, status);
        ASSERT_EQ(status, 0u) << getStatusMessage(status);
        EXPECT_EQ(reader->getColorSpace(), c.colorSpace);
        EXPECT_EQ(reader->getNumBands(), c.bands);
        EXPECT_EQ(reader->getDataType(), c.dataType);
        EXPECT_EQ(reader->getWidth(), 37u);
        EXPECT_EQ(reader->getHeight(), 23u);
        EXPECT_STREQ(reader->getSourceName(), file.c_str());

        RawDump expected;
        ASSERT_TRUE(dump(file, c.dumpOptions, expected));
        // sameAsDump walks the buffer's bands only and would not notice extra bands in the dump,
        // so the band counts are compared on their own.
        ASSERT_EQ(expected.bands, c.bands);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer), 0u);
        EXPECT_TRUE(sameAsDump(*buffer, expected));
        // The 23 rows do not divide by 5, so the last strip has just 3 rows and the short final
        // strip is covered as well.
        EXPECT_TRUE(stripsSameAsDump(*reader, expected, 5));
        // Reading leaves no side file behind.
        reader.reset();
        // Looked for only after the reader is gone, because GDAL can write its side file as late
        // as the closing of the dataset.
        EXPECT_FALSE(std::filesystem::exists(file + ".aux.xml"));
    }
}

// A palette with transparent entries expands into RGB with alpha; the
// no-data index GDAL reports becomes the colour of its entry, and any band
// of the expansion can be read alone.
TEST_F(GDALImageReaderTest, PaletteExpansionAndItsNoDataColour) {
    const std::string file = path("pal.png");
    ASSERT_TRUE(runShell("convert -seed 7 -size 37x23 plasma:fractal -colors 20 -alpha set -channel A -fx "
                         "\"(i+j)%4==0?0:1\" +channel PNG8:" +
                         shellQuote(file)));
    NVStatus status = 0;
    ReaderPtr reader = openPNG(file, status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);

    // The file is opened a second time straight through GDAL, so the expected colours do not pass
    // through the reader being tested.
    std::unique_ptr<GDALDataset> oracle(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(oracle);
    const GDALColorTable* colors = oracle->GetRasterBand(1)->GetColorTable();
    ASSERT_TRUE(colors);
    const NVIPixelLookupTable* table = reader->getPixelLookupTable();
    ASSERT_TRUE(table);
    ASSERT_EQ(int(table->getTableSize()), colors->GetColorEntryCount());
    EXPECT_EQ(table->getColorSpace(), NVI_CS_RGB | NVI_CS_ALPHA);
    for (int i = 0; i < colors->GetColorEntryCount(); ++i) {
        const auto entry = table->getEntry(std::uint32_t(i));
        const GDALColorEntry* expected = colors->GetColorEntry(i);
        EXPECT_EQ(entry->getSample(0).getValueUint8(), expected->c1);
        EXPECT_EQ(entry->getSample(1).getValueUint8(), expected->c2);
        EXPECT_EQ(entry->getSample(2).getValueUint8(), expected->c3);
        EXPECT_EQ(entry->getSample(3).getValueUint8(), expected->c4);
    }

    int hasNoData = FALSE;
    // For a palette band GDAL's no-data value is an index and not a colour. It has to be looked up
    // in the colour table before it can be compared with the reader's pixel, which has already
    // been expanded.
    const double noDataIndex = oracle->GetRasterBand(1)->GetNoDataValue(&hasNoData);
    ASSERT_TRUE(hasNoData);
    const NVIPixel* noData = reader->getNoDataPixel();
    ASSERT_TRUE(noData);
    const GDALColorEntry* noDataEntry = colors->GetColorEntry(int(noDataIndex));
    EXPECT_EQ(noData->getSample(0).getValueUint8(), noDataEntry->c1);
    EXPECT_EQ(noData->getSample(3).getValueUint8(), noDataEntry->c4);

    RawDump expected;
    ASSERT_TRUE(dump(file, "-expand rgba", expected));
    // Positions count within the expanded RGBA pixel, so 3 is alpha. The second list is out of
    // order on purpose, to show that bands come back in the order asked for.
    const std::uint16_t alphaOnly[] = {3};
    const std::uint16_t blueThenRed[] = {2, 0};
    // The arrays turn into pointers inside the pairs and lose their length, so the number of
    // positions travels beside them.
    for (const auto& [positions, count] : {std::pair{alphaOnly, 1}, std::pair{blueThenRed, 2}}) {
        const NVIPixel wanted(reader->getPixelProps(), positions, std::uint16_t(count));
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer, &wanted), 0u);
        EXPECT_TRUE(sameAsDump(*buffer, expected));
    }
}

TEST_F(GDALImageReaderTest, PaletteKeptAsIndices) {
    const std::string file = path("pal.png");
    ASSERT_TRUE(runShell("convert -seed 7 -size 37x23 plasma:fractal -colors 20 PNG8:" + shellQuote(file)));
    NVStatus status = 0;
    // With palette expansion switched off the one band holds raw indices, reported as grayscale,
    // and the colours stay available through the lookup table. The dump is made without an expand
    // option for the same reason.
    ReaderPtr reader = openPNG(file, status, false);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    EXPECT_EQ(reader->getColorSpace(), NVI_CS_GRAYSCALE);
    EXPECT_EQ(reader->getNumBands(), 1u);
    ASSERT_TRUE(reader->getPixelLookupTable());
    EXPECT_EQ(reader->getPixelLookupTable()->getColorSpace(), NVI_CS_RGB | NVI_CS_ALPHA);
    RawDump expected;
    ASSERT_TRUE(dump(file, "", expected));
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*reader, wholeScene(*reader), buffer), 0u);
    EXPECT_TRUE(sameAsDump(*buffer, expected));

    // A table that maps every index onto itself is not expanded.
    GDALColorTable ramp(GPI_RGB);
    // Entry i is the opaque gray (i, i, i), so index 90 already means gray 90 and expansion would
    // only add bands. The reader is asked to expand below and still has to report a single gray
    // band.
    for (int i = 0; i < 256; ++i) {
        const GDALColorEntry entry = {short(i), short(i), short(i), 255};
        ramp.SetColorEntry(i, &entry);
    }
    const std::string rampFile = path("ramp.png");
    makeGDALPNG(rampFile, 30, 20, GDT_Byte, {GCI_PaletteIndex}, &ramp);
    ReaderPtr rampReader = openPNG(rampFile, status, true);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    EXPECT_EQ(rampReader->getColorSpace(), NVI_CS_GRAYSCALE);
    EXPECT_EQ(rampReader->getNumBands(), 1u);
    EXPECT_TRUE(rampReader->getPixelLookupTable());
}

// At half resolution the reader scales as GDAL does with nearest sampling.
TEST_F(GDALImageReaderTest, ReducedMagnificationMatchesAveragedOverview) {
    const std::string file = magick("big.png", "-depth 8", "200x130");
    NVStatus status = 0;
    ReaderPtr reader = openPNG(file, status);
    ASSERT_EQ(status, 0u);
    // The smaller side is halved while it is above 64: 130 goes to 65 and then 32.5, which is two
    // halvings and gives 0.25.
    EXPECT_EQ(reader->getMinMagnification(), 0.25);
    EXPECT_EQ(reader->getMaxMagnification(), 1.0);
    RawDump expected;
    // The reference is resampled by averaging, so each output pixel is the mean of a 2 x 2 block
    // and not one picked source pixel.
    ASSERT_TRUE(dump(file, "-outsize 100 65 -r average", expected));
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*reader, NVIScene(0.0, 0.0, 100.0, 65.0, 0.5), buffer), 0u);
    EXPECT_TRUE(sameAsDump(*buffer, expected));
    // Strips of 4 rows leave a last strip of one row out of 65. Equality with the dump shows that
    // the averaging does not depend on where one strip ends and the next begins.
    EXPECT_TRUE(stripsSameAsDump(*reader, expected, 4, 0.5));
}

TEST_F(GDALImageReaderTest, MagnificationRangeFollowsTheSmallerSide) {
    struct Case {
        int width, height;
        double minimum;
    };
    // The cases sit on both sides of the limit: 64 allows no reduction and 65 allows one. For 1000
    // x 500 the height decides, going 250, 125, 62.5, so three halvings give 0.125. Either side
    // can be the smaller one in these cases.
    for (const Case& c : {Case{64, 1000, 1.0}, Case{65, 1000, 0.5}, Case{1000, 500, 0.125}}) {
        const std::string file = path(std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
        makeGDALPNG(file, c.width, c.height, GDT_Byte, {GCI_GrayIndex});
        NVStatus status = 0;
        ReaderPtr reader = openPNG(file, status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(reader->getMinMagnification(), c.minimum) << c.width << "x" << c.height;
        EXPECT_EQ(reader->getMaxMagnification(), 1.0);
    }
}

// A file beside the image that GDAL would read with it (world file, side
// file) but that is a pipe is left out of what GDAL sees: opening it would
// wait for a writer for ever.
TEST_F(GDALImageReaderTest, PipesBesideTheImageAreNotOpened) {
    const std::string png = magick("piped.png", "-depth 8");
    // Covers both spellings of the world file and GDAL's side file. Should one of the pipes be
    // opened after all, the test would hang instead of failing, since nobody ever writes to them.
    for (const char* side : {"piped.pgw", "piped.wld", "piped.png.aux.xml"})
        ASSERT_EQ(::mkfifo(path(side).c_str(), 0600), 0) << side;
    NVStatus status = 0;
    ReaderPtr reader = openPNG(png, status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    // The pipes were the only possible sources of a position, so once they are ignored the
    // placement has to be the implicit one.
    EXPECT_TRUE(reader->isGeoCoordImplicit());
}

// The placement and coordinate system match gdalinfo's, the reader's
// placement naming the centre of the upper-left pixel.
TEST_F(GDALImageReaderTest, PlacementAndCoordinateSystemMatchGdalinfo) {
    const std::string source = magick("rgb.png", "-depth 8");
    const std::string png = path("geo.png");
    // The corners are chosen for a pixel size of exactly 20: 740 / 37 and 460 / 23. The world file
    // below names the centre of the first pixel, 500010 and 3999990, half a pixel in from the
    // corner given here.
    ASSERT_TRUE(runShell("gdal_translate -q -of PNG -a_srs EPSG:32633 -a_ullr 500000 4000000 500740 3999540 " +
                         shellQuote(source) + " " + shellQuote(png)));
    // The world file beside it says the same as the side file GDAL wrote.
    NorvaneTest::writeTextFile(path("geo.pgw"), "20\n0\n0\n-20\n500010\n3999990\n");
    const std::string tif = path("geo.tif");
    ASSERT_TRUE(runShell("gdal_translate -q -a_srs EPSG:4326 -a_ullr 7 46 7.37 45.77 " + shellQuote(source) + " " +
                         shellQuote(tif)));

    for (const std::string& file : {png, tif}) {
        SCOPED_TRACE(file);
        NVStatus status = 0;
        // The TIFF has to go through the general reader, because the PNG reader refuses other
        // formats.
        ReaderPtr reader = file == png ? openPNG(file, status) : openAny(file, status);
        ASSERT_EQ(status, 0u) << getStatusMessage(status);
        // The error stream is thrown away so that warnings from gdalinfo cannot end up in the JSON
        // text.
        const auto info =
            nlohmann::json::parse(NorvaneTest::runCommand("gdalinfo -json " + shellQuote(file) + " 2>/dev/null"));
        const auto& gt = info.at("geoTransform");
        const NVIGeoCoord& placement = reader->getGeoCoord();
        EXPECT_FALSE(reader->isGeoCoordImplicit());
        // gdalinfo prints the transform with 15 significant digits.
        const auto near = [](double value) { return 1e-13 * std::max(1.0, std::fabs(value)); };
        // GDAL's transform starts at the outer corner of the first pixel, so half a step along
        // both axes is added to reach its centre: 500000 + 0.5 * 20 = 500010 and 4000000 - 0.5 *
        // 20 = 3999990.
        const double x = gt[0].get<double>() + 0.5 * (gt[1].get<double>() + gt[2].get<double>());
        const double y = gt[3].get<double>() + 0.5 * (gt[4].get<double>() + gt[5].get<double>());
        EXPECT_NEAR(placement.getX(), x, near(x));
        EXPECT_NEAR(placement.getY(), y, near(y));
        EXPECT_NEAR(placement.getXRes(), gt[1].get<double>(), near(gt[1].get<double>()));
        EXPECT_NEAR(placement.getYRes(), gt[5].get<double>(), near(gt[5].get<double>()));
        EXPECT_EQ(placement.getXRot(), gt[2].get<double>());
        EXPECT_EQ(placement.getYRot(), gt[4].get<double>());
        ASSERT_TRUE(placement.getWKT());
        const std::string wkt = info.at("coordinateSystem").at("wkt").get<std::string>();
        // The systems are compared by meaning, since two WKT texts for one coordinate system can
        // differ in wording and layout.
        EXPECT_TRUE(isSameCRS(placement.getWKT(), wkt.c_str(), false));
    }

    // Without any placement the implicit one stays.
    NVStatus status = 0;
    ReaderPtr plain = openPNG(source, status);
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(plain->isGeoCoordImplicit());
}

// A side file with a coordinate system and no geotransform (an image placed
// by its sensor model) leaves the placement implicit, the system kept for the
// sensor model; an oversized side file is not parsed at all.
TEST_F(GDALImageReaderTest, SideFilesPlaceOnlyWhatTheyHold) {
    const std::string source = magick("rgb.png", "-depth 8");
    const std::string png = path("srs-only.png");
    std::filesystem::copy_file(source, png);
    NorvaneTest::writeTextFile(png + ".aux.xml", "<PAMDataset>\n<SRS>EPSG:4326</SRS>\n</PAMDataset>\n");
    NVStatus status = 0;
    ReaderPtr reader = openPNG(png, status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    EXPECT_TRUE(reader->isGeoCoordImplicit());
    // The implicit flag speaks of the position alone. A coordinate system can be present while the
    // flag is still set, so both are checked.
    ASSERT_NE(reader->getGeoCoord().getWKT(), nullptr);
    EXPECT_TRUE(isSameCRS(reader->getGeoCoord().getWKT(), kBuiltinWGS84WKT, false));

    const std::string big = path("big-side-file.png");
    ASSERT_TRUE(runShell("gdal_translate -q -of PNG -a_srs EPSG:32633 -a_ullr 500000 4000000 500740 3999540 " +
                         shellQuote(source) + " " + shellQuote(big)));
    const std::vector<unsigned char> xml = NorvaneTest::readFileBytes(big + ".aux.xml");
    std::string text(xml.begin(), xml.end());
    // The filler goes in before the closing tag as an XML comment, which keeps the document well
    // formed and its placement intact. The size is then the one thing that sets this file apart
    // from a usable side file.
    const std::size_t end = text.rfind("</PAMDataset>");
    ASSERT_NE(end, std::string::npos);
    text.insert(end, "<!-- " + std::string(std::size_t(kMaxAuxXmlBytes), ' ') + " -->\n");
    NorvaneTest::writeTextFile(big + ".aux.xml", text);
    ReaderPtr oversized = openPNG(big, status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    // The side file GDAL wrote is the only place where this PNG's position and system are stored,
    // so finding neither shows that it was left unread.
    EXPECT_TRUE(oversized->isGeoCoordImplicit());
    EXPECT_EQ(oversized->getGeoCoord().getWKT(), nullptr);
}

TEST_F(GDALImageReaderTest, RPCPrintResolutionAndInputRecords) {
    const std::string file = magick("rpc.png", "-depth 8");
    std::string coefficients;
    // Makes the values 0, 0.5, 1 and so on up to 9.5. They differ from each other, so checking the
    // last one below shows that the list arrived in order and complete.
    for (int i = 0; i < 20; ++i)
        coefficients += std::to_string(0.5 * i) + " ";
    std::string shortList;
    // One value short of the twenty that an RPC polynomial has, so this list should be dropped
    // while the complete one is kept.
    for (int i = 0; i < 19; ++i)
        shortList += "1 ";
    // Mixes good and bad entries in one domain: a number with an exponent, a scale with two values
    // where one belongs, and a coefficient list that is too short. The bad ones should be left out
    // without costing the good ones or the opening of the file.
    NorvaneTest::writeTextFile(file + ".aux.xml",
                               "<PAMDataset>\n<Metadata domain=\"RPC\">\n"
                               "<MDI key=\"LINE_OFF\">1.25e3</MDI>\n<MDI key=\"SAMP_OFF\">2000</MDI>\n"
                               "<MDI key=\"HEIGHT_SCALE\">1 2</MDI>\n"
                               "<MDI key=\"SAMP_NUM_COEFF\">" + coefficients + "</MDI>\n"
                               "<MDI key=\"LINE_NUM_COEFF\">" + shortList + "</MDI>\n"
                               "<MDI key=\"MAX_LAT\">45.5</MDI>\n</Metadata>\n"
                               "<Metadata>\n<MDI key=\"TIFFTAG_XRESOLUTION\">28.35</MDI>\n"
                               "<MDI key=\"TIFFTAG_RESOLUTIONUNIT\">3 (pixels/cm)</MDI>\n</Metadata>\n"
                               "</PAMDataset>\n");
    NVStatus status = 0;
    ReaderPtr reader = openPNG(file, status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    const NVIMetadataDatabase& metadata = reader->getMetadata();
    const NVIMetadataReadHelper helper(metadata);

    const double* values = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(helper.getFloat64VectorByName("RPC::LINE_OFF", values, count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 1250.0);
    ASSERT_EQ(helper.getFloat64VectorByName("RPC::SAMP_NUM_COEFF", values, count), 0u);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(values[19], 9.5);
    ASSERT_EQ(helper.getFloat64VectorByName("RPC::MAX_LAT", values, count), 0u);
    EXPECT_FALSE(metadata.hasRecordByName("RPC::LINE_NUM_COEFF"));
    EXPECT_FALSE(metadata.hasRecordByName("RPC::HEIGHT_SCALE"));

    float x = 0, y = 0;
    std::int32_t unit = 0;
    // Only the horizontal resolution is in the side file, so the vertical one is expected to take
    // the same value. The unit comes from a text with words after the number, of which the leading
    // 3 means centimetres.
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(x, 28.35f);
    EXPECT_EQ(y, 28.35f);
    EXPECT_EQ(unit, NVI_PRINT_UNIT_CM);

    const char* name = nullptr;
    ASSERT_EQ(helper.getInputName(name), 0u);
    EXPECT_EQ(std::string(name), file);
    double size = 0;
    ASSERT_EQ(helper.getInputFileSize(size), 0u);
    EXPECT_EQ(size, double(std::filesystem::file_size(file)));

    // A TIFF's dots per inch, with GDAL's own unit text.
    const std::string tif = path("dpi.tif");
    // The two resolutions differ here, so an exchange of x and y, or a copy of one into the other,
    // would be noticed.
    ASSERT_TRUE(runShell("gdal_translate -q -mo TIFFTAG_XRESOLUTION=300 -mo TIFFTAG_YRESOLUTION=200 "
                         "-mo TIFFTAG_RESOLUTIONUNIT=2 " + shellQuote(file) + " " + shellQuote(tif)));
    ReaderPtr tiff = openAny(tif, status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(NVIMetadataReadHelper(tiff->getMetadata()).getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 200.0f);
    EXPECT_EQ(unit, NVI_PRINT_UNIT_INCH);
}

TEST_F(GDALImageReaderTest, EmbeddedICCProfileIsTheIccprofileBlob) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const std::string icc = path("srgb.icc");
    ASSERT_TRUE(cmsSaveProfileToFile(srgb, icc.c_str()));
    cmsCloseProfile(srgb);
    const std::string file = magick("icc.png", "-depth 8 -profile " + shellQuote(icc));
    // The profile bytes are taken from the finished PNG by a separate reader and not from the .icc
    // file, so the comparison is with what the image really contains.
    const NorvaneTest::PngFile png = NorvaneTest::readPng(file);
    ASSERT_TRUE(png.ok && png.hasProfile) << png.error;

    NVStatus status = 0;
    ReaderPtr reader = openPNG(file, status);
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(reader->hasMetadataBlob("iccprofile"));
    std::unique_ptr<NVIOStreamInf> blob;
    ASSERT_EQ(reader->getMetadataBlob("iccprofile", blob), 0u);
    ASSERT_TRUE(blob);
    // The buffer is one byte larger than the profile. A blob that ran on too long would then
    // return more than the expected count, where an exact buffer would hide the surplus. The spare
    // byte is removed before the contents are compared.
    std::vector<unsigned char> bytes(png.profile.size() + 1);
    EXPECT_EQ(blob->read(bytes.data(), std::uint32_t(bytes.size())), png.profile.size());
    bytes.pop_back();
    EXPECT_EQ(bytes, png.profile);

    ReaderPtr plain = openPNG(magick("plain.png", "-depth 8"), status);
    ASSERT_EQ(status, 0u);
    EXPECT_FALSE(plain->hasMetadataBlob("iccprofile"));
    // A missing profile is not an error: the call succeeds with an empty pointer. The variable
    // still holds the first image's blob at this point, so the check below also shows that it gets
    // cleared.
    ASSERT_EQ(plain->getMetadataBlob("iccprofile", blob), 0u);
    EXPECT_FALSE(blob);
}

// Per-band no-data values and value ranges from a raster with several bands.
TEST_F(GDALImageReaderTest, NoDataAndRangesPerBand) {
    makeGDALFile("GTiff", path("three.tif"), 20, 10, GDT_Byte, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand});
    std::string vrt = "<VRTDataset rasterXSize=\"20\" rasterYSize=\"10\">\n";
    // Only band 1 carries statistics and only band 2 a no-data value, so values leaking from one
    // band to another would be seen.
    for (int b = 1; b <= 3; ++b) {
        vrt += "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(b) + "\">\n";
        if (b == 1)
            vrt += "<Metadata><MDI key=\"STATISTICS_MINIMUM\">3</MDI><MDI key=\"STATISTICS_MAXIMUM\">200</MDI>"
                   "</Metadata>\n";
        if (b == 2)
            vrt += "<NoDataValue>7</NoDataValue>\n";
        vrt += "<SimpleSource><SourceFilename relativeToVRT=\"1\">three.tif</SourceFilename><SourceBand>" +
               std::to_string(b) + "</SourceBand></SimpleSource>\n</VRTRasterBand>\n";
    }
    vrt += "</VRTDataset>\n";
    NorvaneTest::writeTextFile(path("three.vrt"), vrt);

    NVStatus status = 0;
    ReaderPtr reader = openAny(path("three.vrt"), status);
    ASSERT_EQ(status, 0u) << getStatusMessage(status);
    const NVIPixel* noData = reader->getNoDataPixel();
    ASSERT_TRUE(noData);
    // One band with a no-data value is enough for a whole pixel to be reported, and the bands
    // without one are filled with 0. A zero in this pixel therefore does not prove that the band
    // declared it.
    EXPECT_EQ(noData->getSample(0).getValueUint8(), 0);
    EXPECT_EQ(noData->getSample(1).getValueUint8(), 7);
    EXPECT_EQ(noData->getSample(2).getValueUint8(), 0);
    // Band 1 takes its range from the stored statistics, 3 to 200. Band 2 has none, so its maximum
    // is the largest value of its type, 255.
    EXPECT_EQ(reader->getMinDynamicRange().getSample(0).getValueUint8(), 3);
    EXPECT_EQ(reader->getMaxDynamicRange().getSample(0).getValueUint8(), 200);
    EXPECT_EQ(reader->getMaxDynamicRange().getSample(1).getValueUint8(), 255);
    EXPECT_FALSE(reader->getBackgroundPixel());
}

TEST_F(GDALImageReaderTest, RefusalsWithTheirStatuses) {
    // This file is refused by none of the cases. It is the common source behind the VRT files,
    // which differ from an ordinary raster only in what they declare, and it is later copied under
    // a PNG name.
    makeGDALFile("GTiff", path("byte.tif"), 20, 10, GDT_Byte, {GCI_GrayIndex});
    makeGDALFile("GTiff", path("float64.tif"), 20, 10, GDT_Float64, {GCI_GrayIndex});
    const auto band = [](int n, const char* type, const char* interpretation, const char* extra = "") {
        return "<VRTRasterBand dataType=\"" + std::string(type) + "\" band=\"" + std::to_string(n) + "\">" +
               "<ColorInterp>" + interpretation + "</ColorInterp>" + extra +
               "<SimpleSource><SourceFilename relativeToVRT=\"1\">byte.tif</SourceFilename><SourceBand>1</SourceBand>"
               "</SimpleSource></VRTRasterBand>\n";
    };
    // Writes the file and returns its path, so the table of cases below can create each file in
    // the same expression that names it.
    const auto vrt = [&](const std::string& name, const std::string& bands) {
        NorvaneTest::writeTextFile(path(name), "<VRTDataset rasterXSize=\"20\" rasterYSize=\"10\">\n" + bands +
                                                   "</VRTDataset>\n");
        return path(name);
    };
    const char* table = "<ColorTable><Entry c1=\"1\" c2=\"2\" c3=\"3\" c4=\"255\"/></ColorTable>";
    struct Case {
        std::string file;
        NVStatus status;
        const char* messagePart;
    };
    // Each file that exists is unsuitable for one reason of its own, so the status says which
    // check refused it. The message is compared as well, because it carries the detail a user
    // would see.
    const Case cases[] = {
        {path("missing.png"), 7012, "missing.png"},
        {path("float64.tif"), 50314, "unsupported datatype"},
        {vrt("mixed.vrt", band(1, "Byte", "Gray") + band(2, "UInt16", "Gray")), 50315, "multiple datatypes"},
        {vrt("palette2.vrt", band(1, "Byte", "Palette", table) + band(2, "Byte", "Undefined")), 50313,
         "color table in multi-banded file"},
        {vrt("hue.vrt", band(1, "Byte", "Hue")), 50312, "unsupported colorspace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NVStatus status = 0;
        ReaderPtr reader = openAny(c.file, status);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(std::string(getStatusMessage(status)).find(c.messagePart), std::string::npos)
            << getStatusMessage(status);
    }

    // The PNG reader opens PNG files only, whatever the name says.
    const std::string disguised = path("tiff.png");
    std::filesystem::copy_file(path("byte.tif"), disguised);
    NVStatus status = 0;
    // The comma makes the open run first and only then reads the status it has set. The inner
    // parentheses keep the two expressions a single macro argument.
    EXPECT_EQ((openPNG(disguised, status), status), 7012u);
    EXPECT_EQ((openAny(disguised, status), status), 0u);
}

TEST_F(GDALImageReaderTest, LyingChunkLengthsAndInvalidFilesGetTheirReason) {
    ASSERT_TRUE(writeGrayPng(path("good.png"), 16, 16, 8, [](int c, int r) { return c * r; }));
    const std::vector<unsigned char> good = NorvaneTest::readFileBytes(path("good.png"));
    ASSERT_GT(good.size(), 33u);
    // A chunk placed after the signature and IHDR (8 + 25 bytes).
    const auto withChunk = [&](const std::string& name, const char* type, std::uint32_t length,
                               std::size_t dataBytes) {
        // The new chunk goes between byte 33 and the rest, right behind IHDR, so it is met before
        // any image data.
        std::vector<unsigned char> bytes(good.begin(), good.begin() + 33);
        // PNG stores the length as four bytes with the highest first, so 0x40000000 becomes 40 00
        // 00 00. It is written as given and does not depend on dataBytes, which is how a chunk can
        // claim more than it holds.
        const unsigned char header[8] = {static_cast<unsigned char>(length >> 24),
                                         static_cast<unsigned char>(length >> 16),
                                         static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                                         static_cast<unsigned char>(type[0]), static_cast<unsigned char>(type[1]),
                                         static_cast<unsigned char>(type[2]), static_cast<unsigned char>(type[3])};
        bytes.insert(bytes.end(), header, header + 8);
        // The four extra bytes take the place of the chunk's CRC. They are filler and not a real
        // checksum, which PNG readers can tolerate in optional chunks such as these.
        bytes.insert(bytes.end(), dataBytes + 4, 'x');
        bytes.insert(bytes.end(), good.begin() + 33, good.end());
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           std::streamsize(bytes.size()));
        return path(name);
    };
    std::vector<unsigned char> badCrc = good;
    // IHDR's CRC fills bytes 29 to 32, after the 8-byte signature, 8 bytes of length and type and
    // 13 bytes of data. Flipping one of them spoils a required chunk, so the whole file becomes
    // invalid.
    badCrc[30] ^= 0xFF; // inside IHDR's CRC
    std::ofstream(path("crc.png"), std::ios::binary).write(reinterpret_cast<const char*>(badCrc.data()),
                                                           std::streamsize(badCrc.size()));
    struct Case {
        std::string file;
        const char* messagePart;
    };
    // Three chunks declare more than the file holds, and 0x80000000 is even beyond what PNG
    // allows. The zTXt chunk is honest, with all 9000000 bytes present, and is refused for its
    // size alone. The last file passes the length checks and is turned down by GDAL itself.
    const Case cases[] = {
        {withChunk("text.png", "tEXt", 0x40000000u, 8), "'tEXt' declares 1073741824 bytes, more than the file holds"},
        {withChunk("itxt.png", "iTXt", 0x7FFFFFF0u, 0), "'iTXt' declares"},
        {withChunk("splt.png", "sPLT", 0x80000000u, 0), "'sPLT' declares 2147483648 bytes"},
        {withChunk("big.png", "zTXt", 9000000u, 9000000u), "'zTXt' of 9000000 bytes is too large"},
        {path("crc.png"), "GDAL error: cannot open: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NVStatus status = 0;
        ReaderPtr reader = openPNG(c.file, status);
        // All of these share one status, so only the message tells the reasons apart.
        EXPECT_EQ(status, 50311u);
        const std::string message = getStatusMessage(status);
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    }
    // A chunk of its own declared size is read as usual.
    NVStatus status = 0;
    // The control case uses the same helper with a length that matches its data. It shows that the
    // refusals above come from the lengths and not from the inserted chunk as such.
    ReaderPtr reader = openPNG(withChunk("fine.png", "tEXt", 8, 8), status);
    EXPECT_EQ(status, 0u) << getStatusMessage(status);
}

TEST_F(GDALImageReaderTest, TruncatedImageDataFailsTheStrip) {
    const std::string file = magick("cut.png", "-depth 8 -define png:color-type=2", "200x130");
    const auto size = std::filesystem::file_size(file);
    // Half the file keeps the header and the first part of the image data. Opening can therefore
    // succeed, and the loss comes to light only when the pixels are read.
    std::filesystem::resize_file(file, size / 2);
    NVStatus status = 0;
    ReaderPtr reader = openPNG(file, status);
    ASSERT_EQ(status, 0u);
    std::unique_ptr<NVISceneBuffer> buffer;
    status = test::readScene(*reader, wholeScene(*reader), buffer);
    // A failure while reading has its own status, one below the 50311 given for files that cannot
    // be opened, and its message passes on GDAL's error class and number.
    EXPECT_EQ(status, 50310u);
    const std::string message = getStatusMessage(status);
    EXPECT_NE(message.find("GDAL error [Failure, 3]: internal error"), std::string::npos) << message;
}
