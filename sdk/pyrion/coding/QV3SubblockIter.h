#pragma once
// Iterators over the subblocks of one plane in the order the plane data
// stores them, and the small rectangle functions between resolution levels.
#include <cstdint>
#include <memory>

#include "foundation/NVStatus.h"
#include "pyrion/coding/OrderingPipe.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class QV3SubblockIter {
public:
    static constexpr std::uint32_t kEndNumber = 0xFFFFFFFFu;
    static constexpr std::uint8_t kEndBand = 0xFF;

    virtual ~QV3SubblockIter() = default;
    virtual bool init(const QV3ImageInfo& info) = 0;
    // The first subblock of the order.
    virtual void reset() = 0;
    // k steps forward; the band, or 255 past the last subblock.
    virtual std::uint8_t advance(std::uint64_t count) = 0;
    bool atEnd() const
    {
        return subblockNumber == kEndNumber || plane == 0xFFFF || band == kEndBand || bitplane == 0xFF;
    }

    std::uint32_t subblockNumber = kEndNumber;
    std::uint16_t plane = 0xFFFF;
    std::uint8_t band = kEndBand;
    std::uint8_t bitplane = 0xFF;

protected:
    void setEnd()
    {
        subblockNumber = kEndNumber;
        plane = 0xFFFF;
        band = kEndBand;
        bitplane = 0xFF;
    }
};

// Band order: band 0's subblocks by number, then band 1's, and so on.
template <int Variant>
class SBCPSubblockIter : public QV3SubblockIter {
public:
    bool init(const QV3ImageInfo& info) override
    {
        m_info = &info;
        m_bandCount = info.bandCount;
        return info.bands != nullptr;
    }
    void reset() override
    {
        subblockNumber = 0;
        plane = 0;
        band = 0;
        bitplane = 0;
        skipEmptyBands();
    }
    std::uint8_t advance(std::uint64_t count) override
    {
        while (count > 0 && !atEnd()) {
            const std::uint64_t inBand = bandSubblocks(band) - subblockNumber;
            if (count < inBand) {
                subblockNumber += static_cast<std::uint32_t>(count);
                return band;
            }
            count -= inBand;
            subblockNumber = 0;
            ++band;
            skipEmptyBands();
        }
        return band;
    }

private:
    std::uint64_t bandSubblocks(std::uint32_t k) const
    {
        return std::uint64_t{m_info->band(k).subblockRows} * m_info->band(k).subblockColumns;
    }
    void skipEmptyBands()
    {
        while (band < m_bandCount && bandSubblocks(band) == 0) {
            ++band;
        }
        if (band >= m_bandCount) {
            setEnd();
        }
    }

    const QV3ImageInfo* m_info = nullptr;
    std::uint32_t m_bandCount = 0;
};

// Pipeline order, as the forward transform completes subblock rows.
class PipeSubblockIter : public QV3SubblockIter {
public:
    bool init(const QV3ImageInfo& info) override;
    void reset() override;
    std::uint8_t advance(std::uint64_t count) override;
    std::uint64_t getPosition() const { return m_position; }

private:
    std::uint64_t m_position = 0;
    const QV3ImageInfo* m_info = nullptr;
    std::unique_ptr<OrderingPipe> m_ordering;
};

// 1: pipeline order, 5: band order; null for any other order.
QV3SubblockIter* createSubblockIter(std::uint32_t order);

// The size of an image at a level; 2020 when a negative level overflows.
NVStatus levelSize(std::int32_t width, std::int32_t height, std::int32_t level, std::int32_t& outWidth,
                   std::int32_t& outHeight);
QV3Rect scaleRectToLevel(const QV3Rect& rect, std::int32_t level);
// 1 when the rectangle is not inside the bounds; else 0 and the rectangle
// at the level.
int rectToLevelIfInside(QV3Rect& rect, const QV3Rect& bounds, std::int32_t level);

} // namespace Norvane
