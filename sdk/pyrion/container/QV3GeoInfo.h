#pragma once
// The georeferencing record of a member image (metadata kind 3): the world
// positions of the centres of the first and last pixels, the resolutions, and
// optional no-data and background pixels.
#include <cstdint>
#include <memory>

#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixel.h"

namespace Norvane {

class QV3GeoInfo {
public:
    QV3GeoInfo() = default;
    // Deep copies; throw NVUtilException(8) when out of memory.
    QV3GeoInfo(const QV3GeoInfo& other);
    QV3GeoInfo& operator=(const QV3GeoInfo& other);
    ~QV3GeoInfo() = default;

    void copyConstruct(const QV3GeoInfo& other);
    void clearPixels();
    bool hasGeoCoord() const { return hasGeo != 0; }
    const NVIPixel* getNoDataPixel() const { return m_noData.get(); }
    const NVIPixel* getBackgroundPixel() const { return m_background.get(); }
    // A copy replaces the stored pixel; null clears. 2012 out of memory.
    NVStatus setNoDataPixel(const NVIPixel* pixel);
    NVStatus setBackgroundPixel(const NVIPixel* pixel);

    void setFromGeoCoord(const NVIGeoCoord& geo, std::int32_t width, std::int32_t height);
    // Rotation terms appear when the corners do not follow from the
    // resolutions alone.
    void toGeoCoord(std::int32_t width, std::int32_t height, NVIGeoCoord& geo) const;

    // Pixels are built with the colour space of the colour code. 2001 short,
    // 2005 for bad flags or a pixel of a sample type the record cannot hold,
    // 2012 out of memory.
    NVStatus read(NVIOStreamInf& stream, std::uint32_t colorCode);
    // 2002 on a short write or a pixel of another data type than 8 or 16 bits.
    NVStatus write(NVIOStreamInf& stream) const;

    std::int32_t hasGeo = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    double xRes = 0.0;
    double yRes = 0.0;
    std::int32_t hasExtraValue = 0;
    std::int32_t extraValue = 0;

private:
    std::unique_ptr<NVIPixel> m_noData;
    std::unique_ptr<NVIPixel> m_background;
};

} // namespace Norvane
