#pragma once
// Server mode: the HTTP front end on the loopback address, usage analytics,
// and the command loop that reads the parent's commands until "quit".
#include <string>

namespace Norvane {

// runServer with the parent's commands read from the given file descriptor
// instead of standard input. Returns the exit code: 0 after "quit" or the end
// of the input, 1 when the port is refused or the HTTP daemon does not start;
// throws on other failures.
int runServerWithInput(int inputFd, const std::string& port, const std::string& rtiDataPath,
                       const std::string& optionsJson);

} // namespace Norvane
