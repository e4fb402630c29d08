#pragma once
// Sources of the area-of-interest and mask tests of the Pyrion encoder: a
// texture that costs bytes everywhere, a mask over one rectangle and a mask
// that fails.
#include <algorithm>
#include <cstdint>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIMaskSource.h"
#include "TestMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVIScene.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane::test {

// Texture everywhere, so that every part of the image costs bytes and no
// part is cheap to get right; the same in every band.
inline double hashedTexture(std::uint16_t, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t h = x * 73856093u ^ y * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    return static_cast<double>((x * 3 + y * 2) % 128 + (h >> 25));
}

// A mask source over one rectangle of the image (inclusive pixels).
class RectMaskSource : public test::TestMaskSource {
public:
    explicit RectMaskSource(const NVIGeomRect& r) : m_rect(r) {}
    explicit RectMaskSource(const QV3Rect& r) : m_rect{r.x0, r.y0, r.x1, r.y1} {}
    NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) override
    {
        const NVIGeomRect s = scene.getGeomRect();
        if (const NVStatus status = mask.reset(static_cast<std::uint32_t>(s.y1 - s.y0 + 1)); status != NV_SUCCESS) {
            return status;
        }
        for (std::int32_t y = std::max(s.y0, m_rect.y0); y <= std::min(s.y1, m_rect.y1); ++y) {
            NVIRunListBuilder builder;
            builder.appendRun(m_rect.x0 - s.x0, m_rect.x1 - s.x0);
            mask.setRow(static_cast<std::uint32_t>(y - s.y0), builder.makeRunList());
        }
        return NV_SUCCESS;
    }

private:
    NVIGeomRect m_rect;
};

// A mask source whose every mask fails with a read error.
class FailingMaskSource : public test::TestMaskSource {
public:
    NVStatus getSceneMask(const NVIScene&, NVIRunMask&) override { return PYRION_READ_ERROR; }
};

} // namespace Norvane::test
