/*
 * Serves rows of decoded band samples out of cached strips, where a strip is a run of neighbouring
 * subblocks of one band, one subblock high. A request first looks in the band's current strip,
 * then in the one decoded ahead; failing both, it sizes and fills a new strip and hands back
 * pointers into it. Filling runs on the calling thread or in a TBB pipeline, and a strip becomes
 * valid once the whole run succeeds. Contexts that decode neighbouring columns of one image pass
 * finished subblocks to each other through a mutex-guarded map of copies.
 */
#include "pyrion/wavelet/DecodeBase.h"

#include <algorithm>
#include <atomic>
#include <new>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "pipeline/NVIInterruptDelegate.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

// Zeroes one subblock's slot. prepareStrip keeps the old samples when the size is unchanged, so a
// subblock without records would otherwise show what the strip held before. Each subblock number
// moves the slot s columns on: with s = 64, first = 10 and number = 12 it starts at column 128.
void DecodeBase::StripCache::clearSubblock(std::uint32_t number, std::int32_t w, std::int32_t h, std::uint32_t s)
{
    for (std::int32_t* plane : planes) {
        std::int32_t* at = plane + static_cast<std::size_t>(s) * (number - first);
        for (std::int32_t r = 0; r < h; ++r) {
            std::fill_n(at + static_cast<std::size_t>(r) * width, w, 0);
        }
    }
}

DecodeBase::SharedEdges::SharedEdges(const QV3ImageInfo& info, std::uint16_t planeCount, std::size_t byteCap)
    : m_info(info), m_planeCount(planeCount), m_byteCap(byteCap), m_users(info.bandCount)
{
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        m_users[band].assign(info.band(band).subblockColumns, 0);
    }
}

// Counts one more context for each subblock column that sample columns c0..c1 touch: with
// 64-sample subblocks, 60..130 touches columns 0, 1 and 2. An empty range or a band that is not
// stored counts nothing. The counts are later read without the lock, so these calls have to be
// finished before decoding starts.
void DecodeBase::SharedEdges::addUser(std::uint32_t band, std::int32_t c0, std::int32_t c1)
{
    if (band >= m_users.size() || c1 < c0 || c1 < 0) {
        return;
    }
    const std::int32_t s = m_info.subblockSizeS;
    std::vector<std::uint16_t>& columns = m_users[band];
    // For a band without columns size() - 1 wraps to a huge value; the empty() test in the loop
    // keeps the index in bounds there.
    const auto last = std::min<std::size_t>(static_cast<std::size_t>(c1 / s), columns.size() - 1);
    for (std::size_t c = static_cast<std::size_t>(std::max(c0, 0) / s); c <= last && !columns.empty(); ++c) {
        // Stops at the type's limit: a wrap to 0 would make a widely shared column look unshared.
        if (columns[c] < UINT16_MAX) {
            ++columns[c];
        }
    }
}

std::uint16_t DecodeBase::SharedEdges::users(std::uint32_t band, std::uint32_t n) const
{
    if (band >= m_users.size()) {
        return 0;
    }
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    m_info.subblockPosition(band, n, row, column);
    return column < m_users[band].size() ? m_users[band][column] : 0;
}

namespace {

// Copies a subblock's w x h samples of every plane between a strip and a
// packed copy.
template <bool intoStrip>
void copySamples(std::int32_t* packed, std::int32_t* const* planes, std::uint16_t planeCount, std::int32_t w,
                 std::int32_t h, std::size_t offset, std::size_t rowStride)
{
    for (std::uint16_t p = 0; p < planeCount; ++p) {
        for (std::int32_t r = 0; r < h; ++r) {
            std::int32_t* row = planes[p] + offset + static_cast<std::size_t>(r) * rowStride;
            if (intoStrip) {
                std::copy_n(packed, w, row);
            } else {
                std::copy_n(row, w, packed);
            }
            packed += w;
        }
    }
}

// The band takes the upper 32 bits and the subblock number the lower 32, so two different pairs
// cannot share a key.
std::uint64_t copyKey(std::uint32_t band, std::uint32_t n) { return (std::uint64_t{band} << 32) | n; }

} // namespace

// Decides what a context does with a subblock it needs. The first to ask for a shared one gets
// DecodeAndLeave and calls leave once it has decoded it; a later one gets Taken if the copy is
// ready and Decode if not, without waiting. With three users the first sets remaining to 2, and a
// later claim takes 1 off whether or not it found the copy ready.
DecodeBase::SharedEdges::Claim DecodeBase::SharedEdges::claim(std::uint32_t band, std::uint32_t n, std::int32_t w,
                                                              std::int32_t h, std::int32_t* const* planes,
                                                              std::size_t offset, std::size_t rowStride)
{
    const std::uint16_t count = users(band, n);
    if (count < 2) {
        return Claim::NotShared;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t key = copyKey(band, n);
    auto found = m_copies.find(key);
    if (found == m_copies.end()) {
        try {
            Copy& copy = m_copies[key];
            copy.remaining = static_cast<std::uint16_t>(count - 1);
        } catch (const std::bad_alloc&) {
            return Claim::Decode;
        }
        return Claim::DecodeAndLeave;
    }
    Copy& copy = found->second;
    const bool ready = copy.ready;
    // The copy runs under the lock, since another context's claim could otherwise erase the entry
    // in the meantime.
    if (ready) {
        copySamples<true>(copy.samples.data(), planes, m_planeCount, w, h, offset, rowStride);
    }
    if (copy.remaining > 0) {
        --copy.remaining;
    }
    // The last user frees the copy. If it is not ready yet, the entry has to stay for leave, which
    // finds remaining at 0 and erases it; its bytes are not counted yet, so none are taken off.
    if (copy.remaining == 0 && ready) {
        m_bytes -= copy.samples.size() * sizeof(std::int32_t);
        m_copies.erase(found);
    }
    return ready ? Claim::Taken : Claim::Decode;
}

// Stores the samples of a subblock that claim answered with DecodeAndLeave. decodeInto has applied
// the colour transform by then, so a context that takes the copy gets final samples and must not
// transform them again.
void DecodeBase::SharedEdges::leave(std::uint32_t band, std::uint32_t n, std::int32_t w, std::int32_t h,
                                    std::int32_t* const* planes, std::size_t offset, std::size_t rowStride)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_copies.find(copyKey(band, n));
    if (found == m_copies.end()) {
        return;
    }
    Copy& copy = found->second;
    const std::size_t samples = std::size_t{m_planeCount} * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (copy.remaining == 0 || m_bytes + samples * sizeof(std::int32_t) > m_byteCap) {
        // Everyone else decoded it meanwhile, or the copies are at their
        // cap: those still to come decode it for themselves.
        m_copies.erase(found);
        return;
    }
    try {
        copy.samples.resize(samples);
    } catch (const std::bad_alloc&) {
        m_copies.erase(found);
        return;
    }
    copySamples<false>(copy.samples.data(), planes, m_planeCount, w, h, offset, rowStride);
    copy.ready = true;
    m_bytes += samples * sizeof(std::int32_t);
}

// The per-band vectors get their full size here and do not grow afterwards, so pointers to their
// strips stay good during a run.
DecodeBase::DecodeBase(const QV3ImageInfo& info, QV3FilePlaneStoreClient& client, NVIInterruptDelegate* interrupt,
                       std::int32_t threadCount)
    : m_info(info), m_client(client), m_interrupt(interrupt),
      m_threadCount(threadCount > 0 ? threadCount : static_cast<std::int32_t>(tbb::info::default_concurrency())),
      m_subblockSize(info.subblockSizeS), m_bandCount(info.bandCount), m_planeCount(client.getPlaneCount()),
      m_colorTransform(QV3ColorTransformSupport::createTransformer(info, true, client.getSelection())),
      m_strips(info.bandCount), m_ahead(info.bandCount), m_columns(info.bandCount)
{
}

DecodeBase::~DecodeBase() = default;

std::unique_ptr<DecodeBase> DecodeBase::createSibling() const
{
    try {
        return std::make_unique<DecodeBase>(m_info, m_client, m_interrupt, m_threadCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Replacing a strip by a fresh one frees its samples and clears valid, so row pointers handed out
// earlier dangle from here on. The column ranges stay, so decoding ahead can go on with the next
// request.
void DecodeBase::releaseStrips()
{
    for (StripCache& strip : m_strips) {
        strip = StripCache();
    }
    for (StripCache& strip : m_ahead) {
        strip = StripCache();
    }
}

// Decodes one subblock into its slot and applies the colour transform to just that rectangle, in
// place. Different subblocks write different columns, so the pipeline can run this for several at
// once without a lock. The interrupt is polled once per subblock, and its status ends the run like
// a decode failure.
NVStatus DecodeBase::decodeInto(StripCache& strip, QV3Subblock& subblock)
{
    const std::int32_t offset = static_cast<std::int32_t>((subblock.getSubblockNumber() - strip.first) * m_subblockSize);
    const auto stride = static_cast<std::int32_t>(strip.width);
    NVStatus status = subblock.decode(strip.planes.data(), stride, offset, true);
    if (status != NV_SUCCESS) {
        return status;
    }
    if (m_colorTransform && m_planeCount >= 3) {
        m_colorTransform->apply(strip.planes[0], strip.planes[1], strip.planes[2], stride, offset, subblock.getWidth(),
                                subblock.getHeight());
    }
    return m_interrupt != nullptr ? m_interrupt->checkInterrupt() : NV_SUCCESS;
}

DecodeBase::SharedEdges::Claim DecodeBase::claimShared(StripCache& strip, std::uint32_t band,
                                                        const QV3Subblock& subblock)
{
    if (m_shared == nullptr) {
        return SharedEdges::Claim::NotShared;
    }
    const std::size_t offset = static_cast<std::size_t>(subblock.getSubblockNumber() - strip.first) * m_subblockSize;
    return m_shared->claim(band, subblock.getSubblockNumber(), subblock.getWidth(), subblock.getHeight(),
                           strip.planes.data(), offset, strip.width);
}

void DecodeBase::leaveShared(StripCache& strip, std::uint32_t band, const QV3Subblock& subblock)
{
    const std::size_t offset = static_cast<std::size_t>(subblock.getSubblockNumber() - strip.first) * m_subblockSize;
    m_shared->leave(band, subblock.getSubblockNumber(), subblock.getWidth(), subblock.getHeight(), strip.planes.data(),
                    offset, strip.width);
}

// Lays out a strip for subblock columns c0..c1 of one subblock row: the planes one after the
// other, each s rows of width samples. The width is cut at the band's edge: with s = 64, c0 = 1,
// c1 = 3 and a band 230 wide it is min(256, 230) - 64 = 166. The height is s even for a shorter
// bottom row.
NVStatus DecodeBase::prepareStrip(StripCache& strip, std::uint32_t band, std::uint32_t row, std::uint32_t c0,
                                  std::uint32_t c1)
{
    const std::uint32_t s = m_subblockSize;
    const std::uint32_t width =
        std::min<std::uint32_t>((c1 + 1) * s, static_cast<std::uint32_t>(m_info.band(band).width)) - c0 * s;
    // Marked invalid until the whole strip is decoded, so that a failed
    // strip is never served as if it held the rows.
    strip.valid = false;
    try {
        // With an unchanged size the buffer keeps its old samples, so loadStrips has to write each
        // subblock of the strip, by decoding, copying or clearing.
        if (strip.width != width || strip.samples.size() != std::size_t{m_planeCount} * s * width) {
            strip.samples.assign(std::size_t{m_planeCount} * s * width, 0);
        }
        strip.planes.resize(m_planeCount);
    } catch (const std::bad_alloc&) {
        strip = StripCache();
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t p = 0; p < m_planeCount; ++p) {
        strip.planes[p] = strip.samples.data() + std::size_t{p} * s * width;
    }
    strip.first = m_info.subblockIndex(band, row, c0);
    strip.last = m_info.subblockIndex(band, row, c1);
    strip.width = width;
    return NV_SUCCESS;
}

// Fills strips that prepareStrip has laid out. It leaves valid alone; after a failure the strips
// may be partly written, and the caller must not mark them.
NVStatus DecodeBase::loadStrips(const std::vector<StripJob>& jobs)
{
    std::vector<StripJob> pending;
    try {
        pending.reserve(jobs.size());
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (const StripJob& job : jobs) {
        // A strip without any records is zero and needs no reads.
        if (!m_client.hasSubblockInRange(job.band, job.strip->first, job.strip->last)) {
            std::fill(job.strip->samples.begin(), job.strip->samples.end(), 0);
        } else {
            pending.push_back(job);
        }
    }
    if (pending.empty()) {
        return NV_SUCCESS;
    }
    if (m_threadCount <= 1 || (pending.size() == 1 && pending[0].strip->first == pending[0].strip->last)) {
        QV3Subblock subblock;
        NVStatus status = subblock.setPlaneCount(m_planeCount);
        for (const StripJob& job : pending) {
            StripCache& strip = *job.strip;
            for (std::uint32_t n = strip.first; status == NV_SUCCESS && n <= strip.last; ++n) {
                subblock.setPosition(static_cast<std::uint8_t>(job.band), n, m_info);
                if (!m_client.hasSubblock(job.band, n)) {
                    strip.clearSubblock(n, subblock.getWidth(), subblock.getHeight(), m_subblockSize);
                    continue;
                }
                const SharedEdges::Claim claim = claimShared(strip, job.band, subblock);
                if (claim == SharedEdges::Claim::Taken) {
                    continue;
                }
                status = m_client.readSubblock(job.band, n, subblock, true);
                if (status == NV_SUCCESS) {
                    status = decodeInto(strip, subblock);
                }
                if (status == NV_SUCCESS && claim == SharedEdges::Claim::DecodeAndLeave) {
                    leaveShared(strip, job.band, subblock);
                }
            }
        }
        return status;
    }

    // One pipeline over the subblocks of every strip: a serial stage reads
    // them in order, strip after strip, a parallel stage decodes them. The
    // first failure of any stage is kept; later ones do not replace it.
    std::atomic<NVStatus> failure{NV_SUCCESS};
    auto fail = [&failure](NVStatus status) {
        NVStatus expected = NV_SUCCESS;
        failure.compare_exchange_strong(expected, status);
    };
    // Travels from reader to decoder as a raw pointer: the reader gives it up with release() and
    // the decoder takes it back into a unique_ptr at once, so it is freed even when a failure
    // makes the decoder skip it.
    struct Item {
        std::unique_ptr<QV3Subblock> subblock;
        const StripJob* job = nullptr;
        bool leave = false;
    };
    // The reader's place in the job list, held outside the lambda because TBB copies the filter
    // bodies. The stage is serial, so plain variables are enough.
    std::size_t jobIndex = 0;
    std::uint32_t next = pending[0].strip->first;
    auto reader = [&](tbb::flow_control& control) -> Item* {
        while (jobIndex < pending.size() && failure.load() == NV_SUCCESS) {
            const StripJob& job = pending[jobIndex];
            if (next > job.strip->last) {
                if (++jobIndex < pending.size()) {
                    next = pending[jobIndex].strip->first;
                }
                continue;
            }
            std::unique_ptr<Item> item(new (std::nothrow) Item);
            if (item) {
                item->subblock.reset(new (std::nothrow) QV3Subblock);
            }
            if (!item || !item->subblock) {
                fail(PYRION_OUT_OF_MEMORY);
                break;
            }
            item->job = &job;
            NVStatus status = item->subblock->setPlaneCount(m_planeCount);
            if (status != NV_SUCCESS) {
                fail(status);
                break;
            }
            const std::uint32_t n = next++;
            item->subblock->setPosition(static_cast<std::uint8_t>(job.band), n, m_info);
            if (!m_client.hasSubblock(job.band, n)) {
                job.strip->clearSubblock(n, item->subblock->getWidth(), item->subblock->getHeight(), m_subblockSize);
                continue;
            }
            const SharedEdges::Claim claim = claimShared(*job.strip, job.band, *item->subblock);
            if (claim == SharedEdges::Claim::Taken) {
                continue;
            }
            item->leave = claim == SharedEdges::Claim::DecodeAndLeave;
            status = m_client.readSubblock(job.band, n, *item->subblock, true);
            if (status != NV_SUCCESS) {
                fail(status);
                break;
            }
            return item.release();
        }
        control.stop();
        return nullptr;
    };
    auto decoder = [&](Item* raw) {
        std::unique_ptr<Item> item(raw);
        if (item && failure.load() == NV_SUCCESS) {
            const NVStatus status = decodeInto(*item->job->strip, *item->subblock);
            if (status != NV_SUCCESS) {
                fail(status);
            } else if (item->leave) {
                leaveShared(*item->job->strip, item->job->band, *item->subblock);
            }
        }
    };
    try {
        tbb::parallel_pipeline(static_cast<std::size_t>(m_threadCount),
                               tbb::make_filter<void, Item*>(tbb::filter_mode::serial_in_order, reader) &
                                   tbb::make_filter<Item*, void>(tbb::filter_mode::parallel, decoder));
    } catch (const std::bad_alloc&) {
        fail(PYRION_OUT_OF_MEMORY);
    }
    return failure.load();
}

// Answers from the current strip or the one ahead, and decodes when neither covers subblocks
// first..last. The columns are recorded even on a hit, as they steer what other requests of the
// level decode ahead.
NVStatus DecodeBase::decodeSubblockRow(std::int32_t** out, std::uint32_t band, std::int32_t y, std::int32_t x0,
                                       std::int32_t x1)
{
    if (band >= m_bandCount) {
        return NV_SUCCESS;
    }
    const QV3BandInfo& info = m_info.band(band);
    if (x0 < 0 || y < 0 || x1 < x0 || x1 >= info.width || y >= info.height) {
        return PYRION_BAD_ARGUMENT;
    }
    const std::uint32_t s = m_subblockSize;
    const std::uint32_t r = static_cast<std::uint32_t>(y) / s;
    const std::uint32_t c0 = static_cast<std::uint32_t>(x0) / s;
    const std::uint32_t c1 = static_cast<std::uint32_t>(x1) / s;
    const std::uint32_t first = m_info.subblockIndex(band, r, c0);
    const std::uint32_t last = m_info.subblockIndex(band, r, c1);
    // A strip holds a run of subblock numbers within one subblock row, so the two bounds check row
    // and columns together.
    auto covers = [](const StripCache& strip, std::uint32_t from, std::uint32_t to) {
        return strip.valid && strip.first <= from && to <= strip.last;
    };
    m_columns[band] = ColumnRange{true, c0, c1};
    StripCache& strip = m_strips[band];
    if (!covers(strip, first, last)) {
        if (covers(m_ahead[band], first, last)) {
            // The swap exchanges whole vectors, so the plane pointers still fit their samples; the
            // strip given up stays in the slot as a buffer for decoding ahead later.
            std::swap(strip, m_ahead[band]);
        } else {
            NVStatus status = prepareStrip(strip, band, r, c0, c1);
            if (status != NV_SUCCESS) {
                return status;
            }
            std::vector<StripJob> jobs;
            try {
                jobs.push_back({band, &strip});
                // The other bands of the level are asked for the same
                // subblock row next: decode their strips, over the columns
                // each asked for last, in the same run, into the slot ahead.
                if (m_threadCount > 1 && band != 0) {
                    // Bands 4 * level - 3 to 4 * level form one level: band 6 gives (6 + 3) / 4 =
                    // 2 and so bands 5 to 8. Band 0 stands outside this grouping.
                    const std::uint32_t level = (band + 3) / 4;
                    for (std::uint32_t other = 4 * level - 3; other <= 4 * level && other < m_bandCount; ++other) {
                        const ColumnRange& range = m_columns[other];
                        const QV3BandInfo& o = m_info.band(other);
                        if (other == band || !range.known || r >= o.subblockRows || range.c0 >= o.subblockColumns) {
                            continue;
                        }
                        const std::uint32_t oc1 = std::min(range.c1, o.subblockColumns - 1);
                        const std::uint32_t of = m_info.subblockIndex(other, r, range.c0);
                        const std::uint32_t ol = m_info.subblockIndex(other, r, oc1);
                        if (covers(m_strips[other], of, ol) || covers(m_ahead[other], of, ol)) {
                            continue;
                        }
                        // Without memory the strip ahead is left out; the band decodes its strip
                        // when it is asked for itself.
                        if (prepareStrip(m_ahead[other], other, r, range.c0, oc1) == NV_SUCCESS) {
                            jobs.push_back({other, &m_ahead[other]});
                        }
                    }
                }
            } catch (const std::bad_alloc&) {
                return PYRION_OUT_OF_MEMORY;
            }
            // A failure in a strip ahead fails this request too, and none of the run's strips
            // becomes valid.
            status = loadStrips(jobs);
            if (status != NV_SUCCESS) {
                return status;
            }
            for (const StripJob& job : jobs) {
                job.strip->valid = true;
            }
        }
    }
    std::uint32_t heldRow = 0;
    std::uint32_t firstColumn = 0;
    // The strip may start left of x0, so the pointers are set relative to its own first subblock:
    // with s = 64, y = 130, heldRow = 2, x0 = 70 and firstColumn = 1 they point at row 2, column 6
    // of the strip.
    m_info.subblockPosition(band, strip.first, heldRow, firstColumn);
    for (std::uint16_t p = 0; p < m_planeCount; ++p) {
        out[p] = strip.planes[p] + static_cast<std::size_t>(static_cast<std::uint32_t>(y) - heldRow * s) * strip.width +
                 (static_cast<std::uint32_t>(x0) - firstColumn * s);
    }
    return NV_SUCCESS;
}

} // namespace Norvane
