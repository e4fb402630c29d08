#pragma once
// A TIFF reader that ignores GeoTIFF tags: its placement comes from a world
// file or is the implicit one.
#include "formats/tiff/TIFFXImageReader.h"

namespace Norvane {

class TIFFImageReader : public TIFFXImageReader {
public:
    // A new reader holding one reference; null when out of memory.
    static TIFFImageReader* create();

    TIFFImageReader() : TIFFXImageReader(KindTIFF) {}
    ~TIFFImageReader() override;
};

} // namespace Norvane
