/*
 * Converts between a subblock's band, row and column and its place in the stored order. The
 * constructor derives band sizes and per-level counts; positionOf counts from them what comes
 * earlier; subblockAt goes the other way by searching over positionOf. It also remembers the last
 * row found, so calls on one object from several threads need a lock.
 */
#include "pyrion/coding/OrderingPipe.h"

#include <algorithm>

namespace Norvane {

OrderingPipe::OrderingPipe(std::uint16_t subblockSize, std::uint8_t levels, std::uint32_t height, std::uint32_t width)
    : Ordering(subblockSize, levels, height, width), m_bands(4u * levels + 1), m_step(levels + 1u, 0)
{
    const std::int64_t s = subblockSize == 0 ? 1 : subblockSize;
    std::int64_t w = width;
    std::int64_t h = height;
    std::vector<std::int64_t> widths(m_bands.size());
    // The finest level comes first and has the highest band numbers. Odd sizes give the extra
    // sample to the low side: 5 splits into 3 and 2.
    for (std::uint32_t g = levels; g >= 1; --g) {
        widths[4 * g] = w / 2;
        m_bands[4 * g].height = h / 2;
        widths[4 * g - 1] = (w + 1) / 2;
        m_bands[4 * g - 1].height = h / 2;
        widths[4 * g - 2] = w / 2;
        m_bands[4 * g - 2].height = (h + 1) / 2;
        widths[4 * g - 3] = (w + 1) / 2;
        m_bands[4 * g - 3].height = (h + 1) / 2;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    widths[0] = w;
    m_bands[0].height = h;
    std::int64_t partial = 0;
    for (std::size_t b = 0; b < m_bands.size(); ++b) {
        Band& band = m_bands[b];
        band.columns = (widths[b] + s - 1) / s;
        band.rows = (band.height + s - 1) / s;
        // A height of 5 with s = 2 gives 3 rows, 2 of them full; the third goes to the partial
        // rows at the end.
        band.fullRows = band.height / s;
        m_fullTotal += band.columns * band.fullRows;
        band.partialOffset = partial;
        if (band.height % s != 0) {
            partial += band.columns;
        }
        m_total += static_cast<std::uint64_t>(band.columns * band.rows);
    }
    for (std::uint32_t j = 1; j <= levels; ++j) {
        m_step[j] = cols(4 * j - 3) + cols(4 * j - 2) + cols(4 * j - 1) + cols(4 * j) + (j == 1 ? cols(0) : 0);
    }
}

std::uint64_t OrderingPipe::positionOf(std::uint32_t a, std::uint32_t rowIndex, std::uint32_t column) const
{
    const std::int64_t s = m_subblockSize == 0 ? 1 : m_subblockSize;
    const std::int64_t d = rowIndex;
    const std::int64_t c = column;
    if (m_levels == 0) {
        return static_cast<std::uint64_t>(d * cols(0) + c);
    }
    if (d >= m_bands[a].fullRows) {
        return static_cast<std::uint64_t>(m_fullTotal + m_bands[a].partialOffset + c);
    }
    // i is the level, 1 being the coarsest, and g the place within it: band 7 gives i = 2 and g =
    // 3.
    const std::uint32_t i = a == 0 ? 1 : (a + 3) / 4;
    const std::uint32_t g = a + 4 - 4 * i;
    std::int64_t p = c + d * step(i);
    if (i == 1 && g > 0) {
        p += cols(0);
    }
    if (g > 1) {
        p += cols(4 * i - 3);
    }
    if (g > 2) {
        p += cols(4 * i - 2);
    }
    if (g > 3) {
        p += cols(4 * i - 1);
    }
    // For LH and HH, r moves one row on while the low band has one, as a high row also depends on
    // the low row after it.
    std::int64_t r = (d + 1) * s - 1;
    if (g >= 3 && (d + 1) * s < m_bands[a - 2].height) {
        r = (d + 1) * s;
    }
    const std::int64_t start = r;
    // Adds the row steps of finer levels that come first. For 16 x 16 samples, two levels and s =
    // 2, band 0 row 0 has r = min(5, 8) = 5, so 5 / 2 = 2 steps of 16 subblocks precede it:
    // position 32.
    for (std::uint32_t j = i + 1; j <= m_levels; ++j) {
        r = std::min(2 * r + 3, lowH(j));
        p += step(j) * (r / s);
        if (r % s == 0 && (r < lowH(j) || hiH(j) < lowH(j))) {
            p -= cols(4 * j - 1) + cols(4 * j);
        }
    }
    r = start;
    // Adds the steps of coarser levels already done. In the same example, band 5 row 2 has p = 32
    // and r goes from 5 to 1: one step of 10 less its 4 LH and HH subblocks, which are still to
    // come, gives 38.
    for (std::uint32_t j = i - 1; j >= 1 && r >= 3; --j) {
        r = (r - 3) >> 1;
        p += step(j) * ((r + 1) / s);
        if ((r + 1) % s == 0) {
            p -= cols(4 * j - 1) + cols(4 * j);
        }
    }
    return static_cast<std::uint64_t>(p);
}

bool OrderingPipe::subblockAt(std::uint64_t position, std::uint32_t& band, std::uint32_t& row, std::uint32_t& column)
{
    if (position >= m_total) {
        return false;
    }
    // Consecutive positions mostly stay in the row found last.
    if (m_cached && position >= m_cachedStart &&
        position < m_cachedStart + static_cast<std::uint64_t>(cols(m_cachedBand))) {
        band = m_cachedBand;
        row = m_cachedRow;
        column = static_cast<std::uint32_t>(position - m_cachedStart);
        return true;
    }
    // Every band row is a run of positions and a band's rows start at
    // increasing positions: find, per band, the last row starting at or
    // before the position.
    for (std::uint32_t a = 0; a < m_bands.size(); ++a) {
        const Band& b = m_bands[a];
        if (b.columns == 0 || b.rows == 0) {
            continue;
        }
        std::int64_t lo = 0;
        std::int64_t hi = b.rows - 1;
        if (positionOf(a, 0, 0) > position) {
            continue;
        }
        while (lo < hi) {
            // Rounds up, so that lo = mid makes progress when hi is lo + 1.
            const std::int64_t mid = (lo + hi + 1) / 2;
            if (positionOf(a, static_cast<std::uint32_t>(mid), 0) <= position) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        const std::uint64_t start = positionOf(a, static_cast<std::uint32_t>(lo), 0);
        if (position < start + static_cast<std::uint64_t>(b.columns)) {
            m_cached = true;
            m_cachedBand = a;
            m_cachedRow = static_cast<std::uint32_t>(lo);
            m_cachedStart = start;
            band = a;
            row = m_cachedRow;
            column = static_cast<std::uint32_t>(position - start);
            return true;
        }
    }
    return false;
}

} // namespace Norvane
