/*
 * Exercises the protocol by which an image is read in horizontal strips: begin, one call per
 * strip, end. Scripted readers and delegates record the decoder calls and progress values, so the
 * tests can compare whole sequences rather than only final results. The cases cover the order of
 * the initial checks, the division into strips, and what state remains after an interrupt or a
 * failed strip. The last ones read whole scenes in one go, directly and through a filter stacked
 * on a reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/NVIImageFilter.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using test::RecordingProgress;
using test::ScriptedInterrupt;
using test::TestImageReader;

NVIPixel rgb8() { return NVIPixel(NVI_CS_RGB, 3, NVI_UINT8); }

// A reader that notes the strip height each read begins with.
class HeightNotingReader : public TestImageReader {
public:
    using TestImageReader::TestImageReader;
    // The height is noted while the read is beginning, because it is changed only for the duration
    // of a whole-scene read and would look unchanged afterwards.
    NVStatus decodeBegin(const NVIPixel& props, const NVIScene& scene) override {
        heights.push_back(getStripHeight());
        return TestImageReader::decodeBegin(props, scene);
    }
    std::vector<std::uint32_t> heights;
};

TEST(StripProtocolTest, ChecksFailInTheirOrder) {
    TestImageReader reader(40, 30, rgb8());
    // The range separates the two magnification faults: 0.75 lies inside it but is no power of
    // two, while 2.0 is a power of two above it.
    reader.setMagnificationRange(0.125, 1.0);

    // Every request breaks all later checks too; repairing one fault at a
    // time shows which check comes first.
    const NVISample badIndex(7, NVI_COLOR_RED, NVI_UINT8);
    const NVISample badType(1, NVI_COLOR_GREEN, NVI_UINT16);
    const NVISample samples[] = {badIndex, badType};
    const NVIPixel badBoth(samples, 2, NVI_CS_MULTISPECTRAL);
    // Repairs only the index, so that the data type of the second sample is the one fault left.
    const NVISample samplesTypeOnly[] = {NVISample(0, NVI_COLOR_RED, NVI_UINT8), badType};
    const NVIPixel badTypeOnly(samplesTypeOnly, 2, NVI_CS_MULTISPECTRAL);

    const NVIScene outside(-1.0, 0.0, 50.0, 30.0, 1.0);
    const NVIScene inside(0.0, 0.0, 40.0, 30.0, 1.0);
    struct Case {
        const char* what;
        NVIScene scene;
        const NVIPixel* props;
        NVStatus expected;
    } cases[] = {
        {"magnification not a power of two", NVIScene(-1.0, 0.0, 50.0, 30.0, 0.75), &badBoth, 50015},
        {"magnification above the range", NVIScene(-1.0, 0.0, 50.0, 30.0, 2.0), &badBoth, 50015},
        {"scene outside", outside, &badBoth, 50014},
        {"scene past the right edge", NVIScene(0.0, 0.0, 41.0, 30.0, 1.0), &badBoth, 50014},
        {"band index", inside, &badBoth, 50018},
        {"band data type", inside, &badTypeOnly, 50016},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader.checkReadBegin(*c.props, c.scene), c.expected) << c.what;
        // Beginning a read runs into the same refusal as the check alone, and leaves no read open
        // that would need an end.
        EXPECT_EQ(reader.readBegin(*c.props, c.scene), c.expected) << c.what;
        EXPECT_FALSE(reader.isReading()) << c.what;
    }
    EXPECT_EQ(reader.checkReadBegin(rgb8(), inside), 0u);
    // The scene's integer rectangle decides: -0.4 rounds to column 0.
    EXPECT_EQ(reader.checkReadBegin(rgb8(), NVIScene(-0.4, 0.0, 10.0, 10.0, 1.0)), 0u);
    EXPECT_EQ(reader.checkReadBegin(rgb8(), NVIScene(-0.6, 0.0, 10.0, 10.0, 1.0)), 50014u);
    // At magnification 0.5 the 40 x 30 image measures 20 x 15, so 20 columns fit and 21 do not.
    EXPECT_EQ(reader.checkReadBegin(rgb8(), NVIScene(0.0, 0.0, 20.0, 15.0, 0.5)), 0u);
    EXPECT_EQ(reader.checkReadBegin(rgb8(), NVIScene(0.0, 0.0, 21.0, 15.0, 0.5)), 50014u);
}

TEST(StripProtocolTest, StripTable) {
    TestImageReader reader(10, 200, rgb8());
    struct Case {
        double rows;
        std::uint32_t strips;
        double lastY;
        // With strips of 16 rows, 100 rows need 7: six full ones reach row 96 and the last has 4.
        // An exact multiple such as 64 gets no empty strip at the end.
        double lastHeight;
    } cases[] = {{100, 7, 96, 4}, {64, 4, 48, 16}, {16, 1, 0, 16}, {1, 1, 0, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(reader.readBegin(rgb8(), NVIScene(0.0, 0.0, 10.0, c.rows, 1.0)), 0u);
        EXPECT_EQ(reader.getNumStrips(), c.strips) << c.rows;
        const NVIScene last = reader.getStripScene(c.strips - 1);
        EXPECT_EQ(last.getUpperLeftY(), c.lastY) << c.rows;
        EXPECT_EQ(last.getHeight(), c.lastHeight) << c.rows;
        EXPECT_EQ(last.getWidth(), 10.0);
        EXPECT_EQ(reader.readEnd(), 0u);
    }
    // Strips follow the scene's own position.
    ASSERT_EQ(reader.readBegin(rgb8(), NVIScene(2.0, 50.0, 5.0, 20.0, 1.0)), 0u);
    // The second strip starts at 50 + 16 = 66 and has the remaining 4 of the 20 rows.
    EXPECT_EQ(reader.getStripScene(1), NVIScene(2.0, 66.0, 5.0, 4.0, 1.0));
    EXPECT_EQ(reader.getCurrentScene(), NVIScene(2.0, 50.0, 5.0, 20.0, 1.0));
    EXPECT_EQ(reader.readEnd(), 0u);

    // A scene without rows is accepted and has no strips, but the read must still be ended.
    ASSERT_EQ(reader.readBegin(rgb8(), NVIScene(0.0, 0.0, 10.0, 0.0, 1.0)), 0u);
    EXPECT_EQ(reader.getNumStrips(), 0u);
    EXPECT_EQ(reader.readEnd(), 0u);
    // Ending the read puts the current scene back to the default one, whose magnification is -1.
    EXPECT_EQ(reader.getCurrentScene().getMagnification(), -1.0);
}

TEST(StripProtocolTest, ProgressFollowsTheStripsFirstRows) {
    TestImageReader reader(8, 64, rgb8());
    std::vector<std::string> log;
    RecordingProgress progress;
    ScriptedInterrupt interrupt(SIZE_MAX, 50031, &log);
    reader.setProgressDelegate(&progress);
    reader.setInterruptDelegate(&interrupt);
    const NVIScene scene(0.0, 0.0, 8.0, 64.0, 1.0);
    ASSERT_EQ(reader.readBegin(rgb8(), scene), 0u);
    NVISceneBuffer buffer(rgb8(), 8, 16);
    for (std::uint32_t i = 0; i < reader.getNumStrips(); ++i)
        ASSERT_EQ(reader.readStrip(buffer, reader.getStripScene(i)), 0u);
    ASSERT_EQ(reader.readEnd(), 0u);
    // The begin reports 0, each strip reports its first row divided by 64, and the end reports 1.
    // The interrupt is asked at the same six points.
    EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(interrupt.calls, 6u);
}

TEST(StripProtocolTest, InterruptOnSecondCallStopsTheFirstStrip) {
    TestImageReader reader(8, 64, rgb8());
    std::vector<std::string> log;
    reader.setCallLog(&log);
    RecordingProgress progress;
    // Lets one call pass and interrupts from the next: the begin succeeds and the first strip is
    // stopped.
    ScriptedInterrupt interrupt(1);
    reader.setProgressDelegate(&progress);
    reader.setInterruptDelegate(&interrupt);
    ASSERT_EQ(reader.readBegin(rgb8(), NVIScene(0.0, 0.0, 8.0, 64.0, 1.0)), 0u);
    NVISceneBuffer buffer(rgb8(), 8, 16);
    EXPECT_EQ(reader.readStrip(buffer, reader.getStripScene(0)), 50031u);
    EXPECT_TRUE(reader.isReading());
    // The end still runs the decoder's end and frees the strip state; the
    // interrupt keeps answering 50031.
    EXPECT_EQ(reader.readEnd(), 50031u);
    EXPECT_FALSE(reader.isReading());
    // The strip was decoded before the interrupt was asked, so it appears in the log although the
    // call failed.
    EXPECT_EQ(log, (std::vector<std::string>{"decodeBegin", "decodeStrip 0 16", "decodeEnd"}));
    EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f}));
}

TEST(StripProtocolTest, FailureAfterTheDecodeBeganEndsIt) {
    TestImageReader reader(8, 8, rgb8());
    std::vector<std::string> log;
    reader.setCallLog(&log);
    ScriptedInterrupt interrupt(0);
    reader.setInterruptDelegate(&interrupt);
    // When the begin fails after the decoder has started, it calls the decoder's end itself, so
    // the caller has no read to end.
    EXPECT_EQ(reader.readBegin(rgb8(), NVIScene(0.0, 0.0, 8.0, 8.0, 1.0)), 50031u);
    EXPECT_FALSE(reader.isReading());
    EXPECT_EQ(log, (std::vector<std::string>{"decodeBegin", "decodeEnd"}));
    // A strip outside a read is refused before the decoder sees it.
    NVISceneBuffer buffer(rgb8(), 8, 8);
    EXPECT_EQ(reader.readStrip(buffer, NVIScene(0.0, 0.0, 8.0, 8.0, 1.0)), NV_BAD_CONTEXT);
}

TEST(StripProtocolTest, ReadOfAWholeSceneUsesAnEvenStripHeightAndRestoresIt) {
    HeightNotingReader reader(6, 20, rgb8());
    ASSERT_EQ(reader.setStripHeight(5), 0u);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(reader, NVIScene(1.0, 2.0, 4.0, 11.0, 1.0), buffer), 0u);
    // The 11 rows are rounded up to an even 12, so the whole scene fits in one strip despite the
    // height of 5 set above.
    EXPECT_EQ(reader.heights, std::vector<std::uint32_t>{12});
    EXPECT_EQ(reader.getStripHeight(), 5u);
    // The scene starts at column 1, row 2, so buffer position (3, 10) is image position (4, 12).
    EXPECT_EQ(test::sampleAt(*buffer, 3, 10, 2), test::defaultSample(2, 4, 12));

    reader.failStrip(1, 50006);
    // A failing strip must not leave the temporary height behind or the read open.
    EXPECT_EQ(test::readScene(reader, NVIScene(0.0, 0.0, 6.0, 11.0, 1.0), buffer), 50006u);
    EXPECT_EQ(reader.getStripHeight(), 5u);
    EXPECT_FALSE(reader.isReading());

    NVISceneBuffer small(rgb8(), 4, 10);
    // The buffer has 10 rows for a scene of 11, and is refused instead of being enlarged.
    EXPECT_EQ(reader.read(small, NVIScene(0.0, 0.0, 4.0, 11.0, 1.0)), 50027u);
}

TEST(StripProtocolTest, PlainFilterReadsThroughAndConsultsTheReadersDelegates) {
    auto* reader = new TestImageReader(8, 32, rgb8());
    RecordingProgress progress;
    reader->setProgressDelegate(&progress);
    auto* filter = new NVIImageFilter;
    ASSERT_EQ(filter->init(reader), 0u);
    // Drops the test's own reference. The read below still goes through the reader, so the filter
    // has to hold one of its own.
    reader->release();
    test::TestPipeline pipeline(filter);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(pipeline.last(), NVIScene(0.0, 0.0, 8.0, 32.0, 1.0), buffer), 0u);
    EXPECT_EQ(test::sampleAt(*buffer, 7, 31, 1), test::defaultSample(1, 7, 31));
    // Both the filter and the reader report to the one delegate.
    EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f}));
}

} // namespace
} // namespace Norvane
