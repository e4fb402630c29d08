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
