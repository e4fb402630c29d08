/*
 * Turns a request's compression settings into a target size in bytes and makes the Pyrion writer
 * for it. Both init() forms end by storing a mode or ratio text together with a file size, where a
 * positive size overrides the text. The number is worked out only when the writer is made, because
 * it depends on the scene's dimensions and the image's pixel format.
 */
#include "PyrionOutputParams.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "foundation/Error.h"
#include "pipeline/NVIImage.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageWriter.h"
#include "PipelineParams.h"
#include "PipelineStages.h"

namespace Norvane {

void PyrionOutputParams::init(const ParameterBag& bag)
{
    // The current fields serve as defaults, so a key absent from the bag keeps the value set
    // earlier.
    const std::string compression = bag.getValue<std::string>("cr", compression_);
    const std::int64_t fileSize = bag.getValue<std::int64_t>("filesize", fileSize_);
    const auto density = readPrintDensity(bag);
    init(density.get(), compression, fileSize);
}

void PyrionOutputParams::init(const PrintDensity* printDensity, const std::string& compression, std::int64_t fileSize)
{
    setPrintDensity(printDensity);
    // A size of 50000 with a "cr" of "20" ends up as mode "filesize" and 50000; the ratio is
    // dropped. Without a positive size the field goes to -1, so no older size survives.
    if (fileSize > 0) {
        compression_ = "filesize";
        fileSize_ = fileSize;
    } else {
        fileSize_ = -1;
        compression_ = compression.empty() ? "default" : compression;
    }
}

void PyrionOutputParams::updatePipelineParams(const NVIImage&, PipelineParams& params) const
{
    params.setAlpha(PipelineParams::ALPHA_TRUE);
}

std::int64_t PyrionOutputParams::getTargetSize(const NVIImage& image, const NVIScene& scene) const
{
    const auto badRatio = [] {
        return NV_ERROR(NV_BAD_PARAMETER)
            .appendf("compression ratio must by 'lossless', 'default' or a number greater than one");
    };
    // Negative dimensions become 0 before the cast, which would otherwise turn them into huge
    // numbers. Widening first keeps the product out of 32-bit range: 100000 by 100000 at 3 bytes
    // is 30000000000.
    const std::uint64_t uncompressed = std::uint64_t(std::max(scene.getNumCols(), 0)) *
                                       std::uint64_t(std::max(scene.getNumRows(), 0)) *
                                       image.getPixelProps().getNumBytesWithoutAlpha();
    if (compression_ == "lossless") {
        return 0;
    }
    if (compression_ == "filesize") {
        // "cr" may name the mode without a size: there is nothing to aim at.
        if (fileSize_ <= 0) {
            throw badRatio();
        }
        return fileSize_;
    }
    if (compression_ == "default") {
        const NVIColorSpace colorSpace = getColorSpaceWithoutAlpha(image.getColorSpace());
        // A 1000 by 1000 RGB image at 3 bytes per pixel has 3000000 bytes and gets a target of
        // 150000.
        const std::uint64_t ratio = (colorSpace == NVI_CS_RGB || colorSpace == NVI_CS_CMYK) ? 20 : 10;
        return static_cast<std::int64_t>(uncompressed / ratio);
    }
    const char* begin = compression_.c_str();
    char* end = nullptr;
    const double ratio = std::strtod(begin, &end);
    if (end == begin) {
        throw badRatio();
    }
    // NaN is no ratio above one either: lossless.
    if (!(ratio > 1.0)) {
        return 0;
    }
    const double target = static_cast<double>(uncompressed) / ratio;
    // The limit is 2 to the power 63. Converting a double that large to int64 is undefined, so it
    // is capped instead.
    return target < 9223372036854775808.0 ? static_cast<std::int64_t>(target) : INT64_MAX;
}

std::unique_ptr<NVIImageWriter> PyrionOutputParams::createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                                      NVIOStreamInf& stream) const
{
    ImageStageRef source;
    source.reset(&image);
    hackupMetadata(source);
    // Worked out before the writer is made, so that a bad "cr" is reported
    // as such whatever the writer would say.
    const std::int64_t targetSize = getTargetSize(*source.stage, scene);
    // Statistics and the source's own range matter for wider samples that
    // use their type's whole range.
    const bool useDynamicRange = source.stage->hasFullDynamicRange() && source.stage->getDataType() != NVI_UINT8;
    // Has to outlive the makePyrionWriter call, because the c_str() pointers passed there point
    // into it.
    const auto application = getEncodingApplication();
    const char* comment = application && application->comment ? application->comment->c_str() : nullptr;
    std::unique_ptr<NVIImageWriter> writer;
    checkWriter(stages::makePyrionWriter(*source.stage, scene, application ? application->name.c_str() : nullptr,
                                         application ? application->version.c_str() : nullptr, comment,
                                         useDynamicRange, targetSize, stream, writer),
                "Pyrion");
    return writer;
}

} // namespace Norvane
