#pragma once
// The parent channel: length-prefixed frames on standard input and output,
// JSON messages to the parent, and the worker's entry point.
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace Norvane {

constexpr const char* kProgramName = "imbrix-worker";
constexpr const char* kProgramVersion = "1.0.0.5158";

// Frames longer than this are refused without allocating: no command of the
// parent comes anywhere near it.
constexpr std::uint32_t kMaxFrameSize = 64u * 1024u * 1024u;

// Reads one frame from standard input into the buffer. False when no whole
// frame could be read (end of input, read error, a length above the cap, or
// input that ends inside the payload); the buffer then holds nothing.
bool readFrame(std::string& buffer);
bool readFrameFrom(int fd, std::string& buffer);

// How reading one frame ended: a whole frame, the input ending (or failing)
// before its first byte, the input ending inside the frame, or a length
// above the cap. A wait, when given, is called before every read with the
// descriptor (it may throw to give up).
enum class FrameRead { Whole, Ended, CutShort, TooLong };
FrameRead readWholeFrame(int fd, std::string& buffer, void (*wait)(int) = nullptr);

// Sets "type", serialises compactly with sorted keys and writes one frame to
// standard output. A failed write is reported on standard error only.
void sendMessage(const std::string& type, nlohmann::json object);

// Sends "success" for code 0 (returns 0) or "error" (returns 1).
int sendStatus(int code, const std::string& message);

// Sends the "canceled" message; returns 0.
int sendCanceled();

// Where messages go; standard output unless a test redirects them.
void setMessageOutput(std::FILE* out);

// The program's body: locale, dispatch on the command line, top-level
// error reporting. Returns the exit code.
int workerMain(int argc, char** argv);

// Lets SIGTERM, SIGINT and SIGHUP through on the calling thread. The program
// the parent starts holds them back while this one loads its libraries; a
// job lets them through once its handlers are in place (one that came
// meanwhile then cancels it), every other mode at once. Threads and
// processes started afterwards inherit the open mask.
void releaseTerminationSignals();

// The two modes; each returns the exit code of a normal end and throws on failure.
int runServer(const std::string& port, const std::string& rtiDataPath, const std::string& optionsJson);
int runTranscoder(const std::string& jobPath);

} // namespace Norvane
