#pragma once
// The base of every file reader: holds all image properties itself, clips
// scenes to the image, serves band selections for readers that cannot select
// bands, states the modifications of a read, and names its source in the note
// of every failing read.
//
// A concrete reader calls init first in its own initialisation, then sets its
// dimensions, pixel props, magnification range, placement and selectivity, or
// fills its metadata database and calls setPropertiesFromMetadata; it answers
// getSourceName and the three decode operations. A reader that selects bands
// itself honours any band selection in its decode operations.
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideStageStack.h"

namespace Norvane {

class NVIMetadataDatabase;

class NVIImageReader : public NVIOverrideDimensions<NVIOverrideStageStack> {
public:
    explicit NVIImageReader(bool selectsBandsItself);
    ~NVIImageReader() override;

    // None: an empty metadata database. An image: its properties and
    // metadata are copied, then the property records are removed from the
    // copied metadata.
    NVStatus init(const NVIImage* image);
    // Rebuilds the properties from the metadata's records (the pixel props
    // given are completed from them when apply is set; the placement is read
    // when readGeoCoord is set, the implicit one taken when absent), then
    // removes those records from the reader's own metadata.
    NVStatus setPropertiesFromMetadata(const NVIMetadataDatabase& database, const NVIPixel& pixelProps, bool apply,
                                       bool readGeoCoord);

    // The name of the source as a file name, for failure notes.
    virtual const char* getSourceName() const = 0;

    // 50015 outside the magnification range.
    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    // SCALED away from magnification 1.0, CROPPED for less than the whole image.
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus readBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus readStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus readEnd() override;
    // The scene clipped to the image; false when nothing overlaps.
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    NVIMaskSource* getMaskSource() const override { return nullptr; }
    bool hasCapability(std::int32_t) const override { return false; }
    NVIImageStage* getPreviousStage() const override { return nullptr; }

    bool selectsBandsItself() const { return selectsBandsItself_; }

private:
    NVStatus withNote(NVStatus status) const;

    bool selectsBandsItself_;
};

} // namespace Norvane
