/*
 * Carries a region of interest, given as a rectangle or a run mask, down a wavelet decomposition
 * and answers how much of a subblock it covers. locate first has resolveLevels check the levels,
 * then goes from fine to coarse, filling four bands per level and passing the low-pass result on.
 * intersects, isPartial and coverage read the per-band results that locate stored, so they find no
 * region before a successful locate. qv3HalveMaskToBands stands apart: it halves a whole-image
 * mask with a narrower reach and fills a plain vector.
 */
#include "pyrion/coding/QV3SubblockLocator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

namespace {

// Rectangles have inclusive ends in the order x0, y0, x1, y1, so this one is empty on both axes.
constexpr QV3Rect kEmpty{0, 1, -1, 0};

// Rounds towards minus infinity: -1 gives -1, where plain division gives 0. highRange needs this
// for an axis of one sample, whose limit n - 2 is -1 and must produce an empty range.
std::int32_t floorDiv2(std::int64_t v) { return static_cast<std::int32_t>(v >= 0 ? v / 2 : -((-v + 1) / 2)); }

bool isEmpty(const QV3Rect& r) { return r.x1 < r.x0 || r.y1 < r.y0; }

bool overlaps(const QV3Rect& a, const QV3Rect& b)
{
    // With inclusive ends a shared edge counts: 0..7 and 7..9 meet in sample 7.
    return !isEmpty(a) && !isEmpty(b) && a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

bool inside(const QV3Rect& inner, const QV3Rect& outer)
{
    return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 && inner.y1 <= outer.y1;
}

std::int64_t area(const QV3Rect& r)
{
    // The sides are widened before the multiplication, since their product can exceed 32 bits.
    return isEmpty(r) ? 0 : std::int64_t{r.x1 - r.x0 + 1} * std::int64_t{r.y1 - r.y0 + 1};
}

// The low-pass and high-pass ranges of positions p0..p1 on an axis of n samples.
void lowRange(std::int32_t p0, std::int32_t p1, std::int32_t n, std::int32_t& lo, std::int32_t& hi)
{
    // Low-pass sample i sits at position 2i and reaches from 2i - 1 to 2i + 1. Positions 5 to 8 of
    // 16 give lo = 2 and hi = min(9, 15) / 2 = 4; an odd end of 9 gives hi = 11 / 2 = 5.
    lo = floorDiv2(p0);
    hi = floorDiv2(std::min<std::int64_t>(std::int64_t{p1} + 1 + (p1 & 1), n - 1));
}

void highRange(std::int32_t p0, std::int32_t p1, std::int32_t n, std::int32_t& lo, std::int32_t& hi)
{
    // High-pass sample i sits at 2i + 1 and reaches from 2i - 1 to 2i + 3, hence the extra sample
    // at the low end. Positions 5 to 8 of 16 give lo = 2 - 1 = 1 and hi = min(9, 14) / 2 = 4.
    lo = std::max(floorDiv2(p0) - 1, 0);
    hi = floorDiv2(std::min<std::int64_t>(std::int64_t{p1} + 1 + (p1 & 1), std::int64_t{n} - 2));
}

// One level down: fills the four bands of the group whose HH band is i and
// returns the low-pass rectangle.
QV3Rect carryDown(const QV3Rect& r, std::int32_t w, std::int32_t h, std::uint32_t i, QV3Rect* rects)
{
    // Without this exit the widening would bring an empty region back to life: lowRange turns the
    // x range 0..-1 into 0..0.
    if (isEmpty(r)) {
        rects[i] = rects[i - 1] = rects[i - 2] = rects[i - 3] = kEmpty;
        return kEmpty;
    }
    std::int32_t lx0, lx1, hx0, hx1, ly0, ly1, hy0, hy1;
    lowRange(r.x0, r.x1, w, lx0, lx1);
    highRange(r.x0, r.x1, w, hx0, hx1);
    lowRange(r.y0, r.y1, h, ly0, ly1);
    highRange(r.y0, r.y1, h, hy0, hy1);
    auto make = [](std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
        QV3Rect out{x0, y0, x1, y1};
        return isEmpty(out) ? kEmpty : out;
    };
    // Band i is high-pass on both axes, i - 1 low-pass in x only, i - 2 low-pass in y only and i -
    // 3 low-pass on both. The mask code keeps the same order. i must be at least 4, which leaves
    // band 0 to the caller.
    rects[i] = make(hx0, hx1, hy0, hy1);
    rects[i - 1] = make(lx0, lx1, hy0, hy1);
    rects[i - 2] = make(hx0, hx1, ly0, ly1);
    const QV3Rect low = make(lx0, lx1, ly0, ly1);
    rects[i - 3] = low;
    return low;
}

// The size of the low-pass half, which gets the odd sample: 7 gives 4. The sum is made in 64 bits
// so that the largest 32-bit size does not overflow.
std::int32_t halfUp(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 1) / 2); }

} // namespace

// Keeps a reference to the description, which must outlive the locator. Until locate runs, the
// bounds are the whole image and the level range is 0 to info.levels.
QV3SubblockLocator::QV3SubblockLocator(const QV3ImageInfo& info)
    : m_info(info), m_bounds{0, 0, info.width - 1, info.height - 1}, m_endLevel(info.levels)
{
}

bool QV3SubblockLocator::isBandInLevelRange(std::uint32_t k) const
{
    const std::int32_t n = m_info.levels;
    // Bands 4g - 3 to 4g form group g, group n being the finest; band 0 is group 0. With n = 3,
    // band 12 has s = 0, band 8 has s = 1 and band 0 has s = 3.
    const std::int32_t g = static_cast<std::int32_t>((k + 3) / 4);
    // A group's low-pass band is the image one level coarser, so it counts one level further: with
    // n = 3, band 5 has g = 2 and s = 2. The finest group is excepted, and its band 9 stays at s =
    // 0.
    const std::int32_t c = (k % 4 == 1 && g != n) ? 1 : 0;
    const std::int32_t s = n - g + c;
    if (s < m_startLevel) {
        return false;
    }
    // The end level is exclusive unless it is the last level; that exception lets in band 0, whose
    // s is n.
    return s < m_endLevel || m_endLevel == n;
}

NVStatus QV3SubblockLocator::resolveLevels(std::uint8_t a, std::uint8_t b, QV3Rect& region)
{
    if (m_info.bands == nullptr || a > QV3ImageInfo::kMaxLevels || b > QV3ImageInfo::kMaxLevels) {
        return PYRION_BAD_ARGUMENT;
    }
    if (m_info.getLevelRect(static_cast<std::int8_t>(a), true, true, region) != NV_SUCCESS) {
        return PYRION_BAD_ARGUMENT;
    }
    // Both levels are raised by the region level: a = 1 and b = 3 with a region level of 1 become
    // 2 and 4, which needs at least 4 levels. Equal levels are accepted.
    const std::uint32_t start = std::uint32_t{a} + m_info.regionLevel;
    const std::uint32_t end = std::uint32_t{b} + m_info.regionLevel;
    if (start > m_info.levels || end > m_info.levels || start > end) {
        return PYRION_BAD_ARGUMENT;
    }
    // Stored after the last check, so a refused call keeps the earlier range.
    m_startLevel = static_cast<std::uint8_t>(start);
    m_endLevel = static_cast<std::uint8_t>(end);
    return NV_SUCCESS;
}

// ---- rectangle locator ----

NVStatus QV3SubblockRectLocator::locate(const QV3Rect& rect, std::uint8_t a, std::uint8_t b)
{
    // Dropped first, so that after a failure bandRect gives kEmpty and not the result of an
    // earlier call.
    m_rects.reset();
    if (rect.x0 < 0 || rect.y0 < 0 || isEmpty(rect)) {
        return PYRION_BAD_ARGUMENT;
    }
    QV3Rect region;
    if (const NVStatus status = resolveLevels(a, b, region); status != NV_SUCCESS) {
        return status;
    }
    // The rectangle is relative to the region: with a region starting at x = 100, columns 0 to 9
    // become 100 to 109. The low sides need no test below because x0 and y0 are not negative here.
    const QV3Rect bounds{rect.x0 + region.x0, rect.y0 + region.y0, rect.x1 + region.x0, rect.y1 + region.y0};
    if (bounds.x1 > region.x1 || bounds.y1 > region.y1) {
        return PYRION_BAD_ARGUMENT;
    }
    m_bounds = bounds;
    const std::uint32_t n = m_info.levels;
    std::unique_ptr<QV3Rect[]> rects(new (std::nothrow) QV3Rect[4 * n + 1]);
    if (rects == nullptr) {
        return PYRION_OUT_OF_MEMORY;
    }
    std::fill(rects.get(), rects.get() + 4 * n + 1, kEmpty);
    std::int32_t w = m_info.width;
    std::int32_t h = m_info.height;
    std::uint32_t i = 4 * n;
    QV3Rect current{0, 0, w - 1, h - 1};
    // Starts at the full image and not at the start level, so that w, h and i fit the level where
    // the region comes in. Levels before the start level, and those from the end level on, carry
    // the full rectangle instead.
    for (std::uint32_t level = 0; level < n; ++level) {
        if (level == m_startLevel) {
            current = m_bounds;
        }
        if (level == m_endLevel) {
            current = QV3Rect{0, 0, w - 1, h - 1};
        }
        // With n = 2 the first pass writes bands 8 to 5 and the second bands 4 to 1, halving the
        // size in between.
        current = carryDown(current, w, h, i, rects.get());
        w = halfUp(w);
        h = halfUp(h);
        i -= 4;
    }
    // The loop stops before level n, so a rectangle given at the coarsest level is put in here and
    // goes to band 0 as it is.
    if (m_startLevel == n) {
        current = m_bounds;
    }
    rects[0] = current;
    m_rects = std::move(rects);
    return NV_SUCCESS;
}

QV3Rect QV3SubblockRectLocator::bandRect(std::uint32_t band) const
{
    // The array holds 4n + 1 rectangles, so 4n is the last valid band.
    if (m_rects == nullptr || band > 4u * m_info.levels) {
        return kEmpty;
    }
    return m_rects[band];
}

bool QV3SubblockRectLocator::intersects(std::uint32_t band, std::uint32_t subblock) const
{
    return isBandInLevelRange(band) && overlaps(m_info.subblockRect(band, subblock), bandRect(band));
}

bool QV3SubblockRectLocator::isPartial(std::uint32_t band, std::uint32_t subblock) const
{
    if (!isBandInLevelRange(band)) {
        return false;
    }
    const QV3Rect r = m_info.subblockRect(band, subblock);
    const QV3Rect located = bandRect(band);
    // True when an edge of the located rectangle cuts the subblock; one wholly inside or wholly
    // outside is not partial.
    return overlaps(r, located) && !inside(r, located);
}

namespace {

float rectCoverage(const QV3Rect& r, const QV3Rect& located)
{
    if (!overlaps(r, located)) {
        return 0.0f;
    }
    if (inside(r, located)) {
        return 1.0f;
    }
    // The overlap test above means both areas are above 0. If 16 columns of a 64 x 64 subblock lie
    // in the rectangle over its full height, the result is 1024 / 4096 = 0.25.
    const QV3Rect common{std::max(r.x0, located.x0), std::max(r.y0, located.y0), std::min(r.x1, located.x1),
                         std::min(r.y1, located.y1)};
    return static_cast<float>(static_cast<double>(area(common)) / static_cast<double>(area(r)));
}

} // namespace

float QV3SubblockRectLocator::coverage(std::uint32_t band, std::uint32_t subblock) const
{
    if (!isBandInLevelRange(band)) {
        return 0.0f;
    }
    return rectCoverage(m_info.subblockRect(band, subblock), bandRect(band));
}

NVStatus QV3SubblockRectLocator::maskSamples(std::uint32_t, std::uint32_t, std::int32_t* const*, std::uint32_t) const
{
    return NV_SUCCESS;
}

// Works from the caller's source region and reads neither the located rectangle nor the
// destination region. Source and destination use the same offsets, with a row stride of s.
NVStatus QV3SubblockRectLocator::copyCovered(std::uint32_t, std::uint32_t, std::int32_t* const* destination,
                                             const std::int32_t* /*destinationRegion*/,
                                             const std::int32_t* const* source, const std::int32_t sourceRegion[4],
                                             std::uint32_t planes) const
{
    const std::int32_t s = m_info.subblockSizeS;
    // The region comes as x0, x1, y0, y1 with inclusive ends and is clipped to the subblock: with
    // s = 64, columns -3 to 70 become 0 to 63.
    const std::int32_t x0 = std::max(sourceRegion[0], 0);
    const std::int32_t x1 = std::min(sourceRegion[1], s - 1);
    const std::int32_t y0 = std::max(sourceRegion[2], 0);
    const std::int32_t y1 = std::min(sourceRegion[3], s - 1);
    if (x1 < x0 || y1 < y0) {
        return NV_SUCCESS;
    }
    for (std::uint32_t p = 0; p < planes; ++p) {
        for (std::int32_t y = y0; y <= y1; ++y) {
            std::memcpy(destination[p] + y * s + x0, source[p] + y * s + x0,
                        sizeof(std::int32_t) * static_cast<std::size_t>(x1 - x0 + 1));
        }
    }
    return NV_SUCCESS;
}

// ---- mask locator ----

namespace {

// One band mask from a level mask of w x h samples; lx and ly choose the
// low-pass half on each axis.
NVStatus deriveBandMask(const NVIRunMask& level, std::int32_t w, std::int32_t h, bool lx, bool ly, NVIRunMask& band)
{
    // The low-pass half gets the extra row of an odd height: h = 5 gives 3 rows, against 2 for the
    // high-pass half.
    const std::int32_t rows = ly ? halfUp(h) : h / 2;
    if (band.reset(static_cast<std::uint32_t>(std::max(rows, 0))) != NV_SUCCESS) {
        return PYRION_OUT_OF_MEMORY;
    }
    NVIRunListBuilder unionRow;
    NVIRunListBuilder scratch;
    NVIRunListBuilder out;
    for (std::int32_t r = 0; r < rows; ++r) {
        // Band row r merges the level rows within its filter's reach: row 3 takes rows 5 to 7 for
        // low-pass and 5 to 9 for high-pass, cut to the level.
        const std::int32_t first = std::max(2 * r - 1, 0);
        const std::int32_t last = std::min(ly ? 2 * r + 1 : 2 * r + 3, h - 1);
        unionRow.clear();
        for (std::int32_t y = first; y <= last; ++y) {
            // The union is built in scratch and copied back, so that no builder appends to the
            // list it is reading.
            scratch.clear();
            scratch.appendUnion(unionRow.getRunList(), level.getRow(static_cast<std::uint32_t>(y)));
            unionRow.clear();
            unionRow.appendUnion(scratch.getRunList(), nullptr);
        }
        out.clear();
        for (const NVIRunPair& run : *unionRow.getRunList()) {
            const std::int64_t c0 = run.first;
            const std::int64_t c1 = run.last;
            // The same reach as in lowRange and highRange, applied to one run. With w = 16 a run
            // 5..8 gives a = 4 / 2 = 2 and b = 9 / 2 = 4 for low-pass, and a = 3 / 2 = 1 and b = 4
            // for high-pass.
            const std::int64_t a = std::max<std::int64_t>(c0 + (lx ? 1 : 0) - (c0 & 1) - 1, 0) / 2;
            const std::int64_t bLimit = std::int64_t{w} + (lx ? 1 : 0) - 2;
            const std::int64_t bValue = std::min<std::int64_t>(c1 + (c1 & 1) + 1, bLimit);
            // With w = 1 the high-pass limit is -1, which the division below would round to 0,
            // adding a sample the band does not have.
            if (bValue < 0) {
                continue;
            }
            const std::int64_t b = bValue / 2;
            if (b >= a) {
                out.appendRun(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
            }
        }
        // Widened runs can overlap: in a high-pass row of a wide level, samples 4 and 7 become
        // 1..2 and 2..4. coverage adds up run lengths and would count the shared sample twice.
        out.coalesce();
        band.setRow(static_cast<std::uint32_t>(r), out.makeRunList());
    }
    return NV_SUCCESS;
}

QV3Rect boundsOf(const NVIRunMask& mask)
{
    const NVIGeomRect b = mask.getBounds();
    if (b.x1 < b.x0 || b.y1 < b.y0) {
        return kEmpty;
    }
    return QV3Rect{b.x0, b.y0, b.x1, b.y1};
}

} // namespace

NVStatus QV3SubblockMaskLocator::locate(NVIMaskSource& source, std::uint8_t a, std::uint8_t b)
{
    m_masks.reset();
    QV3Rect region;
    if (const NVStatus status = resolveLevels(a, b, region); status != NV_SUCCESS) {
        return status;
    }
    QV3Rect whole;
    if (m_info.getLevelRect(static_cast<std::int8_t>(a), true, false, whole) != NV_SUCCESS) {
        return PYRION_BAD_ARGUMENT;
    }
    // The scene takes its size from whole, while region supplies its shift.
    const std::int32_t wa = whole.x1 - whole.x0 + 1;
    const std::int32_t ha = whole.y1 - whole.y0 + 1;
    NVIRunMask current;
    const NVIScene scene(-static_cast<double>(region.x0), -static_cast<double>(region.y0), wa, ha, 1.0);
    if (const NVStatus status = source.getSceneMask(scene, current); status != NV_SUCCESS) {
        return status;
    }
    m_bounds = boundsOf(current);
    const std::uint32_t n = m_info.levels;
    std::unique_ptr<BandMask[]> masks(new (std::nothrow) BandMask[4 * n + 1]);
    if (masks == nullptr) {
        return PYRION_OUT_OF_MEMORY;
    }
    // Bands that the loop below does not reach keep this empty rectangle, so overlapsBounds
    // rejects them.
    for (std::uint32_t k = 0; k <= 4 * n; ++k) {
        masks[k].bounds = kEmpty;
    }
    try {
        std::int32_t w = wa;
        std::int32_t h = ha;
        // The HH band of the start level: 8 for n = 3 and a start level of 1. Unlike the rectangle
        // locator, the walk can begin here because wa and ha already belong to that level.
        std::uint32_t j = 4 * n - 4 * std::uint32_t{m_startLevel};
        for (std::uint32_t level = m_startLevel; level < m_endLevel; ++level) {
            static constexpr bool kLowX[4] = {false, true, false, true};
            static constexpr bool kLowY[4] = {false, false, true, true};
            for (int q = 0; q < 4; ++q) {
                BandMask& target = masks[j - q];
                if (const NVStatus status = deriveBandMask(current, w, h, kLowX[q], kLowY[q], target.mask);
                    status != NV_SUCCESS) {
                    return status;
                }
                target.bounds = boundsOf(target.mask);
            }
            // Replaced only after the four bands are done, since each of them is derived from
            // current.
            if (current.copyFrom(masks[j - 3].mask) != NV_SUCCESS) {
                return PYRION_OUT_OF_MEMORY;
            }
            w = halfUp(w);
            h = halfUp(h);
            j -= 4;
        }
        // A range that ends earlier leaves band 0 empty. With a start level of n the loop does not
        // run, and the source's mask arrives here unchanged.
        if (m_endLevel == n) {
            if (masks[0].mask.copyFrom(current) != NV_SUCCESS) {
                return PYRION_OUT_OF_MEMORY;
            }
            masks[0].bounds = boundsOf(current);
        }
    } catch (const NVUtilException&) {
        return PYRION_OUT_OF_MEMORY;
    }
    m_masks = std::move(masks);
    return NV_SUCCESS;
}

const NVIRunMask* QV3SubblockMaskLocator::bandMask(std::uint32_t band) const
{
    // The mask belongs to the locator; the next locate call destroys it, so the pointer must not
    // be kept across one.
    if (m_masks == nullptr || band > 4u * m_info.levels) {
        return nullptr;
    }
    return &m_masks[band].mask;
}

bool QV3SubblockMaskLocator::overlapsBounds(std::uint32_t band, const QV3Rect& r) const
{
    // The null and index tests must come before m_masks[band] is read. A true result is what lets
    // the callers index m_masks without checks of their own.
    return m_masks != nullptr && band <= 4u * m_info.levels && isBandInLevelRange(band) &&
           overlaps(r, m_masks[band].bounds);
}

bool QV3SubblockMaskLocator::intersects(std::uint32_t band, std::uint32_t subblock) const
{
    const QV3Rect r = m_info.subblockRect(band, subblock);
    if (!overlapsBounds(band, r)) {
        return false;
    }
    const NVIRunMask& mask = m_masks[band].mask;
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        const NVIRunList* row = mask.getRow(static_cast<std::uint32_t>(y));
        if (row == nullptr) {
            continue;
        }
        // Relies on findRun giving the first run that ends at or after r.x0; that run meets the
        // row if it also starts by r.x1.
        const NVIRunPair* run = row->findRun(r.x0);
        if (run != row->end() && run->first <= r.x1) {
            return true;
        }
    }
    return false;
}

// A subblock within the mask's bounds that no run touches, as in a gap of the mask, is reported as
// partial too; intersects tells that case apart.
bool QV3SubblockMaskLocator::isPartial(std::uint32_t band, std::uint32_t subblock) const
{
    const QV3Rect r = m_info.subblockRect(band, subblock);
    if (!overlapsBounds(band, r)) {
        return false;
    }
    const NVIRunMask& mask = m_masks[band].mask;
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        const NVIRunList* row = mask.getRow(static_cast<std::uint32_t>(y));
        const NVIRunPair* run = row == nullptr ? nullptr : row->findRun(r.x0);
        // A row of the subblock that the mask leaves out makes it partial too.
        if (run == nullptr || run == row->end() || run->first > r.x0 || run->last < r.x1) {
            return true;
        }
    }
    return false;
}

float QV3SubblockMaskLocator::coverage(std::uint32_t band, std::uint32_t subblock) const
{
    const QV3Rect r = m_info.subblockRect(band, subblock);
    if (!overlapsBounds(band, r)) {
        return 0.0f;
    }
    const NVIRunMask& mask = m_masks[band].mask;
    std::int64_t covered = 0;
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        const NVIRunList* row = mask.getRow(static_cast<std::uint32_t>(y));
        if (row == nullptr) {
            continue;
        }
        // Runs are cut to the subblock before they are counted: a run 60..70 adds 70 - 64 + 1 = 7
        // to a subblock with columns 64 to 127.
        for (const NVIRunPair* run = row->findRun(r.x0); run != row->end() && run->first <= r.x1; ++run) {
            covered += std::min(run->last, r.x1) - std::max(run->first, r.x0) + 1;
        }
    }
    return static_cast<float>(static_cast<double>(covered) / static_cast<double>(area(r)));
}

NVStatus QV3SubblockMaskLocator::maskSamples(std::uint32_t band, std::uint32_t subblock, std::int32_t* const* rows,
                                             std::uint32_t planes) const
{
    const QV3Rect r = m_info.subblockRect(band, subblock);
    const std::int32_t s = m_info.subblockSizeS;
    // Out of range, or without masks, the rows below are null and the whole subblock is zeroed.
    const bool inRange = m_masks != nullptr && band <= 4u * m_info.levels && isBandInLevelRange(band);
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        const NVIRunList* row = inRange ? m_masks[band].mask.getRow(static_cast<std::uint32_t>(y)) : nullptr;
        for (std::uint32_t p = 0; p < planes; ++p) {
            std::int32_t* line = rows[p] + (y - r.y0) * s;
            // x is the next column not yet handled. For columns 64 to 71 and a run 66..68, 64 and
            // 65 are zeroed, x jumps to 69, and the loop after the runs clears 69 to 71.
            std::int32_t x = r.x0;
            if (row != nullptr) {
                for (const NVIRunPair* run = row->findRun(r.x0); run != row->end() && run->first <= r.x1; ++run) {
                    for (; x < run->first; ++x) {
                        line[x - r.x0] = 0;
                    }
                    x = std::max(x, std::min(run->last, r.x1) + 1);
                }
            }
            for (; x <= r.x1; ++x) {
                line[x - r.x0] = 0;
            }
        }
    }
    return NV_SUCCESS;
}

// Copies run by run, cut to the subblock, and leaves the rest of the destination as it was. The
// two region arguments are not read.
NVStatus QV3SubblockMaskLocator::copyCovered(std::uint32_t band, std::uint32_t subblock,
                                             std::int32_t* const* destination, const std::int32_t*,
                                             const std::int32_t* const* source, const std::int32_t*,
                                             std::uint32_t planes) const
{
    const QV3Rect r = m_info.subblockRect(band, subblock);
    if (!overlapsBounds(band, r)) {
        return NV_SUCCESS;
    }
    const std::int32_t s = m_info.subblockSizeS;
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        const NVIRunList* row = m_masks[band].mask.getRow(static_cast<std::uint32_t>(y));
        if (row == nullptr) {
            continue;
        }
        for (const NVIRunPair* run = row->findRun(r.x0); run != row->end() && run->first <= r.x1; ++run) {
            const std::int32_t x0 = std::max(run->first, r.x0) - r.x0;
            const std::int32_t x1 = std::min(run->last, r.x1) - r.x0;
            const std::int32_t offset = (y - r.y0) * s;
            for (std::uint32_t p = 0; p < planes; ++p) {
                std::memcpy(destination[p] + offset + x0, source[p] + offset + x0,
                            sizeof(std::int32_t) * static_cast<std::size_t>(x1 - x0 + 1));
            }
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane

namespace Norvane {

namespace {

// One band of a level: rows 2j and 2j + 1 of the level's mask (w x h) make
// row j, every run halved; a parity of 1 is the low-pass side of the axis,
// which gets the odd sample.
NVStatus halveMask(const NVIRunMask& level, std::int32_t w, std::int32_t h, bool px, bool py, NVIRunMask& band)
{
    const std::int32_t rows = (h + (py ? 1 : 0)) / 2;
    const std::int32_t limit = (w + (px ? 1 : 0)) / 2 - 1;
    if (band.reset(static_cast<std::uint32_t>(std::max(rows, 0))) != NV_SUCCESS) {
        return NV_OUT_OF_MEMORY;
    }
    NVIRunListBuilder merged;
    NVIRunListBuilder out;
    for (std::int32_t j = 0; j < rows; ++j) {
        const NVIRunList* a = level.getRow(static_cast<std::uint32_t>(2 * j));
        // The last low-pass row of an odd height has no partner: h = 5 and j = 2 would ask for row
        // 5.
        const NVIRunList* b = 2 * j + 1 < h ? level.getRow(static_cast<std::uint32_t>(2 * j + 1)) : nullptr;
        merged.clear();
        merged.appendUnion(a, b);
        out.clear();
        for (const NVIRunPair& run : *merged.getRunList()) {
            // Runs reaching outside the level are clipped to it.
            const std::int64_t first = std::max<std::int64_t>(run.first / 2, 0);
            // The end is rounded up, so a run 5..7 becomes 2..4 where the limit allows it.
            const std::int64_t last = std::min<std::int64_t>((std::int64_t{run.last} + 1) / 2, limit);
            // Without the test on run.last, a run -3..-1 would come out as 0..0 and mark a sample
            // it does not touch.
            if (run.last >= 0 && first <= last) {
                out.appendRun(static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
            }
        }
        if (out.getCount() > 0) {
            // Halving makes neighbouring runs overlap.
            out.coalesce();
            NVIRunListPtr list = out.makeRunList();
            if (!list) {
                return NV_OUT_OF_MEMORY;
            }
            band.setRow(static_cast<std::uint32_t>(j), std::move(list));
        }
    }
    return NV_SUCCESS;
}

} // namespace

NVStatus qv3HalveMaskToBands(const NVIRunMask& scene, const QV3ImageInfo& info, std::vector<NVIRunMask>& bands)
{
    try {
        // Built apart from the caller's vector, which is replaced only once the whole set is
        // complete.
        std::vector<NVIRunMask> result(info.bandCount);
        if (result.empty()) {
            return PYRION_BAD_ARGUMENT;
        }
        NVIRunMask current;
        if (current.copyFrom(scene) != NV_SUCCESS) {
            return NV_OUT_OF_MEMORY;
        }
        std::int32_t w = info.width;
        std::int32_t h = info.height;
        // From the finest level's HH band down: (x, y) parities (0, 0),
        // (1, 0), (0, 1) and (1, 1); the last is the next level's source.
        for (std::uint32_t k = 4u * info.levels; k >= 4 && k < result.size(); k -= 4) {
            static constexpr bool kParityX[4] = {false, true, false, true};
            static constexpr bool kParityY[4] = {false, false, true, true};
            for (std::uint32_t q = 0; q < 4; ++q) {
                // k is at least 4, so k - q stays at 1 or above and band 0 is left for the end.
                if (const NVStatus status = halveMask(current, w, h, kParityX[q], kParityY[q], result[k - q]);
                    status != NV_SUCCESS) {
                    return status;
                }
            }
            if (current.copyFrom(result[k - 3]) != NV_SUCCESS) {
                return NV_OUT_OF_MEMORY;
            }
            w = halfUp(w);
            h = halfUp(h);
        }
        // Band 0 repeats band 1's mask, or the scene's own when no level was halved.
        if (result[0].copyFrom(current) != NV_SUCCESS) {
            return NV_OUT_OF_MEMORY;
        }
        bands = std::move(result);
    } catch (const NVUtilException&) {
        return NV_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
