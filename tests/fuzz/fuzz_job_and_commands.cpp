// Takes arbitrary bytes as the parent hands them to the worker: the first
// byte chooses a transcode job sent as the first frame of the command input
// (the bytes after it are that input, length prefix included), a job file
// (the bytes are its content) or the payload of a server command (the second
// byte chooses the command). A job is then read as the job reads it (its
// paths, scene, output and pipeline options), a command's payload as the
// command loop takes it ("update-config" merged into a server bag that a
// request bag then reads through). Every refusal must be an Error or the JSON
// library's error, answered as the worker answers it; nothing may crash,
// hang, or let a text holding a NUL through as a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/Error.h"
#include "OutputParams.h"
#include "ParameterBag.h"
#include "ParentChannel.h"
#include "PipelineParams.h"
#include "SceneParams.h"
#include "ServerMode.h"
#include "TranscoderDelegate.h"

using namespace Norvane;

namespace {

// A descriptor reading the bytes from their start.
int inputOf(const std::string& bytes)
{
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A path text that reached a file spec cut short at a NUL would name
// another file than the one sent.
void checkPath(const ParameterBag& bag, const char* key)
{
    const nlohmann::json& value = bag.getValue(key);
    if (value.is_string() && value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        __builtin_trap();
    }
}

// The options a job or a request reads, as the job reads them.
void readOptions(const ParameterBag& bag)
{
    for (const char* key : {"image", "outputfile", "colorprofile", "sourcecolorprofile"}) {
        checkPath(bag, key);
        try {
            (void)bag.getValue<std::string>(key, "");
        } catch (const Error&) {
        }
    }
    std::ostringstream logged;
    bag.dump(logged, true);
    try {
        (void)SceneParams::create(bag);
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)OutputParams::create(bag);
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        PipelineParams pipeline;
        pipeline.init(bag);
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
}

void readJob(const std::string& jobPath, int input)
{
    ParameterBag configuration;
    ParameterBag job(&configuration);
    readTranscoderJob(job, jobPath, input);
    readOptions(job);
}

void takeCommand(std::uint8_t choice, const std::string& payload)
{
    static const char* const kNames[] = {"update-config", "rti-event", "create-shortcut", "close-image"};
    const std::string name = kNames[choice % 4];
    if (name == "close-image") {
        if (readClosedImagePath(payload).find('\0') != std::string::npos) {
            __builtin_trap();
        }
        return;
    }
    const nlohmann::json value = readCommandPayload(name, payload);
    if (name == "update-config") {
        ParameterBag server;
        server.update(value);
        (void)server.getValue<bool>("rtiOptIn", true);
        const ParameterBag request(&server);
        readOptions(request);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The answers go nowhere; writing them is part of what is tried.
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    setMessageOutput(sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    int input = -1;
    try {
        switch (data[0] % 3) {
        case 0:
            input = inputOf(rest);
            readJob("-", input);
            break;
        case 1:
            input = inputOf(rest);
            readJob("/proc/self/fd/" + std::to_string(input), -1);
            break;
        default: takeCommand(data[1], rest.substr(1)); break;
        }
    } catch (const Error& e) {
        (void)sendStatus(e.getCode(), e.what());
    } catch (const std::exception& e) {
        (void)sendStatus(1, e.what());
    }
    if (input >= 0) {
        ::close(input);
    }
    return 0;
}
