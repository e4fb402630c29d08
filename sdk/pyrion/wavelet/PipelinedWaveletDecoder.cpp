/*
 * Inverts the 5/3 wavelet row by row, so that output rows appear in increasing order from a few
 * cached rows per level. create cuts the region into column stripes, each with a decoding context
 * and a chain of levels, finest first; asking the finest level for a row pulls what it needs from
 * the coarser ones and from the band strips. begin sets the value range and the starting row,
 * getRows or decodeStrip then run the stripes side by side and store their columns, and end frees
 * them. Rows may be skipped but not produced twice.
 */
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>

#include <oneapi/tbb/parallel_for.h>

#include "pyrion/wavelet/DecodeBase.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/wavelet/QV3Lifting.h"

namespace Norvane {

namespace {

using PlaneRows = std::vector<std::vector<std::int32_t>>;

} // namespace

// Inverts one whole line of nLow + nHigh samples: the even positions from low less the smoothed
// high neighbours, then the odd ones from high plus the smoothed even neighbours. The odd pass
// reads finished even values on both sides, so the even loop has to come first. nLow has to be
// nHigh or nHigh + 1, and out must not overlap the inputs, which are still read while it is
// written.
void qv3Inverse53Line(const std::int32_t* low, std::int32_t nLow, const std::int32_t* high, std::int32_t nHigh,
                      std::int32_t* out)
{
    const std::int32_t n = nLow + nHigh;
    if (n == 1) {
        out[0] = low[0];
        return;
    }
    auto h = [&](std::int32_t pos) { return std::int64_t{high[qv3Mirror(pos, n) / 2]}; };
    for (std::int32_t p = 0; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(low[p / 2] - qv3Rne4(h(p - 1) + h(p + 1)));
    }
    for (std::int32_t p = 1; p < n; p += 2) {
        // An even n ends on an odd position without a right neighbour, and the left one is used
        // twice: for n = 6 and p = 5, right is 4.
        const std::int32_t right = p + 1 < n ? p + 1 : p - 1;
        out[p] = static_cast<std::int32_t>(high[p / 2] + qv3Rne2(std::int64_t{out[p - 1]} + out[right]));
    }
}

// One inverted level: output rows of size w x h, columns c0..c1, produced
// in increasing order from the low rows of the coarser level (or band 0)
// and the level's bands.
struct PipelinedWaveletDecoder::Level {
    // Two rows by index, -1 for an empty slot; next is the slot to overwrite. A hit turns next to
    // the other slot, so the row used last survives the following miss.
    struct RowCache {
        std::int32_t index[2] = {-1, -1};
        PlaneRows rows[2];
        int next = 0;
    };

    DecodeBase* base = nullptr;
    std::uint16_t planes = 0;
    // The level's bands are 4 * group - 3 (a residual added to the low rows), 4 * group - 2
    // (horizontally high), 4 * group - 1 (vertically high) and 4 * group (high both ways).
    std::int32_t group = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    // Ranges set by plan, ends included: e0..e1 are even output positions, l0..l1 the low columns
    // behind them and h0..h1 the high columns, where h1 < h0 means none.
    std::int32_t e0 = 0;
    std::int32_t e1 = 0;
    std::int32_t l0 = 0;
    std::int32_t l1 = -1;
    std::int32_t h0 = 0;
    std::int32_t h1 = -1;
    // The next coarser level of the same stripe, or null for group 1, which takes its low rows
    // from band 0.
    Level* coarser = nullptr;
    // Vertically inverted even rows, low and high columns; band rows of the
    // vertically high bands; the last output row.
    RowCache evenLow;
    // Filled slot for slot with evenLow, whose index and next govern both.
    RowCache evenHigh;
    RowCache lhRows;
    RowCache hhRows;
    std::int32_t lastOutput = -1;
    PlaneRows output;
    PlaneRows scratch;
    PlaneRows oddLow;
    PlaneRows oddHigh;
    std::vector<std::int32_t> evens;
    std::vector<std::int32_t*> pointers;

    // Works out which coefficient columns the output columns from..to need. For w = 100 and
    // 11..21, the odd ends need evens 10 and 22, so e is 10..22 and l is 5..11; those evens use
    // the high coefficients at positions 9 and 23, so h is 4..11. create gives l0..l1 to the
    // coarser level as its output columns, so a row of that level lines up with the low columns
    // here.
    void plan(std::int32_t width, std::int32_t height, std::int32_t from, std::int32_t to)
    {
        w = width;
        h = height;
        c0 = from;
        c1 = to;
        const std::int32_t nHigh = w / 2;
        const std::int32_t lastEven = (w - 1) & ~1;
        e0 = c0 & ~1;
        e1 = std::min((c1 + 1) & ~1, lastEven);
        l0 = e0 / 2;
        l1 = e1 / 2;
        h0 = 0;
        h1 = -1;
        if (nHigh > 0) {
            // The high coefficients the even positions e0..e1 and the odd
            // output columns use, mirrored at the edges.
            auto include = [this](std::int32_t index) {
                h0 = h1 < h0 ? index : std::min(h0, index);
                h1 = std::max(h1, index);
            };
            include(qv3Mirror(e0 - 1, w) / 2);
            include(qv3Mirror(e1 + 1, w) / 2);
            const std::int32_t lastColumn = std::min(c1, w - 1);
            if ((c0 | 1) <= lastColumn) {
                include((c0 | 1) / 2);
                include(((lastColumn & 1) != 0 ? lastColumn : lastColumn - 1) / 2);
            }
        }
    }

    // Copies columns from..to of one band row into rows, for each plane. The copy is needed
    // because the pointers from decodeSubblockRow last only until the band needs another strip.
    // planes must not be less than the plane count of base, which writes that many pointers.
    NVStatus fetch(std::uint32_t band, std::int32_t row, std::int32_t from, std::int32_t to, PlaneRows& rows)
    {
        const std::size_t count = to >= from ? static_cast<std::size_t>(to - from + 1) : 0;
        rows.resize(planes);
        for (auto& r : rows) {
            r.resize(count);
        }
        if (count == 0) {
            return NV_SUCCESS;
        }
        pointers.assign(planes, nullptr);
        const NVStatus status = base->decodeSubblockRow(pointers.data(), band, row, from, to);
        if (status != NV_SUCCESS) {
            return status;
        }
        // Bands that do not exist leave their pointers null: zero rows.
        for (std::uint16_t p = 0; p < planes; ++p) {
            if (pointers[p] != nullptr) {
                std::copy(pointers[p], pointers[p] + count, rows[p].begin());
            } else {
                std::fill(rows[p].begin(), rows[p].end(), 0);
            }
        }
        return NV_SUCCESS;
    }

    // A row of a vertically high band (LH or HH), cached by index.
    NVStatus highRow(RowCache& cache, std::uint32_t band, std::int32_t index, std::int32_t from, std::int32_t to,
                     const PlaneRows*& rows)
    {
        // Rows advance, so the band row below one even row is the one above the next: away from
        // the edges, even row 5 uses band rows 4 and 5 and even row 6 uses 5 and 6, and row 5 is
        // fetched once.
        for (int k = 0; k < 2; ++k) {
            if (cache.index[k] == index) {
                cache.next = k ^ 1;
                rows = &cache.rows[k];
                return NV_SUCCESS;
            }
        }
        const int k = cache.next;
        cache.next ^= 1;
        // Marked empty until the fetch succeeds, so that a failed row is not served later.
        cache.index[k] = -1;
        const NVStatus status = fetch(band, index, from, to, cache.rows[k]);
        if (status != NV_SUCCESS) {
            return status;
        }
        cache.index[k] = index;
        rows = &cache.rows[k];
        return NV_SUCCESS;
    }

    // The vertically inverted even row i (position 2i), low and high columns.
    NVStatus even(std::int32_t i, const PlaneRows*& low, const PlaneRows*& high)
    {
        // A hit matters for more than speed: the coarser level moves forward only and refuses a
        // row it has passed, so row i has to stay here until the odd row after it is done.
        for (int k = 0; k < 2; ++k) {
            if (evenLow.index[k] == i) {
                evenLow.next = k ^ 1;
                low = &evenLow.rows[k];
                high = &evenHigh.rows[k];
                return NV_SUCCESS;
            }
        }
        const int k = evenLow.next;
        evenLow.next ^= 1;
        evenLow.index[k] = -1;
        PlaneRows& lowOut = evenLow.rows[k];
        PlaneRows& highOut = evenHigh.rows[k];
        // The true low band row: the coarser output (or band 0) plus the residual.
        NVStatus status = NV_SUCCESS;
        if (coarser != nullptr) {
            const PlaneRows* coarse = nullptr;
            status = coarser->row(i, coarse);
            if (status != NV_SUCCESS) {
                return status;
            }
            lowOut = *coarse;
        } else {
            status = fetch(0, i, l0, l1, lowOut);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
        // The residual is added before the lifting step below, which has to work on the restored
        // low rows.
        status = fetch(static_cast<std::uint32_t>(4 * group - 3), i, l0, l1, scratch);
        if (status != NV_SUCCESS) {
            return status;
        }
        for (std::uint16_t p = 0; p < planes; ++p) {
            for (std::size_t j = 0; j < lowOut[p].size(); ++j) {
                lowOut[p][j] = static_cast<std::int32_t>(std::int64_t{lowOut[p][j]} + scratch[p][j]);
            }
        }
        status = fetch(static_cast<std::uint32_t>(4 * group - 2), i, h0, h1, highOut);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (h > 1) {
            // For h = 100 and i = 5 these are 9 / 2 = 4 and 11 / 2 = 5; at the top and bottom,
            // mirroring brings the position back inside the level.
            const std::int32_t above = qv3Mirror(2 * i - 1, h) / 2;
            const std::int32_t below = qv3Mirror(2 * i + 1, h) / 2;
            const PlaneRows* lhAbove = nullptr;
            const PlaneRows* lhBelow = nullptr;
            const PlaneRows* hhAbove = nullptr;
            const PlaneRows* hhBelow = nullptr;
            const auto lhBand = static_cast<std::uint32_t>(4 * group - 1);
            const auto hhBand = static_cast<std::uint32_t>(4 * group);
            if ((status = highRow(lhRows, lhBand, above, l0, l1, lhAbove)) != NV_SUCCESS ||
                (status = highRow(lhRows, lhBand, below, l0, l1, lhBelow)) != NV_SUCCESS ||
                (status = highRow(hhRows, hhBand, above, h0, h1, hhAbove)) != NV_SUCCESS ||
                (status = highRow(hhRows, hhBand, below, h0, h1, hhBelow)) != NV_SUCCESS) {
                return status;
            }
            // The caches hold two rows each; both fetched ones are still there.
            for (std::uint16_t p = 0; p < planes; ++p) {
                for (std::size_t j = 0; j < lowOut[p].size(); ++j) {
                    lowOut[p][j] = static_cast<std::int32_t>(
                        lowOut[p][j] - qv3Rne4(std::int64_t{(*lhAbove)[p][j]} + (*lhBelow)[p][j]));
                }
                for (std::size_t j = 0; j < highOut[p].size(); ++j) {
                    highOut[p][j] = static_cast<std::int32_t>(
                        highOut[p][j] - qv3Rne4(std::int64_t{(*hhAbove)[p][j]} + (*hhBelow)[p][j]));
                }
            }
        }
        evenLow.index[k] = i;
        evenHigh.index[k] = i;
        low = &lowOut;
        high = &highOut;
        return NV_SUCCESS;
    }

    // Output row y of this level, columns c0..c1. Rows only move forward.
    NVStatus row(std::int32_t y, const PlaneRows*& out)
    {
        if (y == lastOutput) {
            out = &output;
            return NV_SUCCESS;
        }
        // Going back is refused because the two-row caches and the coarser levels have moved on.
        if (y < lastOutput || y >= h) {
            return PYRION_BAD_ARGUMENT;
        }
        const PlaneRows* low = nullptr;
        const PlaneRows* high = nullptr;
        NVStatus status = NV_SUCCESS;
        // An even row is ready after even(); an odd row 2 * i + 1 is row i of the vertically high
        // bands plus the smoothed even rows above and below it. Row 11 uses band row 5 and even
        // rows 5 and 6.
        if (y % 2 == 0) {
            status = even(y / 2, low, high);
        } else {
            const std::int32_t i = y / 2;
            // On the last row of an even height this mirrors back to i: with h = 100 and i = 49,
            // position 100 becomes 98, and 98 / 2 is 49 again.
            const std::int32_t next = qv3Mirror(2 * i + 2, h) / 2;
            const PlaneRows* lowA = nullptr;
            const PlaneRows* highA = nullptr;
            const PlaneRows* lowB = nullptr;
            const PlaneRows* highB = nullptr;
            // Row i has to come first, then next, as the coarser level cannot go back. Making next
            // overwrites the slot that does not hold i.
            if ((status = even(i, lowA, highA)) != NV_SUCCESS || (status = even(next, lowB, highB)) != NV_SUCCESS) {
                return status;
            }
            // even() may have reused a slot: take the values of row i again.
            if ((status = even(i, lowA, highA)) != NV_SUCCESS) {
                return status;
            }
            const PlaneRows* lh = nullptr;
            const PlaneRows* hh = nullptr;
            if ((status = highRow(lhRows, static_cast<std::uint32_t>(4 * group - 1), i, l0, l1, lh)) != NV_SUCCESS ||
                (status = highRow(hhRows, static_cast<std::uint32_t>(4 * group), i, h0, h1, hh)) != NV_SUCCESS) {
                return status;
            }
            // Copied, since the cached rows have to keep the plain band values for as long as
            // their index stands.
            oddLow = *lh;
            oddHigh = *hh;
            for (std::uint16_t p = 0; p < planes; ++p) {
                for (std::size_t j = 0; j < oddLow[p].size(); ++j) {
                    oddLow[p][j] = static_cast<std::int32_t>(oddLow[p][j] +
                                                             qv3Rne2(std::int64_t{(*lowA)[p][j]} + (*lowB)[p][j]));
                }
                for (std::size_t j = 0; j < oddHigh[p].size(); ++j) {
                    oddHigh[p][j] = static_cast<std::int32_t>(oddHigh[p][j] +
                                                              qv3Rne2(std::int64_t{(*highA)[p][j]} + (*highB)[p][j]));
                }
            }
            low = &oddLow;
            high = &oddHigh;
        }
        if (status != NV_SUCCESS) {
            return status;
        }
        horizontal(*low, *high);
        lastOutput = y;
        out = &output;
        return NV_SUCCESS;
    }

    // Does the work of qv3Inverse53Line on the planned window of columns: low starts at l0, high
    // at h0 and evens at e0, hence the offsets in the lookups. plan chose these ranges so that the
    // mirrored positions stay inside them, so a change to the filter here needs a matching change
    // there.
    void horizontal(const PlaneRows& low, const PlaneRows& high)
    {
        output.resize(planes);
        evens.resize(static_cast<std::size_t>(e1 - e0) / 2 + 1);
        for (std::uint16_t p = 0; p < planes; ++p) {
            std::vector<std::int32_t>& out = output[p];
            // Every column c0..c1 is written below.
            out.resize(static_cast<std::size_t>(c1 - c0 + 1));
            const std::vector<std::int32_t>& lo = low[p];
            const std::vector<std::int32_t>& hi = high[p];
            if (w == 1) {
                out[0] = lo[0];
                continue;
            }
            auto highAt = [&](std::int32_t pos) { return std::int64_t{hi[qv3Mirror(pos, w) / 2 - h0]}; };
            for (std::int32_t e = e0; e <= e1; e += 2) {
                evens[(e - e0) / 2] =
                    static_cast<std::int32_t>(lo[e / 2 - l0] - qv3Rne4(highAt(e - 1) + highAt(e + 1)));
            }
            auto evenAt = [&](std::int32_t pos) { return std::int64_t{evens[(qv3Mirror(pos, w) - e0) / 2]}; };
            for (std::int32_t x = c0; x <= c1; ++x) {
                if (x % 2 == 0) {
                    out[x - c0] = evens[(x - e0) / 2];
                } else {
                    out[x - c0] = static_cast<std::int32_t>(hi[x / 2 - h0] + qv3Rne2(evenAt(x - 1) + evenAt(x + 1)));
                }
            }
        }
    }
};

PipelinedWaveletDecoder::PipelinedWaveletDecoder(const QV3Rect& region, const QV3ImageInfo& info, DecodeBase& base)
    : m_region(region), m_info(info), m_base(base)
{
}

PipelinedWaveletDecoder::~PipelinedWaveletDecoder()
{
    // The caller's context outlives this decoder and its shared copies.
    m_base.setSharedEdges(nullptr);
}

// Defined here because Level is complete here: a stripe owns its levels through unique_ptr, and
// freeing them needs the full type.
PipelinedWaveletDecoder::Stripe::Stripe() = default;
PipelinedWaveletDecoder::Stripe::Stripe(Stripe&&) noexcept = default;
PipelinedWaveletDecoder::Stripe::~Stripe() = default;

// At most one stripe per thread, and no more than the number of whole minimum widths that fit in
// the region. Eight threads and a region three and a half times that width give 3; a region below
// a single minimum width still gives 1.
std::int32_t PipelinedWaveletDecoder::stripeCount(std::int32_t regionWidth, std::int32_t threads)
{
    if (threads <= 1) {
        return 1;
    }
    return std::max<std::int32_t>(1, std::min(threads, regionWidth / kMinimumStripeWidth));
}

// Checks the request against the stored image and builds the stripes. Returns null when the sizes,
// levels or region do not fit, when there are no bands or when memory runs out; otherwise the
// caller owns the decoder. The region includes both its ends, and base has to outlive the decoder,
// whose destructor still calls it.
PipelinedWaveletDecoder* PipelinedWaveletDecoder::create(const QV3Rect& region, std::uint8_t levels,
                                                         std::int32_t height, std::int32_t width,
                                                         std::uint16_t planeCount, std::int8_t levelOffset,
                                                         const QV3ImageInfo& info, DecodeBase& base)
{
    // Above full size (a negative offset) the -e finest inverted levels have
    // no stored bands: their detail and residual rows are zero.
    const std::int32_t enlarged = levelOffset < 0 ? -levelOffset : 0;
    // A reduced decode may use fewer levels than are stored, but an enlarged one has to use the
    // stored levels plus exactly the extra ones: 5 stored levels and an offset of -2 ask for 7.
    if (height <= 2 || width <= 2 || planeCount == 0 || region.x0 < 0 || region.y0 < 0 || region.x1 >= width ||
        region.y1 >= height || region.x1 < region.x0 || region.y1 < region.y0 || info.bands == nullptr ||
        levels > info.levels + enlarged || (enlarged > 0 && levels != info.levels + enlarged)) {
        return nullptr;
    }
    std::unique_ptr<PipelinedWaveletDecoder> decoder(new (std::nothrow) PipelinedWaveletDecoder(region, info, base));
    if (!decoder) {
        return nullptr;
    }
    decoder->m_levels = levels;
    decoder->m_levelOffset = levelOffset;
    decoder->m_planeCount = planeCount;
    decoder->m_width = width;
    decoder->m_height = height;
    // Levels beyond the stored ones double the full size once each.
    auto sizeOfGroup = [&info](std::int32_t g, std::int32_t& w, std::int32_t& h) {
        // A level's size is its low part plus its high part in each direction. With 5 stored
        // levels, group 7 takes the size of group 5 doubled twice, so a width of 1000 becomes
        // 4000.
        const std::int32_t stored = std::min<std::int32_t>(g, info.levels);
        if (stored == 0) {
            w = info.band(0).width;
            h = info.band(0).height;
        } else {
            w = info.band(4 * stored - 3).width + info.band(4 * stored - 2).width;
            h = info.band(4 * stored - 3).height + info.band(4 * stored - 1).height;
        }
        const std::int32_t doublings = g - stored;
        const std::int64_t wide = doublings < 32 ? std::int64_t{w} << doublings : INT64_MAX;
        const std::int64_t tall = doublings < 32 ? std::int64_t{h} << doublings : INT64_MAX;
        // Sizes beyond 32 bits match no decoded size, so the level is refused.
        w = wide <= INT32_MAX ? static_cast<std::int32_t>(wide) : -1;
        h = tall <= INT32_MAX ? static_cast<std::int32_t>(tall) : -1;
    };
    if (levels == 0 && (info.band(0).width != width || info.band(0).height != height)) {
        return nullptr;
    }
    if (levels > 0) {
        std::int32_t w = 0;
        std::int32_t h = 0;
        sizeOfGroup(levels, w, h);
        if (w != width || h != height) {
            return nullptr;
        }
    }
    try {
        // A wide region is cut into column stripes, each with its own pipe
        // and decoding context, decoded side by side: the stripes together
        // compute exactly the region's columns, so the rows are those of one
        // pipe over the whole region. Stripe edges fall on multiples of 64
        // columns so that few subblocks straddle two stripes.
        const std::int32_t regionWidth = region.x1 - region.x0 + 1;
        const std::int32_t stripes = stripeCount(regionWidth, base.threadCount());
        std::int32_t from = region.x0;
        for (std::int32_t n = 0; n < stripes; ++n) {
            std::int32_t to = region.x1;
            if (n + 1 < stripes) {
                // Rounds the even split down to a multiple of 64. A region 0..999 in 3 stripes
                // splits at 333 and 666, rounded to 320 and 640, so the stripes are 0..319,
                // 320..639 and 640..999.
                to = ((region.x0 + static_cast<std::int32_t>(std::int64_t{regionWidth} * (n + 1) / stripes)) & ~63) - 1;
                // Rounding can leave a stripe without columns; it is dropped, and the next one
                // starts at the same place, as from has not moved.
                if (to < from) {
                    continue;
                }
            }
            Stripe stripe;
            stripe.x0 = from;
            stripe.x1 = to;
            if (decoder->m_stripes.empty()) {
                stripe.base = &base;
            } else {
                stripe.owned = base.createSibling();
                if (!stripe.owned) {
                    return nullptr;
                }
                stripe.base = stripe.owned.get();
            }
            std::int32_t low = from;
            std::int32_t high = to;
            for (std::uint32_t k = 0; k < levels; ++k) {
                auto level = std::make_unique<Level>();
                level->base = stripe.base;
                level->planes = planeCount;
                level->group = static_cast<std::int32_t>(levels - k);
                std::int32_t w = 0;
                std::int32_t h = 0;
                sizeOfGroup(level->group, w, h);
                level->plan(w, h, low, high);
                low = level->l0;
                high = level->l1;
                stripe.pipe.push_back(std::move(level));
            }
            // The pointers stay good when the stripe is moved, because the pipe owns its levels
            // through unique_ptr and the levels themselves stay put.
            for (std::size_t k = 0; k + 1 < stripe.pipe.size(); ++k) {
                stripe.pipe[k]->coarser = stripe.pipe[k + 1].get();
            }
            decoder->m_stripes.push_back(std::move(stripe));
            from = to + 1;
        }
        if (decoder->m_stripes.size() > 1) {
            // Which subblock columns of each band more than one stripe asks
            // for: the bands each level reads, over the columns its plan
            // reads them.
            auto shared = std::make_unique<DecodeBase::SharedEdges>(info, planeCount, kSharedEdgeBytes);
            const std::uint32_t residualBand = 4u * levels + 1;
            for (const Stripe& stripe : decoder->m_stripes) {
                if (levels == 0) {
                    shared->addUser(0, stripe.x0, stripe.x1);
                }
                if (levelOffset > 0) {
                    shared->addUser(residualBand, stripe.x0, stripe.x1);
                }
                for (const auto& level : stripe.pipe) {
                    const auto g = static_cast<std::uint32_t>(level->group);
                    if (level->coarser == nullptr) {
                        shared->addUser(0, level->l0, level->l1);
                    }
                    // These calls have to match the bands and ranges that even() and row() fetch;
                    // a column counted for fewer than two stripes is decoded by each of them for
                    // itself. addUser ignores empty ranges and bands that are not stored.
                    shared->addUser(4 * g - 3, level->l0, level->l1);
                    shared->addUser(4 * g - 2, level->h0, level->h1);
                    shared->addUser(4 * g - 1, level->l0, level->l1);
                    shared->addUser(4 * g, level->h0, level->h1);
                }
            }
            decoder->m_shared = std::move(shared);
            for (Stripe& stripe : decoder->m_stripes) {
                stripe.base->setSharedEdges(decoder->m_shared.get());
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return decoder.release();
}

// Stores the range that decodeStrip clamps integer samples to and puts the last row just before
// the region, so that y0 is the first row accepted. It does not rewind the levels in the stripes.
NVStatus PipelinedWaveletDecoder::begin(std::int32_t /*stripHeight*/, std::int32_t valueMinimum,
                                        std::int32_t valueMaximum)
{
    m_valueMinimum = valueMinimum;
    m_valueMaximum = valueMaximum;
    m_lastRow = m_region.y0 - 1;
    return NV_SUCCESS;
}

// Makes one row of a stripe as a copy in out, so that adding the residual leaves the level's
// cached output unchanged.
NVStatus PipelinedWaveletDecoder::produceRow(Stripe& stripe, std::int32_t y, PlaneRows& out)
{
    const std::size_t width = static_cast<std::size_t>(stripe.x1 - stripe.x0 + 1);
    NVStatus status = NV_SUCCESS;
    if (m_levels == 0) {
        out.resize(m_planeCount);
        std::vector<std::int32_t*> pointers(m_planeCount, nullptr);
        status = stripe.base->decodeSubblockRow(pointers.data(), 0, y, stripe.x0, stripe.x1);
        if (status != NV_SUCCESS) {
            return status;
        }
        for (std::uint16_t p = 0; p < m_planeCount; ++p) {
            out[p].assign(pointers[p], pointers[p] + width);
        }
    } else {
        const PlaneRows* rows = nullptr;
        status = stripe.pipe.front()->row(y, rows);
        if (status != NV_SUCCESS) {
            return status;
        }
        out = *rows;
    }
    if (m_levelOffset > 0) {
        // The residual of the first level left out belongs to these rows.
        std::vector<std::int32_t*> pointers(m_planeCount, nullptr);
        status = stripe.base->decodeSubblockRow(pointers.data(), 4u * m_levels + 1, y, stripe.x0, stripe.x1);
        if (status != NV_SUCCESS) {
            return status;
        }
        for (std::uint16_t p = 0; p < m_planeCount; ++p) {
            if (pointers[p] != nullptr) {
                for (std::size_t j = 0; j < width; ++j) {
                    out[p][j] = static_cast<std::int32_t>(std::int64_t{out[p][j]} + pointers[p][j]);
                }
            }
        }
    }
    return NV_SUCCESS;
}

// Makes the rows of one stripe in order and passes them to the sink. The row buffer is reused, so
// a sink has to copy what it wants to keep. An allocation that fails in the levels ends up here
// and is turned into a status.
NVStatus PipelinedWaveletDecoder::stripeRows(Stripe& stripe, std::int32_t y0, std::int32_t y1, const RowSink& sink)
{
    try {
        PlaneRows row;
        for (std::int32_t y = y0; y <= y1; ++y) {
            const NVStatus status = produceRow(stripe, y, row);
            if (status != NV_SUCCESS) {
                return status;
            }
            sink(stripe, y, row);
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

// Accepts rows inside the region that lie after the last one produced; a gap is allowed. With
// several stripes the sink is called from several threads at once, for different columns of the
// same rows, and has to be written for that.
NVStatus PipelinedWaveletDecoder::produceRows(std::int32_t y0, std::int32_t y1, const RowSink& sink)
{
    if (y1 >= m_height || y1 < y0 || y0 <= m_lastRow || y0 < m_region.y0 || y1 > m_region.y1) {
        return PYRION_BAD_ARGUMENT;
    }
    NVStatus status = NV_SUCCESS;
    if (m_stripes.size() == 1) {
        status = stripeRows(m_stripes.front(), y0, y1, sink);
    } else {
        // The first failure of any stripe is kept.
        std::atomic<NVStatus> failure{NV_SUCCESS};
        try {
            // One index is one stripe, so its levels and strips serve one caller at a time. A
            // stripe that fails does not stop the others.
            tbb::parallel_for(std::size_t{0}, m_stripes.size(), [&](std::size_t n) {
                const NVStatus result = stripeRows(m_stripes[n], y0, y1, sink);
                NVStatus expected = NV_SUCCESS;
                if (result != NV_SUCCESS) {
                    failure.compare_exchange_strong(expected, result);
                }
            });
        } catch (const std::bad_alloc&) {
            NVStatus expected = NV_SUCCESS;
            failure.compare_exchange_strong(expected, PYRION_OUT_OF_MEMORY);
        }
        status = failure.load();
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    m_lastRow = y1;
    return NV_SUCCESS;
}

// Copies rows into the caller's planes; stride counts samples. rows[p] stands for column x0 of the
// region in row y0: with a region starting at 100, a stripe at 320 writes from column 220 on.
NVStatus PipelinedWaveletDecoder::getRows(std::int32_t y0, std::int32_t y1, std::int32_t* const* rows,
                                          std::int32_t stride)
{
    return produceRows(y0, y1, [&](const Stripe& stripe, std::int32_t y, const PlaneRows& row) {
        const std::ptrdiff_t column = stripe.x0 - m_region.x0;
        for (std::uint16_t p = 0; p < m_planeCount; ++p) {
            std::copy(row[p].begin(), row[p].end(), rows[p] + static_cast<std::ptrdiff_t>(y - y0) * stride + column);
        }
    });
}

// Decodes rows t0..t1 into the buffer, whose first row takes t0. How to store each band is worked
// out once up front, and the sink then just reads it from the stripes' threads. Planes without a
// band in the buffer are dropped, and types not in the switch leave their band untouched.
NVStatus PipelinedWaveletDecoder::decodeStrip(std::int32_t t0, std::int32_t t1, NVISceneBuffer& buffer)
{
    const std::int32_t width = m_region.x1 - m_region.x0 + 1;
    const std::int32_t count = t1 - t0 + 1;
    if (count <= 0 || static_cast<std::uint32_t>(width) > buffer.getNumCols() ||
        static_cast<std::uint32_t>(count) > buffer.getNumRows()) {
        return PYRION_BAD_ARGUMENT;
    }
    // How each band's values are stored: integer samples clamp to the
    // stored value range and to what the sample type holds (a range
    // declared wider than the type must not wrap values around); 32-bit
    // float samples are scaled by the plane ranges.
    struct Store {
        NVIDataType type;
        std::int32_t low;
        std::int32_t high;
        float scale;
        float offset;
        void* target;
    };
    const NVIPixel& pixel = buffer.getPixelProps();
    const std::uint16_t bands = std::min<std::uint16_t>(buffer.getNumBands(), m_planeCount);
    std::vector<Store> stores;
    try {
        stores.reserve(bands);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t b = 0; b < bands; ++b) {
        Store store{pixel.getSample(b).getDataType(), 0, 0, 1.0f, 0.0f, buffer.getBandData(b)};
        // For 8-bit unsigned samples a range of 0..1000 gives 0..255 and -5..100 gives 0..100. A
        // range of 300..400 gives low 300 above high 255, and both become 255.
        auto range = [&](std::int32_t typeMinimum, std::int32_t typeMaximum) {
            store.low = std::max(m_valueMinimum, typeMinimum);
            store.high = std::min(m_valueMaximum, typeMaximum);
            if (store.low > store.high) {
                // The range lies wholly outside the type: its nearer end.
                store.low = store.high = m_valueMinimum > typeMaximum ? typeMaximum : typeMinimum;
            }
        };
        switch (store.type) {
        case NVI_UINT8: range(0, UINT8_MAX); break;
        case NVI_SINT8: range(INT8_MIN, INT8_MAX); break;
        case 3: range(0, UINT16_MAX); break;
        case 4: range(INT16_MIN, INT16_MAX); break;
        case NVI_FLOAT32: {
            const std::uint16_t index = pixel.getSample(b).getIndex();
            const QV3PlaneRange* ranges = m_info.getPlaneRanges();
            if (ranges != nullptr && index < m_info.planeCount) {
                store.scale = ranges[index].scale;
                store.offset = ranges[index].offset;
            }
            break;
        }
        default: break;
        }
        stores.push_back(store);
    }
    // The buffer's full row length, which need not be the region's width. Stripes write separate
    // columns, so their threads do not touch the same samples.
    const std::size_t stride = buffer.getTotalNumCols();
    // Each stripe stores its rows' columns straight into the buffer as it
    // makes them, so the conversion runs on every thread.
    return produceRows(t0, t1, [&](const Stripe& stripe, std::int32_t y, const PlaneRows& row) {
        const std::size_t at = static_cast<std::size_t>(y - t0) * stride + static_cast<std::size_t>(stripe.x0 - m_region.x0);
        for (std::uint16_t b = 0; b < bands; ++b) {
            const Store& store = stores[b];
            const std::int32_t* in = row[b].data();
            const std::size_t n = row[b].size();
            auto clamped = [&](auto* out) {
                using Sample = std::remove_pointer_t<decltype(out)>;
                for (std::size_t c = 0; c < n; ++c) {
                    out[c] = static_cast<Sample>(std::min(std::max(in[c], store.low), store.high));
                }
            };
            switch (store.type) {
            case NVI_UINT8: clamped(static_cast<std::uint8_t*>(store.target) + at); break;
            case NVI_SINT8: clamped(static_cast<std::int8_t*>(store.target) + at); break;
            case 3: clamped(static_cast<std::uint16_t*>(store.target) + at); break;
            case 4: clamped(static_cast<std::int16_t*>(store.target) + at); break;
            case NVI_FLOAT32: {
                float* out = static_cast<float*>(store.target) + at;
                for (std::size_t c = 0; c < n; ++c) {
                    out[c] = static_cast<float>(in[c]) * store.scale + store.offset;
                }
                break;
            }
            default: break;
            }
        }
    });
}

// The shared copies are taken off the base, and the sibling contexts go with the stripes, before
// m_shared is freed, so that no context is left pointing to it. The base keeps its strips.
NVStatus PipelinedWaveletDecoder::end()
{
    m_base.setSharedEdges(nullptr);
    m_stripes.clear();
    m_shared.reset();
    return NV_SUCCESS;
}

} // namespace Norvane
