#pragma once
// Runs one pixel transform kernel over every strip pulled through it,
// changing sample values only; an alpha band is never changed. Point kernels
// (margins 0) rewrite the caller's strip in place. Neighbourhood kernels get
// the strip enlarged by their margins on every side, assembled in a buffer of
// the filter's own: rows shared by consecutive strips stay and move up, only
// new rows are pulled from the previous stage, and positions outside the
// image take the nearest edge pixel's value. So the output of a scene equals
// the matching part of the whole image's output, whatever the strip height.
#include <cstdint>
#include <memory>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverridePixelProps.h"
#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVIMaskSource;

class NVIPixelTransformFilter : public NVIOverridePixelProps<NVIImageFilter> {
public:
    // A new filter holding one reference, without kernel; null when out of
    // memory.
    static NVIPixelTransformFilter* create();

    // Takes the kernel (the filter owns it from here on, also when this
    // fails; null forwards every read unchanged). 50001 for a previous stage
    // whose data type is not UINT8, SINT8, UINT16 or SINT16; 8 when out of
    // memory.
    NVStatus initialize(NVIImageStage* previous, NVIPixelTransformKernel* kernel);
    // Replaces the kernel; an identity kernel is deleted instead unless
    // keepIdentity is set. 0.
    NVStatus setKernel(NVIPixelTransformKernel* kernel, bool keepIdentity);
    // Retains the mask source (null allowed), releasing the old one. 0.
    NVStatus setMaskSource(NVIMaskSource* maskSource);

    // The previous stage's, plus ALTERED-COLOR when the kernel is no identity.
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVIMaskSource* getMaskSource() const override { return maskSource_; }
    NVStatus setBackgroundPixel(const NVIPixel* pixel) override { return storeBackgroundPixel(pixel); }
    NVStatus setNoDataPixel(const NVIPixel* pixel) override { return storeNoDataPixel(pixel); }
    NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) override
    {
        return storeDynamicRange(minimum, maximum);
    }
    NVStatus setPrecision(std::uint32_t bits) override { return applyPrecision(bits); }
    NVStatus setColorSpace(NVIColorSpace colorSpace) override { return applyColorSpace(colorSpace); }

    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

    class NeighbourhoodState;

protected:
    NVIPixelTransformFilter();
    ~NVIPixelTransformFilter() override;

private:
    NVStatus beginNeighbourhood(const NVIPixel& pixelProps, const NVIScene& scene, std::int32_t marginX,
                                std::int32_t marginY);
    NVStatus neighbourhoodStrip(NVISceneBuffer& buffer, const NVIScene& stripScene);

    std::unique_ptr<NVIPixelTransformKernel> kernel_;
    std::unique_ptr<NeighbourhoodState> state_;
    // A point read asked for some bands only: the kernel may mix bands, so
    // every band is read and transformed and the asked ones are handed out.
    std::unique_ptr<NVISceneBuffer> allBands_;
    bool selectBands_ = false;
    NVIMaskSource* maskSource_ = nullptr;
    // Whether the previous stage is in a read this filter began.
    bool sourceReadBegun_ = false;
    bool kernelBegun_ = false;
};

} // namespace Norvane
