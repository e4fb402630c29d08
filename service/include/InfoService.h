#pragma once
// Describes an image as one JSON object for the "/info" endpoint: size,
// pixel layout, source format, compression ratio, file size and time,
// no-data value and, for georeferenced images, the affine placement, the
// coordinate system and the corner coordinates in the image's own system and
// in WGS 84. The description is of the image as the request sees it, after
// its reprojection ("crs") and orientation ("rotate", "flip-horizontal").
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/NVITypes.h"

namespace Norvane {

class ImageCache;
class NVFileSpec;
class NVIImageStage;
class NVIPixel;
class PipelineParams;
class URI;

class InfoService {
public:
    // Fills the text with the compact JSON, keys sorted. The cached reader is
    // shared, not held busy. Throws Error.
    static void info(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params);
    // The description a cached copy of the image kept for the same request
    // when the file is still the one it was opened from; false when none is
    // kept (the request then needs info()). Opens nothing and never throws
    // on its own account.
    static bool knownInfo(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params);

    // The JSON of the head stage, whose source is the file.
    static void buildInfoJson(std::string& json, const NVFileSpec& file, NVIImageStage& head);

    // The names of a colour space of that many bands and of a data type;
    // null for a code they do not know.
    static const char* colorSpaceName(NVIColorSpace colorSpace, std::uint16_t numBands);
    static const char* dataTypeName(NVIDataType dataType);

    // The values of the pixel's colour bands as doubles.
    static nlohmann::json pixelToJson(const NVIPixel& pixel);
};

} // namespace Norvane
