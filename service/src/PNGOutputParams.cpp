/*
 * Holds the PNG settings, a palette size and the shared print density, and creates the writer from
 * them. init reads and checks the parameters, updatePipelineParams limits the pixel formats to
 * those listed there, and createImageWriter applies the density before it builds the writer.
 */
#include "PNGOutputParams.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "foundation/Error.h"
#include "foundation/NVStatus.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageWriter.h"
#include "PipelineParams.h"
#include "PipelineStages.h"
#include "OptionWords.h"

namespace Norvane {

void PNGOutputParams::init(const ParameterBag& bag)
{
    const std::string text = bag.getValue<std::string>("palletize", "");
    std::int32_t paletteSize = paletteSize_;
    if (text.empty()) {
        // Not palettised, unless already set.
    } else if (Utils::isFalse(text)) {
        paletteSize = -1;
    } else if (Utils::isTrue(text)) {
        paletteSize = 256;
    } else {
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an
        // overflow.
        errno = 0;
        const long long v = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || !std::in_range<std::int32_t>(v)) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not parse palletize (%s)", text.c_str());
        }
        // Also refuses "-1", although -1 is the stored value for no palette; that is requested
        // with "false" or "no".
        if (v < 2) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("palletize must be 2 or larger");
        }
        paletteSize = static_cast<std::int32_t>(v);
    }
    // Everything that can fail to parse is read before the members change, so a throw leaves the
    // old settings intact.
    const auto density = readPrintDensity(bag);
    init(density.get(), paletteSize);
}

void PNGOutputParams::init(const PrintDensity* printDensity, std::int32_t paletteSize)
{
    setPrintDensity(printDensity);
    paletteSize_ = paletteSize;
}

void PNGOutputParams::updatePipelineParams(const NVIImage& image, PipelineParams& params) const
{
    params.updateDataType(image, {NVI_UINT8, NVI_UINT16});
    params.updateColorSpace(image, {NVI_CS_RGB, NVI_CS_GRAYSCALE}, true);
}

std::unique_ptr<NVIImageWriter> PNGOutputParams::createImageWriter(NVIImageStage& image, const NVIScene&,
                                                                   NVIOStreamInf& stream) const
{
    // hackupMetadata may replace the stage in source, so the writer is built from source.stage and
    // not from image.
    ImageStageRef source;
    source.reset(&image);
    hackupMetadata(source);
    std::unique_ptr<NVIImageWriter> writer;
    checkWriter(stages::makePNGWriter(*source.stage, paletteSize_, stream, writer), "PNG");
    return writer;
}

} // namespace Norvane
