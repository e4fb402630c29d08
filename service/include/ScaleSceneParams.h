/*
 * Keeps only a magnification as state; the region's extent has to come from the image passed to
 * each query.
 */
#pragma once
// The whole image at a magnification.
#include "SceneParams.h"

namespace Norvane {

class ScaleSceneParams : public SceneParams {
public:
    ScaleSceneParams() = default;
    // Stores any value unchecked, even zero or NaN; by the base class contract, getMagnification
    // throws for those.
    explicit ScaleSceneParams(double magnification) : magnification_(magnification) {}

    double getMagnification(const NVIImage& image) const override;
    double getAspectRatio(const NVIImage* image) const override;
    void getScene(const NVIImage& image, NVIScene& scene) const override;

private:
    double magnification_ = 1.0;
};

} // namespace Norvane
