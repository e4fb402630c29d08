/*
 * Holds the JPEG writer's quality, smoothing and print density: init reads and checks the options,
 * updatePipelineParams narrows the pipeline to 8-bit samples, three colour spaces and no alpha,
 * and createImageWriter builds the writer with the stored values.
 */
#include "JPEGOutputParams.h"

#include "foundation/Error.h"
#include "pipeline/NVIImage.h"
#include "foundation/NVStatus.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageWriter.h"
#include "PipelineParams.h"
#include "PipelineStages.h"

namespace Norvane {

// The current fields serve as defaults, and nothing is assigned until every check has passed, so a
// throw leaves the earlier settings in place.
void JPEGOutputParams::init(const ParameterBag& bag)
{
    const std::int32_t smoothing = bag.getValue<std::int32_t>("smoothing", smoothing_);
    const std::int32_t quality = bag.getValue<std::int32_t>("quality", quality_);
    // Read as unsigned, so that negative values fail the same test.
    if (static_cast<std::uint32_t>(quality) > 100) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("quality must be between 0 and 100");
    }
    if (static_cast<std::uint32_t>(smoothing) > 100) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("smoothing must be between 0 and 100");
    }
    const auto density = readPrintDensity(bag);
    // JPEG stores whole densities from 1 to 65535: any other would be
    // written wrapped or as no density at all.
    if (density && !density->remove &&
        !(density->x >= 1.0f && density->x < 65536.0f && density->y >= 1.0f && density->y < 65536.0f)) {
        // The range test is negated so that NaN ends up here too; 65535.5 still passes, 0.5 does
        // not.
        ParameterBag::convertError("printdensity", bag.getValue("printdensity"));
    }
    init(density.get(), quality, smoothing);
}

void JPEGOutputParams::init(const PrintDensity* printDensity, std::int32_t quality, std::int32_t smoothing)
{
    setPrintDensity(printDensity);
    quality_ = quality;
    smoothing_ = smoothing;
}

void JPEGOutputParams::updatePipelineParams(const NVIImage& image, PipelineParams& params) const
{
    params.updateDataType(image, {NVI_UINT8});
    params.updateColorSpace(image, {NVI_CS_RGB, NVI_CS_CMYK, NVI_CS_GRAYSCALE}, true);
    // Alpha is only switched off where the image has it; otherwise the parameter keeps its value.
    if (image.getPixelProps().hasAlpha()) {
        params.setAlpha(PipelineParams::ALPHA_FALSE);
    }
}

std::unique_ptr<NVIImageWriter> JPEGOutputParams::createImageWriter(NVIImageStage& image, const NVIScene&,
                                                                    NVIOStreamInf& stream) const
{
    ImageStageRef source;
    source.reset(&image);
    hackupMetadata(source);
    std::unique_ptr<NVIImageWriter> writer;
    // Built on source.stage rather than image, so the writer reads whatever stage hackupMetadata
    // leaves there.
    checkWriter(stages::makeJpegWriter(*source.stage, quality_, smoothing_, stream, writer), "JPEG");
    return writer;
}

} // namespace Norvane
