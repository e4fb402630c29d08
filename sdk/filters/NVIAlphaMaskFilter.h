#pragma once
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

// Drops its source's alpha band and uses it as an on/off mask: a pixel whose
// alpha lies below the middle of its type's range takes the filter's no-data
// value in every colour band (zero without one); any other pixel keeps its
// colour samples as they are, premultiplied or not. There is no blending.
// A source without alpha passes through unchanged.
class NVIAlphaMaskFilter : public NVIOverridePixelProps<NVIImageFilter> {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIAlphaMaskFilter* create();

    NVIAlphaMaskFilter();
    ~NVIAlphaMaskFilter() override;

    // The fill pixel may be null; when given, it is both the background and
    // the no-data pixel (its first colour bands), so masked pixels take it.
    // 8 when out of memory; a failing setter's status leaves what was set.
    NVStatus initialize(NVIImageStage* source, const NVIPixel* fillPixel);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;

private:
    NVStatus fillValue(const NVISample& outSample, NVISample& fill) const;

    bool hasAlpha_ = false;
    double alphaThreshold_ = 1.0;
    std::unique_ptr<NVIPixel> sourceRequestPixel_;
};

// Adds an alpha mask filter over the head when the head has an alpha band
// and the requested pixel has none; otherwise returns 0 and leaves the head
// alone. head holds one counted reference, which passes to the new filter on
// success; on failure the filter is released and its status returned.
NVStatus pushAlphaMaskFilter(NVIImageStage*& head, const NVIPixel& requestedPixel, const NVIPixel* fillPixel);

} // namespace Norvane
