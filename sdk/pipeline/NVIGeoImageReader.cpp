/*
 * Lets a reader replace its placement with one read from a world file, given as a stream or found
 * beside the image file. Both overloads edit a copy of the current placement and store it only
 * after a successful read, so a failed read changes nothing.
 */
#include "pipeline/NVIGeoImageReader.h"

#include "foundation/NVFileSpec.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

NVIGeoImageReader::NVIGeoImageReader(bool selectsBandsItself) : NVIImageReader(selectsBandsItself) {}

NVStatus NVIGeoImageReader::init(bool useWorldFile) {
    useWorldFile_ = useWorldFile;
    return NVIImageReader::init(nullptr);
}

NVStatus NVIGeoImageReader::readWorldFile(NVIOStreamInf& stream, bool& found, bool honourFlag) {
    found = false;
    if (honourFlag && !useWorldFile_)
        return NV_SUCCESS;
    try {
        // Starts from the current placement, so whatever the world file does not carry is kept.
        NVIGeoCoord geo(getGeoCoord());
        if (const NVStatus status = geo.readWorldFile(stream))
            return status;
        // Set before the store, so found stays true even when storeGeoCoord returns an error.
        found = true;
        return storeGeoCoord(geo);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

NVStatus NVIGeoImageReader::readWorldFile(const NVFileSpec& imageFile, bool& found, bool honourFlag) {
    found = false;
    if (honourFlag && !useWorldFile_)
        return NV_SUCCESS;
    try {
        NVIGeoCoord geo(getGeoCoord());
        bool exists = false;
        if (const NVStatus status = geo.readWorldFile(imageFile, true, exists))
            return status;
        if (!exists)
            return NV_SUCCESS;
        found = true;
        return storeGeoCoord(geo);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

} // namespace Norvane
