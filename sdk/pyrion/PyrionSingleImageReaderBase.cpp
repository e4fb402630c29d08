#include "PyrionSingleImageReaderBase.h"

#include "NVIImageStageManager.h"
#include "NVIMetadataReadHelper.h"
#include "NVIScene.h"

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
    if (manager == m_manager) {
        return;
    }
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
        flags = 1;
    }
    const double m = scene.getMagnification();
    if (m != 1.0 && m >= getMinMagnification() && m <= getMaxMagnification()) {
        flags |= kScaled;
    }
    return flags;
}

NVStatus PyrionSingleImageReaderBase::readGeoCoordFromMetadata(NVIGeoCoord& geo, bool& found) const
{
    found = false;
    return geo.readMetadata(getMetadata(), found);
}

} // namespace Norvane
