/*
 * Checks how the bag's logfile and loglevel entries become a process-wide log writer, and how that
 * writer is taken down again. The tests that log go through NVLogHandle into a file in a temporary
 * directory, read it back and compare only tags and texts, since the dates vary. The installed
 * writer is shared by the whole process, so a test that installs one has to end with closeLogFile
 * or LoggerService::stop, or later tests would find it still in place.
 */
#include "LoggerService.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/Error.h"
#include "foundation/NVIOStreamLogWriter.h"
#include "foundation/NVLogHandle.h"
#include "ParameterBag.h"
#include "ScopedTestState.h"

using namespace Norvane;
using Norvane::test::readWholeFile;
using Norvane::test::TempDirectory;

namespace {

struct LevelNameCase {
    const char* name;
    std::int32_t level;
};

// A name matches as a whole, without regard to case, and an unknown one falls back to 4, the level
// of warning. So DEBUG2 gives 20, while debug20 and the empty name give 4.
constexpr LevelNameCase kLevelNames[] = {
    {"error", 3}, {"warning", 4}, {"info", 6}, {"debug", 7}, {"debug2", 20}, {"debug3", 30},
    {"DEBUG2", 20}, {"Info", 6}, {"verbose", 4}, {"", 4}, {"debug 2", 4}, {"debug20", 4},
};

// Logs one line per level the worker uses, each naming its level.
void logWorkerLevels()
{
    const NVLogHandle log;
    log.error("error line");
    log.warning("warning line");
    log.info("info line");
    log.debug("debug line");
    log.logAtLevel(20, "debug2 line");
    log.logAtLevel(30, "debug3 line");
}

// The tag and text of each line, after checking that it starts with the date.
std::string tagsAndTexts(const std::string& file)
{
    // Group 2 runs from the tag's opening bracket through the newline; the tag has to be exactly
    // five characters long.
    static const std::regex line(
        R"(\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2} (\[.{5}\] [^\n]*\n))");
    std::string out;
    std::string rest = file;
    std::smatch match;
    // match_continuous ties each match to the start of rest, so a malformed line stops the loop
    // and stays in rest instead of being skipped.
    while (std::regex_search(rest, match, line, std::regex_constants::match_continuous)) {
        out += match[2];
        rest = match.suffix();
    }
    EXPECT_EQ(rest, "") << "lines not in the log format";
    return out;
}

} // namespace

TEST(LogSetup, LevelNames)
{
    for (const LevelNameCase& c : kLevelNames) {
        EXPECT_EQ(LoggerService::levelFromName(c.name), c.level) << c.name;
    }
}

TEST(LogSetup, NoLogFileMeansNoWriter)
{
    ParameterBag bag;
    bag.insert("loglevel", "debug");
    EXPECT_EQ(setupLogging(bag), nullptr);
    EXPECT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);
    logWorkerLevels(); // nothing to write to: no effect
    closeLogFile(nullptr);
}

TEST(LogSetup, WritesLevelsUpToTheConfiguredOne)
{
    struct Case {
        const char* loglevel; // null: not given
        const char* expected;
    };
    // A line is written when its number is not above the configured level: info is 6, so debug at
    // 7 is dropped, while DEBUG2 lets 7 and 20 through but not 30.
    const Case cases[] = {
        {nullptr, "[error] error line\n[warni] warning line\n"},
        {"verbose", "[error] error line\n[warni] warning line\n"},
        {"info", "[error] error line\n[warni] warning line\n[infor] info line\n"},
        {"DEBUG2",
         "[error] error line\n[warni] warning line\n[infor] info line\n[debug] debug line\n[dbg20] debug2 line\n"},
        {"debug3",
         "[error] error line\n[warni] warning line\n[infor] info line\n[debug] debug line\n[dbg20] debug2 line\n"
         "[dbg30] debug3 line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loglevel ? c.loglevel : "(none)");
        // A new directory for each case, because the log file is appended to and would otherwise
        // still hold the previous case's lines.
        TempDirectory dir;
        ParameterBag bag;
        bag.insert("logfile", dir / "worker.log");
        if (c.loglevel) {
            bag.insert("loglevel", c.loglevel);
        }
        std::FILE* file = setupLogging(bag);
        ASSERT_NE(file, nullptr);
        const auto* writer = dynamic_cast<NVIOStreamLogWriter*>(NVLogHandle::getProcessLogWriter());
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(writer->getFlags(), 13);
        logWorkerLevels();
        // Unbuffered: every line is in the file before the log is closed.
        EXPECT_EQ(tagsAndTexts(readWholeFile(dir / "worker.log")), c.expected);
        closeLogFile(file);
        EXPECT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);
    }
}

TEST(LogSetup, TwoRunsAppendToTheSameFile)
{
    TempDirectory dir;
    ParameterBag bag;
    bag.insert("logfile", dir / "worker.log");
    bag.insert("loglevel", "info");
    for (const char* text : {"first run", "second run"}) {
        std::FILE* file = setupLogging(bag);
        ASSERT_NE(file, nullptr);
        NVLogHandle().info("%s", text);
        closeLogFile(file);
    }
    EXPECT_EQ(tagsAndTexts(readWholeFile(dir / "worker.log")), "[infor] first run\n[infor] second run\n");
}

TEST(LogSetup, UnopenableLogFileIsReportedOnce)
{
    TempDirectory dir;
    const std::string path = dir / "missing/worker.log";
    ParameterBag bag;
    bag.insert("logfile", path);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this one call and compared as a whole, so a second report would
    // fail the test.
    EXPECT_EQ(setupLogging(bag), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not open log file '" + path + "'\n");
    EXPECT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);
}

TEST(LogSetup, StartRefusesAMissingFileAndOwnsOnlyItsOwnWriter)
{
    try {
        // The cast selects the overload for an open file; start also takes a path, and a bare
        // nullptr could mean either.
        LoggerService::start(static_cast<std::FILE*>(nullptr), 4);
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unable to initialize LoggerService");
        EXPECT_NE(e.getCode(), 0);
    }
    EXPECT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);

    // A caller's writer is installed but never deleted by the service.
    NVIOStreamLogWriter own(NVIOStreamLogWriter::kLevelTag);
    // own lives on the stack, so stop must run before the test returns, or the process-wide
    // pointer would be left dangling.
    LoggerService::setWriter(&own);
    EXPECT_EQ(NVLogHandle::getProcessLogWriter(), &own);
    LoggerService::stop();
    EXPECT_EQ(NVLogHandle::getProcessLogWriter(), nullptr);
    own.setLevel(3); // still alive
}

TEST(LogSetup, StartOnAPathAppends)
{
    TempDirectory dir;
    const std::string path = dir.writeFile("worker.log", "earlier\n");
    LoggerService::start(path.c_str(), NV_LOG_INFO);
    NVLogHandle().info("later");
    LoggerService::stop(); // closes the file
    const std::string text = readWholeFile(path);
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    // The 8 characters of the earlier line are cut off first, since they carry no date and would
    // fail the format check.
    EXPECT_EQ(tagsAndTexts(text.substr(8)), "[infor] later\n");
}
