#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "FakeSource.h"
#include "foundation/StatusData.h"
#include "geometry/NVIMultiResFilter.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/RequestInterruptScope.h"
#include "pipeline/RequestMemory.h"
#include "CountingRequestMemory.h"

namespace Norvane {
namespace {

using geometry_test::FakeSource;
using geometry_test::readScene;
using geometry_test::sampleAt;
using geometry_test::StageRef;

const NVIPixel& gray8() {
    static const NVIPixel p(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    return p;
}

const NVIPixel& grayFloat() {
    static const NVIPixel p(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32);
    return p;
}

// Every pixel tells the magnification it was decoded at.
double magnificationTimes100(double, double, std::uint16_t, double m) { return m * 100.0; }

// Smooth but far from linear, so that a wrong source row shows.
double wavy(double c, double r, std::uint16_t, double) {
    return 50.0 * std::sin(c * 0.3) + 0.05 * r * r + 2.0 * c - 3.0 * std::cos(r * 0.7);
}

// A source that decodes only its levels 1, 1/2 and 1/4.
FakeSource* makeLevelSource(std::uint32_t w = 400, std::uint32_t h = 300) {
    FakeSource* s = FakeSource::create(w, h, gray8(), magnificationTimes100);
    s->setRange(0.25, 1.0);
    return s;
}

NVIMultiResFilter* makeFilter(NVIImageStage* source, double minimum = 0.01, double maximum = 8.0) {
    NVIMultiResFilter* f = NVIMultiResFilter::create();
    EXPECT_EQ(f->initialize(source, 1.0, minimum, maximum), NV_SUCCESS);
    return f;
}

TEST(MultiResFilter, SnapsToTheNearestLevelOfASourceThatDecodesOnlyItsLevels) {
    StageRef source(makeLevelSource());
    StageRef filterRef(makeFilter(source.stage));
    auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
    const struct {
        double wanted, decoded;
    } table[] = {{0.7, 1.0}, {0.66, 0.5}, {2.0 / 3.0, 0.5}, {1.3, 1.0}, {1.4, 1.0}, {0.5, 0.5}, {0.3, 0.25},
                 {0.1, 0.25}};
    for (const auto& row : table) {
        std::int32_t mode = 0;
        double rx = 0.0, ry = 0.0;
        NVIScene mapped;
        ASSERT_TRUE(filter->computeSourceScene(NVIScene(0, 0, 20, 20, row.wanted), mode, rx, ry, mapped))
            << row.wanted;
        EXPECT_EQ(mapped.getMagnification(), row.decoded) << row.wanted;
        EXPECT_EQ(rx, row.decoded / row.wanted);
        EXPECT_EQ(mode, row.decoded == row.wanted ? NVIMultiResFilter::READ_DIRECT : NVIMultiResFilter::READ_RESAMPLE)
            << row.wanted;
    }

    // A read at 0.7 decodes the source at 1.0 and reduces it.
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filter, gray8(), NVIScene(0, 0, 30, 40, 0.7), out), NV_SUCCESS);
    ASSERT_FALSE(static_cast<FakeSource*>(source.stage)->calls.empty());
    EXPECT_EQ(static_cast<FakeSource*>(source.stage)->calls[0].scene.getMagnification(), 1.0);
    EXPECT_EQ(sampleAt(*out, 29, 39), 100.0);
}

TEST(MultiResFilter, AnyMagnificationSourceIsReadAtTheClampedMagnification) {
    StageRef sourceRef(FakeSource::create(400, 300, gray8(), magnificationTimes100));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setAnyMagnification(true);
    source->setRange(0.1, 2.0);
    StageRef filterRef(makeFilter(source));
    auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
    EXPECT_TRUE(filter->hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION));
    const struct {
        double wanted, decoded;
    } table[] = {{0.7, 0.7}, {1.4, 1.4}, {5.0, 2.0}, {0.05, 0.1}};
    for (const auto& row : table) {
        std::int32_t mode = 0;
        double rx = 0.0, ry = 0.0;
        NVIScene mapped;
        ASSERT_TRUE(filter->computeSourceScene(NVIScene(0, 0, 10, 10, row.wanted), mode, rx, ry, mapped));
        EXPECT_EQ(mapped.getMagnification(), row.decoded) << row.wanted;
    }
}

TEST(MultiResFilter, DefaultRangeReachesFromAShortSideOf32PixelsTo512) {
    StageRef source(FakeSource::create(1000, 500, gray8(), magnificationTimes100));
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    StageRef filterRef(filter);
    filter->setLevelSnapBias(3.0); // before initialize: reset by it
    ASSERT_EQ(filter->initializeDefault(source.stage), NV_SUCCESS);
    EXPECT_EQ(filter->getMinMagnification(), 0.0625);
    EXPECT_EQ(filter->getMaxMagnification(), 512.0);
    EXPECT_EQ(filter->getLevelSnapBias(), NVIMultiResFilter::DEFAULT_LEVEL_SNAP_BIAS);
    EXPECT_EQ(filter->getWidth(), 1000u);
    EXPECT_EQ(filter->getStripHeight(), source.stage->getStripHeight());
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(filter->getDimsAtMag(0.03, w, h), NVI_MAGNIFICATION_OUT_OF_RANGE);
    ASSERT_EQ(filter->getDimsAtMag(0.0625, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 63u);
    EXPECT_EQ(h, 32u);
}

TEST(MultiResFilter, SceneOutsideTheImageFailsWithoutReadingTheSource) {
    StageRef sourceRef(makeLevelSource(100, 80));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    StageRef filterRef(makeFilter(source));
    auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
    const NVIScene outside(500, 0, 10, 10, 1.0);
    EXPECT_EQ(filter->decodeBegin(gray8(), outside), 50232u);
    EXPECT_EQ(filter->decodeBegin(gray8(), NVIScene(0, 0, 10, 10, 20.0)), 50232u); // beyond the range
    EXPECT_TRUE(source->calls.empty());
    NVIScene mapped;
    EXPECT_FALSE(filter->getSourceScene(outside, mapped));
    EXPECT_EQ(filter->getModifications(outside), source->getModifications(outside));
    // Through the pull protocol the stage's own check refuses it first.
    EXPECT_EQ(filter->readBegin(gray8(), outside), NVI_SCENE_OUT_OF_RANGE);
    EXPECT_TRUE(source->calls.empty());
}

TEST(MultiResFilter, NativeMagnificationsAreReadDirectly) {
    StageRef sourceRef(makeLevelSource(100, 80));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    StageRef filterRef(makeFilter(source));
    auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
    // Scale 1 at a level the source decodes: no resampling, and SCALED only
    // away from 1.0.
    EXPECT_EQ(filter->getModifications(NVIScene(0, 0, 100, 80, 1.0)) & NVI_MOD_SCALED, 0u);
    EXPECT_EQ(filter->getModifications(NVIScene(0, 0, 50, 40, 0.5)) & NVI_MOD_SCALED, NVI_MOD_SCALED);
    EXPECT_EQ(filter->getModifications(NVIScene(0, 0, 70, 56, 0.7)) & NVI_MOD_SCALED, NVI_MOD_SCALED);

    filter->setStripHeight(7);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filter, gray8(), NVIScene(3, 2, 40, 30, 0.5), out), NV_SUCCESS);
    EXPECT_EQ(filter->getReadMode(), NVIMultiResFilter::READ_DIRECT);
    EXPECT_EQ(source->getStripHeight(), 7u);
    EXPECT_EQ(source->count("strip"), 5u); // ceil(30 / 7): the source's strips are the output's
    EXPECT_EQ(source->calls[0].scene, NVIScene(3, 2, 40, 30, 0.5));
    EXPECT_EQ(sampleAt(*out, 39, 29), 50.0);
}

// Reads a scene through the filter and compares it with one resampling of
// the whole source by the same kernel at the same positions.
void expectSameAsWholeResample(FakeSource& source, std::int32_t method, const NVIScene& scene,
                               std::uint32_t stripHeight, std::int32_t expectedMode) {
    StageRef filterRef(makeFilter(&source));
    auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
    ASSERT_EQ(filter->setResampleMethod(method), NV_SUCCESS);
    filter->setStripHeight(stripHeight);
    std::unique_ptr<NVISceneBuffer> out;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(readScene(*filter, grayFloat(), scene, out, nan), NV_SUCCESS);
    EXPECT_EQ(filter->getReadMode(), expectedMode);

    const double s = 1.0;
    const double ratio = s / scene.getMagnification();
    std::unique_ptr<NVISceneBuffer> whole;
    source.setStripHeight(source.getHeight());
    ASSERT_EQ(readScene(source, grayFloat(), NVIScene(0, 0, source.getWidth(), source.getHeight(), s), whole),
              NV_SUCCESS);
    NVISceneBuffer expected(grayFloat(), out->getNumCols(), out->getNumRows());
    auto resampler = makeResampler(NVI_FLOAT32, method, true);
    ASSERT_EQ(resampler->resample(expected, NVIGeomRect{0, 0, std::int32_t(out->getNumCols()) - 1,
                                                       std::int32_t(out->getNumRows()) - 1},
                                  *whole, NVIGeomRect{0, 0, std::int32_t(source.getWidth()) - 1,
                                                      std::int32_t(source.getHeight()) - 1},
                                  scene.getUpperLeftX() * ratio, scene.getUpperLeftY() * ratio, ratio, ratio),
              NV_SUCCESS);
    int bad = 0;
    for (std::uint32_t r = 0; r < out->getNumRows(); ++r)
        for (std::uint32_t c = 0; c < out->getNumCols(); ++c)
            if (!(std::fabs(sampleAt(*out, c, r) - sampleAt(expected, c, r)) < 1e-3) && bad++ < 5)
                ADD_FAILURE() << "method " << method << " mag " << scene.getMagnification() << " strip "
                              << stripHeight << " at (" << c << ", " << r << "): " << sampleAt(*out, c, r)
                              << " instead of " << sampleAt(expected, c, r);
}

TEST(MultiResFilter, StripWindowsGiveWhatOneResamplingOfTheWholeSourceGives) {
    // Source and output strips of several heights: seams between strips,
    // swaps of the two-strip window and the last strip must not show.
    StageRef sourceRef(FakeSource::create(120, 96, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    for (std::int32_t method : {2, 3})
        for (std::uint32_t strip : {3u, 5u, 16u}) {
            // Reductions by 3 and 1.7, an enlargement by 2.5, each off the origin.
            expectSameAsWholeResample(*source, method, NVIScene(3, 5, 30, 26, 1.0 / 3.0), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
            expectSameAsWholeResample(*source, method, NVIScene(4, 7, 55, 40, 1.0 / 1.7), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
            expectSameAsWholeResample(*source, method, NVIScene(11, 13, 60, 70, 2.5), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
        }
    // Nearest neighbour where positions are exact binary fractions.
    for (std::uint32_t strip : {3u, 16u}) {
        expectSameAsWholeResample(*source, 1, NVIScene(2, 3, 25, 20, 0.25), strip, NVIMultiResFilter::READ_RESAMPLE);
        expectSameAsWholeResample(*source, 1, NVIScene(8, 9, 60, 70, 4.0), strip, NVIMultiResFilter::READ_RESAMPLE);
    }
}

TEST(MultiResFilter, NonIntegerReductionsAboveTheStripHeightKeepEveryRow) {
    // Reduction ratios of 2.5, 3 and 2.2 with output strips of one to three
    // rows: the two-strip window must follow the kernel however far one
    // output row moves it, for every method.
    StageRef sourceRef(FakeSource::create(120, 96, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    for (std::int32_t method : {1, 2, 3})
        for (std::uint32_t strip : {1u, 2u, 3u}) {
            expectSameAsWholeResample(*source, method, NVIScene(0, 0, 48, 38, 0.4), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
            expectSameAsWholeResample(*source, method, NVIScene(2, 1, 30, 30, 1.0 / 3.0), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
            expectSameAsWholeResample(*source, method, NVIScene(3, 4, 40, 36, 1.0 / 2.2), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
        }
}

TEST(MultiResFilter, ASingleSourceStripServesTheWholeRead) {
    StageRef sourceRef(FakeSource::create(120, 96, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    // 12 output rows at 0.6 need 22 source rows: one source strip of 32.
    expectSameAsWholeResample(*source, 3, NVIScene(5, 6, 20, 12, 0.6), 32, NVIMultiResFilter::READ_SINGLE_STRIP);
    EXPECT_EQ(source->count("strip"), 2u); // the filter's one, then the oracle's whole read
}

TEST(MultiResFilter, StrongReductionsOfASelectiveSourceReadRowBlocks) {
    StageRef sourceRef(FakeSource::create(120, 96, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    for (std::int32_t method : {1, 2, 3}) {
        source->calls.clear();
        const NVIScene scene(1, 2, 14, 9, 0.125);
        expectSameAsWholeResample(*source, method, scene, 4, NVIMultiResFilter::READ_ROW_BY_ROW);
        // One read of its own per output row, each of at most the kernel's
        // rows plus two; then the oracle's whole read.
        auto resampler = makeResampler(NVI_FLOAT32, method, true);
        const std::int32_t blockRows = resampler->getRowsAfter() - resampler->getRowsBefore() + 2;
        std::vector<NVIScene> begins;
        for (const auto& call : source->calls)
            if (call.what == "begin")
                begins.push_back(call.scene);
        ASSERT_EQ(begins.size(), 9u + 1u) << method;
        for (std::size_t i = 0; i < 9; ++i)
            EXPECT_LE(begins[i].getNumRows(), blockRows) << method;
    }
}

// The filter's strip account set from a "maxmemory" for a scope.
struct MaxMemoryScope {
    explicit MaxMemoryScope(std::uint64_t bytes) { NVIMultiResFilter::setMaxMemory(bytes); }
    ~MaxMemoryScope() { NVIMultiResFilter::setMaxMemory(NVIMultiResFilter::kDefaultMaxMemory); }
};

TEST(MultiResFilter, StrongReductionsAreReadInBandsWithinTheMemoryShare) {
    // A tall source that cannot decode small regions, reduced 48 times while
    // the account gives a read room for strips of about 8 rows: one output
    // row steps over several bands, for every kernel and output strip
    // height, and the pixels are still those of one resampling of the
    // whole source.
    StageRef sourceRef(FakeSource::create(120, 2400, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    const MaxMemoryScope scope(128 * 1024);
    const std::uint64_t share = NVIMultiResFilter::getMemoryLimit() / 4;
    for (std::int32_t method : {1, 2, 3})
        for (std::uint32_t strip : {1u, 4u, 50u}) {
            source->calls.clear();
            NVIMultiResFilter::resetPeakBookedMemory();
            expectSameAsWholeResample(*source, method, NVIScene(0, 1, 3, 48, 1.0 / 48), strip,
                                      NVIMultiResFilter::READ_RESAMPLE);
            EXPECT_LE(NVIMultiResFilter::getPeakBookedMemory(), share);
            EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);
            // The filter's source strips (those of the first read; the
            // second is the oracle's) stay within the share, two at a time.
            std::size_t strips = 0;
            for (std::size_t i = 0; i < source->calls.size() && source->calls[i].what != "end"; ++i)
                if (source->calls[i].what == "strip") {
                    ++strips;
                    EXPECT_LE(2 * 4 * std::uint64_t(source->calls[i].scene.getNumRows()) *
                                  std::uint64_t(source->calls[i].scene.getNumCols()),
                              share)
                        << method;
                }
            EXPECT_GT(strips, 200u) << method;
        }
}

TEST(MultiResFilter, StripsThatCannotFitTheAccountAreRefusedWithTheirCause) {
    StageRef sourceRef(FakeSource::create(120, 2400, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    const MaxMemoryScope scope(1024);
    for (bool selective : {false, true}) {
        source->setSelective(selective);
        source->calls.clear();
        StageRef filterRef(makeFilter(source));
        std::unique_ptr<NVISceneBuffer> out;
        ASSERT_EQ(readScene(*filterRef.stage, grayFloat(), NVIScene(0, 0, 3, 48, 1.0 / 48), out),
                  NV_OUT_OF_MEMORY);
        const char* note = nullptr;
        ASSERT_EQ(StatusData::getNote(note), NV_SUCCESS);
        ASSERT_NE(note, nullptr);
        EXPECT_NE(std::string(note).find("maxmemory"), std::string::npos) << note;
        EXPECT_EQ(source->count("strip"), 0u);
        EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);
    }
}

using CountingMemory = test::CountingRequestMemory;

TEST(MultiResFilter, ARequestsStripsAreBookedInItsOwnMemory) {
    // The filters' own account far too small for the strips: a read for a
    // request books them in the request's memory instead, is not refused,
    // leaves the account untouched and gives them all back as it ends.
    StageRef sourceRef(FakeSource::create(120, 2400, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    const MaxMemoryScope scope(1024);
    for (bool selective : {false, true}) {
        SCOPED_TRACE(selective ? "selective" : "read in bands");
        source->setSelective(selective);
        CountingMemory memory(64 << 20);
        StageRef filterRef(makeFilter(source));
        std::unique_ptr<NVISceneBuffer> out;
        {
            const RequestMemory::Scope request(&memory);
            ASSERT_EQ(readScene(*filterRef.stage, grayFloat(), NVIScene(0, 0, 3, 48, 1.0 / 48), out), NV_SUCCESS);
        }
        EXPECT_GT(memory.most, NVIMultiResFilter::getMemoryLimit());
        EXPECT_EQ(memory.held, 0u);
        EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);
    }
}

// Answers a stop from its nth question on.
class StopAt final : public NVIInterruptDelegate {
public:
    explicit StopAt(int n) : left(n) {}
    NVStatus checkInterrupt() override { return --left <= 0 ? 50031 : NV_SUCCESS; }
    int left;
};

TEST(MultiResFilter, AStopIsHeardWhileTheWindowSlidesOverBands) {
    // The only interrupt is the request's: the source stage has none.
    StageRef sourceRef(FakeSource::create(120, 2400, grayFloat(), wavy));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    source->setSelective(false);
    const MaxMemoryScope scope(128 * 1024);
    StageRef filterRef(makeFilter(source));
    filterRef.stage->setStripHeight(48);
    StopAt stop(10);
    const RequestInterruptScope interrupt(&stop);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(readScene(*filterRef.stage, grayFloat(), NVIScene(0, 0, 3, 48, 1.0 / 48), out), 50031);
    EXPECT_LE(source->count("strip"), 10u);
    EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);
}

// A 16-bit ramp across the whole range, like a photograph's gradient: the
// interpolated values land on every fraction of a level.
double ramp16(double c, double r, std::uint16_t band, double) {
    return std::fmod(c * 217.3 + r * 301.7 + band * 9000.0, 65535.0);
}

TEST(MultiResFilter, PixelsDoNotDependOnTheStripHeight) {
    // Writers pull a scene in strips of their own height: every height must
    // give the pixels of the whole scene read in one strip, bit for bit.
    static const NVIPixel rgb16(NVI_CS_RGB, 3, NVI_UINT16);
    StageRef sourceRef(FakeSource::create(300, 200, rgb16, ramp16));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    const struct {
        bool selective;
        NVIScene scene; // off the origin, where positions are far from whole
    } table[] = {
        {false, NVIScene(1237, 2391, 90, 70, 20.0)},  {false, NVIScene(311, 203, 80, 75, 2.3)},
        {false, NVIScene(13, 7, 70, 60, 0.37)},       {false, NVIScene(5, 11, 80, 55, 1.0 / 3.0)},
        {true, NVIScene(3, 2, 40, 30, 0.19)}, // row blocks of a selective source
    };
    for (const auto& row : table)
        for (std::int32_t method : {1, 2, 3}) {
            source->setSelective(row.selective);
            std::unique_ptr<NVISceneBuffer> whole;
            for (std::uint32_t strip : {0u, 1u, 3u, 4u, 7u, 16u, 64u}) {
                StageRef filterRef(makeFilter(source, 0.01, 32.0));
                auto* filter = static_cast<NVIMultiResFilter*>(filterRef.stage);
                ASSERT_EQ(filter->setResampleMethod(method), NV_SUCCESS);
                filter->setStripHeight(strip ? strip : std::uint32_t(row.scene.getNumRows()));
                std::unique_ptr<NVISceneBuffer> out;
                ASSERT_EQ(readScene(*filter, rgb16, row.scene, out), NV_SUCCESS);
                if (!whole) {
                    whole = std::move(out);
                    continue;
                }
                int bad = 0;
                for (std::uint16_t b = 0; b < 3; ++b)
                    for (std::uint32_t r = 0; r < out->getNumRows(); ++r)
                        for (std::uint32_t c = 0; c < out->getNumCols(); ++c)
                            if (sampleAt(*out, c, r, b) != sampleAt(*whole, c, r, b) && bad++ < 3)
                                ADD_FAILURE() << "method " << method << " mag " << row.scene.getMagnification()
                                              << " strip " << strip << " at (" << c << ", " << r << ", " << b
                                              << "): " << sampleAt(*out, c, r, b) << " instead of "
                                              << sampleAt(*whole, c, r, b);
            }
        }
}

TEST(MultiResFilter, ScalesAndConfigurationCalls) {
    StageRef source(makeLevelSource(101, 51));
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    StageRef filterRef(filter);
    filter->setScale(2.0, 0.5);
    ASSERT_EQ(filter->setCenterSampling(false), NV_SUCCESS);
    ASSERT_EQ(filter->initialize(source.stage, 3.0, 0.5, 2.0), NV_SUCCESS);
    EXPECT_EQ(filter->getWidth(), 202u);
    EXPECT_EQ(filter->getHeight(), 26u);
    EXPECT_EQ(filter->getMinMagnification(), 0.25); // the source's 0.25 * sqrt(2 * 0.5)
    EXPECT_EQ(filter->getMaxMagnification(), 2.0);
    EXPECT_EQ(filter->getGeoCoord().getXRes(), 0.5);
    EXPECT_EQ(filter->getGeoCoord().getYRes(), -2.0);
    ASSERT_NE(filter->getResampler(), nullptr);
    EXPECT_FALSE(filter->getResampler()->getCenterSampling());
    EXPECT_EQ(filter->setCenterSampling(true), NV_BAD_CONTEXT);
    EXPECT_FALSE(filter->getResampler()->getCenterSampling());

    // Without a resampler only direct reads are served.
    EXPECT_EQ(filter->setResampleMethod(4), 50203u);
    EXPECT_EQ(filter->getResampler(), nullptr);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(readScene(*filter, gray8(), NVIScene(0, 0, 20, 5, 1.0), out), NV_BAD_CONTEXT);
    EXPECT_EQ(filter->setResampleMethod(3), NV_SUCCESS);
    EXPECT_EQ(readScene(*filter, gray8(), NVIScene(0, 0, 20, 5, 1.0), out), NV_SUCCESS);

    NVIMultiResFilter* bad = NVIMultiResFilter::create();
    StageRef badRef(bad);
    EXPECT_EQ(bad->initialize(source.stage, 0.0, 0.5, 2.0), 50203u);
}

} // namespace
} // namespace Norvane
