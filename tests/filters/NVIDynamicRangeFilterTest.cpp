/*
 * Checks a stage that maps samples linearly from a source range to an output range and may change
 * their type. One helper builds a small in-memory image from a list of values, another puts the
 * filter behind it in a test pipeline and keeps the status of initialize, and the tests read the
 * scene back through the pipeline's last stage. With null source bounds the range reported by the
 * source applies. Results are rounded to the nearest integer and held within the output range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/NVIDynamicRangeFilter.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// The band count is the number of values, so the list must fit the colour space: one value for
// grayscale, three for RGB.
NVIPixel pixelOf(NVIColorSpace colorSpace, NVIDataType type, const std::vector<double>& values)
{
    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(values.size()), type);
    for (std::uint16_t b = 0; b < values.size(); ++b)
        pixel.getSample(b).setValueFromDouble(values[b]);
    return pixel;
}

// A source whose samples come from a table of values along each row.
test::TestImageReader* tableSource(NVIDataType type, std::uint16_t bands, std::vector<double> values)
{
    // The image has two identical rows and one column per value. With three bands, a table value
    // of 50 gives the samples 50, 51 and 52.
    const NVIColorSpace cs = bands == 1 ? NVI_CS_GRAYSCALE : NVI_CS_RGB;
    const auto width = static_cast<std::uint32_t>(values.size());
    // The lambda holds its own copy of the values because the reader calls it after this function
    // has returned.
    return new test::TestImageReader(width, 2, NVIPixel(cs, bands, type),
                                     [values](std::uint16_t band, std::uint32_t col, std::uint32_t) {
                                         return band == 0 ? values[col] : values[col] + band;
                                     });
}

struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    // Stays null when initialize fails. Otherwise it points to the stage handed to the pipeline,
    // which the tests do not release themselves.
    NVIDynamicRangeFilter* filter = nullptr;
    // Starts as a failure, so a chain whose stage was never set up cannot pass for a good one.
    NVStatus status = NV_FAILURE;
};

// The output bounds are often temporaries of the calling statement and are gone when a test reads
// the scene, so the filter cannot rely on these pointers after initialize.
Chain makeChain(test::TestImageReader* source, const NVIPixel* sourceMin, const NVIPixel* sourceMax,
                const NVIPixel& outputMin, const NVIPixel& outputMax)
{
    Chain chain;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIDynamicRangeFilter* filter = NVIDynamicRangeFilter::create();
        chain.status = filter->initialize(&previous, sourceMin, sourceMax, &outputMin, &outputMax);
        if (chain.status != NV_SUCCESS) {
            // A filter that failed to initialize does not enter the pipeline, so it has to be
            // released here.
            filter->release();
            return nullptr;
        }
        chain.filter = filter;
        return filter;
    });
    return chain;
}

} // namespace

TEST(NVIDynamicRangeFilterTest, TwelveBitSourceToEightBitOutput)
{
    auto* source = tableSource(NVI_UINT16, 1, {0, 2048, 4095, 5000, 65535, 1});
    // The chain below gets null source bounds, so this 0..4095 is the range that is stretched to
    // 0..255, not the full 16-bit range.
    ASSERT_EQ(NV_SUCCESS, source->setDynamicRange(pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {0}),
                                                  pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {4095})));
    const NVIPixel noData = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {0});
    ASSERT_EQ(NV_SUCCESS, source->setNoDataPixel(&noData));
    const NVIPixel background = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {4095});
    ASSERT_EQ(NV_SUCCESS, source->setBackgroundPixel(&background));

    Chain chain = makeChain(source, nullptr, nullptr, pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {0}),
                            pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {255}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    NVIImageStage& filter = chain.pipeline->last();
    EXPECT_EQ(NVI_UINT8, filter.getDataType());
    EXPECT_EQ(0.0, filter.getMinDynamicRange().getSample(0).getValueAsDouble());
    EXPECT_EQ(255.0, filter.getMaxDynamicRange().getSample(0).getValueAsDouble());
    // Special pixels go through the same mapping as samples: no-data 0 stays 0 and background 4095
    // becomes 255.
    ASSERT_NE(nullptr, filter.getNoDataPixel());
    EXPECT_EQ(0.0, filter.getNoDataPixel()->getSample(0).getValueAsDouble());
    ASSERT_NE(nullptr, filter.getBackgroundPixel());
    EXPECT_EQ(255.0, filter.getBackgroundPixel()->getSample(0).getValueAsDouble());
    const NVIScene scene = chain.pipeline->wholeScene();
    // Bits the source already reports are masked out, which leaves those the filter adds.
    EXPECT_EQ(NVI_MOD_CHANGED_DATATYPE | NVI_MOD_ALTERED_COLOR,
              filter.getModifications(scene) & ~source->getModifications(scene));

    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(filter, scene, out));
    // 2048 * 255 / 4095 is 127.5 and a little more, so it rounds to 128. 5000 and 65535 lie above
    // the source range and stop at 255, and 1 gives 0.06, hence 0.
    const double expected[] = {0, 128, 255, 255, 255, 0};
    for (std::uint32_t c = 0; c < 6; ++c)
        EXPECT_EQ(expected[c], test::sampleAt(*out, c, 1, 0)) << c;
}

TEST(NVIDynamicRangeFilterTest, DegenerateSourceRangeMeansTheWholeType)
{
    auto* source = tableSource(NVI_UINT16, 1, {0, 32768, 65535});
    // A range of 100..100 has no width to divide by, so 0..65535 is used instead: 32768 * 255 /
    // 65535 is just over 127.5 and becomes 128.
    const NVIPixel flat = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {100});
    Chain chain = makeChain(source, &flat, &flat, pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {0}),
                            pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {255}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), out));
    EXPECT_EQ(0.0, test::sampleAt(*out, 0, 0, 0));
    EXPECT_EQ(128.0, test::sampleAt(*out, 1, 0, 0));
    EXPECT_EQ(255.0, test::sampleAt(*out, 2, 0, 0));
}

TEST(NVIDynamicRangeFilterTest, UnchangedRangesPassStripsThrough)
{
    auto* source = tableSource(NVI_UINT16, 1, {0, 7, 65535});
    // Type and bounds equal those of the source, so the filter has nothing to convert and must not
    // report any modification of its own.
    Chain chain = makeChain(source, nullptr, nullptr, pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {0}),
                            pixelOf(NVI_CS_GRAYSCALE, NVI_UINT16, {65535}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    const NVIScene scene = chain.pipeline->wholeScene();
    EXPECT_EQ(source->getModifications(scene), chain.pipeline->last().getModifications(scene));
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(chain.pipeline->last(), scene, out));
    EXPECT_EQ(7.0, test::sampleAt(*out, 1, 0, 0));
    EXPECT_EQ(65535.0, test::sampleAt(*out, 2, 1, 0));
}

TEST(NVIDynamicRangeFilterTest, BandSubsetsUseEachBandsOwnBounds)
{
    // Band b holds value + b; band 2's range is 0..1000, band 0's 0..100.
    auto* source = tableSource(NVI_UINT16, 3, {50, 98});
    const NVIPixel inMin = pixelOf(NVI_CS_RGB, NVI_UINT16, {0, 0, 0});
    const NVIPixel inMax = pixelOf(NVI_CS_RGB, NVI_UINT16, {100, 500, 1000});
    Chain chain = makeChain(source, &inMin, &inMax, pixelOf(NVI_CS_RGB, NVI_UINT8, {0, 0, 0}),
                            pixelOf(NVI_CS_RGB, NVI_UINT8, {200, 200, 200}));
    ASSERT_EQ(NV_SUCCESS, chain.status);
    // Output band 0 is image band 2 and output band 1 is image band 0. Bounds picked by output
    // position would turn the first sample, 52, into 104 instead of 10.
    const std::uint16_t positions[] = {2, 0};
    const NVIPixel subset(chain.pipeline->last().getPixelProps(), positions, 2);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(NV_SUCCESS, test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), out, &subset));
    EXPECT_EQ(10.0, test::sampleAt(*out, 0, 0, 0));  // (50 + 2) * 200 / 1000 = 10.4
    EXPECT_EQ(100.0, test::sampleAt(*out, 0, 0, 1)); // 50 * 200 / 100
    EXPECT_EQ(20.0, test::sampleAt(*out, 1, 0, 0));  // (98 + 2) * 200 / 1000
    EXPECT_EQ(196.0, test::sampleAt(*out, 1, 0, 1));
}

TEST(NVIDynamicRangeFilterTest, RefusedRangesAndTypes)
{
    const NVIPixel u8Min = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {0});
    const NVIPixel u8Max = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {255});
    const NVIPixel u8Flat = pixelOf(NVI_CS_GRAYSCALE, NVI_UINT8, {9});
    // An output range of 9..9 is refused, although a flat source range is accepted.
    EXPECT_EQ(50217u, makeChain(tableSource(NVI_UINT16, 1, {1}), nullptr, nullptr, u8Flat, u8Flat).status);
    // 32-bit integers are refused on both sides, with one status for the source type and another
    // for the output type.
    EXPECT_EQ(50201u, makeChain(tableSource(NVI_UINT32, 1, {1}), nullptr, nullptr, u8Min, u8Max).status);
    EXPECT_EQ(50204u, makeChain(tableSource(NVI_UINT16, 1, {1}), nullptr, nullptr,
                                pixelOf(NVI_CS_GRAYSCALE, NVI_UINT32, {0}), pixelOf(NVI_CS_GRAYSCALE, NVI_UINT32, {9}))
                          .status);
    // Range pixels with fewer bands than the source are refused, not read past.
    EXPECT_EQ(50018u, makeChain(tableSource(NVI_UINT16, 3, {1}), nullptr, nullptr, u8Min, u8Max).status);
}
