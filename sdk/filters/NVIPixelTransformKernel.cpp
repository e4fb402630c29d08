/*
 * Gives pixel transform kernels their defaults: no neighbourhood margins, and a position frame
 * taken from the previous stage's size at the scene's magnification.
 */
#include "filters/NVIPixelTransformKernel.h"

#include <cmath>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"

namespace Norvane {

NVIPixelTransformKernel::NVIPixelTransformKernel(const NVIPixel& pixelProps) : pixelProps_(pixelProps) {}

NVIPixelTransformKernel::~NVIPixelTransformKernel() = default;

void NVIPixelTransformKernel::getMargins(std::int32_t& marginX, std::int32_t& marginY) const
{
    marginX = 0;
    marginY = 0;
}

NVStatus NVIPixelTransformKernel::setPositionFrame(const NVIImageStage& previous, const NVIScene& scene)
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (const NVStatus status = previous.getDimsAtMag(scene.getMagnification(), width, height)) {
        return status;
    }
    const double w = width;
    const double h = height;
    const double diagonal = std::sqrt(w * w + h * h);
    // An empty image gets scale 0 instead of a division by zero. A 300 x 400 image gives 1 / 500,
    // which puts its corners at 0.5 from the centre.
    positionScale_ = diagonal > 0.0 ? 1.0 / diagonal : 0.0;
    centreX_ = w / 2.0;
    centreY_ = h / 2.0;
    return NV_SUCCESS;
}

} // namespace Norvane
