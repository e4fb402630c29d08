/*
 * Builds a scene that starts at the origin and spans the image's full width and height at one
 * fixed magnification.
 */
#include "ScaleSceneParams.h"

#include <cstdint>

#include "foundation/Error.h"
#include "pipeline/NVIImage.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"

namespace Norvane {

double ScaleSceneParams::getMagnification(const NVIImage&) const
{
    // Checked on each call, so a NaN, infinite, zero or negative value throws before any size is
    // computed.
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
