#pragma once
// Names of the tags of the main, EXIF, GPS and Interoperability directories,
// for diagnostic listings; null for tags the tables do not know.
#include <cstdint>

namespace Norvane {

const char* tiffTagName(std::uint16_t tag);
const char* exifTagName(std::uint16_t tag);
const char* gpsTagName(std::uint16_t tag);
const char* interoperabilityTagName(std::uint16_t tag);

} // namespace Norvane
