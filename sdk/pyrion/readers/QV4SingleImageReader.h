#pragma once
// The reader of one QV4 member image. It selects bands itself: only the
// planes asked for are decoded (and the three colour planes a YIQ image
// needs for any of them), straight into the caller's band memory.
#include <cstdint>
#include <vector>

#include "pyrion/readers/QV3SingleImageReader.h"

namespace Norvane {

class QV4SingleImageReader : public QV3SingleImageReader {
public:
    static QV4SingleImageReader* create();

    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

    // The planes of the last decodeBegin and the request positions they fill
    // (-1: decoded only for the colour transform); empty when the request
    // went to the decoder unchanged.
    const std::vector<std::uint16_t>& getPlaneList() const { return m_planes; }
    const std::vector<std::int32_t>& getPositionMap() const { return m_positions; }

protected:
    QV4SingleImageReader();
    NVStatus deriveDynamicRange(const NVIPixel& props, NVIPixel& minimum, NVIPixel& maximum) const override;

private:
    std::vector<std::uint16_t> m_planes;
    std::vector<std::int32_t> m_positions;
};

} // namespace Norvane
