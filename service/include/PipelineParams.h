#pragma once
// The processing options of one request or job.
#include <string>

namespace Norvane {

class PipelineParams {
public:
    // The process-wide default RGB and CMYK ICC profile paths, set from the
    // configuration at start-up (empty when not configured).
    static void setDefaultColorProfiles(const std::string& rgbPath, const std::string& cmykPath);
    static std::string getDefaultRGBColorProfile();
    static std::string getDefaultCMYKColorProfile();
};

} // namespace Norvane
