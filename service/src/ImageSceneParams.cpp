/*
 * Hands out the same stored scene for any image, with its magnification run through
 * checkMagnification first.
 */
#include "ImageSceneParams.h"

namespace Norvane {

double ImageSceneParams::getMagnification(const NVIImage&) const
{
    return checkMagnification(scene_.getMagnification());
}

double ImageSceneParams::getAspectRatio(const NVIImage*) const
{
    return 1.0;
}

void ImageSceneParams::getScene(const NVIImage& image, NVIScene& scene) const
{
    getMagnification(image);
    scene = scene_;
}

} // namespace Norvane
