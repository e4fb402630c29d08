#include "PipelineParams.h"

#include <mutex>

namespace Norvane {

namespace {

// Written at start-up before any request exists, but a lock costs nothing
// here and keeps a late writer from racing the request threads.
std::mutex defaultProfilesLock;
std::string defaultRGBProfile;
std::string defaultCMYKProfile;

} // namespace

void PipelineParams::setDefaultColorProfiles(const std::string& rgbPath, const std::string& cmykPath)
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    defaultRGBProfile = rgbPath;
    defaultCMYKProfile = cmykPath;
}

std::string PipelineParams::getDefaultRGBColorProfile()
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    return defaultRGBProfile;
}

std::string PipelineParams::getDefaultCMYKColorProfile()
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    return defaultCMYKProfile;
}

} // namespace Norvane
