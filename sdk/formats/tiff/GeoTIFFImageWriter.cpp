/*
 * Gives the GeoTIFF writer an out-of-line destructor without extra cleanup.
 */
#include "formats/tiff/GeoTIFFImageWriter.h"

namespace Norvane {

GeoTIFFImageWriter::~GeoTIFFImageWriter() = default;

} // namespace Norvane
