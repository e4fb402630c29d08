/*
 * Prices the bit-plane records of a subblock plane for rate control. The model scales a record's
 * stored distortion by area and band weight and can mix in a computed quantisation noise. A plane
 * truncation asks it for the gain of each coded record, adds the byte cost, and groups records
 * into offers of gain per byte. Offers come one at a time: asking for the next takes the last one,
 * a retry replaces it under another budget, and writing stops at the last point taken. The area
 * weight has to be set after the area locator, which clears factor mode.
 */
#include "pyrion/writer/QV3RateModel.h"

#include <cmath>
#include <cstring>
#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3SubblockLocator.h"

namespace Norvane {

// The limit starts at 5 value bits and grows by 7 per byte: 31 takes one byte, 32 two, 4095 still
// two and 4096 three. Anything from 2^54 up also returns 8.
std::uint32_t qv3CountBytes(std::uint64_t n)
{
    std::uint32_t bytes = 1;
    std::uint64_t limit = 32;
    while (bytes < 8 && n >= limit) {
        ++bytes;
        limit <<= 7;
    }
    return bytes;
}

std::uint16_t qv3SlopeKey(double slope)
{
    const float value = static_cast<float>(slope);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<std::uint16_t>(bits >> 16);
}

float qv3SlopeOfKey(std::uint16_t key)
{
    const std::uint32_t bits = std::uint32_t{key} << 16;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Weights are stored band by band, so bandWeights must hold bandCount times planeCount values in
// that order. When it is given, a, w and k have no effect, but the chroma factor still applies.
NVStatus QV3RateModel::setWeights(float a, float w, float k, float s, const float* bandWeights)
{
    m_blend = s;
    const bool yiq = m_info.storedColorCode == 8 || m_info.storedColorCode == 9;
    const bool kplane =
        m_info.storedColorCode == 9 || m_info.storedColorCode == 11 || m_info.storedColorCode == 12;
    const std::uint32_t planes = m_info.planeCount;
    try {
        m_weights.assign(static_cast<std::size_t>(m_info.bandCount) * planes, 1.0f);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The chroma planes of a YIQ image carry less of what the eye sees.
    static constexpr float kChroma[3] = {1.0f, 0.5091170f, 0.5091170f};
    for (std::uint32_t i = 0; i < m_info.bandCount; ++i) {
        for (std::uint32_t j = 0; j < planes; ++j) {
            float e = 1.0f;
            if (yiq && j < 3) {
                e = kChroma[j] * kChroma[j];
            }
            if (bandWeights != nullptr) {
                e *= bandWeights[i * planes + j];
            } else {
                if (yiq && j == 0) {
                    e *= w;
                }
                if (kplane && j == 3) {
                    e *= k;
                }
                // Bands 0 to 4 give f = 0, because the division rounds -1/4 to 0, and bands 5 to 8
                // give 1. With a = 2 the latter weigh half.
                const int f = (static_cast<int>(i) - 1) / 4;
                e /= std::pow(a, static_cast<float>(f));
            }
            m_weights[static_cast<std::size_t>(i) * planes + j] = e;
        }
    }
    return NV_SUCCESS;
}

// The bounds are inclusive: on a 640 by 480 image, 0..639 by 0..479 leaves the area unrestricted.
void QV3RateModel::setAreaLocator(const QV3SubblockLocator* locator, bool flag)
{
    m_locator = locator;
    if (locator != nullptr) {
        const QV3Rect& r = locator->getBounds();
        m_coverageMode = flag;
        m_factorMode = false;
        m_restricted = r.x0 != 0 || r.y0 != 0 || r.x1 != m_info.width - 1 || r.y1 != m_info.height - 1;
        m_levelFlag = locator->getStartLevel() != 0;
    } else {
        m_coverageMode = false;
        m_factorMode = false;
        m_restricted = false;
        m_levelFlag = false;
        m_factor = 1.0f;
    }
}

// In factor mode the area is favoured rather than cut out, so every subblock counts as inside.
bool QV3RateModel::inArea(std::uint32_t band, std::uint32_t subblock) const
{
    if (m_locator == nullptr || m_factorMode) {
        return true;
    }
    if (!m_locator->isBandInLevelRange(band)) {
        return false;
    }
    return m_restricted ? m_locator->intersects(band, subblock) : true;
}

bool QV3RateModel::isPartial(std::uint32_t band, std::uint32_t subblock) const
{
    return m_coverageMode && m_locator != nullptr && m_locator->isPartial(band, subblock);
}

// The flag picks one of two exclusive modes. A factor of 1, of 0 or less, or NaN ends factor mode
// and leaves coverage mode as it was.
void QV3RateModel::setAreaWeight(float x, bool flag)
{
    m_factorMode = false;
    if (x > 0.0f && x != 1.0f) {
        m_coverageMode = flag;
        m_factorMode = !flag;
        m_factor = x;
    } else {
        m_factor = 1.0f;
    }
}

float QV3RateModel::getWeight(std::uint32_t band, std::uint32_t plane) const
{
    const std::size_t at = static_cast<std::size_t>(band) * m_info.planeCount + plane;
    return at < m_weights.size() ? m_weights[at] : 1.0f;
}

// A 64 by 64 subblock starts from 4096 / 24, about 170.7, times the band weight; at bit plane 29
// the loop runs twice and multiplies that by 16.
float QV3RateModel::modelDistortion(const QV3BitplaneKey& key) const
{
    std::int32_t w = 0;
    std::int32_t h = 0;
    m_info.subblockSize(key.band, key.subblockNumber, w, h);
    float x = static_cast<float>(static_cast<float>(w) * static_cast<float>(h) / 24.0f * bandWeight(key.band));
    for (int step = key.bitplane; step < 31; ++step) {
        x = static_cast<float>(x * 4.0f);
    }
    return x;
}

float QV3RateModel::weigh(float value, const QV3BitplaneKey& key) const
{
    if (m_factorMode) {
        // Without a locator the whole image is the area.
        if (m_locator == nullptr) {
            value *= m_factor;
        } else if (m_locator->intersects(key.band, key.subblockNumber)) {
            value *= m_locator->coverage(key.band, key.subblockNumber) * m_factor;
        }
    } else if (m_coverageMode && m_locator != nullptr) {
        value *= m_locator->coverage(key.band, key.subblockNumber);
    }
    if (m_blend != 0.0f) {
        // A smooth step: a blend of 0.25 gives 0.0625 * 2.5, about 0.156, and 1 leaves only the
        // modelled noise. Area scaling has been applied to value alone, while the plane weight
        // below scales both parts.
        const float t = m_blend * m_blend * (3.0f - 2.0f * m_blend);
        value = t * modelDistortion(key) + (1.0f - t) * value;
    }
    return value * getWeight(key.band, key.plane);
}

float qv3RecordDistortion(const QV3SubblockBitplane& record, const QV3BitplaneKey& key, const QV3RateModel* model)
{
    const float value = record.distortionValue();
    return model != nullptr ? model->weigh(value, key) : value;
}

// The model is kept by pointer and has to outlive this object.
QV3PlaneTruncation::QV3PlaneTruncation(const QV3ImageInfo& info, const QV3BitplaneKey& key,
                                       QV3SubblockBitplane* records, const QV3RateModel* model,
                                       std::uint64_t sequence)
    : m_sequence(sequence), m_key(key), m_records(new (std::nothrow) QV3SubblockBitplane[QV3Subblock::kBitplanes]),
      m_model(model)
{
    if (!m_records) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    // A record whose bytes are not the subblock's own is copied, which can
    // fail the same way.
    for (int n = 0; n < QV3Subblock::kBitplanes; ++n) {
        if (m_records[n].takeFrom(records[n]) != NV_SUCCESS) {
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
    }
    m_overhead = static_cast<std::uint8_t>(info.keyNumberWidth + (info.distortionStored ? 2 : 0));
    // Walking down from the last bit plane with the sum held at 0 or above yields the best total
    // that a truncation point can reach. Gains of 10, -3, 5, -20 run through 0, 5, 2, 12, and 12
    // is 10 - 3 + 5. m_firstCoded ends at the lowest coded index.
    for (int n = QV3Subblock::kBitplanes - 1; n >= 0; --n) {
        if (isCoded(n)) {
            m_firstCoded = static_cast<std::uint8_t>(n);
            m_total = std::max(m_total + recordDistortion(n), 0.0f);
        }
    }
}

float QV3PlaneTruncation::recordDistortion(int bitplane) const
{
    QV3BitplaneKey key = m_key;
    key.bitplane = static_cast<std::uint8_t>(bitplane);
    return qv3RecordDistortion(m_records[bitplane], key, m_model);
}

// With an overhead of 4, a record of 100 bytes costs 100 + 4 + 2 = 106, as 100 needs a two-byte
// count.
std::uint32_t QV3PlaneTruncation::recordCost(int bitplane) const
{
    const std::uint32_t length = m_records[bitplane].length;
    return length + m_overhead + qv3CountBytes(length);
}

// Moving m_current to the offered point is what accepts an offer; retryCandidate leaves it alone.
std::unique_ptr<QV3TruncationCandidate> QV3PlaneTruncation::nextCandidate(std::int64_t budget)
{
    m_current = m_candidate;
    return search(budget);
}

std::unique_ptr<QV3TruncationCandidate> QV3PlaneTruncation::retryCandidate(std::int64_t budget)
{
    return search(budget);
}

// Later records are merged into the offer while they are at least as steep as it, or share its
// key. With costs of 10 each and gains 10, 2, 30, the second waits as pending at 0.2; the third
// lifts the pending slope to 32 / 20 = 1.6, so all three become one offer of 42 / 30 = 1.4.
std::unique_ptr<QV3TruncationCandidate> QV3PlaneTruncation::search(std::int64_t budget)
{
    int r = m_current + 1;
    while (r < QV3Subblock::kBitplanes && !isCoded(r)) {
        ++r;
    }
    if (r >= QV3Subblock::kBitplanes) {
        return nullptr;
    }
    // A run item covers the records passed over.
    const bool skipped = r > m_current + 1;
    const std::int64_t g = recordCost(r) + (skipped ? 1 : 0);
    if (g > budget) {
        return nullptr;
    }
    std::int16_t point = static_cast<std::int16_t>(r);
    double gain = recordDistortion(r);
    std::int64_t cost = g;
    double slope = gain / static_cast<double>(cost);
    std::uint16_t key = qv3SlopeKey(slope);
    double pendingGain = 0.0;
    std::int64_t pendingCost = 0;
    int previous = r;
    bool overBudget = false;
    for (int k = r + 1; k < QV3Subblock::kBitplanes; ++k) {
        if (!isCoded(k)) {
            continue;
        }
        pendingGain += recordDistortion(k);
        pendingCost += recordCost(k) + (k > previous + 1 ? 1 : 0);
        previous = k;
        // The offer found so far stands; the records behind it are out of reach.
        if (cost + pendingCost > budget) {
            overBudget = true;
            break;
        }
        const double pendingSlope = pendingGain / static_cast<double>(pendingCost);
        if (slope <= pendingSlope || qv3SlopeKey(pendingSlope) == key) {
            point = static_cast<std::int16_t>(k);
            gain += pendingGain;
            cost += pendingCost;
            slope = gain / static_cast<double>(cost);
            key = qv3SlopeKey(slope);
            pendingGain = 0.0;
            pendingCost = 0;
        }
    }
    // A slope still negative here means that no later run made up for the loss. The offer then
    // takes everything left or nothing, so pending bytes count too.
    if (slope < 0.0) {
        // Records that only add distortion go in all together, last.
        if (overBudget || cost + pendingCost > budget) {
            return nullptr;
        }
        point = QV3Subblock::kBitplanes - 1;
        slope = 0.0;
        key = 0;
        cost += pendingCost;
    }
    auto candidate = std::unique_ptr<QV3TruncationCandidate>(new (std::nothrow) QV3TruncationCandidate);
    if (!candidate) {
        return nullptr;
    }
    m_candidate = point;
    candidate->plane = this;
    candidate->slope = slope;
    candidate->key = key;
    candidate->cost = static_cast<std::uint32_t>(cost);
    candidate->point = point;
    return candidate;
}

// Follows m_current, so an offer not yet accepted is left out. Each bit plane makes one call, a
// record or a skip, which keeps the writer in step.
NVStatus QV3PlaneTruncation::write(QV3PlaneWriter& writer)
{
    QV3BitplaneKey key = m_key;
    for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
        key.bitplane = static_cast<std::uint8_t>(j);
        if (j <= m_current && m_records[j].hasData()) {
            const NVStatus status = writer.writeRecord(key, m_records[j]);
            if (status != NV_SUCCESS) {
                return status;
            }
        } else {
            writer.skipRecord();
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
