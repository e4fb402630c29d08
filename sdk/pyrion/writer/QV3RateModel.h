#pragma once
// The per-record arithmetic of rate control: the rate model weighs a
// record's stored distortion estimate by plane and level (and blends in a
// model of quantisation noise), and a plane truncation offers the truncation
// points of one subblock plane one after the other, each with its gain per
// byte and its exact cost, so that all planes can be merged by slope.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/coding/QV3PlaneWriter.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

class QV3ImageInfo;
class QV3PlaneTruncation;
class QV3SubblockLocator;

// Bytes of n in the count code of the plane data: 5 value bits in the first
// byte, 7 in every further one, at most 8 bytes. bytes0(0) is 0.
std::uint32_t qv3CountBytes(std::uint64_t n);
inline std::uint32_t qv3CountBytes0(std::uint64_t n) { return n == 0 ? 0 : qv3CountBytes(n); }

// The upper 16 bits of the float32 value.
std::uint16_t qv3SlopeKey(double slope);
// The float32 whose upper 16 bits are the key.
float qv3SlopeOfKey(std::uint16_t key);

class QV3RateModel {
public:
    explicit QV3RateModel(const QV3ImageInfo& info) : m_info(info) {}

    // Frequency balance a, weight w (luma), k-weight k (black), sharpness s
    // and per band-and-plane weights or null. 2012 out of memory.
    NVStatus setWeights(float a, float w, float k, float s, const float* bandWeights);
    // The area of interest (not owned; null: none). With the flag, records
    // count by how much of their subblock the area covers.
    void setAreaLocator(const QV3SubblockLocator* locator, bool flag);
    // A factor above 0 other than 1 favours the area of interest.
    void setAreaWeight(float x, bool flag);
    float getAreaFactor() const { return m_factor; }

    float weigh(float value, const QV3BitplaneKey& key) const;
    float getWeight(std::uint32_t band, std::uint32_t plane) const;
    // Quantisation noise of a record: the subblock's area over 24 times the
    // band weight, times 4 for every bit plane above the record's.
    float modelDistortion(const QV3BitplaneKey& key) const;
    // Without an area locator every subblock is in the area, none partly.
    bool inArea(std::uint32_t band, std::uint32_t subblock) const;
    bool isPartial(std::uint32_t band, std::uint32_t subblock) const;
    const QV3SubblockLocator* getAreaLocator() const { return m_locator; }

private:
    const QV3ImageInfo& m_info;
    float m_blend = 0.0f;
    std::vector<float> m_weights;
    bool m_coverageMode = false;
    bool m_factorMode = false;
    float m_factor = 1.0f;
    const QV3SubblockLocator* m_locator = nullptr;
    bool m_restricted = false;
    bool m_levelFlag = false;
};

struct QV3TruncationCandidate {
    QV3PlaneTruncation* plane = nullptr;
    double slope = 0.0;
    std::uint16_t key = 0;
    std::uint32_t cost = 0;
    std::int16_t point = -1;
};

// The records of one subblock plane, taken over from the subblock.
class QV3PlaneTruncation {
public:
    // model may be null: distortions are then the stored 16 bits as float32.
    // Throws NVUtilException(8) when out of memory.
    QV3PlaneTruncation(const QV3ImageInfo& info, const QV3BitplaneKey& key, QV3SubblockBitplane* records,
                       const QV3RateModel* model, std::uint64_t sequence);

    // Accepts the candidate offered last and offers the next one within the
    // budget; null when there is none.
    std::unique_ptr<QV3TruncationCandidate> nextCandidate(std::int64_t budget);
    // Offers a candidate from the current point again, within a new budget.
    std::unique_ptr<QV3TruncationCandidate> retryCandidate(std::int64_t budget);
    // Every record up to the current point that has data; the rest skipped.
    NVStatus write(QV3PlaneWriter& writer);

    float recordDistortion(int bitplane) const;
    std::uint64_t sequence() const { return m_sequence; }
    std::int16_t currentPoint() const { return m_current; }
    std::uint8_t firstCoded() const { return m_firstCoded; }
    float totalDistortion() const { return m_total; }
    const QV3BitplaneKey& key() const { return m_key; }

private:
    std::unique_ptr<QV3TruncationCandidate> search(std::int64_t budget);
    std::uint32_t recordCost(int bitplane) const;
    bool isCoded(int bitplane) const { return (m_records[bitplane].flags & QV3SubblockBitplane::kCoded) != 0; }

    std::uint64_t m_sequence;
    float m_total = 0.0f;
    QV3BitplaneKey m_key;
    std::unique_ptr<QV3SubblockBitplane[]> m_records;
    const QV3RateModel* m_model;
    std::int16_t m_current = -1;
    std::int16_t m_candidate = -1;
    std::uint8_t m_firstCoded = 32;
    std::uint8_t m_overhead = 0;
};

// The distortion of a record: its stored 16 bits as the upper half of a
// float32, weighed by the model when there is one.
float qv3RecordDistortion(const QV3SubblockBitplane& record, const QV3BitplaneKey& key, const QV3RateModel* model);

} // namespace Norvane
