#include "Configuration.h"

#include <cstdio>

#include "foundation/NVFileSpec.h"
#include "formats/jpeg/JpegDecompressor.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "geometry/NVIMultiResFilter.h"
#include "jpeg2000/JPCReader.h"
#include "jpeg2000/MetadataBoxBudget.h"
#include "ParameterBag.h"
#include "PipelineParams.h"
#include "DataPaths.h"

namespace Norvane {

void replaceDataDirToken(ParameterBag& bag, const char* key, const char* token, const std::string& directory)
{
    if (bag.getValue(key).is_null()) {
        return;
    }
    std::string text = bag.getValue<std::string>(key, "");
    const std::string tokenText = token ? token : "";
    const std::size_t at = tokenText.empty() ? std::string::npos : text.find(tokenText);
    if (at == std::string::npos) {
        return;
    }
    text.replace(at, tokenText.size(), directory);
    bag.insert(key, text);
}

void setDecodeLimits(std::uint64_t maxMemory)
{
    // A JPEG whose decode would need more than the whole budget is refused
    // before libjpeg allocates it; smaller decoders are booked in the cache.
    JpegDecompressor::setCoefficientLimit(maxMemory);
    // Likewise a TIFF tile; strips are decoded in pieces within it.
    TIFFXImageReader::setDecodeMemoryLimit(maxMemory);
    // The metadata boxes JPEG 2000 readers parse are booked within a share
    // of it.
    MetadataBoxBudget::setMaxMemory(maxMemory);
    // So are the source strips of the reductions and enlargements.
    NVIMultiResFilter::setMaxMemory(maxMemory);
    // So is the state a JPEG 2000 reader makes for what it reads.
    JPCReader::setDecodeMemoryLimit(maxMemory);
}

void resetDecodeLimits()
{
    JpegDecompressor::setCoefficientLimit(JpegDecompressor::kMaxCoefficientBytes);
    TIFFXImageReader::setDecodeMemoryLimit(TIFFXImageReader::kMaxDecodeBufferBytes);
    MetadataBoxBudget::setMaxMemory(MetadataBoxBudget::kDefaultMaxMemory);
    NVIMultiResFilter::setMaxMemory(NVIMultiResFilter::kDefaultMaxMemory);
    JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit);
}

void loadConfiguration(ParameterBag& bag)
{
    NVFileSpec executable;
    if (executable.findInPath(nullptr) != NV_SUCCESS) {
        return;
    }
    loadConfiguration(bag, executable);
}

void loadConfiguration(ParameterBag& bag, const NVFileSpec& executable)
{
    const NVFileSpec executableDirectory = executable.getParent();
    const NVFileSpec configFile(executableDirectory, kConfigFileName, 1);
    if (configFile.exists()) {
        bag.readConfigFile(configFile);
    } else {
        const char* path = configFile.getUTF8String();
        std::fprintf(stderr, "could not read '%s'\n", path ? path : "");
    }

    NVFileSpec dataDirectory(executableDirectory, kDefaultDataDirectoryName, 1);
    if (!bag.getValue("datadirectory").is_null()) {
        dataDirectory = NVFileSpec(bag.getValue<std::string>("datadirectory", "").c_str(), 1);
    }
    const char* dataPath = dataDirectory.getUTF8String();
    const std::string dataPathText = dataPath ? dataPath : "";

    replaceDataDirToken(bag, "rgbcolorprofile", kDataDirToken, dataPathText);
    replaceDataDirToken(bag, "cmykcolorprofile", kDataDirToken, dataPathText);

    const char* candidates[] = {dataPathText.c_str(), nullptr};
    if (!setupDataPaths(candidates)) {
        std::fprintf(stderr, "could not setup GDAL_DATA\n");
    }

    PipelineParams::setDefaultColorProfiles(bag.getValue<std::string>("rgbcolorprofile", ""),
                                            bag.getValue<std::string>("cmykcolorprofile", ""));
}

} // namespace Norvane
