#pragma once
// Geographic bounds rendered at a given size in output pixels.
#include <cstdint>

#include "SceneParams.h"

namespace Norvane {

class GeoSceneParams : public SceneParams {
public:
    GeoSceneParams() = default;
    GeoSceneParams(double xmin, double ymin, double xmax, double ymax, std::int32_t width, std::int32_t height)
        : xmin_(xmin), ymin_(ymin), xmax_(xmax), ymax_(ymax), width_(width), height_(height) {}

    // The geometric mean of the x and y scale factors from the image's
    // pixels to the requested ones.
    double getMagnification(const NVIImage& image) const override;
    double getAspectRatio(const NVIImage* image) const override;
    // Positioned at the upper-left of the bounds' four corners in pixels;
    // the size is the requested one.
    void getScene(const NVIImage& image, NVIScene& scene) const override;
    bool isGeoScene() const override { return true; }

private:
    double xmin_ = 0.0;
    double ymin_ = 0.0;
    double xmax_ = 0.0;
    double ymax_ = 0.0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

} // namespace Norvane
