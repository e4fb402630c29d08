/*
 * Checks the text that log handles and stream writers produce, from single lines to concurrent
 * writing. Most tests build a writer over a temporary file, log through the writer or a handle to
 * it, then read the file back and compare it with the exact expected text. Dates depend on the
 * process's time zone, so tests that look at hours or offsets switch the zone first and restore it
 * on leaving the scope. The process-wide writer is shared state as well, and the test that sets it
 * clears it again.
 */
#include "foundation/NVIOStreamLogWriter.h"
#include "foundation/NVLogHandle.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NVSTDIOStream.h"
#include "TestTempFolder.h"

using namespace Norvane;

namespace {

constexpr std::int32_t kTagOnly = NVIOStreamLogWriter::kLevelTag;
constexpr std::int32_t kWorkerFlags = 13; // date and time, level tag, line lock

// Matches exactly 20 characters, as in 11/Dec/2026:07:12:50, which is why tests cut the date off
// with substr(0, 20).
const std::regex kDate(R"(\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2})");

// A writer whose lines land in an anonymous temporary file.
class LogFile {
public:
    // The stream borrows m_file, while the stream object itself is handed to the writer through
    // setStream and is not deleted here.
    LogFile(std::int32_t flags, std::int32_t level) : m_file(std::tmpfile()), m_writer(flags)
    {
        EXPECT_NE(m_file, nullptr);
        auto* stream = new NVSTDIOStream();
        EXPECT_EQ(stream->initialize(m_file), 0u);
        EXPECT_EQ(stream->open(), 0u);
        m_writer.setStream(stream);
        m_writer.setLevel(level);
    }
    // The writer lets go of its stream before the file is closed, so no stream is left over a
    // closed FILE.
    ~LogFile()
    {
        m_writer.setStream(nullptr);
        std::fclose(m_file);
    }

    NVIOStreamLogWriter& writer() { return m_writer; }
    NVLogHandle handle() { return NVLogHandle(&m_writer); }

    // Returns everything logged so far and can be called between writes. The flush brings buffered
    // lines into the file before it is read from the start. The final seek puts the position back
    // at the end, and C also requires such a call between reading and writing the same FILE.
    std::string text()
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string all;
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
            all.append(buffer, n);
        }
        std::fseek(m_file, 0, SEEK_END);
        return all;
    }

    // Splits the text at line feeds, which are not part of the returned strings.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    std::FILE* m_file;
    NVIOStreamLogWriter m_writer;
};

// Switches the process's time zone for one test and restores it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) {
            m_saved = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Sets TZ back, or removes it if it was not set before, since an empty TZ is not the same as
    // none. The tzset call is needed for the C library to take up the change.
    ~ScopedTimeZone()
    {
        if (m_saved) {
            ::setenv("TZ", m_saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Holds no value when TZ was not set at construction.
    std::optional<std::string> m_saved;
};

} // namespace

TEST(LogWriter, WritesEveryLevelWithItsEightCharacterTag)
{
    LogFile log(kTagOnly, 100);
    // Levels 0 to 7 have names, 40 is trace, and the other values tried become dbg with two
    // digits, so 9 gives dbg09. Each tag is five characters in brackets plus a space, eight in
    // all.
    for (std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 20u, 30u, 40u, 9u}) {
        log.writer().write(level, "x");
    }
    EXPECT_EQ(log.text(),
              "[emerg] x\n[alert] x\n[criti] x\n[error] x\n[warni] x\n[notic] x\n[infor] x\n[debug] x\n"
              "[dbg20] x\n[dbg30] x\n[trace] x\n[dbg09] x\n");
}

TEST(LogWriter, WorkerLineIsLocalTimeTagTextAndLineFeed)
{
    // East of UTC, so a writer that used UTC instead of local time shows.
    ScopedTimeZone zone("XXX-05");
    LogFile log(kWorkerFlags, NV_LOG_INFO);
    char before[32];
    char after[32];
    // The clock may move to the next second while the line is being written. The date is therefore
    // taken before and after the call, and the logged one has to equal either of them.
    formatLogDate(before, sizeof before);
    log.handle().info("starting %s", "imbrix-worker");
    formatLogDate(after, sizeof after);

    const std::string text = log.text();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"((\S+) \[infor\] starting imbrix-worker\n)")))
        << text;
    const std::string date = match[1];
    EXPECT_TRUE(std::regex_match(date, kDate)) << date;
    EXPECT_TRUE(date == before || date == after) << date << " not in [" << before << ", " << after << "]";
}

TEST(LogWriter, FormatsTheDateInLocalTime)
{
    // tm_year counts from 1900 and tm_mon from zero, so month 11 is December.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 11;
    when.tm_hour = 7;
    when.tm_min = 12;
    when.tm_sec = 50;
    // timegm reads the fields as UTC whatever TZ says, so both blocks below format the same known
    // instant.
    const std::time_t utc = ::timegm(&when);
    char text[32];
    {
        ScopedTimeZone zone("UTC0");
        // The returned length of 20 leaves out the terminating null.
        EXPECT_EQ(formatLogDate(text, sizeof text, utc), 20u);
        EXPECT_STREQ(text, "11/Dec/2026:07:12:50");
    }
    {
        ScopedTimeZone zone("XXX-01");
        // POSIX zone strings count westward, so XXX-01 is one hour ahead of UTC. Eight hours
        // before 07:12:50 is 23:12:50 UTC on the 10th, which is 00:12:50 on the 11th in local
        // time. Nine hours before stays on the 10th, so the day must come from local time too.
        formatLogDate(text, sizeof text, utc - 8 * 3600);
        EXPECT_STREQ(text, "11/Dec/2026:00:12:50");
        formatLogDate(text, sizeof text, utc - 8 * 3600 - 1);
        EXPECT_STREQ(text, "11/Dec/2026:00:12:49");
        formatLogDate(text, sizeof text, utc - 9 * 3600);
        EXPECT_STREQ(text, "10/Dec/2026:23:12:50");
    }
}

TEST(LogWriter, UtcOffsetInWholeHours)
{
    struct Case {
        const char* zone;
        const char* offset;
    };
    // The sign in the zone string is the reverse of the printed offset: XXX+03 lies west of UTC
    // and prints as -0300.
    for (const Case& c : {Case{"UTC0", "+0000"}, Case{"XXX-01", "+0100"}, Case{"XXX-05", "+0500"},
                          Case{"XXX+03", "-0300"}, Case{"XXX-13", "+1300"}, Case{"XXX+11", "-1100"}}) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        LogFile log(NVIOStreamLogWriter::kDateTime | NVIOStreamLogWriter::kUtcOffset | kTagOnly, NV_LOG_INFO);
        EXPECT_STREQ(log.writer().getUtcOffset(), c.offset);
        log.writer().write(NV_LOG_INFO, "t");
        const std::string text = log.text();
        // Guards the substr calls below, which would throw on a text shorter than their start
        // position.
        ASSERT_GT(text.size(), 21u);
        EXPECT_TRUE(std::regex_match(text.substr(0, 20), kDate));
        EXPECT_EQ(text.substr(20), std::string(" ") + c.offset + " [infor] t\n");
    }
}

TEST(LogWriter, ThreadNumberComesBeforeTheTag)
{
    LogFile log(NVIOStreamLogWriter::kThreadId | kTagOnly, NV_LOG_INFO);
    log.writer().write(NV_LOG_WARNING, "w");
    // The number is the kernel's thread id and not the pthread handle. It matches because the test
    // thread itself wrote the line.
    const long tid = ::syscall(SYS_gettid);
    EXPECT_EQ(log.text(), "[" + std::to_string(tid) + "] [warni] w\n");
}

namespace {

// One writer level and the full text that logAllLevels must leave in the file at that level.
struct FilterCase {
    const char* name;
    std::int32_t writerLevel;
    const char* expected;
};

// Every handle operation once, in level order, each naming its operation.
void logAllLevels(const NVLogHandle& log)
{
    log.emergency("emergency");
    log.alert("alert");
    log.critical("critical");
    log.error("error");
    log.warning("warning");
    log.notice("notice");
    log.info("info");
    log.debug("debug");
    log.logAtLevel(20, "level %d", 20);
    log.logAtLevel(30, "level %d", 30);
    log.logAtLevel(40, "level %d", 40);
}

// Since logAllLevels goes up through the levels, each expected text is a leading part of the
// complete output. A change to a message in logAllLevels has to be repeated in these strings.
const FilterCase kFilterCases[] = {
    {"emergency_only", 0, "[emerg] emergency\n"},
    {"warning", 4,
     "[emerg] emergency\n[alert] alert\n[criti] critical\n[error] error\n[warni] warning\n"},
    {"info", 6,
     "[emerg] emergency\n[alert] alert\n[criti] critical\n[error] error\n[warni] warning\n[notic] notice\n"
     "[infor] info\n"},
    {"debug2", 20,
     "[emerg] emergency\n[alert] alert\n[criti] critical\n[error] error\n[warni] warning\n[notic] notice\n"
     "[infor] info\n[debug] debug\n[dbg20] level 20\n"},
    {"trace", 40,
     "[emerg] emergency\n[alert] alert\n[criti] critical\n[error] error\n[warni] warning\n[notic] notice\n"
     "[infor] info\n[debug] debug\n[dbg20] level 20\n[dbg30] level 30\n[trace] level 40\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilterCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << c.name;
}

class LevelFilter : public ::testing::TestWithParam<FilterCase> {};

} // namespace

// The limit is inclusive: a writer at level 20 still writes level 20 and drops 30.
TEST_P(LevelFilter, WritesOnlyLevelsUpToTheWritersLevel)
{
    LogFile log(kTagOnly, GetParam().writerLevel);
    logAllLevels(log.handle());
    EXPECT_EQ(log.text(), GetParam().expected);
}

// The row's name becomes part of the test name, where GoogleTest accepts letters, digits and
// underscores but no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(LogWriter, LevelFilter, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogWriter, NothingIsWrittenWithoutWriterStreamOrText)
{
    logAllLevels(NVLogHandle(nullptr)); // no writer: every operation is a no-op
    NVLogHandle(nullptr).logStatus(3, "x");
    NVLogHandle(nullptr).logLastOSErrorf("x %d", 1);

    // The level is raised to 40 here and in the block below, so a missing stream or text is what
    // keeps the output empty, not the level filter.
    NVIOStreamLogWriter noStream(kTagOnly);
    noStream.setLevel(40);
    logAllLevels(NVLogHandle(&noStream));
    noStream.write(NV_LOG_ERROR, "no stream");

    LogFile log(kTagOnly, 40);
    log.writer().write(NV_LOG_ERROR, nullptr);
    log.handle().logStatus(3, nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST(LogWriter, StatusLines)
{
    LogFile log(kTagOnly, 40);
    const std::string message3 = getStatusMessage(3);
    // Makes sure the status has a real message, because the expected lines below are built from
    // the same lookup.
    ASSERT_NE(message3.find("bad function parameter"), std::string::npos);
    // A nonzero status is logged as an error with its number in front and its message in
    // parentheses. 123456 has no message, so the parentheses are dropped, and status 0 becomes a
    // trace line without a number.
    log.handle().logStatus(3, "oops");
    log.handle().logStatus(123456, "oops");
    log.handle().logStatus(0, "fine");
    log.handle().logStatusf(3, "value %d", 7);
    log.handle().logStatusf(0, "fine %s", "too");
    EXPECT_EQ(log.text(), "[error] [3] oops (" + message3 + ")\n"
                          "[error] [123456] oops\n"
                          "[trace] fine\n"
                          "[error] [3] value 7 (" + message3 + ")\n"
                          "[trace] fine too\n");
}

TEST(LogWriter, SuccessStatusNeedsTraceLevel)
{
    // 39 is one below trace, so success lines disappear while the error line for status 8 still
    // passes.
    LogFile log(kTagOnly, 39);
    log.handle().logStatus(0, "hidden");
    log.handle().logStatusf(0, "hidden %d", 1);
    // A result code counts as a failure only with its top bit set, so 1 is a success and is
    // filtered like status 0.
    log.handle().logHResult(1, "hidden");
    log.handle().logStatus(8, "shown");
    EXPECT_EQ(log.text(), "[error] [8] shown (" + std::string(getStatusMessage(8)) + ")\n");
}

TEST(LogWriter, ResultCodeLines)
{
    LogFile log(kTagOnly, 40);
    const std::string message3 = getStatusMessage(3);
    // The low 16 bits of 0x8004xxxx codes carry a status, here 3, whose message is appended.
    // 0x80070005 ends in 5 but belongs to another range, so no message is looked up. The code is
    // printed as eight lower-case hex digits.
    log.handle().logHResult(0x80040003u, "bad");   // carries status 3
    log.handle().logHResult(0x8004FFFEu, "bad");   // carries a status without a message
    log.handle().logHResult(0x80070005u, "bad");   // outside the status range
    log.handle().logHResult(0x00000001u, "ok");    // not a failure
    log.handle().logHResultf(0x80040003u, "bad %s", "too");
    EXPECT_EQ(log.text(), "[error] [80040003] bad (" + message3 + ")\n"
                          "[error] [8004fffe] bad\n"
                          "[error] [80070005] bad\n"
                          "[trace] ok\n"
                          "[error] [80040003] bad too (" + message3 + ")\n");
}

TEST(LogWriter, OperatingSystemErrorLines)
{
    LogFile log(kTagOnly, NV_LOG_ERROR);
    // errno is set directly before the log call, since a library call in between could change it.
    // For the formatted variant the value must also survive the formatting of the text.
    errno = ENOENT;
    log.handle().logLastOSError("open");
    errno = EACCES;
    log.handle().logLastOSErrorf("open %s", "x.tif");
    EXPECT_EQ(log.text(), "[error] [" + std::to_string(ENOENT) + "] open (" + std::strerror(ENOENT) + ")\n"
                          "[error] [" + std::to_string(EACCES) + "] open x.tif (" + std::strerror(EACCES) + ")\n");
}

TEST(LogWriter, LongTextIsFormattedWhole)
{
    LogFile log(kTagOnly, NV_LOG_INFO);
    // Far longer than a typical fixed formatting buffer, so truncation would show in the
    // comparison.
    const std::string big(100000, 'z');
    log.handle().info("<%s>", big.c_str());
    EXPECT_EQ(log.text(), "[infor] <" + big + ">\n");
}

TEST(LogWriter, TwoThreadsNeverTearALine)
{
    constexpr int kLines = 10000;
    // Both threads write through this one writer, and the line lock among its flags is what keeps
    // their lines whole.
    LogFile log(kWorkerFlags, NV_LOG_INFO);
    auto run = [&log](char name) {
        const NVLogHandle handle = log.handle();
        for (int i = 0; i < kLines; ++i) {
            handle.info("thread %c line %05d %s", name, i, "payload-payload-payload-payload");
        }
    };
    std::thread a(run, 'a');
    std::thread b(run, 'b');
    a.join();
    b.join();

    const std::regex line(R"(\S+ \[infor\] thread ([ab]) line (\d{5}) payload-payload-payload-payload)");
    // The next line number expected from each thread. The threads may interleave freely, but the
    // lines of one thread must arrive in order without gaps or repeats.
    int next[2] = {0, 0};
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), std::size_t(2 * kLines));
    for (const std::string& text : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        ASSERT_TRUE(std::regex_match(text.substr(0, 20), kDate)) << text;
        int& expected = next[match[1] == "a" ? 0 : 1];
        ASSERT_EQ(std::stoi(match[2]), expected) << text;
        ++expected;
    }
}

TEST(LogWriter, StreamCopyAndProcessWriter)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    NVSTDIOStream original;
    ASSERT_EQ(original.initialize(file), 0u);
    NVIOStreamLogWriter writer(kTagOnly);
    writer.setLevel(NV_LOG_INFO);
    // The writer works on its own copy, so original stays with the test and may live on the stack.
    ASSERT_EQ(writer.setStreamCopy(original), 0u);

    // The process writer is global to the test program, so a test that sets it has to clear it
    // again or this check fails.
    ASSERT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);
    NVLogHandle::setProcessLogWriter(&writer);
    const NVLogHandle handle; // takes the process writer
    // The handle picked up the writer when it was constructed, so clearing the process writer now
    // must not affect it.
    NVLogHandle::setProcessLogWriter(nullptr);
    EXPECT_EQ(handle.getWriter(), &writer);
    handle.info("through the copy");

    writer.setStream(nullptr);
    std::rewind(file);
    char buffer[64] = {};
    // The arguments are evaluated before the string is built, so fread has filled the buffer by
    // the time it is copied.
    EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, file)), "[infor] through the copy\n");
    std::fclose(file);
}

TEST(LogWriter, TwoWritersAppendingToOneFileNeverTearALine)
{
    // As two worker processes sharing a log file: separate writers and locks,
    // one file opened twice for appending, without buffering.
    test::TestTempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder / "shared.log";
    constexpr int kLines = 5000;
    auto run = [&path](char name) {
        // Append mode puts each write at the current end of the file, so the two writers cannot
        // overwrite each other.
        std::FILE* file = std::fopen(path.c_str(), "a");
        ASSERT_NE(file, nullptr);
        // Without buffering, stdio does not collect several lines and flush them at arbitrary
        // points in the middle of one. The call must come before any other operation on the file.
        std::setvbuf(file, nullptr, _IONBF, 0);
        auto* stream = new NVSTDIOStream();
        stream->initialize(file);
        stream->open();
        NVIOStreamLogWriter writer(kWorkerFlags);
        writer.setLevel(NV_LOG_INFO);
        writer.setStream(stream);
        for (int i = 0; i < kLines; ++i) {
            NVLogHandle(&writer).info("writer %c line %05d", name, i);
        }
        writer.setStream(nullptr);
        std::fclose(file);
    };
    std::thread a(run, 'a');
    std::thread b(run, 'b');
    a.join();
    b.join();

    std::FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    const std::regex line(R"(\S+ \[infor\] writer [ab] line \d{5})");
    int count = 0;
    char buffer[256];
    // A line is about 50 characters, so one fgets call fetches it whole and the check for a
    // closing line feed holds.
    while (std::fgets(buffer, sizeof buffer, in)) {
        std::string text(buffer);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        text.pop_back();
        ASSERT_TRUE(std::regex_match(text, line)) << text;
        ++count;
    }
    std::fclose(in);
    // Catches lost lines, and also a thread whose ASSERT failed, because that leaves just its own
    // lambda.
    EXPECT_EQ(count, 2 * kLines);
}
