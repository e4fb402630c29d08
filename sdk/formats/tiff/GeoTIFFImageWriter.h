#pragma once
// The TIFF writer that always writes the scene's placement and coordinate
// system as GeoTIFF tags, and GDAL's no-data tag.
#include "formats/tiff/TIFFImageWriter.h"

namespace Norvane {

class GeoTIFFImageWriter : public TIFFImageWriter {
public:
    GeoTIFFImageWriter() : TIFFImageWriter(true) {}
    ~GeoTIFFImageWriter() override;
};

} // namespace Norvane
