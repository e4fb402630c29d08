#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Error.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVIOLogWriterInf.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVStatus.h"
#include "foundation/StatusData.h"
#include "formats/jpeg/JpegDecompressor.h"
#include "ParentChannel.h"
#include "GradientTestReader.h"
#include "J2KTestFiles.h"
#include "jpeg2000/J2KImageReader.h"
#include "orr/codestream/ord_cs_thread_context.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/RequestInterruptScope.h"
#include "RawDumpWriter.h"
#include "ScopedTestState.h"
#include "TestPipeline.h"
#include "TranscoderDelegate.h"

namespace Norvane {
namespace {

using nlohmann::json;

std::string frame(const std::string& payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)} +
           payload;
}

// A pipe holding the bytes, its write end closed: the reader sees them and
// then the end of the input. The caller owns the read end.
int inputWith(const std::string& bytes)
{
    if (bytes.size() > 65536) {
        // More than a pipe holds: a file in memory, read from its start.
        const int fd = ::memfd_create("job-input", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        return fd;
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Small inputs fit the pipe's buffer, so no writer thread is needed.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    return fds[0];
}

// Collects the messages sent to the parent.
class MessageCapture {
public:
    MessageCapture() { setMessageOutput(file_); }
    ~MessageCapture()
    {
        setMessageOutput(nullptr);
        std::fclose(file_);
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<json> messages()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            all.append(buffer, n);
        }
        std::vector<json> out;
        std::size_t at = 0;
        while (at + 4 <= all.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(all.data() + at);
            const std::uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
            out.push_back(json::parse(all.substr(at + 4, len)));
            at += 4 + len;
        }
        EXPECT_EQ(at, all.size());
        return out;
    }

private:
    std::FILE* file_ = std::tmpfile();
};

TEST(TranscoderDelegateTest, ProgressOnlyWhenTheWholePercentageChanges)
{
    MessageCapture capture;
    TranscoderDelegate delegate;
    for (float fraction : {0.0f, 0.0f, 0.125f, 0.1251f, 0.129f, 0.13f, 1.0f, 1.0f}) {
        EXPECT_EQ(delegate.reportProgress(fraction), 0);
    }
    const std::vector<json> expected = {
        {{"complete", 0.0}, {"type", "progress"}},
        {{"complete", 0.125}, {"type", "progress"}},
        {{"complete", static_cast<double>(0.13f)}, {"type", "progress"}},
        {{"complete", 1.0}, {"type", "progress"}},
    };
    EXPECT_EQ(capture.messages(), expected);
}

// A writer's last report may fall short of the end (the Pyrion encoder
// reports every so many subblocks): the end of the job reports 1, once.
TEST(TranscoderDelegateTest, CompletionReportsOneUnlessItWasTheLastReport)
{
    MessageCapture capture;
    {
        TranscoderDelegate delegate;
        EXPECT_EQ(delegate.reportProgress(0.99f), 0);
        delegate.reportCompleted();
        delegate.reportCompleted();
    }
    {
        TranscoderDelegate delegate;
        EXPECT_EQ(delegate.reportProgress(1.0f), 0);
        delegate.reportCompleted();
    }
    {
        TranscoderDelegate delegate;
        delegate.reportCompleted();
    }
    const std::vector<json> expected = {
        {{"complete", static_cast<double>(0.99f)}, {"type", "progress"}},
        {{"complete", 1.0}, {"type", "progress"}},
        {{"complete", 1.0}, {"type", "progress"}},
        {{"complete", 1.0}, {"type", "progress"}},
    };
    EXPECT_EQ(capture.messages(), expected);
}

TEST(TranscoderDelegateTest, DelegatesAndCancellation)
{
    TranscoderDelegate delegate;
    DecodeService::Delegate& base = delegate;
    EXPECT_EQ(base.getProgressDelegate(), static_cast<NVIProgressDelegate*>(&delegate));
    EXPECT_EQ(base.getInterruptDelegate(), static_cast<NVIInterruptDelegate*>(&delegate));
    EXPECT_EQ(delegate.checkInterrupt(), 0);
    TranscoderDelegate::cancel();
    EXPECT_EQ(delegate.checkInterrupt(), 50031);
    // A new job starts uncanceled.
    TranscoderDelegate next;
    EXPECT_EQ(next.checkInterrupt(), 0);
}

TEST(TranscoderCommands, CancelEndsTheReaderAndOtherNamesAreReported)
{
    struct Case {
        std::string input;
        bool canceled;
        std::string stderrText;
    };
    const Case cases[] = {
        {frame("cancel"), true, ""},
        // Names are exact; each unknown one carries one payload frame.
        {frame("Cancel") + frame("{}") + frame("cancel!") + frame(""), false, "unknown command\nunknown command\n"},
        {frame("Cancel") + frame("{}") + frame("cancel") + frame("ignored"), true, "unknown command\n"},
        // The input ends: no command any more, the job goes on.
        {"", false, ""},
        {frame("quit"), false, ""},
        {frame("cancel").substr(0, 6), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        TranscoderDelegate delegate;
        testing::internal::CaptureStderr();
        readTranscoderCommands(inputWith(c.input));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(delegate.checkInterrupt(), c.canceled ? 50031 : 0);
    }
}

// Runs a job whose text is the first frame read from the descriptor, which
// the caller keeps: the error the job ended with, or -1 for none.
Error runJobFrom(int commandInput)
{
    try {
        runTranscoder("-", commandInput);
    } catch (const Error& e) {
        return e;
    }
    return NV_ERROR(-1);
}

// Runs a job whose text arrives as the first frame of the command input.
Error runJob(const std::string& input)
{
    const int fd = inputWith(input);
    const Error e = runJobFrom(fd);
    ::close(fd);
    return e;
}

// Runs a job read from the file, without command input.
Error runJobFile(const std::string& jobFile)
{
    try {
        runTranscoder(jobFile, -1);
    } catch (const Error& e) {
        return e;
    }
    return NV_ERROR(-1);
}

// The command input of a job that the test sends commands to while it runs:
// the job's frame is in the pipe from the start, and the write end stays
// open until the pipe goes (the command reader then sees the end).
class CommandPipe {
public:
    explicit CommandPipe(const std::string& jobFrame)
    {
        EXPECT_EQ(::pipe(fds_), 0);
        send(jobFrame);
    }
    ~CommandPipe()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    CommandPipe(const CommandPipe&) = delete;
    CommandPipe& operator=(const CommandPipe&) = delete;

    int input() const { return fds_[0]; }
    void send(const std::string& bytes) const
    {
        EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fds_[2] = {-1, -1};
};

// Waits until the job's cancel flag is set (a command reader or a signal
// handler sets it on another thread), a minute at most.
bool waitUntilCanceled()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!TranscoderDelegate::isCanceled()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process log writer while it lives: runs the action on the thread that
// logs, when the image cache logs that it opens a file whose path ends with
// the name. The job's hidden output exists by then, and nothing of the image
// has been read yet.
class OnOpening : public NVIOLogWriterInf {
public:
    OnOpening(const std::string& name, std::function<void()> action)
        : ending_("/" + name + "' ..."), action_(std::move(action)), previous_(NVLogHandle::getProcessLogWriter())
    {
        NVLogHandle::setProcessLogWriter(this);
    }
    ~OnOpening() override { NVLogHandle::setProcessLogWriter(previous_); }
    OnOpening(const OnOpening&) = delete;
    OnOpening& operator=(const OnOpening&) = delete;

    void setLevel(std::int32_t) override {}
    std::int32_t getLevel() const override { return NV_LOG_DEBUG; }
    void write(std::uint32_t, const char* text) override
    {
        const std::string line = text != nullptr ? text : "";
        if (line.rfind("opening '", 0) == 0 && line.size() >= ending_.size() &&
            line.compare(line.size() - ending_.size(), ending_.size(), ending_) == 0) {
            ++times;
            action_();
        }
    }

    // How often the action ran.
    std::atomic<int> times{0};

private:
    const std::string ending_;
    const std::function<void()> action_;
    NVIOLogWriterInf* const previous_;
};

TEST(TranscoderJob, MissingImageOrOutputFile)
{
    test::TempDirectory folder;
    const std::string output = folder / "out.jpg";
    struct Case {
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"", "missing 'image' parameter"},
        {frame("{}"), "missing 'image' parameter"},
        {frame(json{{"image", folder / "in.nvgrad"}, {"mag", 1}}.dump()), "missing 'outputfile' parameter"},
        {frame(json{{"outputfile", output}}.dump()), "missing 'image' parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MessageCapture capture;
        const Error e = runJob(c.input);
        EXPECT_EQ(e.getCode(), 4);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_TRUE(capture.messages().empty());
    }
    EXPECT_FALSE(NVFileSpec(output.c_str(), NVFileSpec::kUTF8).exists());
}

// The details the parent gets are made from this thread's status record:
// what an earlier job on it left there does not show in the next one's.
TEST(TranscoderJob, ErrorDetailsBelongToTheJob)
{
    StatusData::setNote(NV_BAD_CONTEXT, "note of an earlier job");
    const Error e = runJob(frame("{}"));
    EXPECT_EQ(e.getCode(), 4);
    EXPECT_STREQ(getStatusMessage(NV_BAD_CONTEXT), "bad calling context [4]");
}

// A job frame that holds no job, or that the input ends inside, is refused
// with what is wrong with it.
TEST(TranscoderJob, JobThatIsNoJSONObject)
{
    const std::pair<std::string, const char*> frames[] = {
        {frame("{\"image\":"), "not JSON: parse error at line 1, column 10: syntax error while parsing value - "
                              "unexpected end of input; expected '[', '{', or a literal"},
        {frame("[1,2]"), "it holds a JSON array, not an object"},
        {frame(" "), "it is empty"},
        {frame("{}").substr(0, 3), "the input ended before the frame did"},
        {frame("{\"image\":" + std::string(2000000, '[') + std::string(2000000, ']') + "}"),
         "nested deeper than 512 levels"},
        {frame("{\"image\": \"in.png\"}").substr(0, 9), "the input ended before the frame did"},
    };
    for (const auto& [input, what] : frames) {
        SCOPED_TRACE(what);
        const Error e = runJob(input);
        EXPECT_EQ(e.getCode(), 1);
        EXPECT_EQ(std::string(e.what()), std::string("could not read the job frame: ") + what);
    }
    test::TempDirectory folder;
    try {
        runTranscoder(folder / "missing.json", -1);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 1);
        EXPECT_EQ(std::string(e.what()),
                  "could not read job file '" + (folder / "missing.json") + "': no such file or directory");
    }
    const std::string job =
        folder.writeFile("job2.json", json{{"image", folder / "x.nvgrad"}, {"mag", 1}}.dump());
    try {
        runTranscoder(job, -1);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 4);
        EXPECT_STREQ(e.what(), "missing 'outputfile' parameter");
    }
}

// A number past what any option holds (past a double's range, whatever its
// digits, or an integer past the 64-bit range) is refused with the member
// that holds it and the number as sent, cut short: not with the JSON
// library's text quoting all of its digits, nor as the double it would read.
TEST(TranscoderJob, NumberOutOfRangeIsNamedAndCutShort)
{
    const std::string digits900K(900 * 1000, '9');
    const std::string hundredDigits = "1" + std::string(99, '0');
    struct Case {
        std::string job;
        std::string holds;  // what the refusal says, the number cut short
    };
    const Case cases[] = {
        {R"({"image": "a", "size": 1e400})", "'size' holds a number out of range: 1e400"},
        {R"({"scene": {"x": 0, "mag": -1e400}, "size": 2})", "'scene.mag' holds a number out of range: -1e400"},
        {R"({"crop": [1, 2, )" + digits900K + R"(, 4]})",
         "'crop' holds a number out of range: 99999999999999999999...99999999999999999999999999999999999999999"},
        {digits900K, "it holds a number out of range: 99999999999999999999...99999999999999999999999999999999999999999"},
        {R"({"image": "a", "mag": -9223372036854775809})", "'mag' holds a number out of range: -9223372036854775809"},
        // Found while the job is read, before its names are looked at: a
        // NUL in the member's name is written out, not left to cut the text.
        {R"({"ma\u0000g": 1e400})", R"('ma\u0000g' holds a number out of range: 1e400)"},
        {R"({"scene": [{"x": )" + hundredDigits + "}]}",
         "'scene.x' holds a number out of range: 1" + std::string(19, '0') + "..." + std::string(41, '0')},
    };
    test::TempDirectory folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holds);
        const Error e = runJob(frame(c.job));
        EXPECT_EQ(e.getCode(), 3);
        EXPECT_EQ(std::string(e.what()), std::string("could not read the job frame: ") + c.holds);
        const std::string jobFile = folder.writeFile("job.json", c.job);
        const Error fromFile = runJobFile(jobFile);
        EXPECT_EQ(fromFile.getCode(), 3);
        EXPECT_EQ(std::string(fromFile.what()), "could not read job file '" + jobFile + "': " + c.holds);
    }
}

// Whole jobs over the gradient test reader, written as raw dumps.
class TranscoderRun : public testing::Test {
protected:
    void SetUp() override
    {
        test::GradientSpec spec;
        spec.width = 16;
        spec.height = 64;
        image = folder / "in.nvgrad";
        ASSERT_TRUE(test::writeGradientFile(image, spec));
        spec.delayMs = 300;
        slowImage = folder / "slow.nvgrad";
        ASSERT_TRUE(test::writeGradientFile(slowImage, spec));
        output = folder / "out.raw";
    }

    // The names in the test's folder, sorted: a job leaves no file behind
    // when the list is the same after it.
    std::vector<std::string> names() const { return folder.names(); }

    std::string job(const std::string& source) const
    {
        return frame(json{{"image", source}, {"outputfile", output}, {"mag", 1}}.dump());
    }

    test::TempDirectory folder;
    std::string image;
    std::string slowImage;
    std::string output;
    test::ScopedGradientReader gradient;
    test::ScopedRawDumpWriter writers;
};

TEST_F(TranscoderRun, ProgressInEighthsThenSuccess)
{
    MessageCapture capture;
    ASSERT_EQ(runJob(job(image)).getCode(), -1);
    std::vector<json> expected;
    for (int k = 0; k <= 8; ++k) {
        expected.push_back({{"complete", k / 8.0}, {"type", "progress"}});
    }
    expected.push_back({{"message", "transcode complete"}, {"type", "success"}});
    EXPECT_EQ(capture.messages(), expected);
    EXPECT_EQ(test::readWholeFile(output).size(), 16u * 64u * 3u);
}

// Whatever the writer reports on the way, the last progress of a successful
// job is 1, right before its success.
TEST_F(TranscoderRun, PyrionJobEndsWithProgressOne)
{
    test::GradientSpec spec;
    spec.width = 300;
    spec.height = 200;
    const std::string large = folder / "large.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(large, spec));
    MessageCapture capture;
    ASSERT_EQ(runJob(frame(json{{"image", large},
                                {"outputfile", folder / "out.qv4"},
                                {"mag", 1},
                                {"outputformat", "pyrion"},
                                {"cr", "lossless"}}
                               .dump()))
                  .getCode(),
              -1);
    const std::vector<json> messages = capture.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), json({{"message", "transcode complete"}, {"type", "success"}}));
    EXPECT_EQ(messages[messages.size() - 2], json({{"complete", 1.0}, {"type", "progress"}}));
}

TEST_F(TranscoderRun, JobFromAFileWithoutCommandInput)
{
    MessageCapture capture;
    const std::string jobFile = folder.writeFile("job.json", job(image).substr(4));
    EXPECT_EQ(runTranscoder(jobFile, -1), 0);
    EXPECT_EQ(capture.messages().back(), json({{"message", "transcode complete"}, {"type", "success"}}));
    EXPECT_EQ(test::readWholeFile(output).size(), 16u * 64u * 3u);
}

TEST_F(TranscoderRun, CancelStopsTheJobAndLeavesNoOutput)
{
    MessageCapture capture;
    // Opening the image takes a while, so the command is read before the
    // first strip.
    const Error e = runJob(job(slowImage) + frame("cancel"));
    EXPECT_EQ(e.getCode(), 50031);
    EXPECT_STREQ(e.what(), "could not decode scene");
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(NVFileSpec(output.c_str(), NVFileSpec::kUTF8).exists());
}

TEST_F(TranscoderRun, CanceledJobEndsWithTheCanceledMessage)
{
    // The worker's entry point, with standard input replaced for the job.
    const int input = inputWith(job(slowImage) + frame("cancel"));
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
    ::close(input);
    MessageCapture capture;
    std::string program = "imbrix-worker", mode = "transcoder", path = "-";
    char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
    const int exitCode = workerMain(3, argv);
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(capture.messages(), std::vector<json>{json({{"message", "job canceled"}, {"type", "canceled"}})});
    EXPECT_FALSE(NVFileSpec(output.c_str(), NVFileSpec::kUTF8).exists());
}

TEST_F(TranscoderRun, UnknownCommandsDoNotStopTheJob)
{
    MessageCapture capture;
    testing::internal::CaptureStderr();
    const Error e = runJob(job(slowImage) + frame("Cancel") + frame("{}"));
    // The configuration's complaints come first (there is no configuration
    // file beside the test).
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("unknown command\n"), errors.size() - 16) << errors;
    EXPECT_EQ(e.getCode(), -1);
    const std::vector<json> messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), json({{"message", "transcode complete"}, {"type", "success"}}));
    EXPECT_EQ(test::readWholeFile(output).size(), 16u * 64u * 3u);
}

TEST_F(TranscoderRun, FailedDecodeLeavesNoOutput)
{
    writers.failStrip(3, 50005);
    MessageCapture capture;
    const Error e = runJob(job(image));
    EXPECT_EQ(e.getCode(), 50005);
    EXPECT_STREQ(e.what(), "could not decode scene");
    EXPECT_FALSE(NVFileSpec(output.c_str(), NVFileSpec::kUTF8).exists());
    // Progress went out up to the failing strip.
    EXPECT_EQ(capture.messages().size(), 3u);
}

// A text of the job holding a NUL, cut short there, would name another file:
// a job naming its image, its output, a colour profile or its watermark that
// way is refused before anything is opened, read or written, whether it came
// as a frame or in a file. So is a member name holding one, which would name
// another option.
TEST_F(TranscoderRun, NulInAPathIsRefusedBeforeAnythingIsOpened)
{
    using namespace std::string_literals;
    const json base = {{"image", image}, {"outputfile", output}, {"mag", 1}};
    struct Case {
        std::string key;
        json value;
        std::string holds;  // what the refusal says
    };
    const std::string cutImage = image + "\0/nonexistent"s;
    const std::string cutOutput = (folder / "o.raw") + "\0.png"s;
    const std::string cutProfile = (folder / "p.icc") + "\0x"s;
    const auto textHolds = [](const char* member, const std::string& text) {
        return "'" + std::string(member) + "' holds a NUL character: " + json(text).dump();
    };
    const Case cases[] = {
        {"image", cutImage, textHolds("image", cutImage)},
        {"outputfile", cutOutput, textHolds("outputfile", cutOutput)},
        {"colorprofile", cutProfile, textHolds("colorprofile", cutProfile)},
        {"sourcecolorprofile", cutProfile, textHolds("sourcecolorprofile", cutProfile)},
        {"watermark", json{{"filepath", cutImage}, {"transparency", 0.5}}, textHolds("watermark.filepath", cutImage)},
        {"ima\0ge"s, image, R"(a member name holds a NUL character: "ima\u0000ge")"},
        {"watermark", json{{"filepath", image}, {"trans\0parency"s, 0.5}},
         R"(a member name in 'watermark' holds a NUL character: "trans\u0000parency")"},
    };
    test::TempDirectory jobs;
    const std::vector<std::string> before = names();
    for (const Case& c : cases) {
        json job = base;
        job[c.key] = c.value;
        const std::string jobFile = jobs.writeFile("job.json", job.dump());
        const std::string& holds = c.holds;
        for (const bool fromFile : {false, true}) {
            SCOPED_TRACE(c.holds + (fromFile ? " in a job file" : " in a job frame"));
            MessageCapture capture;
            const std::int32_t opened = test::GradientReaderStats::opened.load();
            const Error e = fromFile ? runJobFile(jobFile) : runJob(frame(job.dump()));
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()), fromFile ? "could not read job file '" + jobFile + "': " + holds
                                                      : "could not read the job frame: " + holds);
            EXPECT_EQ(test::GradientReaderStats::opened.load(), opened);
            EXPECT_EQ(names(), before);
            EXPECT_TRUE(capture.messages().empty());
        }
    }
}

// A JP2 whose header holds so many boxes that walking them is most of the
// open: "cancel" and the termination signals stop the open itself (not only
// the decode after it), and the job leaves neither output nor hidden file.
// The stop is made when the image cache says it opens the file, on the job's
// thread, which goes on only once the cancel flag is set: the walk asks the
// interrupt every 64 boxes, so the stop is heard in the walk whatever the
// load. (A stop sent by another thread once the hidden output appeared raced
// the walk, a few milliseconds in a Release build: under load it landed
// after the open, and the job went on to decode.)
TEST_F(TranscoderRun, CancelAndSignalsStopTheOpenOfAFileWithManyBoxes)
{
    const std::string pgm = folder / "small.pgm";
    std::ofstream(pgm, std::ios::binary) << "P5\n16 16\n255\n" << std::string(256, '\x40');
    const std::string plain = folder / "small.jp2";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + plain + " -n 2 >/dev/null 2>&1").c_str()), 0);
    std::vector<std::uint8_t> filler;
    for (int i = 0; i < 200000; ++i) {
        filler.insert(filler.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    }
    const std::vector<std::uint8_t> busy =
        NorvaneTest::withHeaderBoxes(NorvaneTest::readFile(plain), filler);
    ASSERT_FALSE(busy.empty());
    const std::string jp2 = folder / "busy.jp2";
    NorvaneTest::writeFile(jp2, busy);
    const std::vector<std::string> inputs = names();
    for (const int signal : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        MessageCapture capture;
        const CommandPipe commands(job(jp2));
        bool canceled = false;
        const OnOpening stop("busy.jp2", [&] {
            if (signal == 0) {
                commands.send(frame("cancel"));
            } else {
                ::kill(::getpid(), signal);
            }
            canceled = waitUntilCanceled();
        });
        const Error e = runJobFrom(commands.input());
        EXPECT_EQ(stop.times, 1);
        EXPECT_TRUE(canceled);
        EXPECT_EQ(e.getCode(), 50031);
        EXPECT_EQ(std::string(e.what()).rfind("could not open", 0), 0u) << e.what();
        EXPECT_TRUE(capture.messages().empty());
        EXPECT_EQ(names(), inputs);
    }
}

// A JPEG 2000 job decodes with a thread per core; its output equals the
// single-threaded read of the same image, sample for sample.
// A code-stream the codec refuses while decoding, on the job's thread group:
// the job's failure carries the codec's text, as an HTTP request for the same
// file does (its details are read on the job's thread, as the parent's error
// message is made).
TEST_F(TranscoderRun, JpegTwoThousandJobFailureCarriesTheCodecText)
{
    const std::string pgm = folder / "in.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n128 96\n255\n";
        for (int i = 0; i < 128 * 96; ++i) {
            out.put(static_cast<char>(i & 255));
        }
    }
    const std::string j2k = folder / "layers.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + j2k + " -t 32,32 >/dev/null 2>&1").c_str()), 0);
    std::string bytes = test::readWholeFile(j2k);
    // The main header's COD says 65535 quality layers.
    const std::size_t cod = bytes.find("\xFF\x52");
    ASSERT_NE(cod, std::string::npos);
    bytes[cod + 6] = '\xFF';
    bytes[cod + 7] = '\xFF';
    NorvaneTest::writeFile(j2k, bytes);

    MessageCapture capture;
    const Error e = runJob(job(j2k));
    EXPECT_NE(e.getCode(), -1);
    const std::string details = getStatusMessage(static_cast<NVStatus>(e.getCode()));
    EXPECT_NE(details.find("Illegal number of quality layers (65535) in tile 0"), std::string::npos) << details;
}

// A job takes no "maxmemory" and its readers keep their own decode limits: a
// progressive JPEG is refused only past the JPEG reader's own 4 GiB of
// coefficients, not at the server's default 1 GiB. A small file whose frame
// header claims 65000 x 65000 pixels is refused with its cause before
// anything is allocated, leaving no output behind; the true-sized file
// succeeds.
TEST_F(TranscoderRun, JobsKeepTheReadersOwnDecodeLimits)
{
    const std::string small = folder / "small.jpg";
    ASSERT_EQ(std::system(("convert -size 64x64 gradient:black-white -colorspace gray -interlace Plane '" + small +
                           "'").c_str()),
              0);
    std::string bytes = test::readWholeFile(small);
    const std::size_t sof = bytes.find("\xFF\xC2");
    ASSERT_NE(sof, std::string::npos);
    for (const std::size_t at : {sof + 5, sof + 7}) {
        bytes[at] = static_cast<char>(65000 >> 8);
        bytes[at + 1] = static_cast<char>(65000 & 0xFF);
    }
    const std::string lying = folder.writeFile("lying.jpg", bytes);
    const std::vector<std::string> inputs = names();
    const auto thumbnail = [&](const std::string& source) {
        return frame(json{{"image", source}, {"outputfile", output}, {"mag", 1.0 / 256}}.dump());
    };
    {
        MessageCapture capture;
        const Error e = runJob(thumbnail(lying));
        EXPECT_EQ(e.getCode(), 7252);
        const std::string details = getStatusMessage(static_cast<NVStatus>(e.getCode()));
        EXPECT_NE(details.find("Image too large to decode: 65000 x 65000 pixels, 1 components, 8059 MiB needed, "
                               "4096 MiB allowed"),
                  std::string::npos)
            << details;
        EXPECT_EQ(names(), inputs);
    }
    EXPECT_EQ(JpegDecompressor::getCoefficientLimit(), JpegDecompressor::kMaxCoefficientBytes);
    MessageCapture capture;
    EXPECT_EQ(runJob(thumbnail(small)).getCode(), -1);
}

TEST_F(TranscoderRun, JpegTwoThousandJobEqualsTheSingleThreadedDecode)
{
    const std::string ppm = folder / "in.ppm";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n300 200\n255\n";
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 300 * 3; ++x) {
                out.put(static_cast<char>((x * 7 + y * 13 + (x * y) % 31) & 255));
            }
        }
    }
    const std::string j2k = folder / "in.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + ppm + " -o " + j2k + " -t 64,64 -I -r 20 -n 4 >/dev/null 2>&1").c_str()),
              0);
    MessageCapture capture;
    ASSERT_EQ(runJob(job(j2k)).getCode(), -1);
    const std::string dump = test::readWholeFile(output);
    ASSERT_EQ(dump.size(), 300u * 200u * 3u);

    J2KImageReader* reader = J2KImageReader::create();
    ASSERT_EQ(reader->initialize(NVFileSpec(j2k.c_str(), NVFileSpec::kUTF8), true, -1.0f, false), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*reader, NVIScene(0, 0, 300, 200, 1.0), buffer), NV_SUCCESS);
    reader->release();
    int mismatches = 0;
    for (std::uint32_t y = 0; y < 200; ++y) {
        for (std::uint32_t x = 0; x < 300; ++x) {
            for (std::uint16_t b = 0; b < 3; ++b) {
                const auto got = static_cast<unsigned char>(dump[(std::size_t(y) * 300 + x) * 3 + b]);
                mismatches += got != test::sampleAt(*buffer, x, y, b);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// One tile of 16 x 16 samples in `components` components of 8 bits and
// `levels` levels, one layer, its packets all empty (one zero byte each):
// what the codec makes for the tile, per component and resolution, is
// nearly all the work of reading it.
std::string manyComponentTile(int components, int levels)
{
    const auto u16 = [](std::string& s, unsigned v) {
        s += char(v >> 8);
        s += char(v & 0xFF);
    };
    const auto u32 = [&](std::string& s, unsigned v) {
        u16(s, v >> 16);
        u16(s, v & 0xFFFF);
    };
    const auto segment = [&](unsigned code, const std::string& body) {
        std::string out;
        u16(out, code);
        u16(out, unsigned(body.size() + 2));
        return out + body;
    };
    std::string siz;
    u16(siz, 0);
    for (const unsigned v : {16u, 16u, 0u, 0u, 16u, 16u, 0u, 0u}) {
        u32(siz, v);
    }
    u16(siz, unsigned(components));
    for (int c = 0; c < components; ++c) {
        siz += "\x07\x01\x01";
    }
    // LRCP, one layer, no colour transform; 64 x 64 blocks, reversible.
    std::string cod("\x00\x00", 2);
    u16(cod, 1);
    cod += std::string("\x00", 1) + char(levels) + std::string("\x04\x04\x00\x01", 4);
    const std::string qcd = "\x40" + std::string(std::size_t(3 * levels + 1), char(8 << 3));
    const std::string body(std::size_t(levels + 1) * std::size_t(components), '\0');
    std::string sot;
    u16(sot, 0);
    u32(sot, unsigned(12 + 2 + body.size()));
    sot += std::string("\x00\x01", 2);
    return "\xFF\x4F" + segment(0xFF51, siz) + segment(0xFF52, cod) + segment(0xFF5C, qcd) + segment(0xFF90, sot) +
           "\xFF\x93" + body + "\xFF\xD9";
}

// The job's delegate, watching who asks it: the first ask of a thread other
// than the reading one (a thread of the group, making a tile's state) makes
// the stop and waits for it to be set, and an ask of such a thread that
// answers the stop is noted.
class WatchedJobDelegate : public TranscoderDelegate {
public:
    explicit WatchedJobDelegate(std::function<void()> stop) : stop_(std::move(stop)) {}

    void readsOn(std::thread::id thread) { reading_ = thread; }
    NVStatus checkInterrupt() override
    {
        const bool group = std::this_thread::get_id() != reading_.load();
        if (group && !stopped.exchange(true)) {
            stop_();
        }
        const NVStatus status = TranscoderDelegate::checkInterrupt();
        if (group && status != NV_SUCCESS) {
            heardByTheGroup = true;
        }
        return status;
    }

    std::atomic<bool> stopped{false};
    std::atomic<bool> heardByTheGroup{false};

private:
    const std::function<void()> stop_;
    std::atomic<std::thread::id> reading_{};
};

// The job's command reader on a pipe of its own while it lives; the write
// end closes first, so that the reader ends.
class ScopedCommandReader {
public:
    ScopedCommandReader()
    {
        if (::pipe(fds_) == 0) {
            thread_ = std::thread(readTranscoderCommands, fds_[0]);
        }
    }
    ~ScopedCommandReader()
    {
        ::close(fds_[1]);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ScopedCommandReader(const ScopedCommandReader&) = delete;
    ScopedCommandReader& operator=(const ScopedCommandReader&) = delete;

    void send(const std::string& bytes) const
    {
        EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
};

// The job's handling of the termination signals while it lives; what the
// process had before comes back after.
class ScopedJobSignals {
public:
    ScopedJobSignals()
    {
        for (int k = 0; k < 3; ++k) {
            ::sigaction(kSignals[k], nullptr, &saved_[k]);
        }
        cancelOnTerminationSignals();
    }
    ~ScopedJobSignals()
    {
        for (int k = 0; k < 3; ++k) {
            ::sigaction(kSignals[k], &saved_[k], nullptr);
        }
    }
    ScopedJobSignals(const ScopedJobSignals&) = delete;
    ScopedJobSignals& operator=(const ScopedJobSignals&) = delete;

private:
    static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction saved_[3] = {};
};

// A queue of one job that runs a function with the entity of the thread
// that takes it.
struct OneJobQueue : orr_thread_queue {
    int get_max_jobs() override { return 1; }
};
struct FunctionJob : orr_thread_job {
    explicit FunctionJob(std::function<void(orr_thread_env&)> body) : run(std::move(body))
    {
        do_job = [](orr_thread_job* self, orr_thread_entity* caller) {
            static_cast<FunctionJob*>(self)->run(*static_cast<orr_thread_env*>(caller));
            self->bound_queue->all_done(caller);
        };
    }
    std::function<void(orr_thread_env&)> run;
};

// "cancel" and SIGTERM reach the thread of a job's decoding group that makes
// a tile's state (its components and resolutions) while the reading thread
// waits for the tile: the stop ends that work and the read. The reading
// thread may take the tile's opening itself while it waits (and hears the
// stop as the reading thread), so the read runs inside a job of the domain
// the code-stream's background work is queued in, whose jobs a thread
// inside one leaves to the others: a thread of the group makes the state,
// as happens in a job by chance. Without the job's interrupt reaching the
// group, its threads never ask it and the read goes through whole.
TEST_F(TranscoderRun, StopsReachTheGroupMakingATilesState)
{
    const std::string j2k = folder / "components.j2k";
    NorvaneTest::writeFile(j2k, manyComponentTile(2048, 32));
    const ScopedJobSignals signals;
    for (const int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal);
        const ScopedCommandReader commands;
        bool canceled = false;
        WatchedJobDelegate delegate([&] {
            if (signal == 0) {
                commands.send(frame("cancel"));
            } else {
                ::kill(::getpid(), signal);
            }
            canceled = waitUntilCanceled();
        });
        NVStatus status = NV_SUCCESS;
        FunctionJob read([&](orr_thread_env& env) {
            delegate.readsOn(std::this_thread::get_id());
            J2KImageReader* reader = J2KImageReader::create();
            status = reader->initialize(NVFileSpec(j2k.c_str(), NVFileSpec::kUTF8), true, -1.0f, false);
            if (status == NV_SUCCESS) {
                reader->setThreadEnv(&env);
                const std::uint16_t first = 0;
                const NVIPixel band(reader->getPixelProps(), &first, 1);
                const RequestInterruptScope scope(&delegate);
                std::unique_ptr<NVISceneBuffer> buffer;
                status = test::readScene(*reader, NVIScene(0, 0, 16, 16, 1.0), buffer, &band);
            }
            reader->release();
        });
        OneJobQueue queue;
        {
            orr_thread_env env;
            ASSERT_TRUE(env.create());
            for (int t = 1; t < 3; ++t) {
                ASSERT_TRUE(env.add_thread());
            }
            ASSERT_TRUE(env.attach_queue(&queue, nullptr, ord_cs_background_domain));
            queue.schedule_job(&read, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
            // The group fails with the stop.
            env.join(&queue);
            env.clear_failure();
            env.destroy();
        }
        EXPECT_TRUE(delegate.stopped);
        EXPECT_TRUE(canceled);
        EXPECT_EQ(status, NVI_INTERRUPTED);
        EXPECT_TRUE(delegate.heardByTheGroup);
    }
}

} // namespace
} // namespace Norvane
