/*
 * Decides which bit-plane records of the coded subblocks reach the plane writer, so that the plane
 * data meets a byte target, a quality or no limit. A pass hands subblocks over in a fixed order; a
 * running plane counter gives each plane its sequence number and must advance alike for coded and
 * skipped ones. Two-pass algorithms collect byte histograms by slope key while analysing, turn
 * them into a threshold in prepareLastPass and write in the last pass. The one-pass algorithm
 * holds its planes until finish. The area object runs two algorithms side by side, captures their
 * records and merges them under one common byte bound.
 */
#include "pyrion/writer/QV3OptAlg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#include "pipeline/NVIRunMask.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3PlaneWriter.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockLocator.h"

namespace Norvane {

// The first description is the one samples are decoded under, the second the one they are coded
// again under. The plane total is widened to 64 bits before the product, because 32 times this
// total is used later as a record count.
QV3OptAlg::QV3OptAlg(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer, int passes)
    : m_infoA(a), m_infoB(b), m_writer(writer), m_passes(passes),
      m_planeTotal(std::uint64_t{b.planeCount} * b.subblockTotal)
{
}

QV3OptAlg::~QV3OptAlg()
{
    if (m_ownsModel) {
        delete m_model;
    }
}

// The old model is deleted only when it is owned and really replaced. Passing the same pointer
// again just changes the ownership, so a call with owns false hands the model back without
// deleting it. A null model is never owned.
void QV3OptAlg::setRateModel(QV3RateModel* model, bool owns)
{
    if (m_ownsModel && m_model != model) {
        delete m_model;
    }
    m_model = model;
    m_ownsModel = owns && model != nullptr;
}

// A size of zero or less means no limit, stored as INT64_MAX. That value is a marker: code that
// adds to or subtracts from the budget has to test for it first, or the sum would overflow.
void QV3OptAlg::setTargetSize(std::int64_t size, bool includesHeaders)
{
    m_sizeIncludesHeaders = includesHeaders;
    m_budget = size > 0 ? size : INT64_MAX;
}

// Takes the bytes already in the file off a budget that is meant to cover them. The result never
// drops below 1, as zero or less would read as a different kind of size: 1000 with 300 written
// leaves 700, with 1200 written it leaves 1. The budget is changed in place, so a second call
// would subtract again.
NVStatus QV3OptAlg::begin(std::int64_t bytesWritten)
{
    m_counter = 0;
    if (m_sizeIncludesHeaders && m_budget != INT64_MAX) {
        m_budget = std::max<std::int64_t>(m_budget - std::max<std::int64_t>(bytesWritten, 0), 1);
    }
    return NV_SUCCESS;
}

// An algorithm without a first pass has nothing to learn here, but still counts the planes so that
// the counter stays in step with the subblocks seen.
NVStatus QV3OptAlg::analyse(QV3Subblock& subblock, bool, bool)
{
    m_counter += subblock.getPlaneCount();
    return NV_SUCCESS;
}

std::uint32_t QV3OptAlg::analyseSkipped(const QV3Subblock& subblock)
{
    m_counter += subblock.getPlaneCount();
    return subblock.getPlaneCount();
}

// Restarting at zero gives a plane the same sequence number in the last pass as it had in the
// first.
void QV3OptAlg::prepareLastPass() { m_counter = 0; }

// The writer is told about the empty planes too: it knows a record by its position, so leaving
// them out would shift the records that follow.
NVStatus QV3OptAlg::codeSkipped(const QV3Subblock& subblock)
{
    m_counter += subblock.getPlaneCount();
    skipPlanes(subblock.getPlaneCount());
    return NV_SUCCESS;
}

// The offset goes first because its path also applies the area's mask; a subblock that is both
// partial and offset is therefore decoded and coded once, not twice.
NVStatus QV3OptAlg::reencodeOnRequest(QV3Subblock& subblock, bool partial, bool offset)
{
    if (offset) {
        return reencodeWithOffset(subblock);
    }
    return partial ? reencodeMasked(subblock) : NV_SUCCESS;
}

bool QV3OptAlg::hasData(const QV3Subblock& subblock, std::uint16_t plane)
{
    for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
        if (subblock.record(plane, j).hasData()) {
            return true;
        }
    }
    return false;
}

// Looser than hasData: a plane also counts when a record holds no bytes but is flagged as coded.
bool QV3OptAlg::hasDataOrCoded(const QV3Subblock& subblock, std::uint16_t plane)
{
    for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
        const QV3SubblockBitplane& record = subblock.record(plane, j);
        if (record.hasData() || (record.flags & QV3SubblockBitplane::kCoded) != 0) {
            return true;
        }
    }
    return false;
}

// One call per plane keeps the count small, since the writer takes it in 32 bits while the number
// of planes is 64 bits wide.
void QV3OptAlg::skipPlanes(std::uint64_t planes)
{
    for (std::uint64_t p = 0; p < planes; ++p) {
        m_writer.skipRecords(QV3Subblock::kBitplanes);
    }
}

std::unique_ptr<QV3PlaneTruncation> QV3OptAlg::truncation(QV3Subblock& subblock, std::uint16_t plane,
                                                          std::uint64_t sequence)
{
    QV3BitplaneKey key;
    key.subblockNumber = subblock.getSubblockNumber();
    key.plane = plane;
    key.band = subblock.getBand();
    key.bitplane = 0;
    return std::make_unique<QV3PlaneTruncation>(m_infoB, key, &subblock.record(plane, 0), m_model, sequence);
}

namespace {

// One buffer per plane with rows of the full subblock size (the stride the
// locators work with), and the row pointers into it.
NVStatus planeRows(std::vector<std::int32_t>& samples, std::vector<std::int32_t*>& rows, std::uint16_t planes,
                   std::int32_t size)
{
    // A negative size is taken as zero, so the area cannot wrap to a huge unsigned number.
    const std::size_t area = static_cast<std::size_t>(std::max(size, 0)) * static_cast<std::size_t>(std::max(size, 0));
    try {
        // The samples start at zero because decoding need not reach the whole square; the test for
        // an all-zero subblock looks at the full buffer and relies on this.
        samples.assign(area * planes, 0);
        rows.resize(planes);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t p = 0; p < planes; ++p) {
        rows[p] = samples.data() + area * p;
    }
    return NV_SUCCESS;
}

} // namespace

// Codes samples into the subblock with the distortion table of its band. The table is built on the
// first call and kept; entry 0 alone depends on the band, so it is set on each call and after the
// build, which would otherwise overwrite it. The position is set again because the samples may
// come from a subblock placed under another description.
NVStatus QV3OptAlg::encodeSubblock(std::int32_t* const* rows, const QV3ImageInfo& info, bool skip,
                                   QV3Subblock& subblock)
{
    if (m_distortionTable.empty()) {
        try {
            m_distortionTable.assign(257, 0.0f);
        } catch (const std::bad_alloc&) {
            return PYRION_OUT_OF_MEMORY;
        }
        buildDistortionTable(m_distortionTable.data());
    }
    m_distortionTable[0] = bandWeight(subblock.getBand());
    subblock.setPosition(subblock.getBand(), subblock.getSubblockNumber(), info);
    return subblock.encode(rows, info.subblockSizeS, 0, m_distortionTable.data(), skip);
}

// Decodes the subblock, applies the area's mask to the samples and codes them again, so that the
// rate control judges only what the area keeps. Without a rate model or a locator the subblock
// stays as it was. The decode uses the first description and the encode the second, hence the two
// positions set on the way.
NVStatus QV3OptAlg::reencodeMasked(QV3Subblock& subblock)
{
    const QV3SubblockLocator* locator = m_model ? m_model->getAreaLocator() : nullptr;
    if (locator == nullptr) {
        return NV_SUCCESS;
    }
    const std::uint16_t planes = subblock.getPlaneCount();
    subblock.setPosition(subblock.getBand(), subblock.getSubblockNumber(), m_infoA);
    std::vector<std::int32_t> samples;
    std::vector<std::int32_t*> rows;
    const std::int32_t size = m_infoA.subblockSizeS;
    NVStatus status = planeRows(samples, rows, planes, size);
    if (status != NV_SUCCESS || (status = subblock.decode(rows.data(), size, 0, true)) != NV_SUCCESS ||
        (status = locator->maskSamples(subblock.getBand(), subblock.getSubblockNumber(), rows.data(), planes)) !=
            NV_SUCCESS) {
        return status;
    }
    // Notes the deepest bit plane in use per plane before the encode replaces the records; -1
    // stands for none.
    std::vector<int> last(planes, -1);
    for (std::uint16_t p = 0; p < planes; ++p) {
        for (int j = QV3Subblock::kBitplanes - 1; j >= 0; --j) {
            const QV3SubblockBitplane& record = subblock.record(p, j);
            if (record.hasData() || (record.flags & QV3SubblockBitplane::kCoded) != 0) {
                last[p] = j;
                break;
            }
        }
    }
    const bool allZero = std::all_of(samples.begin(), samples.end(), [](std::int32_t v) { return v == 0; });
    if ((status = encodeSubblock(rows.data(), m_infoB, allZero, subblock)) != NV_SUCCESS) {
        return status;
    }
    // Masked samples are decoded values, and coding them can produce bit planes deeper than the
    // input had. These are cleared: with 12 as the deepest plane before, records 13 to 31 go; with
    // -1 the whole plane is emptied.
    for (std::uint16_t p = 0; p < planes; ++p) {
        for (int j = last[p] + 1; j < QV3Subblock::kBitplanes; ++j) {
            subblock.record(p, j).clear();
        }
    }
    return NV_SUCCESS;
}

// Decodes the subblock, adds the mask value to the samples of plane 0 and codes the result. Other
// planes pass through the same decode and encode without the offset. Unlike the masked version it
// does not cut the result to the old depth, because an added value may need bits that were not
// there before.
NVStatus QV3OptAlg::reencodeWithOffset(QV3Subblock& subblock)
{
    const std::uint16_t planes = subblock.getPlaneCount();
    const std::uint8_t band = subblock.getBand();
    subblock.setPosition(band, subblock.getSubblockNumber(), m_infoA);
    std::vector<std::int32_t> samples;
    std::vector<std::int32_t*> rows;
    const std::int32_t size = m_infoA.subblockSizeS;
    NVStatus status = planeRows(samples, rows, planes, size);
    if (status != NV_SUCCESS || (status = subblock.decode(rows.data(), size, 0, true)) != NV_SUCCESS) {
        return status;
    }
    // The sum stays inside the value window of the low-pass band, so that
    // the decoder's transform sees no value the forward transform could not
    // have made.
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(m_infoA.valueMinimum, m_infoA.valueMaximum, low, high);
    // A null mask here has two meanings told apart below: with no band masks at all the offset
    // goes everywhere, while a band beyond the mask count gets none.
    const NVIRunMask* mask = band < m_bandMaskCount ? &m_bandMasks[band] : nullptr;
    if (planes > 0) {
        for (std::int32_t y = subblock.codedY0; y <= subblock.codedY1; ++y) {
            std::int32_t* row = rows[0] + static_cast<std::size_t>(y) * size;
            const auto add = [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t x = from; x <= to; ++x) {
                    // The sum is made in 64 bits so it cannot overflow. The limits widen to
                    // include the sample itself, so a value already outside the window is not
                    // pulled in, just kept from moving further out. With a high limit of 100 and
                    // an offset of 30, 90 becomes 100 and 120 stays 120.
                    const std::int64_t sum = std::int64_t{row[x]} + m_maskValue;
                    row[x] = static_cast<std::int32_t>(
                        std::clamp<std::int64_t>(sum, std::min(low, row[x]), std::max(high, row[x])));
                }
            };
            if (m_bandMasks == nullptr) {
                add(subblock.codedX0, subblock.codedX1);
                continue;
            }
            // Mask columns are band columns: the subblock's origin plus the
            // position in it.
            const NVIRunList* runs = mask != nullptr ? mask->getRow(static_cast<std::uint32_t>(subblock.y0 + y)) : nullptr;
            if (runs == nullptr) {
                continue;
            }
            const std::int32_t bandX0 = subblock.x0 + subblock.codedX0;
            const std::int32_t bandX1 = subblock.x0 + subblock.codedX1;
            // Runs are clipped to the coded columns and moved back to subblock columns. For a
            // subblock starting at band column 64 with coded columns 0 to 63, a run from 50 to 70
            // is clipped to 64 to 70 and changes columns 0 to 6.
            for (const NVIRunPair* run = runs->findRun(bandX0); run != runs->end() && run->first <= bandX1; ++run) {
                add(std::max(run->first, bandX0) - subblock.x0, std::min(run->last, bandX1) - subblock.x0);
            }
        }
    }
    // The area's mask comes after the offset, so that it also acts on the shifted samples.
    const QV3SubblockLocator* locator = m_model ? m_model->getAreaLocator() : nullptr;
    if (locator != nullptr &&
        (status = locator->maskSamples(band, subblock.getSubblockNumber(), rows.data(), planes)) != NV_SUCCESS) {
        return status;
    }
    return encodeSubblock(rows.data(), m_infoB, false, subblock);
}

// Guesses the bytes to set aside for what the histograms do not count, by straight lines between
// five points. The budgets grow from 0 over 1000 and a geometric mean to a hundredth of the
// image's raw bits, then to seven times that. A budget of 400 lies in the first segment and gives
// 5 + 10 * 400 / 1000 = 9; beyond the last point the answer is 50.
std::int64_t QV3OptAlg::overheadEstimate(std::int64_t budget) const
{
    std::int64_t f = std::int64_t{m_infoA.height} * m_infoA.planeCount * m_infoA.width * m_infoA.valueRangeBits() / 100;
    std::int64_t e = static_cast<std::int64_t>(m_planeTotal / 8);
    // Small images get fixed values, which keep the third and fourth points from falling below the
    // second one at 1000.
    if (f < 1004) {
        f = 1004;
        e = 15;
    }
    const std::int64_t x[5] = {0, 1000, static_cast<std::int64_t>(std::sqrt(1000.0 * static_cast<double>(f))), f,
                               7 * f};
    const std::int64_t y[5] = {5, 15, static_cast<std::int64_t>(std::sqrt(15.0 * static_cast<double>(e))), e, 50};
    for (int i = 0; i < 4; ++i) {
        if (budget < x[i + 1]) {
            // The span is at least 1, so two points that round to the same budget cannot cause a
            // division by zero.
            const std::int64_t span = std::max<std::int64_t>(x[i + 1] - x[i], 1);
            return y[i] + (y[i + 1] - y[i]) * (budget - x[i]) / span;
        }
    }
    return 50;
}

// ---- lossless

NVStatus QV3OptAlgLossless::code(QV3Subblock& subblock, bool partial, bool offset)
{
    // Nothing is chosen here: after a requested re-encode the subblock goes to the writer whole,
    // and the budget is not looked at.
    const NVStatus status = reencodeOnRequest(subblock, partial, offset);
    if (status != NV_SUCCESS) {
        return status;
    }
    m_counter += subblock.getPlaneCount();
    return m_writer.writeSubblock(subblock);
}

// ---- quality

NVStatus QV3OptAlgQuality::begin(std::int64_t bytesWritten)
{
    // Turns the quality into one weight threshold, then into the deepest bit plane to keep for
    // each band and plane. The choice is thus fixed before the first subblock arrives and needs no
    // first pass.
    const std::uint32_t n = m_infoB.bandCount;
    const std::uint32_t planes = m_infoB.planeCount;
    auto u = [this](std::uint32_t i, std::uint32_t j) {
        const float weight = m_model ? m_model->getWeight(i, j) : 1.0f;
        return static_cast<double>(weight) * bandWeight(i);
    };
    // The three anchors are the weights of the last band, of the band ten before it and of band 0.
    // With ten bands or fewer the middle anchor is band 0 too, so qualities from 0 to 0.5 then
    // give the same threshold.
    const double a = u(n - 1, 0);
    const double b = u(n <= 10 ? 0 : n - 11, 0);
    const double c = u(0, 0);
    double r = 0.0;
    // The threshold moves between two anchors in the logarithm, that is, by ratio. Quality 1 gives
    // the last band's weight, 0.5 the middle anchor, and 0.75 the square root of their product.
    // The logarithm needs weights above zero.
    if (m_quality >= 0.5) {
        const double o = 2.0 * (m_quality - 0.5);
        r = std::exp(std::log(b) * (1.0 - o) + std::log(a) * o);
    } else {
        const double o = 2.0 * m_quality;
        r = std::exp(std::log(c) * (1.0 - o) + std::log(b) * o);
    }
    try {
        m_last.assign(static_cast<std::size_t>(n) * planes, 31);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < planes; ++j) {
            int last = 31;
            double weight = u(i, j);
            // Going up one bit plane doubles the step and multiplies the squared error by 4.
            // Planes are given up from the bottom until the weight reaches the threshold: weight 1
            // against 10 goes to 4 and 16, so the last plane is 29. At -1 nothing is kept and the
            // loop ends.
            while (weight < r && last >= 0) {
                --last;
                weight *= 4.0;
            }
            m_last[static_cast<std::size_t>(i) * planes + j] = last;
        }
    }
    return QV3OptAlg::begin(bytesWritten);
}

// A place outside the table, which includes any call before begin has filled it, keeps all bit
// planes.
int QV3OptAlgQuality::lastBitplane(std::uint32_t band, std::uint32_t plane) const
{
    const std::size_t at = static_cast<std::size_t>(band) * m_infoB.planeCount + plane;
    return at < m_last.size() ? m_last[at] : 31;
}

NVStatus QV3OptAlgQuality::code(QV3Subblock& subblock, bool partial, bool offset)
{
    if (const NVStatus status = reencodeOnRequest(subblock, partial, offset); status != NV_SUCCESS) {
        return status;
    }
    QV3BitplaneKey key;
    key.subblockNumber = subblock.getSubblockNumber();
    key.band = subblock.getBand();
    for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p) {
        key.plane = p;
        const int last = lastBitplane(key.band, p);
        // Each bit plane leads to exactly one write or one skip, also past the last one kept,
        // because the writer counts positions.
        for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
            key.bitplane = static_cast<std::uint8_t>(j);
            const QV3SubblockBitplane& record = subblock.record(p, j);
            if (j <= last && record.hasData()) {
                const NVStatus status = m_writer.writeRecord(key, record);
                if (status != NV_SUCCESS) {
                    return status;
                }
            } else {
                m_writer.skipRecord();
            }
        }
        ++m_counter;
    }
    return NV_SUCCESS;
}

// ---- one pass

NVStatus QV3OptAlgOnePass::begin(std::int64_t bytesWritten)
{
    // The slots hold one entry per subblock plane, and a total above 2^31 - 1 is refused before
    // the memory is asked for.
    if (m_planeTotal > 0x7FFFFFFFu) {
        return PYRION_BAD_CONTEXT;
    }
    try {
        m_slots.clear();
        m_slots.resize(static_cast<std::size_t>(m_planeTotal));
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return QV3OptAlg::begin(bytesWritten);
}

// Writes nothing yet. Each plane that has records gets a truncation object in the slot of its
// sequence number, and finish chooses among them once the whole image is known; the memory needed
// therefore grows with the image.
NVStatus QV3OptAlgOnePass::code(QV3Subblock& subblock, bool partial, bool offset)
{
    if (const NVStatus status = reencodeOnRequest(subblock, partial, offset); status != NV_SUCCESS) {
        return status;
    }
    try {
        for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p, ++m_counter) {
            // More planes than the description announced would run past the slots, so the call
            // fails instead.
            if (m_counter >= m_slots.size()) {
                return PYRION_BAD_ARGUMENT;
            }
            if (hasDataOrCoded(subblock, p)) {
                m_slots[m_counter] = truncation(subblock, p, m_counter);
            }
        }
    } catch (...) {
        return statusFromException(PYRION_OUT_OF_MEMORY);
    }
    return NV_SUCCESS;
}

// The slot stays empty and finish skips its records. The base version would send the skips to the
// writer now, ahead of planes that are still waiting.
NVStatus QV3OptAlgOnePass::codeSkipped(const QV3Subblock& subblock)
{
    m_counter += subblock.getPlaneCount();
    return NV_SUCCESS;
}

namespace {

// A binary heap of candidates with the largest slope on top, 1-based. It
// starts with room for one candidate per subblock plane, which is the most
// that can wait at once, and grows by 5000 entries when full; when it cannot
// grow it throws NVUtilException(8).
class CandidateHeap {
public:
    // One more than the room asked for, because entry 0 is not used; with entries from 1, the
    // parent of i is i / 2 and its children are 2i and 2i + 1.
    explicit CandidateHeap(std::uint64_t room) { grow(room + 1); }
    bool empty() const { return m_size == 0; }
    void push(std::unique_ptr<QV3TruncationCandidate> candidate)
    {
        if (m_size + 1 >= m_items.size()) {
            grow(m_items.size() + kGrowth);
        }
        std::size_t i = ++m_size;
        m_items[i] = std::move(candidate);
        while (i > 1 && keyOf(i / 2) > keyOf(i)) {
            std::swap(m_items[i / 2], m_items[i]);
            i /= 2;
        }
    }
    // The heap must not be empty. The last entry takes the place of the top and sinks below
    // children with a smaller key. When one entry was left, the pointer at 1 is already empty and
    // the loop ends at once.
    std::unique_ptr<QV3TruncationCandidate> pop()
    {
        std::unique_ptr<QV3TruncationCandidate> top = std::move(m_items[1]);
        m_items[1] = std::move(m_items[m_size]);
        --m_size;
        std::size_t i = 1;
        for (;;) {
            const std::size_t left = 2 * i;
            if (left > m_size) {
                break;
            }
            std::size_t child = left;
            if (left + 1 <= m_size && keyOf(left + 1) < keyOf(left)) {
                child = left + 1;
            }
            if (!(keyOf(child) < keyOf(i))) {
                break;
            }
            std::swap(m_items[child], m_items[i]);
            i = child;
        }
        return top;
    }

private:
    static constexpr std::size_t kGrowth = 5000;

    void grow(std::uint64_t entries)
    {
        try {
            m_items.resize(static_cast<std::size_t>(entries));
        } catch (const std::exception&) {
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
    }
    // The slope is negated so that the smallest key is the steepest candidate.
    double keyOf(std::size_t i) const { return -m_items[i]->slope; }

    std::vector<std::unique_ptr<QV3TruncationCandidate>> m_items; // entry 0 unused
    std::size_t m_size = 0;
};

} // namespace

// Spends the budget greedily. The steepest candidate over all planes is taken if its bytes, with
// the change it makes to the runs of skipped records around it, still fit; its plane then offers
// its next one. A plane has at most one candidate in the heap. After the choice, the planes are
// written in sequence order.
NVStatus QV3OptAlgOnePass::finish()
{
    const std::int64_t n = static_cast<std::int64_t>(m_planeTotal);
    try {
        CandidateHeap heap(m_planeTotal);
        for (auto& slot : m_slots) {
            if (slot) {
                auto candidate = slot->nextCandidate(m_budget == INT64_MAX ? INT64_MAX : m_budget + 1);
                if (candidate) {
                    heap.push(std::move(candidate));
                }
            }
        }
        // At the start nothing is chosen, so the plane data is a single run of skipped records.
        // Its length bytes are paid in advance and given back when the run is split.
        std::int64_t h = m_budget - qv3CountBytes(std::uint64_t{32} * m_planeTotal);
        std::set<std::int64_t> included;
        while (!heap.empty()) {
            std::unique_ptr<QV3TruncationCandidate> top = heap.pop();
            QV3PlaneTruncation& plane = *top->plane;
            const std::int64_t q = static_cast<std::int64_t>(plane.sequence());
            const std::int64_t m = top->cost;
            const std::int64_t k = top->point;
            const bool isIncluded = included.count(q) != 0;
            // The defaults put the previous record at plane -1, bit plane 31, which is position
            // -1, just before the first record. A plane already chosen is its own predecessor, at
            // the point it has reached.
            std::int64_t prev = -1;
            std::int64_t cPrev = 31;
            if (isIncluded) {
                prev = q;
                cPrev = plane.currentPoint();
            } else {
                auto it = included.lower_bound(q);
                if (it != included.begin()) {
                    prev = *std::prev(it);
                    cPrev = m_slots[static_cast<std::size_t>(prev)]->currentPoint();
                }
            }
            // Without a later chosen plane the run ends at plane n, bit plane 0, one past the last
            // record.
            std::int64_t next = n;
            std::int64_t fNext = 0;
            auto after = included.upper_bound(q);
            if (after != included.end()) {
                next = *after;
                fNext = m_slots[static_cast<std::size_t>(next)]->firstCoded();
            }
            // Records skipped between the new end point and the next coded record. For plane 5 cut
            // at bit plane 10 and plane 6 starting at 3, that is 32 * 1 + 3 - 10 - 1 = 24.
            const std::int64_t gapAfter = 32 * (next - q) + fNext - k - 1;
            std::int64_t f = m + (gapAfter != 0 ? qv3CountBytes(static_cast<std::uint64_t>(gapAfter)) : 0);
            // A plane that enters for the first time also splits the run before it. One that is
            // already in has paid for that run and changes only what follows.
            if (!isIncluded) {
                const std::int64_t gapBefore = 32 * (q - prev) + plane.firstCoded() - cPrev - 1;
                f += gapBefore != 0 ? static_cast<std::int64_t>(qv3CountBytes(static_cast<std::uint64_t>(gapBefore))) - 1
                                    : -1;
            }
            const std::int64_t oldGap = 32 * (next - prev) + fNext - cPrev - 1;
            const std::int64_t l = qv3CountBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(oldGap, 0)));
            // What counts is the net growth: new bytes less those of the old run. With 500 left, a
            // cost of 40, 2 bytes for the run after, 2 - 1 before and 2 for the old run, the
            // growth is 41 and 459 remain. A candidate that does not fit is replaced by one asked
            // for with a limit one byte below its cost, or the plane drops out.
            if (h < f - l) {
                auto retry = plane.retryCandidate(m - 1);
                if (retry) {
                    heap.push(std::move(retry));
                }
            } else {
                included.insert(q);
                h = h + l - f;
                auto candidate = plane.nextCandidate(h);
                if (candidate) {
                    heap.push(std::move(candidate));
                }
            }
        }
    } catch (...) {
        return statusFromException(PYRION_OUT_OF_MEMORY);
    }
    NVStatus status = NV_SUCCESS;
    // The slots are released even after a write has failed; just the writing stops, and the first
    // failure is returned.
    for (auto& slot : m_slots) {
        if (status == NV_SUCCESS) {
            if (slot) {
                status = slot->write(m_writer);
            } else {
                m_writer.skipRecords(QV3Subblock::kBitplanes);
            }
        }
        slot.reset();
    }
    m_slots.clear();
    return status;
}

// ---- two pass

NVStatus QV3OptAlgTwoPassBase::begin(std::int64_t bytesWritten)
{
    // Builds the order of all 65536 slope keys from steepest to flattest, and its inverse. The
    // rank lets two keys be compared as integers: if the order holds key k at place 3, the rank of
    // k is 3.
    try {
        m_order.resize(65536);
        m_rank.resize(65536);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint32_t k = 0; k < 65536; ++k) {
        m_order[k] = static_cast<std::uint16_t>(k);
    }
    // Largest slope first; keys that are no number go last.
    std::stable_sort(m_order.begin(), m_order.end(), [](std::uint16_t x, std::uint16_t y) {
        const float a = qv3SlopeOfKey(x);
        const float b = qv3SlopeOfKey(y);
        // A comparison with NaN is always false, which would make NaN equal to every number and
        // break the sort's rules. Here such keys are equal to each other and behind all numbers.
        if (std::isnan(a) || std::isnan(b)) {
            return !std::isnan(a) && std::isnan(b);
        }
        return a > b;
    });
    for (std::uint32_t i = 0; i < 65536; ++i) {
        m_rank[m_order[i]] = i;
    }
    return QV3OptAlg::begin(bytesWritten);
}

// Feeds the planes to collectPlane and writes nothing. Planes without data are passed over but
// counted, as in code, so both passes number them alike.
NVStatus QV3OptAlgTwoPassBase::analyse(QV3Subblock& subblock, bool partial, bool offset)
{
    if (const NVStatus status = reencodeOnRequest(subblock, partial, offset); status != NV_SUCCESS) {
        return status;
    }
    try {
        for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p, ++m_counter) {
            if (hasData(subblock, p)) {
                auto plane = truncation(subblock, p, m_counter);
                const NVStatus status = collectPlane(*plane);
                if (status != NV_SUCCESS) {
                    return status;
                }
            }
        }
    } catch (...) {
        return statusFromException(PYRION_OUT_OF_MEMORY);
    }
    return NV_SUCCESS;
}

// The loop advances the counter for an empty plane as well, after sending its skips to the writer.
NVStatus QV3OptAlgTwoPassBase::code(QV3Subblock& subblock, bool partial, bool offset)
{
    if (const NVStatus status = reencodeOnRequest(subblock, partial, offset); status != NV_SUCCESS) {
        return status;
    }
    try {
        for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p, ++m_counter) {
            if (!hasData(subblock, p)) {
                m_writer.skipRecords(QV3Subblock::kBitplanes);
                continue;
            }
            auto plane = truncation(subblock, p, m_counter);
            const NVStatus status = writePlane(*plane);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
    } catch (...) {
        return statusFromException(PYRION_OUT_OF_MEMORY);
    }
    return NV_SUCCESS;
}

// Adds up the histogram from the steepest key on and stops at the first one that does not fit
// whole. The sum holds the keys before it: with 40, 50 and 30 bytes and a budget of 100, the third
// key is returned with a sum of 90. The 10 bytes left are for those records at that key which
// still fit.
void QV3OptAlgTwoPassBase::threshold(const std::vector<std::int64_t>& histogram, std::int64_t budget,
                                     std::uint16_t& key, std::int64_t& sum) const
{
    sum = 0;
    for (std::uint32_t i = 0; i < 65530; ++i) {
        const std::uint16_t k = m_order[i];
        if (sum + histogram[k] > budget) {
            key = k;
            return;
        }
        sum += histogram[k];
    }
    // Nothing exceeded the budget, so the last key in the order is returned, and no numeric slope
    // lies behind it.
    key = m_order[65535];
}

std::int64_t QV3OptAlgTwoPassBase::scaled(std::int64_t budget, double scale)
{
    // The negated test also catches a NaN scale, which leaves the budget as it is. An unlimited
    // budget stays unlimited.
    if (budget == INT64_MAX || !(scale < 1.0)) {
        return budget;
    }
    return std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(budget) * std::max(scale, 0.0)), 1);
}

NVStatus QV3OptAlgTwoPass::begin(std::int64_t bytesWritten)
{
    const NVStatus status = QV3OptAlgTwoPassBase::begin(bytesWritten);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Read after the base call, which has taken the bytes already written off the budget.
    m_fullBudget = m_budget;
    try {
        m_planned.assign(65536, 0);
        m_histogram.assign(65536, 0);
        m_stack.assign(65537, Entry{0, 0});
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The bottom entry stands for the position just before the first record, under the steepest
    // key. It is never popped, so there is a predecessor to measure a run from at any threshold.
    m_stack[0] = Entry{m_order[0], -1};
    m_top = 0;
    return NV_SUCCESS;
}

// Adds the plane's bytes to the histogram, including those of the run before it, whose length
// depends on which earlier records survive the threshold. The stack answers that: from bottom to
// top its keys get flatter, and each entry gives the last record kept once the threshold reaches
// its key.
NVStatus QV3OptAlgTwoPass::collectPlane(QV3PlaneTruncation& plane)
{
    const std::int64_t q = static_cast<std::int64_t>(plane.sequence());
    const std::int64_t b = 32 * q + plane.firstCoded();
    std::int64_t budget = m_budget == INT64_MAX ? INT64_MAX : m_budget + 1;
    auto candidate = plane.nextCandidate(budget);
    if (!candidate) {
        return NV_SUCCESS;
    }
    std::int64_t j = qv3CountBytes0(static_cast<std::uint64_t>(b - m_stack[m_top].position - 1));
    // Entries flatter than the new candidate are popped, and their keys get the change in run
    // length. If the new plane starts at 64 and the top entry lies at 40 with a flatter key above
    // one at 10, the run is 53 records until that flatter key is reached and 23 afterwards; the
    // difference in length bytes goes to that key.
    while (m_top > 0 && m_rank[candidate->key] < m_rank[m_stack[m_top].key]) {
        const std::uint16_t key = m_stack[m_top].key;
        --m_top;
        const std::int64_t g = qv3CountBytes0(static_cast<std::uint64_t>(b - m_stack[m_top].position - 1));
        if (g != j) {
            m_histogram[key] -= g - j;
        }
        j = g;
    }
    m_histogram[candidate->key] += j - 1;
    // An entry with the same key is overwritten, since the newer record is the later one;
    // otherwise the candidate goes on top.
    std::size_t push = m_stack[m_top].key != candidate->key ? m_top + 1 : m_top;
    while (candidate) {
        m_histogram[candidate->key] += candidate->cost;
        if (push >= m_stack.size()) {
            m_stack.resize(m_stack.size() + 4096);
        }
        m_stack[push] = Entry{candidate->key, 32 * q + candidate->point};
        m_top = push;
        ++push;
        if (budget != INT64_MAX) {
            budget -= candidate->cost;
        }
        candidate = plane.nextCandidate(budget);
    }
    return NV_SUCCESS;
}

void QV3OptAlgTwoPass::prepareLastPass()
{
    QV3OptAlg::prepareLastPass();
    // The first pass's histogram stays as it is, so that the last pass can
    // be planned again for another budget.
    std::copy(m_histogram.begin(), m_histogram.end(), m_planned.begin());
    // The run after the last record kept also depends on the threshold. It is charged like the
    // runs between planes, from the top of the stack down, with the end one past the last record;
    // the bottom entry's key takes what is left.
    const std::int64_t end = static_cast<std::int64_t>(32 * m_planeTotal);
    std::int64_t j = qv3CountBytes0(static_cast<std::uint64_t>(end - m_stack[m_top].position - 1));
    for (std::size_t i = m_top; i > 0; --i) {
        const std::int64_t g = qv3CountBytes0(static_cast<std::uint64_t>(end - m_stack[i - 1].position - 1));
        if (g != j) {
            m_planned[m_stack[i].key] -= g - j;
        }
        j = g;
    }
    m_planned[m_stack[0].key] += j;
    threshold(m_planned, m_budget, m_thresholdKey, m_sum);
    m_thresholdValue = qv3SlopeOfKey(m_thresholdKey);
    // Reset for each plan. The used bytes are those of records at the threshold key, which the sum
    // leaves out. Plane -1 with bit plane 31 is again the position before the first record.
    m_used = 0;
    m_lastQ = -1;
    m_lastR = 31;
    m_thresholdQ = -1;
    m_thresholdR = 31;
    m_flag = false;
}

// Candidates steeper than the threshold are taken without a check, as the sum already contains
// them. Those at the threshold key are taken while the budget lasts, and the first flatter one
// ends the plane. Two positions are followed: the last record above the threshold, on which the
// plan was based, and the last one at the threshold.
NVStatus QV3OptAlgTwoPass::writePlane(QV3PlaneTruncation& plane)
{
    const std::int64_t q = static_cast<std::int64_t>(plane.sequence());
    const std::int64_t f = plane.firstCoded();
    std::int64_t budget = m_budget == INT64_MAX ? INT64_MAX : m_budget + 1;
    auto gapBytes = [&](std::int64_t fromQ, std::int32_t fromR) {
        return static_cast<std::int64_t>(qv3CountBytes0(static_cast<std::uint64_t>(32 * (q - fromQ) + f - (fromR + 1))));
    };
    for (auto candidate = plane.nextCandidate(budget); candidate; candidate = plane.nextCandidate(budget)) {
        if (candidate->key == m_thresholdKey) {
            if (!m_flag) {
                m_thresholdQ = m_lastQ;
                m_thresholdR = m_lastR;
            }
            // Example: with a budget of 1000, a sum of 940, 30 used, 2 bytes for the run and a
            // cost of 28, the total is 999; the record is taken and the used bytes become 59.
            // Within the same plane the run has been paid for, and the 1 cancels the - 1.
            const std::int64_t g = m_thresholdQ == q ? 1 : gapBytes(m_thresholdQ, m_thresholdR);
            if (m_budget < m_sum + m_used + g + candidate->cost - 1) {
                break;
            }
            m_used += g + candidate->cost - 1;
            m_flag = true;
            m_thresholdQ = q;
            m_thresholdR = candidate->point;
        } else {
            if (candidate->slope < m_thresholdValue) {
                break;
            }
            // The plan measured the run before this record from the last one above the threshold.
            // Records at the threshold have since shortened that run, so the bytes saved go back
            // to the threshold's share.
            if (m_flag) {
                const std::int64_t i = gapBytes(m_thresholdQ, m_thresholdR);
                const std::int64_t j = gapBytes(m_lastQ, m_lastR);
                if (i != j) {
                    m_used -= j - i;
                }
                m_flag = false;
            }
            m_lastQ = q;
            m_lastR = candidate->point;
        }
        if (budget != INT64_MAX) {
            budget -= candidate->cost;
        }
    }
    return plane.write(m_writer);
}

// ---- two pass per band

NVStatus QV3OptAlgTwoPassPerBand::setGroups(std::uint16_t count, const std::uint16_t* groupOfPlane,
                                            const std::int64_t* sizes)
{
    // Gives each group its own budget and histogram of 65536 counts, about half a megabyte per
    // group. The map must have one entry per plane of the second description. The size given is
    // kept beside the working budget so that scaling can start from it again.
    try {
        m_groups.assign(count, Group{});
        m_groupOfPlane.assign(groupOfPlane, groupOfPlane + m_infoB.planeCount);
        for (std::uint16_t g = 0; g < count; ++g) {
            m_groups[g].full = m_groups[g].budget = sizes[g] > 0 ? sizes[g] : INT64_MAX;
            m_groups[g].histogram.assign(65536, 0);
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t g : m_groupOfPlane) {
        if (g >= count) {
            return PYRION_BAD_ARGUMENT;
        }
    }
    return NV_SUCCESS;
}

// The sum saturates: one group without a limit, or no groups at all, makes the whole unlimited,
// which the area object reads as not sized.
std::int64_t QV3OptAlgTwoPassPerBand::sizeBudget() const
{
    std::int64_t total = 0;
    for (const Group& group : m_groups) {
        if (group.full == INT64_MAX || total > INT64_MAX - group.full) {
            return INT64_MAX;
        }
        total += group.full;
    }
    return m_groups.empty() ? INT64_MAX : total;
}

void QV3OptAlgTwoPassPerBand::scaleSizeBudget(double scale)
{
    for (Group& group : m_groups) {
        // Scaled from the full size and not from the last result, so that repeated plans do not
        // shrink the budget step by step.
        group.budget = scaled(group.full, scale);
    }
}

// Counts the candidates' own costs by key. Runs of skipped records cross the groups and cannot be
// assigned to one, so they are left to the reserve taken in prepareLastPass.
NVStatus QV3OptAlgTwoPassPerBand::collectPlane(QV3PlaneTruncation& plane)
{
    Group& group = m_groups[m_groupOfPlane[plane.key().plane]];
    std::int64_t budget = group.budget == INT64_MAX ? INT64_MAX : group.budget + 1;
    for (auto candidate = plane.nextCandidate(budget); candidate; candidate = plane.nextCandidate(budget)) {
        group.histogram[candidate->key] += candidate->cost;
        if (budget != INT64_MAX) {
            budget -= candidate->cost;
        }
    }
    return NV_SUCCESS;
}

void QV3OptAlgTwoPassPerBand::prepareLastPass()
{
    QV3OptAlg::prepareLastPass();
    m_reserve = overheadEstimate(m_budget);
    for (Group& group : m_groups) {
        // A budget below the reserve becomes negative. The threshold is then the steepest key with
        // a sum of 0, and writePlane refuses even the records at that key, so the group keeps
        // nothing.
        const std::int64_t budget = group.budget == INT64_MAX ? INT64_MAX : group.budget - m_reserve;
        threshold(group.histogram, budget, group.key, group.sum);
        group.value = qv3SlopeOfKey(group.key);
        group.used = 0;
    }
}

NVStatus QV3OptAlgTwoPassPerBand::writePlane(QV3PlaneTruncation& plane)
{
    Group& group = m_groups[m_groupOfPlane[plane.key().plane]];
    std::int64_t budget = group.budget == INT64_MAX ? INT64_MAX : group.budget + 1;
    const std::int64_t room = group.budget == INT64_MAX ? INT64_MAX : group.budget - m_reserve;
    for (auto candidate = plane.nextCandidate(budget); candidate; candidate = plane.nextCandidate(budget)) {
        if (candidate->key == group.key) {
            // The sum holds what lies above the threshold in this group; records at the threshold
            // key share the rest in the order they come.
            if (room != INT64_MAX && room < group.used + group.sum + candidate->cost) {
                break;
            }
            group.used += candidate->cost;
        } else if (candidate->slope < group.value) {
            break;
        }
        if (budget != INT64_MAX) {
            budget -= candidate->cost;
        }
    }
    return plane.write(m_writer);
}

} // namespace Norvane

namespace Norvane {

// ---- area of interest

// Keeps the records an algorithm writes for one subblock instead of writing
// them, so that the area object can choose between the two versions.
class QV3OptAlgROI::CaptureWriter : public QV3PlaneWriter {
public:
    CaptureWriter() : QV3PlaneWriter(0, 0, 0, 0) {}
    NVStatus setPlaneCount(std::uint16_t planes) { return m_records.setPlaneCount(planes); }
    // Has to run before each subblock, as the position starts again at plane 0, bit plane 0.
    void reset()
    {
        m_records.clearBitplanes();
        m_next = 0;
        m_received = false;
    }
    NVStatus begin() override { return NV_SUCCESS; }
    NVStatus finish() override { return NV_SUCCESS; }
    NVStatus writeRecord(const QV3BitplaneKey&, const QV3SubblockBitplane& record) override
    {
        // The position is counted here and not read from the key, so writes and skips must come in
        // plane and bit-plane order. A write past the last plane is an error, whereas a skip there
        // has no effect.
        QV3SubblockBitplane* slot = at(m_next++);
        if (slot == nullptr) {
            return PYRION_BAD_CONTEXT;
        }
        m_received = true;
        return slot->copyFrom(record);
    }
    void skipRecord() override
    {
        if (QV3SubblockBitplane* slot = at(m_next++)) {
            slot->clear();
        }
    }
    void skipRecords(std::uint32_t count) override
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            skipRecord();
        }
    }
    bool received() const { return m_received; }
    QV3Subblock& records() { return m_records; }

private:
    // With 32 bit planes, position 70 is plane 2, bit plane 6. Null is returned past the last
    // plane.
    QV3SubblockBitplane* at(std::uint32_t n)
    {
        const std::uint32_t planes = m_records.getPlaneCount();
        if (n >= planes * static_cast<std::uint32_t>(QV3Subblock::kBitplanes)) {
            return nullptr;
        }
        return &m_records.record(static_cast<std::uint16_t>(n / QV3Subblock::kBitplanes),
                                 static_cast<int>(n % QV3Subblock::kBitplanes));
    }

    QV3Subblock m_records;
    std::uint32_t m_next = 0;
    bool m_received = false;
};

void QV3BoundedPlaneWriter::start(QV3PlaneWriter* target, std::int64_t bound, std::uint32_t overhead,
                                  std::int64_t reserve)
{
    m_target = target;
    m_bound = bound;
    m_overhead = overhead;
    m_reserve = reserve;
    m_spent = 0;
    m_wanted = 0;
    m_run = 0;
    m_position = 0;
    m_dropping = false;
    m_dropped = false;
}

// At the first record of a plane the dropping ends, so a cut in one plane does not touch the next.
// It has to be called before the dropping state is tested.
void QV3BoundedPlaneWriter::nextPosition()
{
    if (m_position++ % QV3Subblock::kBitplanes == 0) {
        m_dropping = false;
    }
}

// Charges a record with the run before it, its length field, the fixed overhead and its data. What
// does not fit is turned into a skip and reported as success. The wanted total also counts dropped
// records, which tells a rehearsal how far the plan overshot.
NVStatus QV3BoundedPlaneWriter::writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& record)
{
    const std::int64_t cost =
        std::int64_t{qv3CountBytes0(m_run)} + qv3CountBytes(record.length) + m_overhead + record.length;
    m_wanted += cost;
    nextPosition();
    // After one drop the rest of the plane goes too, so what remains is an unbroken start, even if
    // a smaller later record would fit. With a bound of 1000, a reserve of 4 and 980 spent, a cost
    // of 20 is dropped, because 1000 is above 996.
    if (m_dropping || (m_bound != INT64_MAX && (m_spent + cost > m_bound - m_reserve))) {
        m_dropping = true;
        m_dropped = true;
        ++m_run;
        // A null target makes this a pure count, as the rehearsals use it.
        if (m_target != nullptr) {
            m_target->skipRecord();
        }
        return NV_SUCCESS;
    }
    m_spent += cost;
    m_run = 0;
    return m_target != nullptr ? m_target->writeRecord(key, record) : NV_SUCCESS;
}

void QV3BoundedPlaneWriter::skipRecord()
{
    nextPosition();
    ++m_run;
    if (m_target != nullptr) {
        m_target->skipRecord();
    }
}

void QV3BoundedPlaneWriter::skipRecords(std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        skipRecord();
    }
}

QV3OptAlgROI::QV3OptAlgROI(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer)
    : QV3OptAlg(a, b, writer, 2), m_wholeCapture(std::make_unique<CaptureWriter>()),
      m_areaCapture(std::make_unique<CaptureWriter>()), m_bounded(std::make_unique<QV3BoundedPlaneWriter>())
{
}

QV3OptAlgROI::~QV3OptAlgROI()
{
    // The algorithms write into the capturing writers until they go.
    m_whole.reset();
    m_area.reset();
}

// Both algorithms have to be created on these writers before they are adopted; their choices are
// read back from there.
QV3PlaneWriter& QV3OptAlgROI::wholeWriter() { return *m_wholeCapture; }
QV3PlaneWriter& QV3OptAlgROI::areaWriter() { return *m_areaCapture; }

namespace {

// Returns the algorithm only if it is a two-pass one with a finite budget, the kind whose size can
// be scaled.
QV3OptAlgTwoPassBase* sizedHalf(QV3OptAlg* alg)
{
    auto* twoPass = dynamic_cast<QV3OptAlgTwoPassBase*>(alg);
    return twoPass != nullptr && twoPass->sizeBudget() != INT64_MAX ? twoPass : nullptr;
}

} // namespace

// Takes over both algorithms, neither of which may be null; the area's description is kept by
// address and has to outlive this object. Rehearsal passes are added only when both halves are
// sized, since there is no common bound to fit otherwise.
void QV3OptAlgROI::adopt(std::unique_ptr<QV3OptAlg> whole, std::unique_ptr<QV3OptAlg> area,
                         const QV3ImageInfo& areaInfo)
{
    m_whole = std::move(whole);
    m_area = std::move(area);
    m_areaInfo = &areaInfo;
    m_sized = sizedHalf(m_whole.get()) != nullptr && sizedHalf(m_area.get()) != nullptr;
    m_passes = std::max(m_whole->passCount(), m_area->passCount()) + (m_sized ? kRehearsals : 0);
    // The whole image's model answers for this object; the whole-image
    // algorithm keeps it.
    setRateModel(const_cast<QV3RateModel*>(m_whole->getRateModel()), false);
}

bool QV3OptAlgROI::areaFlags(const QV3Subblock& subblock, bool& partial, bool& offset) const
{
    // Outside the area both flags are false, so callers can use them without testing the return
    // value.
    const std::uint8_t band = subblock.getBand();
    const bool in = m_area->inArea(band, subblock.getSubblockNumber());
    partial = in && m_area->isPartial(band, subblock.getSubblockNumber());
    offset = in && m_area->addsOffset(band);
    return in;
}

NVStatus QV3OptAlgROI::begin(std::int64_t bytesWritten)
{
    if (!m_whole || !m_area) {
        return PYRION_BAD_CONTEXT;
    }
    m_counter = 0;
    m_pass = 0;
    m_rehearsing = false;
    m_share = 1.0;
    m_searching = true;
    // Zero shares mean that no rehearsal has fitted or failed so far; the search tests for that.
    m_fitted = 0.0;
    m_fittedWanted = 0.0;
    m_failedShare = 0.0;
    m_failedWanted = 0.0;
    m_lastShare = 0.0;
    m_lastWanted = 0.0;
    NVStatus status = NV_SUCCESS;
    if ((status = m_wholeCapture->setPlaneCount(m_infoB.planeCount)) != NV_SUCCESS ||
        (status = m_areaCapture->setPlaneCount(m_infoB.planeCount)) != NV_SUCCESS ||
        (status = m_copy.setPlaneCount(m_infoB.planeCount)) != NV_SUCCESS) {
        return status;
    }
    if ((status = m_whole->begin(bytesWritten)) != NV_SUCCESS || (status = m_area->begin(bytesWritten)) != NV_SUCCESS) {
        return status;
    }
    m_bound = INT64_MAX;
    if (m_sized) {
        // A two-pass half has taken the bytes already written off its own
        // budget when its size includes them; group budgets count coded
        // data only, and the bytes already written come off them here.
        const auto share = [&](QV3OptAlg* half) {
            const std::int64_t budget = sizedHalf(half)->sizeBudget();
            if (dynamic_cast<QV3OptAlgTwoPass*>(half) != nullptr) {
                return budget;
            }
            return std::max<std::int64_t>(budget - std::max<std::int64_t>(bytesWritten, 0), 1);
        };
        const std::int64_t w = share(m_whole.get());
        const std::int64_t a = share(m_area.get());
        // The sum saturates at no limit. The halves may trade bytes within it: budgets of 60000
        // and 20000 give one bound of 80000.
        m_bound = w > INT64_MAX - a ? INT64_MAX : w + a;
    }
    // A single pass (two halves that need no first pass) may start without
    // a prepared last pass.
    startBounded(&m_writer);
    return NV_SUCCESS;
}

// Prepares both halves for writing with their budgets scaled by the share. The scaling has to come
// before prepareLastPass, which derives the threshold from the budget. It can be repeated, as the
// first pass's histograms are left alone.
void QV3OptAlgROI::planLastPass(double share)
{
    for (QV3OptAlg* alg : {m_whole.get(), m_area.get()}) {
        alg->setLastPass(true);
        if (auto* twoPass = dynamic_cast<QV3OptAlgTwoPassBase*>(alg); twoPass != nullptr && m_sized) {
            twoPass->scaleSizeBudget(share);
        }
        alg->prepareLastPass();
        alg->resetCounter();
    }
}

// The bytes besides its data that every record takes, and the most that
// the run of skipped records at the end of the plane data can take.
void QV3OptAlgROI::startBounded(QV3PlaneWriter* target)
{
    m_bounded->start(target, m_bound, m_infoB.keyNumberWidth + (m_infoB.distortionStored ? 2u : 0u),
                     closingRunBytes());
}

std::int64_t QV3OptAlgROI::closingRunBytes() const
{
    return qv3CountBytes(std::uint64_t{QV3Subblock::kBitplanes} * m_planeTotal);
}

// Each rehearsal narrows the share between the largest that fitted and the
// smallest that did not. The bytes of the merged subblocks do not shrink
// with the budgets, so the next share comes from the line through two
// rehearsals where there are two, and from the bytes in proportion after
// the first. A fit within half a percent of the bound ends the search.
void QV3OptAlgROI::endRehearsal()
{
    if (!m_rehearsing) {
        return;
    }
    m_rehearsing = false;
    // The aim is a little below the usable bound, after the closing run is taken off.
    const double aim = 0.995 * static_cast<double>(std::max<std::int64_t>(m_bound - closingRunBytes(), 1));
    const double wanted = static_cast<double>(std::max<std::int64_t>(m_bounded->wanted(), 1));
    if (!m_bounded->dropped()) {
        m_fitted = m_share;
        m_fittedWanted = wanted;
    } else {
        m_lastShare = m_failedShare;
        m_lastWanted = m_failedWanted;
        m_failedShare = m_share;
        m_failedWanted = wanted;
    }
    // No failure at all means that the full share of 1 fitted, and there is nothing larger to try.
    if (m_failedShare == 0.0 || (m_fitted > 0.0 && m_fittedWanted >= aim)) {
        m_searching = false;
        return;
    }
    // The line through the nearest points on either side, or through the
    // two smallest shares that did not fit.
    double s0 = m_fitted;
    double w0 = m_fittedWanted;
    if (m_fitted == 0.0) {
        s0 = m_lastShare;
        w0 = m_lastWanted;
    }
    // Suppose the aim is 9950 and share 1 wanted 12000: the proportion gives 0.83. If 0.83 then
    // fits with 9000, the line through both points has a slope of about 17600 and gives 1 - 2050 /
    // 17600, about 0.88.
    double next = m_failedShare * aim / m_failedWanted;
    if (s0 > 0.0 && s0 != m_failedShare && w0 != m_failedWanted) {
        const double slope = (m_failedWanted - w0) / (m_failedShare - s0);
        if (slope > 0.0) {
            next = m_failedShare - (m_failedWanted - aim) / slope;
        }
    }
    // The guess stays a tenth of the interval away from both ends, so each rehearsal narrows it
    // even if the line points outside. While nothing has fitted, it stays between 5 and 99 percent
    // of the failed share.
    const double low = m_fitted > 0.0 ? m_fitted + 0.1 * (m_failedShare - m_fitted) : m_failedShare * 0.05;
    const double high = m_fitted > 0.0 ? m_failedShare - 0.1 * (m_failedShare - m_fitted) : m_failedShare * 0.99;
    m_share = std::clamp(next, low, high);
}

// Marks the start of a pass, and has to be called once for each, since the pass number decides
// what analyse does. The last rehearsal is judged first, because starting the bounded writer again
// clears its counts.
void QV3OptAlgROI::resetCounter()
{
    m_counter = 0;
    ++m_pass;
    endRehearsal();
    // Passes between the first and the last rehearse the last one until a
    // plan fits.
    if (m_sized && m_pass >= 2 && m_pass < m_passes && m_searching) {
        planLastPass(m_share);
        startBounded(nullptr);
        m_rehearsing = true;
    }
}

// A one-pass half (a quality or lossless choice) only counts in the first
// pass; the two-pass halves analyse there.
NVStatus QV3OptAlgROI::analyse(QV3Subblock& subblock, bool partial, bool offset)
{
    // A rehearsal runs the full coding path into the counting writer. Once the search is over, the
    // remaining passes merely count planes.
    if (m_pass > 1) {
        if (m_rehearsing) {
            return emit(subblock, partial, offset, *m_bounded);
        }
        m_counter += subblock.getPlaneCount();
        return NV_SUCCESS;
    }
    m_counter += subblock.getPlaneCount();
    bool areaPartial = false;
    bool areaOffset = false;
    areaFlags(subblock, areaPartial, areaOffset);
    // The copy is made before the first half runs, as that half may code the subblock again in
    // place and the area's half needs the original.
    NVStatus status = m_copy.copyFrom(subblock, true);
    if (status != NV_SUCCESS || (status = m_whole->analyse(subblock, partial, offset)) != NV_SUCCESS) {
        return status;
    }
    return m_area->analyse(m_copy, areaPartial, areaOffset);
}

std::uint32_t QV3OptAlgROI::analyseSkipped(const QV3Subblock& subblock)
{
    const std::uint32_t planes = subblock.getPlaneCount();
    if (m_pass > 1) {
        // The counter is moved in the other branch only, because emitSkipped advances it itself.
        if (m_rehearsing) {
            emitSkipped(subblock, *m_bounded);
        } else {
            m_counter += planes;
        }
        return planes;
    }
    m_counter += planes;
    m_whole->analyseSkipped(subblock);
    m_area->analyseSkipped(subblock);
    return planes;
}

// Judges a rehearsal that is still open, then plans both halves for good and points the bounded
// writer at the real one.
void QV3OptAlgROI::prepareLastPass()
{
    m_counter = 0;
    endRehearsal();
    // Without a rehearsal that fitted, the next guess goes unrehearsed, and
    // the bound drops what still does not fit.
    planLastPass(!m_sized ? 1.0 : m_fitted > 0.0 ? m_fitted : m_share);
    startBounded(&m_writer);
}

NVStatus QV3OptAlgROI::code(QV3Subblock& subblock, bool partial, bool offset)
{
    return emit(subblock, partial, offset, *m_bounded);
}

NVStatus QV3OptAlgROI::codeSkipped(const QV3Subblock& subblock) { return emitSkipped(subblock, *m_bounded); }

// Both halves are told about the skipped subblock, so that their plane numbers stay in step. The
// skips they produce land in the capturing writers and are thrown away; one set of skips goes to
// the output.
NVStatus QV3OptAlgROI::emitSkipped(const QV3Subblock& subblock, QV3PlaneWriter& out)
{
    const std::uint16_t planes = subblock.getPlaneCount();
    m_counter += planes;
    NVStatus status = m_whole->codeSkipped(subblock);
    const NVStatus areaStatus = m_area->codeSkipped(subblock);
    m_wholeCapture->reset();
    m_areaCapture->reset();
    if (status != NV_SUCCESS || (status = areaStatus) != NV_SUCCESS) {
        return status;
    }
    out.skipRecords(static_cast<std::uint32_t>(planes) * QV3Subblock::kBitplanes);
    return NV_SUCCESS;
}

// Lets both halves code the same subblock into their capturing writers, then passes on one
// version: the area's inside the area, the whole image's outside, and a merged one where the area
// covers the subblock in part. Rehearsals and the last pass share this path, so the bytes counted
// match those written.
NVStatus QV3OptAlgROI::emit(QV3Subblock& subblock, bool partial, bool offset, QV3PlaneWriter& out)
{
    const std::uint16_t planes = subblock.getPlaneCount();
    m_counter += planes;
    bool areaPartial = false;
    bool areaOffset = false;
    const bool in = areaFlags(subblock, areaPartial, areaOffset);
    NVStatus status = m_copy.copyFrom(subblock, true);
    if (status != NV_SUCCESS) {
        return status;
    }
    m_wholeCapture->reset();
    m_areaCapture->reset();
    if ((status = m_whole->code(subblock, partial, offset)) != NV_SUCCESS ||
        (status = m_area->code(m_copy, areaPartial, areaOffset)) != NV_SUCCESS) {
        return status;
    }
    // Neither half kept a record, so there is nothing to merge or weight, and the subblock becomes
    // skips.
    if (!m_wholeCapture->received() && !m_areaCapture->received()) {
        out.skipRecords(static_cast<std::uint32_t>(planes) * QV3Subblock::kBitplanes);
        return NV_SUCCESS;
    }
    if (areaPartial && (status = mergePartial(subblock)) != NV_SUCCESS) {
        return status;
    }
    QV3Subblock& chosen = areaPartial ? m_merged : in ? m_areaCapture->records() : m_wholeCapture->records();
    const float factor = m_area->getRateModel() != nullptr ? m_area->getRateModel()->getAreaFactor() : 1.0f;
    QV3BitplaneKey key;
    key.subblockNumber = subblock.getSubblockNumber();
    key.band = subblock.getBand();
    for (std::uint16_t p = 0; p < planes; ++p) {
        key.plane = p;
        for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
            key.bitplane = static_cast<std::uint8_t>(j);
            const QV3SubblockBitplane& record = chosen.record(p, j);
            if (!record.hasData()) {
                out.skipRecord();
                continue;
            }
            if (in && factor != 1.0f) {
                // The stored estimate carries the area's weight, so that a
                // later truncation of the file keeps the area longest.
                QV3SubblockBitplane& scaled = chosen.record(p, j);
                // The distortion is stored as the upper half of a 32-bit float: sign, exponent and
                // seven fraction bits. An estimate of 3 with factor 2 becomes 6, which is
                // 0x40C00000 and is stored as 0x40C0. The reference written below is the same
                // record, so it carries the new value.
                const float value = record.distortionValue() * factor;
                std::uint32_t bits = 0;
                std::memcpy(&bits, &value, sizeof bits);
                scaled.distortion = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits >> 16));
            }
            if ((status = out.writeRecord(key, record)) != NV_SUCCESS) {
                return status;
            }
        }
    }
    return NV_SUCCESS;
}

// The area's coefficients where the area reaches, the whole image's around
// them, coded again as one subblock.
NVStatus QV3OptAlgROI::mergePartial(const QV3Subblock& subblock)
{
    // Called only for a partial subblock, which requires the area's half to have a rate model with
    // a locator.
    const QV3SubblockLocator* locator = m_area->getRateModel()->getAreaLocator();
    const std::uint8_t band = subblock.getBand();
    const std::uint32_t number = subblock.getSubblockNumber();
    const std::uint16_t planes = subblock.getPlaneCount();
    QV3Subblock& whole = m_wholeCapture->records();
    QV3Subblock& area = m_areaCapture->records();
    // The capturing writers fill in records but no position. It has to be set before decoding,
    // each under the description its half coded with, and the coded regions read below come from
    // it.
    whole.setPosition(band, number, m_whole->descriptionB());
    area.setPosition(band, number, *m_areaInfo);
    std::vector<std::int32_t*> wholeRows;
    std::vector<std::int32_t*> areaRows;
    const std::int32_t size = m_infoB.subblockSizeS;
    NVStatus status = planeRows(m_wholeSamples, wholeRows, planes, size);
    if (status == NV_SUCCESS) {
        status = planeRows(m_areaSamples, areaRows, planes, size);
    }
    // The exact truncated values, so that coding them again needs no bit
    // plane below the deeper of the two versions; the decoder's midpoint
    // reconstruction happens once, on the merged records.
    if (status != NV_SUCCESS || (status = whole.decode(wholeRows.data(), size, 0, false)) != NV_SUCCESS ||
        (status = area.decode(areaRows.data(), size, 0, false)) != NV_SUCCESS) {
        return status;
    }
    std::vector<int> last;
    try {
        last.assign(planes, -1);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t p = 0; p < planes; ++p) {
        // The merged subblock may go as deep as the deeper of the two versions; -1 remains where
        // neither has data.
        for (int j = QV3Subblock::kBitplanes - 1; j >= 0 && last[p] < 0; --j) {
            if (whole.record(p, j).hasData() || area.record(p, j).hasData()) {
                last[p] = j;
            }
        }
    }
    const std::int32_t wholeRegion[4] = {whole.codedX0, whole.codedX1, whole.codedY0, whole.codedY1};
    const std::int32_t areaRegion[4] = {area.codedX0, area.codedX1, area.codedY0, area.codedY1};
    if ((status = locator->copyCovered(band, number, wholeRows.data(), wholeRegion, areaRows.data(), areaRegion,
                                       planes)) != NV_SUCCESS ||
        (status = m_merged.copyFrom(subblock, false)) != NV_SUCCESS) {
        return status;
    }
    // The copy supplies the band and number that encodeSubblock reads from its target; old records
    // are cleared so that none survive from the subblock merged before.
    m_merged.clearBitplanes();
    if ((status = encodeSubblock(wholeRows.data(), m_infoB, false, m_merged)) != NV_SUCCESS) {
        return status;
    }
    // Coding again never adds bit planes.
    for (std::uint16_t p = 0; p < planes; ++p) {
        for (int j = last[p] + 1; j < QV3Subblock::kBitplanes; ++j) {
            m_merged.record(p, j).clear();
        }
    }
    return NV_SUCCESS;
}

// Both halves are finished even if the first fails, and the whole image's failure is the one
// reported.
NVStatus QV3OptAlgROI::finish()
{
    NVStatus status = m_whole->finish();
    const NVStatus areaStatus = m_area->finish();
    return status != NV_SUCCESS ? status : areaStatus;
}

} // namespace Norvane
