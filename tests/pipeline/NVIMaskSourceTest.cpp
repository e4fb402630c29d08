#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/NVIErrorDelegate.h"
#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunList.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVIScene.h"
#include "TestMaskSource.h"

namespace Norvane {
namespace {

// Columns 2-4 and 7 (and a run reaching past the scene on row 1) are valid.
class Columns : public test::TestMaskSource {
public:
    NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) override
    {
        if (const NVStatus status = mask.reset(static_cast<std::uint32_t>(scene.getNumRows())))
            return status;
        NVIRunListBuilder builder;
        builder.appendRun(2, 4);
        builder.appendRun(7, 7);
        mask.setRow(0, builder.makeRunList());
        builder.clear();
        builder.appendRun(-3, 1);
        builder.appendRun(8, 20);
        mask.setRow(1, builder.makeRunList());
        return NV_SUCCESS;
    }
};

std::vector<NVIRunPair> runsOf(const NVIRunMask& mask, std::uint32_t row)
{
    std::vector<NVIRunPair> runs;
    if (const NVIRunList* list = mask.getRow(row))
        runs.assign(list->begin(), list->end());
    return runs;
}

// The scene operations through the interface: the invalid pixels are the
// rest of the scene's columns, row by row (an empty row is all invalid).
TEST(NVIMaskSourceTest, InvalidMaskIsTheRestOfEachRow)
{
    Columns columns;
    NVIMaskSource& source = columns;
    const NVIScene scene(0.0, 0.0, 10.0, 3.0, 1.0);
    NVIRunMask invalid;
    ASSERT_EQ(source.getSceneInvalidMask(scene, invalid), NV_SUCCESS);
    ASSERT_EQ(invalid.getNumRows(), 3u);
    const std::vector<std::vector<NVIRunPair>> expected = {{{0, 1}, {5, 6}, {8, 9}}, {{2, 7}}, {{0, 9}}};
    for (std::uint32_t r = 0; r < 3; ++r) {
        const std::vector<NVIRunPair> runs = runsOf(invalid, r);
        ASSERT_EQ(runs.size(), expected[r].size()) << "row " << r;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, expected[r][i].first) << "row " << r;
            EXPECT_EQ(runs[i].last, expected[r][i].last) << "row " << r;
        }
    }
    EXPECT_FALSE(source.isEmpty());
    EXPECT_FALSE(source.isComplete());
    source.releaseMasks();
}

// The error delegate is called through its interface and its answer is the
// caller's.
TEST(NVIMaskSourceTest, ErrorDelegateAnswersThroughItsInterface)
{
    struct Recorder : NVIErrorDelegate {
        NVStatus reportError(NVStatus status, const char* message) override
        {
            seen.push_back(std::to_string(status) + " " + message);
            return status == 50031 ? NV_SUCCESS : status;
        }
        std::vector<std::string> seen;
    } recorder;
    NVIErrorDelegate& delegate = recorder;
    EXPECT_EQ(delegate.reportError(50006, "error reading file"), 50006u);
    EXPECT_EQ(delegate.reportError(50031, "interrupted"), NV_SUCCESS);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"50006 error reading file", "50031 interrupted"}));
}

} // namespace
} // namespace Norvane
