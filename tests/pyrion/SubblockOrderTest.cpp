/*
 * Checks the numbering of an image's subblocks, both as a direct mapping between band, row and
 * column and a position, and as iterators that step through the same layout. Fixed positions pin
 * down the pipeline order, random geometries check that the mapping and its inverse agree, and
 * iterator walks are compared with known counts. The last test covers size and rectangle
 * arithmetic between levels.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "pyrion/coding/OrderingPipe.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3SubblockIter.h"

using namespace Norvane;

namespace {

// Lets computeBandLayout derive the bands and subblock counts from the four inputs. The check is
// an EXPECT because ASSERT macros need a function returning void, so the caller gets the info even
// after a failure.
QV3ImageInfo layout(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t s)
{
    QV3ImageInfo info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = s;
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    return info;
}

} // namespace

// Rows of the levels are interleaved. For 64x64 with S = 8, bands 5 to 8 hold 4x4 subblocks and
// bands 0 to 4 hold 2x2, so the total is 4 * 16 + 5 * 4 = 84. Two rows of the finer bands fill
// positions 0 to 31, one row of the coarser bands fills 32 to 41, and finer row 2 starts at 42.
TEST(OrderingPipe, PositionsOfTheFormatExamples)
{
    struct Case {
        std::uint32_t band;
        std::uint32_t row;
        std::uint32_t column;
        std::uint64_t position;
    };
    OrderingPipe square(8, 2, 64, 64);
    EXPECT_EQ(square.total(), 84u);
    for (const Case& c : {Case{5, 0, 0, 0}, Case{8, 0, 3, 15}, Case{5, 1, 0, 16}, Case{0, 0, 0, 32}, Case{4, 0, 1, 41},
                          Case{5, 2, 0, 42}, Case{8, 3, 3, 73}, Case{0, 1, 0, 74}, Case{4, 1, 1, 83}}) {
        EXPECT_EQ(square.positionOf(c.band, c.row, c.column), c.position) << c.band << " " << c.row << " " << c.column;
    }
    // With 5x5 finer and 3x3 coarser subblocks the total is 4 * 25 + 5 * 9 = 145. Finer row 4 has
    // no partner row and fills 110 to 129 alone. Its column 4 in band 5 is at 114, so a band's
    // whole row comes before the next band's.
    OrderingPipe partial(4, 2, 40, 40);
    EXPECT_EQ(partial.total(), 145u);
    for (const Case& c : {Case{0, 1, 0, 95}, Case{5, 4, 4, 114}, Case{0, 2, 0, 130}, Case{4, 2, 1, 143}}) {
        EXPECT_EQ(partial.positionOf(c.band, c.row, c.column), c.position) << c.band << " " << c.row << " " << c.column;
    }
}

TEST(OrderingPipe, IsABijectionWithAnInverse)
{
    // The fixed seed and plain modulo arithmetic repeat the same geometries in each run.
    std::mt19937 random(42);
    for (int trial = 0; trial < 300; ++trial) {
        const std::int32_t width = static_cast<std::int32_t>(random() % 300) + 1;
        const std::int32_t height = static_cast<std::int32_t>(random() % 300) + 1;
        const std::uint8_t levels = static_cast<std::uint8_t>(random() % 6);
        const std::uint16_t s = static_cast<std::uint16_t>(random() % 33) + 1;
        const QV3ImageInfo info = layout(width, height, levels, s);
        // The constructor takes height before width, the reverse of layout().
        OrderingPipe ordering(s, levels, static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width));
        ASSERT_EQ(ordering.total(), info.subblockTotal);
        std::vector<int> seen(info.subblockTotal, 0);
        for (std::uint32_t b = 0; b < info.bandCount; ++b) {
            for (std::uint32_t row = 0; row < info.band(b).subblockRows; ++row) {
                for (std::uint32_t column = 0; column < info.band(b).subblockColumns; ++column) {
                    const std::uint64_t p = ordering.positionOf(b, row, column);
                    // Must stop the test on failure, because p indexes seen on the next line.
                    ASSERT_LT(p, info.subblockTotal) << width << "x" << height << " L" << int(levels) << " S" << s;
                    ++seen[p];
                    std::uint32_t band2 = 0;
                    std::uint32_t row2 = 0;
                    std::uint32_t column2 = 0;
                    ASSERT_TRUE(ordering.subblockAt(p, band2, row2, column2));
                    ASSERT_EQ(band2, b);
                    ASSERT_EQ(row2, row);
                    ASSERT_EQ(column2, column);
                }
            }
        }
        // A count of 0 would be a gap in the numbering, 2 a collision.
        for (int count : seen) {
            ASSERT_EQ(count, 1) << width << "x" << height << " L" << int(levels) << " S" << s;
        }
    }
}

TEST(QV3SubblockIter, BothOrdersWalkEverySubblockOnce)
{
    const QV3ImageInfo info = layout(64, 64, 2, 8);
    std::unique_ptr<QV3SubblockIter> pipe(createSubblockIter(1));
    ASSERT_TRUE(pipe->init(info));
    pipe->reset();
    // Pipeline order starts with the finest level's first rows.
    EXPECT_EQ(pipe->band, 5);
    EXPECT_EQ(pipe->subblockNumber, 0u);
    std::vector<int> order;
    std::uint64_t count = 0;
    while (!pipe->atEnd()) {
        if (count == 32) {
            EXPECT_EQ(pipe->band, 0);
        }
        ++count;
        pipe->advance(1);
    }
    EXPECT_EQ(count, 84u);

    std::unique_ptr<QV3SubblockIter> bands(createSubblockIter(5));
    ASSERT_TRUE(bands->init(info));
    bands->reset();
    bands->advance(0);
    EXPECT_EQ(bands->band, 0);
    EXPECT_EQ(bands->subblockNumber, 0u);
    // Band 0 has 2x2 subblocks, so four steps reach the first one of band 1. Another 84 - 4 - 1 =
    // 79 steps land on position 83, the last, and one more returns 255 and ends the walk.
    bands->advance(4);
    EXPECT_EQ(bands->band, 1);
    EXPECT_EQ(bands->subblockNumber, 0u);
    bands->advance(84 - 4 - 1);
    EXPECT_EQ(bands->band, 8);
    EXPECT_EQ(bands->subblockNumber, 15u);
    EXPECT_EQ(bands->advance(1), 255);
    EXPECT_TRUE(bands->atEnd());
    EXPECT_EQ(createSubblockIter(2), nullptr);

    // Without levels both orders are raster order.
    const QV3ImageInfo flat = layout(20, 13, 0, 4);
    for (std::uint32_t order : {1u, 5u}) {
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(order));
        ASSERT_TRUE(it->init(flat));
        it->reset();
        // 20x13 with S = 4 makes 5 columns and 4 rows, the last row only partly filled.
        for (std::uint32_t expected = 0; expected < 20; ++expected) {
            ASSERT_EQ(it->band, 0);
            ASSERT_EQ(it->subblockNumber, expected);
            it->advance(1);
        }
        EXPECT_TRUE(it->atEnd());
    }
}

TEST(QV3SubblockIter, LevelRectangles)
{
    std::int32_t w = 0;
    std::int32_t h = 0;
    // Sizes round up: 101 / 4 = 25.25 gives 26 and 61 / 4 = 15.25 gives 16. Level -1 doubles
    // instead, and twice 0x40000000 no longer fits a signed 32-bit integer.
    ASSERT_EQ(levelSize(101, 61, 2, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 26);
    EXPECT_EQ(h, 16);
    ASSERT_EQ(levelSize(101, 61, -1, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 202);
    EXPECT_EQ(levelSize(0x40000000, 61, -1, w, h), PYRION_INTEGER_OVERFLOW);
    // The low edges round down, 5 to 2 and 3 to 1. The high edge 12 becomes 5, not 6, so it is not
    // simply halved.
    const QV3Rect r = scaleRectToLevel(QV3Rect{5, 3, 12, 9}, 1);
    EXPECT_EQ(r.x0, 2);
    EXPECT_EQ(r.y0, 1);
    EXPECT_EQ(r.x1, 5);
    EXPECT_EQ(r.y1, 4);
    QV3Rect inside{5, 3, 12, 9};
    // Returns 0 for success and then changes the rectangle in place. The second rectangle reaches
    // 120, beyond the bound of 99, and gives 1.
    EXPECT_EQ(rectToLevelIfInside(inside, QV3Rect{0, 0, 99, 99}, 1), 0);
    EXPECT_EQ(inside.x1, 5);
    QV3Rect outside{5, 3, 120, 9};
    EXPECT_EQ(rectToLevelIfInside(outside, QV3Rect{0, 0, 99, 99}, 1), 1);
}
