/*
 * Stacks the add-alpha filter on small generated images and checks the alpha band it appends,
 * against hand-worked values or, for mode 7, against the output of a Python script. A test builds
 * a source with sourceOf or a reader, gives it a no-data or background pixel if the mode needs
 * one, and only then calls addAlphaOver, which sets tolerance and mode on the new filter. Samples
 * are then pulled through the last stage of the pipeline, either as a whole scene or strip by
 * strip. Requests for a subset of bands and the helper that pushes the filter only when needed are
 * covered as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "pipeline/AlphaPixel.h"
#include "filters/NVIAddAlphaFilter.h"
#include "pipeline/NVIMaskSource.h"
#include "TestMaskSource.h"
#include "pipeline/NVIRunList.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

using Pixels = std::vector<std::vector<double>>;

// The band count comes from the length of the list, so it has to agree with the colour space:
// three values for RGB, four for RGB with alpha.
NVIPixel pixelOf(NVIColorSpace colorSpace, NVIDataType type, const std::vector<double>& values)
{
    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(values.size()), type);
    for (std::uint16_t b = 0; b < values.size(); ++b)
        pixel.getSample(b).setValueFromDouble(values[b]);
    return pixel;
}

// Columns first..last of every row are valid.
class ColumnMask : public test::TestMaskSource {
public:
    ColumnMask(std::int32_t first, std::int32_t last) : first_(first), last_(last) {}
    // Builds one run for each row of the scene, whatever its content, so the mask has as many rows
    // as the scene. A non-zero status from reset ends the call before any row is set.
    NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) override
    {
        if (const NVStatus status = mask.reset(static_cast<std::uint32_t>(scene.getNumRows())))
            return status;
        for (std::int32_t r = 0; r < scene.getNumRows(); ++r) {
            NVIRunListPtr list(NVIRunList::allocate(1));
            // Runs count columns from the scene's left edge and include both ends. A scene
            // starting at column 1 turns columns 2..3 into 1..2; the mask test reads from column
            // 0, where they stay 2..3.
            list->getRuns()[0] = {first_ - scene.getUpperLeftCol(), last_ - scene.getUpperLeftCol()};
            list->setCount(1);
            // The mask takes over the list here, so a fresh one is allocated for the next row.
            mask.setRow(static_cast<std::uint32_t>(r), std::move(list));
        }
        return NV_SUCCESS;
    }

private:
    std::int32_t first_;
    std::int32_t last_;
};

// A reader that also offers a mask. It holds one reference to the mask for its whole life and
// hands out a plain pointer, so a caller that does not retain the mask must not use it after the
// reader is gone.
class MaskedReader : public test::TestImageReader {
public:
    using test::TestImageReader::TestImageReader;
    ~MaskedReader() override { mask_->release(); }
    NVIMaskSource* getMaskSource() const override { return mask_; }

private:
    NVIMaskSource* mask_ = new ColumnMask(2, 3);
};

// A one-row source whose column c is pixels[c] (repeated over `rows` rows).
template <class Reader = test::TestImageReader>
Reader* sourceOf(NVIColorSpace colorSpace, NVIDataType type, const Pixels& pixels, std::uint32_t rows = 1)
{
    // The first pixel sets the band count for the whole image, so the other pixels need at least
    // as many values; an empty table makes at() throw.
    const auto bands = static_cast<std::uint16_t>(pixels.at(0).size());
    // The generator captures the table by value because the reader calls it long after the
    // caller's argument has gone. The row index is ignored, which is what repeats the same row.
    return new Reader(static_cast<std::uint32_t>(pixels.size()), rows, NVIPixel(colorSpace, bands, type),
                      [pixels](std::uint16_t b, std::uint32_t c, std::uint32_t) { return pixels[c][b]; });
}

// The filter pointer is borrowed from the pipeline and is not released by the tests. It stays
// null, and modeStatus stays NV_FAILURE, when the filter could not be initialized.
struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    NVIAddAlphaFilter* filter = nullptr;
    NVStatus modeStatus = NV_FAILURE;
};

Chain addAlphaOver(NVIImageStage* source, std::int32_t mode, double tolerance = 3.0)
{
    Chain chain;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIAddAlphaFilter* filter = NVIAddAlphaFilter::create();
        // A filter that fails to initialize is released here, since it never reaches the pipeline;
        // returning null reports the failure to push.
        if (filter->initialize(&previous) != NV_SUCCESS) {
            filter->release();
            return nullptr;
        }
        filter->setTolerance(tolerance);
        // The status is only recorded. A filter whose mode was refused still joins the pipeline,
        // so a test can check what reading through it returns.
        chain.modeStatus = filter->setAlphaMode(mode);
        chain.filter = filter;
        return filter;
    });
    return chain;
}

// Band b of every pixel of the first row.
std::vector<double> rowBand(NVIImageStage& stage, std::uint16_t band)
{
    std::unique_ptr<NVISceneBuffer> out;
    NVIScene scene(0, 0, stage.getWidth(), stage.getHeight(), 1.0);
    // A function that returns a value cannot use ASSERT, so a failed read is recorded and the loop
    // below skips a null buffer. The caller then gets an empty list, which differs from its
    // expected values too.
    EXPECT_EQ(test::readScene(stage, scene, out), NV_SUCCESS);
    std::vector<double> values;
    for (std::uint32_t c = 0; out && c < out->getNumCols(); ++c)
        values.push_back(test::sampleAt(*out, c, 0, band));
    return values;
}

// Reads the scene strip by strip with the strip height, into one buffer.
NVStatus readInStrips(NVIImageStage& stage, const NVIScene& scene, std::uint32_t stripHeight, NVISceneBuffer& out)
{
    // The strip height goes in before readBegin, and the loop asks the stage for its strips only
    // afterwards, so that count and strip scenes belong to the height under test.
    if (const NVStatus status = stage.setStripHeight(stripHeight))
        return status;
    if (const NVStatus status = stage.readBegin(out.getPixelProps(), scene))
        return status;
    NVStatus status = NV_SUCCESS;
    for (std::uint32_t i = 0; i < stage.getNumStrips() && status == NV_SUCCESS; ++i) {
        const NVIScene strip = stage.getStripScene(i);
        // The window is a view into the output buffer at the strip's offset within the scene. For
        // a scene starting at row 4, a strip starting at row 9 writes from row 5 of the buffer.
        NVISceneBuffer window(out, 0, static_cast<std::uint32_t>(strip.getUpperLeftRow() - scene.getUpperLeftRow()),
                              out.getNumCols(), static_cast<std::uint32_t>(strip.getNumRows()));
        status = stage.readStrip(window, strip);
    }
    // readEnd closes every read that readBegin opened, even after a strip failed. The strip's
    // error wins over the one from readEnd, as it came first.
    const NVStatus endStatus = stage.readEnd();
    return status != NV_SUCCESS ? status : endStatus;
}

} // namespace

TEST(NVIAddAlphaFilterTest, KeyColourModesMatchExactlyOrWithinTheTolerance)
{
    struct Case {
        const char* name;
        std::int32_t mode;
        NVIDataType type;
        std::vector<double> key;
        Pixels pixels;
        std::vector<double> alpha;
    };
    // A pixel is transparent only if all its bands match the key. With key 0 and tolerance 3,
    // (3,3,3) gives alpha 0, but (4,0,0) gives 255 because one band is 4 away. At key 254 the
    // upper limit would be 257, which wrapped to 8 bits would be 1 and shut out 255.
    const Case cases[] = {
        {"no-data exact", 3, NVI_UINT8, {0, 0, 0}, {{0, 0, 0}, {0, 0, 1}}, {0, 255}},
        {"tolerance 3", 9, NVI_UINT8, {0, 0, 0}, {{3, 3, 3}, {4, 0, 0}, {0, 0, 0}}, {0, 255, 0}},
        // The range is cut at the type's maximum, not wrapped.
        {"tolerance at the top", 9, NVI_UINT8, {254, 254, 254}, {{255, 255, 255}, {250, 254, 254}}, {0, 255}},
        {"16-bit tolerance", 9, NVI_UINT16, {1000, 1000, 1000}, {{1003, 997, 1000}, {1004, 1000, 1000}}, {0, 65535}},
        // Floating-point samples match exactly whatever the tolerance.
        {"float tolerance", 9, NVI_FLOAT32, {0.5, 0.5, 0.5}, {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.75}}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = sourceOf(NVI_CS_RGB, c.type, c.pixels);
        const NVIPixel noData = pixelOf(NVI_CS_RGB, c.type, c.key);
        ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
        // The tolerance is left at the helper's default of 3, which the expected alphas of the
        // mode 9 cases depend on.
        Chain chain = addAlphaOver(source, c.mode);
        ASSERT_EQ(chain.modeStatus, NV_SUCCESS);
        NVIImageStage& stage = chain.pipeline->last();
        EXPECT_EQ(stage.getColorSpace(), NVI_CS_RGB | NVI_CS_ALPHA);
        EXPECT_EQ(rowBand(stage, 3), c.alpha);
        // The colour bands must come through unchanged even where alpha is 0, so the expected blue
        // values are collected straight from the input table.
        EXPECT_EQ(rowBand(stage, 2), [&] {
            std::vector<double> blue;
            for (const auto& p : c.pixels)
                blue.push_back(p[2]);
            return blue;
        }());
        // The filter's no-data pixel is transparent; its range spans the type.
        ASSERT_NE(stage.getNoDataPixel(), nullptr);
        EXPECT_EQ(stage.getNoDataPixel()->getSample(3).getValueAsDouble(), 0.0);
        EXPECT_EQ(stage.getMaxDynamicRange().getSample(3).getValueAsDouble(), getDataTypeMaxValue(c.type));
        EXPECT_TRUE(stage.getModifications(chain.pipeline->wholeScene()) & NVI_MOD_INTERPRETED_ALPHA);
    }

    // The background pixel keys mode 4; a request of the alpha band alone
    // still reads the bands it needs.
    auto* source = sourceOf(NVI_CS_GRAYSCALE, NVI_UINT8, {{7}, {8}});
    // With 8 as the background, column 0 (value 7) must become opaque and column 1 (value 8)
    // transparent.
    const NVIPixel background = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {8});
    ASSERT_EQ(source->setBackgroundPixel(&background), NV_SUCCESS);
    Chain chain = addAlphaOver(source, 4);
    NVIImageStage& stage = chain.pipeline->last();
    // On a greyscale stage band 0 is the grey and band 1 the alpha. In the buffer of this one-band
    // request the alpha therefore sits at index 0.
    const std::uint16_t alphaOnly = 1;
    const NVIPixel request(stage.getPixelProps(), &alphaOnly, 1);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(stage, chain.pipeline->wholeScene(), out, &request), NV_SUCCESS);
    EXPECT_EQ(test::sampleAt(*out, 0, 0, 0), 255.0);
    EXPECT_EQ(test::sampleAt(*out, 1, 0, 0), 0.0);
}

// A NaN no-data value, GDAL's usual one for floating-point rasters, keys
// the NaN pixels (as mosaics and embedded images treat it); a pixel with a
// NaN in some bands only is not no-data.
TEST(NVIAddAlphaFilterTest, NaNNoDataKeysNaNPixels)
{
    // NaN is unequal to itself, so a plain comparison with the key would never match and every
    // pixel would come out opaque.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const NVIDataType type : {NVI_FLOAT32, NVI_FLOAT64}) {
        SCOPED_TRACE(type);
        auto* source = sourceOf(NVI_CS_RGB, type, {{nan, nan, nan}, {0.5, nan, nan}, {0.5, 0.5, 0.5}});
        const NVIPixel noData = pixelOf(NVI_CS_RGB, type, {nan, nan, nan});
        ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
        Chain chain = addAlphaOver(source, 3);
        ASSERT_EQ(chain.modeStatus, NV_SUCCESS);
        // Only the first pixel is NaN in all three bands and becomes 0. The second has 0.5 in its
        // first band, which is enough to keep it at the floating-point opaque value 1.
        EXPECT_EQ(rowBand(chain.pipeline->last(), 3), (std::vector<double>{0, 1, 1}));
    }
}

TEST(NVIAddAlphaFilterTest, ConstantRampAndFallbackModes)
{
    // Modes 0 and 12 are refused; a mode whose key is missing becomes 1.
    struct Case {
        std::int32_t mode;
        NVStatus status;
        std::int32_t effective;
        // A negative value marks a mode that is refused: no alpha exists to compare, and the read
        // itself has to fail.
        double alpha;
    };
    // The source has no no-data pixel, background or mask, so modes 3, 4, 5 and 8 succeed but
    // report mode 1 and give 255. Refused modes 0 and 12 are still reported as they were set, with
    // status 1.
    for (const Case& c : {Case{0, 1, 0, -1}, Case{12, 1, 12, -1}, Case{3, 0, 1, 255}, Case{4, 0, 1, 255},
                          Case{5, 0, 1, 255}, Case{8, 0, 1, 255}, Case{2, 0, 2, 0}, Case{1, 0, 1, 255}}) {
        SCOPED_TRACE(c.mode);
        Chain chain = addAlphaOver(sourceOf(NVI_CS_RGB, NVI_UINT8, {{1, 2, 3}}), c.mode);
        EXPECT_EQ(chain.modeStatus, c.status);
        EXPECT_EQ(chain.filter->getAlphaMode(), c.effective);
        NVIImageStage& stage = chain.pipeline->last();
        std::unique_ptr<NVISceneBuffer> out;
        const NVStatus read = test::readScene(stage, chain.pipeline->wholeScene(), out);
        if (c.alpha < 0) {
            EXPECT_EQ(read, NV_FAILURE);
            continue;
        }
        ASSERT_EQ(read, NV_SUCCESS);
        EXPECT_EQ(test::sampleAt(*out, 0, 0, 3), c.alpha);
        EXPECT_EQ(test::sampleAt(*out, 0, 0, 1), 2.0);
        const NVIModificationFlags flags = stage.getModifications(chain.pipeline->wholeScene());
        // The opaque flag follows the effective mode and not the requested one: mode 3 that fell
        // back to 1 carries it, mode 2 with its constant 0 does not.
        EXPECT_EQ((flags & NVI_MOD_OPAQUE_ALPHA) != 0, c.effective == 1);
    }

    // Mode 11: sample j of every row is 255 x j / W truncated.
    Pixels wide(256, {9.0});
    // The width W is 256, so column 1 gives 255/256, cut to 0, column 2 gives 510/256, cut to 1,
    // and column 255 gives 65025/256, cut to 254. The full 255 is not reached. Three rows show
    // that the ramp does not depend on the row.
    Chain ramp = addAlphaOver(sourceOf(NVI_CS_GRAYSCALE, NVI_UINT8, wide, 3), 11);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(ramp.pipeline->last(), ramp.pipeline->wholeScene(), out), NV_SUCCESS);
    for (std::uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(test::sampleAt(*out, 0, r, 1), 0.0);
        EXPECT_EQ(test::sampleAt(*out, 1, r, 1), 0.0);
        EXPECT_EQ(test::sampleAt(*out, 2, r, 1), 1.0);
        EXPECT_EQ(test::sampleAt(*out, 3, r, 1), 2.0);
        EXPECT_EQ(test::sampleAt(*out, 255, r, 1), 254.0);
    }
}

TEST(NVIAddAlphaFilterTest, MaskModesAndPassThrough)
{
    // Columns 2 and 3 are inside the mask.
    const Pixels pixels = {{10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}};
    for (const std::int32_t mode : {5, 6}) {
        SCOPED_TRACE(mode);
        auto* source = sourceOf<MaskedReader>(NVI_CS_MULTISPECTRAL, NVI_UINT16, pixels);
        const NVIPixel noData = pixelOf(NVI_CS_MULTISPECTRAL, NVI_UINT16, {7, 8});
        ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
        Chain chain = addAlphaOver(source, mode);
        // Makes sure the mask was found; without one, mode 5 would have fallen back to mode 1.
        ASSERT_EQ(chain.filter->getAlphaMode(), mode);
        NVIImageStage& stage = chain.pipeline->last();
        EXPECT_EQ(rowBand(stage, 2), (std::vector<double>{0, 0, 65535, 65535, 0}));
        // Both modes give the same alpha, but mode 6 also overwrites the colours outside the mask
        // with the no-data pixel, here 7 in band 0. Mode 5 leaves them as they were.
        const std::vector<double> first = mode == 6 ? std::vector<double>{7, 7, 30, 40, 7} : std::vector<double>{10, 20, 30, 40, 50};
        EXPECT_EQ(rowBand(stage, 0), first);
    }

    // A request without the alpha band gets exactly the source's samples.
    Chain chain = addAlphaOver(sourceOf(NVI_CS_RGB, NVI_UINT8, {{1, 2, 3}}), 2);
    NVIImageStage& stage = chain.pipeline->last();
    // Blue first, then red, so the output must be 3 and 1; a copy that ignored the requested order
    // would give 1 and 2.
    const std::vector<std::uint16_t> colours = {2, 0};
    const NVIPixel request(stage.getPixelProps(), colours.data(), 2);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(stage, chain.pipeline->wholeScene(), out, &request), NV_SUCCESS);
    EXPECT_EQ(test::sampleAt(*out, 0, 0, 0), 3.0);
    EXPECT_EQ(test::sampleAt(*out, 0, 0, 1), 1.0);

    // A source with alpha is left as it is, and the push helper adds
    // nothing then, nor for a request without alpha.
    auto* rgba = sourceOf(NVI_CS_RGB | NVI_CS_ALPHA, NVI_UINT8, {{1, 2, 3, 4}});
    test::TestPipeline pipeline(rgba);
    NVIImageStage* head = &pipeline.last();
    // The helper works on a head pointer that it may replace, so the test holds a reference of its
    // own beside the pipeline's and gives it back through head at the end.
    head->retain();
    EXPECT_EQ(pushAddAlphaFilter(head, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8), 3), NV_SUCCESS);
    EXPECT_EQ(head, rgba);
    head->release();
    auto* rgb = sourceOf(NVI_CS_RGB, NVI_UINT8, {{1, 2, 3}});
    test::TestPipeline plain(rgb);
    head = &plain.last();
    head->retain();
    EXPECT_EQ(pushAddAlphaFilter(head, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 3), NV_SUCCESS);
    EXPECT_EQ(head, rgb);
    // Same head, but now alpha is requested, so a filter is stacked. Its mode 3 finds no no-data
    // pixel and falls back to opaque, hence the 255 below.
    EXPECT_EQ(pushAddAlphaFilter(head, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8), 3), NV_SUCCESS);
    EXPECT_NE(head, rgb);
    EXPECT_EQ(rowBand(*head, 3), std::vector<double>{255});
    head->release();

    const auto without = makePixelWithoutAlpha(NVIPixel(NVI_CS_CMYK | NVI_CS_ALPHA, 5, NVI_UINT16));
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->getColorSpace(), NVI_CS_CMYK);
    EXPECT_EQ(without->getNumBands(), 4);
}

namespace {

// A picture over a key-coloured ground: a block of content with a key-coloured
// hole, an isolated content pixel, pixels near the key (inside, between and
// beyond half and twice the tolerance) and a ramp crossing the key.
constexpr std::uint32_t kWidth = 41;
constexpr std::uint32_t kHeight = 37;
const double kKey[3] = {100, 120, 140};

// The order of the checks matters: the single pixel and the hole must be caught before the wider
// areas they could fall into. The results are whole numbers from 0 to 255, so storing them as
// bytes loses nothing.
double pictureSample(std::uint16_t b, std::uint32_t c, std::uint32_t r)
{
    const double key = kKey[b];
    if (c == 30 && r == 5)
        return 250; // isolated opaque pixel
    if (c >= 5 && c <= 20 && r >= 8 && r <= 25) {
        if (c == 12 && r == 15)
            return key; // isolated hole
        return (c * 13 + r * 7 + b * 50) % 256;
    }
    // The offset runs from -10 to 10, so with the tolerance of 8 these border rows hold pixels on
    // both sides of the limit.
    if (r == 0 || r == kHeight - 1)
        return key + double((c * 3 + b) % 21) - 10; // the first and last rows hover around the key
    // The offset runs from -20 to 20 and so passes 4, 8 and 16, which are half, once and twice the
    // tolerance used below.
    if (c > 24 && r > 20)
        return key + double((c + r * 5 + b * 3) % 41) - 20;
    return key;
}

} // namespace

TEST(NVIAddAlphaFilterTest, EdgeAwareAlphaMatchesTheNumpyReferenceAtAnyStripHeightAndScene)
{
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::string dir = std::string(NV_TEST_BINARY_DIR) + "/tmp-edge-alpha-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        // Samples go through unsigned char: a double above 127 turned straight
        // into a (signed) char is undefined, and optimised builds do clip it.
        std::ofstream raw(dir + "/in.raw", std::ios::binary);
        // Samples are written row by row with the three bands of a pixel side by side. The
        // enclosing block closes the file, and so flushes it, before the script reads it.
        for (std::uint32_t r = 0; r < kHeight; ++r)
            for (std::uint32_t c = 0; c < kWidth; ++c)
                for (std::uint16_t b = 0; b < 3; ++b)
                    raw.put(static_cast<char>(static_cast<unsigned char>(pictureSample(b, c, r))));
    }
    // The command below spells out the band count, the key and this tolerance as text, so a change
    // to kKey or to this value has to be made there too.
    const double tolerance = 8;
    const std::string command = "/usr/bin/python3 '" +
                                (std::filesystem::path(NV_TEST_FIXTURES).parent_path() / "filters" /
                                 "edge_alpha_reference.py")
                                    .string() +
                                "' '" + dir + "/in.raw' " + std::to_string(kWidth) + " " +
                                std::to_string(kHeight) + " 3 100,120,140 8 100,120,140 '" + dir + "/alpha.raw'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<unsigned char> expected(kWidth * kHeight);
    std::ifstream(dir + "/alpha.raw", std::ios::binary).read(reinterpret_cast<char*>(expected.data()), expected.size());
    // Both files are in memory or no longer needed by now. If the script fails, the ASSERT above
    // returns first and the folder stays.
    std::filesystem::remove_all(dir);
    // The cases the clean-up exists for.
    EXPECT_EQ(expected[5 * kWidth + 30], 0) << "isolated opaque pixel";
    // Checks the reference itself: if the script did not fill the hole, agreement with the filter
    // would prove little. The index is row times width plus column, here 15 * 41 + 12 = 627.
    EXPECT_EQ(expected[15 * kWidth + 12], 255) << "isolated hole";

    auto* source = new test::TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), pictureSample);
    const NVIPixel noData = pixelOf(NVI_CS_RGB, NVI_UINT8, {kKey[0], kKey[1], kKey[2]});
    ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
    Chain chain = addAlphaOver(source, 7, tolerance);
    ASSERT_EQ(chain.modeStatus, NV_SUCCESS);
    NVIImageStage& stage = chain.pipeline->last();

    struct Scene {
        std::uint32_t x, y, w, h, stripHeight;
    };
    // Alpha near a seam depends on neighbouring pixels, so strips of 16, 1 and 7 rows must all
    // give the same picture. The smaller scenes start inside the image or cover only its last or
    // first row, where neighbours lie outside the scene or do not exist.
    for (const Scene& s : {Scene{0, 0, kWidth, kHeight, 16}, Scene{0, 0, kWidth, kHeight, 1},
                           Scene{0, 0, kWidth, kHeight, 7}, Scene{3, 4, 30, 22, 5}, Scene{10, 36, 20, 1, 16},
                           Scene{0, 0, kWidth, 1, 16}}) {
        SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y) + " strips of " + std::to_string(s.stripHeight));
        NVISceneBuffer out(stage.getPixelProps(), s.w, s.h);
        ASSERT_EQ(readInStrips(stage, NVIScene(s.x, s.y, s.w, s.h, 1.0), s.stripHeight, out), NV_SUCCESS);
        std::size_t differences = 0;
        for (std::uint32_t r = 0; r < s.h; ++r)
            for (std::uint32_t c = 0; c < s.w; ++c) {
                // Buffer positions are relative to the scene and the reference covers the whole
                // picture. For the scene at (3, 4), the first pixel is compared with entry 4 * 41
                // + 3 = 167.
                differences += test::sampleAt(out, c, r, 3) != expected[(s.y + r) * kWidth + s.x + c];
                differences += test::sampleAt(out, c, r, 0) != pictureSample(0, s.x + c, s.y + r);
            }
        EXPECT_EQ(differences, 0u);
    }
}
