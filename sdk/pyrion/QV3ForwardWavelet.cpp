#include "QV3ForwardWavelet.h"

#include <algorithm>
#include <new>

#include "PyrionStatus.h"

namespace Norvane {

namespace {

inline std::int64_t rne2(std::int64_t s) { return (s >> 1) + (s & (s >> 1) & 1); }
inline std::int64_t rne4(std::int64_t s) { return (s >> 2) + ((s | (s >> 2)) & (s >> 1) & 1); }

inline std::int32_t mirror(std::int32_t pos, std::int32_t n)
{
    if (n == 1) {
        return 0;
    }
    while (pos < 0 || pos >= n) {
        pos = pos < 0 ? -pos : 2 * (n - 1) - pos;
    }
    return pos;
}

// Bound step of the headroom count: the range one level of lifting can
// reach from [a, b].
void boundStep(std::int64_t& a, std::int64_t& b)
{
    const std::int64_t s = (a + b) / 2;
    const std::int64_t t = a + b - s;
    const std::int64_t big = std::max(s, t);
    const std::int64_t small = std::min(s, t);
    a -= (1 + big - a) / 2;
    b += (b - small + 1) / 2;
}

} // namespace

void qv3Forward53Line(const std::int32_t* in, std::int32_t n, std::int32_t* low, std::int32_t* high)
{
    if (n <= 0) {
        return;
    }
    if (n == 1) {
        low[0] = in[0];
        return;
    }
    const std::int32_t nHigh = n / 2;
    for (std::int32_t i = 0; i < nHigh; ++i) {
        const std::int32_t p = 2 * i + 1;
        high[i] = static_cast<std::int32_t>(in[p] - rne2(std::int64_t{in[p - 1]} + in[mirror(p + 1, n)]));
    }
    // The high coefficient at odd position p, mirrored at the edges.
    auto h = [&](std::int32_t p) -> std::int64_t { return high[mirror(p, n) / 2]; };
    const std::int32_t nLow = (n + 1) / 2;
    for (std::int32_t i = 0; i < nLow; ++i) {
        low[i] = static_cast<std::int32_t>(in[2 * i] + rne4(h(2 * i - 1) + h(2 * i + 1)));
    }
}

void qv3ValueWindow(std::int32_t valueMinimum, std::int32_t valueMaximum, std::int32_t& low, std::int32_t& high)
{
    std::int64_t m = (std::int64_t{valueMinimum} + valueMaximum + 1) / 2;
    m = std::clamp<std::int64_t>(m, -0x1FFFFFF, 0x2000000);
    low = static_cast<std::int32_t>(m - 0x2000000);
    high = static_cast<std::int32_t>(m + 0x1FFFFFF);
}

std::uint8_t qv3RangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high)
{
    if (b <= a && a >= low && b <= high) {
        return 206;
    }
    int count = -1;
    if (a < low) {
        return 255;
    }
    std::int64_t lo = a;
    std::int64_t hi = b;
    while (hi <= high) {
        ++count;
        boundStep(lo, hi);
        boundStep(lo, hi);
        if (lo < low) {
            break;
        }
    }
    return static_cast<std::uint8_t>(count);
}

NVStatus qv3ForwardTransform(const QV3ImageInfo& info, const std::vector<std::vector<std::int32_t>>& planes,
                             std::int32_t windowLow, std::int32_t windowHigh, std::vector<QV3BandPlanes>& bands)
{
    const std::size_t area = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
    if (info.bands == nullptr || info.width <= 0 || info.height <= 0 || planes.size() != info.planeCount ||
        info.bandCount != 4u * info.levels + 1u) {
        return PYRION_BAD_ARGUMENT;
    }
    for (const auto& plane : planes) {
        if (plane.size() != area) {
            return PYRION_BAD_ARGUMENT;
        }
    }
    try {
        bands.assign(info.bandCount, QV3BandPlanes(info.planeCount));
        for (std::uint32_t k = 0; k < info.bandCount; ++k) {
            const QV3BandInfo& band = info.band(k);
            for (auto& plane : bands[k]) {
                plane.assign(static_cast<std::size_t>(band.width) * static_cast<std::size_t>(band.height), 0);
            }
        }
        std::vector<std::int32_t> current;
        std::vector<std::int32_t> lowLine;
        std::vector<std::int32_t> highLine;
        std::vector<std::int32_t> column;
        std::vector<std::int32_t> rows;
        for (std::uint16_t p = 0; p < info.planeCount; ++p) {
            current = planes[p];
            std::int32_t w = info.width;
            std::int32_t h = info.height;
            if (info.levels == 0) {
                bands[0][p] = current;
            }
            for (std::uint8_t level = 0; level < info.levels; ++level) {
                const std::int32_t lw = (w + 1) / 2;
                const std::int32_t hw = w / 2;
                const std::int32_t lh = (h + 1) / 2;
                const std::int32_t hh = h / 2;
                // Rows first: each row becomes its low half then its high half.
                rows.assign(static_cast<std::size_t>(w) * h, 0);
                lowLine.resize(static_cast<std::size_t>(std::max(w, h)));
                highLine.resize(static_cast<std::size_t>(std::max(w, h)));
                for (std::int32_t y = 0; y < h; ++y) {
                    std::int32_t* out = rows.data() + static_cast<std::size_t>(y) * w;
                    qv3Forward53Line(current.data() + static_cast<std::size_t>(y) * w, w, out, out + lw);
                }
                column.resize(static_cast<std::size_t>(h));
                const std::uint32_t group = static_cast<std::uint32_t>(info.levels - level);
                auto& residual = bands[4 * group - 3][p];
                auto& hl = bands[4 * group - 2][p];
                auto& lhBand = bands[4 * group - 1][p];
                auto& hhBand = bands[4 * group][p];
                std::vector<std::int32_t> next(static_cast<std::size_t>(lw) * lh);
                for (std::int32_t x = 0; x < w; ++x) {
                    for (std::int32_t y = 0; y < h; ++y) {
                        column[y] = rows[static_cast<std::size_t>(y) * w + x];
                    }
                    qv3Forward53Line(column.data(), h, lowLine.data(), highLine.data());
                    for (std::int32_t m = 0; m < lh; ++m) {
                        if (x < lw) {
                            const std::int32_t value = lowLine[m];
                            const std::int32_t clipped = std::clamp(value, windowLow, windowHigh);
                            next[static_cast<std::size_t>(m) * lw + x] = clipped;
                            residual[static_cast<std::size_t>(m) * lw + x] = value - clipped;
                        } else {
                            hl[static_cast<std::size_t>(m) * hw + (x - lw)] = lowLine[m];
                        }
                    }
                    for (std::int32_t m = 0; m < hh; ++m) {
                        if (x < lw) {
                            lhBand[static_cast<std::size_t>(m) * lw + x] = highLine[m];
                        } else {
                            hhBand[static_cast<std::size_t>(m) * hw + (x - lw)] = highLine[m];
                        }
                    }
                }
                if (group == 1) {
                    bands[0][p] = next;
                }
                current.swap(next);
                w = lw;
                h = lh;
            }
        }
    } catch (const std::bad_alloc&) {
        bands.clear();
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
