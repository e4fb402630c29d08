#pragma once
// An image stage that resamples its previous stage onto another pixel grid:
// another coordinate system, another resolution, or a north-up grid for a
// rotated image. The base holds what does not depend on how output pixels
// map to source pixels: the properties it presents, the carrying of areas of
// interest into the new grid, and the strip pipeline (the source window of
// each output strip, read in one piece from the previous stage at a
// power-of-two level, then GDAL's warp kernel). Subclasses supply the
// mapping as a pair of GDAL transformers.
#include <cstdint>
#include <memory>
#include <thread>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideGeoCoord.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelProps.h"
#include "pipeline/NVIOverrideStripHeight.h"
#include "pipeline/NVISceneBuffer.h"
#include "georef/WarpStrip.h"

namespace Norvane {

// The bias of the source-level choice: log2(4/3), so that the kernel never
// enlarges a level by more than 4/3 nor reduces it by 3/2 or more.
constexpr double kWarpLevelBias = 0.4150374992788438;

class NVIBaseWarpFilter
    : public NVIOverrideStripHeight<
          NVIOverridePixelProps<NVIOverrideDimensions<NVIOverrideGeoCoord<NVIOverrideMetadata<NVIImageFilter>>>>> {
public:
    // Takes over the previous stage's pixel description, dynamic range,
    // metadata and background pixel; the dimensions and placement become the
    // output grid's. Without a no-data pixel of its own the previous stage
    // gets one at every type minimum. Areas of interest are carried into
    // the output grid, and RPC records are dropped. 51306 without GDAL
    // data; 51103 for SINT8 or mixed sample types; 51105 when an area
    // cannot be transformed; the transformers' failure.
    NVStatus initialize(NVIImageStage* previous, const NVIGeoCoord& outputGeoCoord, std::uint32_t width,
                        std::uint32_t height, std::int32_t resampleMethod, bool maskFlag, double levelBias);

    const NVIGeoCoord& getOutputGeoCoord() const { return outputGeoCoord_; }
    std::int32_t getResampleMethod() const { return resampleMethod_; }
    bool getMaskFlag() const { return maskFlag_; }
    double getLevelBias() const { return levelBias_; }
    // The level the previous stage is read at for the current transformers.
    double getSourceMagnification() const { return sourceMagnification_; }
    // The magnification the current transformers were made for (0: none).
    double getCachedMagnification() const { return cachedMagnification_; }

    // A read whose whole source window needs at most this many bytes reads
    // that window once, at its begin, and warps every strip from it;
    // larger reads read each strip's window as it comes.
    static constexpr std::uint64_t kDefaultStagingLimit = std::uint64_t(64) << 20;
    void setStagingLimit(std::uint64_t bytes) { stagingLimit_ = bytes; }
    // Whether the read in progress warps from a staged source window.
    bool isSourceStaged() const { return staged_ != nullptr; }

    // The source window (at the source level) an output scene needs.
    NVStatus computeSourceScene(const NVIScene& scene, const WarpTransformers& transformers,
                                double sourceMagnification, SourceWindow& window) const;

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    bool hasCapability(std::int32_t capability) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

    // Makes the transformers for an output magnification and reports the
    // level the previous stage is then read at. 51113 when it cannot.
    virtual NVStatus createTransformers(double outputMagnification, WarpTransformers& transformers,
                                        double& sourceMagnification) const = 0;
    // Destroys what createTransformers made and clears the fields.
    virtual void destroyTransformers(WarpTransformers& transformers) const = 0;

protected:
    NVIBaseWarpFilter() = default;
    // Subclasses destroy the current transformers in their destructors.
    ~NVIBaseWarpFilter() override = default;

    WarpTransformers transformers_;

private:
    NVStatus carryAreasOfInterest();
    NVStatus sourceSceneFor(const NVIScene& scene, NVIScene& sourceScene) const;
    NVStatus warpPart(NVISceneBuffer& buffer, const NVIScene& part);
    NVStatus makeTransformersFor(const NVIScene& scene);
    NVStatus stageSource(const NVIPixel& pixelProps, const NVIScene& scene);
    // Fills the window's buffer from the staged window when it holds it.
    bool copyFromStaged(NVISceneBuffer& source, const NVIScene& window) const;

    NVIGeoCoord outputGeoCoord_;
    std::int32_t resampleMethod_ = NV_WARP_NEAREST;
    bool maskFlag_ = true;
    double levelBias_ = kWarpLevelBias;
    double sourceMagnification_ = 0.0;
    double cachedMagnification_ = 0.0;
    std::thread::id transformerThread_;
    std::uint64_t stagingLimit_ = kDefaultStagingLimit;
    std::unique_ptr<NVISceneBuffer> staged_;
    NVIScene stagedScene_;
};

} // namespace Norvane
