/*
 * Converts a geographic rectangle and an output size in pixels into the magnification, aspect
 * ratio and pixel scene that fit a given image's resolution.
 */
#include "GeoSceneParams.h"

#include <algorithm>
#include <cmath>

#include "foundation/Error.h"
#include "pipeline/NVIImage.h"
#include "foundation/NVStatus.h"

namespace Norvane {

double GeoSceneParams::getMagnification(const NVIImage& image) const
{
    const NVIGeoCoord& geo = image.getGeoCoord();
    const double rx = (xmax_ - xmin_) / width_;
    const double ry = (ymax_ - ymin_) / height_;
    // Geometric mean of both axes: image resolution 1 against a requested 2 in x and 8 in y gives
    // sqrt(0.5 * 0.125) = 0.25.
    return checkMagnification(std::sqrt(std::fabs(geo.getXRes() / rx) * std::fabs(geo.getYRes() / ry)));
}

double GeoSceneParams::getAspectRatio(const NVIImage* image) const
{
    const double rx = (xmax_ - xmin_) / width_;
    const double ry = (ymax_ - ymin_) / height_;
    if (!image) {
        return ry / rx;
    }
    const NVIGeoCoord& geo = image->getGeoCoord();
    return (ry / rx) * std::fabs(geo.getXRes() / geo.getYRes());
}

void GeoSceneParams::getScene(const NVIImage& image, NVIScene& scene) const
{
    const double magnification = getMagnification(image);
    const NVIGeoCoord& geo = image.getGeoCoord();
    const double xs[4] = {xmin_, xmin_, xmax_, xmax_};
    const double ys[4] = {ymax_, ymin_, ymax_, ymin_};
    double firstCol = 0.0;
    double firstRow = 0.0;
    // With a rotated or flipped placement the smallest column and row may come from different
    // corners, so all four are mapped.
    for (int i = 0; i < 4; ++i) {
        double col = 0.0;
        double row = 0.0;
        if (geo.geoToPixelCentered(xs[i], ys[i], magnification, col, row) != NV_SUCCESS) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not build the scene");
        }
        firstCol = i == 0 ? col : std::min(firstCol, col);
        firstRow = i == 0 ? row : std::min(firstRow, row);
    }
    // Adding 0.5 before floor rounds halves upward: 10.5 becomes 11, -10.5 becomes -10.
    scene.set(std::floor(firstCol + 0.5), std::floor(firstRow + 0.5), width_, height_, magnification);
}

} // namespace Norvane
