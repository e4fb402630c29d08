/*
 * Checks that coding an image row by row gives the same result as transforming it whole, and that
 * the encoder built on this holds few subblock rows and ends with the right status on failure.
 * FPipeSeg and FPipeChain are fed rows by hand and their bands compared with qv3ForwardTransform.
 * QV3PlanesetEncoder is driven with a test source, an optimizer and a plane writer, to look at
 * coding order, held rows and repeated passes. QV3EncoderTool goes from setup through its options
 * to encodeToStream, and the resulting files or statuses are compared.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pyrion/coding/OrderingPipe.h"
#include "PyrionReferenceEncoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/writer/QV3PlanesetEncoder.h"
#include "pyrion/coding/QV3Subblock.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// Each description starts from 0 and 65535; the tests that feed 8-bit sources to the plane-set
// encoder set valueMaximum to 255 afterwards.
QV3ImageInfo describe(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t planes,
                      std::uint16_t subblockSize = 16)
{
    return describeCoded(width, height, levels, planes, 0, 65535, subblockSize);
}

// Collects every band row that the streaming transform writes.
class CollectingSink : public QV3BandRowSink {
public:
    // The 7777 fill marks samples that have not been written: a row the chain leaves out keeps it
    // and then differs from the reference band. The buffers get their final size here, so row
    // pointers handed out by bandRow stay valid. Only a reference to info is kept, so info must
    // outlive the sink.
    explicit CollectingSink(const QV3ImageInfo& info) : m_info(info), bands(info.bandCount)
    {
        for (std::uint32_t k = 0; k < info.bandCount; ++k) {
            bands[k].assign(info.planeCount, std::vector<std::int32_t>(static_cast<std::size_t>(info.band(k).width) *
                                                                      info.band(k).height, 7777));
        }
    }
    std::int32_t* bandRow(std::uint32_t band, std::uint16_t plane, std::uint32_t row) override
    {
        const QV3BandInfo& b = m_info.band(band);
        // A row below the band is counted and refused. streamBands expects the count to be zero,
        // so a surplus row fails the test instead of writing past the buffer.
        if (row >= static_cast<std::uint32_t>(b.height)) {
            ++outside;
            return nullptr;
        }
        if (b.width == 0) {
            return nullptr; // the high bands of a one-column level
        }
        // Rows lie packed: in a band 17 wide, row 2 starts at sample 34.
        return bands[band][plane].data() + static_cast<std::size_t>(row) * b.width;
    }
    const QV3ImageInfo& m_info;
    std::vector<QV3BandPlanes> bands;
    int outside = 0;
};

// Makes a diagonal ramp and replaces about one sample in thirteen by a random value, so that both
// smooth areas and sharp jumps reach the transform. With span 4000, x = 10, y = 2 and plane 1, the
// ramp gives 50 + 6 + 40 = 96. Values stay within 0 to span - 1, and the same seed gives the same
// planes again.
std::vector<std::vector<std::int32_t>> noisePlanes(const QV3ImageInfo& info, std::uint32_t seed, std::int32_t span)
{
    std::mt19937 random(seed);
    std::vector<std::vector<std::int32_t>> planes(info.planeCount);
    for (std::size_t p = 0; p < planes.size(); ++p) {
        planes[p].resize(static_cast<std::size_t>(info.width) * info.height);
        for (std::int32_t y = 0; y < info.height; ++y) {
            for (std::int32_t x = 0; x < info.width; ++x) {
                const std::int32_t ramp = (x * 5 + y * 3 + static_cast<std::int32_t>(p) * 40) % span;
                planes[p][static_cast<std::size_t>(y) * info.width + x] =
                    random() % 13 == 0 ? static_cast<std::int32_t>(random() % span) : ramp;
            }
        }
    }
    return planes;
}

// Streams the planes row by row through one chain per plane.
std::vector<QV3BandPlanes> streamBands(const QV3ImageInfo& info, const std::vector<std::vector<std::int32_t>>& planes,
                                       std::int32_t low, std::int32_t high)
{
    CollectingSink sink(info);
    for (std::uint16_t p = 0; p < info.planeCount; ++p) {
        FPipeChain chain;
        // All chains write into the one sink; the plane number given here selects the buffer in
        // bandRow.
        EXPECT_EQ(chain.init(info.width, info.levels, p, low, high, sink), NV_SUCCESS);
        for (std::int32_t y = 0; y < info.height; ++y) {
            const std::int32_t* row = planes[p].data() + static_cast<std::size_t>(y) * info.width;
            // The row is copied into the chain's own buffer, whose address is asked for again
            // before each push instead of being kept.
            std::copy(row, row + info.width, chain.imageRow());
            chain.pushImageRow();
        }
        // Brings out the band rows still held back, because only now is it known that no image row
        // follows. Without it the row counts below would fall short.
        chain.finish();
        for (std::uint32_t k = 0; k < info.bandCount; ++k) {
            EXPECT_EQ(chain.bandRows(k), static_cast<std::uint32_t>(info.band(k).height)) << "band " << k;
        }
    }
    EXPECT_EQ(sink.outside, 0);
    return sink.bands;
}

} // namespace

TEST(FPipeSeg, OneDimensionalExamples)
{
    // One row through one level: the row's low and high halves come out as
    // the low (VL) row of a one-row image.
    struct Example {
        std::vector<std::int32_t> row, low, high;
    };
    // The numbers can be checked by hand. A high value is an odd sample less the mean of its even
    // neighbours, halves cut towards zero: 7 - (3 + 1) / 2 = 5, while 8 - 1.5 = 6.5 gives 6 and 1
    // - 4.5 = -3.5 gives -3. At the end the single neighbour counts twice: 9 - 2 = 7. A low value
    // is an even sample plus about a quarter of the two highs beside it: 3 + 10 / 4 gives 5. A
    // lone sample passes through as low.
    const Example examples[] = {
        {{3, 7, 1, 8, 2, 9}, {5, 4, 5}, {5, 6, 7}},
        {{5, 1, 4, 1, 5}, {3, 2, 3}, {-3, -3}},
        {{9}, {9}, {}},
        {{4, 10}, {7}, {6}},
    };
    for (const Example& e : examples) {
        FPipeSeg segment;
        const auto n = static_cast<std::int32_t>(e.row.size());
        ASSERT_EQ(segment.allocate(n), NV_SUCCESS);
        std::copy(e.row.begin(), e.row.end(), segment.input());
        // One row alone yields nothing on step, since the segment waits for the rows below it.
        // finish then releases it as a low row with no high row.
        EXPECT_EQ(segment.step().low, nullptr);
        const FPipeSeg::Output out = segment.finish();
        ASSERT_NE(out.low, nullptr);
        EXPECT_EQ(out.high, nullptr);
        EXPECT_EQ(out.lastHigh, nullptr);
        const std::int32_t lw = segment.lowWidth();
        // Both halves share one buffer of n values, the low part first: five samples give a
        // lowWidth of 3, followed by two high values.
        EXPECT_EQ(std::vector<std::int32_t>(out.low, out.low + lw), e.low);
        EXPECT_EQ(std::vector<std::int32_t>(out.low + lw, out.low + n), e.high);
    }
    // Vertically the same numbers, one column: rows 3, 7, 1, 8, 2, 9 give
    // low rows 5, 4, 5 and high rows 5, 6, 7; the first high row comes with
    // the second low row, the last one at the end.
    FPipeSeg column;
    ASSERT_EQ(column.allocate(1), NV_SUCCESS);
    std::vector<std::int32_t> low;
    std::vector<std::int32_t> high;
    // high goes in before lastHigh because lastHigh is the lower of the two rows when one output
    // carries both. Values are copied at once, so nothing here relies on the pointers after the
    // next step.
    const auto take = [&](const FPipeSeg::Output& out) {
        if (out.high != nullptr) {
            high.push_back(*out.high);
        }
        if (out.low != nullptr) {
            low.push_back(*out.low);
        }
        if (out.lastHigh != nullptr) {
            high.push_back(*out.lastHigh);
        }
    };
    // Records how early the low rows come out, not just their values: the first after the third
    // input row, the second after the fifth, the last from finish. Holding rows back longer would
    // still give the right numbers but fail here.
    std::vector<std::size_t> lowsAfterRow;
    for (std::int32_t v : {3, 7, 1, 8, 2, 9}) {
        *column.input() = v;
        take(column.step());
        lowsAfterRow.push_back(low.size());
    }
    take(column.finish());
    EXPECT_EQ(low, (std::vector<std::int32_t>{5, 4, 5}));
    EXPECT_EQ(high, (std::vector<std::int32_t>{5, 6, 7}));
    EXPECT_EQ(lowsAfterRow, (std::vector<std::size_t>{0, 0, 1, 1, 2, 2}));
}

TEST(FPipeChain, StreamedBandsEqualTheWholeImageTransform)
{
    struct Case {
        std::int32_t width, height;
        std::uint8_t levels;
        bool narrowWindow;
    };
    // The fixed cases cover odd sides, long thin images, no levels at all, and more levels than
    // the size can use. In the 2 x 9 image the width goes 2, 1, 1, 1, so the later levels have
    // high bands of width zero.
    std::vector<Case> cases = {
        {32, 32, 1, false},  {33, 47, 2, false},   {64, 35, 3, true},    {97, 71, 4, false},
        {130, 129, 6, true}, {2000, 33, 5, false}, {33, 1500, 5, false}, {1, 1, 0, false},
        {5, 3, 2, false},    {2, 9, 3, true},      {40, 44, 0, false},   {7, 2, 1, false},
    };
    std::mt19937 random(41);
    for (int i = 0; i < 8; ++i) {
        // Adds sides from 32 to 331 with one to six levels, and a narrow window for i = 0, 3 and
        // 6.
        cases.push_back({static_cast<std::int32_t>(random() % 300) + 32, static_cast<std::int32_t>(random() % 300) + 32,
                         static_cast<std::uint8_t>(i % 6 + 1), i % 3 == 0});
    }
    std::uint32_t seed = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " levels " << int(c.levels)
                                        << (c.narrowWindow ? " narrow window" : ""));
        const QV3ImageInfo info = describe(c.width, c.height, c.levels, 2);
        const auto planes = noisePlanes(info, seed++, 4000);
        std::int32_t low = 0;
        std::int32_t high = 0;
        qv3ValueWindow(0, 4000, low, high);
        // The noise covers 0 to 3999, so a window of 1000 to 2500 cuts off values on both sides.
        if (c.narrowWindow) {
            low = 1000;
            high = 2500;
        }
        std::vector<QV3BandPlanes> reference;
        // The transform is given a copy of the planes, so streamBands below reads the same
        // untouched samples.
        ASSERT_EQ(qv3ForwardTransform(info, std::vector<std::vector<std::int32_t>>(planes), low, high, reference),
                  NV_SUCCESS);
        const std::vector<QV3BandPlanes> streamed = streamBands(info, planes, low, high);
        bool clipped = false;
        for (std::uint32_t k = 0; k < info.bandCount; ++k) {
            for (std::uint16_t p = 0; p < info.planeCount; ++p) {
                ASSERT_EQ(streamed[k][p], reference[k][p]) << "band " << k << " plane " << p;
                // Residual bands are numbers 1, 5, 9 and so on; one nonzero value there shows that
                // the window cut something off. The check after the loops demands this for a
                // narrow window with at least one level and forbids it otherwise, so a narrow case
                // cannot pass without any clipping having happened.
                clipped = clipped || (k % 4 == 1 && std::any_of(reference[k][p].begin(), reference[k][p].end(),
                                                                 [](std::int32_t v) { return v != 0; }));
            }
        }
        EXPECT_EQ(clipped, c.narrowWindow && c.levels > 0) << "the residual bands carry what the window cuts off";
    }
}

namespace {

// Codes the source losslessly through the plane-set encoder and returns the
// order in which it coded subblock rows.
struct OrderRun {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    std::size_t maxHeld = 0;
    std::uint32_t readStripHeight = 0;
    std::vector<std::uint8_t> bytes;
};

OrderRun codeInOrder(const QV3ImageInfo& info, NVIImageStage& source, std::uint32_t stripHeight = 4)
{
    OrderRun run;
    auto out = streamOf();
    auto scratch = streamOf();
    QV3DataFirstPlaneWriter writer(1, *out, *scratch, true, 0);
    QV3OptAlgLossless lossless(info, info, writer);
    // begin has to come before the coding, and finish before the bytes are taken from out. The
    // checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(writer.begin(), NV_SUCCESS);
    QV3PlanesetEncoder encoder(info, source, nullptr, stripHeight, -(1 << 25), (1 << 25) - 1, 0, nullptr);
    // The encoder fills run.rows while it codes, so the list is handed over before writePlaneData
    // and must stay alive until that returns.
    encoder.recordRowOrder(&run.rows);
    EXPECT_EQ(encoder.writePlaneData(lossless, 0), NV_SUCCESS);
    EXPECT_EQ(writer.finish(), NV_SUCCESS);
    run.maxHeld = encoder.maxHeldBlocks();
    run.readStripHeight = encoder.readStripHeight();
    run.bytes.assign(out->getData(), out->getData() + out->getSize());
    return run;
}

} // namespace

TEST(QV3PlanesetEncoder, SubblockRowsAreCodedInPipelineOrderWithBoundedBuffers)
{
    struct Case {
        std::int32_t width, height;
        std::uint8_t levels;
        std::uint16_t subblock;
    };
    // Two cases are extremes: subblocks of 4 rows are small against a strip, and the 12000-row
    // image would show buffers that grow with the height.
    const Case cases[] = {
        {64, 64, 2, 8}, {40, 40, 2, 4}, {97, 71, 4, 16}, {33, 700, 5, 8}, {700, 45, 3, 16}, {130, 129, 6, 8},
        {300, 1000, 4, 16}, {40, 12000, 3, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " levels " << int(c.levels) << " S "
                                        << c.subblock);
        QV3ImageInfo info = describe(c.width, c.height, c.levels, 1, c.subblock);
        info.valueMaximum = 255;
        auto* source = new TestImageReader(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height),
                                           NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
        const OrderRun run = codeInOrder(info, *source);
        source->release();
        // The expected order: the position function walked row by row.
        OrderingPipe order(c.subblock, c.levels, static_cast<std::uint32_t>(c.height),
                           static_cast<std::uint32_t>(c.width));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
        // Moves on by a whole subblock row at a time: adding the band's subblockColumns leads from
        // column 0 of one row to column 0 of the next one in coding order, which the assert on
        // column confirms. A band four subblocks wide moves the position on by 4. On the way
        // positionOf is checked as the inverse of subblockAt.
        for (std::uint64_t position = 0; position < order.total();) {
            std::uint32_t band = 0, row = 0, column = 0;
            ASSERT_TRUE(order.subblockAt(position, band, row, column));
            ASSERT_EQ(column, 0u);
            ASSERT_EQ(order.positionOf(band, row, 0), position);
            expected.emplace_back(band, row);
            position += info.band(band).subblockColumns;
        }
        EXPECT_EQ(run.rows, expected);
        // A band holds the row being filled, at most one finished row
        // waiting for its turn and, for tiny subblocks, the room reserved
        // for the next strip: a few rows, whatever the height.
        EXPECT_LE(run.maxHeld, 3u);

        // A caller's strip as tall as the image (what a plain raster writer
        // may ask for) is read in short strips: the same bytes, and the
        // bands still hold only a few subblock rows.
        auto* whole = new TestImageReader(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height),
                                          NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
        // Rounds the height up to an even number: 71 becomes 72, 700 stays 700.
        const OrderRun tall = codeInOrder(info, *whole, static_cast<std::uint32_t>(c.height + 1) & ~1u);
        whole->release();
        EXPECT_TRUE(tall.bytes == run.bytes);
        // The limit is 16 rows for subblocks of 4 or 8, and 32 rows for subblocks of 16.
        EXPECT_LE(tall.readStripHeight, std::max(16u, 2u * c.subblock));
        // (The shortest strip, 16 rows, reserves a row more of 4-row subblocks.)
        EXPECT_LE(tall.maxHeld, c.subblock < 8 ? 4u : 3u);
    }
}

namespace {

// Computes a picture from the position alone, so the reference and the streamed encodes get the
// same samples in whatever order they ask for them. The wave runs between 40 and 160 and the top
// five bits of the hash add 0 to 31, which gives 40 to 191. The hash relies on unsigned products
// wrapping around.
double photo(std::uint16_t band, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t h = (x + 31 * band) * 73856093u ^ y * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    const double smooth = 100.0 + 60.0 * std::sin(x * 0.05 + band) * std::cos(y * 0.07);
    return std::clamp(smooth + static_cast<double>(h >> 27), 0.0, 255.0);
}

struct EncodeCase {
    const char* name;
    std::uint32_t width, height;
    NVIPixel pixel;
    std::function<void(QV3EncoderTool&)> options;
    std::vector<float> floatRange; // min, max, step for FLOAT32 sources
};

// Takes one case through a tool from start to end and returns the bytes of the file.
// ReferenceEncoderTool comes in through the same reference type, so both tools get the same
// source, the same options and the same order of calls.
std::vector<std::uint8_t> encodeWith(QV3EncoderTool& tool, const EncodeCase& c, std::int32_t threads)
{
    auto* source = new TestImageReader(c.width, c.height, c.pixel, [&c](std::uint16_t b, std::uint32_t x, std::uint32_t y) {
        const double v = photo(b, x, y);
        // Spreads the picture over the 16-bit types: 40 to 191 becomes -17000 to 13200 for signed
        // and 10000 to 47750 for unsigned samples. Both signs occur and no sample leaves the range
        // of its type.
        return c.pixel.getDataType() == NVI_SINT16 ? v * 200.0 - 25000.0 : c.pixel.getDataType() == NVI_UINT16 ? v * 250.0 : v;
    });
    std::vector<QV3FloatRange> ranges;
    if (!c.floatRange.empty()) {
        // Every band gets the same range. The step is third in the case's list but last in the
        // struct, after the NAN.
        ranges.assign(c.pixel.getNumBands(), QV3FloatRange{c.floatRange[0], c.floatRange[1], NAN, c.floatRange[2]});
    }
    const NVStatus setup = tool.setup(*source, ranges.empty() ? nullptr : ranges.data(), nullptr, nullptr, threads);
    // The tool still reads the source during the encode, so it relies on the hold that setup took;
    // this gives up only the test's own.
    source->release();
    EXPECT_EQ(setup, NV_SUCCESS);
    // Options have to follow setup, because the area of interest case asks the tool for the level
    // count of the image.
    if (c.options) {
        c.options(tool);
    }
    auto out = streamOf();
    EXPECT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
    return std::vector<std::uint8_t>(out->getData(), out->getData() + out->getSize());
}

} // namespace

TEST(QV3EncoderTool, StreamingWritesTheSameFilesAsTheWholeImagePath)
{
    const NVIPixel grey(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    const NVIPixel rgba(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8);
    const QV3Rect area{40, 30, 120, 90};
    const EncodeCase cases[] = {
        {"lossless grey", 97, 61, grey, [](QV3EncoderTool& t) { t.setBlockSize(16); }, {}},
        {"lossless rgb", 130, 77, rgb, nullptr, {}},
        {"lossless 16-bit one level", 64, 40, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16),
         [](QV3EncoderTool& t) { t.setLevels(1); }, {}},
        {"lossless signed six levels", 2100, 64, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_SINT16),
         [](QV3EncoderTool& t) { t.setBlockSize(16); }, {}},
        {"narrow and tall", 33, 900, rgb, [](QV3EncoderTool& t) { t.setBlockSize(8); }, {}},
        {"float", 80, 50, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32), nullptr, {0.0f, 255.0f, 0.5f}},
        {"one pass", 150, 100, rgb,
         [](QV3EncoderTool& t) {
             t.setBlockSize(16);
             t.setTargetSize(4000, true);
         },
         {}},
        {"two pass", 150, 100, rgb,
         [](QV3EncoderTool& t) {
             t.setBlockSize(16);
             t.setOptimizerType(2);
             t.setTargetSize(5000, true);
         },
         {}},
        {"quality", 120, 90, grey, [](QV3EncoderTool& t) { t.setQuality(0.5); }, {}},
        {"band groups", 150, 100, rgba,
         [](QV3EncoderTool& t) {
             // The fourth band, alpha, forms group 1 on its own, while the three colours share
             // group 0 and its size of 3000.
             const std::uint16_t map[] = {0, 0, 0, 1};
             const std::int64_t sizes[] = {3000, 0};
             t.setBlockSize(16);
             EXPECT_EQ(t.setBandGroups(2, map, sizes), NV_SUCCESS);
         },
         {}},
        {"area of interest", 160, 120, grey,
         [&area](QV3EncoderTool& t) {
             t.setBlockSize(16);
             t.setTargetSize(2500, true);
             EXPECT_EQ(t.setAOIRect(area, 0, t.getImageInfo().levels, 1.0f), NV_SUCCESS);
             t.setAOITargetSize(1500, true);
         },
         {}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceEncoderTool reference;
        const std::vector<std::uint8_t> expected = encodeWith(reference, c, 2);
        // Two empty or broken results would compare equal, so the reference has to have some
        // substance first.
        ASSERT_GT(expected.size(), 100u);
        // The reference ran with two threads and these run with one and four: the bytes must not
        // depend on the thread count.
        for (std::int32_t threads : {1, 4}) {
            QV3EncoderTool tool;
            const std::vector<std::uint8_t> streamed = encodeWith(tool, c, threads);
            // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of both
            // files byte by byte.
            EXPECT_TRUE(streamed == expected) << threads << " threads: " << streamed.size() << " bytes, expected "
                                              << expected.size();
        }
    }
}

namespace {

// Rate control that asks for three passes and notes, per pass, every
// subblock it is handed with a digest of all its records.
class ThreePassRecorder : public QV3OptAlg {
public:
    ThreePassRecorder(const QV3ImageInfo& info, QV3PlaneWriter& writer) : QV3OptAlg(info, info, writer, 3) {}
    NVStatus analyse(QV3Subblock& subblock, bool partial, bool offset) override
    {
        // Noted before the base class works on the subblock, so the digest shows the records as
        // they were handed in.
        note(subblock);
        return QV3OptAlg::analyse(subblock, partial, offset);
    }
    NVStatus code(QV3Subblock& subblock, bool, bool) override
    {
        note(subblock);
        // Nothing is written, but the counter still moves on by the subblock's planes and
        // skipPlanes is told the same number. If the counter stood still, note would take every
        // subblock of the pass for its first.
        m_counter += subblock.getPlaneCount();
        skipPlanes(subblock.getPlaneCount());
        return NV_SUCCESS;
    }
    // One list per pass: the driver resets the counter before each.
    std::vector<std::vector<std::string>> passes;

private:
    // Starts with the band and subblock number, such as 4:7, then adds flags, length, distortion
    // and data for each plane and bit plane. Data is appended with its length, so zero bytes do
    // not cut the digest short.
    void note(const QV3Subblock& s)
    {
        std::string digest = std::to_string(s.getBand()) + ":" + std::to_string(s.getSubblockNumber());
        for (std::uint16_t p = 0; p < s.getPlaneCount(); ++p) {
            for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
                const QV3SubblockBitplane& r = s.record(p, j);
                // The ownership flag is masked out: it tells who frees the bytes, not what they
                // hold, and may differ between a fresh record and a replayed one.
                digest += "|" + std::to_string(r.flags & ~QV3SubblockBitplane::kOwnsBytes) + "," +
                          std::to_string(r.length) + "," + std::to_string(r.distortion);
                if (r.hasData()) {
                    digest.append(reinterpret_cast<const char*>(r.bytes), r.length);
                }
            }
        }
        // A counter of zero marks the first subblock of a pass and opens its list. This works only
        // as long as both analyse and code advance the counter.
        if (m_counter == 0) {
            passes.emplace_back();
        }
        passes.back().push_back(std::move(digest));
    }
};

} // namespace

TEST(QV3PlanesetEncoder, LaterPassesReplayTheFirstFromTheSpool)
{
    QV3ImageInfo info = describe(150, 97, 3, 3, 16);
    info.valueMaximum = 255;
    std::vector<std::string> calls;
    auto* source = new TestImageReader(150, 97, NVIPixel(NVI_CS_MULTISPECTRAL, 3, NVI_UINT8), photo);
    source->setCallLog(&calls);
    auto out = streamOf();
    auto scratch = streamOf();
    QV3DataFirstPlaneWriter writer(1, *out, *scratch, true, 0);
    ThreePassRecorder recorder(info, writer);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    {
        // The block makes both encoders go away before the source is released.
        QV3PlanesetEncoder encoder(info, *source, nullptr, 4, -(1 << 25), (1 << 25) - 1, 0, nullptr);
        ASSERT_EQ(encoder.writePlaneData(recorder, 0), NV_SUCCESS);
        // A spool that cannot be made ends the encode before anything is read.
        ThreePassRecorder other(info, writer);
        QV3PlanesetEncoder failing(info, *source, nullptr, 4, -(1 << 25), (1 << 25) - 1, 0, nullptr);
        failing.setSpoolDirectory("/nonexistent-spool-directory");
        EXPECT_EQ(failing.writePlaneData(other, 0), PYRION_WRITE_ERROR);
        EXPECT_TRUE(other.passes.empty());
    }
    source->release();
    // Both encoders share this log, so the single entry belongs to the first and the failing one
    // never began to read.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "decodeBegin"), 1) << "the source is read once";
    ASSERT_EQ(recorder.passes.size(), 3u);
    // Rules out a first pass that lost subblocks, which the replays would then repeat faithfully.
    EXPECT_EQ(recorder.passes[0].size(), info.subblockTotal);
    EXPECT_TRUE(recorder.passes[1] == recorder.passes[0]);
    EXPECT_TRUE(recorder.passes[2] == recorder.passes[0]);
}

TEST(QV3EncoderTool, TwoPassEncodesReadTheSourceOnce)
{
    // Both rounds use optimizer type 2; the second adds a rectangle, which must not cause another
    // read of the source.
    for (bool area : {false, true}) {
        SCOPED_TRACE(area ? "area of interest" : "two pass");
        std::vector<std::string> calls;
        auto* source = new TestImageReader(120, 100, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), photo);
        source->setCallLog(&calls);
        QV3EncoderTool tool;
        ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 2), NV_SUCCESS);
        source->release();
        ASSERT_TRUE(tool.setOptimizerType(2));
        ASSERT_TRUE(tool.setTargetSize(3000, true));
        if (area) {
            ASSERT_EQ(tool.setAOIRect(QV3Rect{10, 10, 60, 50}, 0, tool.getImageInfo().levels, 1.0f), NV_SUCCESS);
        }
        auto out = streamOf();
        ASSERT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "decodeBegin"), 1);
    }
}

TEST(QV3EncoderTool, FailuresMidwayEndTheEncodeWithTheirStatus)
{
    // With subblock rows still being coded on other threads: an interrupt,
    // a source strip that fails, in the first pass and (two pass) before
    // the replayed one.
    struct Case {
        const char* name;
        std::size_t interruptAt; // interrupt checks before the interrupt (past the first pass: + subblocks)
        std::uint32_t failStrip; // strip read that fails
        bool twoPass;
        NVStatus expected;
    };
    const Case cases[] = {
        {"interrupt", 40, UINT32_MAX, false, 50031},
        {"interrupt in the replay", 50, UINT32_MAX, true, 50031},
        {"strip", SIZE_MAX, 30, false, 2001},
        {"strip in a two-pass encode", SIZE_MAX, 50, true, 2001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = new TestImageReader(400, 300, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), photo);
        source->failStrip(c.failStrip, 2001);
        ScriptedInterrupt interrupt;
        QV3EncoderTool tool;
        // The tool gets the address of interrupt now, while the script is assigned into the same
        // object below, once setup and setBlockSize have settled the subblock count.
        ASSERT_EQ(tool.setup(*source, nullptr, nullptr, &interrupt, 4), NV_SUCCESS);
        source->release();
        ASSERT_TRUE(tool.setBlockSize(16));
        // Puts an interrupt meant for the replay behind the checks of the first pass, one for each
        // subblock: 50 becomes subblockTotal + 50. SIZE_MAX stands for no interrupt and gets
        // nothing added, as the sum would wrap around to a small number.
        const std::size_t firstPass = c.twoPass && c.interruptAt != SIZE_MAX ? tool.getImageInfo().subblockTotal : 0;
        interrupt = ScriptedInterrupt(c.interruptAt == SIZE_MAX ? SIZE_MAX : c.interruptAt + firstPass);
        if (c.twoPass) {
            ASSERT_TRUE(tool.setOptimizerType(2));
            ASSERT_TRUE(tool.setTargetSize(8000, true));
        }
        auto out = streamOf();
        // The status must arrive unchanged: 2001 is the very value given to failStrip above.
        EXPECT_EQ(tool.encodeToStream(*out, true), c.expected);
        // Shows that the encode got beyond the first pass's share of checks before it stopped.
        if (firstPass != 0) {
            EXPECT_GT(interrupt.calls, firstPass);
        }
    }
}

TEST(QV3EncoderTool, ASpoolThatCannotBeWrittenEndsTheEncode)
{
    // A full disk, played by a file size limit: the spool's writes fail and
    // the encode ends with the write error instead of coding garbage.
    auto* source = new TestImageReader(300, 240, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), photo);
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 2), NV_SUCCESS);
    source->release();
    ASSERT_TRUE(tool.setOptimizerType(2));
    ASSERT_TRUE(tool.setTargetSize(6000, true));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it to the saved value again.
    small.rlim_cur = 4096;
    // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that the encoder can report, so this has to come before the
    // limit is lowered.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto out = streamOf();
    const NVStatus status = tool.encodeToStream(*out, true);
    // Limit and signal handler apply to the whole process, so both are put back before the status
    // is checked and later tests run without them.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(status, PYRION_WRITE_ERROR);
}
