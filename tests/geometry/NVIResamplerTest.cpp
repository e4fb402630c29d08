/*
 * Checks the nearest (1), bilinear (2) and bicubic (3) kernels that makeResampler hands out, on
 * small grids whose results can be worked out by hand. A grid of samples is copied into a scene
 * buffer, resampled over inclusive rectangles and read back as a grid; positions are a start and a
 * step in source pixels. Resampling from two buffers is held to the result of resampling the same
 * rows from one. Further checks cover the source region a kernel needs and the arguments it
 * refuses. The tests share helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "geometry/BiCubic.h"
#include "FakeSource.h"
#include "geometry/NVIResampler.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

// Indexed [row][column], the reverse of the (column, row, band) order that getSampleAddr takes.
template <class T>
using Grid = std::vector<std::vector<T>>;

// The first row sets the buffer's width, so there must be at least one row and no later row may be
// longer than it.
template <class T>
std::unique_ptr<NVISceneBuffer> makeBuffer(const Grid<T>& rows, std::uint16_t bands = 1) {
    auto result = std::make_unique<NVISceneBuffer>(NVIPixel(NVI_CS_MULTISPECTRAL, bands, dataTypeOfSample<T>()),
                                                   rows[0].size(), rows.size());
    NVISceneBuffer& buf = *result;
    for (std::uint16_t b = 0; b < bands; ++b)
        for (std::uint32_t r = 0; r < rows.size(); ++r)
            for (std::uint32_t c = 0; c < rows[r].size(); ++c) {
                // Each band is the first one shifted by its index, so a kernel that mixed up bands
                // would give values that are off by one.
                const T v = static_cast<T>(rows[r][c] + b);
                // Copying the bytes puts no demand on the alignment or declared type of the sample
                // address.
                std::memcpy(buf.getSampleAddr(c, r, b), &v, sizeof v);
            }
    return result;
}

// T must be the sample type the buffer was made with, since exactly sizeof(T) bytes are taken from
// each sample address.
template <class T>
Grid<T> contents(const NVISceneBuffer& buf, std::uint16_t band = 0) {
    Grid<T> out(buf.getNumRows(), std::vector<T>(buf.getNumCols()));
    for (std::uint32_t r = 0; r < buf.getNumRows(); ++r)
        for (std::uint32_t c = 0; c < buf.getNumCols(); ++c)
            std::memcpy(&out[r][c], buf.getSampleAddr(c, r, band), sizeof(T));
    return out;
}

// The last two members are the last column and row, not a size: a 4 x 4 buffer gives {0, 0, 3, 3}.
NVIGeomRect wholeOf(const NVISceneBuffer& buf) {
    return NVIGeomRect{0, 0, std::int32_t(buf.getNumCols()) - 1, std::int32_t(buf.getNumRows()) - 1};
}

// Resamples the whole source into a new cols x rows buffer.
template <class T>
Grid<T> run(std::int32_t method, const Grid<T>& source, std::uint32_t cols, std::uint32_t rows, double xStart,
            double yStart, double xStep, double yStep, bool centerSampling = false) {
    auto resampler = makeResampler(dataTypeOfSample<T>(), method, centerSampling);
    EXPECT_TRUE(resampler);
    const auto srcBuffer = makeBuffer(source);
    const NVISceneBuffer& src = *srcBuffer;
    // The destination takes the source's pixel layout because resample refuses buffers whose
    // sample types differ.
    NVISceneBuffer dst(src.getPixelProps(), cols, rows);
    EXPECT_EQ(resampler->resample(dst, wholeOf(dst), src, wholeOf(src), xStart, yStart, xStep, yStep), NV_SUCCESS);
    return contents<T>(dst);
}

TEST(Resampler, FactoryMakesTheThreeKernelsForTheEightTypesOnly) {
    for (NVIDataType type = 1; type <= 8; ++type) {
        for (std::int32_t method = 1; method <= 3; ++method) {
            auto r = makeResampler(type, method, true);
            ASSERT_TRUE(r) << type << " " << method;
            EXPECT_TRUE(r->getCenterSampling());
        }
    }
    EXPECT_FALSE(makeResampler(NVI_UINT8, 0, false));
    EXPECT_FALSE(makeResampler(NVI_UINT8, 4, false));
    EXPECT_FALSE(makeResampler(0, 1, false));
    EXPECT_FALSE(makeResampler(9, 2, false));

    // Offsets of the first and last source rows a kernel reads, counted from the row its position
    // falls in. Bicubic with -1 and 2 reads four rows, bilinear two and nearest one. Callers that
    // hold only part of the source size their row windows from these numbers.
    const struct {
        std::int32_t method, before, after;
    } kernels[] = {{1, 0, 0}, {2, 0, 1}, {3, -1, 2}};
    for (const auto& k : kernels) {
        auto r = makeResampler(NVI_UINT16, k.method, false);
        EXPECT_EQ(r->getRowsBefore(), k.before);
        EXPECT_EQ(r->getRowsAfter(), k.after);
    }
}

TEST(Resampler, BicubicClampsIntoTheTypeRange) {
    EXPECT_EQ((BiCubic<std::int8_t, double>(false).getMinValue()), -128.0);
    EXPECT_EQ((BiCubic<std::uint32_t, double>(false).getMaxValue()), 4294967295.0);
    // The lower bound for floating types is the most negative finite value, not the smallest
    // positive one that std::numeric_limits calls min().
    EXPECT_EQ((BiCubic<float, double>(false).getMinValue()), -3.4028234663852886e38);
    EXPECT_EQ((BiCubic<double, double>(false).getMaxValue()), 1.7976931348623157e308);
}

TEST(Resampler, BilinearTruncatesIntegersAndRoundsFloat) {
    // 10 to 11 at fx = 0.99 is 10.99: stored as 10, not rounded to 11.
    EXPECT_EQ(run<std::uint8_t>(2, {{10, 11}}, 1, 1, 0.99, 0.0, 1.0, 1.0)[0][0], 10);
    // Truncation goes towards zero for negative values too.
    EXPECT_EQ(run<std::int16_t>(2, {{-10, -11}}, 1, 1, 0.99, 0.0, 1.0, 1.0)[0][0], -10);
    EXPECT_FLOAT_EQ(run<float>(2, {{10.0f, 11.0f}}, 1, 1, 0.99, 0.0, 1.0, 1.0)[0][0], 10.99f);
    // Vertical interpolation weighs the row below by fy.
    EXPECT_EQ(run<std::uint8_t>(2, {{0}, {200}}, 1, 1, 0.0, 0.25, 1.0, 1.0)[0][0], 50);
    // Bilinear over a 2 x 2 square at its centre.
    EXPECT_DOUBLE_EQ(run<double>(2, {{0, 10}, {20, 30}}, 1, 1, 0.5, 0.5, 1.0, 1.0)[0][0], 15.0);
}

TEST(Resampler, BicubicOvershootIsClampedForIntegersButNotForFloat) {
    // Between two 255s next to a step from 0 the a = -1 kernel overshoots:
    // 255 + 255 t (1 - t)^2 at t = 1/3 is 292.78; between two 0s before a
    // step to 255 it undershoots: -255 t^2 (1 - t).
    const double t = 1.0 / 3.0;
    // Position 1 + t lies between samples 1 and 2. The 0 at sample 0 has weight -t (1 - t)^2 =
    // -0.148, and since the weights add up to 1 the three 255s together weigh 1.148.
    EXPECT_EQ(run<std::uint8_t>(3, {{0, 255, 255, 255}}, 1, 1, 1.0 + t, 0.0, 1.0, 1.0)[0][0], 255);
    // The unclamped value is about -18.9, which an 8-bit unsigned sample cannot hold.
    EXPECT_EQ(run<std::uint8_t>(3, {{0, 0, 0, 255}}, 1, 1, 1.0 + t, 0.0, 1.0, 1.0)[0][0], 0);
    const float over = run<float>(3, {{0, 255, 255, 255}}, 1, 1, 1.0 + t, 0.0, 1.0, 1.0)[0][0];
    const float under = run<float>(3, {{0, 0, 0, 255}}, 1, 1, 1.0 + t, 0.0, 1.0, 1.0)[0][0];
    EXPECT_NEAR(over, 255.0 + 255.0 * t * (1 - t) * (1 - t), 1e-3);
    EXPECT_NEAR(under, -255.0 * t * t * (1 - t), 1e-3);
    // The kernel interpolates: at whole positions it returns the samples.
    EXPECT_EQ(run<std::int32_t>(3, {{5, -7, 9, 1000}}, 4, 1, 0.0, 0.0, 1.0, 1.0)[0],
              (std::vector<std::int32_t>{5, -7, 9, 1000}));
    // Midway along a straight ramp the kernel is exact.
    EXPECT_DOUBLE_EQ(run<double>(3, {{0, 10, 20, 30}}, 1, 1, 1.5, 0.0, 1.0, 1.0)[0][0], 15.0);
}

TEST(Resampler, NearestRoundsPositionsAndCentersSamples) {
    const Grid<std::uint16_t> source = {{0, 1, 2, 3, 4, 5, 6, 7}};
    // A position exactly halfway goes to the higher column.
    EXPECT_EQ(run<std::uint16_t>(1, source, 1, 1, 2.5, 0.0, 1.0, 1.0)[0][0], 3);
    EXPECT_EQ(run<std::uint16_t>(1, source, 1, 1, 2.49, 0.0, 1.0, 1.0)[0][0], 2);
    // With center sampling at step 2 the first column samples xStart + 0.5.
    EXPECT_EQ(run<std::uint16_t>(1, source, 4, 1, 0.0, 0.0, 2.0, 2.0, true)[0],
              (std::vector<std::uint16_t>{1, 3, 5, 7}));
    // Without centering the positions are 0, 2, 4 and 6; with it they are 0.5, 2.5, 4.5 and 6.5,
    // each of which rounds up.
    EXPECT_EQ(run<std::uint16_t>(1, source, 4, 1, 0.0, 0.0, 2.0, 2.0, false)[0],
              (std::vector<std::uint16_t>{0, 2, 4, 6}));
    // Bits are copied: a NaN payload survives.
    const float nan = std::nanf("7");
    // The bytes are compared because a NaN is not equal even to itself.
    const float copied = run<float>(1, {{1.0f, nan}}, 1, 1, 1.0, 0.0, 1.0, 1.0)[0][0];
    EXPECT_EQ(std::memcmp(&copied, &nan, sizeof nan), 0);
}

TEST(Resampler, EdgesRepeatTheFirstAndLastRowsAndColumns) {
    const Grid<std::uint8_t> source = {{10, 20, 30}, {40, 50, 60}};
    for (std::int32_t method = 1; method <= 3; ++method) {
        // Wider than the source at step 1: the last columns repeat column 2.
        const auto wide = run<std::uint8_t>(method, source, 6, 1, 0.0, 0.0, 1.0, 1.0);
        EXPECT_EQ(wide[0], (std::vector<std::uint8_t>{10, 20, 30, 30, 30, 30})) << method;
        // Rows past the last source row read the last row.
        const auto low = run<std::uint8_t>(method, source, 3, 3, 0.0, 1.0, 1.0, 5.0);
        // The positions are rows 1, 6 and 11, while the last source row is 1.
        for (const auto& row : low)
            EXPECT_EQ(row, (std::vector<std::uint8_t>{40, 50, 60})) << method;
        // Positions before the first row and column read the first ones; no
        // position reaches before them.
        const auto high = run<std::uint8_t>(method, source, 1, 1, -7.0, -9.0, 1.0, 1.0);
        EXPECT_EQ(high[0][0], 10) << method;
    }
}

// The five rows sample y = -0.5, -0.1, 0.3, 0.7 and 1.1. Every row a kernel asks for is held to
// the only one there is, so blending equal values must return them unchanged.
TEST(Resampler, SingleRowSourceFeedsEveryKernelRow) {
    const Grid<std::int16_t> source = {{-100, 0, 100, 300}};
    for (std::int32_t method = 1; method <= 3; ++method) {
        const auto out = run<std::int16_t>(method, source, 4, 5, 0.0, -0.5, 1.0, 0.4);
        for (const auto& row : out)
            EXPECT_EQ(row, source[0]) << method;
    }
}

// The same rows once in one buffer, once split into two; any kernel, any
// type, any steps must give the same destination.
template <class T>
void checkTwoBuffersEqualStacked(std::int32_t method, std::uint32_t split, double yStart, double yStep) {
    // Seeding from the arguments makes a failing case repeatable.
    std::mt19937 rng(method * 131 + split);
    std::uniform_real_distribution<double> dist(-50.0, 200.0);
    Grid<T> all(11, std::vector<T>(7));
    // Signed and floating types get values from -50 to 200. Unsigned types take the absolute
    // value, because converting a negative double to an unsigned type is undefined.
    for (auto& row : all)
        for (auto& v : row)
            v = static_cast<T>(std::is_signed_v<T> ? dist(rng) : std::fabs(dist(rng)));
    // The split must lie between 1 and 10, so that both parts of the 11 rows have at least one row
    // to set their width.
    const Grid<T> top(all.begin(), all.begin() + split);
    const Grid<T> bottom(all.begin() + split, all.end());
    const auto stackedBuffer = makeBuffer(all, 2), upper = makeBuffer(top, 2), lower = makeBuffer(bottom, 2);
    const NVISceneBuffer& stacked = *stackedBuffer;
    auto resampler = makeResampler(dataTypeOfSample<T>(), method, true);
    NVISceneBuffer one(stacked.getPixelProps(), 9, 20), two(stacked.getPixelProps(), 9, 20);
    // Columns 1 to 7 and rows 2 to 17 of a 9 x 20 destination leave a margin on all four sides,
    // where a stray write would show.
    const NVIGeomRect dstRect{1, 2, 7, 17};
    ASSERT_EQ(resampler->resample(one, dstRect, stacked, wholeOf(stacked), 0.3, yStart, 0.9, yStep), NV_SUCCESS);
    // The source rectangle counts rows through both buffers as if the lower one followed the
    // upper: with a split of 4, row 4 is the lower buffer's row 0.
    ASSERT_EQ(resampler->resampleTwoBuffers(two, dstRect, *upper, *lower, wholeOf(stacked), 0.3, yStart, 0.9, yStep),
              NV_SUCCESS);
    for (std::uint16_t b = 0; b < 2; ++b) {
        const Grid<T> a = contents<T>(one, b), c = contents<T>(two, b);
        EXPECT_EQ(a, c) << method << " split " << split << " band " << b;
        // Row 0 lies above the rectangle, which begins at row 2, so it must still hold zeros.
        EXPECT_EQ(a[0], std::vector<T>(9)) << "outside the rectangle nothing is written";
    }
}

TEST(Resampler, TwoBuffersEqualAStackedCopy) {
    // Splits of 1 and 10 leave a single row in the upper or the lower buffer, so a bicubic window
    // of four rows has to cross the seam next to an edge of the source.
    for (std::int32_t method = 1; method <= 3; ++method)
        for (std::uint32_t split : {1u, 4u, 10u}) {
            checkTwoBuffersEqualStacked<std::uint8_t>(method, split, -0.5, 0.61);
            checkTwoBuffersEqualStacked<std::int32_t>(method, split, 0.2, 0.7);
            checkTwoBuffersEqualStacked<float>(method, split, 1.0, 0.5);
        }
}

TEST(Resampler, PositionsAdvanceByRepeatedAddition) {
    // 0.1 added ten times is not 1.0 but just below: the eleventh column
    // stays in source column 0 for bilinear, where 10 * 0.1 would reach 1.0.
    Grid<double> source = {{0.0, 1000.0}};
    const auto out = run<double>(2, source, 11, 1, 0.0, 0.0, 0.1, 1.0);
    double x = 0.0;
    for (int i = 0; i < 10; ++i)
        x += 0.1;
    // Confirms the premise in double arithmetic before the result is compared with it.
    EXPECT_LT(x, 1.0);
    EXPECT_DOUBLE_EQ(out[0][10], 1000.0 * x);
}

TEST(Resampler, SourceSceneIsWidenedByTheKernelAndClippedToTheSource) {
    geometry_test::StageRef source(geometry_test::FakeSource::create(100, 50, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8),
                                                   [](double, double, std::uint16_t, double) { return 0.0; }));
    auto bicubic = makeResampler(NVI_UINT8, 3, true);
    // The 20 columns from 10.5 end at 30.5 and so touch columns 10 to 30. One more before and two
    // after give 9 to 32, which is 24 columns; the rows go the same way from 3 to 13 to 2 to 15,
    // which is 14.
    EXPECT_EQ(bicubic->getSourceScene(*source.stage, NVIScene(10.5, 3.2, 20, 10, 1.0)), NVIScene(9, 2, 24, 14, 1.0));
    // Widening would reach past column 99 and row 49, the last of the 100 x 50 source, so only the
    // column and row before the scene are added: 94 to 99 and 44 to 49.
    EXPECT_EQ(bicubic->getSourceScene(*source.stage, NVIScene(95, 45, 5, 5, 1.0)), NVIScene(94, 44, 6, 6, 1.0));
    auto nearest = makeResampler(NVI_UINT8, 1, true);
    EXPECT_EQ(nearest->getSourceScene(*source.stage, NVIScene(10.5, 3.2, 20, 10, 1.0)),
              NVIScene(10, 3, 21, 11, 1.0));
}

TEST(Resampler, RefusesRectanglesOutsideTheirBuffers) {
    auto r = makeResampler(NVI_UINT8, 2, false);
    NVISceneBuffer src(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 4);
    NVISceneBuffer dst(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 4);
    NVISceneBuffer wide(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16), 4, 4);
    // Right edge 4 is one past the last column of a buffer 4 wide, as edges are inclusive.
    EXPECT_EQ(r->resample(dst, {0, 0, 4, 3}, src, {0, 0, 3, 3}, 0, 0, 1, 1), NVI_INVALID_ARGUMENT);
    EXPECT_EQ(r->resample(dst, {0, 0, 3, 3}, src, {-1, 0, 3, 3}, 0, 0, 1, 1), NVI_INVALID_ARGUMENT);
    // Two buffers of 4 rows make rows 0 to 7, so a bottom edge of 8 is refused, while 7 is
    // accepted below.
    EXPECT_EQ(r->resampleTwoBuffers(dst, {0, 0, 3, 3}, src, src, {0, 0, 3, 8}, 0, 0, 1, 1), NVI_INVALID_ARGUMENT);
    EXPECT_EQ(r->resample(wide, {0, 0, 3, 3}, src, {0, 0, 3, 3}, 0, 0, 1, 1), NVI_INVALID_ARGUMENT);
    EXPECT_EQ(r->resampleTwoBuffers(dst, {0, 0, 3, 3}, src, src, {0, 0, 3, 7}, 0, 0, 1, 1), NV_SUCCESS);
}

} // namespace
} // namespace Norvane
