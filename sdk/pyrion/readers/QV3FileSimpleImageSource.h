#pragma once
// One member image of a container: its description and georeferencing
// record, and the sizes derived from them (inside the encode region when the
// image has one).
#include <cstdint>
#include <memory>

#include "pipeline/NVIGeoCoord.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class QV3FileSimpleContainer;

class QV3FileSimpleImageSource {
public:
    QV3FileSimpleImageSource(QV3FileSimpleContainer& container, std::int32_t imageNumber)
        : m_container(container), m_imageNumber(imageNumber)
    {
    }

    // Runs once (2010 the second time, or without a header packet).
    NVStatus open();
    NVStatus getDimsAtLevel(std::int8_t level, std::uint32_t& width, std::uint32_t& height) const;

    QV3FileSimpleContainer& getContainer() const { return m_container; }
    std::int32_t getImageNumber() const { return m_imageNumber; }
    const QV3ImageInfo& getImageInfo() const { return *m_info; }
    const QV3GeoInfo& getGeoInfo() const { return *m_geo; }
    bool regionSet() const;
    std::int32_t getWidth() const;
    std::int32_t getHeight() const;
    std::uint8_t getNumLevels() const;
    // The record's placement over the image's size; false when it has none.
    bool getGeoCoord(NVIGeoCoord& geo) const;

private:
    NVStatus openLocked();

    QV3FileSimpleContainer& m_container;
    std::int32_t m_imageNumber;
    bool m_opened = false;
    std::unique_ptr<QV3ImageInfo> m_info;
    std::unique_ptr<QV3GeoInfo> m_geo;
};

} // namespace Norvane
