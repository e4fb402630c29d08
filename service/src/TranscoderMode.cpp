#include "Error.h"
#include "ParentChannel.h"

namespace Norvane {

int runTranscoder(const std::string&)
{
    throw NV_ERROR(1).appendf("transcoder mode is not available yet");
}

} // namespace Norvane
