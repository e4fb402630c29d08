/*
 * Splits image planes into wavelet bands by integer lifting, with no loss. qv3ForwardTransform
 * runs transformLevel once per level on each plane; the clipped low quadrant of one level is the
 * input of the next, and the last one becomes band 0. Rows go through qv3Forward53Line, columns
 * through the same two lifting steps on whole rows. qv3RangeHeadroom looks at no samples: it
 * widens a value range level by level to see how long it fits a window such as qv3ValueWindow
 * gives.
 */
#include "QV3ForwardWavelet.h"

#include <algorithm>
#include <atomic>
#include <new>

#include <tbb/parallel_for.h>

#include "PyrionStatus.h"

namespace Norvane {

namespace {

// Halves with ties to even: 1 is added only when s and s >> 1 are both odd. s = 3 gives 1 + 1 = 2,
// s = 5 gives 2, s = -1 gives -1 + 1 = 0.
inline std::int64_t rne2(std::int64_t s) { return (s >> 1) + (s & (s >> 1) & 1); }
// Quarters with ties to even: a remainder of 3 rounds up, a remainder of 2 only when the quotient
// is odd. s = 2 gives 0, s = 3 gives 1, s = 6 gives 2.
inline std::int64_t rne4(std::int64_t s) { return (s >> 2) + ((s | (s >> 2)) & (s >> 1) & 1); }

inline std::int32_t mirror(std::int32_t pos, std::int32_t n)
{
    // With one sample the reflection below would swing between 1 and -1 without end.
    if (n == 1) {
        return 0;
    }
    while (pos < 0 || pos >= n) {
        // Keeps the parity of pos, so an odd position stays odd: -1 becomes 1, n becomes n - 2.
        pos = pos < 0 ? -pos : 2 * (n - 1) - pos;
    }
    return pos;
}

// Bound step of the headroom count: the range one level of lifting can
// reach from [a, b].
void boundStep(std::int64_t& a, std::int64_t& b)
{
    // Each end moves out by about a quarter of the span: 0..255 has s = 127 and t = 128, so both
    // ends move by 129 / 2 = 64, giving -64..319.
    const std::int64_t s = (a + b) / 2;
    const std::int64_t t = a + b - s;
    const std::int64_t big = std::max(s, t);
    const std::int64_t small = std::min(s, t);
    a -= (1 + big - a) / 2;
    b += (b - small + 1) / 2;
}

} // namespace

// in must not overlap low or high: the second loop still reads samples after high is written.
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
    // The clamp keeps both ends within 0x3FFFFFF of zero. For 0..255, m is 128 and the window
    // -33554304..33554559.
    m = std::clamp<std::int64_t>(m, -0x1FFFFFF, 0x2000000);
    low = static_cast<std::int32_t>(m - 0x2000000);
    high = static_cast<std::int32_t>(m + 0x1FFFFFF);
}

std::uint8_t qv3RangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high)
{
    // A constant range never widens in boundStep, so the loop below would not end for it.
    if (b <= a && a >= low && b <= high) {
        return 206;
    }
    int count = -1;
    if (a < low) {
        return 255;
    }
    std::int64_t lo = a;
    std::int64_t hi = b;
    // Two steps per level, for rows and columns. count ends as the number of levels after which
    // the range still fits: 0..255 in its own window gives 15, as the span grows about 2.25 times
    // per level. If b starts above high, count stays -1 and returns as 255.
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

namespace {

// One level of one plane, in place on the w x h samples: rows first, then
// the vertical lifting steps on whole rows; the four quadrants go to their
// bands and the clipped low band becomes the next level's input.
void transformLevel(std::vector<std::int32_t>& samples, std::int32_t w, std::int32_t h, std::int32_t windowLow,
                    std::int32_t windowHigh, std::vector<std::int32_t>& residual, std::vector<std::int32_t>& hl,
                    std::vector<std::int32_t>& lh, std::vector<std::int32_t>& hh, std::vector<std::int32_t>& next)
{
    const std::int32_t lw = (w + 1) / 2;
    const std::int32_t hw = w / 2;
    const std::int32_t lhRows = (h + 1) / 2;
    const std::int32_t hhRows = h / 2;
    std::vector<std::int32_t> line(static_cast<std::size_t>(w));
    auto row = [&](std::int32_t y) { return samples.data() + static_cast<std::size_t>(y) * w; };
    for (std::int32_t y = 0; y < h; ++y) {
        std::copy(row(y), row(y) + w, line.begin());
        qv3Forward53Line(line.data(), w, row(y), row(y) + lw);
    }
    // A single row would be its own mirrored neighbour and get changed; it must pass through as it
    // is.
    if (h > 1) {
        // Odd rows read only untouched even rows, and the next loop updates even rows from
        // finished odd ones, so this order allows working in place.
        for (std::int32_t m = 0; m < hhRows; ++m) {
            std::int32_t* odd = row(2 * m + 1);
            const std::int32_t* above = row(2 * m);
            const std::int32_t* below = row(mirror(2 * m + 2, h));
            for (std::int32_t x = 0; x < w; ++x) {
                odd[x] = static_cast<std::int32_t>(odd[x] - rne2(std::int64_t{above[x]} + below[x]));
            }
        }
        for (std::int32_t m = 0; m < lhRows; ++m) {
            std::int32_t* even = row(2 * m);
            const std::int32_t* highAbove = row(mirror(2 * m - 1, h));
            const std::int32_t* highBelow = row(mirror(2 * m + 1, h));
            for (std::int32_t x = 0; x < w; ++x) {
                even[x] = static_cast<std::int32_t>(even[x] + rne4(std::int64_t{highAbove[x]} + highBelow[x]));
            }
        }
    }
    // Only next is sized here; the four bands must already have the sizes of their quadrants.
    next.resize(static_cast<std::size_t>(lw) * lhRows);
    for (std::int32_t m = 0; m < lhRows; ++m) {
        const std::int32_t* even = row(2 * m);
        for (std::int32_t x = 0; x < lw; ++x) {
            const std::int32_t value = even[x];
            // With windowHigh 100, a value of 107 splits into 100 for the next level and a
            // residual of 7.
            const std::int32_t clipped = std::clamp(value, windowLow, windowHigh);
            next[static_cast<std::size_t>(m) * lw + x] = clipped;
            residual[static_cast<std::size_t>(m) * lw + x] = value - clipped;
        }
        std::copy(even + lw, even + w, hl.begin() + static_cast<std::ptrdiff_t>(m) * hw);
    }
    for (std::int32_t m = 0; m < hhRows; ++m) {
        const std::int32_t* odd = row(2 * m + 1);
        std::copy(odd, odd + lw, lh.begin() + static_cast<std::ptrdiff_t>(m) * lw);
        std::copy(odd + lw, odd + w, hh.begin() + static_cast<std::ptrdiff_t>(m) * hw);
    }
}

} // namespace

NVStatus qv3ForwardTransform(const QV3ImageInfo& info, std::vector<std::vector<std::int32_t>>&& planes,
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
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The planes are independent: each is transformed (and its samples
    // released) on its own task.
    std::atomic<bool> failed{false};
    // Each task touches only index p of every band, so no lock is needed; an allocation failure
    // becomes a flag inside the task.
    tbb::parallel_for(std::size_t{0}, static_cast<std::size_t>(info.planeCount), [&](std::size_t p) {
        try {
            for (std::uint32_t k = 0; k < info.bandCount; ++k) {
                const QV3BandInfo& band = info.band(k);
                bands[k][p].assign(static_cast<std::size_t>(band.width) * static_cast<std::size_t>(band.height), 0);
            }
            std::vector<std::int32_t> current = std::move(planes[p]);
            std::vector<std::int32_t> next;
            std::int32_t w = info.width;
            std::int32_t h = info.height;
            for (std::uint8_t level = 0; level < info.levels; ++level) {
                // Finer levels take higher band numbers: with three levels, level 0 fills bands 9
                // to 12 and level 2 fills bands 1 to 4.
                const std::uint32_t group = static_cast<std::uint32_t>(info.levels - level);
                transformLevel(current, w, h, windowLow, windowHigh, bands[4 * group - 3][p], bands[4 * group - 2][p],
                               bands[4 * group - 1][p], bands[4 * group][p], next);
                current.swap(next);
                next.clear();
                next.shrink_to_fit();
                w = (w + 1) / 2;
                h = (h + 1) / 2;
            }
            // With zero levels this is the plane itself, unclipped.
            bands[0][p] = std::move(current);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    planes.clear();
    if (failed) {
        bands.clear();
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
