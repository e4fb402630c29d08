#pragma once
// The orders in which the plane data stores subblocks. Pipeline order is the
// order in which a top-to-bottom forward transform completes subblock rows:
// within one row step of a level band 0, residual, HL, LH and HH, the levels
// interleaved as their rows complete, and the partial last rows of all bands
// at the end in band order.
#include <cstdint>
#include <vector>

namespace Norvane {

class QV3ImageInfo;

class Ordering {
public:
    Ordering(std::uint16_t subblockSize, std::uint8_t levels, std::uint32_t height, std::uint32_t width)
        : m_subblockSize(subblockSize), m_levels(levels), m_height(height), m_width(width)
    {
    }
    virtual ~Ordering() = default;
    virtual std::uint64_t positionOf(std::uint32_t band, std::uint32_t row, std::uint32_t column) const = 0;
    // False for a position beyond the last subblock.
    virtual bool subblockAt(std::uint64_t position, std::uint32_t& band, std::uint32_t& row,
                            std::uint32_t& column) = 0;

protected:
    std::uint16_t m_subblockSize;
    std::uint8_t m_levels;
    std::uint32_t m_height;
    std::uint32_t m_width;
};

class OrderingPipe : public Ordering {
public:
    // The band sizes follow the image description's halving rule.
    OrderingPipe(std::uint16_t subblockSize, std::uint8_t levels, std::uint32_t height, std::uint32_t width);

    std::uint64_t positionOf(std::uint32_t band, std::uint32_t row, std::uint32_t column) const override;
    bool subblockAt(std::uint64_t position, std::uint32_t& band, std::uint32_t& row, std::uint32_t& column) override;
    std::uint64_t total() const { return m_total; }

private:
    struct Band {
        std::int64_t height = 0;
        std::int64_t columns = 0;
        std::int64_t rows = 0;
        std::int64_t fullRows = 0;
        std::int64_t partialOffset = 0;
    };
    std::int64_t cols(std::uint32_t band) const { return m_bands[band].columns; }
    std::int64_t step(std::uint32_t level) const { return m_step[level]; }
    std::int64_t lowH(std::uint32_t level) const { return m_bands[4 * level - 3].height; }
    std::int64_t hiH(std::uint32_t level) const { return m_bands[4 * level - 1].height; }

    std::vector<Band> m_bands;
    std::vector<std::int64_t> m_step; // indexed by level 1..n
    std::int64_t m_fullTotal = 0;
    std::uint64_t m_total = 0;
    // The row found last: its band, row and first position.
    bool m_cached = false;
    std::uint32_t m_cachedBand = 0;
    std::uint32_t m_cachedRow = 0;
    std::uint64_t m_cachedStart = 0;
};

} // namespace Norvane
