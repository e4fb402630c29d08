#pragma once
// Start-up configuration: the "imbrix-worker.config" file beside the
// executable, the data directory, GDAL's and PROJ's data paths and the
// default colour profiles.
#include <string>

namespace Norvane {

class NVFileSpec;
class ParameterBag;

constexpr const char* kConfigFileName = "imbrix-worker.config";
constexpr const char* kDefaultDataDirectoryName = "share";
constexpr const char* kDataDirToken = "<datadir>";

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
