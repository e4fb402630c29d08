/*
 * Loads one member's image description and placement from the container, then answers size, level
 * and placement queries from its own copies. open must succeed first, since the size and level
 * queries use the description unchecked. When a region smaller than the image is set, the queries
 * describe that region instead of the full frame.
 */
#include "pyrion/readers/QV3FileSimpleImageSource.h"

#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/container/QV3HeaderPacket.h"

namespace Norvane {

NVStatus QV3FileSimpleImageSource::open()
{
    if (m_opened) {
        return PYRION_BAD_CONTEXT;
    }
    // Set before any work, so a failed open cannot be repeated on the same object.
    m_opened = true;
    if (const NVStatus status = m_container.reopenStream()) {
        return status;
    }
    const NVStatus status = openLocked();
    // Runs whether or not the load succeeded, to balance reopenStream; a load failure takes
    // precedence over a release failure.
    const NVStatus release = m_container.releaseStream();
    return status != NV_SUCCESS ? status : release;
}

NVStatus QV3FileSimpleImageSource::openLocked()
{
    QV3Packet* packet = nullptr;
    const auto image = static_cast<std::uint32_t>(m_imageNumber);
    if (const NVStatus status = m_container.findPacket(
            QV3PacketType(QV3PacketDB::kHeader, QV3PacketType::kAny, QV3PacketType::kAny, image, 0, 0), packet)) {
        return status;
    }
    auto* header = dynamic_cast<QV3HeaderPacket*>(packet);
    if (!header || !header->getImageInfo()) {
        return PYRION_BAD_CONTEXT;
    }
    try {
        // Copied, so later queries do not depend on the packet.
        m_info = std::make_unique<QV3ImageInfo>(*header->getImageInfo());
        m_geo = std::make_unique<QV3GeoInfo>();
    } catch (const NVUtilException&) {
        return PYRION_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    QV3Container::ContentsEntry entry{};
    // Only the status counts: an image without a contents entry is refused, and the entry itself
    // is not used.
    if (const NVStatus status = m_container.findContentsEntry(m_imageNumber, entry)) {
        return status;
    }
    bool found = false;
    // The colour code comes from the description copied above, so that copy must be made first.
    // The found flag is not passed on, and getGeoCoord later reports a missing placement.
    return m_container.getMetadataIndex()->readGeoInfo(m_imageNumber, found, *m_geo, m_info->sourceColorCode);
}

bool QV3FileSimpleImageSource::regionSet() const
{
    const QV3Rect& r = m_info->region;
    // Corners are inclusive, so a full image 100 wide has a region from 0 to 99.
    return r.x0 != 0 || r.y0 != 0 || r.x1 != m_info->width - 1 || r.y1 != m_info->height - 1;
}

std::int32_t QV3FileSimpleImageSource::getWidth() const
{
    return regionSet() ? m_info->region.x1 - m_info->region.x0 + 1 : m_info->width;
}

std::int32_t QV3FileSimpleImageSource::getHeight() const
{
    return regionSet() ? m_info->region.y1 - m_info->region.y0 + 1 : m_info->height;
}

std::uint8_t QV3FileSimpleImageSource::getNumLevels() const
{
    // A region at level 2 of an image with 6 levels has 4 levels left.
    return regionSet() ? static_cast<std::uint8_t>(m_info->levels - m_info->regionLevel) : m_info->levels;
}

bool QV3FileSimpleImageSource::getGeoCoord(NVIGeoCoord& geo) const
{
    if (!m_geo || !m_geo->hasGeoCoord()) {
        return false;
    }
    // Uses the region's size when one is set, matching what getWidth and getHeight report.
    m_geo->toGeoCoord(getWidth(), getHeight(), geo);
    return true;
}

NVStatus QV3FileSimpleImageSource::getDimsAtLevel(std::int8_t level, std::uint32_t& width,
                                                  std::uint32_t& height) const
{
    QV3Rect rect;
    // Passes on whether a region is set, and the inclusive corners that come back need the added 1
    // below.
    if (const NVStatus status = m_info->getLevelRect(level, false, regionSet(), rect)) {
        return status;
    }
    width = static_cast<std::uint32_t>(rect.x1 - rect.x0 + 1);
    height = static_cast<std::uint32_t>(rect.y1 - rect.y0 + 1);
    return NV_SUCCESS;
}

} // namespace Norvane
