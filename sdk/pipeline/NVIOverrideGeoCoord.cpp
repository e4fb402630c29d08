/*
 * Keeps a stage's placement together with a flag that tells the implicit one from one set
 * explicitly. Both setters build the new object before replacing the old, so a failure leaves
 * placement and flag as they were.
 */
#include "pipeline/NVIOverrideGeoCoord.h"

#include <new>

#include "pipeline/NVIImage.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

NVStatus NVIOverrideGeoCoordData::setDefaultGeoCoord(const NVIImage& image) {
    // At height 100 the top row lies at y 99, which puts row 99 at y 0.
    std::unique_ptr<NVIGeoCoord> geo(
        new (std::nothrow) NVIGeoCoord(0.0, double(image.getHeight()) - 1.0, 1.0, -1.0, 0.0, 0.0));
    if (!geo)
        return NV_OUT_OF_MEMORY;
    geoCoord_ = std::move(geo);
    geoCoordImplicit_ = true;
    return NV_SUCCESS;
}

NVStatus NVIOverrideGeoCoordData::storeGeoCoord(const NVIGeoCoord& geoCoord) {
    std::unique_ptr<NVIGeoCoord> copy;
    try {
        copy.reset(new (std::nothrow) NVIGeoCoord(geoCoord));
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (!copy)
        return NV_OUT_OF_MEMORY;
    geoCoord_ = std::move(copy);
    geoCoordImplicit_ = false;
    return NV_SUCCESS;
}

const NVIGeoCoord& NVIOverrideGeoCoordData::geoCoordOrDefault() const {
    static const NVIGeoCoord none;
    return geoCoord_ ? *geoCoord_ : none;
}

} // namespace Norvane
