/*
 * Checks the run arithmetic behind masks: combining sorted column runs, growing and merging them
 * in a builder, finding a run, and holding one list per row. Runs include both ends. A builder
 * collects runs and hands them over as a list, which a mask then takes for a row. An empty row is
 * a null list, and the helpers here treat null as no runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"

namespace Norvane {
namespace {

using Runs = std::vector<NVIRunPair>;

// Runs are appended in the order given and are not merged. Without runs the result is null, as for
// a builder just cleared.
NVIRunListPtr makeList(const Runs& runs) {
    NVIRunListBuilder builder;
    for (const NVIRunPair& r : runs)
        builder.appendRunPair(r);
    return builder.makeRunList();
}

Runs runsOf(const NVIRunList* list) { return list ? Runs(list->begin(), list->end()) : Runs(); }

// One row of the table; op selects the builder call, and b is unused for a complement.
struct CombineCase {
    const char* op;
    Runs a;
    Runs b;
    std::int32_t from, to; // complement only
    Runs expected;
};

class Combine : public ::testing::TestWithParam<CombineCase> {};

TEST_P(Combine, AppendsTheCombinedRuns) {
    const CombineCase& c = GetParam();
    NVIRunListPtr a = makeList(c.a), b = makeList(c.b);
    NVIRunListBuilder builder;
    const std::string op = c.op;
    if (op == "union")
        builder.appendUnion(a.get(), b.get());
    else if (op == "intersection")
        builder.appendIntersection(a.get(), b.get());
    else
        builder.appendComplement(a.get(), c.from, c.to);
    // The builder's own list is read, so an empty result compares equal to no runs.
    EXPECT_EQ(runsOf(builder.getRunList()), c.expected);
}

// Runs that merely touch stay apart, as 0-4 and 5-9 do, while runs sharing a column merge: 0-2 and
// 2-3 give 0-3. A complement is limited to from..to, and is empty when from is greater than to.
// The last case ends at the largest 32-bit integer, where stepping past the run would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, Combine,
    ::testing::Values(CombineCase{"union", {{0, 4}}, {{5, 9}}, 0, 0, {{0, 4}, {5, 9}}},
                      CombineCase{"union", {{0, 5}}, {{5, 9}}, 0, 0, {{0, 9}}},
                      CombineCase{"union", {{0, 10}}, {{2, 3}}, 0, 0, {{0, 10}}},
                      CombineCase{"union", {{2, 3}, {8, 9}}, {{0, 2}, {20, 21}}, 0, 0, {{0, 3}, {8, 9}, {20, 21}}},
                      CombineCase{"union", {}, {}, 0, 0, {}},
                      CombineCase{"intersection", {{0, 10}}, {{2, 3}, {5, 12}}, 0, 0, {{2, 3}, {5, 10}}},
                      CombineCase{"intersection", {{0, 1}}, {{2, 3}}, 0, 0, {}},
                      CombineCase{"complement", {{3, 4}, {8, 9}}, {}, 0, 9, {{0, 2}, {5, 7}}},
                      CombineCase{"complement", {{3, 4}, {8, 9}}, {}, 5, 6, {{5, 6}}},
                      CombineCase{"complement", {{3, 4}, {8, 9}}, {}, 0, 3, {{0, 2}}},
                      CombineCase{"complement", {}, {}, 0, 9, {{0, 9}}},
                      CombineCase{"complement", {}, {}, 5, 4, {}},
                      CombineCase{"complement", {{0, 2147483647}}, {}, 0, 2147483647, {}}));

TEST(RunListBuilder, GrowsInStepsOf256AndCoalesces) {
    NVIRunListBuilder builder;
    EXPECT_EQ(builder.getCapacity(), 256u);
    // The runs have gaps between them, so 257 remain, one more than the first capacity holds.
    for (int i = 0; i < 257; ++i)
        builder.appendRun(2 * i, 2 * i);
    EXPECT_EQ(builder.getCapacity(), 512u);
    EXPECT_EQ(builder.getCount(), 257u);
    // Run 256 covers column 2 x 256 = 512.
    EXPECT_EQ(builder.getRunList()->getRuns()[256], (NVIRunPair{512, 512}));
    builder.clear();
    // Clearing drops the runs but keeps the grown storage.
    EXPECT_EQ(builder.getCapacity(), 512u);
    EXPECT_EQ(builder.makeRunList(), nullptr);

    // 0-5 and 3-8 overlap and become 0-8. 9-10 only touches that run and stays apart, but shares
    // column 10 with the next, giving 9-12.
    for (NVIRunPair r : Runs{{0, 5}, {3, 8}, {9, 10}, {10, 12}, {20, 21}})
        builder.appendRunPair(r);
    builder.coalesce();
    EXPECT_EQ(runsOf(builder.getRunList()), (Runs{{0, 8}, {9, 12}, {20, 21}}));
}

// The search yields the first run ending at or after the column, so 3, which lies in a gap, finds
// the run 5-7. A caller must still check where that run begins.
TEST(RunList, FindRun) {
    NVIRunListPtr list = makeList({{-3, 2}, {5, 7}, {9, 9}});
    EXPECT_EQ(list->findRun(-10), list->begin());
    EXPECT_EQ(list->findRun(0), list->begin());
    EXPECT_EQ(list->findRun(3), list->begin() + 1);
    EXPECT_EQ(list->findRun(9), list->begin() + 2);
    EXPECT_EQ(list->findRun(10), list->end());
}

TEST(RunMask, RowsCopyIntersectAndBounds) {
    NVIRunMask mask;
    // An empty mask has inverted bounds, minimum above maximum. The lowest value is written as a
    // difference because 2147483648 does not fit an int.
    EXPECT_EQ(mask.getBounds(), (NVIGeomRect{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1}));
    ASSERT_EQ(mask.reset(10), NV_SUCCESS);
    mask.setRow(2, makeList({{1, 4}, {8, 9}}));
    mask.setRow(5, makeList({{0, 2}}));
    mask.setRow(3, NVIRunListPtr(NVIRunList::allocate(4))); // a list without runs
    EXPECT_EQ(mask.getRow(3), nullptr);
    EXPECT_EQ(mask.getRow(10), nullptr);
    mask.setRow(10, makeList({{0, 0}})); // past the last row: dropped
    EXPECT_EQ(mask.getBounds(), (NVIGeomRect{0, 2, 9, 5}));

    NVIRunMask copy;
    ASSERT_EQ(copy.copyFrom(mask), NV_SUCCESS);
    EXPECT_EQ(runsOf(copy.getRow(2)), runsOf(mask.getRow(2)));
    // The copy must own its lists, with equal runs at another address.
    EXPECT_NE(copy.getRow(2), mask.getRow(2));

    NVIRunMask other;
    ASSERT_EQ(other.reset(20), NV_SUCCESS);
    other.setRow(2, makeList({{3, 8}}));
    other.setRow(5, makeList({{3, 4}}));
    other.setRow(15, makeList({{0, 4}}));
    NVIRunMask both;
    ASSERT_EQ(both.intersect(mask, other), NV_SUCCESS);
    // The result has the larger row count. Row 2 keeps 3-4 and 8; row 5 has no common column and
    // row 15 exists in one operand, so both are null.
    EXPECT_EQ(both.getNumRows(), 20u);
    EXPECT_EQ(runsOf(both.getRow(2)), (Runs{{3, 4}, {8, 8}}));
    EXPECT_EQ(both.getRow(5), nullptr);
    EXPECT_EQ(both.getRow(15), nullptr);

    // Intersecting into one of the operands.
    ASSERT_EQ(mask.intersect(mask, other), NV_SUCCESS);
    // The operand must be read before it is overwritten, or the result would differ from the one
    // above.
    EXPECT_EQ(runsOf(mask.getRow(2)), (Runs{{3, 4}, {8, 8}}));

    ASSERT_EQ(mask.reset(0), NV_SUCCESS);
    EXPECT_EQ(mask.getNumRows(), 0u);
}

} // namespace
} // namespace Norvane
