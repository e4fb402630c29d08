#include "ScaleSceneParams.h"

#include <cstdint>

#include "Error.h"
#include "NVIImage.h"
#include "NVITypes.h"
#include "NVStatus.h"

namespace Norvane {

double ScaleSceneParams::getMagnification(const NVIImage&) const
{
    return checkMagnification(magnification_);
}

double ScaleSceneParams::getAspectRatio(const NVIImage*) const
{
    return 1.0;
}

void ScaleSceneParams::getScene(const NVIImage& image, NVIScene& scene) const
{
    const double magnification = getMagnification(image);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (computeDimsAtMagnification(image.getWidth(), image.getHeight(), magnification, w, h) != NV_SUCCESS) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not build the scene");
    }
    scene.set(0.0, 0.0, w, h, magnification);
}

} // namespace Norvane
