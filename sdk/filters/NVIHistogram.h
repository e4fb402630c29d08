#pragma once
// One histogram over the integer values first .. last of a data type, with
// running accumulators of the exact values added.
#include <cstdint>
#include <memory>

#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf;

// Population statistics of the values added to a histogram.
struct NVIHistogramStatistics {
    double count = 0.0;
    double mean = 0.0;
    double variance = 0.0;
    double stdev = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
};

class NVIHistogram {
public:
    // Null for a type without histogram (32-bit integers, unknown codes) or
    // when memory is exhausted.
    static std::unique_ptr<NVIHistogram> create(NVIDataType dataType);

    // Whether the data type has a histogram, and its range.
    static bool getRange(NVIDataType dataType, std::int32_t& first, std::int32_t& last);

    // Below first counts in first's bin, above last in last's, in between in
    // the bin of floor(v + 0.5). A NaN has no bin and is not counted at all.
    void addSample(double value);
    // The range test in float; rounding and accumulators in double.
    void addSample(float value);
    // An integer sample already inside first .. last.
    void addBinnedSample(std::int32_t value);

    NVIHistogramStatistics getStatistics() const;

    // One record of the side file: version byte and big-endian bin counts.
    // Reading rebuilds the accumulators from the bins.
    NVStatus read(NVIOStreamInf& stream);
    NVStatus write(NVIOStreamInf& stream) const;

    NVIDataType getDataType() const { return dataType_; }
    std::int32_t getFirst() const { return first_; }
    std::int32_t getLast() const { return last_; }
    std::uint32_t getNumBins() const { return static_cast<std::uint32_t>(last_ - first_ + 1); }
    // The count of value v, first <= v <= last.
    std::uint32_t getBin(std::int32_t value) const { return bins_[value - first_]; }

private:
    NVIHistogram(NVIDataType dataType, std::int32_t first, std::int32_t last, std::unique_ptr<std::uint32_t[]> bins);
    void accumulate(double value);

    NVIDataType dataType_;
    std::int32_t first_;
    std::int32_t last_;
    std::unique_ptr<std::uint32_t[]> bins_;
    double count_ = 0.0;
    double sum_ = 0.0;
    double sumOfSquares_ = 0.0;
    double minimum_;
    double maximum_;
};

} // namespace Norvane
