#include "ParentChannel.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <exception>
#include <signal.h>
#include <unistd.h>

#include "foundation/Error.h"
#include "foundation/NVStatus.h"

namespace Norvane {

namespace {

std::FILE* g_messageOutput = nullptr;

std::FILE* messageOutput() { return g_messageOutput ? g_messageOutput : stdout; }

// Reads n bytes unless the input ends or fails first; returns how many came.
std::size_t readFully(int fd, char* dst, std::size_t n, void (*wait)(int))
{
    std::size_t got = 0;
    while (got < n) {
        if (wait) {
            wait(fd);
        }
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

} // namespace

void setMessageOutput(std::FILE* out) { g_messageOutput = out; }

FrameRead readWholeFrame(int fd, std::string& buffer, void (*wait)(int))
{
    buffer.clear();
    unsigned char len[4];
    if (const std::size_t got = readFully(fd, reinterpret_cast<char*>(len), 4, wait); got < 4) {
        return got == 0 ? FrameRead::Ended : FrameRead::CutShort;
    }
    const std::uint32_t n = std::uint32_t(len[0]) | (std::uint32_t(len[1]) << 8) | (std::uint32_t(len[2]) << 16) |
                            (std::uint32_t(len[3]) << 24);
    if (n > kMaxFrameSize) {
        return FrameRead::TooLong;
    }
    // Read in bounded pieces so that a lying length costs no more memory than
    // the bytes that actually arrive.
    constexpr std::size_t kChunk = 64 * 1024;
    char chunk[kChunk];
    std::size_t left = n;
    while (left > 0) {
        const std::size_t want = left < kChunk ? left : kChunk;
        if (readFully(fd, chunk, want, wait) < want) {
            buffer.clear();
            return FrameRead::CutShort;
        }
        buffer.append(chunk, want);
        left -= want;
    }
    return FrameRead::Whole;
}

bool readFrameFrom(int fd, std::string& buffer) { return readWholeFrame(fd, buffer) == FrameRead::Whole; }

bool readFrame(std::string& buffer) { return readFrameFrom(STDIN_FILENO, buffer); }

void sendMessage(const std::string& type, nlohmann::json object)
{
    std::string payload;
    try {
        object["type"] = type;
        // Invalid UTF-8 (a system text in a local code page) is replaced, so
        // the message still goes out.
        payload = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        std::fputs("could not write message", stderr);
        return;
    }
    std::FILE* out = messageOutput();
    const auto n = static_cast<std::uint32_t>(payload.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    bool ok = std::fwrite(len, 1, 4, out) == 4;
    if (ok && !payload.empty()) {
        ok = std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
    }
    // The frame leaves the process only when flushed; that is where a parent
    // that stopped reading shows.
    if (!ok || std::fflush(out) != 0) {
        std::fputs("could not write message", stderr);
    }
}

int sendStatus(int code, const std::string& message)
{
    nlohmann::json object = {{"message", message}};
    if (code == 0) {
        sendMessage("success", std::move(object));
        return 0;
    }
    object["code"] = static_cast<std::uint32_t>(code);
    if (code != 1) {
        const char* raw = getRawStatusString(static_cast<NVStatus>(code));
        if (std::string(raw) != "unknown status") {
            object["details"] = getStatusMessage(static_cast<NVStatus>(code));
        }
    }
    sendMessage("error", std::move(object));
    return 1;
}

int sendCanceled()
{
    sendMessage("canceled", nlohmann::json{{"message", "job canceled"}});
    return 0;
}

void releaseTerminationSignals()
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

int workerMain(int argc, char** argv)
{
    const bool job = argc == 3 && std::string(argv[1]) == "transcoder";
    if (!job) {
        releaseTerminationSignals();
    }
    std::setlocale(LC_ALL, "C");
    // Standard input and output carry binary frames; POSIX streams do no
    // line-end translation, so there is nothing to switch.
    // A parent that stopped reading makes a write fail, which is reported,
    // rather than ending the worker without its exit code.
    std::signal(SIGPIPE, SIG_IGN);

    const char* prog = argc > 0 && argv[0] ? argv[0] : kProgramName;
    try {
        if (argc == 5 && std::string(argv[1]) == "server") {
            return runServer(argv[2], argv[3], argv[4]);
        }
        if (job) {
            return runTranscoder(argv[2]);
        }
        std::fprintf(stdout, "%s: version %s\n", kProgramName, kProgramVersion);
        std::fflush(stdout);
        std::fprintf(stderr, "usage : %s server <port> <rti-data-path> <options-json>\n", prog);
        std::fprintf(stderr, "usage : %s transcoder <job.json>\n", prog);
        return 1;
    } catch (const Error& e) {
        if (e.getCode() == static_cast<int>(NVI_INTERRUPTED)) {
            return sendCanceled();
        }
        return sendStatus(e.getCode(), e.what());
    } catch (const std::exception& e) {
        return sendStatus(1, e.what());
    } catch (...) {
        return sendStatus(1, "unknown exception");
    }
}

} // namespace Norvane
