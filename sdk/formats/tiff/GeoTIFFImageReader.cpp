/*
 * Allocates GeoTIFF readers with non-throwing new, so failed allocation gives null.
 */
#include "formats/tiff/GeoTIFFImageReader.h"

#include <new>

namespace Norvane {

GeoTIFFImageReader* GeoTIFFImageReader::create() { return new (std::nothrow) GeoTIFFImageReader(); }

GeoTIFFImageReader::~GeoTIFFImageReader() = default;

} // namespace Norvane
