#pragma once
// A TIFF reader that places the image by its GeoTIFF tags (a world file
// beside it still wins when asked for).
#include "formats/tiff/TIFFXImageReader.h"

namespace Norvane {

class GeoTIFFImageReader : public TIFFXImageReader {
public:
    // A new reader holding one reference; null when out of memory.
    static GeoTIFFImageReader* create();

    GeoTIFFImageReader() : TIFFXImageReader(KindGeoTIFF) {}
    ~GeoTIFFImageReader() override;
};

} // namespace Norvane
