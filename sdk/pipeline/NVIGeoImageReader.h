#pragma once
// A reader whose placement may come from a world file beside its image.
#include "pipeline/NVIImageReader.h"

namespace Norvane {

class NVFileSpec;
class NVIOStreamInf;

class NVIGeoImageReader : public NVIImageReader {
public:
    explicit NVIGeoImageReader(bool selectsBandsItself);

    // Stores the flag, then the reader's init with no image. The reader's
    // own init stays visible, so that an image pointer never turns into the
    // flag.
    NVStatus init(bool useWorldFile);
    using NVIImageReader::init;
    bool getUseWorldFile() const { return useWorldFile_; }

    // Reads the six world-file numbers over the current placement and stores
    // the result as explicit; found tells whether a world file was read. With
    // honourFlag set, a reader that does not use world files reads nothing.
    NVStatus readWorldFile(NVIOStreamInf& stream, bool& found, bool honourFlag);
    // The world file beside the image file; a missing one leaves the
    // placement as it is and is no error.
    NVStatus readWorldFile(const NVFileSpec& imageFile, bool& found, bool honourFlag);

private:
    bool useWorldFile_ = true;
};

} // namespace Norvane
