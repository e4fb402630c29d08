#pragma once
// TIFF output with GeoTIFF keys: every data type and colour space as they are.
#include <cstdint>

#include "OutputParams.h"

namespace Norvane {

class TIFFOutputParams : public OutputParams {
public:
    // The TIFF Compression tag values offered.
    static constexpr std::int32_t COMPRESSION_NONE = 1;
    static constexpr std::int32_t COMPRESSION_LZW = 5;
    static constexpr std::int32_t COMPRESSION_JPEG = 7;

    // "quality" (used with JPEG compression only), "tiffcompression" ("RAW",
    // "LZW" or "JPEG", without case), "bigtiff" and "printdensity".
    void init(const ParameterBag& bag);
    void init(const PrintDensity* printDensity, bool bigTIFF, std::int32_t compression, std::int32_t quality);

    const char* getMimeType() const override { return "image/tiff"; }
    void updatePipelineParams(const NVIImage& image, PipelineParams& params) const override;
    std::unique_ptr<NVIImageWriter> createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                      NVIOStreamInf& stream) const override;

    bool getBigTIFF() const { return bigTIFF_; }
    std::int32_t getCompression() const { return compression_; }
    std::int32_t getQuality() const { return quality_; }

private:
    bool bigTIFF_ = false;
    std::int32_t compression_ = COMPRESSION_NONE;
    std::int32_t quality_ = 75;
};

} // namespace Norvane
