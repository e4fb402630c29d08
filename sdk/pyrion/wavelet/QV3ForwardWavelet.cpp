/*
 * Splits an image plane into wavelet bands while rows arrive from the top, so a level holds one
 * input row and four filtered rows instead of the whole picture. The caller runs init, then fills
 * imageRow and calls pushImageRow for each row, and calls finish once at the end. A level filters
 * its row sideways, lifts it against stored neighbours, then sends high rows to the sink and the
 * clipped low half to the next level's input. Free functions transform a single line and work out
 * how far a value range may grow.
 */
#include "pyrion/wavelet/QV3ForwardWavelet.h"

#include <algorithm>
#include <new>
#include <utility>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/wavelet/QV3Lifting.h"

namespace Norvane {

namespace {

// Bound step of the headroom count: the range one level of lifting can
// reach from [a, b].
void boundStep(std::int64_t& a, std::int64_t& b)
{
    // The sum is split into halves that differ by at most one; max and min order them, since a
    // negative sum truncates towards zero. From 0..255 the halves are 127 and 128, both ends move
    // by 129 / 2 = 64, and the result is -64..319.
    const std::int64_t s = (a + b) / 2;
    const std::int64_t t = a + b - s;
    const std::int64_t big = std::max(s, t);
    const std::int64_t small = std::min(s, t);
    a -= (1 + big - a) / 2;
    b += (b - small + 1) / 2;
}

} // namespace

// All of high is computed before low, because a low sample reads the high samples on both sides. n
// = 5 gives three low and two high samples, the last low one using high[1] twice. With n = 1 high
// is left untouched.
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
        high[i] = static_cast<std::int32_t>(in[p] - qv3Rne2(std::int64_t{in[p - 1]} + in[qv3Mirror(p + 1, n)]));
    }
    // The high coefficient at odd position p, mirrored at the edges.
    auto h = [&](std::int32_t p) -> std::int64_t { return high[qv3Mirror(p, n) / 2]; };
    const std::int32_t nLow = (n + 1) / 2;
    for (std::int32_t i = 0; i < nLow; ++i) {
        low[i] = static_cast<std::int32_t>(in[2 * i] + qv3Rne4(h(2 * i - 1) + h(2 * i + 1)));
    }
}

void qv3ValueWindow(std::int32_t valueMinimum, std::int32_t valueMaximum, std::int32_t& low, std::int32_t& high)
{
    // Summed in 64 bits so that extreme limits can't overflow. The window spans 2^26 values around
    // the middle, and the clamp keeps both ends within +-0x3FFFFFF. For 0..255 the middle is 128
    // and the window -33554304..33554559.
    std::int64_t m = (std::int64_t{valueMinimum} + valueMaximum + 1) / 2;
    m = std::clamp<std::int64_t>(m, -0x1FFFFFF, 0x2000000);
    low = static_cast<std::int32_t>(m - 0x2000000);
    high = static_cast<std::int32_t>(m + 0x1FFFFFF);
}

std::uint8_t qv3RangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high)
{
    // boundStep leaves equal bounds unchanged, so without this exit a single value inside the
    // window would loop forever.
    if (b <= a && a >= low && b <= high) {
        return 206;
    }
    // Starting at -1 makes a range whose b already exceeds high return 255, the same as one with a
    // below low.
    int count = -1;
    if (a < low) {
        return 255;
    }
    std::int64_t lo = a;
    std::int64_t hi = b;
    // Counts the pairs of steps after which both bounds still fit. For 0..255 in a window of
    // -1000..1000 the pairs give -160..415, then -520..775, then a low bound of -1330, so the
    // result is 2.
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

NVStatus FPipeSeg::allocate(std::int32_t width)
{
    if (width <= 0) {
        return PYRION_BAD_ARGUMENT;
    }
    m_width = width;
    m_rows = 0;
    const std::size_t n = static_cast<std::size_t>(width);
    try {
        m_input.assign(n, 0);
        m_storage.assign(4 * n, 0);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // Four rows share one block, and swapPairs exchanges these pointers rather than samples.
    m_a0 = m_storage.data();
    m_a1 = m_a0 + n;
    m_b0 = m_a1 + n;
    m_b1 = m_b0 + n;
    return NV_SUCCESS;
}

void FPipeSeg::horizontal(std::int32_t* target) const
{
    const std::int32_t* x = m_input.data();
    const std::int32_t n = m_width;
    if (n == 1) {
        target[0] = x[0];
        return;
    }
    const std::int32_t lowCount = (n + 1) / 2;
    const std::int32_t highCount = n / 2;
    std::int32_t* high = target + lowCount;
    // Interior first, then the right edge mirrored onto x[n - 2].
    const std::int32_t inner = (n - 1) / 2;
    for (std::int32_t i = 0; i < inner; ++i) {
        high[i] = static_cast<std::int32_t>(x[2 * i + 1] - qv3Rne2(std::int64_t{x[2 * i]} + x[2 * i + 2]));
    }
    // Only an even width has a last odd sample without a right neighbour: n = 6 has three high
    // samples, two of them interior.
    if (highCount > inner) {
        const std::int32_t i = highCount - 1;
        high[i] = static_cast<std::int32_t>(x[2 * i + 1] - qv3Rne2(std::int64_t{x[2 * i]} + x[2 * i]));
    }
    target[0] = static_cast<std::int32_t>(x[0] + qv3Rne4(std::int64_t{high[0]} + high[0]));
    for (std::int32_t i = 1; i < highCount; ++i) {
        target[i] = static_cast<std::int32_t>(x[2 * i] + qv3Rne4(std::int64_t{high[i - 1]} + high[i]));
    }
    if (lowCount > highCount) {
        const std::int32_t i = lowCount - 1;
        target[i] = static_cast<std::int32_t>(x[2 * i] + qv3Rne4(std::int64_t{high[i - 1]} + high[i - 1]));
    }
}

void FPipeSeg::swapPairs()
{
    std::swap(m_a0, m_b0);
    std::swap(m_a1, m_b1);
}

// Works in place: the odd row in m_b0 becomes the high row, then the even row in m_a1 becomes the
// low row. The order matters because the low row needs the finished high row.
void FPipeSeg::vertical(const std::int32_t* even, const std::int32_t* highAbove)
{
    std::int32_t* odd = m_b0;
    std::int32_t* low = m_a1;
    for (std::int32_t x = 0; x < m_width; ++x) {
        odd[x] = static_cast<std::int32_t>(odd[x] - qv3Rne2(std::int64_t{low[x]} + even[x]));
    }
    const std::int32_t* above = highAbove != nullptr ? highAbove : odd;
    for (std::int32_t x = 0; x < m_width; ++x) {
        low[x] = static_cast<std::int32_t>(low[x] + qv3Rne4(std::int64_t{above[x]} + odd[x]));
    }
}

// Output comes with even rows from row 2 on, as an odd row can't be lifted before the even row
// below it is known. Row 4 completes low row 1 and releases high row 0, which was held back for
// that lifting.
FPipeSeg::Output FPipeSeg::step()
{
    Output out;
    const std::uint32_t k = m_rows++;
    if (k == 0) {
        horizontal(m_a1);
    } else if ((k & 1) != 0) {
        horizontal(m_b0);
    } else {
        horizontal(m_b1);
        // The first step mirrors its high row upwards (VH[-1] = VH[0]).
        vertical(m_b1, k == 2 ? nullptr : m_a0);
        // Taken before the swap, these pointers stay valid only until later steps reuse the rows,
        // so the caller must consume them first.
        out.low = m_a1;
        out.high = k >= 4 ? m_a0 : nullptr;
        // A becomes (this step's VH, the even row that the next step lifts).
        swapPairs();
    }
    return out;
}

// Flushes what step held back. Four rows leave high 0, low 1 and high 1; five leave low 2 and high
// 1. It lifts in place without resetting m_rows, so it must run once.
FPipeSeg::Output FPipeSeg::finish()
{
    Output out;
    const std::uint32_t h = m_rows;
    if (h == 0) {
        return out;
    }
    if (h == 1) {
        out.low = m_a1;
    } else if ((h & 1) == 0) {
        // The last odd row's lower neighbour mirrors onto the even row above.
        vertical(m_a1, h == 2 ? nullptr : m_a0);
        out.low = m_a1;
        out.high = h >= 4 ? m_a0 : nullptr;
        out.lastHigh = m_b0;
    } else {
        // The last even row: its high row below mirrors onto the one above.
        for (std::int32_t x = 0; x < m_width; ++x) {
            m_a1[x] = static_cast<std::int32_t>(m_a1[x] + qv3Rne4(std::int64_t{m_a0[x]} + m_a0[x]));
        }
        out.low = m_a1;
        out.lastHigh = m_a0;
    }
    return out;
}

NVStatus FPipeChain::init(std::int32_t width, std::uint8_t levels, std::uint16_t plane, std::int32_t windowLow,
                          std::int32_t windowHigh, QV3BandRowSink& sink)
{
    if (width <= 0 || levels > 62) {
        return PYRION_BAD_ARGUMENT;
    }
    m_width = width;
    m_levelCount = levels;
    m_plane = plane;
    m_windowLow = windowLow;
    m_windowHigh = windowHigh;
    m_sink = &sink;
    try {
        m_levels.resize(levels);
        // Band 0 plus four bands per level, each with its own count of rows written.
        m_bandRows.assign(4u * levels + 1u, 0);
        if (levels == 0) {
            m_direct.assign(static_cast<std::size_t>(width), 0);
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    std::int32_t w = width;
    for (FPipeSeg& level : m_levels) {
        const NVStatus status = level.allocate(w);
        if (status != NV_SUCCESS) {
            return status;
        }
        // The low half rounds up, so a width of 5 continues as 3, then 2.
        w = (w + 1) / 2;
    }
    return NV_SUCCESS;
}

std::int32_t* FPipeChain::imageRow()
{
    return m_levelCount == 0 ? m_direct.data() : m_levels[0].input();
}

void FPipeChain::pushImageRow()
{
    if (m_levelCount == 0) {
        // Without levels the image is band 0 as it is.
        std::int32_t* row = nextBandRow(0);
        std::copy(m_direct.begin(), m_direct.end(), row);
        return;
    }
    handOn(0, m_levels[0].step());
}

void FPipeChain::finish()
{
    // Finest level first: flushing a level may push a last row into the next one, which must have
    // it before finishing itself.
    for (std::uint8_t level = 0; level < m_levelCount; ++level) {
        handOn(level, m_levels[level].finish());
    }
}

std::int32_t* FPipeChain::nextBandRow(std::uint32_t band)
{
    return m_sink->bandRow(band, m_plane, m_bandRows[band]++);
}

void FPipeChain::handOn(std::uint8_t level, const FPipeSeg::Output& out)
{
    // High before low before last high keeps the rows of each band in order, since nextBandRow
    // numbers them by call.
    if (out.high != nullptr) {
        writeHigh(level, out.high);
    }
    if (out.low != nullptr) {
        writeLow(level, out.low);
    }
    if (out.lastHigh != nullptr) {
        writeHigh(level, out.lastHigh);
    }
}

void FPipeChain::writeLow(std::uint8_t level, const std::int32_t* row)
{
    const FPipeSeg& segment = m_levels[level];
    // Groups count from the coarsest level: with three levels the finest has group 3 and bands 9
    // to 12, the coarsest bands 1 to 4.
    const std::uint32_t group = static_cast<std::uint32_t>(m_levelCount - level);
    const std::int32_t lowWidth = segment.lowWidth();
    const std::int32_t highWidth = segment.width() - lowWidth;
    const bool coarsest = level + 1 == m_levelCount;
    // The clipped low row is the next level's input, or band 0 after the
    // coarsest level; what the clip cuts off is the residual.
    std::int32_t* next = coarsest ? nextBandRow(0) : m_levels[level + 1].input();
    // At the coarsest level the band 0 row is still being filled here, so the sink must keep it
    // valid while handing out another band's row. Clipped value plus residual restores the sample
    // exactly.
    std::int32_t* residual = nextBandRow(4 * group - 3);
    for (std::int32_t x = 0; x < lowWidth; ++x) {
        const std::int32_t value = row[x];
        const std::int32_t clipped = std::clamp(value, m_windowLow, m_windowHigh);
        next[x] = clipped;
        residual[x] = value - clipped;
    }
    // Requested even when the high width is 0, so the band's row count still advances.
    std::int32_t* hl = nextBandRow(4 * group - 2);
    if (highWidth > 0) {
        std::copy(row + lowWidth, row + segment.width(), hl);
    }
    if (!coarsest) {
        // Runs after the next level's input is filled; the call recurses down the levels but
        // leaves this level's rows alone.
        handOn(static_cast<std::uint8_t>(level + 1), m_levels[level + 1].step());
    }
}

void FPipeChain::writeHigh(std::uint8_t level, const std::int32_t* row)
{
    const FPipeSeg& segment = m_levels[level];
    const std::uint32_t group = static_cast<std::uint32_t>(m_levelCount - level);
    const std::int32_t lowWidth = segment.lowWidth();
    std::int32_t* lh = nextBandRow(4 * group - 1);
    std::copy(row, row + lowWidth, lh);
    std::int32_t* hh = nextBandRow(4 * group);
    if (segment.width() > lowWidth) {
        std::copy(row + lowWidth, row + segment.width(), hh);
    }
}

} // namespace Norvane
