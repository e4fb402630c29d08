#pragma once
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

class NVIMaskSource;
struct EdgeAwareBorderState;

// Gives an image without alpha an alpha band of its own data type, computed
// by an alpha mode; the colour bands pass through unchanged:
//  1 opaque everywhere, 2 transparent everywhere;
//  3 / 4 transparent where every band equals the no-data / background pixel;
//  5 opaque inside the source's scene mask; 6 the same, with the colours
//    outside the mask set to the no-data pixel;
//  7 / 8 edge-aware match against the no-data / background pixel, cleaned by
//    a morphological opening and closing;
//  9 / 10 as 3 / 4 within a tolerance;
//  11 a ramp across each row (a test pattern).
// A mode whose no-data pixel, background pixel or mask is missing becomes 1.
// A source that has alpha already, or a read without the alpha band, passes
// through.
class NVIAddAlphaFilter : public NVIOverridePixelProps<NVIImageFilter> {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIAddAlphaFilter* create();

    NVIAddAlphaFilter();
    ~NVIAddAlphaFilter() override;

    // Takes the source's mask source and selects mode 1.
    NVStatus initialize(NVIImageStage* source);
    // 1 for a mode outside 1 to 11 (the mode stays stored and every strip
    // then fails with 1); 8 when out of memory.
    NVStatus setAlphaMode(std::int32_t mode);
    std::int32_t getAlphaMode() const { return mode_; }
    // Replaces the mask source (retained; null clears); 0.
    NVStatus setMaskSource(NVIMaskSource* maskSource);
    // The tolerance of modes 7 to 10 (3.0 unless set); 0.
    NVStatus setTolerance(double tolerance);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    bool sourceHasAlpha() const;
    NVStatus decodeConstantStrip(NVISceneBuffer& buffer, const NVIScene& stripScene);
    NVStatus decodeKeyStrip(NVISceneBuffer& buffer, const NVIScene& stripScene);

    std::int32_t mode_ = 1;
    NVIMaskSource* maskSource_ = nullptr;
    std::unique_ptr<NVIPixel> keyPixel_;
    bool edgeAware_ = false;
    double tolerance_ = 3.0;
    std::unique_ptr<EdgeAwareBorderState> border_;
    // Per read: whether it passes straight through, and whether a read of
    // the source was begun (so that decodeEnd ends only that one).
    bool passThrough_ = false;
    bool sourceReading_ = false;
};

// Adds an add-alpha filter in the mode over the head when the requested
// pixel has an alpha band and the head has none; otherwise returns 0 and
// leaves the head alone. head holds one counted reference, which passes to
// the new filter on success; on failure the filter is released and its
// status returned.
NVStatus pushAddAlphaFilter(NVIImageStage*& head, const NVIPixel& requestedPixel, std::int32_t mode);

} // namespace Norvane
