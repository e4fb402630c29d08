/*
 * Checks how one scene buffer is merged into another and which pixels the run-length masks select.
 * Small helpers write typed samples into buffers, build no-data pixels and unfold mask rows into
 * one flag per column, which the tests compare with hand-worked expectations. Fixed cases cover
 * alpha thresholds, the exact and tolerant methods, refusals, scene masks, NaN and replacement
 * values. A randomised test at the end restates the decision rules for single pixels and demands
 * the same mask. The tests rely on freshly built buffers reading as zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "pipeline/NVIMaskSource.h"
#include "TestMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

constexpr NVIColorSpace kGrayAlpha = NVI_CS_GRAYSCALE | NVI_CS_ALPHA;
constexpr NVIColorSpace kRGBA = NVI_CS_RGB | NVI_CS_ALPHA;

// The argument serves only to pick the overload, so callers pass T(). The match must be exact: a
// plain int would convert equally well to several of these and fail to compile.
NVIDataType dataTypeOf(std::uint8_t) { return NVI_UINT8; }
NVIDataType dataTypeOf(std::int8_t) { return NVI_SINT8; }
NVIDataType dataTypeOf(std::uint16_t) { return NVI_UINT16; }
NVIDataType dataTypeOf(std::int16_t) { return NVI_SINT16; }
NVIDataType dataTypeOf(float) { return NVI_FLOAT32; }
NVIDataType dataTypeOf(double) { return NVI_FLOAT64; }

// Returns a reference into the buffer, so the same helper both reads and writes a sample. The cast
// is unchecked: T has to be the type the band was created with, and column, row and band come in
// that order.
template <class T>
T& at(NVISceneBuffer& buf, std::uint32_t c, std::uint32_t r, std::uint16_t b) {
    return *static_cast<T*>(buf.getSampleAddr(c, r, b));
}

// Row 0 of a buffer, one pixel per entry.
template <class T>
void setRow(NVISceneBuffer& buf, const std::vector<std::vector<T>>& pixels, std::uint32_t r = 0) {
    // The length of each entry decides how many bands are written, so a short entry leaves the
    // remaining bands alone, as a short list does with the remaining columns. The buffer must be
    // at least as large as the list.
    for (std::uint32_t c = 0; c < pixels.size(); ++c)
        for (std::uint16_t b = 0; b < pixels[c].size(); ++b)
            at<T>(buf, c, r, b) = pixels[c][b];
}

// The band count follows from the number of values and the sample type from T, so a caller fixes
// both by the list it passes. For alpha spaces the list must include the alpha value.
template <class T>
NVIPixel pixelOf(NVIColorSpace space, std::vector<T> values) {
    NVIPixel p(space, static_cast<std::uint16_t>(values.size()), dataTypeOf(T()));
    p.setBandValues(values.data());
    return p;
}

// The columns of a mask row, one flag per column.
std::vector<bool> columnsOf(const NVIRunMask& mask, std::uint32_t row, std::uint32_t cols) {
    // A row without runs comes back as a null list and so leaves every flag false. Runs include
    // their last column: {2, 4} sets flags 2, 3 and 4. Using at() makes a run that reaches past
    // cols throw instead of writing outside the vector.
    std::vector<bool> taken(cols, false);
    if (const NVIRunList* list = mask.getRow(row))
        for (const NVIRunPair& run : *list)
            for (std::int32_t c = run.first; c <= run.last; ++c)
                taken.at(static_cast<std::size_t>(c)) = true;
    return taken;
}

// Highest alpha that still counts as absent, for each sample type. Without compositing it is the
// middle of the type's range cut towards zero: 127.5 becomes 127 for uint8 and -0.5 becomes 0 for
// int8. With compositing it is the lowest value of the range, where floating point types range
// from 0 to 1. The primary template stays undefined, so a type without an entry fails to compile.
template <class T>
struct Thresholds;
template <>
struct Thresholds<std::uint8_t> {
    static constexpr std::uint8_t withComposite = 0, without = 127;
};
template <>
struct Thresholds<std::int8_t> {
    static constexpr std::int8_t withComposite = -128, without = 0;
};
template <>
struct Thresholds<std::uint16_t> {
    static constexpr std::uint16_t withComposite = 0, without = 32767;
};
template <>
struct Thresholds<std::int16_t> {
    static constexpr std::int16_t withComposite = -32768, without = 0;
};
template <>
struct Thresholds<float> {
    static constexpr float withComposite = 0.0f, without = 0.5f;
};
template <>
struct Thresholds<double> {
    static constexpr double withComposite = 0.0, without = 0.5;
};

// Smallest value above v that T can hold. For integers v must lie below the maximum, or the cast
// back from int would not give a larger value; the thresholds above meet this. For floating point,
// the 2 merely gives the direction of the step and lies above the thresholds used.
template <class T>
T nextAbove(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return std::nextafter(v, T(2));
    else
        return T(v + 1);
}

template <class T>
class MergeThreshold : public ::testing::Test {};
using MergeTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, float, double>;
TYPED_TEST_SUITE(MergeThreshold, MergeTypes);

TYPED_TEST(MergeThreshold, AlphaAtTheThresholdIsAbsent) {
    using T = TypeParam;
    for (bool composite : {false, true}) {
        SCOPED_TRACE(composite);
        const T threshold = composite ? Thresholds<T>::withComposite : Thresholds<T>::without;
        NVISceneBuffer s(NVIPixel(kGrayAlpha, 2, dataTypeOf(T())), 2, 1);
        NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, dataTypeOf(T())), 2, 1);
        // Two neighbouring alpha values straddle the limit: column 0 sits exactly on it and must
        // be left out, column 1 is one representable step higher and must be taken. For uint8
        // without compositing these are 127 and 128.
        setRow<T>(s, {{T(1), threshold}, {T(1), nextAbove(threshold)}});
        NVIRunMask mask;
        // The destination has neither alpha nor a no-data pixel, so the tolerant method 1 has
        // nothing to weigh the source against. Both methods then rest on the source alpha alone
        // and must agree, even with a tolerance of 16.
        for (int method : {0, 1}) {
            ASSERT_EQ(NVISceneBuffer::computeMergeMask(method, 1.0, 16.0, composite, d, nullptr, s, nullptr, mask),
                      NV_SUCCESS);
            EXPECT_EQ(columnsOf(mask, 0, 2), (std::vector<bool>{false, true})) << method;
        }
    }
}

TEST(Merge, ExactTakesEverySourcePixelWithData) {
    NVISceneBuffer s(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 3, 1);
    NVISceneBuffer parent(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 5, 3);
    // The destination is a window on the parent that starts at column 1, row 1 and is 4 columns by
    // 2 rows. Source column 0 therefore lands in parent column 1 and source column 2 in parent
    // column 3. Checking the whole parent also reveals writes outside the window.
    NVISceneBuffer d(parent, 1, 1, 4, 2); // wider and taller than the source
    // The first pixel differs from no-data in a single band, which is enough to make it present.
    // Only a match in all three bands makes a pixel absent.
    setRow<std::uint8_t>(s, {{0, 0, 1}, {0, 0, 0}, {9, 8, 7}});
    for (std::uint32_t r = 0; r < 3; ++r)
        for (std::uint32_t c = 0; c < 5; ++c)
            for (std::uint16_t b = 0; b < 3; ++b)
                at<std::uint8_t>(parent, c, r, b) = 50;
    const NVIPixel noData = pixelOf<std::uint8_t>(NVI_CS_RGB, {0, 0, 0});
    // The second pass runs on the already merged parent. It expects the same values, since merging
    // the same source again writes the same samples.
    for (int method : {0, 1}) {
        ASSERT_EQ(d.mergeFromAtMagnification(method, s, &noData, nullptr, 1.0, 16.0, false, 1.0f), NV_SUCCESS);
        for (std::uint32_t r = 0; r < 3; ++r)
            for (std::uint32_t c = 0; c < 5; ++c) {
                // (0, 0, 1) and (9, 8, 7) are taken, (0, 0, 0) is not.
                std::uint8_t want = 50;
                if (r == 1 && c == 1)
                    want = 1;
                if (r == 1 && c == 3)
                    want = 7;
                EXPECT_EQ(at<std::uint8_t>(parent, c, r, 2), want) << c << "," << r;
            }
    }
}

TEST(Merge, TolerantDecisionsFollowTheScaledTolerance) {
    // Source over destination, both with no-data (0, 0, 0); tolerance 16 on
    // three bands gives tau 48 at magnification 1 and about 88.1 at 0.25.
    struct Case {
        std::vector<std::uint8_t> source, destination;
        bool atFull, atQuarter;
    };
    // The numbers are margins: squared distances from no-data summed over the bands, so {5, 4, 4}
    // gives 25 + 16 + 16 = 57. A present source wins if the destination is absent, if its own
    // margin is above tau, or if the destination's margin is below tau. Both comparisons are
    // strict, which is why the cases of exactly 48 are refused at full magnification.
    const std::vector<Case> cases = {
        {{3, 3, 3}, {10, 10, 10}, false, false}, // 27 against 300
        {{5, 4, 4}, {10, 10, 10}, true, false},  // 57 is above 48, not above 88.1
        {{3, 3, 3}, {2, 2, 2}, true, true},      // the destination is fainter than tau
        {{1, 0, 0}, {0, 0, 0}, true, true},      // the destination is absent
        {{0, 0, 0}, {0, 0, 1}, false, false},    // the source is absent
        {{4, 4, 4}, {10, 10, 10}, false, false}, // 48 is not above 48
        {{3, 3, 3}, {4, 4, 4}, false, true},     // 48 is not below 48 (27 not above 96), but below 88.1
        {{3, 3, 3}, {4, 4, 3}, true, true},      // 41 is below 48
        {{6, 6, 4}, {10, 10, 10}, true, false},  // 88 is not above 88.1
        {{9, 2, 2}, {10, 10, 10}, true, true},   // 89 is
        {{1, 0, 0}, {1, 0, 0}, true, true},      // 1 against 1: the destination is fainter than tau
        {{9, 0, 0}, {30, 0, 0}, true, false},    // 81 is above 48, not above 88.1 nor twice 900
    };
    const auto cols = static_cast<std::uint32_t>(cases.size());
    NVISceneBuffer s(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), cols, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), cols, 1);
    std::vector<bool> full, quarter;
    // Each case becomes one column, so a single mask row answers the whole table and the column
    // index in a failure is the index of the case.
    for (std::uint32_t c = 0; c < cols; ++c) {
        for (std::uint16_t b = 0; b < 3; ++b) {
            at<std::uint8_t>(s, c, 0, b) = cases[c].source[b];
            at<std::uint8_t>(d, c, 0, b) = cases[c].destination[b];
        }
        full.push_back(cases[c].atFull);
        quarter.push_back(cases[c].atQuarter);
    }
    const NVIPixel noData = pixelOf<std::uint8_t>(NVI_CS_RGB, {0, 0, 0});
    NVIRunMask mask;
    // Three bands at tolerance 16 give 48, and the magnification factor is 1 here. At 0.25 the
    // factor is sqrt(1.0667 / 0.3167), about 1.835, which raises tau to about 88.1. The same mask
    // object is reused for the next calls, so each call has to replace what the previous one left.
    ASSERT_EQ(NVISceneBuffer::computeMergeMask(1, 1.0, 16.0, false, d, &noData, s, &noData, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, cols), full);
    ASSERT_EQ(NVISceneBuffer::computeMergeMask(1, 0.25, 16.0, false, d, &noData, s, &noData, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, cols), quarter);
    // Without a destination criterion the tolerant method takes what is present.
    ASSERT_EQ(NVISceneBuffer::computeMergeMask(1, 1.0, 16.0, false, d, nullptr, s, &noData, mask), NV_SUCCESS);
    for (std::uint32_t c = 0; c < cols; ++c)
        EXPECT_EQ(columnsOf(mask, 0, cols)[c], c != 4) << c;
}

TEST(Merge, MaskRowsAreRuns) {
    NVISceneBuffer s(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 6, 3);
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 6, 3);
    // Row 1 of the source is deliberately not written. It stays at zero, equals the no-data value
    // and must yield a null row, not an empty list. Row 0 must come out as one joined run, and row
    // 2 as three runs of one column each.
    setRow<std::uint8_t>(s, {{1}, {1}, {1}, {1}, {1}, {1}}, 0);
    setRow<std::uint8_t>(s, {{1}, {0}, {1}, {0}, {1}, {0}}, 2);
    const NVIPixel noData = pixelOf<std::uint8_t>(NVI_CS_GRAYSCALE, {0});
    NVIRunMask mask;
    ASSERT_EQ(NVISceneBuffer::computeMergeMask(0, 1.0, 0.0, false, d, nullptr, s, &noData, mask), NV_SUCCESS);
    ASSERT_EQ(mask.getNumRows(), 3u);
    ASSERT_NE(mask.getRow(0), nullptr);
    EXPECT_EQ(std::vector<NVIRunPair>(mask.getRow(0)->begin(), mask.getRow(0)->end()),
              (std::vector<NVIRunPair>{{0, 5}}));
    EXPECT_EQ(mask.getRow(1), nullptr);
    ASSERT_NE(mask.getRow(2), nullptr);
    EXPECT_EQ(std::vector<NVIRunPair>(mask.getRow(2)->begin(), mask.getRow(2)->end()),
              (std::vector<NVIRunPair>{{0, 0}, {2, 2}, {4, 4}}));
}

TEST(Merge, AlphaOutranksTheSourceNoDataPixel) {
    NVISceneBuffer s(NVIPixel(kGrayAlpha, 2, NVI_UINT8), 2, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
    // The first pixel equals the no-data pixel in both bands, yet its alpha of 200 is above 127
    // and it is copied. The second differs from no-data, but its alpha of 100 leaves it out and
    // the destination keeps its initial 0. The destination has no alpha band and receives just the
    // gray value.
    setRow<std::uint8_t>(s, {{7, 200}, {8, 100}});
    const NVIPixel noData = pixelOf<std::uint8_t>(kGrayAlpha, {7, 200});
    ASSERT_EQ(d.mergeFromAtMagnification(0, s, &noData, nullptr, 1.0, 0.0, false, 1.0f), NV_SUCCESS);
    EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 7);
    EXPECT_EQ(at<std::uint8_t>(d, 1, 0, 0), 0);
}

TEST(Merge, MethodsAndRefusals) {
    const NVIPixel noData = pixelOf<std::uint8_t>(NVI_CS_GRAYSCALE, {0});
    NVISceneBuffer s(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
    // Column 0 equals the no-data value and column 1 does not. A 0 arriving in column 0 therefore
    // shows a plain copy, while a surviving 9 shows that the destination was left alone.
    setRow<std::uint8_t>(s, {{0}, {5}});
    {
        // A source that can have absent pixels: methods outside 0..2 are
        // refused and the destination stays as it was.
        NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
        setRow<std::uint8_t>(d, {{9}, {9}});
        EXPECT_EQ(d.mergeFromAtMagnification(-1, s, &noData, nullptr, 1.0, 0.0, false, 1.0f), NVI_INVALID_ARGUMENT);
        EXPECT_EQ(d.mergeFromAtMagnification(3, s, &noData, nullptr, 1.0, 0.0, false, 1.0f), NVI_INVALID_ARGUMENT);
        EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 9);
        EXPECT_EQ(at<std::uint8_t>(d, 1, 0, 0), 9);
        // Method 2 imports plainly.
        ASSERT_EQ(d.mergeFromAtMagnification(2, s, &noData, nullptr, 1.0, 0.0, false, 1.0f), NV_SUCCESS);
        EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 0);
    }
    {
        // Without alpha and no-data pixel every method imports.
        NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
        setRow<std::uint8_t>(d, {{9}, {9}});
        // Even method 7 succeeds here: the source has no way to mark a pixel as absent, so the
        // merge falls back to a copy before the method number matters. Asking for the mask itself
        // under the same conditions is an error instead, because there is no criterion to build it
        // from.
        EXPECT_EQ(d.mergeFromAtMagnification(7, s, nullptr, nullptr, 1.0, 0.0, false, 1.0f), NV_SUCCESS);
        EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 0);
        NVIRunMask mask;
        EXPECT_EQ(NVISceneBuffer::computeMergeMask(0, 1.0, 0.0, false, d, nullptr, s, nullptr, mask),
                  NV_BAD_PARAMETER);
    }
    {
        // 32-bit integers have no merge mask; method 2 still imports.
        NVISceneBuffer s32(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT32), 1, 1);
        NVISceneBuffer d32(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT32), 1, 1);
        at<std::uint32_t>(s32, 0, 0, 0) = 123;
        NVIPixel noData32(NVI_CS_GRAYSCALE, 1, NVI_UINT32);
        EXPECT_EQ(d32.mergeFromAtMagnification(0, s32, &noData32, nullptr, 1.0, 0.0, false, 1.0f), NV_BAD_PARAMETER);
        EXPECT_EQ(d32.mergeFromAtMagnification(1, s32, &noData32, nullptr, 1.0, 0.0, false, 1.0f), NV_BAD_PARAMETER);
        // Both refusals above must happen before anything is written, so the destination still
        // holds its initial 0 and not 123.
        EXPECT_EQ(at<std::uint32_t>(d32, 0, 0, 0), 0u);
        EXPECT_EQ(d32.mergeFromAtMagnification(2, s32, &noData32, nullptr, 1.0, 0.0, false, 1.0f), NV_SUCCESS);
        EXPECT_EQ(at<std::uint32_t>(d32, 0, 0, 0), 123u);
    }
    {
        // Incompatible buffers, a no-data pixel too short for the buffer, and
        // a source alpha of another type than the destination's bands.
        NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
        EXPECT_EQ(rgb.mergeFromAtMagnification(0, s, &noData, nullptr, 1.0, 0.0, false, 1.0f),
                  NVI_NUM_BANDS_IMPEDANCE);
        const NVIPixel shortNoData = pixelOf<std::uint8_t>(NVI_CS_GRAYSCALE, {0});
        NVISceneBuffer rgbSource(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
        EXPECT_EQ(rgb.mergeFromAtMagnification(0, rgbSource, &shortNoData, nullptr, 1.0, 0.0, false, 1.0f),
                  NVI_NUM_BANDS_IMPEDANCE);
        // Starts as a uniform 8-bit gray and alpha pixel, then has its alpha sample replaced by a
        // 16-bit one. The gray bands match the destination, so the band types alone cause the
        // refusal.
        NVIPixel mixed(kGrayAlpha, 2, NVI_UINT8);
        mixed.getSample(1) = NVISample(1, NVI_COLOR_ALPHA, NVI_UINT16);
        NVISceneBuffer mixedSource(mixed, 2, 1);
        NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
        EXPECT_EQ(d.mergeFromAtMagnification(0, mixedSource, nullptr, nullptr, 1.0, 0.0, false, 1.0f),
                  NV_BAD_PARAMETER);
    }
}

class FakeMaskSource : public test::TestMaskSource {
public:
    explicit FakeMaskSource(NVStatus status) : status_(status) {}
    NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) override {
        // Recorded before the status is looked at, so the scene is kept for a failing request too.
        seen = scene;
        if (status_ != NV_SUCCESS)
            return status_;
        // Only column 1 and 2 of row 0 are valid.
        mask.reset(static_cast<std::uint32_t>(scene.getNumRows()));
        NVIRunListBuilder builder;
        builder.appendRun(1, 2);
        mask.setRow(0, builder.makeRunList());
        return NV_SUCCESS;
    }
    NVIScene seen;

private:
    NVStatus status_;
};

TEST(Merge, TheSceneMaskLimitsTheMerge) {
    NVISceneBuffer s(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 2);
    setRow<std::uint8_t>(s, {{5}, {0}, {5}, {5}}, 0);
    setRow<std::uint8_t>(s, {{5}, {5}, {5}, {5}}, 1);
    const NVIPixel noData = pixelOf<std::uint8_t>(NVI_CS_GRAYSCALE, {0});
    const NVIScene scene(10.0, 20.0, 4.0, 2.0, 0.5);
    for (int method : {0, 2}) {
        SCOPED_TRACE(method);
        NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 2);
        setRow<std::uint8_t>(d, {{9}, {9}, {9}, {9}}, 0);
        auto* source = new FakeMaskSource(NV_SUCCESS);
        ASSERT_EQ(d.mergeFrom(method, s, &noData, nullptr, source, scene, 0.0, false, 1.0f), NV_SUCCESS);
        // The scene is read before release(), because the test gives up its hold on the object
        // there and must not use it afterwards.
        EXPECT_EQ(source->seen, scene);
        source->release();
        // Column 1 is no data (method 0 keeps the destination there, method 2
        // copies it); only row 0's columns 1 and 2 are in the scene mask.
        EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 9);
        EXPECT_EQ(at<std::uint8_t>(d, 1, 0, 0), method == 0 ? 9 : 0);
        EXPECT_EQ(at<std::uint8_t>(d, 2, 0, 0), 5);
        EXPECT_EQ(at<std::uint8_t>(d, 3, 0, 0), 9);
        // The source holds 5 throughout row 1, so the 0 that remains here comes from the scene
        // mask having no run in that row.
        EXPECT_EQ(at<std::uint8_t>(d, 0, 1, 0), 0);
    }
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 2);
    auto* failing = new FakeMaskSource(NVI_ERROR_READING_FILE);
    // The status of the mask source must reach the caller unchanged. Source column 0 holds 5, so
    // the 0 checked below shows that the merge did not go on without a mask.
    EXPECT_EQ(d.mergeFrom(0, s, &noData, nullptr, failing, scene, 0.0, false, 1.0f), NVI_ERROR_READING_FILE);
    failing->release();
    EXPECT_EQ(at<std::uint8_t>(d, 0, 0, 0), 0);
}

TEST(Merge, NaNNoDataMatchesNaNSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    NVISceneBuffer s(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32), 3, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32), 3, 1);
    // Column 0 must count as absent although NaN compares unequal to itself; a plain comparison
    // would take it. Column 1 has numbers on both sides, and column 2 puts a number over an absent
    // destination, so both are taken.
    setRow<float>(s, {{nan}, {0.25f}, {0.0f}});
    setRow<float>(d, {{0.5f}, {0.5f}, {nan}});
    const NVIPixel noData = pixelOf<float>(NVI_CS_GRAYSCALE, {nan});
    NVIRunMask mask;
    for (int method : {0, 1}) {
        // The present source over a present destination is clearly present:
        // a number is no near miss of NaN.
        ASSERT_EQ(NVISceneBuffer::computeMergeMask(method, 1.0, 0.5, false, d, &noData, s, &noData, mask),
                  NV_SUCCESS);
        EXPECT_EQ(columnsOf(mask, 0, 3), (std::vector<bool>{false, true, true})) << method;
    }
}

TEST(ColorMask, PresenceAndTolerance) {
    NVISceneBuffer gray(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 4, 1);
    // Against black these samples have margins of 0, 1, 16 and 25.
    setRow<std::uint8_t>(gray, {{0}, {1}, {4}, {5}});
    const NVIPixel black = pixelOf<std::uint8_t>(NVI_CS_GRAYSCALE, {0});
    NVIRunMask mask;
    ASSERT_EQ(gray.computeColorMask(0, 1.0, 16.0, false, &black, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, 4), (std::vector<bool>{false, true, true, true}));
    // tau 16: margins 1 and 16 are not above it, 25 is.
    ASSERT_EQ(gray.computeColorMask(1, 1.0, 16.0, false, &black, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, 4), (std::vector<bool>{false, false, false, true}));
    // A tau beyond the full range squared lets every present pixel in.
    ASSERT_EQ(gray.computeColorMask(1, 1.0, 70000.0, false, &black, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, 4), (std::vector<bool>{false, true, true, true}));

    // With alpha the colour is ignored.
    NVISceneBuffer rgba(NVIPixel(kRGBA, 4, NVI_UINT8), 2, 1);
    // The first pixel equals the no-data pixel but has an alpha of 128, just above the limit of
    // 127. The second has a different colour but an alpha of exactly 127.
    setRow<std::uint8_t>(rgba, {{0, 0, 0, 128}, {1, 2, 3, 127}});
    const NVIPixel rgbaBlack = pixelOf<std::uint8_t>(kRGBA, {0, 0, 0, 128});
    ASSERT_EQ(rgba.computeColorMask(0, 1.0, 0.0, false, &rgbaBlack, mask), NV_SUCCESS);
    EXPECT_EQ(columnsOf(mask, 0, 2), (std::vector<bool>{true, false}));

    NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
    // Without alpha or a no-data pixel there is nothing to judge presence by, so the call fails.
    // Method 2, which a merge accepts as a plain copy, is refused here as well because it
    // describes no mask.
    EXPECT_EQ(rgb.computeColorMask(0, 1.0, 0.0, false, nullptr, mask), NV_BAD_PARAMETER);
    EXPECT_EQ(gray.computeColorMask(2, 1.0, 0.0, false, &black, mask), NV_BAD_PARAMETER);
    EXPECT_EQ(gray.computeColorMask(-1, 1.0, 0.0, false, &black, mask), NV_BAD_PARAMETER);
    // Alpha is present in these buffers, so the sample type alone causes the refusal. Note that
    // 64-bit float is refused here although computeMergeMask accepts it.
    for (NVIDataType type : {NVI_UINT32, NVI_SINT32, NVI_FLOAT64}) {
        NVISceneBuffer other(NVIPixel(kGrayAlpha, 2, type), 2, 1);
        EXPECT_EQ(other.computeColorMask(0, 1.0, 0.0, false, nullptr, mask), NV_BAD_PARAMETER) << type;
    }
}

TEST(Tolerances, ReplacementValuesStayInBounds) {
    struct Case {
        int method;
        double tolerance;
        double lower, upper, noData, expected;
    };
    // Method 0 moves one step up from no-data, or down when no-data is already the upper bound:
    // 255 becomes 254. Method 1 with tolerance 16 needs a squared distance above 16, so 0 becomes
    // 5. A huge tolerance ends at the bound farther from no-data: 100 goes to 255, 200 goes to 0.
    // Where both bounds equal no-data, the value cannot move.
    const Case uint8Cases[] = {
        {0, 0.0, 0, 255, 0, 1},   {0, 0.0, 0, 255, 255, 254}, {0, 0.0, 0, 0, 0, 0},
        {1, 16.0, 0, 255, 0, 5},  {0, 0.0, 0, 2, 1, 2},       {0, 0.0, 10, 11, 11, 10},
        {1, 1e300, 0, 255, 100, 255}, {1, -4.0, 0, 255, 0, 1}, {1, 1e300, 0, 255, 200, 0},
    };
    for (const Case& c : uint8Cases) {
        NVIPixel lower(NVI_CS_GRAYSCALE, 1, NVI_UINT8), upper(lower), noData(lower), out(lower);
        lower.getSample(0).setValueFromDouble(c.lower);
        upper.getSample(0).setValueFromDouble(c.upper);
        noData.getSample(0).setValueFromDouble(c.noData);
        NVISceneBuffer::makeTolerances(c.method, c.tolerance, 1.0, lower, upper, noData, out);
        EXPECT_EQ(out.getSample(0).getValueUint8(), c.expected) << c.method << " " << c.noData;
    }
    // A float band, and a 16-bit band next to it in one pixel.
    NVISample samples[2] = {NVISample(0, NVI_COLOR_OTHER, NVI_FLOAT32), NVISample(1, NVI_COLOR_OTHER, NVI_SINT16)};
    NVIPixel lower(samples, 2, NVI_CS_MULTISPECTRAL), upper(lower), noData(lower), out(lower);
    lower.setBandValue<float>(0, 0.0f);
    upper.setBandValue<float>(0, 1.0f);
    noData.setBandValue<float>(0, 0.0f);
    lower.setBandValue<std::int16_t>(1, -32768);
    upper.setBandValue<std::int16_t>(1, 32767);
    noData.setBandValue<std::int16_t>(1, 32767);
    NVISceneBuffer::makeTolerances(0, 0.0, 1.0, lower, upper, noData, out);
    EXPECT_EQ(out.getBandValue<float>(0), 1.0f);
    EXPECT_EQ(out.getBandValue<std::int16_t>(1), 32766);
    // An output pixel of fewer bands takes only those.
    NVIPixel one(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32);
    NVISceneBuffer::makeTolerances(0, 0.0, 1.0, lower, upper, noData, one);
    EXPECT_EQ(one.getBandValue<float>(0), 1.0f);
}

// ---------------------------------------------------------------------------
// Differential test: the decision rules written per pixel, over random
// buffers of every merged type and every pairing of criteria.

template <class T>
double squared(T a, T b) {
    if constexpr (std::is_same_v<T, float>) {
        const double d = double(a - b);
        return d * d;
    } else {
        const double d = double(a) - double(b);
        return d * d;
    }
}

template <class T>
class MergeDifferential : public ::testing::Test {};
TYPED_TEST_SUITE(MergeDifferential, MergeTypes);

TYPED_TEST(MergeDifferential, MasksAgreeWithTheReference) {
    using T = TypeParam;
    constexpr bool isFloat = std::is_floating_point_v<T>;
    const double lo = isFloat ? 0.0 : double(std::numeric_limits<T>::lowest());
    const double hi = isFloat ? 1.0 : double(std::numeric_limits<T>::max());
    const double range2 = isFloat ? 1.0 : (hi - lo) * (hi - lo);
    // The seed is fixed for each sample type, so the random sequence does not change from run to
    // run.
    std::mt19937 rng(99u + unsigned(dataTypeOf(T())));
    // Values cluster near the no-data value and the alpha thresholds, so
    // that every rule of the tolerant decision gets to decide.
    auto near = [&](double centre, double spread) {
        const double v = centre + std::uniform_real_distribution<double>(-spread, spread)(rng);
        const double c = std::min(std::max(v, lo), hi);
        return isFloat ? T(c) : T(std::trunc(c));
    };
    const double spread = isFloat ? 0.02 : 6.0;
    for (int round = 0; round < 80; ++round) {
        const int method = int(rng() % 2);
        const bool composite = rng() & 1;
        const bool sAlpha = rng() & 1, dAlpha = rng() & 1, dHasNoData = rng() & 1;
        const double magnification = std::ldexp(1.0, -int(rng() % 4));
        // Integer tolerances run from 0 to 19 and floating point ones from 0 to 0.00015. They are
        // sized to the spread, so that tau falls among the margins that occur. A tolerance of 0
        // gives a tau of 0.
        const double tolerance = isFloat ? 0.00005 * (rng() % 4) : double(rng() % 20);
        const std::uint16_t colours = (rng() & 1) ? 3 : 1;
        const NVIColorSpace base = colours == 3 ? NVI_CS_RGB : NVI_CS_GRAYSCALE;
        const std::uint16_t sBands = colours + sAlpha, dBands = colours + dAlpha;
        const std::uint32_t cols = 1 + rng() % 12, rows = 1 + rng() % 4;
        // The source is at least as large as the destination and may exceed it by two columns and
        // one row. The mask must stay within the destination, since columnsOf throws on a run
        // beyond cols.
        NVISceneBuffer s(NVIPixel(base | (sAlpha ? NVI_CS_ALPHA : 0), sBands, dataTypeOf(T())), cols + rng() % 3,
                         rows + rng() % 2);
        NVISceneBuffer d(NVIPixel(base | (dAlpha ? NVI_CS_ALPHA : 0), dBands, dataTypeOf(T())), cols, rows);
        const double c = composite ? 1.0 : 0.5;
        // The same rule that produced the fixed threshold table: c is the weight of the lower end
        // of the range, 1 with compositing and 0.5 without.
        const double thresholdValue = (1.0 - c) * hi + c * lo;
        const T threshold = isFloat ? T(thresholdValue) : T(std::trunc(thresholdValue));
        std::vector<T> sNoDataValues(sBands), dNoDataValues(dBands);
        for (T& v : sNoDataValues)
            v = near((lo + hi) / 4, spread);
        for (T& v : dNoDataValues)
            v = near((lo + hi) / 4, spread);
        // About a third of the non-alpha samples copy the no-data value exactly. Purely random
        // neighbours would seldom match in all bands, and absent pixels would then be rare.
        for (std::uint32_t r = 0; r < s.getNumRows(); ++r)
            for (std::uint32_t x = 0; x < s.getNumCols(); ++x)
                for (std::uint16_t b = 0; b < sBands; ++b)
                    at<T>(s, x, r, b) = (sAlpha && b == colours) ? near(double(threshold), spread)
                                        : (rng() % 3 == 0)          ? sNoDataValues[b]
                                                                    : near(double(sNoDataValues[b]), spread);
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t x = 0; x < cols; ++x)
                for (std::uint16_t b = 0; b < dBands; ++b)
                    at<T>(d, x, r, b) = (dAlpha && b == colours) ? near(double(threshold), spread)
                                        : (rng() % 3 == 0)          ? dNoDataValues[b]
                                                                    : near(double(dNoDataValues[b]), spread);
        const NVIPixel sNoData = pixelOf<T>(base | (sAlpha ? NVI_CS_ALPHA : 0), sNoDataValues);
        const NVIPixel dNoData = pixelOf<T>(base | (dAlpha ? NVI_CS_ALPHA : 0), dNoDataValues);

        NVIRunMask mask;
        ASSERT_EQ(NVISceneBuffer::computeMergeMask(method, magnification, tolerance, composite, d,
                                                   dHasNoData ? &dNoData : nullptr, s, &sNoData, mask),
                  NV_SUCCESS);

        const double m = std::min(1.0, magnification);
        // Tau grows as magnification falls: the root is 1 at magnification 1 and about 2.36 at
        // 0.125. The band factor is the smaller band count and includes alpha, so gray with alpha
        // over plain gray counts one band, while alpha on both sides counts two.
        const double tau = std::sqrt(1.0666666666666667 / (m + 0.06666666666666667)) * tolerance *
                           std::min(sBands, dBands);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::vector<bool> got = columnsOf(mask, r, cols);
            for (std::uint32_t x = 0; x < cols; ++x) {
                // Presence and margin of each side.
                auto judge = [&](NVISceneBuffer& buf, bool alpha, const std::vector<T>* noData, bool& present,
                                 double& margin) {
                    if (alpha) {
                        const T a = at<T>(buf, x, r, colours);
                        present = a > threshold;
                        margin = squared(a, threshold);
                    } else if (noData) {
                        present = false;
                        margin = 0.0;
                        for (std::uint16_t b = 0; b < buf.getNumBands(); ++b) {
                            present |= at<T>(buf, x, r, b) != (*noData)[b];
                            margin += squared((*noData)[b], at<T>(buf, x, r, b));
                        }
                    } else {
                        present = true;
                        margin = range2;
                    }
                };
                bool sPresent, dPresent;
                double sMargin, dMargin;
                judge(s, sAlpha, &sNoDataValues, sPresent, sMargin);
                judge(d, dAlpha, dHasNoData ? &dNoDataValues : nullptr, dPresent, dMargin);
                bool want = sPresent;
                // Method 0, or a destination without a criterion, leaves the decision to the
                // source's presence. An absent source is refused whatever the destination holds.
                if (sPresent && method == 1 && (dAlpha || dHasNoData))
                    want = !dPresent || sMargin > tau || dMargin < tau || sMargin > 2 * dMargin;
                ASSERT_EQ(got[x], want) << "round " << round << " at " << x << "," << r << " margins " << sMargin
                                        << " " << dMargin << " tau " << tau;
            }
        }
    }
}

} // namespace
} // namespace Norvane
