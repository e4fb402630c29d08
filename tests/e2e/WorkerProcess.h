#pragma once
// Starts the built worker as its parent does and collects what it says.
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
