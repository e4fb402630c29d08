#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "MosaicTestSupport.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "geometry/NVIMosaicFilter.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

using geometry_test::FakeManager;
using geometry_test::MemberSpec;
using geometry_test::readScene;
using geometry_test::sampleAt;
using geometry_test::unitMember;

struct Mosaic {
    FakeManager* manager;
    NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
    explicit Mosaic(std::vector<MemberSpec> members) : manager(new FakeManager(std::move(members))) {}
    ~Mosaic() {
        mosaic->release();
        manager->release();
    }
    NVStatus init(bool mixed = false) {
        const NVStatus status = mosaic->initialize(manager, nullptr, mixed, false, 0);
        manager->resetMade();
        return status;
    }
};

std::unique_ptr<NVISceneBuffer> readAll(NVIImageStage& stage, double m = 1.0, NVStatus expected = NV_SUCCESS) {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    EXPECT_EQ(stage.getDimsAtMag(m, w, h), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(readScene(stage, stage.getPixelProps(), NVIScene(0, 0, w, h, m), out, 99.0), expected);
    return out;
}

TEST(MosaicFilter, BackgroundGapsOverlapsAndNoData) {
    // Rows 0..15: A (value 10) over columns 0..9 and C (30) over 5..14;
    // rows 32..47: B (20) over columns 20..29. Rows 16..31 meet no member.
    Mosaic t({unitMember(10, 16, 0, 0, 10), unitMember(10, 16, 20, 32, 20), unitMember(10, 16, 5, 0, 30)});
    ASSERT_EQ(t.init(), NV_SUCCESS);
    NVIMosaicFilter& m = *t.mosaic;
    EXPECT_EQ(m.getWidth(), 30u);
    EXPECT_EQ(m.getHeight(), 48u);
    // The members leave gaps, so no data is the type minimum.
    ASSERT_NE(m.getNoDataPixel(), nullptr);
    EXPECT_EQ(m.getNoDataPixel()->getSample(0).getValueAsDouble(), 0.0);
    ASSERT_EQ(m.setStripHeight(16), NV_SUCCESS);
    auto out = readAll(m);
    struct Probe {
        std::uint32_t c, r;
        double v;
    } probes[] = {{0, 0, 10}, {4, 15, 10}, {5, 0, 30}, {14, 15, 30}, {15, 0, 0},   {29, 0, 0},
                  {0, 16, 0}, {29, 31, 0}, {20, 32, 20}, {29, 47, 20}, {19, 40, 0}, {0, 47, 0}};
    for (const Probe& p : probes)
        EXPECT_EQ(sampleAt(*out, p.c, p.r), p.v) << p.c << "," << p.r;
    // Every member was opened once and closed after its last strip.
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(t.manager->made(i).size(), 1u) << i;
    EXPECT_FALSE(t.manager->anyMemberHeld());
}

TEST(MosaicFilter, MemberStartingMidStripIsBegunOnceAndReadOnceOverItsRows) {
    Mosaic t({unitMember(8, 8, 0, 0, 10), unitMember(8, 32, 0, 8, 50)});
    ASSERT_EQ(t.init(), NV_SUCCESS);
    ASSERT_EQ(t.mosaic->setStripHeight(16), NV_SUCCESS);
    auto out = readAll(*t.mosaic);
    EXPECT_EQ(sampleAt(*out, 3, 7), 10);
    EXPECT_EQ(sampleAt(*out, 3, 8), 50);
    EXPECT_EQ(sampleAt(*out, 7, 39), 50);
    ASSERT_EQ(t.manager->made(1).size(), 1u);
    // The member is begun in the mosaic's first strip over rows 0..39 and
    // read in each of its three strips: its source sees every row once, top
    // to bottom, the first partial strip realigned by its embedded image.
    const auto& calls = t.manager->made(1)[0]->calls;
    std::vector<std::string> names;
    std::int32_t nextRow = 0;
    for (const auto& c : calls) {
        names.push_back(c.what);
        if (c.what == "strip") {
            EXPECT_EQ(c.scene.getUpperLeftRow(), nextRow);
            nextRow += c.scene.getNumRows();
        }
    }
    EXPECT_EQ(nextRow, 32);
    EXPECT_EQ(names, (std::vector<std::string>{"begin", "strip", "end", "begin", "strip", "strip", "end"}));
    EXPECT_FALSE(t.manager->anyMemberHeld());
}

// A strip across many members asks the interrupt delegate before each
// member: an abandoned request stops after the member under way, and the
// members it never reached are never opened.
TEST(MosaicFilter, InterruptionStopsBetweenTheMembersOfAStrip) {
    std::vector<MemberSpec> row;
    for (int i = 0; i < 8; ++i)
        row.push_back(unitMember(4, 4, 4.0 * i, 0, 10 + i));
    Mosaic t(row);
    ASSERT_EQ(t.init(), NV_SUCCESS);
    struct StopAfter : NVIInterruptDelegate {
        int left;
        explicit StopAfter(int checks) : left(checks) {}
        NVStatus checkInterrupt() override { return left-- > 0 ? NV_SUCCESS : 50031; }
    } stop(4);
    t.mosaic->setInterruptDelegate(&stop);
    ASSERT_EQ(t.mosaic->setStripHeight(4), NV_SUCCESS);
    readAll(*t.mosaic, 1.0, 50031);
    int opened = 0;
    for (std::uint32_t i = 0; i < 8; ++i)
        opened += int(t.manager->made(i).size());
    // The read's own begin check, then three members.
    EXPECT_EQ(opened, 3);
    t.mosaic->setInterruptDelegate(nullptr);
}

// Members piled on one area (a tile index naming one file thousands of
// times) are opened in turn: a member is closed as soon as its read has passed
// it, and no more than kMaxHeldMembers stay open from strip to strip; those
// past them are read strip by strip. The pixels are those of a read that kept
// every member open.
TEST(MosaicFilter, MembersPiledOnOneAreaAreOpenedInTurn) {
    constexpr std::uint32_t kMembers = 3 * NVIMosaicFilter::kMaxHeldMembers;
    std::vector<MemberSpec> pile;
    std::vector<std::uint32_t> heights;
    for (std::uint32_t i = 0; i < kMembers; ++i) {
        heights.push_back(8 + 4 * (i % 9));
        pile.push_back(unitMember(8, heights.back(), 0, 0, 1 + i % 200));
    }
    struct PeakHeld : NVIMosaicFilter::MemberHook {
        const FakeManager* manager = nullptr;
        std::size_t peak = 0;
        NVStatus onMember(std::uint32_t, NVIImageStage*&) override {
            peak = std::max(peak, manager->heldCount());
            return NV_SUCCESS;
        }
    };
    // One strip over the whole pile (a thumbnail), and strips of 8 rows that
    // each member spans several of.
    for (const std::uint32_t stripHeight : {64u, 8u}) {
        SCOPED_TRACE(stripHeight);
        Mosaic t(pile);
        ASSERT_EQ(t.init(), NV_SUCCESS);
        ASSERT_EQ(t.mosaic->getHeight(), 40u);
        PeakHeld hook;
        hook.manager = t.manager;
        ASSERT_EQ(t.mosaic->setMemberCallback(&hook), NV_SUCCESS);
        ASSERT_EQ(t.mosaic->setStripHeight(stripHeight), NV_SUCCESS);
        auto out = readAll(*t.mosaic);
        ASSERT_TRUE(out);
        EXPECT_LE(hook.peak, NVIMosaicFilter::kMaxHeldMembers + 1);
        EXPECT_FALSE(t.manager->anyMemberHeld());
        for (std::uint32_t r = 0; r < 40; ++r) {
            std::uint32_t top = 0;
            for (std::uint32_t i = 0; i < kMembers; ++i)
                if (heights[i] > r)
                    top = i;
            EXPECT_EQ(sampleAt(*out, 0, r), 1 + top % 200) << r;
            EXPECT_EQ(sampleAt(*out, 7, r), 1 + top % 200) << r;
        }
        t.mosaic->setMemberCallback(nullptr);
    }
}

TEST(MosaicFilter, OnlyTheOverviewServesLowMagnifications) {
    Mosaic t({unitMember(64, 64, 0, 0, 10), unitMember(64, 64, 64, 0, 20)});
    // 16 times coarser: 8 x 4 pixels of 16 units.
    t.manager->setOverview({8, 4, NVIGeoCoord(8.0, -8.0, 16.0, -16.0, 0.0, 0.0), 77});
    ASSERT_EQ(t.init(), NV_SUCCESS);
    NVIMosaicFilter& m = *t.mosaic;
    ASSERT_TRUE(m.hasOverview());
    EXPECT_DOUBLE_EQ(m.getOverviewThreshold(), 1.0 / 16);
    auto low = readAll(m, 1.0 / 16);
    EXPECT_EQ(sampleAt(*low, 0, 0), 77);
    EXPECT_TRUE(t.manager->made(0).empty());
    EXPECT_TRUE(t.manager->made(1).empty());
    auto lower = readAll(m, 1.0 / 32);
    EXPECT_EQ(sampleAt(*lower, 1, 1), 77);
    EXPECT_TRUE(t.manager->made(0).empty());

    const std::size_t overviewReads = t.manager->overviewMade()->count("begin");
    auto higher = readAll(m, 1.0 / 8);
    EXPECT_EQ(sampleAt(*higher, 0, 0), 10);
    EXPECT_EQ(sampleAt(*higher, 15, 7), 20);
    EXPECT_EQ(t.manager->made(0).size(), 1u);
    EXPECT_EQ(t.manager->overviewMade()->count("begin"), overviewReads);
}

TEST(MosaicFilter, ModificationsTellWhetherTwoMembersMeet) {
    Mosaic t({unitMember(10, 10, 0, 0, 10), unitMember(10, 10, 10, 0, 20)});
    ASSERT_EQ(t.init(), NV_SUCCESS);
    EXPECT_EQ(t.mosaic->getModifications(NVIScene(1, 1, 5, 5, 1.0)) & NVI_MOD_MOSAICKED, 0u);
    EXPECT_EQ(t.mosaic->getModifications(NVIScene(5, 1, 10, 5, 1.0)) & NVI_MOD_MOSAICKED, NVI_MOD_MOSAICKED);
    EXPECT_FALSE(t.manager->anyMemberHeld());
    // Exactly abutting members leave no gap, so no no-data pixel is made.
    EXPECT_EQ(t.mosaic->getNoDataPixel(), nullptr);
}

TEST(MosaicFilter, InitializationErrors) {
    {
        Mosaic t({unitMember(10, 10, 0, 0, 1), {10, 10, NVIGeoCoord(20, 0, -1.0, -1.0, 0, 0), 2}});
        EXPECT_EQ(t.init(), 50206u);
    }
    {
        Mosaic t({unitMember(10, 10, 0, 0, 1), {10, 10, NVIGeoCoord(20, 0, 1.0, 1.0, 0, 0), 2}});
        EXPECT_EQ(t.init(), 50207u);
    }
    {
        // Twice the resolution changes the member's size on the grid.
        Mosaic t({unitMember(10, 10, 0, 0, 1), {10, 10, NVIGeoCoord(20, 0, 2.0, -2.0, 0, 0), 2}});
        EXPECT_EQ(t.init(), 50206u);
        Mosaic mixed({unitMember(10, 10, 0, 0, 1), {10, 10, NVIGeoCoord(20.5, -0.5, 2.0, -2.0, 0, 0), 2}});
        ASSERT_EQ(mixed.init(true), NV_SUCCESS);
        EXPECT_EQ(mixed.mosaic->getWidth(), 40u);
        auto out = readAll(*mixed.mosaic);
        EXPECT_EQ(sampleAt(*out, 39, 19), 2);
        EXPECT_EQ(sampleAt(*out, 9, 9), 1);
    }
    {
        Mosaic t({});
        EXPECT_EQ(t.init(), 50203u);
    }
}

TEST(MosaicFilter, AMemberWithoutAStageFailsTheStripAndLeavesNothingOpen) {
    Mosaic t({unitMember(10, 10, 0, 0, 10), unitMember(10, 10, 10, 0, 20)});
    ASSERT_EQ(t.init(), NV_SUCCESS);
    t.manager->setFailWithoutStage(true);
    readAll(*t.mosaic, 1.0, 50203u);
    t.manager->setFailWithoutStage(false);
    auto out = readAll(*t.mosaic);
    EXPECT_EQ(sampleAt(*out, 15, 5), 20);
}

TEST(MosaicFilter, HooksVisitorsCoverageAndCollectedMetadata) {
    FakeManager* manager = new FakeManager({unitMember(10, 10, 0, 0, 10), unitMember(10, 10, 10, 0, 20)});
    NVStatus status = NV_FAILURE;
    NVIMosaicFilter* mosaic = NVIMosaicFilter::createAndInitialize(manager, nullptr, false, true, 0, status);
    ASSERT_EQ(status, NV_SUCCESS);
    manager->resetMade();
    const char* names = nullptr;
    ASSERT_EQ(NVIMetadataReadHelper(mosaic->getMetadata()).getStringByName("IMAGE::INPUT_NAME", names), NV_SUCCESS);
    EXPECT_STREQ(names, "m10, m20");

    struct Hook : NVIMosaicFilter::MemberHook {
        std::vector<std::uint32_t> seen;
        NVStatus fail = NV_SUCCESS;
        NVStatus onMember(std::uint32_t index, NVIImageStage*&) override {
            seen.push_back(index);
            return fail;
        }
    } hook;
    ASSERT_EQ(mosaic->setMemberCallback(&hook), NV_SUCCESS);
    std::vector<std::uint32_t> visited;
    ASSERT_EQ(mosaic->visitMembers(NVIScene(5, 0, 10, 10, 1.0),
                                   [&](std::uint32_t i, NVIImageStage& pipeline, NVIImageStage&) {
                                       visited.push_back(i);
                                       EXPECT_EQ(pipeline.getWidth(), 20u);
                                       return NV_SUCCESS;
                                   }),
              NV_SUCCESS);
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(hook.seen, (std::vector<std::uint32_t>{0, 1}));
    NVIScene covered;
    ASSERT_TRUE(mosaic->getMemberScene(1, NVIScene(5, 2, 10, 4, 1.0), covered));
    EXPECT_EQ(covered.getUpperLeftCol(), 10);
    EXPECT_EQ(covered.getNumCols(), 5);
    EXPECT_EQ(covered.getUpperLeftRow(), 2);
    EXPECT_FALSE(mosaic->getMemberScene(1, NVIScene(0, 0, 5, 5, 1.0), covered));
    EXPECT_FALSE(manager->anyMemberHeld());

    hook.fail = 50031;
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(readScene(*mosaic, mosaic->getPixelProps(), NVIScene(0, 0, 20, 10, 1.0), out), 50031u);
    EXPECT_FALSE(manager->anyMemberHeld());
    mosaic->release();
    manager->release();
}

} // namespace
} // namespace Norvane
