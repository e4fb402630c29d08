#pragma once
// Pyrion (QV4) output: every data type and colour space, always with alpha,
// compressed to a target size.
#include <cstdint>
#include <string>

#include "OutputParams.h"

namespace Norvane {

class PyrionOutputParams : public OutputParams {
public:
    // "cr" ("lossless", "default" or a compression ratio), "filesize" (a
    // target size in bytes, which wins over "cr") and "printdensity".
    void init(const ParameterBag& bag);
    void init(const PrintDensity* printDensity, const std::string& compression, std::int64_t fileSize);

    const char* getMimeType() const override { return "image/pyrion"; }
    void updatePipelineParams(const NVIImage& image, PipelineParams& params) const override;
    std::unique_ptr<NVIImageWriter> createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                      NVIOStreamInf& stream) const override;

    // The encoded size to aim at when the scene of the image is written, 0
    // for lossless. A ratio is taken of the pixels written (the scene's
    // columns and rows), not of the whole image at full size: a thumbnail of
    // a huge image or an enlarged crop gets the ratio asked for. Throws
    // Error (3) when the compression text is none of the accepted forms.
    std::int64_t getTargetSize(const NVIImage& image, const NVIScene& scene) const;

    const std::string& getCompression() const { return compression_; }
    // -1 when none.
    std::int64_t getFileSize() const { return fileSize_; }

private:
    std::int64_t fileSize_ = -1;
    std::string compression_ = "default";
};

} // namespace Norvane
