#pragma once
// PNG output: UINT8 or UINT16 samples, RGB or GRAYSCALE, optionally
// palettised.
#include <cstdint>

#include "OutputParams.h"

namespace Norvane {

class PNGOutputParams : public OutputParams {
public:
    // "palletize": empty, "false" or "no" for none, "true" or "yes" for 256
    // colours, or a number of colours of at least 2; and "printdensity".
    void init(const ParameterBag& bag);
    void init(const PrintDensity* printDensity, std::int32_t paletteSize);

    const char* getMimeType() const override { return "image/png"; }
    void updatePipelineParams(const NVIImage& image, PipelineParams& params) const override;
    std::unique_ptr<NVIImageWriter> createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                      NVIOStreamInf& stream) const override;

    // -1 when not palettised.
    std::int32_t getPaletteSize() const { return paletteSize_; }

private:
    std::int32_t paletteSize_ = -1;
};

} // namespace Norvane
