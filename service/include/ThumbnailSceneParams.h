#pragma once
// The whole image fitted into a size; with snapToLevel only power-of-two
// reductions are used.
#include <cstdint>

#include "SceneParams.h"

namespace Norvane {

class ThumbnailSceneParams : public SceneParams {
public:
    ThumbnailSceneParams() = default;
    ThumbnailSceneParams(std::int32_t width, std::int32_t height, bool snapToLevel)
        : width_(width), height_(height), snapToLevel_(snapToLevel) {}

    double getMagnification(const NVIImage& image) const override;
    double getAspectRatio(const NVIImage* image) const override;
    void getScene(const NVIImage& image, NVIScene& scene) const override;

private:
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool snapToLevel_ = true;
};

} // namespace Norvane
