#pragma once
// Turns an image that carries an EXIF orientation into the upright image:
// mirrors columns, mirrors rows and transposes in the combination that the
// orientation 1..8 names. Every output strip is mapped back into the source
// and rearranged in the output buffer. Where consecutive output strips would
// read the source column band by column band (transposes) or bottom to top
// (row flips), a read of several strips instead reads its whole source scene
// once, forward, into a staging buffer and serves the strips from there; a
// scene larger than the staging limit is staged in as few bands as the limit
// allows. The "exif" blob passed on reads orientation 1.
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideStripHeight.h"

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
    // The most bytes a read stages at once (kDefaultStagingLimit unless set);
    // a strip larger than that is still staged whole.
    void setStagingLimit(std::uint64_t bytes) { stagingLimit_ = bytes; }

    static constexpr std::uint64_t kDefaultStagingLimit = std::uint64_t(256) << 20;
    // Source rows read per strip while staging.
    static constexpr std::uint32_t kStagingStripRows = 64;

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIApplyOrientationFilter() = default;
    ~NVIApplyOrientationFilter() override;

    // The output scene whose pixels a source scene holds (mapScene's inverse).
    NVStatus unmapScene(const NVIScene& sourceScene, NVIScene& scene) const;
    // Stages the output rows from the strip's top, as many as the staging
    // limit allows: one forward read of their source scene, each source strip
    // rearranged into the staging buffer as it arrives.
    NVStatus stage(const NVIScene& stripScene);
    // The band arrays of a staged scene of that many pixels, and their release.
    NVStatus allocateStagingMemory(std::uint64_t pixels);
    void freeStagingMemory();
    // Rearranges the source pixels of a strip (in `from`) into the output.
    NVStatus arrange(NVISceneBuffer& buffer, const NVISceneBuffer& from, std::uint32_t cols, std::uint32_t rows);

    bool flipColumns_ = false;
    bool flipRows_ = false;
    bool transpose_ = false;
    std::uint64_t stagingLimit_ = kDefaultStagingLimit;
    // The read in progress: its output scene and band selection, whether it
    // is staged, and the output scene the staging buffer holds.
    NVIScene readScene_;
    NVIPixel readProps_;
    bool staging_ = false;
    std::unique_ptr<NVISceneBuffer> staged_;
    std::vector<void*> stagedBands_;
    NVIScene stagedScene_;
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
