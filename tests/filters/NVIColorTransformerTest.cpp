/*
 * Checks a filter that converts the colour bands of its input stage to another colour space and
 * passes alpha and extra bands along. Sources are built from small tables of pixels, one per
 * column, and readAll returns the output in the same shape, so expected values can be written next
 * to their inputs. The transformer is used in two ways: initialize takes an exact target and
 * reports pairs it cannot convert, while pushColorTransformer takes only a colour space, works out
 * the alpha itself and leaves the head alone if it cannot help.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/NVIColorTransformer.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

constexpr NVIColorSpace kAlpha = NVI_CS_ALPHA;

// A source whose pixel at column c is pixels[c], in every row.
test::TestImageReader* sourceOf(NVIColorSpace colorSpace, NVIDataType type,
                                const std::vector<std::vector<double>>& pixels)
{
    // The first pixel sets the band count, so the table must not be empty and its other pixels
    // need at least as many values, since the lookup below is unchecked.
    const auto bands = static_cast<std::uint16_t>(pixels.at(0).size());
    // The lambda holds its own copy of the table, because callers pass temporaries that are gone
    // by the time the pixels are read.
    return new test::TestImageReader(static_cast<std::uint32_t>(pixels.size()), 2, NVIPixel(colorSpace, bands, type),
                                     [pixels](std::uint16_t b, std::uint32_t c, std::uint32_t) { return pixels[c][b]; });
}

struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    NVStatus status = NV_FAILURE;
};

Chain transformerOver(test::TestImageReader* source, NVIColorSpace colorSpace, std::uint16_t bands)
{
    Chain chain;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    // The target takes its data type from the source, as the tests convert colours but not sample
    // types.
    const NVIPixel target(colorSpace, bands, source->getDataType());
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIColorTransformer* transformer = NVIColorTransformer::create();
        chain.status = transformer->initialize(&previous, target);
        if (chain.status != NV_SUCCESS) {
            transformer->release();
            return nullptr;
        }
        return transformer;
    });
    return chain;
}

// Returns values indexed by column and then band. Only row 0 is read back, which is enough because
// the source repeats its pixels in every row.
std::vector<std::vector<double>> readAll(NVIImageStage& stage, const NVIScene& scene, const NVIPixel* request = nullptr)
{
    std::unique_ptr<NVISceneBuffer> out;
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // recorded here and the missing buffer is handled below.
    EXPECT_EQ(test::readScene(stage, scene, out, request), NV_SUCCESS);
    std::vector<std::vector<double>> pixels;
    if (!out)
        return pixels;
    for (std::uint32_t c = 0; c < out->getNumCols(); ++c) {
        std::vector<double> pixel;
        for (std::uint16_t b = 0; b < out->getNumBands(); ++b)
            pixel.push_back(test::sampleAt(*out, c, 0, b));
        pixels.push_back(pixel);
    }
    return pixels;
}

} // namespace

TEST(NVIColorTransformerTest, FormulasGiveTheDocumentedValues)
{
    using Pixels = std::vector<std::vector<double>>;
    struct Case {
        const char* name;
        NVIColorSpace from;
        NVIColorSpace to;
        NVIDataType type;
        Pixels in;
        Pixels out;
    };
    // Red to grey is 0.3 * 255 = 76.5, stored as 77, so integer results are rounded and not cut
    // off. For CMYK, black is what the largest colour lacks: {100, 150, 200} gives 255 - 200 = 55,
    // and the inks are the distances to 200, so 100, 50 and 0. Full black ink alone leaves a
    // quarter of the range in RGB: 63.75 becomes 64 in 8 bits, 16383.75 becomes 16384 in 16 bits,
    // and a float stays 0.25.
    const Case cases[] = {
        {"rgb to grey", NVI_CS_RGB, NVI_CS_GRAYSCALE, NVI_UINT8, {{255, 0, 0}, {255, 255, 255}, {10, 20, 30}}, {{77}, {255}, {18}}},
        {"rgb to cmyk", NVI_CS_RGB, NVI_CS_CMYK, NVI_UINT8, {{255, 0, 0}, {0, 0, 0}, {100, 150, 200}},
         {{0, 255, 255, 0}, {0, 0, 0, 255}, {100, 50, 0, 55}}},
        {"cmyk to rgb", NVI_CS_CMYK, NVI_CS_RGB, NVI_UINT8, {{0, 0, 0, 255}, {255, 0, 0, 0}, {100, 50, 0, 50}},
         {{64, 64, 64}, {64, 255, 255}, {152, 185, 218}}},
        // Full ink would be -127: it is black, not a wrapped mid-grey.
        {"cmyk to grey", NVI_CS_CMYK, NVI_CS_GRAYSCALE, NVI_UINT8, {{0, 0, 0, 0}, {255, 255, 255, 255}}, {{255}, {0}}},
        {"grey to cmyk", NVI_CS_GRAYSCALE, NVI_CS_CMYK, NVI_UINT8, {{200}}, {{0, 0, 0, 55}}},
        {"grey to rgb", NVI_CS_GRAYSCALE, NVI_CS_RGB, NVI_UINT16, {{40000}}, {{40000, 40000, 40000}}},
        {"cmyk to rgbk", NVI_CS_CMYK, NVI_CS_RGBK, NVI_UINT8, {{100, 50, 20, 50}}, {{180, 205, 220, 20}}},
        {"16-bit cmyk to rgb", NVI_CS_CMYK, NVI_CS_RGB, NVI_UINT16, {{0, 0, 0, 65535}}, {{16384, 16384, 16384}}},
        // Floating-point samples span 0 to 1 and are not rounded.
        {"float rgb to grey", NVI_CS_RGB, NVI_CS_GRAYSCALE, NVI_FLOAT32, {{1.0, 0.5, 0.0}}, {{0.6f * 0.5f + 0.3f * 1.0f}}},
        {"float cmyk to rgb", NVI_CS_CMYK, NVI_CS_RGB, NVI_FLOAT32, {{0, 0, 0, 1}}, {{0.25, 0.25, 0.25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bands = static_cast<std::uint16_t>(c.out[0].size());
        Chain chain = transformerOver(sourceOf(c.from, c.type, c.in), c.to, bands);
        ASSERT_EQ(chain.status, NV_SUCCESS);
        NVIImageStage& stage = chain.pipeline->last();
        EXPECT_EQ(stage.getColorSpace(), c.to);
        EXPECT_EQ(stage.getDataType(), c.type);
        const Pixels out = readAll(stage, chain.pipeline->wholeScene());
        // The sizes must agree before the loops index both tables.
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i].size(), c.out[i].size());
            // Values are compared in single precision with a small tolerance, which suits the
            // float cases and still tells neighbouring 16-bit integers apart.
            for (std::size_t b = 0; b < out[i].size(); ++b)
                EXPECT_FLOAT_EQ(out[i][b], c.out[i][b]) << "pixel " << i << " band " << b;
        }
    }
}

TEST(NVIColorTransformerTest, AlphaAndExtraBandsFollowTheColourBands)
{
    // CMYK + alpha to RGB + alpha: the alpha leaves the temporary buffer.
    Chain chain = transformerOver(
        sourceOf(NVI_CS_CMYK | kAlpha, NVI_UINT8, {{0, 0, 0, 255, 17}, {100, 50, 0, 50, 200}}), NVI_CS_RGB | kAlpha, 4);
    ASSERT_EQ(chain.status, NV_SUCCESS);
    NVIImageStage& stage = chain.pipeline->last();
    const NVIScene scene = chain.pipeline->wholeScene();
    EXPECT_TRUE(stage.getModifications(scene) & NVI_MOD_TRANSFORMED_COLORSPACE);
    // Alpha moves from band 4 of the source to band 3 of the output and keeps its value, while the
    // four inks before it become three colours.
    EXPECT_EQ(readAll(stage, scene), (std::vector<std::vector<double>>{{64, 64, 64, 17}, {152, 185, 218, 200}}));

    struct Request {
        std::vector<std::uint16_t> bands;
        std::vector<std::vector<double>> expected;
    };
    // Partial requests still convert all colours, unrequested ones into scratch.
    const Request requests[] = {
        {{1}, {{64}, {185}}},
        {{3}, {{17}, {200}}},
        {{3, 0}, {{17, 64}, {200, 152}}},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.bands.size());
        // Requests use output band numbers and their order decides the order of the result: {3, 0}
        // gives alpha and then red, so the first pixel reads {17, 64}.
        const NVIPixel request(stage.getPixelProps(), r.bands.data(), static_cast<std::uint16_t>(r.bands.size()));
        EXPECT_EQ(readAll(stage, scene, &request), r.expected);
    }
    // Band 1 appears twice, which this filter refuses, whereas the band select filter accepts
    // repeats in a request.
    const std::vector<std::uint16_t> duplicate = {0, 1, 2, 1};
    const NVIPixel request(stage.getPixelProps(), duplicate.data(), 4);
    // The buffer fits the scene of two columns and two rows, which leaves the repeated band as the
    // reason for the refusal.
    NVISceneBuffer buffer(request, 2, 2);
    EXPECT_EQ(stage.read(buffer, scene), 50239u);

    // Grey plus two extra (multispectral-like) bands to RGB plus the same extras.
    Chain extras = transformerOver(sourceOf(NVI_CS_GRAYSCALE, NVI_UINT8, {{9, 1, 2}}), NVI_CS_RGB, 5);
    ASSERT_EQ(extras.status, NV_SUCCESS);
    // The target's five bands are three colours plus the source's two extras. Grey 9 is repeated
    // for each colour, and 1 and 2 follow unchanged.
    EXPECT_EQ(readAll(extras.pipeline->last(), extras.pipeline->wholeScene()),
              (std::vector<std::vector<double>>{{9, 9, 9, 1, 2}}));
}

TEST(NVIColorTransformerTest, PassThroughHidesTheProfileAndUnsupportedPairsAreRefused)
{
    auto* source = sourceOf(NVI_CS_RGB, NVI_UINT8, {{1, 2, 3}});
    // Source and target spaces are equal, so the filter passes pixels through and must not report
    // a colour change.
    Chain same = transformerOver(source, NVI_CS_RGB, 3);
    ASSERT_EQ(same.status, NV_SUCCESS);
    NVIImageStage& stage = same.pipeline->last();
    EXPECT_FALSE(stage.getModifications(same.pipeline->wholeScene()) & NVI_MOD_TRANSFORMED_COLORSPACE);
    EXPECT_FALSE(stage.hasMetadataBlob("iccprofile"));
    std::unique_ptr<NVIOStreamInf> blob;
    // Asking for a blob that is not there succeeds and leaves the pointer null, so callers have to
    // test the pointer and not just the status.
    EXPECT_EQ(stage.getMetadataBlob("iccprofile", blob), NV_SUCCESS);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(readAll(stage, same.pipeline->wholeScene()), (std::vector<std::vector<double>>{{1, 2, 3}}));

    struct Case {
        const char* name;
        NVIColorSpace from;
        std::uint16_t bands;
        NVIDataType type;
        NVIColorSpace to;
    };
    const Case refused[] = {
        {"signed 16-bit", NVI_CS_RGB, 3, NVI_SINT16, NVI_CS_GRAYSCALE},
        {"multispectral", NVI_CS_MULTISPECTRAL, 3, NVI_UINT8, NVI_CS_RGB},
        {"from rgbk", NVI_CS_RGBK, 4, NVI_UINT8, NVI_CS_RGB},
        {"to cmy", NVI_CS_RGB, 3, NVI_UINT8, NVI_CS_CMY},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        test::TestPipeline pipeline(new test::TestImageReader(2, 2, NVIPixel(c.from, c.bands, c.type)));
        NVIColorTransformer* transformer = NVIColorTransformer::create();
        // The band count is derived from the target space, so the target is consistent in itself
        // and the pair or data type is what gets refused.
        EXPECT_EQ(transformer->initialize(&pipeline.last(), NVIPixel(c.to, getNumBandsOfColorSpace(c.to), c.type)),
                  50202u);
        transformer->release();
        NVIImageStage* head = &pipeline.last();
        // The push may replace head, so the test holds a reference of its own beside the
        // pipeline's and gives it up at the end of the loop.
        head->retain();
        NVIImageStage* before = head;
        // A pair that initialize refuses is not an error here: the push succeeds and changes
        // nothing. Callers have to look at the head's colour space to learn whether a conversion
        // took place.
        EXPECT_EQ(pushColorTransformer(head, c.to), NV_SUCCESS);
        EXPECT_EQ(head, before);
        head->release();
    }
}

TEST(NVIColorTransformerTest, PushKeepsAlphaAndConvertsBackgroundAndRanges)
{
    // One red pixel with an alpha of 99, a value the colour formulas would not produce, so alpha
    // is easy to recognise in the output.
    auto* source = sourceOf(NVI_CS_RGB | kAlpha, NVI_UINT8, {{255, 0, 0, 99}});
    NVIPixel background(NVI_CS_RGB | kAlpha, 4, NVI_UINT8);
    background.setBandValues<std::uint8_t>(std::vector<std::uint8_t>{0, 0, 0, 255}.data());
    ASSERT_EQ(source->setBackgroundPixel(&background), NV_SUCCESS);
    NVIMetadataDatabase records;
    const std::uint8_t profileByte = 1;
    // A single byte is enough, since only the presence of the record is checked after the push.
    ASSERT_EQ(records.setVectorByTag(NVI_METADATA_UINT8, 500, &profileByte, 1), NV_SUCCESS);
    ASSERT_EQ(source->setMetadata(records), NV_SUCCESS);
    test::TestPipeline pipeline(source);
    NVIImageStage* head = &pipeline.last();
    head->retain();
    ASSERT_EQ(pushColorTransformer(head, NVI_CS_CMYK), NV_SUCCESS);
    ASSERT_NE(head, source);
    // The push was asked for plain CMYK but adds the alpha of the head, which makes four inks and
    // one alpha band.
    EXPECT_EQ(head->getColorSpace(), NVI_CS_CMYK | kAlpha);
    EXPECT_EQ(head->getNumBands(), 5);
    EXPECT_FALSE(head->getMetadata().hasRecordByTag(500));
    ASSERT_NE(head->getBackgroundPixel(), nullptr);
    // The black background becomes full black ink in band 3, with its alpha now in band 4.
    EXPECT_EQ(head->getBackgroundPixel()->getSample(3).getValueAsDouble(), 255.0);
    EXPECT_EQ(head->getMaxDynamicRange().getSample(4).getValueAsDouble(), 255.0);
    // The scene is spelled out to match the source of one column and two rows. The push changed
    // only the local head, so the read has to go through head and not through the pipeline's last
    // stage.
    NVIScene scene(0, 0, 1, 2, 1.0);
    EXPECT_EQ(readAll(*head, scene), (std::vector<std::vector<double>>{{0, 255, 255, 0, 99}}));
    // Balances the retain above, although head now points to the transformer and no longer to the
    // source.
    head->release();
}
