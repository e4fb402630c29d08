#pragma once
#include <cstdint>

#include "pipeline/NVIImageFilter.h"

namespace Norvane {

class NVIEmbeddedImage;

// Stamps a second image, the watermark, onto its source at one of nine
// positions with an opacity. The watermark is adapted to the source (alpha
// band, bands or colour space, data type) and drawn strip by strip over what
// the source delivers; the opacity takes effect where either carries alpha.
class NVIWatermarkFilter : public NVIImageFilter {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIWatermarkFilter* create();

    NVIWatermarkFilter();
    ~NVIWatermarkFilter() override;

    // Positions: 1 top left, 2 top centre, 3 top right, 4 bottom left,
    // 5 bottom centre, 6 bottom right, 7 left centre, 8 centre, 9 right
    // centre; the margin (pixels) is kept from the edges the watermark lies
    // against. 50203 for another position or an opacity outside (0, 1];
    // 50016..50018 when the adapted watermark cannot be placed over the source.
    NVStatus initialize(NVIImageStage* source, NVIImageStage* watermark, float opacity, std::int32_t position,
                        std::int32_t margin);
    NVStatus initialize(NVIImageStage* source, NVIImageStage* watermark, std::int32_t position, std::int32_t margin);

    // The watermark's left column and top row for the position (50203 for an unknown one).
    static NVStatus placement(std::int32_t position, std::int32_t margin, std::int32_t width, std::int32_t height,
                              std::int32_t markWidth, std::int32_t markHeight, std::int32_t& column,
                              std::int32_t& row);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIEmbeddedImage* embedded_ = nullptr;
    bool sourceReading_ = false;
    bool embeddedReading_ = false;
};

} // namespace Norvane
