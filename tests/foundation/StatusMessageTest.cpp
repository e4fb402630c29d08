#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "foundation/NVStatus.h"
#include "foundation/StatusData.h"

using namespace Norvane;

namespace {

// Each test starts from a record that belongs to no status.
class StatusMessage : public ::testing::Test {
protected:
    void SetUp() override { StatusData::clear(); }
    void TearDown() override { StatusData::clear(); }
};

std::string message(NVStatus status) { return getStatusMessage(status); }

} // namespace

TEST(StatusMessageTable, HoldsEveryRowInOrderAndFirstMatchWins)
{
    EXPECT_EQ(statusMessageTableSize, 845u); // with 50246, the unreadable colour profile, and 50956, High-Throughput JPEG 2000

    struct Case {
        NVStatus code;
        const char* text;
    };
    const Case cases[] = {
        {0, "Success"},
        {8, "out of memory"},
        {10, "this SDK does not support decoding password protected Pyrion files"},
        {7801, "Images have incompatible widths"},    // used twice
        {504131, "GeoTIFF: unable to set key"},      // used twice
        {33200, "nv_lib_sparkle base"},               // used twice
        {33299, "nv_lib_sparkle max"},                // used twice
        {33201, ""},
        {33228, ""},
        {33601, "Pyrion files must be larger than 32 x 32 pixels"},
        {7012, "cannot open file - %F"},
        {7184, "Error loading libimg shared object %s, %s  Verify that the IMAGINE_HOME environment variable "
               "is set to the absolute path of the libimg directory."},
        {8015, "qv2d internal error"},  // inside a range row
        {9210, "memory allocation error"},
        {3070, "StatusData initialization error"},
        {50031, "returned early due to application interrupt"},
        {50310, "GDAL error [%s, %d]: %s"},
        {50815, "failed to parse the \"per-band group compression ratio\" specification string"},
        {51899, "nv_lib_pyrion_colorBalancer max"},
        {52102, "Could not connect to the server or could not parse server's response."},
        {145013, "out of memory"},
        {145999, "nv_lib_io max"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(getRawStatusString(c.code), c.text);
    }

    // The later rows of a duplicated code are kept, after the first.
    const char* seconds[] = {"Images have incompatible heights", "GeoTIFF: error opening file",
                             "nv_lib_dt_pyrionReader base", "nv_lib_dt_pyrionReader max"};
    const std::int32_t dupCodes[] = {7801, 504131, 33200, 33299};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(dupCodes[i]);
        int seen = 0;
        const char* last = nullptr;
        for (std::size_t r = 0; r < statusMessageTableSize; ++r) {
            if (statusMessageTable[r].code == dupCodes[i]) {
                ++seen;
                last = statusMessageTable[r].message;
            }
        }
        EXPECT_EQ(seen, 2);
        EXPECT_STREQ(last, seconds[i]);
    }
    // The table starts with the SDK-applications block and ends with the
    // second use of the 33200 block.
    EXPECT_EQ(statusMessageTable[0].code, 50800);
    EXPECT_EQ(statusMessageTable[statusMessageTableSize - 1].code, 33299);

    EXPECT_STREQ(getRawStatusString(123456), "unknown status");
}

TEST_F(StatusMessage, FillsDirectivesFromTheRecordOfTheSameStatusOnly)
{
    StatusData::begin(7012);
    StatusData::pushString("C:/data/a.tif");
    StatusData::end();
    EXPECT_EQ(message(7012), "cannot open file - C:/data/a.tif [7012]");

    // Another status reads its raw text and leaves the record alone; reading
    // does not consume the arguments.
    EXPECT_EQ(message(50004), "error opening file [50004]");
    EXPECT_EQ(message(7012), "cannot open file - C:/data/a.tif [7012]");
    EXPECT_EQ(message(7012), "cannot open file - C:/data/a.tif [7012]");
}

TEST_F(StatusMessage, FillsSeveralDirectivesInOrder)
{
    StatusData::begin(50310);
    StatusData::pushString("GTiff");
    StatusData::pushInt(4);
    StatusData::pushString("bad header");
    StatusData::end();
    EXPECT_EQ(message(50310), "GDAL error [GTiff, 4]: bad header [50310]");
}

TEST_F(StatusMessage, PushesEveryKindOfValueAsText)
{
    StatusData::begin(914);
    StatusData::pushUnsigned(40000);
    StatusData::pushInt(-12); // the letter is never compared with the kind
    StatusData::pushDouble(0.5);
    StatusData::pushString("a");
    StatusData::pushString(static_cast<const char*>(nullptr));
    StatusData::pushString(std::string("c"));
    StatusData::pushString("surplus");
    EXPECT_EQ(message(914), "status test uint=40000 uint=-12 double=0.5 string=a string= string=c foo [914]");
}

TEST_F(StatusMessage, KeepsDirectivesWithoutArgumentsLiterally)
{
    StatusData::begin(914);
    StatusData::pushUnsigned(1);
    StatusData::pushUnsigned(2);
    EXPECT_EQ(message(914), "status test uint=1 uint=2 double=%f string=%s string=%s string=%s foo [914]");
}

TEST_F(StatusMessage, FormatsDoublesLikeADefaultStream)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.5, "0.5"}, {1234567.0, "1.23457e+06"}, {1e-7, "1e-07"}, {-2.0, "-2"}, {100000.0, "100000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StatusData::begin(912);
        StatusData::pushDouble(c.value);
        EXPECT_EQ(message(912), std::string("status test double=") + c.text + " [912]");
    }
}

TEST_F(StatusMessage, NoteIsAppendedInParentheses)
{
    // Without a begin, setNote starts a record for its status.
    StatusData::setNote(50004, "a.jpg");
    EXPECT_EQ(message(50004), "error opening file [50004] (a.jpg)");

    // For the same status the arguments survive; an empty note changes nothing.
    StatusData::begin(7012);
    StatusData::pushString("x.tif");
    StatusData::setNote(7012, "reader");
    StatusData::setNote(7012, "");
    StatusData::setNote(7012, nullptr);
    EXPECT_EQ(message(7012), "cannot open file - x.tif [7012] (reader)");
    EXPECT_EQ(message(50004), "error opening file [50004]");

    // For another status the earlier data is dropped.
    StatusData::setNote(9017, "other");
    EXPECT_EQ(message(9017), "temp file error (%F) [9017] (other)");
    EXPECT_EQ(message(7012), "cannot open file - %F [7012]");
}

TEST_F(StatusMessage, UnknownSuccessAndEmptyTexts)
{
    EXPECT_EQ(message(123456), "unknown status [123456]");
    EXPECT_EQ(message(0), "Success [0]");
    EXPECT_EQ(message(7801), "Images have incompatible widths [7801]");
    EXPECT_EQ(message(33201), " [33201]");
    // The code is shown as a signed 32-bit number.
    EXPECT_EQ(message(0xFFFFFFFFu), "unknown status [-1]");
}

TEST_F(StatusMessage, AfterClearEverythingFormatsRaw)
{
    StatusData::begin(7012);
    StatusData::pushString("a.tif");
    StatusData::setNote(7012, "note");
    StatusData::clear();

    EXPECT_EQ(message(7012), "cannot open file - %F [7012]");
    std::int32_t code = 0;
    EXPECT_EQ(StatusData::beginReading(code), 3070u);
    EXPECT_EQ(StatusData::isAvailable(), 3070u);
    const char* note = "x";
    EXPECT_EQ(StatusData::getNote(note), 3070u);
    EXPECT_EQ(note, nullptr);

    // Pushing while busy is harmless; the next begin starts afresh.
    StatusData::pushString("stale");
    StatusData::begin(7012);
    EXPECT_EQ(StatusData::isAvailable(), 0u);
    EXPECT_EQ(message(7012), "cannot open file - %F [7012]");
}

TEST_F(StatusMessage, ReadingHandsOutCopiesInOrder)
{
    StatusData::begin(50310);
    StatusData::pushString("one");
    std::int32_t code = 0;
    ASSERT_EQ(StatusData::beginReading(code), 0u);
    EXPECT_EQ(code, 50310);
    char* arg = nullptr;
    ASSERT_EQ(StatusData::nextArgument(arg), 0u);
    EXPECT_STREQ(arg, "one");
    delete[] arg;
    EXPECT_EQ(StatusData::nextArgument(arg), 1u);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(StatusData::ensure(), 0u);
}

// A path may be 4 KB long, and the message quotes it as an argument and again
// at the start of the note: each is cut in its middle, as messages quote
// paths, so that the file name's end and the cause after it are kept.
TEST_F(StatusMessage, LongArgumentsAndNotesKeepTheirStartAndEnd)
{
    std::string path;
    while (path.size() < 4000) {
        path += "/" + std::string(200, 'd');
    }
    path += "/" + std::string(40, 'n') + ".jp2";
    StatusData::begin(913);
    StatusData::pushString(path);
    StatusData::setNote(913, path + ": the code-stream ends inside tile 3");
    const std::string text = getStatusMessage(913);
    EXPECT_LT(text.size(), 1700u);
    EXPECT_EQ(text.substr(0, 19 + 100), "status test string=" + path.substr(0, 100));
    const std::string argumentEnd = std::string(40, 'n') + ".jp2 [913] (" + path.substr(0, 100);
    EXPECT_NE(text.find(argumentEnd), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string(40, 'n') + ".jp2: the code-stream ends inside tile 3)")) << text;

    // Six long arguments and a long note are still cut at the buffer's end.
    const std::string big(10000, 'a');
    StatusData::begin(914);
    for (int i = 0; i < 6; ++i) {
        StatusData::pushString(big);
    }
    StatusData::setNote(914, big);
    EXPECT_EQ(std::strlen(getStatusMessage(914)), 4095u);

    // The buffer is reused cleanly by a shorter message.
    EXPECT_EQ(message(0), "Success [0]");
}

TEST_F(StatusMessage, EachThreadHasItsOwnRecordAndBuffer)
{
    StatusData::begin(7012);
    StatusData::pushString("main.tif");
    const char* mainText = getStatusMessage(7012);

    std::string fromWorker;
    std::string freshThread;
    const char* workerBuffer = nullptr;
    std::thread worker([&] {
        StatusData::begin(7012);
        StatusData::pushString("worker.tif");
        workerBuffer = getStatusMessage(7012);
        fromWorker = workerBuffer;
    });
    worker.join();
    // A thread that collected nothing formats the raw text.
    std::thread fresh([&] { freshThread = getStatusMessage(7012); });
    fresh.join();

    EXPECT_EQ(fromWorker, "cannot open file - worker.tif [7012]");
    EXPECT_EQ(freshThread, "cannot open file - %F [7012]");
    EXPECT_NE(workerBuffer, mainText);
    EXPECT_STREQ(mainText, "cannot open file - main.tif [7012]");
    EXPECT_EQ(message(7012), "cannot open file - main.tif [7012]");
}
