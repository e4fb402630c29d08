/*
 * Serves member image readers in three ways: it holds one counted reference on the stage manager
 * from holdManager to destruction, derives the modification flags for a scene, and completes a
 * recorded placement that lacks a WKT. The coordinate system search tries its metadata groups in a
 * fixed order and stops at the first usable name.
 */
#include "pyrion/readers/PyrionSingleImageReaderBase.h"

#include <memory>
#include <new>
#include <string>

#include "georef/GeoTIFFKeys.h"
#include "pipeline/NVIImageStageManager.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVUtilException.h"
#include "georef/ProjectionMetadata.h"

namespace Norvane {

namespace {
constexpr NVIModificationFlags kScaled = 0x10;
}

PyrionSingleImageReaderBase::PyrionSingleImageReaderBase(bool selectsBandsItself)
    : NVIGeoImageReader(selectsBandsItself)
{
}

PyrionSingleImageReaderBase::~PyrionSingleImageReaderBase()
{
    if (m_manager) {
        m_manager->release();
    }
}

void PyrionSingleImageReaderBase::holdManager(NVIImageStageManager* manager)
{
    // Setting the manager already held changes no counts, so the destructor's single release still
    // matches.
    if (manager == m_manager) {
        return;
    }
    // The new manager is retained before the old one is released. Passing null just drops the held
    // reference.
    if (manager) {
        manager->retain();
    }
    if (m_manager) {
        m_manager->release();
    }
    m_manager = manager;
}

NVIModificationFlags PyrionSingleImageReaderBase::getModifications(const NVIScene& scene) const
{
    NVIModificationFlags flags = 0;
    if (NVIMetadataReadHelper(getMetadata()).getModifications(flags) != NV_SUCCESS) {
        // A failed read overwrites whatever the helper left in flags, so the result is never zero
        // in that case.
        flags = 1;
    }
    // Scaling is flagged only inside the reader's own magnification range; 0.5 sets the flag when
    // the minimum is 0.25, while 1.0 never does.
    const double m = scene.getMagnification();
    if (m != 1.0 && m >= getMinMagnification() && m <= getMaxMagnification()) {
        flags |= kScaled;
    }
    return flags;
}

NVStatus PyrionSingleImageReaderBase::readGeoCoordFromMetadata(NVIGeoCoord& geo, bool& found) const
{
    found = false;
    const NVIMetadataDatabase& metadata = getMetadata();
    if (const NVStatus status = geo.readMetadata(metadata, found)) {
        return status;
    }
    // Without a recorded placement there is nothing to attach a coordinate system to, and a WKT
    // already present wins over the groups below.
    if (!found || geo.getWKT()) {
        return NV_SUCCESS;
    }
    // Files written by other tools name their coordinate system through
    // GeoTIFF keys, EPSG codes or IMG projection records instead of a WKT.
    // A group that yields nothing leaves the next one its chance; a system
    // none of them can name leaves the placement without one.
    try {
        if (hasGeoTIFFMetadata(metadata)) {
            std::unique_ptr<char[]> wkt;
            if (wktFromGeoTIFFMetadata(metadata, wkt) == NV_SUCCESS && wkt && wkt[0]) {
                geo.setWKT(wkt.get());
                return NV_SUCCESS;
            }
        }
        if (hasGeoCSMetadata(metadata)) {
            std::string wkt;
            if (wktFromGeoCSMetadata(metadata, wkt) == NV_SUCCESS && !wkt.empty()) {
                geo.setWKT(wkt.c_str());
                return NV_SUCCESS;
            }
        }
        if (hasImgProjectionMetadata(metadata)) {
            std::string wkt;
            if (wktFromImgProjectionMetadata(metadata, wkt) == NV_SUCCESS && !wkt.empty()) {
                geo.setWKT(wkt.c_str());
                return NV_SUCCESS;
            }
        }
    } catch (...) {
        // By now found is already true and geo is filled, so callers must check the status before
        // using either.
        return statusFromException();
    }
    return NV_SUCCESS;
}

} // namespace Norvane
