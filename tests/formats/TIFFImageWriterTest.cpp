/*
 * Drives the TIFF and GeoTIFF writers from synthetic images whose samples come from a formula,
 * then checks the files written. Most tests build a source stage, pass it through writeTIFF and
 * look at the result in several ways: through the library's own reader, through libtiff and GDAL,
 * and through command-line tools that print the tags. Using independent decoders matters, because
 * a mistake shared by this writer and reader would cancel out in a plain round trip. A writer is
 * configured first, then initialized with its source, then told to write a scene. The remaining
 * tests check refusals, the choice of file mode and the error text of a failed write.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <lcms2.h>
#include <ogr_spatialref.h>
#include <tiffio.h>

#include "formats/tiff/GeoTIFFImageWriter.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamInf.h"
#include "RasterTestSupport.h"
#include "foundation/StatusData.h"
#include "formats/tiff/TIFFImageWriter.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "TestPipeline.h"

using namespace Norvane;
using NorvaneTest::runShell;
using NorvaneTest::shellQuote;

namespace {

// Lets unique_ptr give a stage back through release() instead of delete. unique_ptr never calls
// its deleter on null, so the null test matters only when this is called directly.
struct Releaser {
    void operator()(NVIImageStage* stage) const
    {
        if (stage)
            stage->release();
    }
};
using StagePtr = std::unique_ptr<NVIImageStage, Releaser>;

std::string statusText(NVStatus status)
{
    // Building a std::string from a null pointer is undefined, so a status without a message
    // becomes an empty string.
    const char* text = getStatusMessage(status);
    return text ? text : "";
}

// Values that span a data type: negatives for signed types, large values
// for 32-bit integers, fractions for floats.
double spanningSample(NVIDataType type, std::uint16_t band, std::uint32_t col, std::uint32_t row)
{
    // Each term grows with a different step, so swapped bands, rows or columns change the value.
    // For band 0, column 5, row 3: 35 + 39 + 15 % 17 = 89.
    const double base = band * 61 + col * 7 + row * 13 + (col * row) % 17;
    // Continuing with base 89: UINT8 gives 89, SINT8 gives -39, UINT16 gives 89 * 257 = 22873 and
    // SINT32 gives 1493176051 - 2147483648 = -654307597. The integer types wrap once base reaches
    // 256, which keeps each value inside its type.
    switch (type) {
    case NVI_UINT8: return std::fmod(base, 256);
    case NVI_SINT8: return std::fmod(base, 256) - 128;
    case NVI_UINT16: return std::fmod(base * 257, 65536);
    case NVI_SINT16: return std::fmod(base * 257, 65536) - 32768;
    case NVI_UINT32: return std::fmod(base * 16777259.0, 4294967296.0);
    case NVI_SINT32: return std::fmod(base * 16777259.0, 4294967296.0) - 2147483648.0;
    // Floats get (89 - 100) / 8 = -1.375. Eighths of small integers are exact in binary, so
    // FLOAT32 holds them without rounding and the tests can compare with plain equality.
    default: return (base - 100.0) / 8.0;
    }
}

StagePtr makeSource(std::uint32_t width, std::uint32_t height, NVIColorSpace colorSpace, std::uint16_t bands,
                    NVIDataType type)
{
    // The lambda captures type by value, because the stage keeps producing samples after this
    // function has returned.
    return StagePtr(new test::TestImageReader(width, height, NVIPixel(colorSpace, bands, type),
                                              [type](std::uint16_t b, std::uint32_t c, std::uint32_t r) {
                                                  return spanningSample(type, b, c, r);
                                              }));
}

// Hands back the stage whether or not initialize succeeded; the result is in status, which callers
// have to check before they read from the stage.
StagePtr openTIFF(const std::string& path, NVStatus& status)
{
    TIFFXImageReader* reader = TIFFXImageReader::create();
    status = reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false);
    return StagePtr(reader);
}

// Writes the stage's whole image (or the scene) with a writer set up by the caller.
NVStatus writeTIFF(TIFFImageWriter& writer, NVIImageStage& source, const std::string& path,
                   const NVIScene* scene = nullptr)
{
    // The writer takes its source here, so compression, byte order and similar settings are made
    // by the caller beforehand. A non-zero status ends the call before an output file is
    // attempted.
    if (const NVStatus status = writer.initialize(&source))
        return status;
    // Without a scene the whole source is written, from its origin to its full width and height.
    return test::writeToFile(writer, scene ? *scene : NVIScene(0, 0, source.getWidth(), source.getHeight(), 1.0),
                             path);
}

::testing::AssertionResult sameSamples(NVIImageStage& a, NVIImageStage& b)
{
    // The region comes from the first stage, and both stages are read over it. Samples are
    // compared exactly, so this suits lossless compression only; the JPEG test measures the error
    // instead.
    const NVIScene whole(0, 0, a.getWidth(), a.getHeight(), 1.0);
    std::unique_ptr<NVISceneBuffer> x, y;
    if (test::readScene(a, whole, x) != 0 || test::readScene(b, whole, y) != 0)
        return ::testing::AssertionFailure() << "read failed";
    // The band counts have to agree before the loops start, since the loops take their limits from
    // x and use the same indices on y.
    if (x->getNumBands() != y->getNumBands())
        return ::testing::AssertionFailure() << "bands " << x->getNumBands() << " against " << y->getNumBands();
    for (std::uint16_t k = 0; k < x->getNumBands(); ++k)
        for (std::uint32_t r = 0; r < x->getNumRows(); ++r)
            for (std::uint32_t c = 0; c < x->getNumCols(); ++c)
                if (test::sampleAt(*x, c, r, k) != test::sampleAt(*y, c, r, k))
                    return ::testing::AssertionFailure() << "band " << k << " at (" << c << ", " << r
                                                         << "): " << test::sampleAt(*x, c, r, k) << " against "
                                                         << test::sampleAt(*y, c, r, k);
    return ::testing::AssertionSuccess();
}

// Fields start at zero and stay there when libtiff has nothing to report, so extraCount 0 means
// that the file has no ExtraSamples tag.
struct TagsSeen {
    std::uint16_t sampleFormat = 0, photometric = 0, extraCount = 0, extra = 0, lastExtra = 0, compression = 0;
    std::uint32_t rowsPerStrip = 0;
    bool bigTIFF = false;
};

// The tags as libtiff itself reads them back.
TagsSeen readTags(const std::string& path)
{
    TagsSeen seen;
    // No strip chopping: the tags as written.
    TIFF* tiff = TIFFOpen(path.c_str(), "rc");
    // A file that can't be opened yields all zeros, which then fail the callers' comparisons
    // rather than crash.
    if (!tiff)
        return seen;
    // The defaulted form fills in 1, unsigned integer, when the tag is absent. The tests therefore
    // accept unsigned data with or without an explicit SampleFormat tag.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &seen.sampleFormat);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &seen.photometric);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &seen.compression);
    TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &seen.rowsPerStrip);
    std::uint16_t* extra = nullptr;
    // The array belongs to libtiff and is valid only while the file is open, so the first and last
    // entries are copied out before TIFFClose. The count is tested too, because the index
    // extraCount - 1 needs at least one entry.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &seen.extraCount, &extra) && seen.extraCount) {
        seen.extra = extra[0];
        seen.lastExtra = extra[seen.extraCount - 1];
    }
    seen.bigTIFF = TIFFIsBigTIFF(tiff);
    TIFFClose(tiff);
    return seen;
}

class TIFFImageWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NorvaneTest::registerAllGDALDrivers();
        // A fatal failure here keeps the test body from running. With an empty directory name,
        // path("a.tif") would give "/a.tif" in the root directory.
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    // GoogleTest builds a new fixture object for each test, so tests don't share this directory
    // object and can reuse simple file names.
    NorvaneTest::TempDir dir_;
};

// The first five members describe what to write, the last four what libtiff should read back.
// Compression and the expected tags are raw TIFF codes: compression 1 is none and 5 is LZW; sample
// format 1 is unsigned, 2 signed and 3 floating point; lastExtra 1 is premultiplied alpha, 2 is
// plain alpha and 0 is unspecified.
struct RoundTripCase {
    const char* name;
    NVIColorSpace colorSpace;
    std::uint16_t bands;
    NVIDataType type;
    std::uint32_t compression;
    std::uint16_t sampleFormat;
    std::uint16_t photometric;
    std::uint16_t extraCount;
    std::uint16_t lastExtra;
};

// Written, then read back by this system's reader and by GDAL: the same
// samples; libtiff sees the tags the writer means.
TEST_F(TIFFImageWriterTest, RoundTripsAreExact)
{
    // The expected extraCount is the number of bands minus the colour channels of the photometric.
    // Five multispectral bands written as photometric 1 leave 5 - 1 = 4 extras, four RGB bands
    // leave 4 - 3 = 1, and CMYK uses all four of its bands and leaves none.
    const std::vector<RoundTripCase> cases = {
        {"grey8", NVI_CS_GRAYSCALE, 1, NVI_UINT8, 1, 1, 1, 0, 0},
        {"rgb8-lzw", NVI_CS_RGB, 3, NVI_UINT8, 5, 1, 2, 0, 0},
        {"rgba8", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, 1, 1, 2, 1, 2},
        {"rgba8-premultiplied-lzw", NVI_CS_RGB | NVI_CS_PREMULTIPLIED, 4, NVI_UINT8, 5, 1, 2, 1, 1},
        {"cmyk8", NVI_CS_CMYK, 4, NVI_UINT8, 5, 1, 5, 0, 0},
        // Samples beyond the photometric's colour channels are declared as
        // unspecified extra samples, as TIFF requires.
        {"multispectral16", NVI_CS_MULTISPECTRAL, 5, NVI_UINT16, 5, 1, 1, 4, 0},
        {"rgb-and-one-more8", NVI_CS_RGB, 4, NVI_UINT8, 1, 1, 2, 1, 0},
        {"rgb16", NVI_CS_RGB, 3, NVI_UINT16, 1, 1, 2, 0, 0},
        {"sint8", NVI_CS_GRAYSCALE, 1, NVI_SINT8, 1, 2, 1, 0, 0},
        {"sint16-lzw", NVI_CS_GRAYSCALE, 2, NVI_SINT16, 5, 2, 1, 1, 0},
        {"uint32", NVI_CS_GRAYSCALE, 1, NVI_UINT32, 5, 1, 1, 0, 0},
        {"sint32", NVI_CS_GRAYSCALE, 1, NVI_SINT32, 1, 2, 1, 0, 0},
        {"float32-lzw", NVI_CS_RGB, 3, NVI_FLOAT32, 5, 3, 2, 0, 0},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With 67 columns the expected strip heights are 8192 / 67 = 122 rows for one-byte
        // samples, 61 for two-byte and 30 for four-byte ones. As the image has 41 rows, the
        // four-byte cases are the ones that span two strips, the second of them partly filled.
        StagePtr source = makeSource(67, 41, c.colorSpace, c.bands, c.type);
        const std::string file = path(std::string(c.name) + ".tif");
        TIFFImageWriter writer;
        writer.setCompression(c.compression);
        ASSERT_EQ(writeTIFF(writer, *source, file), 0u);
        NVStatus status = 0;
        StagePtr back = openTIFF(file, status);
        // Fatal, because the checks below read from the stage that was just opened.
        ASSERT_EQ(status, 0u) << statusText(status);
        // Photometric 1 reads back as grey, whatever the bands were.
        EXPECT_EQ(back->getColorSpace(), c.colorSpace == NVI_CS_MULTISPECTRAL ? NVI_CS_GRAYSCALE : c.colorSpace);
        EXPECT_EQ(back->getDataType(), c.type);
        EXPECT_TRUE(sameSamples(*source, *back));
        const TagsSeen tags = readTags(file);
        EXPECT_EQ(tags.sampleFormat, c.sampleFormat);
        EXPECT_EQ(tags.photometric, c.photometric);
        EXPECT_EQ(tags.compression, c.compression);
        EXPECT_EQ(tags.extraCount, c.extraCount);
        EXPECT_EQ(tags.lastExtra, c.lastExtra);
        EXPECT_FALSE(tags.bigTIFF);
        // libtiff's default strip of about 8 KiB, sized before the sample
        // count is set (so over one sample per pixel).
        EXPECT_EQ(tags.rowsPerStrip, std::max<std::uint32_t>(1, 8192 / (67 * getDataTypeNumBytes(c.type))));
        // GDAL reads the same sample (its own decode of the file; CMYK as
        // stored only when asked for the raw samples).
        std::unique_ptr<GDALDataset> gdal(
            GDALDataset::Open((c.photometric == 5 ? "GTIFF_RAW:" + file : file).c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(gdal);
        // One pixel of the last band is enough here, as every sample was already compared above.
        // Taking the last band also shows that GDAL finds the extra samples.
        double value = 0;
        ASSERT_EQ(gdal->GetRasterBand(c.bands)->RasterIO(GF_Read, 5, 3, 1, 1, &value, 1, 1, GDT_Float64, 0, 0,
                                                         nullptr),
                  CE_None);
        std::unique_ptr<NVISceneBuffer> expected;
        ASSERT_EQ(test::readScene(*source, NVIScene(5, 3, 1, 1, 1.0), expected), 0u);
        // GDAL numbers bands from 1 and the scene buffer from 0, hence bands - 1. In the sint8
        // case the sample at (5, 3) is -39, which becomes 217 below to match GDAL's unsigned view
        // of the same byte.
        double sample = test::sampleAt(*expected, 0, 0, std::uint16_t(c.bands - 1));
        // GDAL 3.6 shows signed bytes as unsigned ones.
        if (c.type == NVI_SINT8 && sample < 0)
            sample += 256;
        EXPECT_EQ(value, sample);
    }
}

TEST_F(TIFFImageWriterTest, JPEGCompressionKeepsTheImageAtQuality90)
{
    // Slow sine waves, because JPEG discards fine detail first and noise would lose far more at
    // the same quality. The values run from 7 to 247, so nothing sits at the limits of a byte
    // where decoding errors would be clipped.
    StagePtr source(new test::TestImageReader(
        160, 96, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), [](std::uint16_t b, std::uint32_t c, std::uint32_t r) {
            return std::floor(127.5 + 120.0 * std::sin((c + 2.0 * r) / 23.0 + b));
        }));
    const std::string file = path("jpeg.tif");
    TIFFImageWriter writer;
    writer.setCompression(7);
    writer.setJPEGQuality(90);
    ASSERT_EQ(writeTIFF(writer, *source, file), 0u);
    // Without this check a file written uncompressed would pass as well, since its error would be
    // zero.
    EXPECT_EQ(readTags(file).compression, 7);
    NVStatus status = 0;
    StagePtr back = openTIFF(file, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    std::unique_ptr<NVISceneBuffer> x, y;
    const NVIScene whole(0, 0, 160, 96, 1.0);
    ASSERT_EQ(test::readScene(*source, whole, x), 0u);
    ASSERT_EQ(test::readScene(*back, whole, y), 0u);
    double squares = 0;
    for (std::uint16_t k = 0; k < 3; ++k)
        for (std::uint32_t r = 0; r < 96; ++r)
            for (std::uint32_t c = 0; c < 160; ++c) {
                const double d = test::sampleAt(*x, c, r, k) - test::sampleAt(*y, c, r, k);
                squares += d * d;
            }
    // Peak signal-to-noise ratio over all 3 * 160 * 96 samples. The limit of 38 dB allows a mean
    // squared error of about 10.3, or roughly 3.2 levels per sample. Identical images divide by
    // zero, give infinity and pass.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (squares / (3.0 * 160 * 96)));
    EXPECT_GE(psnr, 38.0);
}

// Covers the mode decision through chooseMode alone, so no huge image is needed, and then writes a
// small file with BigTIFF forced. The saturation case multiplies 8 by 2^32 twice, which is 2^67;
// in 64-bit arithmetic that wraps to 0 and would look like an image that fits.
TEST_F(TIFFImageWriterTest, BigTIFFOnlyWhenAllowedAndNeeded)
{
    const char* mode = nullptr;
    // 3 * 40000 * 40000 is 4.8 billion, above the 4294967296 bytes that 32-bit offsets can
    // address. The call is refused unless the fourth argument is true; setting just the fifth does
    // not lift the refusal.
    EXPECT_EQ(TIFFImageWriter::chooseMode(3, 40000, 40000, false, false, mode), 50417u);
    EXPECT_EQ(TIFFImageWriter::chooseMode(3, 40000, 40000, false, true, mode), 50417u);
    ASSERT_EQ(TIFFImageWriter::chooseMode(3, 40000, 40000, true, false, mode), 0u);
    EXPECT_STREQ(mode, "w8");
    // 3 * 400 * 400 is 480000, so the classic format is chosen even though BigTIFF is allowed.
    ASSERT_EQ(TIFFImageWriter::chooseMode(3, 400, 400, true, false, mode), 0u);
    EXPECT_STREQ(mode, "w4");
    // An estimate past 64 bits saturates instead of wrapping.
    EXPECT_EQ(TIFFImageWriter::chooseMode(8, 1ull << 32, 1ull << 32, false, false, mode), 50417u);

    // 30 * 20 * 3 is 1800 bytes, far too small to need BigTIFF, so the format of this file can
    // come only from setAlwaysBigTIFF.
    StagePtr source = makeSource(30, 20, NVI_CS_RGB, 3, NVI_UINT8);
    const std::string file = path("big.tif");
    TIFFImageWriter writer;
    writer.setBigTIFF(true);
    writer.setAlwaysBigTIFF(true);
    writer.setByteOrder(TIFFImageWriter::ByteOrderBigEndian);
    ASSERT_EQ(writeTIFF(writer, *source, file), 0u);
    // A big-endian BigTIFF begins with 'M', 'M', 0, 43. Byte 3 checks the byte order and the
    // version together: little-endian would put the 43 in byte 2, and classic TIFF uses 42.
    const std::vector<unsigned char> bytes = NorvaneTest::readFileBytes(file);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[3], 43);
    EXPECT_TRUE(readTags(file).bigTIFF);
    NVStatus status = 0;
    StagePtr back = openTIFF(file, status);
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(sameSamples(*source, *back));
}

// A disk that fills while the image is written: the failure names the
// system's reason after libtiff's message. The system's full device stands
// for the disk; it is written through a stream, so that nothing ever tries
// to remove it as a partial output.
TEST_F(TIFFImageWriterTest, FullDiskNamesItsCause)
{
    // Not every platform has this device, and a missing one says nothing about the writer, so the
    // test is skipped rather than failed.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/full";
    StagePtr source = makeSource(300, 200, NVI_CS_RGB, 3, NVI_UINT8);
    NVIOFileStream stream;
    ASSERT_EQ(stream.initializeFromPath("/dev/full", "wb"), 0u);
    ASSERT_EQ(stream.open(), 0u);
    // Declared after the stream and the source, so it is destroyed before both of the objects it
    // was given pointers to.
    TIFFImageWriter writer;
    ASSERT_EQ(writer.initialize(source.get()), 0u);
    ASSERT_EQ(writer.setOutputStream(&stream), 0u);
    // Cleared after the set-up and right before the write, so that the message examined below
    // belongs to the write.
    StatusData::clear();
    const NVStatus status = writer.write(NVIScene(0, 0, 300, 200, 1.0));
    ASSERT_NE(status, 0u);
    // The leading colon shows that the reason follows other text. The search is case-sensitive, so
    // the reason has to start in lower case, unlike the "No space left on device" that strerror
    // returns on Linux.
    EXPECT_NE(statusText(status).find(": no space left on device"), std::string::npos) << statusText(status);
}

// Both refusals come from initialize, before any output has been named, so nothing is left on
// disk. The data type and the colour space have separate codes, 50403 and 50402, and each source
// has one property that is refused.
TEST_F(TIFFImageWriterTest, RefusesWhatTIFFOutputCannotHold)
{
    StagePtr doubles = makeSource(4, 4, NVI_CS_GRAYSCALE, 1, NVI_FLOAT64);
    TIFFImageWriter first;
    EXPECT_EQ(first.initialize(doubles.get()), 50403u);
    StagePtr yiq = makeSource(4, 4, NVI_CS_YIQ, 3, NVI_UINT8);
    TIFFImageWriter second;
    EXPECT_EQ(second.initialize(yiq.get()), 50402u);
}

// Sample ranges as MinSampleValue/MaxSampleValue (the union over bands) for
// 8- and 16-bit data, per band as SMinSampleValue/SMaxSampleValue for other
// types, none for the full range; the reader takes the S-forms back.
TEST_F(TIFFImageWriterTest, SampleRanges)
{
    StagePtr wide = makeSource(8, 8, NVI_CS_GRAYSCALE, 2, NVI_UINT16);
    // Copies of the source's pixel layout, used as holders for the lower and upper limit of each
    // band.
    NVIPixel low(wide->getPixelProps()), high(wide->getPixelProps());
    low.getSample(0).setValueFromDouble(100);
    high.getSample(0).setValueFromDouble(4000);
    low.getSample(1).setValueFromDouble(50);
    high.getSample(1).setValueFromDouble(3000);
    ASSERT_EQ(wide->setDynamicRange(low, high), 0u);
    TIFFImageWriter writer;
    ASSERT_EQ(writeTIFF(writer, *wide, path("u16.tif")), 0u);
    // Band 0 runs from 100 to 4000 and band 1 from 50 to 3000, so the union is 50 to 4000. The
    // dump should show each limit twice, once per sample, with the same value for both bands.
    const std::string dump = NorvaneTest::runCommand("tiffdump " + shellQuote(path("u16.tif")));
    EXPECT_NE(dump.find("MinSampleValue (280) SHORT (3) 2<50 50>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("MaxSampleValue (281) SHORT (3) 2<4000 4000>"), std::string::npos) << dump;

    StagePtr floats = makeSource(8, 8, NVI_CS_GRAYSCALE, 2, NVI_FLOAT32);
    NVIPixel fLow(floats->getPixelProps()), fHigh(floats->getPixelProps());
    fLow.getSample(0).setValueFromDouble(-1.5);
    fHigh.getSample(0).setValueFromDouble(2.5);
    fLow.getSample(1).setValueFromDouble(-10);
    fHigh.getSample(1).setValueFromDouble(10);
    ASSERT_EQ(floats->setDynamicRange(fLow, fHigh), 0u);
    TIFFImageWriter floatWriter;
    ASSERT_EQ(writeTIFF(floatWriter, *floats, path("f32.tif")), 0u);
    NVStatus status = 0;
    StagePtr back = openTIFF(path("f32.tif"), status);
    ASSERT_EQ(status, 0u);
    // Band 0 keeps its own minimum of -1.5. Had the bands been merged as for 16-bit data, it would
    // read back as -10. Both limits are exact in FLOAT32, so equality is fair.
    EXPECT_EQ(back->getMinDynamicRange().getSample(0).getValueAsDouble(), -1.5);
    EXPECT_EQ(back->getMaxDynamicRange().getSample(1).getValueAsDouble(), 10.0);

    StagePtr full = makeSource(8, 8, NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    TIFFImageWriter fullWriter;
    ASSERT_EQ(writeTIFF(fullWriter, *full, path("full.tif")), 0u);
    const std::string fullDump = NorvaneTest::runCommand("tiffdump " + shellQuote(path("full.tif")));
    // "SampleValue" is part of all four tag names, the plain and the S-forms, so one search rules
    // out every one of them.
    EXPECT_EQ(fullDump.find("SampleValue"), std::string::npos);
}

// A georeferenced scene written as GeoTIFF: GDAL reads the source's CRS and
// the outer corner of the written scene; listgeo sees RasterPixelIsArea; the
// no-data value is GDAL's tag as "%.18g" text.
TEST_F(TIFFImageWriterTest, GeoTIFFKeysAndNoData)
{
    NorvaneTest::ScopedGDALData data(NorvaneTest::gdalDataDirectory().c_str());
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32633), OGRERR_NONE);
    char* wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    struct Case {
        double noData;
        const char* text;
    };
    // The samples are FLOAT32, so 0.1 is the float nearest to it.
    for (const Case& c : {Case{-9999, "-9999"}, Case{0.1, "0.100000001490116119"}}) {
        SCOPED_TRACE(c.text);
        StagePtr source = makeSource(40, 30, NVI_CS_GRAYSCALE, 1, NVI_FLOAT32);
        // The coordinates given are those of the centre of the first pixel. With 10-unit pixels
        // its outer corner lies half a pixel away, at 500000, 4000000.
        ASSERT_EQ(source->setGeoCoord(NVIGeoCoord(500005, 3999995, 10, -10, 0, 0, wkt)), 0u);
        NVIPixel noData(source->getPixelProps());
        noData.getSample(0).setValueFromDouble(c.noData);
        ASSERT_EQ(source->setNoDataPixel(&noData), 0u);
        const std::string file = path("geo.tif");
        GeoTIFFImageWriter writer;
        // A scene from column 4, row 2 on.
        const NVIScene scene(4, 2, 30, 20, 1.0);
        ASSERT_EQ(writeTIFF(writer, *source, file, &scene), 0u);
        std::unique_ptr<GDALDataset> gdal(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(gdal);
        // GDAL's order is corner x, pixel width, rotation, corner y, rotation, pixel height. The
        // scene starts 4 columns and 2 rows in, so the corner is 500000 + 4 * 10 = 500040 and
        // 4000000 - 2 * 10 = 3999980.
        double gt[6];
        ASSERT_EQ(gdal->GetGeoTransform(gt), CE_None);
        EXPECT_DOUBLE_EQ(gt[0], 500040.0);
        EXPECT_DOUBLE_EQ(gt[3], 3999980.0);
        EXPECT_DOUBLE_EQ(gt[1], 10.0);
        EXPECT_DOUBLE_EQ(gt[5], -10.0);
        const OGRSpatialReference* written = gdal->GetSpatialRef();
        ASSERT_TRUE(written);
        EXPECT_TRUE(written->IsSame(&utm));
        const std::string listing = NorvaneTest::runCommand("listgeo " + shellQuote(file));
        EXPECT_NE(listing.find("GTRasterTypeGeoKey (Short,1): RasterPixelIsArea"), std::string::npos) << listing;
        const std::string dump = NorvaneTest::runCommand("tiffdump " + shellQuote(file));
        // The ASCII count includes the terminating null: "-9999" is stored with count 6 and
        // "0.100000001490116119" with 21.
        EXPECT_NE(dump.find(std::string("(42113) ASCII (2) ") + std::to_string(std::strlen(c.text) + 1) + "<" +
                            c.text + "\\0>"),
                  std::string::npos)
            << dump;
        int hasNoData = 0;
        // The tolerance covers the FLOAT32 rounding of 0.1, which is off by about 1.5e-9. The call
        // also sets hasNoData, so that is checked afterwards.
        EXPECT_NEAR(gdal->GetRasterBand(1)->GetNoDataValue(&hasNoData), c.noData, 1e-6);
        EXPECT_TRUE(hasNoData);
    }
    // exportToWkt allocated this text, and it has to be freed with GDAL's own CPLFree.
    CPLFree(wkt);
    // Given a double directly, 0.1 prints as 0.100000000000000006. It differs from the text in the
    // file because no rounding to FLOAT32 came first. The caller provides the buffer, sized by the
    // writer's constant.
    char text[TIFFImageWriter::kNoDataTextSize];
    EXPECT_STREQ(TIFFImageWriter::formatNoData(0.1, text), "0.100000000000000006");
    EXPECT_STREQ(TIFFImageWriter::formatNoData(-9999, text), "-9999");
}

// The source's blobs travel: XMP, ICC profile and the EXIF block, whose EXIF
// and GPS directories and descriptive tags join the written directory while
// its size, compression and strips stay the writer's.
TEST_F(TIFFImageWriterTest, BlobsAndTheExifMerge)
{
    const std::string input = path("exif-source.tif");
    {
        // The inner scope destroys the dataset, which closes the file and writes it out before
        // exiftool edits it.
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        std::unique_ptr<GDALDataset> made(driver->Create(input.c_str(), 32, 24, 3, GDT_Byte, nullptr));
        ASSERT_TRUE(made);
    }
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // With a null buffer Little CMS reports just the size needed; the second call then fills a
    // buffer of that size.
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, nullptr, &size));
    std::vector<unsigned char> profile(size);
    ASSERT_TRUE(cmsSaveProfileToMem(srgb, profile.data(), &size));
    cmsCloseProfile(srgb);
    const std::string icc = path("srgb.icc");
    NorvaneTest::writeTextFile(icc, std::string(profile.begin(), profile.end()));
    // The profile argument is quoted because the shell would otherwise take its "<" as a
    // redirection.
    ASSERT_TRUE(runShell("exiftool -q -overwrite_original -Artist=Someone -ExposureTime=0.01 -GPSLatitude=10 "
                         "-GPSLatitudeRef=N -XMP-dc:Title=Blob " + shellQuote("-icc_profile<=" + icc) + " " +
                         shellQuote(input)));
    NVStatus status = 0;
    StagePtr source = openTIFF(input, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    const std::string file = path("merged.tif");
    TIFFImageWriter writer;
    writer.setCompression(5);
    // 20 by 10 pixels out of 32 by 24, written with LZW, so the output differs from its source in
    // size and compression. Tags copied blindly from the source would show up as the wrong width
    // or compression below.
    const NVIScene scene(2, 2, 20, 10, 1.0);
    ASSERT_EQ(writeTIFF(writer, *source, file, &scene), 0u);

    const std::string tags = NorvaneTest::runCommand("exiftool -a -G1 -s " + shellQuote(file));
    EXPECT_NE(tags.find("[IFD0]          Artist"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[ExifIFD]       ExposureTime"), std::string::npos) << tags;
    // The space after the name matters: without it GPSLatitudeRef would match too.
    EXPECT_NE(tags.find("[GPS]           GPSLatitude "), std::string::npos) << tags;
    EXPECT_NE(tags.find("[IFD0]          ImageWidth                      : 20"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[IFD0]          Compression                     : LZW"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[XMP-dc]        Title                           : Blob"), std::string::npos) << tags;
    // libtiff and GDAL still read the image.
    StagePtr back = openTIFF(file, status);
    ASSERT_EQ(status, 0u) << statusText(status);
    std::unique_ptr<NVIOStreamInf> blob;
    ASSERT_EQ(back->getMetadataBlob("iccprofile", blob), 0u);
    ASSERT_TRUE(blob);
    // One byte longer than the profile, so a read that returns exactly profile.size() also proves
    // that the blob has no bytes beyond it. The spare byte is dropped before the comparison.
    std::vector<unsigned char> read(profile.size() + 1);
    EXPECT_EQ(blob->read(read.data(), std::uint32_t(read.size())), profile.size());
    read.resize(profile.size());
    EXPECT_TRUE(read == profile);
    std::unique_ptr<GDALDataset> gdal(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER));
    EXPECT_TRUE(gdal);
}

TEST_F(TIFFImageWriterTest, PrintResolutionIsWritten)
{
    StagePtr source = makeSource(8, 8, NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    // The cast is valid because makeSource always creates a TestImageReader. The two resolutions
    // differ so that swapped axes would be noticed, and unit 3 is not TIFF's default of 2, so a
    // lost unit would be noticed as well.
    ASSERT_EQ(NVIMetadataWriteHelper(*static_cast<test::TestImageReader&>(*source).getMetadataDatabase())
                  .setPrintResolution(300.0f, 150.0f, 3),
              0u);
    TIFFImageWriter writer;
    ASSERT_EQ(writeTIFF(writer, *source, path("dpi.tif")), 0u);
    NVStatus status = 0;
    StagePtr back = openTIFF(path("dpi.tif"), status);
    ASSERT_EQ(status, 0u);
    float x = 0, y = 0;
    std::int32_t unit = 0;
    ASSERT_EQ(NVIMetadataReadHelper(back->getMetadata()).getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 150.0f);
    EXPECT_EQ(unit, 3);
}

} // namespace
