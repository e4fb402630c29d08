#pragma once
// Server mode: the HTTP front end on the loopback address, usage analytics,
// and the command loop that reads the parent's commands until "quit".
#include <string>

#include <nlohmann/json.hpp>

namespace Norvane {

// The JSON payload of a command ("update-config", "rti-event",
// "create-shortcut") as the command loop takes it. A text that is not JSON
// is the JSON library's error; one nested beyond the bound (code 1), a
// number out of range or, outside analytics events, a text or member name
// holding a NUL (code 3) is an Error naming the command.
nlohmann::json readCommandPayload(const std::string& name, const std::string& payload);

// The image path of "close-image"; a path holding a NUL (which would close
// another image) is an Error with code 3.
std::string readClosedImagePath(const std::string& payload);

// runServer with the parent's commands read from the given file descriptor
// instead of standard input. Returns the exit code: 0 after "quit" or the end
// of the input, 1 when the port is refused or the HTTP daemon does not start;
// throws on other failures.
int runServerWithInput(int inputFd, const std::string& port, const std::string& rtiDataPath,
                       const std::string& optionsJson);

} // namespace Norvane
