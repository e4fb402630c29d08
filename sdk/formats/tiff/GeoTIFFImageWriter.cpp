#include "GeoTIFFImageWriter.h"

namespace Norvane {

GeoTIFFImageWriter::~GeoTIFFImageWriter() = default;

} // namespace Norvane
