/*
 * Tests how the coefficients of a subblock are split into 32 bit-plane records per plane, coded,
 * and put together again. The helpers code and decode a single row; larger cases repeat the same
 * order by hand: setPlaneCount, geometry, encode, decode. Record j holds the bit worth 2^(31 - j),
 * so small numbers fill only the last records, and tests clear or shorten records to see what the
 * decoder makes of an incomplete set. Other tests cover copying and writing records, the coded
 * region and the distortion numbers.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3PlaneWriter.h"
#include "pyrion/coding/QV3Subblock.h"

using namespace Norvane;

namespace {

struct Planes {
    std::vector<std::vector<std::int32_t>> data;
    // One pointer per plane into data, in the form encode and decode take. A copied Planes has its
    // own data, but its rows still lead to the first object's buffers, so only data may be used in
    // a copy, as the round trip does with original.
    std::vector<std::int32_t*> rows;

    Planes(int count, std::size_t size) : data(count, std::vector<std::int32_t>(size, 0))
    {
        for (auto& plane : data) {
            rows.push_back(plane.data());
        }
    }
};

std::vector<float> distortionTable(std::uint32_t band)
{
    // Slot 0 holds the band weight, and two groups of 128 entries start at 1 and 129. The weight
    // goes in after the build, so the builder cannot overwrite it.
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    table[0] = bandWeight(band);
    return table;
}

// Codes one 1 x n row of coefficients and returns the subblock.
void codeRow(QV3Subblock& subblock, std::vector<std::int32_t> values)
{
    ASSERT_EQ(subblock.setPlaneCount(1), NV_SUCCESS);
    subblock.setGeometry(0, static_cast<std::int32_t>(values.size()), 1);
    // encode takes writable pointers, so it works on this function's own copy of the row.
    std::int32_t* rows[] = {values.data()};
    ASSERT_EQ(subblock.encode(rows, -1, 0, distortionTable(0).data(), false), NV_SUCCESS);
}

std::vector<std::int32_t> decodeRow(const QV3Subblock& subblock, bool midpoint)
{
    // A sample that decode leaves untouched would show 12345 instead of passing for a decoded
    // zero.
    std::vector<std::int32_t> out(subblock.getWidth(), 12345);
    std::int32_t* rows[] = {out.data()};
    EXPECT_EQ(subblock.decode(rows, subblock.getWidth(), 0, midpoint), NV_SUCCESS);
    return out;
}

} // namespace

TEST(QV3Subblock, RandomSubblocksRoundTripLosslessly)
{
    std::mt19937 random(77);
    for (int trial = 0; trial < 120; ++trial) {
        // Trial 0 pins the smallest subblock, 1 x 1; the others draw sides from 1 to 64.
        const int width = trial == 0 ? 1 : static_cast<int>(random() % 64) + 1;
        const int height = trial == 0 ? 1 : static_cast<int>(random() % 64) + 1;
        const int planes = static_cast<int>(random() % 3) + 1;
        const std::uint8_t band = static_cast<std::uint8_t>(random() % 9);
        const int bits = static_cast<int>(random() % 31);
        // Stored with a stride and an offset, as band rows are.
        const int stride = width + 3;
        const int offset = 5;
        // With a width of 10 the stride is 13, so x = 4, y = 2 lies at 5 + 26 + 4 = 35.
        Planes input(planes, static_cast<std::size_t>(stride) * height + offset);
        for (auto& plane : input.data) {
            const double zeros = std::uniform_real_distribution<double>(0.0, 0.9)(random);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    std::int32_t v = 0;
                    if (!std::bernoulli_distribution(zeros)(random)) {
                        // The mask keeps the low bits: 3 bits give 0 to 7, and 0 bits give only
                        // zeros. At 30 bits one is added, so magnitudes can reach 2^30, the bit
                        // held by record 1.
                        v = static_cast<std::int32_t>(random() & ((1u << bits) - 1)) + (bits == 30 ? 1 : 0);
                        v = (random() & 1) ? -v : v;
                    }
                    plane[offset + y * stride + x] = v;
                }
            }
        }
        QV3Subblock subblock;
        ASSERT_EQ(subblock.setPlaneCount(static_cast<std::uint16_t>(planes)), NV_SUCCESS);
        // Opens the coded region to the whole subblock, so it has to come before the bounds are
        // narrowed below.
        subblock.setGeometry(band, width, height);
        if (trial % 3 == 1) {
            // A partial coded region, as an encode region leaves.
            subblock.codedX0 = static_cast<std::int32_t>(random() % width);
            // Bounds are inclusive: with width 10 and codedX0 = 6, the last coded column is one of
            // 6 to 9.
            subblock.codedX1 = subblock.codedX0 + static_cast<std::int32_t>(random() % (width - subblock.codedX0));
            subblock.codedY0 = static_cast<std::int32_t>(random() % height);
            subblock.codedY1 = subblock.codedY0 + static_cast<std::int32_t>(random() % (height - subblock.codedY0));
        }
        Planes original = input;
        ASSERT_EQ(subblock.encode(input.rows.data(), stride, offset, distortionTable(band).data(), false), NV_SUCCESS);
        Planes output(planes, static_cast<std::size_t>(stride) * height + offset);
        ASSERT_EQ(subblock.decode(output.rows.data(), stride, offset, false), NV_SUCCESS);
        for (int p = 0; p < planes; ++p) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const bool coded = x >= subblock.codedX0 && x <= subblock.codedX1 && y >= subblock.codedY0 &&
                                       y <= subblock.codedY1;
                    // Samples outside the coded region come back as zero even where the input had
                    // a value.
                    const std::int32_t expected = coded ? original.data[p][offset + y * stride + x] : 0;
                    ASSERT_EQ(output.data[p][offset + y * stride + x], expected)
                        << "trial " << trial << " plane " << p << " at " << x << "," << y;
                }
            }
        }
        // Once a plane switches to raw bits it stays raw.
        for (int p = 0; p < planes; ++p) {
            bool raw = false;
            for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
                const QV3SubblockBitplane& record = subblock.record(static_cast<std::uint16_t>(p), j);
                if (record.hasData()) {
                    EXPECT_TRUE(!raw || record.isRaw());
                    raw = record.isRaw();
                    EXPECT_NE(record.flags & QV3SubblockBitplane::kCoded, 0);
                }
            }
        }
    }
}

TEST(QV3Subblock, MinusFiveAndMidpointReconstruction)
{
    QV3Subblock subblock;
    codeRow(subblock, {-5});
    for (int j = 0; j < 32; ++j) {
        // 5 is binary 101, so its first bit, worth 4, is in record 29. Record 30 has data too,
        // although its bit is 0.
        EXPECT_EQ(subblock.record(0, j).hasData(), j >= 29) << j;
    }
    EXPECT_EQ(decodeRow(subblock, false), std::vector<std::int32_t>{-5});
    // With all records present nothing is left to estimate, so the midpoint changes nothing.
    EXPECT_EQ(decodeRow(subblock, true), std::vector<std::int32_t>{-5});
    // Only the first record: magnitude 4, grown by 2^(30-29) - 1 at an even position.
    subblock.record(0, 30).clear();
    subblock.record(0, 31).clear();
    EXPECT_EQ(decodeRow(subblock, false), std::vector<std::int32_t>{-4});
    EXPECT_EQ(decodeRow(subblock, true), std::vector<std::int32_t>{-5});

    // At an odd position it grows by 2.
    QV3Subblock pair;
    codeRow(pair, {0, -5});
    pair.record(0, 30).clear();
    pair.record(0, 31).clear();
    // The zero stays zero: only a coefficient already known to be nonzero grows.
    EXPECT_EQ(decodeRow(pair, true), (std::vector<std::int32_t>{0, -6}));

    // A gap ends the prefix: record 31 is not used without record 30.
    QV3Subblock gap;
    codeRow(gap, {7, -6, 3});
    gap.record(0, 30).clear();
    // Record 29 alone gives 4 for both 7 and 6, while 3 has its first bit in record 30 and is
    // lost.
    EXPECT_EQ(decodeRow(gap, false), (std::vector<std::int32_t>{4, -4, 0}));
}

TEST(QV3Subblock, PlaneEdges)
{
    QV3Subblock zeros;
    codeRow(zeros, {0, 0, 0});
    for (int j = 0; j < 32; ++j) {
        EXPECT_FALSE(zeros.record(0, j).hasData());
    }
    EXPECT_EQ(decodeRow(zeros, true), (std::vector<std::int32_t>{0, 0, 0}));

    QV3Subblock large;
    codeRow(large, {1 << 30, -(1 << 30) + 1});
    // 2^30 belongs to record 1; record 0 is the place of the sign bit and stays empty.
    EXPECT_FALSE(large.record(0, 0).hasData());
    EXPECT_TRUE(large.record(0, 1).hasData());
    EXPECT_EQ(decodeRow(large, false), (std::vector<std::int32_t>{1 << 30, -(1 << 30) + 1}));

    // A coefficient whose magnitude needs the sign bit cannot be coded.
    QV3Subblock refused;
    ASSERT_EQ(refused.setPlaneCount(1), NV_SUCCESS);
    refused.setGeometry(0, 1, 1);
    std::int32_t minimum = INT32_MIN;
    std::int32_t* rows[] = {&minimum};
    EXPECT_EQ(refused.encode(rows, -1, 0, distortionTable(0).data(), false), PYRION_BAD_ARGUMENT);

    // An empty coded region codes nothing and decodes to zeros.
    QV3Subblock outside;
    ASSERT_EQ(outside.setPlaneCount(1), NV_SUCCESS);
    outside.setGeometry(0, 2, 1);
    // Bounds are inclusive, so a first column after the last one means no column at all.
    outside.codedX0 = 1;
    outside.codedX1 = 0;
    std::vector<std::int32_t> values = {9, 9};
    std::int32_t* valueRows[] = {values.data()};
    ASSERT_EQ(outside.encode(valueRows, -1, 0, distortionTable(0).data(), false), NV_SUCCESS);
    for (int j = 0; j < 32; ++j) {
        EXPECT_FALSE(outside.record(0, j).hasData());
    }
    EXPECT_EQ(decodeRow(outside, false), (std::vector<std::int32_t>{0, 0}));
}

TEST(QV3Subblock, TruncatedRawRecordsReadZeros)
{
    // Noise makes the low bit planes raw; cutting their bytes short must not
    // read beyond them.
    std::mt19937 random(5);
    std::vector<std::int32_t> values(64 * 64);
    for (auto& v : values) {
        v = static_cast<std::int32_t>(random() % 65536) - 32768;
    }
    QV3Subblock subblock;
    ASSERT_EQ(subblock.setPlaneCount(1), NV_SUCCESS);
    subblock.setGeometry(8, 64, 64);
    std::vector<std::int32_t> coded = values;
    std::int32_t* rows[] = {coded.data()};
    ASSERT_EQ(subblock.encode(rows, -1, 0, distortionTable(8).data(), false), NV_SUCCESS);
    int rawCount = 0;
    for (int j = 0; j < 32; ++j) {
        QV3SubblockBitplane& record = subblock.record(0, j);
        if (record.hasData() && record.isRaw()) {
            ++rawCount;
            // The first byte is read before set replaces the record. The test does not free the
            // new array, because the record takes it over.
            auto* shortBytes = new std::uint8_t[1]{record.bytes[0]};
            record.set(shortBytes, true, 1, record.distortion, true);
        }
        if (record.hasData()) {
            EXPECT_GE(record.distortionValue(), 0.0f);
        }
    }
    // Without any raw record the loop would have shortened nothing, and the decode below would
    // prove nothing.
    EXPECT_GT(rawCount, 0);
    std::vector<std::int32_t> out(64 * 64);
    std::int32_t* outRows[] = {out.data()};
    EXPECT_EQ(subblock.decode(outRows, 64, 0, true), NV_SUCCESS);
}

TEST(QV3Subblock, RecordsAndPlaneWriters)
{
    QV3Subblock source;
    // The largest magnitude, 8, is binary 1000, so data starts at record 28.
    codeRow(source, {3, -1, 8});
    QV3Subblock copy;
    ASSERT_EQ(copy.copyFrom(source, true), NV_SUCCESS);
    EXPECT_EQ(decodeRow(copy, false), (std::vector<std::int32_t>{3, -1, 8}));
    QV3SubblockBitplane taken;
    ASSERT_EQ(taken.takeFrom(copy.record(0, 28)), NV_SUCCESS);
    EXPECT_TRUE(taken.hasData());
    // takeFrom moves the bytes over, and the old record gives up its ownership flag so that they
    // have only one owner.
    EXPECT_EQ(copy.record(0, 28).flags & QV3SubblockBitplane::kOwnsBytes, 0);

    struct Recorder : QV3PlaneWriter {
        Recorder() : QV3PlaneWriter(0, 0, 0, 1) {}
        NVStatus begin() override { return NV_SUCCESS; }
        NVStatus writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane&) override
        {
            written.push_back(key.bitplane);
            return NV_SUCCESS;
        }
        // Skips are counted singly or in runs, so the total holds whichever way writeSubblock
        // reports them: 4 written and 28 skipped make the 32 records of one plane.
        void skipRecord() override { ++skipped; }
        void skipRecords(std::uint32_t n) override { skipped += static_cast<int>(n); }
        NVStatus finish() override { return NV_SUCCESS; }
        std::vector<int> written;
        int skipped = 0;
    } recorder;
    ASSERT_EQ(recorder.writeSubblock(source), NV_SUCCESS);
    EXPECT_EQ(recorder.written, (std::vector<int>{28, 29, 30, 31}));
    EXPECT_EQ(recorder.skipped, 28);
}

TEST(QV3Subblock, EncodeRegionLimitsTheCodedRegion)
{
    QV3ImageInfo info;
    info.width = 128;
    info.height = 128;
    info.levels = 1;
    info.subblockSizeS = 32;
    info.planeCount = 1;
    // setPosition reads the band layout, so this has to be computed from the fields above first.
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    QV3Subblock subblock;
    ASSERT_EQ(subblock.setPlaneCount(1), NV_SUCCESS);
    subblock.setPosition(4, 1, info);
    // Band 4 is 64 wide here and holds two columns of subblocks, and number 1 is the second. x0
    // counts from the band's edge, codedX1 from the subblock's own.
    EXPECT_EQ(subblock.getWidth(), 32);
    EXPECT_EQ(subblock.x0, 32);
    EXPECT_EQ(subblock.codedX1, 31);
    // Without a region set the whole subblock is coded; with the left
    // quarter of the image as region, the band's second column is outside.
    info.region = {0, 0, 31, 127};
    info.regionSet = true;
    subblock.setPosition(4, 1, info);
    // Image columns 0 to 31 shrink to about 0 to 15 in the band, so the second subblock is empty
    // and the first is coded only in part.
    EXPECT_GT(subblock.codedX0, subblock.codedX1);
    subblock.setPosition(4, 0, info);
    EXPECT_EQ(subblock.codedX0, 0);
    EXPECT_LT(subblock.codedX1, 31);
}

TEST(QV3Subblock, DistortionTableAndBandWeights)
{
    std::vector<float> table = distortionTable(0);
    // 0.75 opens the first group; the entry checked next, -0.25, shows that the second can be
    // negative.
    EXPECT_EQ(table[1 + 0], static_cast<float>((128.0 * 128 - 64.0 * 64) / 16384));
    EXPECT_EQ(table[129 + 64], static_cast<float>((0.0 - 32.0 * 32) / 4096));
    EXPECT_EQ(bandWeight(0), 1.0f);
    EXPECT_EQ(bandWeight(1), 1.0f);
    EXPECT_EQ(bandWeight(2), 0.25f);
    EXPECT_EQ(bandWeight(4), 1.0f / 16);
    // Four bands on, the weight is a quarter: 1 to 1/4 from band 1 to 5, and 1/16 to 1/64 from
    // band 4 to 8.
    EXPECT_EQ(bandWeight(5), 0.25f);
    EXPECT_EQ(bandWeight(8), 1.0f / 64);
}
