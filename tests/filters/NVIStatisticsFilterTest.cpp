/*
 * Checks the per-band statistics and the derived minimum and maximum pixels of a statistics filter
 * against values worked out by hand. Each test builds a two-row synthetic image, places the filter
 * behind it in a pipeline, pulls the whole scene through and then looks at the results. The scene
 * has to be read first, because the filter gathers its figures from the pixels that pass through
 * it. Every column counts twice, once per row, which explains the pixel counts expected below.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVISceneBuffer.h"
#include "filters/NVIStatisticsFilter.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// A source whose band b holds values[b][col] on every row, read whole
// through a statistics filter.
struct Measured {
    Measured(NVIColorSpace colorSpace, NVIDataType type, std::vector<std::vector<double>> values,
             const NVIPixel* noData = nullptr)
    {
        const auto bands = static_cast<std::uint16_t>(values.size());
        // The image is two rows high, so four columns give eight pixels. The value table is
        // captured by copy because the source calls the function later, during reads.
        auto* source = new test::TestImageReader(static_cast<std::uint32_t>(values[0].size()), 2,
                                                 NVIPixel(colorSpace, bands, type),
                                                 [values](std::uint16_t b, std::uint32_t c, std::uint32_t) {
                                                     return values[b][c];
                                                 });
        // The no-data pixel is set before the pipeline is built, so the filter already finds it on
        // the source when it initializes.
        if (noData) {
            EXPECT_EQ(source->setNoDataPixel(noData), NV_SUCCESS);
        }
        pipeline = std::make_unique<test::TestPipeline>(source);
        EXPECT_TRUE(pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
            filter = NVIStatisticsFilter::create();
            // A filter that fails to initialize is released here and the member set back to null,
            // so the push fails and no stale pointer stays behind.
            if (filter->initialize(&previous) != NV_SUCCESS) {
                filter->release();
                return filter = nullptr;
            }
            return filter;
        }));
    }
    void read()
    {
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*filter, pipeline->wholeScene(), buffer), NV_SUCCESS);
        // Results are fetched after the scene has been read; until then the four pointers are null
        // and the count is zero.
        filter->getResults(minimum, maximum, mean, stdev, count);
    }
    std::unique_ptr<test::TestPipeline> pipeline;
    NVIStatisticsFilter* filter = nullptr;
    const double *minimum = nullptr, *maximum = nullptr, *mean = nullptr, *stdev = nullptr;
    std::uint64_t count = 0;
};

// Two reads of eight pixels must give a count of 8, not 16, so a new pass starts from zero. The
// deviations from 25 are 15, 5, 5 and 15; their squares average 125, whose root is 11.1803.
// Dividing by n - 1 would give a larger figure.
TEST(NVIStatisticsFilter, PopulationStatisticsTwiceReadGiveTheSecondPassAlone)
{
    Measured m(NVI_CS_GRAYSCALE, NVI_UINT8, {{10, 20, 30, 40}});
    m.read();
    m.read();
    EXPECT_EQ(m.count, 8u);
    EXPECT_EQ(m.mean[0], 25.0);
    EXPECT_DOUBLE_EQ(m.stdev[0], 11.180339887498949);
    EXPECT_EQ(m.minimum[0], 10.0);
    EXPECT_EQ(m.maximum[0], 40.0);
}

// Column 0 is (0, 50, 100) and matches the no-data pixel in band 0 alone, yet it is dropped from
// all three bands: the minimum of band 1 is 60, not 50.
TEST(NVIStatisticsFilter, NoDataInAnyBandLeavesThePixelOut)
{
    NVIPixel noData(NVI_CS_RGB, 3, NVI_UINT8);  // (0, 0, 0)
    Measured m(NVI_CS_RGB, NVI_UINT8, {{0, 10}, {50, 60}, {100, 110}}, &noData);
    m.read();
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.minimum[1], 60.0);
    EXPECT_EQ(m.mean[2], 110.0);

    // Band 0 is zero in both columns, so no pixel is left. The mean is then NaN, and the range
    // keeps its inverted start values, minimum above maximum.
    Measured all(NVI_CS_RGB, NVI_UINT8, {{0, 0}, {1, 2}, {3, 4}}, &noData);
    all.read();
    EXPECT_EQ(all.count, 0u);
    EXPECT_TRUE(std::isnan(all.mean[0]));
    EXPECT_EQ(all.minimum[1], DBL_MAX);
    EXPECT_EQ(all.maximum[1], -DBL_MAX);
}

// Of the alphas 126, 127 and 255 the first falls below the middle, leaving two columns, four
// pixels and a mean of (2 + 3) / 2. The alpha mean also skips that pixel, (127 + 255) / 2 = 191,
// although the alpha minimum still includes it.
TEST(NVIStatisticsFilter, AlphaBelowTheMiddleIsLeftOutOfTheColourBands)
{
    Measured m(NVI_CS_RGB | NVI_CS_ALPHA, NVI_UINT8, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {126, 127, 255}});
    m.read();
    EXPECT_EQ(m.count, 4u);
    EXPECT_EQ(m.minimum[0], 2.0);
    EXPECT_EQ(m.mean[0], 2.5);
    // The alpha band's range covers every pixel.
    EXPECT_EQ(m.minimum[3], 126.0);
    EXPECT_EQ(m.maximum[3], 255.0);
    EXPECT_EQ(m.mean[3], 191.0);
}

struct MinMax {
    std::vector<double> lo, hi;
};

MinMax minMax(NVIColorSpace colorSpace, NVIDataType type, std::vector<std::vector<double>> values, bool roundUp,
              std::uint16_t numShared)
{
    Measured m(colorSpace, type, values);
    m.read();
    const auto bands = static_cast<std::uint16_t>(values.size());
    NVIPixel lo(colorSpace, bands, type);
    NVIPixel hi(colorSpace, bands, type);
    m.filter->makeMinMaxPixels(lo, hi, roundUp, numShared);
    MinMax result;
    // Samples are turned into doubles so that one table can hold cases of different data types.
    for (std::uint16_t b = 0; b < bands; ++b) {
        result.lo.push_back(lo.getSample(b).getValueAsDouble());
        result.hi.push_back(hi.getSample(b).getValueAsDouble());
    }
    return result;
}

TEST(NVIStatisticsFilter, MinMaxPixels)
{
    const NVIColorSpace rgba = NVI_CS_RGB | NVI_CS_ALPHA;
    struct Case {
        const char* name;
        NVIColorSpace colorSpace;
        NVIDataType type;
        std::vector<std::vector<double>> values;
        bool roundUp;
        std::uint16_t numShared;
        std::vector<double> lo, hi;
    };
    // An alpha band's low stays 0 even where the smallest alpha is 255. Rounding up lifts the high
    // to the next 2^n - 1, 1000 to 1023 and 4000 to 4095, and drops the low to 0. In the last case
    // column 0 is transparent, so the shared range comes from 200, 180 and 250 alone.
    const std::vector<Case> cases = {
        {"opaque alpha", rgba, NVI_UINT8, {{1}, {2}, {3}, {255}}, false, 0, {1, 2, 3, 0}, {1, 2, 3, 255}},
        // Below the middle the colour bands see nothing: an empty range reads
        // as the type's maximum .. minimum.
        {"transparent alpha", rgba, NVI_UINT8, {{1}, {2}, {3}, {0}}, false, 0, {255, 255, 255, 0}, {0, 0, 0, 255}},
        {"partial alpha", rgba, NVI_UINT8, {{1}, {2}, {3}, {100}}, false, 0, {255, 255, 255, 0}, {0, 0, 0, 100}},
        {"round up", NVI_CS_RGB, NVI_UINT16, {{7, 1000}, {9, 4000}, {0, 0}}, true, 0, {0, 0, 0}, {1023, 4095, 0}},
        {"no round up when signed", NVI_CS_RGB, NVI_SINT16, {{7, 1000}, {9, 4000}, {0, 0}}, true, 0, {7, 9, 0},
         {1000, 4000, 0}},
        {"shared", NVI_CS_RGB, NVI_UINT8, {{10, 200}, {5, 180}, {20, 250}}, false, 3, {5, 5, 5}, {250, 250, 250}},
        {"alpha never shared", rgba, NVI_UINT8, {{10, 200}, {5, 180}, {20, 250}, {0, 255}}, false, 4,
         {180, 180, 180, 0}, {250, 250, 250, 255}},
    };
    for (const Case& c : cases) {
        const MinMax result = minMax(c.colorSpace, c.type, c.values, c.roundUp, c.numShared);
        EXPECT_EQ(result.lo, c.lo) << c.name;
        EXPECT_EQ(result.hi, c.hi) << c.name;
    }
}

} // namespace
