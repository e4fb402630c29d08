/*
 * Generates images from per-sample formulas, sends them through PNGImageWriter to a file or a
 * stream, and checks what comes back. The same formula that feeds the source serves as the
 * expected value, so no reference images are needed. Files are decoded by readPng, which exposes
 * the raw PNG fields, and in several tests also by PNGImageReader through GDAL. Background,
 * resolution and profile are set on the source stage before the writer is initialized on the
 * pipeline, and a palette size is set after that. Failure cases use a stream, a source or an
 * interrupt scripted to fail, and compare exact status codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <lcms2.h>

#include "filters/ICCProfileDescription.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "formats/png/PNGImageReader.h"
#include "formats/png/PNGImageWriter.h"
#include "RasterTestSupport.h"
#include "TestPipeline.h"

using namespace Norvane;
using NorvaneTest::PngFile;
using NorvaneTest::readPng;

namespace {

// Metadata tag under which the ICCProfiles test stores profile bytes in the source. The same bytes
// are expected in the written file, and again from the reader's "iccprofile" blob.
constexpr std::int32_t kICCProfileTag = 500;

// The three factors differ, so a swapped band, column or row changes the value: band 1, column 5,
// row 3 gives 61 + 35 + 39 = 135.
double sample8(std::uint16_t b, std::uint32_t c, std::uint32_t r) { return double((b * 61 + c * 7 + r * 13) % 256); }

// Distinct high and low bytes, so that a swapped byte order shows.
double sample16(std::uint16_t b, std::uint32_t c, std::uint32_t r) {
    // A base below 256 times 257 repeats one byte twice, so the c * r * 3 term is what sets the
    // two bytes apart. For b = 0, c = 1, r = 1 the sum is 20 * 257 + 3 = 5143, or 0x1417.
    return double(((b * 61 + c * 7 + r * 13) * 257 + c * r * 3) % 65536);
}

// A stream in memory that can be told to take only so many bytes, or to
// refuse seeking.
class ScriptedStream : public NVIOStreamInf {
public:
    // Serves both as the content to read and as the place where writes land. Writes append at the
    // end and neither use nor move the read position.
    std::vector<unsigned char> bytes;
    // Limit on the total size of the stream, not on a single write. The default sets no practical
    // limit.
    std::size_t writeLimit = SIZE_MAX;
    bool failSeek = false;

    bool isEOF() override { return position_ >= bytes.size(); }
    bool isOpen() override { return open_; }
    // Rewinds the read position but keeps the bytes, so content assigned beforehand can still be
    // read.
    NVStatus open() override {
        open_ = true;
        position_ = 0;
        return 0;
    }
    NVStatus close() override {
        open_ = false;
        return 0;
    }
    std::uint32_t read(void* buffer, std::uint32_t count) override {
        // The inner min keeps the unsigned subtraction from wrapping when a seek has gone past the
        // end: with 200 bytes and position 250 the count is 0, not a huge number.
        const std::size_t n = std::min<std::size_t>(count, bytes.size() - std::min(position_, bytes.size()));
        std::memcpy(buffer, bytes.data() + position_, n);
        position_ += n;
        return std::uint32_t(n);
    }
    std::uint32_t write(const void* buffer, std::uint32_t count) override {
        // With a limit of 100 and 90 bytes held, a write of 30 stores 10 and returns 10. The short
        // count is the only sign of failure, since getLastError() returns 0 regardless. A limit
        // below the current size gives no room instead of wrapping.
        const std::size_t room = writeLimit > bytes.size() ? writeLimit - bytes.size() : 0;
        const std::size_t n = std::min<std::size_t>(count, room);
        bytes.insert(bytes.end(), static_cast<const unsigned char*>(buffer), static_cast<const unsigned char*>(buffer) + n);
        return std::uint32_t(n);
    }
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override {
        // Returns before position_ is touched, so a refused seek leaves the stream where it was.
        if (failSeek)
            return kUnsupported;
        // From End the offset is added to the size, so -10 on 200 bytes gives 190. An origin other
        // than End or Current takes the offset as an absolute position.
        position_ = std::size_t(origin == End ? std::int64_t(bytes.size()) + offset
                                              : origin == Current ? std::int64_t(position_) + offset : offset);
        return 0;
    }
    std::int64_t tell() override { return std::int64_t(position_); }
    NVIOStreamInf* duplicate() override { return nullptr; }
    NVStatus getLastError() override { return 0; }
    const char* getID() override { return "scripted"; }

private:
    std::size_t position_ = 0;
    // Starts open, so that a test can hand the stream over without calling open() first.
    bool open_ = true;
};

// A source whose ICC profile stream cannot seek.
class BadProfileSource : public test::TestImageReader {
public:
    using TestImageReader::TestImageReader;
    // Replaces only the "iccprofile" blob; other types still come from the base class. The call
    // itself succeeds, so the failure shows up only when the caller seeks in the stream.
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override {
        if (std::string(type) != "iccprofile")
            return TestImageReader::getMetadataBlob(type, stream);
        auto scripted = std::make_unique<ScriptedStream>();
        // Content that is present and readable, which leaves the refused seek as the scripted
        // failure.
        scripted->bytes.assign(200, 7);
        scripted->failSeek = true;
        stream = std::move(scripted);
        return 0;
    }
};

// Consumes the profile: the handle is closed here and must not be used by the caller afterwards.
// The first save, with a null buffer, only yields the size needed for the second.
std::vector<unsigned char> saveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

std::vector<unsigned char> srgbProfile() { return saveProfile(cmsCreate_sRGBProfile()); }

// Writing a null pointer to a tag makes lcms delete it. The result is an otherwise complete sRGB
// profile for which the writer has to find a substitute name.
std::vector<unsigned char> profileWithoutDescription() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, nullptr);
    return saveProfile(profile);
}

// Reads the description with the function from the filters library, so the expected name is not
// hard-coded. "none" remains if no description is stored into the string, which lets the caller
// tell that case apart. EXPECT is used because ASSERT macros need a function that returns void.
std::string descriptionOf(const std::vector<unsigned char>& profile) {
    NVIOStreamInf* stream = nullptr;
    EXPECT_EQ(openMemStreamCopy(stream, profile.data(), std::uint32_t(profile.size())), 0u);
    std::unique_ptr<NVIOStreamInf> owned(stream);
    std::string description = "none";
    getICCProfileDescription(*owned, description);
    return description;
}

// Lets a unique_ptr hold a stage, which is given up through release() and not through delete.
struct Releaser {
    void operator()(NVIImageStage* stage) const {
        if (stage)
            stage->release();
    }
};

class PNGImageWriterTest : public ::testing::Test {
protected:
    // GDAL opens only formats whose drivers are registered, so this has to come before a
    // PNGImageReader is used. A failed assertion here also keeps the test body from running
    // without a directory.
    void SetUp() override {
        NorvaneTest::registerAllGDALDrivers();
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // A generated source of the given layout, held by the returned pipeline.
    static std::unique_ptr<test::TestPipeline> source(std::uint32_t width, std::uint32_t height,
                                                      NVIColorSpace colorSpace, std::uint16_t bands,
                                                      NVIDataType type, test::SampleGenerator generator = {},
                                                      test::TestImageReader** reader = nullptr) {
        // An empty generator means the default for the sample type: sample16 for NVI_UINT16 and
        // sample8 for the others, which includes the types that the writer is expected to refuse.
        if (!generator)
            generator = type == NVI_UINT16 ? sample16 : sample8;
        auto* stage = new test::TestImageReader(width, height, NVIPixel(colorSpace, bands, type), generator);
        // The pointer handed out is borrowed: it is good only as long as the returned pipeline
        // lives, and the caller must not release it.
        if (reader)
            *reader = stage;
        return std::make_unique<test::TestPipeline>(stage);
    }

    NorvaneTest::TempDir dir_;
};

// 1000 distinct colours on 40 x 25 pixels.
double thousandColours(std::uint16_t b, std::uint32_t c, std::uint32_t r) {
    // Pixel number, 0 to 999. Band 0 holds its low 8 bits, and band 1 falls into a separate range
    // for each block of 256 (0-49, 60-109, 120-169, 180-229), so the two together identify the
    // pixel. Number 300 gives 44, 60, 60. Band 3 is an alpha that is 0 wherever c + r is a
    // multiple of 3, and 255 elsewhere.
    const std::uint32_t i = r * 40 + c;
    switch (b) {
    case 0: return i & 255;
    case 1: return (i >> 8) * 60 + (i * 7) % 50;
    case 2: return (i * 13) % 256;
    default: return (c + r) % 3 == 0 ? 0 : 255;
    }
}

} // namespace

// Every layout round-trips exactly through libpng and through GDAL, in
// several strips, to a file and to a stream alike.
TEST_F(PNGImageWriterTest, RoundTripIsExactForEveryLayout) {
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        int colorType;
    };
    const Case cases[] = {
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, PNG_COLOR_TYPE_GRAY},
        {NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT8, PNG_COLOR_TYPE_GRAY_ALPHA},
        {NVI_CS_RGB, 3, NVI_UINT8, PNG_COLOR_TYPE_RGB},
        {NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, PNG_COLOR_TYPE_RGB_ALPHA},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT16, PNG_COLOR_TYPE_GRAY},
        {NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT16, PNG_COLOR_TYPE_GRAY_ALPHA},
        {NVI_CS_RGB, 3, NVI_UINT16, PNG_COLOR_TYPE_RGB},
        {NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT16, PNG_COLOR_TYPE_RGB_ALPHA},
    };
    const std::uint32_t width = 41, height = 29;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colour space " << std::hex << c.colorSpace << std::dec << ", type "
                                        << c.type);
        const auto generator = c.type == NVI_UINT16 ? sample16 : sample8;
        auto pipeline = source(width, height, c.colorSpace, c.bands, c.type);
        // Splits the 29 rows into four strips of 6 and a last one of 5, so a short final strip is
        // covered too.
        pipeline->last().setStripHeight(6);
        const std::string file = path("out.png");
        {
            // The scope destroys the writer before the file is read back, so the checks see what
            // is on disk once the writer is gone.
            PNGImageWriter writer;
            ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
            ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 0u);
        }
        const PngFile png = readPng(file);
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.colorType, c.colorType);
        EXPECT_EQ(png.bitDepth, c.type == NVI_UINT16 ? 16 : 8);
        ASSERT_EQ(png.width, width);
        ASSERT_EQ(png.height, height);
        // The source was given no background, profile or resolution, so the writer must not make
        // any of them up.
        EXPECT_FALSE(png.hasBackground || png.hasProfile || png.hasResolution);
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t col = 0; col < width; ++col)
                for (std::uint16_t b = 0; b < c.bands; ++b)
                    ASSERT_EQ(png.sample(b, col, r), generator(b, col, r)) << b << " at " << col << ", " << r;

        // Second, independent decoding: the reader must report the same colour space, including
        // the alpha flag, and the same samples as the generator.
        std::unique_ptr<GDALImageReader, Releaser> reader(PNGImageReader::create());
        ASSERT_EQ(reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8), false, true), 0u);
        EXPECT_EQ(reader->getColorSpace(), c.colorSpace);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, pipeline->wholeScene(), buffer), 0u);
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t col = 0; col < width; ++col)
                for (std::uint16_t b = 0; b < c.bands; ++b)
                    ASSERT_EQ(test::sampleAt(*buffer, col, r, b), generator(b, col, r));
        reader.reset();

        PNGImageWriter streamWriter;
        ASSERT_EQ(streamWriter.initialize(&pipeline->last()), 0u);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(test::writeToMemory(streamWriter, pipeline->wholeScene(), bytes), 0u);
        // Both outputs are compared byte for byte, so the stream path has to use the same
        // compression settings and chunks as the file path.
        EXPECT_EQ(bytes, NorvaneTest::readFileBytes(file));
    }
}

TEST_F(PNGImageWriterTest, PartOfTheImage) {
    auto pipeline = source(41, 29, NVI_CS_RGB, 3, NVI_UINT8);
    PNGImageWriter writer;
    ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
    // Origin 5, 3 and size 20 x 10 at scale 1. The file must start at the scene's corner: its
    // pixel 0, 0 is source pixel 5, 3, whose band 1 is 135.
    ASSERT_EQ(test::writeToFile(writer, NVIScene(5.0, 3.0, 20.0, 10.0, 1.0), path("part.png")), 0u);
    const PngFile png = readPng(path("part.png"));
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, 20u);
    ASSERT_EQ(png.height, 10u);
    for (std::uint32_t r = 0; r < 10; ++r)
        for (std::uint32_t c = 0; c < 20; ++c)
            ASSERT_EQ(png.sample(1, c, r), sample8(1, c + 5, r + 3));
}

TEST_F(PNGImageWriterTest, PaletteOfSixteenColours) {
    auto pipeline = source(40, 25, NVI_CS_RGB, 3, NVI_UINT8, thousandColours);
    PNGImageWriter writer;
    ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
    ASSERT_EQ(writer.setPaletteSize(16), 0u);
    ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("p16.png")), 0u);
    const PngFile png = readPng(path("p16.png"));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png.bitDepth, 8);
    // The source has far more than 16 colours, so the palette is expected to be filled completely.
    EXPECT_EQ(png.palette.size(), 16u);
    EXPECT_TRUE(png.transparency.empty());
    // For a paletted file sample() gives the palette index and not a colour. An index of 16 or
    // more would point past the palette.
    for (std::uint32_t r = 0; r < 25; ++r)
        for (std::uint32_t c = 0; c < 40; ++c)
            ASSERT_LT(png.sample(0, c, r), 16u);

    // GDAL reads it as a paletted image.
    std::unique_ptr<GDALImageReader, Releaser> reader(PNGImageReader::create());
    ASSERT_EQ(reader->initialize(NVFileSpec(path("p16.png").c_str(), NVFileSpec::kUTF8), false, false), 0u);
    ASSERT_TRUE(reader->getPixelLookupTable());
    EXPECT_EQ(reader->getPixelLookupTable()->getTableSize(), 16u);

    // Palette size 0 is full colour again.
    ASSERT_EQ(writer.setPaletteSize(0), 0u);
    // The same writer is used a second time without another initialize(), so nothing of the first,
    // paletted write may linger.
    ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("full.png")), 0u);
    EXPECT_EQ(readPng(path("full.png")).colorType, PNG_COLOR_TYPE_RGB);
}

// The transparent entry comes first, then the background entry; the
// transparent pixels and the background-coloured pixels take them.
TEST_F(PNGImageWriterTest, PaletteKeepsTransparentAndBackgroundEntries) {
    struct Case {
        bool alpha;
        bool background;
    };
    const std::array<std::uint8_t, 3> backgroundColour = {200, 10, 100};
    // Every seventh pixel has the background colour.
    const auto generator = [&](std::uint16_t b, std::uint32_t c, std::uint32_t r) {
        // Alpha is left to thousandColours, so a pixel can have the background colour and be
        // transparent as well. Pixel 0, 0 is one: 0 is a multiple of 7 and its alpha is 0.
        if (b < 3 && (r * 40 + c) % 7 == 0)
            return double(backgroundColour[b]);
        return thousandColours(b, c, r);
    };
    for (const Case& k : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "alpha " << k.alpha << ", background " << k.background);
        test::TestImageReader* stage = nullptr;
        auto pipeline = source(40, 25, k.alpha ? NVI_CS_RGB | NVI_CS_ALPHA : NVI_CS_RGB, k.alpha ? 4 : 3, NVI_UINT8,
                               generator, &stage);
        if (k.background) {
            NVIPixel pixel(stage->getPixelProps());
            for (std::uint16_t b = 0; b < 3; ++b)
                pixel.getSample(b).setValueUint8(backgroundColour[b]);
            ASSERT_EQ(stage->setBackgroundPixel(&pixel), 0u);
        }
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        ASSERT_EQ(writer.setPaletteSize(64), 0u);
        const std::string file = path("p64.png");
        ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 0u);
        const PngFile png = readPng(file);
        ASSERT_TRUE(png.ok) << png.error;
        ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_LE(png.palette.size(), 64u);
        // The transparent entry takes index 0 when there is alpha, which moves the background
        // entry to 1.
        const unsigned backgroundIndex = k.alpha ? 1 : 0;
        if (k.alpha) {
            // One alpha value of 0 is enough: PNG treats palette entries beyond the end of the
            // transparency list as opaque.
            EXPECT_EQ(png.transparency, std::vector<png_byte>{0});
            // The components are unsigned, so a sum of 0 means that each one is 0 and the
            // transparent entry is black.
            EXPECT_EQ(png.palette[0].red + png.palette[0].green + png.palette[0].blue, 0);
        } else {
            EXPECT_TRUE(png.transparency.empty());
        }
        if (k.background) {
            const png_color& entry = png.palette.at(backgroundIndex);
            EXPECT_EQ(entry.red, backgroundColour[0]);
            EXPECT_EQ(entry.green, backgroundColour[1]);
            EXPECT_EQ(entry.blue, backgroundColour[2]);
            ASSERT_TRUE(png.hasBackground);
            EXPECT_EQ(png.background.index, backgroundIndex);
        } else {
            EXPECT_FALSE(png.hasBackground);
        }
        for (std::uint32_t r = 0; r < 25; ++r)
            for (std::uint32_t c = 0; c < 40; ++c) {
                const unsigned index = png.sample(0, c, r);
                // The order of the branches is the rule being tested: transparency wins over the
                // background colour where a pixel has both. The remaining pixels must stay off the
                // reserved entries, so with alpha and background their indices start at 2.
                if (k.alpha && generator(3, c, r) == 0)
                    ASSERT_EQ(index, 0u) << c << ", " << r;
                else if (k.background && (r * 40 + c) % 7 == 0)
                    ASSERT_EQ(index, backgroundIndex) << c << ", " << r;
                else
                    ASSERT_GE(index, unsigned(k.alpha) + unsigned(k.background)) << c << ", " << r;
            }

        // GDAL opens it and shows the transparent pixels transparent.
        std::unique_ptr<GDALImageReader, Releaser> reader(PNGImageReader::create());
        // With true as the last argument the paletted file comes back as full colour with alpha.
        // PaletteOfSixteenColours passes false there and gets the lookup table.
        ASSERT_EQ(reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8), false, true), 0u);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*reader, pipeline->wholeScene(), buffer), 0u);
        if (k.alpha) {
            ASSERT_EQ(reader->getNumBands(), 4u);
            // Pixel 0, 0 has c + r = 0 and so alpha 0; its neighbour 1, 0 has c + r = 1 and so
            // alpha 255.
            EXPECT_EQ(test::sampleAt(*buffer, 0, 0, 3), 0.0);
            EXPECT_EQ(test::sampleAt(*buffer, 1, 0, 3), 255.0);
        }
    }
}

TEST_F(PNGImageWriterTest, LargePalettesReduceFullColourOutput) {
    auto pipeline = source(40, 25, NVI_CS_RGB, 3, NVI_UINT8, thousandColours);
    PNGImageWriter writer;
    ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
    // A PNG palette holds at most 256 entries, so 300 cannot become a paletted file. The file
    // stays RGB, but its pixels use no more than 300 different colours.
    ASSERT_EQ(writer.setPaletteSize(300), 0u);
    ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("p300.png")), 0u);
    const PngFile png = readPng(path("p300.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    std::set<std::array<unsigned, 3>> colours;
    for (std::uint32_t r = 0; r < 25; ++r)
        for (std::uint32_t c = 0; c < 40; ++c)
            colours.insert({png.sample(0, c, r), png.sample(1, c, r), png.sample(2, c, r)});
    EXPECT_LE(colours.size(), 300u);
    // Lower bound, so that a reduction which collapses the image to a few colours does not pass.
    EXPECT_GT(colours.size(), 100u);

    // 32768 is the largest size accepted; one more is refused with status 3.
    EXPECT_EQ(writer.setPaletteSize(32768), 0u);
    EXPECT_EQ(writer.setPaletteSize(32769), 3u);
}

// Palettes of 16-bit and of grey-with-alpha sources: 8-bit palette files.
TEST_F(PNGImageWriterTest, PalettesOfOtherLayouts) {
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
    };
    for (const Case& c : {Case{NVI_CS_RGB, 3, NVI_UINT16}, Case{NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT8},
                          Case{NVI_CS_GRAYSCALE, 1, NVI_UINT16}}) {
        SCOPED_TRACE(c.bands);
        auto pipeline = source(33, 21, c.colorSpace, c.bands, c.type);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        ASSERT_EQ(writer.setPaletteSize(32), 0u);
        ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("p.png")), 0u);
        const PngFile png = readPng(path("p.png"));
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_LE(png.palette.size(), 32u);
        // Only the two-band case has alpha, and it gets a single transparent entry. The others
        // must have no transparency list at all.
        EXPECT_EQ(png.transparency.size(), c.bands == 2 ? 1u : 0u);
        // Grey stays grey.
        if (c.bands < 3) {
            // Palette entries are RGB even for a grey source, so grey has to show as three equal
            // components.
            for (const png_color& entry : png.palette)
                EXPECT_TRUE(entry.red == entry.green && entry.green == entry.blue);
        }
    }
}

TEST_F(PNGImageWriterTest, PrintResolutionBecomesPixelsPerMetre) {
    struct Case {
        float x, y;
        std::int32_t unit;
        png_uint_32 xExpected, yExpected;
        int pngUnit;
    };
    // 300 per inch is 300 / 0.0254 = 11811.02 per metre, stored as 11811, and 100 per centimetre
    // is 10000. Without a unit the numbers are kept and rounded to the nearest integer, 72.4 to 72
    // and 96.6 to 97, and the PNG unit is unknown.
    const Case cases[] = {
        {300.0f, 300.0f, NVI_PRINT_UNIT_INCH, 11811, 11811, PNG_RESOLUTION_METER},
        {100.0f, 50.0f, NVI_PRINT_UNIT_CM, 10000, 5000, PNG_RESOLUTION_METER},
        {72.4f, 96.6f, NVI_PRINT_UNIT_NONE, 72, 97, PNG_RESOLUTION_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        test::TestImageReader* stage = nullptr;
        auto pipeline = source(8, 8, NVI_CS_GRAYSCALE, 1, NVI_UINT8, {}, &stage);
        ASSERT_EQ(NVIMetadataWriteHelper(*stage->getMetadataDatabase()).setPrintResolution(c.x, c.y, c.unit), 0u);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("dpi.png")), 0u);
        const PngFile png = readPng(path("dpi.png"));
        ASSERT_TRUE(png.ok && png.hasResolution);
        EXPECT_EQ(png.xDensity, c.xExpected);
        EXPECT_EQ(png.yDensity, c.yExpected);
        EXPECT_EQ(png.resolutionUnit, c.pngUnit);
    }
}

TEST_F(PNGImageWriterTest, BackgroundColourAtTheSampleDepth) {
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        std::array<std::uint16_t, 3> values;
    };
    // The 16-bit values must arrive unscaled: 1000 and 2000 do not fit in 8 bits, so a background
    // reduced to 8 bits would show.
    for (const Case& c : {Case{NVI_CS_RGB, 3, NVI_UINT16, {1000, 2000, 65535}},
                          Case{NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT8, {77, 0, 0}}}) {
        test::TestImageReader* stage = nullptr;
        auto pipeline = source(8, 8, c.colorSpace, c.bands, c.type, {}, &stage);
        NVIPixel pixel(stage->getPixelProps());
        // Stops at three because values has three elements. For grey with alpha the second one
        // sets the alpha band, which the PNG background has no field for, so only the grey value
        // is checked later.
        for (std::uint16_t b = 0; b < std::min<std::uint16_t>(c.bands, 3); ++b)
            pixel.getSample(b).setValueFromDouble(c.values[b]);
        ASSERT_EQ(stage->setBackgroundPixel(&pixel), 0u);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), path("bkgd.png")), 0u);
        const PngFile png = readPng(path("bkgd.png"));
        ASSERT_TRUE(png.ok && png.hasBackground);
        if (c.bands == 3) {
            EXPECT_EQ(png.background.red, 1000);
            EXPECT_EQ(png.background.green, 2000);
            EXPECT_EQ(png.background.blue, 65535);
        } else {
            EXPECT_EQ(png.background.gray, 77);
        }
    }
}

// The source's profile is embedded under its description; one libpng
// refuses for the image is left out and the file is still written.
TEST_F(PNGImageWriterTest, ICCProfiles) {
    struct Case {
        const char* name;
        std::vector<unsigned char> profile;
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        bool embedded;
        std::string expectedName;
    };
    const std::vector<unsigned char> srgb = srgbProfile();
    const std::string srgbName = descriptionOf(srgb);
    // Makes sure that the expected name was really read from the profile and is not the "none"
    // that descriptionOf starts with.
    ASSERT_NE(srgbName, "none");
    std::vector<unsigned char> garbage(300);
    // A fixed pattern that does not hold together as a profile: the first four bytes, where an ICC
    // header states the profile size, read 0x001F3E5D and not 300.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<unsigned char>(i * 31);
    // libpng embeds a profile whose illuminant is not D50, but reports it as
    // an error unless told to warn.
    std::vector<unsigned char> notD50 = srgb;
    // The illuminant starts at byte 68 of the ICC header, and its X value for D50 is 0x0000F6D6.
    // The flipped bit turns byte 70 from 0xF6 into 0xE6, so X drops from about 0.964 to about
    // 0.902.
    notD50[70] ^= 0x10;
    // A PNG profile needs a name, hence "unknown" where there is no description. An RGB profile
    // does not match a grey image, so the same sRGB bytes that are embedded for RGB are left out
    // for grey.
    const Case cases[] = {
        {"sRGB on RGB", srgb, NVI_CS_RGB, 3, true, srgbName},
        {"illuminant not D50", notD50, NVI_CS_RGB, 3, true, srgbName},
        {"no description", profileWithoutDescription(), NVI_CS_RGB | NVI_CS_ALPHA, 4, true, "unknown"},
        {"sRGB on grey", srgb, NVI_CS_GRAYSCALE, 1, false, ""},
        {"not a profile", garbage, NVI_CS_RGB, 3, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestImageReader* stage = nullptr;
        auto pipeline = source(16, 9, c.colorSpace, c.bands, NVI_UINT8, {}, &stage);
        ASSERT_EQ(NVIMetadataWriteHelper(*stage->getMetadataDatabase())
                      .setUInt8VectorByTag(kICCProfileTag, c.profile.data(), std::uint32_t(c.profile.size())),
                  0u);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        const std::string file = path("icc.png");
        // Success is required in the refused cases too: a profile that cannot be embedded must not
        // fail the write.
        ASSERT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 0u);
        const PngFile png = readPng(file);
        ASSERT_TRUE(png.ok) << png.error;
        ASSERT_EQ(png.hasProfile, c.embedded);
        if (!c.embedded)
            continue;
        EXPECT_EQ(png.profileName, c.expectedName);
        // The bytes must be passed through unchanged, including the altered illuminant.
        EXPECT_EQ(png.profile, c.profile);

        std::unique_ptr<GDALImageReader, Releaser> reader(PNGImageReader::create());
        ASSERT_EQ(reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8), false, true), 0u);
        std::unique_ptr<NVIOStreamInf> blob;
        ASSERT_EQ(reader->getMetadataBlob("iccprofile", blob), 0u);
        ASSERT_TRUE(blob);
        std::vector<unsigned char> bytes(c.profile.size());
        EXPECT_EQ(blob->read(bytes.data(), std::uint32_t(bytes.size())), bytes.size());
        EXPECT_EQ(bytes, c.profile);
    }
}

TEST_F(PNGImageWriterTest, InitializeRefusesWhatPNGCannotHold) {
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        NVStatus status;
    };
    // An unsupported sample type gives 50403 and an unsupported colour layout 50402. The band
    // count has to fit the colour space, so greyscale with 3 bands is refused although its sample
    // type is fine.
    const Case cases[] = {
        {NVI_CS_RGB, 3, NVI_SINT16, 50403},        {NVI_CS_GRAYSCALE, 1, NVI_FLOAT32, 50403},
        {NVI_CS_CMYK, 4, NVI_UINT8, 50402},        {NVI_CS_MULTISPECTRAL, 5, NVI_UINT8, 50402},
        {NVI_CS_GRAYSCALE, 3, NVI_UINT8, 50402},   {NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT16, 0},
    };
    for (const Case& c : cases) {
        auto pipeline = source(4, 4, c.colorSpace, c.bands, c.type);
        PNGImageWriter writer;
        EXPECT_EQ(writer.initialize(&pipeline->last()), c.status) << std::hex << c.colorSpace;
    }
    PNGImageWriter writer;
    EXPECT_EQ(writer.initialize(nullptr), 7u);
}

TEST_F(PNGImageWriterTest, ShortStreamWriteIsALibpngError) {
    // Size 0 takes the full-colour path and 16 the palettised one; both must report the short
    // write in the same way.
    for (const std::uint32_t palette : {0u, 16u}) {
        auto pipeline = source(40, 25, NVI_CS_RGB, 3, NVI_UINT8, thousandColours);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        ASSERT_EQ(writer.setPaletteSize(palette), 0u);
        ScriptedStream stream;
        // The PNG signature and header chunk take 33 bytes, so the stream accepts the start of the
        // file and runs out later.
        stream.writeLimit = 100;
        ASSERT_EQ(writer.setOutputStream(&stream), 0u);
        const NVStatus status = writer.write(pipeline->wholeScene());
        EXPECT_EQ(status, 50465u);
        // The status message carries libpng's own error text in quotes, together with the status
        // number.
        EXPECT_STREQ(getStatusMessage(status), "PNG: libpng error 'Write Error' [50465]");
    }
}

// No failure leaves an output file behind.
TEST_F(PNGImageWriterTest, FailuresRemoveTheOutputFile) {
    const std::string file = path("failed.png");
    {
        test::TestImageReader* stage = nullptr;
        auto pipeline = source(20, 30, NVI_CS_RGB, 3, NVI_UINT8, {}, &stage);
        // Gives eight strips for the 30 rows, so the scripted failure strikes while the image is
        // being written and not at its end.
        stage->setStripHeight(4);
        stage->failStrip(3, 50006);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        EXPECT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 50006u);
        EXPECT_FALSE(std::filesystem::exists(file));
        // The palettised write reads before it opens anything.
        stage->failStrip(4, 50006);
        ASSERT_EQ(writer.setPaletteSize(8), 0u);
        // The writer is reused after a failed write, and the source's own status must come through
        // unchanged on this path too.
        EXPECT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 50006u);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    {
        auto* stage = new BadProfileSource(20, 30, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        test::TestPipeline pipeline(stage);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(stage), 0u);
        // The status of the refused seek becomes the result of the write. This differs from a
        // profile that can be read but that libpng refuses, which is just left out.
        EXPECT_EQ(test::writeToFile(writer, pipeline.wholeScene(), file), NVIOStreamInf::kUnsupported);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    {
        auto pipeline = source(20, 30, NVI_CS_RGB, 3, NVI_UINT8);
        pipeline->last().setStripHeight(4);
        PNGImageWriter writer;
        ASSERT_EQ(writer.initialize(&pipeline->last()), 0u);
        test::ScriptedInterrupt interrupt(3);
        writer.setInterruptDelegate(&interrupt);
        // An interrupted write has its own status, 50031, and has to clean up the file just as an
        // error does.
        EXPECT_EQ(test::writeToFile(writer, pipeline->wholeScene(), file), 50031u);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}
