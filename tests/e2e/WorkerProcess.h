#pragma once
// Starts the built worker as its parent does and collects what it says, and
// the small tools the end-to-end tests share around it.
#include <cstdint>
#include <string>
#include <vector>

struct WorkerResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

WorkerResult runWorker(const std::vector<std::string>& args, const std::string& input = {});

// Splits length-prefixed frames; anything left over is returned in rest.
std::vector<std::string> splitFrames(const std::string& bytes, std::string* rest = nullptr);

std::string frame(const std::string& payload);

// A worker that keeps running while the test talks to it: commands go to its
// standard input through a pipe, its standard output and error are collected
// in files and handed back once it has ended.
class RunningWorker {
public:
    explicit RunningWorker(const std::vector<std::string>& args);
    // Closes the input and waits for the worker (killing it after the timeout).
    ~RunningWorker();
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Writes raw bytes to the worker's standard input.
    bool send(const std::string& bytes);
    void closeInput();
    // Sends the signal to the worker; false when it is not running.
    bool signal(int number);
    // Closes the input, waits up to the timeout and returns what it said;
    // a worker still running then is killed (exit code -1).
    WorkerResult wait(int timeoutMs = 60000);

private:
    int pid_ = -1;
    int input_ = -1;
    std::string dir_;
    bool waited_ = false;
    WorkerResult result_;
};

// Whether the process is blocked waiting on its standard input (a read of
// descriptor 0, or a poll), as its kernel record of the call in progress
// shows.
bool waitsForInput(int pid);

// A program started in a mount namespace of its own, where the test changes
// what it sees without touching the machine: /proc hidden under an empty
// file system, folders made full or read-only.
struct IsolatedRun {
    std::string file;                      // the program, as handed to the kernel
    std::vector<std::string> argv;         // argv[0] included
    std::string workingFolder;             // empty: the test's
    std::vector<std::string> environment;  // "NAME=value"; empty: the test's
    bool byDescriptor = false;             // executed through an open descriptor: the kernel knows no path
    bool hideProc = false;
    std::vector<std::string> fullFolders;      // each covered by a small file system, filled up
    std::vector<std::string> readOnlyFolders;  // each bound read-only over itself
    bool withoutAccessOverride = false;        // file permissions hold even for root
    std::string input;                         // standard input
};

// Whether this process may make mount namespaces (as root, or through a user
// namespace of its own); when not, `why` says so for the test's skip message.
bool canIsolate(std::string& why);

WorkerResult runIsolated(const IsolatedRun& run);

// Waits until a worker started as a server answers on the port (an unknown
// path is refused with 400 once it listens); false when it never did within
// 30 seconds.
bool waitForServer(std::uint16_t port);

// The raw 8-bit RGB samples of an image file as ImageMagick decodes it; empty
// when convert could not be run.
std::string rgbSamples(const std::string& path);

// A scratch directory /tmp/nv-e2e-<tag>-XXXXXX, removed with what it holds
// when the test ends; the tag tells which test left it behind after a crash.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};
