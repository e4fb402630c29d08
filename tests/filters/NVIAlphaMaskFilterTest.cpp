/*
 * Checks the filter that turns an alpha band into masked pixels: where alpha is too low the
 * colours are replaced by a fill, and the alpha band is dropped from the output. alphaSource makes
 * a two-row image with one column per alpha value, maskOver stacks the filter on it, and the tests
 * compare what is read from the last stage with the formula of the source. Band subsets, flags,
 * error codes and the helper that pushes the filter only when alpha gets lost are checked too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/NVIAlphaMaskFilter.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

constexpr NVIColorSpace kRGBA = NVI_CS_RGB | NVI_CS_ALPHA;

NVIPixel pixelOf(NVIColorSpace colorSpace, NVIDataType type, const std::vector<double>& values)
{
    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(values.size()), type);
    for (std::uint16_t b = 0; b < values.size(); ++b)
        pixel.getSample(b).setValueFromDouble(values[b]);
    return pixel;
}

// Colour band b of column c is 10 * b + c + 1; the last band is the column's
// alpha from the table.
test::TestImageReader* alphaSource(const NVIPixel& props, std::vector<double> alphas)
{
    // Alpha is taken to be the last band whatever the number of colours, so the pixel layouts
    // passed in must end with it.
    const std::uint16_t alphaBand = static_cast<std::uint16_t>(props.getNumBands() - 1);
    return new test::TestImageReader(static_cast<std::uint32_t>(alphas.size()), 2, props,
                                     [alphas, alphaBand](std::uint16_t band, std::uint32_t col, std::uint32_t) {
                                         // Colour values start at 1 and are never 0, so a 0 in the
                                         // output can only come from masking. Band 2 of column 1,
                                         // for example, is 20 + 1 + 1 = 22.
                                         return band == alphaBand ? alphas[col] : 10.0 * band + col + 1;
                                     });
}

struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    NVStatus status = NV_FAILURE;
};

// Any no-data pixel has to be on the source before this call, since the filter is initialized
// here. The status is kept in the chain, because push itself only sees a null stage on failure.
Chain maskOver(test::TestImageReader* source, const NVIPixel* fill = nullptr)
{
    Chain chain;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIAlphaMaskFilter* filter = NVIAlphaMaskFilter::create();
        chain.status = filter->initialize(&previous, fill);
        if (chain.status != NV_SUCCESS) {
            filter->release();
            return nullptr;
        }
        return filter;
    });
    return chain;
}

} // namespace

TEST(NVIAlphaMaskFilterTest, AlphaBelowTheMiddleOfTheTypeMasksThePixel)
{
    struct Case {
        NVIDataType type;
        double transparent; // the type's minimum
        double lastMasked;
        double firstKept;
        double opaque; // the type's maximum
    };
    // The limit is the middle of the type's range, cut to a whole number for integers: 255 / 2
    // gives 127, so 126 is masked and 127 kept. For signed 8-bit, (-128 + 127) / 2 gives 0, so -1
    // is masked and 0 kept. Floating-point alpha runs from 0 to 1 and splits at 0.5.
    const Case cases[] = {
        {NVI_UINT8, 0, 126, 127, 255},
        {NVI_UINT16, 0, 32766, 32767, 65535},
        {NVI_UINT32, 0, 2147483646.0, 2147483647.0, 4294967295.0},
        {NVI_SINT8, -128, -1, 0, 127},
        {NVI_SINT16, -32768, -1, 0, 32767},
        {NVI_SINT32, -2147483648.0, -1, 0, 2147483647.0},
        {NVI_FLOAT32, 0.0, 0.4999, 0.5, 1.0},
        {NVI_FLOAT64, 0.0, 0.4999, 0.5, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Chain chain = maskOver(alphaSource(NVIPixel(kRGBA, 4, c.type), {c.transparent, c.lastMasked, c.firstKept, c.opaque}));
        ASSERT_EQ(NV_SUCCESS, chain.status);
        NVIImageStage& filter = chain.pipeline->last();
        EXPECT_EQ(3, filter.getNumBands());
        EXPECT_FALSE(filter.getPixelProps().hasAlpha());
        EXPECT_EQ(NVI_CS_RGB, filter.getColorSpace());
        EXPECT_EQ(c.type, filter.getDataType());
        std::unique_ptr<NVISceneBuffer> out;
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, chain.pipeline->wholeScene(), out));
        ASSERT_EQ(3, out->getNumBands());
        for (std::uint32_t row = 0; row < 2; ++row) {
            for (std::uint16_t b = 0; b < 3; ++b) {
                // Neither a fill nor a no-data pixel was given, so masked pixels become 0. Columns
                // 0 and 1 held 10 * b + 1 and 10 * b + 2 in the source.
                EXPECT_EQ(0.0, test::sampleAt(*out, 0, row, b));
                EXPECT_EQ(0.0, test::sampleAt(*out, 1, row, b));
                EXPECT_EQ(10.0 * b + 3, test::sampleAt(*out, 2, row, b));
                EXPECT_EQ(10.0 * b + 4, test::sampleAt(*out, 3, row, b));
            }
        }
    }
}

TEST(NVIAlphaMaskFilterTest, MaskedPixelsTakeTheFillElseTheSourceNoData)
{
    // Given a fill pixel, it is background and no-data pixel both.
    {
        // The fill may carry an alpha value; it is dropped, and the pixels the filter reports have
        // three bands like its output.
        const NVIPixel fill = pixelOf(kRGBA, NVI_UINT8, {200, 201, 202, 255});
        Chain chain = maskOver(alphaSource(NVIPixel(kRGBA, 4, NVI_UINT8), {0, 255}), &fill);
        ASSERT_EQ(NV_SUCCESS, chain.status);
        NVIImageStage& filter = chain.pipeline->last();
        ASSERT_NE(nullptr, filter.getNoDataPixel());
        ASSERT_NE(nullptr, filter.getBackgroundPixel());
        EXPECT_EQ(pixelOf(NVI_CS_RGB, NVI_UINT8, {200, 201, 202}), *filter.getNoDataPixel());
        EXPECT_EQ(*filter.getNoDataPixel(), *filter.getBackgroundPixel());
        std::unique_ptr<NVISceneBuffer> out;
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, chain.pipeline->wholeScene(), out));
        for (std::uint16_t b = 0; b < 3; ++b) {
            // Column 0 has alpha 0 and takes the fill, 200 to 202 by band, while column 1 with
            // alpha 255 keeps its own 10 * b + 2.
            EXPECT_EQ(200.0 + b, test::sampleAt(*out, 0, 1, b));
            EXPECT_EQ(10.0 * b + 2, test::sampleAt(*out, 1, 1, b));
        }
    }
    // Without one, the source's no-data pixel, reduced to the colour bands.
    {
        auto* source = alphaSource(NVIPixel(kRGBA, 4, NVI_UINT16), {0, 65535});
        const NVIPixel noData = pixelOf(kRGBA, NVI_UINT16, {7, 8, 9, 0});
        ASSERT_EQ(NV_SUCCESS, source->setNoDataPixel(&noData));
        Chain chain = maskOver(source);
        ASSERT_EQ(NV_SUCCESS, chain.status);
        NVIImageStage& filter = chain.pipeline->last();
        // A no-data pixel taken from the source fills the masked pixels but is not reported as a
        // background, unlike a fill that was passed in.
        EXPECT_EQ(nullptr, filter.getBackgroundPixel());
        ASSERT_NE(nullptr, filter.getNoDataPixel());
        EXPECT_EQ(3, filter.getNoDataPixel()->getNumBands());
        // The dynamic ranges have to lose their alpha entry as well, or their band count would no
        // longer fit the three-band output.
        EXPECT_EQ(3, filter.getMinDynamicRange().getNumBands());
        EXPECT_EQ(3, filter.getMaxDynamicRange().getNumBands());
        std::unique_ptr<NVISceneBuffer> out;
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, chain.pipeline->wholeScene(), out));
        for (std::uint16_t b = 0; b < 3; ++b) {
            EXPECT_EQ(7.0 + b, test::sampleAt(*out, 0, 0, b));
            EXPECT_EQ(10.0 * b + 2, test::sampleAt(*out, 1, 0, b));
        }
    }
}

TEST(NVIAlphaMaskFilterTest, ReadsOfABandSubsetMapEachBandToItsSource)
{
    Chain chain = maskOver(alphaSource(NVIPixel(kRGBA, 4, NVI_UINT8), {0, 255}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    NVIImageStage& filter = chain.pipeline->last();
    // Alpha is not among the requested bands, yet the filter still needs it to decide which pixels
    // to mask. The order is reversed so that a mix-up of source and output bands shows: column 1
    // must give 22 and then 2.
    const std::uint16_t bands[] = {2, 0};
    const NVIPixel subset(filter.getPixelProps(), bands, 2);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(filter, chain.pipeline->wholeScene(), out, &subset));
    EXPECT_EQ(0.0, test::sampleAt(*out, 0, 0, 0));
    EXPECT_EQ(0.0, test::sampleAt(*out, 0, 0, 1));
    EXPECT_EQ(22.0, test::sampleAt(*out, 1, 0, 0));
    EXPECT_EQ(2.0, test::sampleAt(*out, 1, 0, 1));
}

TEST(NVIAlphaMaskFilterTest, AlphaOfAnotherTypeIsReadInItsOwnType)
{
    // 8-bit colour with 16-bit alpha: no common type, so alpha below 1 masks.
    const NVISample samples[] = {NVISample(0, NVI_COLOR_RED, NVI_UINT8), NVISample(1, NVI_COLOR_GREEN, NVI_UINT8),
                                 NVISample(2, NVI_COLOR_BLUE, NVI_UINT8), NVISample(3, NVI_COLOR_ALPHA, NVI_UINT16)};
    // An alpha of 1 lies far below the 16-bit middle of 32767 and would be masked if all bands
    // were 16-bit. Here it must be kept, and only the 0 in the first column is masked.
    Chain chain = maskOver(alphaSource(NVIPixel(samples, 4, kRGBA), {0, 1, 65535}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), out));
    EXPECT_EQ(0.0, test::sampleAt(*out, 0, 0, 1));
    EXPECT_EQ(12.0, test::sampleAt(*out, 1, 0, 1));
    EXPECT_EQ(13.0, test::sampleAt(*out, 2, 0, 1));
}

TEST(NVIAlphaMaskFilterTest, ModificationsAndPassThrough)
{
    {
        auto* source = alphaSource(NVIPixel(kRGBA, 4, NVI_UINT8), {0});
        Chain chain = maskOver(source);
        ASSERT_EQ(NV_SUCCESS, chain.status);
        const NVIScene scene = chain.pipeline->wholeScene();
        // The source's flags pass through except for the opaque-alpha flag, which cannot hold once
        // alpha is gone; the masked and interpreted-alpha flags are added.
        EXPECT_EQ((source->getModifications(scene) & ~NVI_MOD_OPAQUE_ALPHA) | NVI_MOD_MASKED | NVI_MOD_INTERPRETED_ALPHA,
                  chain.pipeline->last().getModifications(scene));
    }
    // A source without alpha: props, modifications and pixels are its own.
    {
        auto* source = new test::TestImageReader(3, 2, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        Chain chain = maskOver(source);
        ASSERT_EQ(NV_SUCCESS, chain.status);
        NVIImageStage& filter = chain.pipeline->last();
        const NVIScene scene = chain.pipeline->wholeScene();
        EXPECT_EQ(source->getPixelProps(), filter.getPixelProps());
        EXPECT_EQ(source->getModifications(scene), filter.getModifications(scene));
        std::unique_ptr<NVISceneBuffer> out;
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, scene, out));
        // The two calls order their arguments differently: the source takes band, column, row,
        // while sampleAt takes column, row, band. Both name band 2 at column 1, row 1.
        EXPECT_EQ(source->sample(2, 1, 1), test::sampleAt(*out, 1, 1, 2));
    }
}

TEST(NVIAlphaMaskFilterTest, FailuresOfTheSourceAndOfTheSetUp)
{
    auto* source = alphaSource(NVIPixel(kRGBA, 4, NVI_UINT8), {0, 255});
    // The failure is tied to reading the first strip, so setting up the filter still succeeds and
    // the source's code 50300 must reach the caller unchanged.
    source->failStrip(0, 50300);
    Chain chain = maskOver(source);
    ASSERT_EQ(NV_SUCCESS, chain.status);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(50300, test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), out));

    NVIAlphaMaskFilter* filter = NVIAlphaMaskFilter::create();
    ASSERT_NE(nullptr, filter);
    // A failed initialize does not free the filter, so the caller still has to release it.
    EXPECT_EQ(NV_NULL_POINTER, filter->initialize(nullptr, nullptr));
    filter->release();
}

TEST(PushAlphaMaskFilterTest, AddsTheFilterOnlyWhenAlphaIsDropped)
{
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    const NVIPixel rgba(kRGBA, 4, NVI_UINT8);
    struct Case {
        // The cases refer to the two pixels above without copying them, so those must outlive the
        // loop.
        const NVIPixel& head;
        const NVIPixel& requested;
        bool adds;
    };
    // The filter is added only if the head has alpha and the request does not. With alpha on both
    // sides or on neither, head must still be the source itself.
    for (const Case& c : {Case{rgba, rgb, true}, Case{rgba, rgba, false}, Case{rgb, rgb, false}}) {
        // No TestPipeline owns this reader, so its one reference belongs to the test and moves
        // along with head if a filter is stacked on top.
        NVIImageStage* source = new test::TestImageReader(2, 2, c.head);
        NVIImageStage* head = source;
        ASSERT_EQ(NV_SUCCESS, pushAlphaMaskFilter(head, c.requested, nullptr));
        EXPECT_EQ(c.adds, head != source);
        if (c.adds) {
            EXPECT_EQ(source, head->getPreviousStage());
            EXPECT_EQ(rgb, head->getPixelProps());
        }
        head->release(); // the whole chain
    }
}
