#pragma once
// An explicit scene: position, size and magnification as the client gives them.
#include "SceneParams.h"

namespace Norvane {

class ImageSceneParams : public SceneParams {
public:
    ImageSceneParams() = default;
    explicit ImageSceneParams(const NVIScene& scene) : scene_(scene) {}

    double getMagnification(const NVIImage& image) const override;
    double getAspectRatio(const NVIImage* image) const override;
    void getScene(const NVIImage& image, NVIScene& scene) const override;

private:
    NVIScene scene_;
};

} // namespace Norvane
