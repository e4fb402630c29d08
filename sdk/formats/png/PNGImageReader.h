#pragma once
// A PNG file read through GDAL's PNG driver, and through no other driver:
// a file named .png that holds another format is refused rather than
// followed wherever that format points.
#include "formats/gdal/GDALImageReader.h"

namespace Norvane {

class PNGImageReader : public GDALImageReader {
public:
    // A new reader holding one reference, or null when out of memory.
    static PNGImageReader* create();

    // Registers GDAL's PNG driver, once per process.
    void registerDriver() override;

protected:
    // Walks the chunk lengths: a chunk that declares more bytes than the file
    // holds, or an ancillary chunk beyond what any decoder should allocate,
    // refuses the file before the decoder sizes a buffer from it.
    NVStatus checkFile(const NVFileSpec& file) override;

    PNGImageReader();
    ~PNGImageReader() override;
};

} // namespace Norvane
