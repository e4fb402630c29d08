/*
 * Moves, zooms and places a scene by building a new one and handing it to setScene, which assigns
 * it and then applies the fit mode. Scene coordinates count pixels of the image scaled to the
 * scene's magnification, so the image's limits are asked for at that magnification. Moves and
 * zooms take the caller's fit mode, while the setSceneAs placements pass kFitNone and so accept
 * positions outside the image.
 */
#include "pipeline/NVINavigator.h"

#include <algorithm>
#include <cmath>

#include "pipeline/NVIImage.h"

namespace Norvane {

namespace {

// Overlaps thinner than this count as empty.
constexpr double kEmptyExtent = 1e-8;

} // namespace

// The size is read once here; the scene does not follow a later change of the image's dimensions.
NVINavigator::NVINavigator(const NVIImage& image)
    : NVIScene(0.0, 0.0, image.getWidth(), image.getHeight(), 1.0), image_(&image) {}

NVINavigator::NVINavigator(const NVIImage& image, const NVIScene& scene) : NVIScene(scene), image_(&image) {}

NVStatus NVINavigator::setScene(const NVIScene& scene, int fitMode) {
    // Assigned first because both fit checks work on this object's own scene. The previous scene
    // is lost even on failure, so a caller that may need it must keep a copy.
    NVIScene::operator=(scene);
    switch (fitMode) {
    case kFitNone:
        return NV_SUCCESS;
    case kFitInside:
        return isInsideImage() ? NV_SUCCESS : NVI_INVALID_SCENE;
    case kFitClip:
        return clipToImage() ? NV_SUCCESS : NVI_INVALID_SCENE;
    default:
        return kUnknownFitMode;
    }
}

bool NVINavigator::isInsideImage() const {
    const double magnification = getMagnification();
    if (getUpperLeftX() < 0.0 || getUpperLeftY() < 0.0 || magnification < 0.0)
        return false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (image_->getDimsAtMag(magnification, width, height) != NV_SUCCESS)
        return false;
    // Touching the edge still counts as inside: in a width of 500, a scene at x 100 may be 400
    // wide but not 401.
    if (getUpperLeftX() + getWidth() > width || getUpperLeftY() + getHeight() > height)
        return false;
    return magnification <= image_->getMaxMagnification() && magnification >= image_->getMinMagnification();
}

bool NVINavigator::clipToImage() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (image_->getDimsAtMag(getMagnification(), width, height) != NV_SUCCESS)
        return false;
    // The bounds are built at the scene's own magnification because intersect compares raw
    // coordinates and converts nothing between magnifications.
    return intersect(NVIScene(0.0, 0.0, width, height, getMagnification()));
}

bool NVINavigator::intersect(const NVIScene& other) {
    // The inner edge wins on each side: left edges -20 and 0 with right edges 80 and 50 give a
    // scene at 0 that is 50 wide.
    const double left = std::max(getUpperLeftX(), other.getUpperLeftX());
    const double top = std::max(getUpperLeftY(), other.getUpperLeftY());
    const double right = std::min(getLowerRightX(), other.getLowerRightX());
    const double bottom = std::min(getLowerRightY(), other.getLowerRightY());
    // Written so that NaN values count as empty.
    if (!(left <= right && top <= bottom) || std::fabs(right - left) <= kEmptyExtent ||
        std::fabs(bottom - top) <= kEmptyExtent)
        return false;
    set(left, top, right - left, bottom - top, getMagnification());
    return true;
}

NVStatus NVINavigator::moveBy(double dx, double dy, int fitMode) {
    return setScene(NVIScene(getUpperLeftX() + dx, getUpperLeftY() + dy, getWidth(), getHeight(), getMagnification()),
                    fitMode);
}

NVStatus NVINavigator::moveTo(double x, double y, int fitMode) {
    return setScene(NVIScene(x, y, getWidth(), getHeight(), getMagnification()), fitMode);
}

NVStatus NVINavigator::zoomTo(double magnification, int fitMode) {
    // The coordinates are not rescaled, so the scene covers another part of the image: x 100 is
    // full-size column 100 at magnification 1.0, but column 200 at 0.5.
    return setScene(NVIScene(getUpperLeftX(), getUpperLeftY(), getWidth(), getHeight(), magnification), fitMode);
}

NVStatus NVINavigator::zoomBy(double factor, int fitMode) { return zoomTo(getMagnification() * factor, fitMode); }

// Position and size round separately, so the far edge can move: x 0.5 with width 10.5 ends at 11,
// but becomes 1 and 11, ending at 12. No fit follows.
void NVINavigator::roundToPixels() {
    set(std::floor(getUpperLeftX() + 0.5), std::floor(getUpperLeftY() + 0.5), std::floor(getWidth() + 0.5),
        std::floor(getHeight() + 0.5), getMagnification());
}

NVStatus NVINavigator::setSceneAsUpperLeft(double x, double y, double width, double height, double magnification) {
    return setScene(NVIScene(x, y, width, height, magnification), kFitNone);
}

NVStatus NVINavigator::setSceneAsCorners(double x0, double y0, double x1, double y1, double magnification) {
    // The 1.0 counts the last pixel too: corners 10 and 19 give a width of 10. Swapped corners are
    // not reordered.
    return setScene(NVIScene(x0, y0, x1 - x0 + 1.0, y1 - y0 + 1.0, magnification), kFitNone);
}

NVStatus NVINavigator::setSceneAsCenter(double centerX, double centerY, double width, double height,
                                        double magnification) {
    return setScene(NVIScene(centerX - width / 2.0, centerY - height / 2.0, width, height, magnification), kFitNone);
}

NVStatus NVINavigator::setSceneAsFullImage() {
    return setScene(NVIScene(0.0, 0.0, image_->getWidth(), image_->getHeight(), 1.0), kFitNone);
}

NVStatus NVINavigator::setSceneAsFullImageAtMinMagnification() {
    const double magnification = image_->getMinMagnification();
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A failure returns before setScene, so the held scene is kept.
    if (const NVStatus status = image_->getDimsAtMag(magnification, width, height))
        return status;
    return setScene(NVIScene(0.0, 0.0, width, height, magnification), kFitNone);
}

NVStatus NVINavigator::setSceneAsGeoUpperLeft(double x, double y, double width, double height,
                                              double magnification) {
    const NVIGeoCoord& geo = image_->getGeoCoord();
    double col = 0.0;
    double row = 0.0;
    if (const NVStatus status = geo.geoToPixel(x, y, magnification, col, row))
        return status;
    // World size over resolution gives full-size pixels, then scaled: 100 units at resolution 2
    // and magnification 0.5 are 25 pixels. fabs is needed because the y resolution is negative
    // where world y grows upwards.
    const double pixelWidth = std::fabs(width / geo.getXRes() * magnification);
    const double pixelHeight = std::fabs(height / geo.getYRes() * magnification);
    return setScene(NVIScene(col, row, pixelWidth, pixelHeight, magnification), kFitNone);
}

NVStatus NVINavigator::setSceneAsGeoCenter(double centerX, double centerY, double width, double height,
                                           double magnification) {
    // World y is taken to grow upwards, so the top lies above the centre: centre 100 with height
    // 40 gives 120.
    return setSceneAsGeoUpperLeft(centerX - width / 2.0, centerY + height / 2.0, width, height, magnification);
}

NVStatus NVINavigator::setSceneAsGeoCorners(double x0, double y0, double x1, double y1, double magnification) {
    const NVIGeoCoord& geo = image_->getGeoCoord();
    double col0 = 0.0, row0 = 0.0, col1 = 0.0, row1 = 0.0;
    if (const NVStatus status = geo.geoToPixel(x0, y0, magnification, col0, row0))
        return status;
    if (const NVStatus status = geo.geoToPixel(x1, y1, magnification, col1, row1))
        return status;
    // Reached only when both corners converted, so a failure of either keeps the old scene. Pixel
    // corners are inclusive here as well.
    return setScene(NVIScene(col0, row0, col1 - col0 + 1.0, row1 - row0 + 1.0, magnification), kFitNone);
}

NVIGeoCoord NVINavigator::getGeoCoord() const { return image_->getGeoCoord().getForScene(*this); }

NVStatus NVINavigator::findSceneToFit(double width, double height, NVIScene& scene) const {
    const double minimum = image_->getMinMagnification();
    // For a 1000 by 800 image with maximum 1.0 and a 300 by 300 limit, 1.0 and 0.5 are too large
    // and 0.25 fits with 250 by 200.
    for (double magnification = std::min(image_->getMaxMagnification(), 256.0); magnification >= minimum;
         magnification /= 2.0) {
        // Halving ends at 0 after about a thousand steps, far below any
        // image's minimum.
        if (!(magnification > 0.0))
            break;
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        // A magnification whose dimensions cannot be had is skipped, not reported; the output
        // scene is written only on a fit.
        if (image_->getDimsAtMag(magnification, w, h) == NV_SUCCESS && w <= width && h <= height) {
            scene = NVIScene(0.0, 0.0, w, h, magnification);
            return NV_SUCCESS;
        }
    }
    return NV_FAILURE;
}

} // namespace Norvane
