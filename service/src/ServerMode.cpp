#include "Error.h"
#include "ParentChannel.h"

namespace Norvane {

int runServer(const std::string&, const std::string&, const std::string&)
{
    throw NV_ERROR(1).appendf("server mode is not available yet");
}

} // namespace Norvane
