#pragma once
// Places its source at an offset inside a rectangular canvas: what the
// source does not cover shows a background pixel, what falls outside the
// canvas is cut away. It crops, centres, places watermarks and mosaic
// members, and lets a writer ask for scenes beyond an image's edges. It can
// add an alpha band (transparent background) and merge the source over the
// background under a no-data rule, a mask and an opacity.
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideGeoCoord.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

class NVIEmbeddedImage final
    : public NVIOverrideDimensions<NVIOverridePixelProps<NVIOverrideGeoCoord<NVIImageFilter>>> {
public:
    // Alpha modes.
    static constexpr std::int32_t ALPHA_NONE = 0;
    static constexpr std::int32_t ALPHA_ADD = 1;
    // Adds alpha and makes the source's footprint opaque.
    static constexpr std::int32_t ALPHA_ADD_OPAQUE_FOOTPRINT = 2;

    // A new filter holding one reference; null when out of memory.
    static NVIEmbeddedImage* create();

    // A canvas of width x height full-resolution pixels with the source's
    // pixel (0, 0) on canvas pixel (xOffset, yOffset). Background and no-data
    // pixels must fit the source's props (else 50016..50018); without them
    // the source's are taken. An alpha mode is ignored for a source that has
    // alpha.
    NVStatus initialize(NVIImageStage* source, std::uint32_t width, std::uint32_t height, double xOffset,
                        double yOffset, const NVIPixel* background, const NVIPixel* noData, std::int32_t alphaMode);
    // The crop: the canvas is the inclusive rectangle of the source.
    NVStatus initializeWithRect(NVIImageStage* source, const NVIGeomRect& rect, const NVIPixel* background,
                                const NVIPixel* noData, std::int32_t alphaMode);
    NVStatus setFillBackground(bool flag);
    // Merge methods 0 exact no-data test, 1 within the tolerance, 2 plain
    // copy; any other fails at the merge with 50003.
    NVStatus setMergeMode(std::int32_t mode, double tolerance);
    // 0 < opacity <= 1, else 50203 and the opacity is unchanged.
    NVStatus setOpacity(float opacity);

    // The part of the source that a canvas scene shows; false when none.
    bool mapSceneToSource(const NVIScene& scene, NVIScene& sourceScene) const;

    double getXOffset() const { return xOffset_; }
    double getYOffset() const { return yOffset_; }
    std::int32_t getAlphaMode() const { return alphaMode_; }
    float getOpacity() const { return opacity_; }

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIEmbeddedImage() = default;
    ~NVIEmbeddedImage() override;

    // floor(m * offset + 0.5): the offset in pixels at a magnification.
    static std::int64_t offsetAt(double magnification, double offset);
    NVStatus readSourceStrip(NVISceneBuffer& window, const NVIPixel& readLayout, const NVIScene& strip);

    double xOffset_ = 0.0;
    double yOffset_ = 0.0;
    NVIScene requestedScene_;
    NVIScene sourceScene_;
    bool active_ = false;
    std::int32_t stripsToFirst_ = 0;
    std::int32_t stripsToLast_ = 0;
    bool fillBackground_ = false;
    std::int32_t mergeMode_ = 0;
    double tolerance_ = 16.0;
    std::int32_t alphaMode_ = ALPHA_NONE;
    float opacity_ = 1.0f;
    std::unique_ptr<NVIPixel> sourceLayout_;
    // Whether a read of the source is under way, so that one is never ended
    // that was not begun.
    bool sourceReading_ = false;
};

// Makes the pipeline head able to deliver a scene that reaches outside its
// image: when the scene's full-resolution bounds leave the head's extent, the
// head becomes an embedded image over it whose canvas reaches the scene's far
// edges, and the scene moves into the canvas. head holds one counted
// reference, which passes to the new stage. The background is the given
// pixel, else the head's. 50013 for a scene whose bounds leave the int32
// range or whose magnification is not positive.
NVStatus pushEmbeddedImage(NVIImageStage*& head, NVIScene& scene, const NVIPixel* background);

} // namespace Norvane
