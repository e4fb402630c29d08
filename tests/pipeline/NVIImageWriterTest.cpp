/*
 * Drives the loop in which a writer pulls strips from the stage before it and sends them to
 * memory, a file or a caller's stream. Readers, writers and delegates log their calls, so the
 * tests can compare the call order as well as statuses and bytes. The first tests use small strips
 * that are read and written in turn; the later ones use strips of megabytes, where one is written
 * while the next is being read. Failure cases check that the read is ended, that named output is
 * removed and which strip's status reaches the caller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/TestTempFolder.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/StatusData.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using test::RawStreamWriter;
using test::RecordingProgress;
using test::ScriptedInterrupt;
using test::TestImageReader;
using Log = std::vector<std::string>;

NVIPixel rgb8() { return NVIPixel(NVI_CS_RGB, 3, NVI_UINT8); }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A reader and a raw writer over it, both logging into one log.
class WriteLoopTest : public ::testing::Test {
protected:
    WriteLoopTest() {
        reader->setCallLog(&log);
        writer.setCallLog(&log);
        EXPECT_EQ(writer.init(reader), 0u);
    }
    // Gives up only the test's own reference; the writer keeps the reader alive until it is
    // destroyed itself, after this body.
    ~WriteLoopTest() override { reader->release(); }

    // Declared first and so destroyed last, because the reader and the writer both log into it.
    Log log;
    TestImageReader* reader = new TestImageReader(8, 48, rgb8());
    RawStreamWriter writer;
    test::TestTempFolder folder;
};

TEST_F(WriteLoopTest, CallSequenceOfAWriterOverAReader) {
    // With SIZE_MAX the delegate logs every question and never answers a stop within this test.
    ScriptedInterrupt readerInterrupt(SIZE_MAX, 50031, &log, "r-interrupt");
    RecordingProgress readerProgress(&log, "r-progress");
    ScriptedInterrupt writerInterrupt(SIZE_MAX, 50031, &log, "w-interrupt");
    RecordingProgress writerProgress(&log, "w-progress");
    reader->setInterruptDelegate(&readerInterrupt);
    reader->setProgressDelegate(&readerProgress);
    writer.setInterruptDelegate(&writerInterrupt);
    writer.setProgressDelegate(&writerProgress);

    std::vector<unsigned char> bytes;
    // The scene covers 32 of the reader's 48 rows, which makes two strips at the strip height of
    // 16.
    ASSERT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 8, 32, 1.0), bytes), 0u);
    // Each side asks its interrupt before it reports progress. The fraction reported after a strip
    // is where that strip began, so the second of two strips gives 0.50 and 1.00 comes only at the
    // end. The writer's first report precedes decodeBegin and its last follows decodeEnd.
    const Log expected = {
        "writeBegin",
        "w-interrupt", "w-progress 0.00",
        "decodeBegin", "r-interrupt", "r-progress 0.00",
        "decodeStrip 0 16", "r-interrupt", "r-progress 0.00",
        "writeStrip 0 16", "w-interrupt", "w-progress 0.00",
        "decodeStrip 16 16", "r-interrupt", "r-progress 0.50",
        "writeStrip 16 16", "w-interrupt", "w-progress 0.50",
        "decodeEnd", "r-interrupt", "r-progress 1.00",
        "w-interrupt", "w-progress 1.00",
        "writeEnd",
    };
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(reader->isReading());

    // The strips arrive complete and in order.
    ASSERT_EQ(bytes.size(), 8u * 32u * 3u);
    // Samples are interleaved by pixel: row 1, column 2, band 1 is byte (1 * 8 + 2) * 3 + 1 = 31.
    for (std::uint32_t r = 0; r < 32; ++r)
        for (std::uint32_t c = 0; c < 8; ++c)
            for (std::uint16_t b = 0; b < 3; ++b)
                ASSERT_EQ(bytes[(r * 8 + c) * 3 + b], test::defaultSample(b, c, r)) << r << "," << c;
}

TEST(WriteLoopFailureTest, AFailedStripKeepsItsDetailsUnlessEndingTheReadHearsAStop) {
    // The second strip fails; ending the reader's read then hears the
    // reader's interrupt answer a stop, or fail on its own.
    for (const NVStatus atEnd : {NVStatus(50031), NVStatus(50032)}) {
        auto* reader = new TestImageReader(8, 48, rgb8());
        // Two questions pass, after decodeBegin and after the first strip. The failing second
        // strip asks none, so the third question comes from decodeEnd and gets atEnd as its
        // answer.
        ScriptedInterrupt interrupt(2, atEnd);
        reader->setInterruptDelegate(&interrupt);
        // Strips are counted from 0, so 1 is the second strip.
        reader->failStrip(1, 50006);
        RawStreamWriter writer;
        ASSERT_EQ(writer.init(reader), 0u);
        std::vector<unsigned char> bytes;
        // Clearing first means that the code read back below can only come from this write.
        StatusData::clear();
        // A stop (50031) heard while ending the read replaces the strip's failure; any other
        // failure there (50032) is dropped in favor of the earlier 50006.
        const NVStatus expected = atEnd == 50031 ? atEnd : NVStatus(50006);
        EXPECT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 8, 48, 1.0), bytes), expected);
        std::int32_t code = 0;
        ASSERT_EQ(StatusData::beginReading(code), 0u);
        EXPECT_EQ(code, std::int32_t(expected));
        EXPECT_FALSE(reader->isReading());
        // The delegate is a local of this pass, so it is detached before the reader is let go.
        reader->setInterruptDelegate(nullptr);
        reader->release();
    }
}

TEST_F(WriteLoopTest, StripHeightReachesTheSource) {
    ASSERT_EQ(writer.getStripHeight(), 16u);
    ASSERT_EQ(writer.setStripHeight(10), 0u);
    EXPECT_EQ(reader->getStripHeight(), 10u);
    std::vector<unsigned char> bytes;
    // 25 rows at height 10 make strips of 10, 10 and 5 rows. No delegate logs here, so after
    // writeBegin and decodeBegin the decodeStrip entries stand at 2, 4 and 6.
    ASSERT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 8, 25, 1.0), bytes), 0u);
    EXPECT_EQ(log[2], "decodeStrip 0 10");
    EXPECT_EQ(log[6], "decodeStrip 20 5");
    EXPECT_EQ(bytes.size(), 8u * 25u * 3u);
}

TEST_F(WriteLoopTest, FailingWriteBeginCallsNothingElse) {
    ScriptedInterrupt interrupt(SIZE_MAX, 50031, &log);
    writer.setInterruptDelegate(&interrupt);
    writer.failBegin(50032);
    const std::string path = folder / "never.raw";
    EXPECT_EQ(test::writeToFile(writer, NVIScene(0, 0, 8, 32, 1.0), path), 50032u);
    // The interrupt shares this log, so a single entry also proves that it was never asked.
    // Neither writeEnd nor abortWrite follows a failed writeBegin.
    EXPECT_EQ(log, Log{"writeBegin"});
    EXPECT_FALSE(exists(path));
}

TEST_F(WriteLoopTest, InterruptMidLoopEndsTheReadAndRemovesTheNamedOutput) {
    ScriptedInterrupt interrupt(2, 50031); // after the second strip
    writer.setInterruptDelegate(&interrupt);
    // Turned on so that the test also covers the world file that would stand beside out.tif.
    writer.setWriteWorldFile(true);
    const std::string path = folder / "out.tif";
    EXPECT_EQ(test::writeToFile(writer, NVIScene(0, 0, 8, 48, 1.0), path), 50031u);
    // 48 rows make three strips, and the third is never read. The cleanup order is fixed: the
    // source's read ends first, then the writer's own writeEnd, and abortWrite comes last.
    const Log expected = {"writeBegin",       "decodeBegin", "decodeStrip 0 16", "writeStrip 0 16",
                          "decodeStrip 16 16", "writeStrip 16 16", "decodeEnd", "writeEnd",
                          "abortWrite"};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(reader->isReading());
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(folder / "out.tfw"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(WriteLoopTest, FailingStripEndsTheReadAndRemovesTheNamedOutput) {
    reader->failStrip(1, 50006);
    const std::string path = folder / "out.raw";
    EXPECT_EQ(test::writeToFile(writer, NVIScene(0, 0, 8, 48, 1.0), path), 50006u);
    EXPECT_EQ(log.back(), "abortWrite");
    EXPECT_FALSE(reader->isReading());
    EXPECT_FALSE(exists(path));
}

TEST_F(WriteLoopTest, ZeroColumnSceneFailsAfterTheReadBegan) {
    std::vector<unsigned char> bytes;
    EXPECT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 0, 10, 1.0), bytes), 50008u);
    // The empty scene is only rejected once decodeBegin has run, so the full shutdown is needed
    // although no strip was read.
    EXPECT_EQ(log, (Log{"writeBegin", "decodeBegin", "decodeEnd", "writeEnd", "abortWrite"}));
    EXPECT_FALSE(reader->isReading());
}

TEST_F(WriteLoopTest, WorldFileBesideAFileOutput) {
    ASSERT_EQ(reader->setGeoCoord(NVIGeoCoord(1000.0, 2000.0, 2.0, -2.0, 0.0, 0.0)), 0u);
    writer.setWriteWorldFile(true);
    const std::string path = folder / "out.tif";
    ASSERT_EQ(test::writeToFile(writer, NVIScene(4, 6, 4, 20, 1.0), path), 0u);
    // The raw writer adds no header, so the size is just 4 x 20 pixels x 3 bytes = 240.
    EXPECT_EQ(std::filesystem::file_size(path), 4u * 20u * 3u);
    NVIGeoCoord placement;
    bool found = false;
    // The image's path is passed, not that of the world file. Whether one exists is told by found
    // and not by the status, so both are checked.
    ASSERT_EQ(placement.readWorldFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, found), 0u);
    ASSERT_TRUE(found);
    // The placement moves with the scene's corner: 1000 + 4 columns x 2.0 = 1008 and 2000 + 6 rows
    // x -2.0 = 1988. The resolution stays the same.
    EXPECT_EQ(placement.getX(), 1008.0);
    EXPECT_EQ(placement.getY(), 1988.0);
    EXPECT_EQ(placement.getXRes(), 2.0);
    EXPECT_EQ(placement.getYRes(), -2.0);
}

TEST_F(WriteLoopTest, StreamOutputWritesNoWorldFileAndDeletesNothing) {
    const std::string path = folder / "kept.tif";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // writer is given its path.
    std::ofstream(path) << "not ours";
    ASSERT_EQ(writer.setOutputFileSpec(path.c_str()), 0u);
    NVIODynamicMemStream* stream = openDynamicMemStream();
    ASSERT_NE(stream, nullptr);
    // Setting a stream replaces the file set just before. If the path were kept, the failed write
    // below could delete a file that this write never made.
    ASSERT_EQ(writer.setOutputStream(stream), 0u);
    EXPECT_EQ(writer.getOutputFileSpec(), nullptr);
    writer.setWriteWorldFile(true);
    reader->failStrip(0, 50006);
    EXPECT_EQ(writer.write(NVIScene(0, 0, 8, 32, 1.0)), 50006u);
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(stream->isOpen()); // the caller's stream stays the caller's
    closeAndDeleteStream(stream);
    // The one entry is kept.tif, so no world file was written next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST_F(WriteLoopTest, OutputTargets) {
    // No target has been set yet, and the failure already comes out of writeBegin, before the
    // source is touched.
    EXPECT_EQ(writer.write(NVIScene(0, 0, 8, 32, 1.0)), 50011u);
    EXPECT_EQ(log, Log{"writeBegin"});
    // Missing folders are not created; the write fails instead.
    EXPECT_EQ(test::writeToFile(writer, NVIScene(0, 0, 8, 32, 1.0), folder / "no/such/dir/out.raw"), 50032u);

    class FileOnlyWriter : public NVIGeoFileImageWriter {
    public:
        // Passing false makes a writer that accepts files only, so setOutputStream() is refused
        // below.
        FileOnlyWriter() : NVIGeoFileImageWriter(false) {}
        NVStatus writeStrip(NVISceneBuffer&, const NVIScene&) override { return 0; }
    } fileOnly;
    NVIODynamicMemStream stream;
    EXPECT_EQ(fileOnly.setOutputStream(&stream), 50002u);
    EXPECT_EQ(fileOnly.init(nullptr), 7u);
    // The failed init() left no source, and write() reports the same status instead of going on.
    EXPECT_EQ(fileOnly.write(NVIScene(0, 0, 1, 1, 1.0)), 7u);
}

TEST(BandBuffersTest, ReserveGrowsOnlyForLargerStrips) {
    // One band takes 1 byte per sample and the other 8, so a byte count must be worked out per
    // band.
    const NVISample samples[] = {NVISample(0, NVI_COLOR_OTHER, NVI_UINT8), NVISample(1, NVI_COLOR_OTHER, NVI_FLOAT64)};
    NVIImageWriter::BandBuffers buffers(NVIPixel(samples, 2, NVI_CS_MULTISPECTRAL));
    EXPECT_FALSE(buffers.reserve(0)); // nothing was ever allocated
    ASSERT_TRUE(buffers.reserve(100));
    EXPECT_NE(buffers.getReallocated(), 0);
    void* first = buffers.getBandPointers()[1];
    // 60 samples fit in the room for 100, so the memory stays where it is and getReallocated()
    // goes back to 0.
    ASSERT_TRUE(buffers.reserve(60));
    EXPECT_EQ(buffers.getReallocated(), 0);
    EXPECT_EQ(buffers.getBandPointers()[1], first);
    buffers.fill(0x5A);
    // 60 samples x 8 bytes = 480, so byte 479 is the last one that the fill has to reach in the
    // wide band.
    EXPECT_EQ(static_cast<unsigned char*>(buffers.getBandPointers()[1])[479], 0x5A);
    ASSERT_TRUE(buffers.reserve(0)); // kept memory still counts

    // A byte count beyond the address space fails without an allocation.
    const NVISample wide[] = {NVISample(0, NVI_COLOR_OTHER, NVI_FLOAT64)};
    NVIImageWriter::BandBuffers huge(NVIPixel(wide, 1, NVI_CS_MULTISPECTRAL));
    // UINT64_MAX / 4 samples of 8 bytes come to 2^65 - 8 bytes, more than 64 bits can hold, so the
    // size must be checked before it is multiplied.
    EXPECT_FALSE(huge.reserve(UINT64_MAX / 4));
    EXPECT_EQ(huge.getBandPointers()[0], nullptr);
}

// A decoder that notes whether each strip's buffer arrived zeroed, then
// leaves a pattern in it.
class BufferInspectingReader : public TestImageReader {
public:
    using TestImageReader::TestImageReader;
    // Both passes touch one byte per sample, so this reader is meant for 8-bit pixels. It does not
    // call the base class, which would put its own samples in the buffer.
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene&) override {
        bool zero = true;
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b)
            for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r)
                for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c)
                    zero = zero && *static_cast<unsigned char*>(buffer.getSampleAddr(c, r, b)) == 0;
        arrivedZero.push_back(zero);
        // The pattern is never 0, so a reused buffer only arrives zeroed if the loop cleared it in
        // between.
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b)
            for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r)
                for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c)
                    *static_cast<unsigned char*>(buffer.getSampleAddr(c, r, b)) = 0xAB;
        return 0;
    }
    // One entry per decoded strip, in reading order.
    std::vector<bool> arrivedZero;
};

TEST(WriteLoopBufferTest, ZeroFillOnlyWithoutBackground) {
    for (bool withBackground : {false, true}) {
        auto* reader = new BufferInspectingReader(4, 32, rgb8());
        if (withBackground) {
            const NVIPixel white(NVI_CS_RGB, 3, NVI_UINT8);
            ASSERT_EQ(reader->setBackgroundPixel(&white), 0u);
        }
        RawStreamWriter writer;
        ASSERT_EQ(writer.init(reader), 0u);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 4, 32, 1.0), bytes), 0u);
        // 32 rows at the default strip height of 16 give two strips.
        ASSERT_EQ(reader->arrivedZero.size(), 2u);
        // With a background the first buffer is not judged, since memory that was not cleared may
        // hold anything.
        EXPECT_TRUE(reader->arrivedZero[0] || withBackground);
        // The second strip reuses the first one's memory as decoding left it.
        EXPECT_EQ(reader->arrivedZero[1], !withBackground);
        reader->release();
    }
}


// Strips of several megabytes: each is written while the next one is read.
// The reader notes when each strip's decoding starts; the writer holds its
// first strip until the second one is being read (or a long time has
// passed, which a loop that reads and writes in turn always runs into).
class OverlapWatch {
public:
    // Called by the reading side. The value kept is the highest strip index plus one, so 0 means
    // that nothing has started and a late call cannot lower it.
    void started(std::uint32_t strip) {
        std::lock_guard<std::mutex> lock(mutex_);
        decoding_ = std::max(decoding_, strip + 1);
        changed_.notify_all();
    }
    // Returns true at once if the strip has already started, since the condition is tested before
    // waiting. awaitDecoding(1) needs decoding_ to be at least 2, which started(1) sets. After 10
    // seconds it gives up with false, so a loop without overlap fails the test instead of hanging
    // it.
    bool awaitDecoding(std::uint32_t strip) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return decoding_ > strip; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Read and written only with mutex_ held.
    std::uint32_t decoding_ = 0;
};

class WatchedReader : public TestImageReader {
public:
    // A strip of 1000 rows takes 1500 x 1000 x 3 = 4.5 million bytes, enough for the loop to
    // overlap strips. The watch is kept by reference and has to outlive the reader.
    WatchedReader(OverlapWatch& watch) : TestImageReader(1500, 3000, rgb8()), watch_(watch) {}
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& strip) override {
        // The index is right only at a strip height of 1000, which the tests set. The start is
        // announced before decoding, because the writer is waiting for exactly that moment.
        watch_.started(static_cast<std::uint32_t>(strip.getUpperLeftRow() / 1000));
        return TestImageReader::decodeStrip(buffer, strip);
    }

private:
    OverlapWatch& watch_;
};

class WatchingWriter : public RawStreamWriter {
public:
    // failAt is a strip index; UINT32_MAX matches none, so such a writer never fails by itself.
    WatchingWriter(OverlapWatch& watch, std::uint32_t failAt) : watch_(watch), failAt_(failAt) {}
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& strip) override {
        const auto index = static_cast<std::uint32_t>(strip.getUpperLeftRow() / 1000);
        // Noted before any failure, so a failing strip is listed as well.
        written.push_back(index);
        // Only the first strip waits. Waiting in the last one would always time out, as no strip
        // follows it.
        if (index == 0)
            overlapped = watch_.awaitDecoding(1);
        // Checked after the wait, so even when strip 0 fails the next read has normally begun. The
        // message is left on whichever thread runs this, and the loop has to bring it to the
        // caller.
        if (index == failAt_) {
            StatusData::begin(50465);
            StatusData::pushString("disk full");
            return 50465;
        }
        return RawStreamWriter::writeStrip(buffer, strip);
    }
    std::vector<std::uint32_t> written;
    bool overlapped = false;

private:
    OverlapWatch& watch_;
    std::uint32_t failAt_;
};

TEST(WriteLoopOverlapTest, BigStripsAreWrittenWhileTheNextIsReadInOrder) {
    OverlapWatch watch;
    auto* reader = new WatchedReader(watch);
    WatchingWriter writer(watch, UINT32_MAX);
    ASSERT_EQ(writer.init(reader), 0u);
    ASSERT_EQ(writer.setStripHeight(1000), 0u);
    RecordingProgress progress;
    writer.setProgressDelegate(&progress);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(test::writeToMemory(writer, NVIScene(0, 0, 1500, 3000, 1.0), bytes), 0u);
    // True only if reading the second strip began before the first one was finished.
    EXPECT_TRUE(writer.overlapped);
    EXPECT_EQ(writer.written, (std::vector<std::uint32_t>{0, 1, 2}));
    // One report at the start, one after each of the three strips and one at the end. Strip n
    // reports n / 3, the same rule as when strips are read and written in turn.
    ASSERT_EQ(progress.fractions.size(), 5u);
    EXPECT_FLOAT_EQ(progress.fractions[1], 0.0f);
    EXPECT_FLOAT_EQ(progress.fractions[2], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(progress.fractions[3], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(progress.fractions[4], 1.0f);
    ASSERT_EQ(bytes.size(), 1500u * 3000u * 3u);
    // Steps of 7 rows and 13 columns spare most of the 13.5 million samples but still reach every
    // strip, so strips that were swapped or overwritten would show.
    for (std::uint32_t r = 0; r < 3000; r += 7)
        for (std::uint32_t c = 0; c < 1500; c += 13)
            for (std::uint16_t b = 0; b < 3; ++b)
                ASSERT_EQ(bytes[(std::size_t(r) * 1500 + c) * 3 + b], test::defaultSample(b, c, r)) << r << "," << c;
    EXPECT_FALSE(reader->isReading());
    reader->release();
}

TEST(WriteLoopOverlapTest, TheEarliestStripsFailureWinsWithItsDetails) {
    // Holds the indices of the strips that fail, with UINT32_MAX for none. In {1, 2, 50465}
    // writing strip 1 and reading strip 2 both fail, and the write wins because its strip comes
    // first; {UINT32_MAX, 2, 50006} leaves only the read's failure.
    struct Case {
        std::uint32_t writeFails;
        std::uint32_t readFails;
        NVStatus expected;
    };
    // A strip written on the helper thread fails with its message; a read
    // failing meanwhile comes later in the order and loses to it.
    for (const Case& c : {Case{1, UINT32_MAX, 50465}, Case{UINT32_MAX, 2, 50006}, Case{1, 2, 50465},
                          Case{0, 1, 50465}}) {
        OverlapWatch watch;
        auto* reader = new WatchedReader(watch);
        if (c.readFails != UINT32_MAX)
            reader->failStrip(c.readFails, 50006);
        WatchingWriter writer(watch, c.writeFails);
        ASSERT_EQ(writer.init(reader), 0u);
        ASSERT_EQ(writer.setStripHeight(1000), 0u);
        test::TestTempFolder folder;
        const std::string path = folder / "out.raw";
        // Leftover details from the previous case would otherwise be read as this one's.
        StatusData::clear();
        EXPECT_EQ(test::writeToFile(writer, NVIScene(0, 0, 1500, 3000, 1.0), path), c.expected)
            << c.writeFails << " " << c.readFails;
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(reader->isReading());
        std::int32_t code = 0;
        // Only the writer's failure carries a message, so the text is checked just for that
        // status.
        if (c.expected == 50465) {
            ASSERT_EQ(StatusData::beginReading(code), 0u);
            EXPECT_EQ(code, 50465);
            char* text = nullptr;
            ASSERT_EQ(StatusData::nextArgument(text), 0u);
            EXPECT_STREQ(text, "disk full");
            // nextArgument() hands over an array that the caller has to free.
            delete[] text;
        }
        reader->release();
    }
}

// The two strips of an overlapping loop share the strip budget: strips that
// fill more than half of it are read at the largest even height whose two
// strips fit; strips too small to overlap, a single strip, and rows too wide
// for even two rows per half keep the caller's height (and are read one at a
// time when they do not fit twice).
TEST(WriteLoopOverlapTest, TwoStripsStayWithinTheStripBudget) {
    // height is what the caller asks for, expectedHeight what getOverlapStripHeight() should make
    // of it, and overlaps whether the loop may then run two strips at once.
    struct Case {
        const char* name;
        std::int32_t cols;
        std::int32_t rows;
        std::uint16_t bands; // 8-bit samples
        std::uint32_t height;
        std::uint32_t expectedHeight;
        bool overlaps;
    };
    const std::uint64_t budget = NVIImageWriter::kStripBudget;
    // Whole rows that fit into the bytes, rounded down to an even count. With 256 MiB and rows of
    // 49152 bytes, 5461 rows fit and 5460 are used.
    const auto rowsIn = [](std::uint64_t bytes, std::uint64_t rowBytes) {
        return static_cast<std::uint32_t>(bytes / rowBytes - (bytes / rowBytes) % 2);
    };
    // A 16384-column RGB scene of 6 GiB: strips of 512 MiB (10922 rows)
    // become strips of at most 256 MiB.
    const std::uint64_t rgbRow = 16384u * 3u;
    // The case with 8 bands pins the limit: 16384 x 8 x 2048 bytes are exactly 256 MiB, and half
    // the budget is still allowed. In the last case a single row takes 1 GiB, so no smaller even
    // height could help and the 2 rows stay.
    const std::vector<Case> cases = {
        {"budget-sized strips halved", 16384, 131072, 3, 10922, rowsIn(budget / 2, rgbRow), true},
        {"an eighth of a 3 GiB scene", 16384, 65536, 3, 8192, rowsIn(budget / 2, rgbRow), true},
        {"two strips fit", 16384, 16384, 3, 2048, 2048, true},
        {"exactly half the budget", 16384, 16384, 8, 2048, 2048, true},
        {"one strip", 16384, 8192, 3, 10924, 10924, false},
        {"too small to overlap", 1000, 3000, 3, 1000, 1000, false},
        {"rows too wide to halve", 1 << 30, 16, 1, 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NVIPixel pixel(c.bands == 8 ? NVI_CS_MULTISPECTRAL : NVI_CS_RGB, c.bands, NVI_UINT8);
        const NVIScene scene(0, 0, c.cols, c.rows, 1.0);
        const std::uint32_t height = NVIImageWriter::getOverlapStripHeight(pixel, scene, c.height);
        EXPECT_EQ(height, c.expectedHeight);
        EXPECT_EQ(height % 2, 0u);
        // Rounded up, so a partial last strip counts: 65536 rows at height 5460 make 12 full
        // strips and one of 16 rows, 13 in all.
        const std::uint32_t strips = static_cast<std::uint32_t>((std::uint64_t(c.rows) + height - 1) / height);
        // Cut to the scene, as in the single-strip case, where 8192 rows are fewer than the height
        // of 10924.
        const NVIScene first(0, 0, c.cols, std::min<std::int32_t>(c.rows, std::int32_t(height)), 1.0);
        const bool overlaps = NVIImageWriter::overlapsStrips(pixel, first, strips);
        EXPECT_EQ(overlaps, c.overlaps);
        if (overlaps) {
            // Samples are 8-bit, so columns x rows x bands is the size in bytes; both strips in
            // flight must fit the budget together.
            EXPECT_LE(2 * std::uint64_t(c.cols) * height * c.bands, budget);
        }
    }
}

} // namespace
} // namespace Norvane
