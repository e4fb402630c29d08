#pragma once
// JPEG output: UINT8 samples, RGB, CMYK or GRAYSCALE, no alpha.
#include <cstdint>

#include "OutputParams.h"

namespace Norvane {

class JPEGOutputParams : public OutputParams {
public:
    // "smoothing" and "quality", each 0 to 100 (0 keeps the JPEG library's
    // default), and "printdensity".
    void init(const ParameterBag& bag);
    void init(const PrintDensity* printDensity, std::int32_t quality, std::int32_t smoothing);

    const char* getMimeType() const override { return "image/jpeg"; }
    void updatePipelineParams(const NVIImage& image, PipelineParams& params) const override;
    std::unique_ptr<NVIImageWriter> createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                      NVIOStreamInf& stream) const override;

    std::int32_t getQuality() const { return quality_; }
    std::int32_t getSmoothing() const { return smoothing_; }

private:
    std::int32_t quality_ = 0;
    std::int32_t smoothing_ = 0;
};

} // namespace Norvane
