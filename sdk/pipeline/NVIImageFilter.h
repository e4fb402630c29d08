#pragma once
// A stage over a previous stage: every operation goes to the previous stage
// unless a concrete filter answers it itself. The filter holds one counted
// reference on its previous stage.
#include "pipeline/NVIImageStage.h"

namespace Norvane {

class NVIImageFilter : public NVIImageStage {
public:
    NVIImageFilter() = default;
    // Releases the previous stage.
    ~NVIImageFilter() override;

    // Retains and stores the previous stage (releasing one held before); 0.
    NVStatus init(NVIImageStage* previous);
    void releasePreviousStage();
    // No effect for the stage already held; otherwise releases the old one
    // and retains the new one.
    void setPreviousStage(NVIImageStage* previous);

    std::uint32_t getWidth() const override;
    std::uint32_t getHeight() const override;
    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    const NVIPixel& getPixelProps() const override;
    const NVIPixel* getBackgroundPixel() const override;
    const NVIPixel* getNoDataPixel() const override;
    const NVIPixelLookupTable* getPixelLookupTable() const override;
    const NVIPixel& getMinDynamicRange() const override;
    const NVIPixel& getMaxDynamicRange() const override;
    const NVIGeoCoord& getGeoCoord() const override;
    bool isGeoCoordImplicit() const override;
    const NVIMetadataDatabase& getMetadata() const override;
    double getMinMagnification() const override;
    double getMaxMagnification() const override;
    bool isSelective() const override;
    // The previous stage's flags plus "UNKNOWN".
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;

    void setProgressDelegate(NVIProgressDelegate* delegate) override;
    NVIProgressDelegate* getProgressDelegate() const override;
    void setInterruptDelegate(NVIInterruptDelegate* delegate) override;
    NVIInterruptDelegate* getInterruptDelegate() const override;
    std::uint32_t getStripHeight() const override;
    NVStatus setStripHeight(std::uint32_t rows) override;
    // The previous stage's answer where its own isSelective is the filter's.
    bool claimWholeRead() override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    NVStatus setBackgroundPixel(const NVIPixel* pixel) override;
    NVStatus setNoDataPixel(const NVIPixel* pixel) override;
    NVStatus setGeoCoord(const NVIGeoCoord& geoCoord) override;
    NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) override;
    NVStatus setPrecision(std::uint32_t bits) override;
    NVStatus setPixelLookupTable(const NVIPixelLookupTable* table) override;
    NVStatus setMetadata(const NVIMetadataDatabase& metadata) override;
    NVStatus setColorSpace(NVIColorSpace colorSpace) override;
    NVIMaskSource* getMaskSource() const override;
    bool hasCapability(std::int32_t capability) const override;
    NVIImageStage* getPreviousStage() const override { return previous_; }
    // The previous stage's public half of the read.
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIImageStage* previous_ = nullptr;
};

} // namespace Norvane
