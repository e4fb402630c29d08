#pragma once
// Turns an image that carries an EXIF orientation into the upright image:
// mirrors columns, mirrors rows and transposes in the combination that the
// orientation 1..8 names. Every output strip is mapped back into the source,
// read there in one piece and rearranged in the output buffer. The "exif"
// blob passed on reads orientation 1.
#include <cstdint>
#include <memory>

#include "NVIImageFilter.h"
#include "NVIOverrideDimensions.h"
#include "NVIOverrideStripHeight.h"

namespace Norvane {

class NVIApplyOrientationFilter final : public NVIOverrideStripHeight<NVIOverrideDimensions<NVIImageFilter>> {
public:
    // A new filter holding one reference, no flags set; null when out of
    // memory.
    static NVIApplyOrientationFilter* create();

    // Retains the source and takes the flags of the orientation: 0 for 2..8,
    // 1 for orientation 1 (nothing to do), 3 for any other value. A
    // transposed filter exchanges width and height and is one strip high.
    NVStatus initialize(NVIImageStage* source, std::int32_t orientation);

    // The source scene that holds the pixels of an output scene.
    NVStatus mapScene(const NVIScene& scene, NVIScene& sourceScene) const;

    bool getFlipColumns() const { return flipColumns_; }
    bool getFlipRows() const { return flipRows_; }
    bool getTranspose() const { return transpose_; }

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIApplyOrientationFilter() = default;
    ~NVIApplyOrientationFilter() override = default;

    bool flipColumns_ = false;
    bool flipRows_ = false;
    bool transpose_ = false;
};

// Wraps the head in a filter for an orientation 2..8 (the head then holds the
// filter, which holds the old head); any other orientation changes nothing
// (0). 8 when the filter cannot be made, else initialize's status with the
// head unchanged.
NVStatus pushApplyOrientationFilter(NVIImageStage*& head, std::int32_t orientation);

// pushApplyOrientationFilter with the orientation of the head's "exif" blob;
// a head without a readable blob or orientation tag is left as it is (0).
NVStatus pushExifOrientationFilter(NVIImageStage*& head);

} // namespace Norvane
