#pragma once
// Start-up configuration: the "imbrix-worker.config" file beside the
// executable, the data directory, GDAL's and PROJ's data paths and the
// default colour profiles.
#include <cstdint>
#include <string>

namespace Norvane {

class NVFileSpec;
class ParameterBag;

constexpr const char* kConfigFileName = "imbrix-worker.config";
constexpr const char* kDefaultDataDirectoryName = "share";
constexpr const char* kDataDirToken = "<datadir>";

// "maxmemory" when the server is given none. A transcode job takes no
// "maxmemory": its readers keep their own decode limits.
constexpr std::uint64_t kDefaultMaxMemory = 1073741824ULL;

// Bounds what the readers may take for one decode, process-wide, by the
// memory budget: JPEG coefficient buffers, TIFF tiles, JPEG 2000 precinct
// state and metadata boxes, and the source strips of the reductions. A
// decode that would need more is refused with its cause.
void setDecodeLimits(std::uint64_t maxMemory);

// Gives the readers back their own limits.
void resetDecodeLimits();

// Reads the configuration beside the running executable into the bag and
// sets up the data paths and the default profiles. Complaints go to standard
// error; nothing is thrown for a missing file.
void loadConfiguration(ParameterBag& bag);

// The same for the executable at the given path.
void loadConfiguration(ParameterBag& bag, const NVFileSpec& executable);

// Replaces the first occurrence of the token in the key's text with the
// directory and stores the result under the key; absent keys and texts
// without the token are left alone.
void replaceDataDirToken(ParameterBag& bag, const char* key, const char* token, const std::string& directory);

} // namespace Norvane
