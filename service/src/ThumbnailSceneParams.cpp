/*
 * Works out the scene that shows a whole image within a width by height box. getScene() takes the
 * magnification, either an exact fit or a power of one half, and turns it into pixel dimensions.
 */
#include "ThumbnailSceneParams.h"

#include <algorithm>
#include <cstdint>

#include "foundation/Error.h"
#include "pipeline/NVIImage.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"

namespace Norvane {

double ThumbnailSceneParams::getMagnification(const NVIImage& image) const
{
    if (!snapToLevel_) {
        // The smaller ratio makes both sides fit: 1000 by 500 in a 100 by 100 box gives min(0.2,
        // 0.1) = 0.1.
        return checkMagnification(std::min(double(height_) / image.getHeight(), double(width_) / image.getWidth()));
    }
    // Each level halves the size, rounding up, until the image fits; a
    // 1 by 1 image is as small as a level gets.
    std::int64_t w = image.getWidth();
    std::int64_t h = image.getHeight();
    double magnification = 1.0;
    // For 1000 by 600 in a 256 by 256 box the sizes go 500 by 300, then 250 by 150, giving 0.25.
    // An image that already fits stays at 1.0.
    while ((w > width_ || h > height_) && (w > 1 || h > 1)) {
        magnification *= 0.5;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return checkMagnification(magnification);
}

double ThumbnailSceneParams::getAspectRatio(const NVIImage*) const
{
    return 1.0;
}

void ThumbnailSceneParams::getScene(const NVIImage& image, NVIScene& scene) const
{
    const double magnification = getMagnification(image);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (image.getDimsAtMag(magnification, w, h) != NV_SUCCESS &&
        computeDimsAtMagnification(image.getWidth(), image.getHeight(), magnification, w, h) != NV_SUCCESS) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not build the scene");
    }
    // Rounded dimensions can pass the box by a pixel, so they are cut to it.
    const std::int64_t width = std::min<std::int64_t>(w, width_);
    const std::int64_t height = std::min<std::int64_t>(h, height_);
    scene.set(0.0, 0.0, double(width), double(height), magnification);
}

} // namespace Norvane
