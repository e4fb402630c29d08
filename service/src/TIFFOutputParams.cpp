/*
 * Turns a job's TIFF options into settings and builds the writer that uses them. The bag form of
 * init() reads the options and hands them to the plain form, which stores them;
 * createImageWriter() later passes them to the stage layer.
 */
#include "TIFFOutputParams.h"

#include <string>

#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageWriter.h"
#include "PipelineStages.h"
#include "OptionWords.h"

namespace Norvane {

using nlohmann::json;

namespace {

// Accepts RAW, LZW or JPEG in any letter case. A value that is no string, such as 5, and an
// unknown word both end in convertError.
std::int32_t compressionFromValue(const std::string& key, const json& value)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (Utils::equalsIgnoreCase(text, "RAW")) {
            return TIFFOutputParams::COMPRESSION_NONE;
        }
        if (Utils::equalsIgnoreCase(text, "LZW")) {
            return TIFFOutputParams::COMPRESSION_LZW;
        }
        if (Utils::equalsIgnoreCase(text, "JPEG")) {
            return TIFFOutputParams::COMPRESSION_JPEG;
        }
    }
    ParameterBag::convertError(key, value);
}

} // namespace

void TIFFOutputParams::init(const ParameterBag& bag)
{
    // The present members serve as defaults. All values are read into locals before any is stored,
    // so an exception from a refused value leaves the settings as they were.
    const std::int32_t quality = bag.getValue<std::int32_t>("quality", quality_);
    std::int32_t compression = compression_;
    if (const json& value = bag.getValue("tiffcompression"); !value.is_null()) {
        compression = compressionFromValue("tiffcompression", value);
    }
    const bool bigTIFF = bag.getValue<bool>("bigtiff", bigTIFF_);
    const auto density = readPrintDensity(bag);
    init(density.get(), bigTIFF, compression, quality);
}

void TIFFOutputParams::init(const PrintDensity* printDensity, bool bigTIFF, std::int32_t compression,
                            std::int32_t quality)
{
    setPrintDensity(printDensity);
    bigTIFF_ = bigTIFF;
    compression_ = compression;
    quality_ = quality;
}

void TIFFOutputParams::updatePipelineParams(const NVIImage&, PipelineParams&) const
{
    // TIFF holds every data type and colour space the pipeline delivers.
}

std::unique_ptr<NVIImageWriter> TIFFOutputParams::createImageWriter(NVIImageStage& image, const NVIScene&,
                                                                    NVIOStreamInf& stream) const
{
    ImageStageRef source;
    source.reset(&image);
    hackupMetadata(source);
    std::unique_ptr<NVIImageWriter> writer;
    // The writer is built on source.stage rather than on image, so it reads from whatever stage
    // hackupMetadata left there. The status is checked before the writer is returned.
    checkWriter(stages::makeTIFFWriter(*source.stage, compression_, quality_, bigTIFF_, stream, writer),
                "TIFF");
    return writer;
}

} // namespace Norvane
