#include "ServerMode.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "Analytics.h"
#include "BoundedJson.h"
#include "Configuration.h"
#include "CreateShortcut.h"
#include "HttpFrontEnd.h"
#include "LoggerService.h"
#include "foundation/Error.h"
#include "foundation/HeapGiveBack.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVLogHandle.h"
#include "OutputParams.h"
#include "ParameterBag.h"
#include "ParentChannel.h"
#include "foundation/URI.h"

namespace Norvane {

namespace {

// The port as a whole decimal number above 1024 that fits a TCP port; any
// other text (no digits, trailing characters, out of range) is refused
// rather than cut down to something the daemon would bind instead.
bool parsePort(const std::string& text, std::int32_t& port)
{
    if (text.empty()) {
        return false;
    }
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > 65535) {
            return false;
        }
    }
    if (value <= 1024) {
        return false;
    }
    port = value;
    return true;
}

// The options of the command line or a command's payload as JSON: a text
// that is not JSON fails with the library's own error; one nested beyond the
// bound, a number past any range or a text or name refused for a NUL names
// where it came from. Options, paths and links may hold no NUL: cut short at
// it, a text would name another file or value, a name another option, than
// the one sent.
nlohmann::json parseServerJson(const std::string& text, const std::string& source, bool mayHoldNul)
{
    try {
        nlohmann::json value = parseBoundedJson(text);
        if (!mayHoldNul) {
            refuseNulTexts(value);
        }
        return value;
    } catch (const JsonRefused& e) {
        throw NV_ERROR(e.code()).appendf("could not read %s: %s", source.c_str(), e.what());
    }
}

// What server mode holds for its whole life. Leaving early (an exception,
// a failed start) still stops the front end, and so waits for the requests
// it took, before the log file closes under them.
struct ServerState {
    ServerState() : frontEnd(std::make_unique<HttpFrontEnd>()) {}
    ~ServerState()
    {
        if (frontEnd) {
            frontEnd->stop();
        }
        HeapGiveBack::process().stop();
        closeLogFile(logFile);
    }
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    std::unique_ptr<HttpFrontEnd> frontEnd;
    std::FILE* logFile = nullptr;
    AnalyticsInstance* analytics = nullptr;
};

int stopServer(ServerState& state)
{
    stopAnalytics(state.analytics);
    state.analytics = nullptr;
    state.frontEnd->stop();
    HeapGiveBack::process().stop();
    const int result = sendStatus(0, "server stopped");
    closeLogFile(state.logFile);
    state.logFile = nullptr;
    state.frontEnd.reset();
    return result;
}

} // namespace

nlohmann::json readCommandPayload(const std::string& name, const std::string& payload)
{
    // Analytics events are recorded as they come.
    return parseServerJson(payload, "the payload of \"" + name + "\"", name == "rti-event");
}

std::string readClosedImagePath(const std::string& payload)
{
    if (payload.find('\0') != std::string::npos) {
        throw NV_ERROR(NV_BAD_PARAMETER)
            .appendf("could not read the payload of \"close-image\": %s", JsonTextHoldsNul("", payload).what());
    }
    return payload;
}

int runServer(const std::string& port, const std::string& rtiDataPath, const std::string& optionsJson)
{
    return runServerWithInput(STDIN_FILENO, port, rtiDataPath, optionsJson);
}

int runServerWithInput(int inputFd, const std::string& portText, const std::string& rtiDataPath,
                       const std::string& optionsJson)
{
    // Pyrion output over HTTP records this program as its encoding
    // application, as transcoder output does.
    OutputParams::setEncodingApplication(kProgramName, kProgramVersion, nullptr);

    const NVFileSpec analyticsPath(rtiDataPath.c_str(), NVFileSpec::kUTF8);
    const bool analyticsOn = rtiDataPath != "nope";

    ServerState state;
    std::int32_t port = 0;
    if (!parsePort(portText, port)) {
        std::fprintf(stderr, "port must be greater than 1024 (%s)\n", portText.c_str());
        return 1;
    }
    ParameterBag& bag = state.frontEnd->getServerBag();
    loadConfiguration(bag);
    bag.update(parseServerJson(optionsJson, "the options JSON", false));
    bag.insert("port", nlohmann::json(port));

    state.logFile = setupLogging(bag);
    const NVLogHandle log(NVLogHandle::getProcessLogWriter());

    if (!state.frontEnd->start()) {
        const int result = sendStatus(1, "could not start the http server");
        closeLogFile(state.logFile);
        state.logFile = nullptr;
        state.frontEnd.reset();
        return result;
    }
    // Freed memory goes back to the system by amount, off the request
    // threads, within what "maxmemory" allows.
    HeapGiveBack::process().start(state.frontEnd->getImageCache().getMaxMemory());
    if (analyticsOn) {
        state.analytics = startAnalytics(analyticsPath, bag.getValue<bool>("rtiOptIn", true), &bag);
    }

    std::string name;
    std::string payload;
    for (;;) {
        // The end of the input means the parent is gone: stop as on "quit"
        // rather than serve on with no one to answer to.
        if (!readFrameFrom(inputFd, name) || name == "quit") {
            return stopServer(state);
        }
        if (!readFrameFrom(inputFd, payload)) {
            std::fputs("missing payload\n", stderr);
            continue;
        }
        if (name == "close-image") {
            state.frontEnd->getImageCache().removeImage(
                URI(NVFileSpec(readClosedImagePath(payload).c_str(), NVFileSpec::kUTF8)));
        } else if (name == "update-config") {
            const nlohmann::json update = readCommandPayload(name, payload);
            const bool optedInBefore = bag.getValue<bool>("rtiOptIn", true);
            bag.update(update);
            const bool optedIn = bag.getValue<bool>("rtiOptIn", true);
            if (analyticsOn && optedIn != optedInBefore) {
                log.info("restarting rti...");
                stopAnalytics(state.analytics);
                state.analytics = nullptr;
                state.analytics = startAnalytics(analyticsPath, optedIn, &bag);
            }
        } else if (name == "rti-event") {
            if (state.analytics) {
                trackAnalyticsEvent(state.analytics, readCommandPayload(name, payload));
            }
        } else if (name == "debug-log") {
            log.debug("%s", payload.c_str());
        } else if (name == "create-shortcut") {
            createShortcut(readCommandPayload(name, payload));
        } else {
            std::fputs("unknown command\n", stderr);
        }
    }
}

} // namespace Norvane
