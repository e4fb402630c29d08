#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/info.h>

#include "BoundedJson.h"
#include "Configuration.h"
#include "DecodeService.h"
#include "foundation/Error.h"
#include "foundation/HeapGiveBack.h"
#include "ImageCache.h"
#include "jpeg2000/JPCReader.h"
#include "LoggerService.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVStatus.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"
#include "OutputParams.h"
#include "ParameterBag.h"
#include "ParentChannel.h"
#include "PipelineParams.h"
#include "SceneParams.h"
#include "TranscoderDelegate.h"
#include "foundation/URI.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

namespace {

// One reader: a job opens one image once. Its reads may hold what the decode
// limit allows (a whole read of a stream without levels, the closed tiles
// that the rows of a reduction read again).
constexpr std::int32_t kJobCacheReaders = 1;

// Closes the log file whichever way the job ends.
class LogFileCloser {
public:
    explicit LogFileCloser(std::FILE* file) : file_(file) {}
    ~LogFileCloser() { closeLogFile(file_); }
    LogFileCloser(const LogFileCloser&) = delete;
    LogFileCloser& operator=(const LogFileCloser&) = delete;

private:
    std::FILE* file_;
};

// The process's give-back of freed memory, running for the job: a job frees
// tile state and strips as a server's requests do, by the same rule.
class GiveBackDuringJob {
public:
    explicit GiveBackDuringJob(std::uint64_t limit) { HeapGiveBack::process().start(limit); }
    ~GiveBackDuringJob() { HeapGiveBack::process().stop(); }
    GiveBackDuringJob(const GiveBackDuringJob&) = delete;
    GiveBackDuringJob& operator=(const GiveBackDuringJob&) = delete;
};

// Ends the job as canceled once a "cancel" or a termination signal came.
void stopWhenCanceled()
{
    if (TranscoderDelegate::isCanceled()) {
        throw NV_ERROR(NVI_INTERRUPTED).appendf("job canceled");
    }
}

// Waits until the input (the command input, a job file) has something to
// read (or has ended), looking at the cancel flag meanwhile: a job signalled
// while its parent has not sent the job yet ends at once instead of waiting
// for a frame that may never come.
void waitForInput(int input)
{
    constexpr int kCancelLookMs = 20;
    for (;;) {
        stopWhenCanceled();
        pollfd p{input, POLLIN, 0};
        const int ready = ::poll(&p, 1, kCancelLookMs);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
    }
}

// A job is a few hundred bytes; a file that holds more is not a job (a
// device that never ends, a file named by mistake) and is refused before it
// costs memory.
constexpr std::size_t kMaxJobFileBytes = 1024 * 1024;

Error cannotReadJobFile(const std::string& path, const std::string& what, NVStatus code = NV_FAILURE)
{
    Error error = NV_ERROR(code);
    error.appendf("could not read job file '%s': %s", shortenedForMessage(path).c_str(), what.c_str());
    return error;
}

Error cannotReadJobFile(const std::string& path, int cause)
{
    char reason[256];
    return cannotReadJobFile(path, formatSystemReason(cause, reason, sizeof reason));
}

// The job file's content; a file that cannot be read (missing, a folder, not
// readable) is refused with the system's reason rather than handed to the
// parser as empty input. Opened without waiting and read as it comes, so
// that a pipe nobody writes, or one that never ends, still hears a stop.
std::string readJobFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw cannotReadJobFile(path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    std::string text;
    char buffer[65536];
    for (;;) {
        waitForInput(fd);
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            throw cannotReadJobFile(path, errno);
        }
        if (got == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > kMaxJobFileBytes) {
            throw cannotReadJobFile(path, "larger than 1 MiB, more than any job");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// What keeps a text from being a job, said with the place it came from.
using JobRefusal = std::function<Error(const std::string& what, NVStatus code)>;

// The job from its text. A value the job holds that no option can take (a
// number past any range, a text or member name cut short by a NUL, which in
// a path would name another file) is a bad parameter, refused before
// anything is read or written.
void takeJob(ParameterBag& job, const std::string& text, const JobRefusal& refuse)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw refuse("it is empty", NV_FAILURE);
    }
    nlohmann::json value;
    try {
        value = parseBoundedJson(text);
        refuseNulTexts(value);
    } catch (const JsonRefused& e) {
        throw refuse(e.what(), e.code());
    } catch (const nlohmann::json::parse_error& e) {
        // The library's text without its own tag ("[json.exception...] ").
        const std::string what = e.what();
        const std::size_t tagEnd = what.starts_with('[') ? what.find("] ") : std::string::npos;
        throw refuse("not JSON: " + (tagEnd == std::string::npos ? what : what.substr(tagEnd + 2)), NV_FAILURE);
    }
    if (!value.is_object()) {
        throw refuse(std::string("it holds a JSON ") + value.type_name() + ", not an object", NV_FAILURE);
    }
    job.update(value);
}

// A path of the job: a JSON string. The bag would take a number as its text,
// and a job whose "image" is 5 would read the file "./5".
std::string requiredPath(const ParameterBag& job, const char* key)
{
    const nlohmann::json& value = job.getValue(key);
    if (!value.is_null() && !value.is_string()) {
        ParameterBag::convertError(key, value);
    }
    return job.getRequiredValue<std::string>(key);
}

} // namespace

// Either form of the job is read as it comes, hearing a stop while the parent
// has sent only part of it.
void readTranscoderJob(ParameterBag& job, const std::string& jobPath, int commandInput)
{
    if (jobPath == "-") {
        const JobRefusal refuse = [](const std::string& what, NVStatus code) {
            Error error = NV_ERROR(code);
            error.appendf("could not read the job frame: %s", what.c_str());
            return error;
        };
        std::string text;
        switch (readWholeFrame(commandInput, text, waitForInput)) {
        case FrameRead::Whole: takeJob(job, text, refuse); return;
        case FrameRead::Ended: return;
        case FrameRead::CutShort: throw refuse("the input ended before the frame did", NV_FAILURE);
        case FrameRead::TooLong: throw refuse("its length is above the frame limit", NV_FAILURE);
        }
        return;
    }
    takeJob(job, readJobFile(jobPath), [&jobPath](const std::string& what, NVStatus code) {
        return cannotReadJobFile(jobPath, what, code);
    });
}

namespace {

// The reader gets its own descriptor of the command input, which stays
// valid however long it blocks after the job has ended.
void startCommandReader(int commandInput)
{
    const int own = ::dup(commandInput);
    if (own < 0) {
        // No input to read (standard input closed at start): no command can
        // arrive, as after the end of the input.
        return;
    }
    try {
        std::thread(readTranscoderCommands, own).detach();
    } catch (...) {
        ::close(own);
        throw;
    }
}

// Setting a lock-free atomic flag is all a signal handler may do.
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from a signal handler");

extern "C" void cancelOnSignal(int)
{
    TranscoderDelegate::cancel();
}

// A group of one thread per processor this process may use (the calling
// thread is the first), at most the group's limit. Without a group the
// reader decodes on the calling thread alone.
void startDecodeThreads(orr_thread_env& env)
{
    const int wanted = std::clamp(oneapi::tbb::info::default_concurrency(), 1, orr_thread_entity::MAX_THREADS);
    if (wanted < 2 || !env.create()) {
        return;
    }
    for (int t = 1; t < wanted; ++t) {
        if (!env.add_thread()) {
            break;
        }
    }
}

int runJob(const std::string& jobPath, int commandInput, TranscoderDelegate& delegate)
{
    OutputParams::setEncodingApplication(kProgramName, kProgramVersion, nullptr);

    ParameterBag configuration;
    loadConfiguration(configuration);
    const LogFileCloser logFile(setupLogging(configuration));

    ParameterBag job(&configuration);
    readTranscoderJob(job, jobPath, commandInput);
    stopWhenCanceled();

    const NVLogHandle log;
    if (log.getWriter()) {
        std::ostringstream text;
        job.dump(text);
        log.info("job = %s", text.str().c_str());
    }

    const std::string image = requiredPath(job, "image");
    const URI location(NVFileSpec(image.c_str(), NVFileSpec::kUTF8));
    const std::string outputFile = requiredPath(job, "outputfile");
    const NVFileSpec output(outputFile.c_str(), NVFileSpec::kUTF8);

    // One job per process: the JPEG 2000 reader decodes with a thread per
    // core. The environment outlives the cache and every reader in it.
    orr_thread_env decodeThreads;
    startDecodeThreads(decodeThreads);
    ImageCache cache(kJobCacheReaders, JPCReader::getDecodeMemoryLimit());
    cache.setReaderThreadEnv(&decodeThreads);
    const GiveBackDuringJob giveBack(cache.getMaxMemory());

    const std::unique_ptr<SceneParams> sceneParams = SceneParams::create(job);
    const std::unique_ptr<OutputParams> outputParams = OutputParams::create(job);
    PipelineParams pipelineParams;
    pipelineParams.init(job);

    // A signal during the setting up ends the job here; from now on the
    // decode's own checks hear it, and the parent's "cancel" too.
    stopWhenCanceled();
    startCommandReader(commandInput);
    {
        // "cancel" and the termination signals reach the work that opening
        // the image does too (a file's boxes are walked before any stage
        // carries the delegate), so that a job stops within moments of
        // either, whatever the file.
        const RequestInterruptScope interruptScope(&delegate);
        DecodeService::decode(cache, location, pipelineParams, *sceneParams, *outputParams, output, delegate);
    }
    delegate.reportCompleted();

    sendMessage("success", nlohmann::json{{"message", "transcode complete"}});
    return 0;
}

} // namespace

void cancelOnTerminationSignals()
{
    struct sigaction action {};
    action.sa_handler = cancelOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

int runTranscoder(const std::string& jobPath)
{
    return runTranscoder(jobPath, STDIN_FILENO);
}

int runTranscoder(const std::string& jobPath, int commandInput)
{
    // First of all, before anything that takes time: a signal that lands
    // while the job is being set up must end it as canceled, not kill the
    // process without a word. The delegate starts uncanceled, so it is made
    // before the handlers, which then may cancel it at any moment.
    TranscoderDelegate delegate;
    cancelOnTerminationSignals();
    releaseTerminationSignals();
    // What an earlier job on this thread left must not show in this one's
    // error details.
    StatusData::clear();
    // Whatever failed once the job was canceled (a stop that surfaced as
    // another failure, a job that could not be read because it was cut
    // off), the parent asked for the end and gets it as a cancel.
    try {
        return runJob(jobPath, commandInput, delegate);
    } catch (const Error& e) {
        if (e.getCode() != static_cast<int>(NVI_INTERRUPTED)) {
            stopWhenCanceled();
        }
        throw;
    } catch (...) {
        stopWhenCanceled();
        throw;
    }
}

} // namespace Norvane
