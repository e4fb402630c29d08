#pragma once
// Which subblocks of each band a region of interest covers, and which of
// their coefficients. The region is given on the image at some level and
// carried down the wavelet decomposition: each level's four bands get the
// samples whose filters reach into it, and the next level goes on from the
// low-pass band.
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIRunMask.h"
#include "foundation/NVStatus.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class NVIMaskSource;

class QV3SubblockLocator {
public:
    explicit QV3SubblockLocator(const QV3ImageInfo& info);
    virtual ~QV3SubblockLocator() = default;

    virtual bool intersects(std::uint32_t band, std::uint32_t subblock) const = 0;
    virtual bool isPartial(std::uint32_t band, std::uint32_t subblock) const = 0;
    virtual float coverage(std::uint32_t band, std::uint32_t subblock) const = 0;
    // Zeroes every coefficient the region leaves out. Rows: one pointer per
    // plane to the subblock's coefficients, row stride the subblock size.
    virtual NVStatus maskSamples(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* rows,
                                 std::uint32_t planes) const = 0;
    // Copies the covered coefficients from the source rows into the
    // destination rows. Regions are (x0, x1, y0, y1) in subblock coordinates.
    virtual NVStatus copyCovered(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* destination,
                                 const std::int32_t destinationRegion[4], const std::int32_t* const* source,
                                 const std::int32_t sourceRegion[4], std::uint32_t planes) const = 0;

    bool isBandInLevelRange(std::uint32_t band) const;
    const QV3Rect& getBounds() const { return m_bounds; }
    std::uint8_t getStartLevel() const { return m_startLevel; }
    std::uint8_t getEndLevel() const { return m_endLevel; }

protected:
    // The region at level a as the bounds' frame and the levels raised by the
    // description's region level; 2009 when they do not fit.
    NVStatus resolveLevels(std::uint8_t a, std::uint8_t b, QV3Rect& region);

    const QV3ImageInfo& m_info;
    QV3Rect m_bounds;
    std::uint8_t m_startLevel = 0;
    std::uint8_t m_endLevel = 0;
};

class QV3SubblockRectLocator : public QV3SubblockLocator {
public:
    explicit QV3SubblockRectLocator(const QV3ImageInfo& info) : QV3SubblockLocator(info) {}

    // The rectangle (inclusive, at level a, relative to the region) located
    // for levels a to b. 2009 for a negative or out-of-region rectangle or
    // levels beyond the description's; 2012 out of memory.
    NVStatus locate(const QV3Rect& rect, std::uint8_t a, std::uint8_t b);

    bool intersects(std::uint32_t band, std::uint32_t subblock) const override;
    bool isPartial(std::uint32_t band, std::uint32_t subblock) const override;
    float coverage(std::uint32_t band, std::uint32_t subblock) const override;
    NVStatus maskSamples(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* rows,
                         std::uint32_t planes) const override;
    NVStatus copyCovered(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* destination,
                         const std::int32_t destinationRegion[4], const std::int32_t* const* source,
                         const std::int32_t sourceRegion[4], std::uint32_t planes) const override;

    // The located rectangle of a band (band coordinates; empty when none).
    QV3Rect bandRect(std::uint32_t band) const;

private:
    std::unique_ptr<QV3Rect[]> m_rects;
};

class QV3SubblockMaskLocator : public QV3SubblockLocator {
public:
    explicit QV3SubblockMaskLocator(const QV3ImageInfo& info) : QV3SubblockLocator(info) {}

    // The mask that the source gives for the whole image at level a,
    // located for levels a to b; the source's failure is returned.
    NVStatus locate(NVIMaskSource& source, std::uint8_t a, std::uint8_t b);

    bool intersects(std::uint32_t band, std::uint32_t subblock) const override;
    bool isPartial(std::uint32_t band, std::uint32_t subblock) const override;
    float coverage(std::uint32_t band, std::uint32_t subblock) const override;
    NVStatus maskSamples(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* rows,
                         std::uint32_t planes) const override;
    NVStatus copyCovered(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* destination,
                         const std::int32_t destinationRegion[4], const std::int32_t* const* source,
                         const std::int32_t sourceRegion[4], std::uint32_t planes) const override;

    const NVIRunMask* bandMask(std::uint32_t band) const;

private:
    struct BandMask {
        NVIRunMask mask;
        QV3Rect bounds;
    };
    bool overlapsBounds(std::uint32_t band, const QV3Rect& r) const;

    std::unique_ptr<BandMask[]> m_masks;
};

// The pixel mask of the whole image carried to every band of the
// description, for the masked offset of the encoder: each level's four bands
// merge the rows of the level's mask in pairs and halve its runs, and the
// level's low-pass band feeds the next coarser level; band 0 gets the last.
// NV_OUT_OF_MEMORY (8) when a mask cannot be built.
NVStatus qv3HalveMaskToBands(const NVIRunMask& scene, const QV3ImageInfo& info, std::vector<NVIRunMask>& bands);

} // namespace Norvane
