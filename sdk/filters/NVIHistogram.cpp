/*
 * Counts sample values into one bin per integer and keeps running sums of the unrounded values
 * beside the bins. create sizes the bins from getRange, and first_, last_ and the array stay
 * matched from then on. The add methods pick a bin by clamping but pass the unclamped value to
 * accumulate, whose sums feed getStatistics. write stores bin counts without the sums, so read
 * rebuilds them from whole bin values, and fractions and out-of-range amounts are lost in a round
 * trip.
 */
#include "filters/NVIHistogram.h"

#include <cmath>
#include <limits>
#include <new>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

namespace {

constexpr std::uint8_t kHistogramVersion = 0;
constexpr NVStatus kUnsupportedVersion = 50240;
constexpr NVStatus kReadError = 50243;
constexpr NVStatus kWriteError = 50244;

} // namespace

// Floating-point types share the signed 16-bit range, so 40000.0 is counted in the bin of 32767.
// When the result is false, first and last are left as they were.
bool NVIHistogram::getRange(NVIDataType dataType, std::int32_t& first, std::int32_t& last)
{
    switch (dataType) {
    case NVI_UINT8: first = 0; last = 255; return true;
    case NVI_SINT8: first = -128; last = 127; return true;
    case NVI_UINT16: first = 0; last = 65535; return true;
    case NVI_SINT16:
    case NVI_FLOAT32:
    case NVI_FLOAT64: first = -32768; last = 32767; return true;
    default: return false;
    }
}

// The inverted infinities let the first finite value added replace both extremes.
NVIHistogram::NVIHistogram(NVIDataType dataType, std::int32_t first, std::int32_t last,
                           std::unique_ptr<std::uint32_t[]> bins)
    : dataType_(dataType), first_(first), last_(last), bins_(std::move(bins)),
      minimum_(std::numeric_limits<double>::infinity()), maximum_(-std::numeric_limits<double>::infinity())
{
}

std::unique_ptr<NVIHistogram> NVIHistogram::create(NVIDataType dataType)
{
    std::int32_t first = 0;
    std::int32_t last = 0;
    if (!getRange(dataType, first, last)) {
        return nullptr;
    }
    // Both ends are included: -32768 to 32767 gives 65,536 bins.
    const std::size_t count = static_cast<std::size_t>(last - first + 1);
    // The trailing parentheses zero the counts, which the add methods increment without setting
    // first.
    std::unique_ptr<std::uint32_t[]> bins(new (std::nothrow) std::uint32_t[count]());
    if (!bins) {
        return nullptr;
    }
    return std::unique_ptr<NVIHistogram>(new (std::nothrow) NVIHistogram(dataType, first, last, std::move(bins)));
}

// Receives the value before clamping, so the extremes can lie outside the bins: 300 added to a
// UINT8 histogram counts in bin 255 but makes maximum_ 300. Callers must keep NaN out, as one
// would spoil the sums for good.
void NVIHistogram::accumulate(double value)
{
    count_ += 1.0;
    sum_ += value;
    sumOfSquares_ += value * value;
    if (value < minimum_) {
        minimum_ = value;
    }
    if (value > maximum_) {
        maximum_ = value;
    }
}

void NVIHistogram::addSample(double value)
{
    // A NaN would turn into an undefined bin index; it is no value at all.
    if (std::isnan(value)) {
        return;
    }
    // Tested before the cast to integer, so infinities and huge values go to the end bins and
    // cannot overflow it.
    if (value < static_cast<double>(first_)) {
        ++bins_[0];
    } else if (value > static_cast<double>(last_)) {
        ++bins_[last_ - first_];
    } else {
        // In range, so the rounded value fits the bins (last + 0.5 floors to last).
        const double rounded = std::floor(value + 0.5);
        // Halves go up: 2.5 counts for 3 and -2.5 for -2, which is array index 32766 when first_
        // is -32768.
        const auto bin = static_cast<std::int32_t>(rounded > last_ ? last_ : rounded);
        ++bins_[bin - first_];
    }
    accumulate(value);
}

void NVIHistogram::addSample(float value)
{
    if (std::isnan(value)) {
        return;
    }
    const double wide = value;
    // The bounds are at most 16-bit integers and exact in float, and widening is exact too, so a
    // value gets the same bin as in the double overload.
    if (value < static_cast<float>(first_)) {
        ++bins_[0];
    } else if (value > static_cast<float>(last_)) {
        ++bins_[last_ - first_];
    } else {
        const double rounded = std::floor(wide + 0.5);
        const auto bin = static_cast<std::int32_t>(rounded > last_ ? last_ : rounded);
        ++bins_[bin - first_];
    }
    accumulate(wide);
}

void NVIHistogram::addBinnedSample(std::int32_t value)
{
    // The clamp keeps the index inside the array; the accumulators still get the value as passed.
    const std::int32_t clamped = value < first_ ? first_ : (value > last_ ? last_ : value);
    ++bins_[clamped - first_];
    accumulate(static_cast<double>(value));
}

NVIHistogramStatistics NVIHistogram::getStatistics() const
{
    NVIHistogramStatistics statistics;
    statistics.count = count_;
    if (count_ > 0.0) {
        statistics.mean = sum_ / count_;
        // Mean of the squares less the square of the mean, divided by n rather than n - 1: for 2
        // and 4 it is 20 / 2 - 9 = 1.
        statistics.variance = sumOfSquares_ / count_ - statistics.mean * statistics.mean;
        statistics.stdev = std::sqrt(statistics.variance);
        statistics.minimum = minimum_;
        statistics.maximum = maximum_;
    } else {
        // An empty histogram reports a minimum above its maximum, while mean, variance and
        // deviation stay 0.
        statistics.minimum = std::numeric_limits<double>::infinity();
        statistics.maximum = -std::numeric_limits<double>::infinity();
    }
    return statistics;
}

NVStatus NVIHistogram::read(NVIOStreamInf& stream)
{
    std::uint8_t version = 0;
    if (stream.read(&version, 1) != 1) {
        return kReadError;
    }
    // Refused before the bins are touched, so the histogram keeps its contents.
    if (version != kHistogramVersion) {
        return kUnsupportedVersion;
    }
    // The record's size follows from the data type alone: the bins are
    // already allocated, so nothing read here decides an allocation.
    const std::uint32_t bins = getNumBins();
    // The record is read straight into the bins and converted in place. This works because the
    // four bytes of a bin are combined before that same bin is overwritten.
    auto* bytes = reinterpret_cast<std::uint8_t*>(bins_.get());
    if (stream.read(bytes, bins * 4U) != bins * 4U) {
        return kReadError;
    }
    count_ = 0.0;
    sum_ = 0.0;
    sumOfSquares_ = 0.0;
    minimum_ = std::numeric_limits<double>::infinity();
    maximum_ = -std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 0; i < bins; ++i) {
        const std::uint8_t* b = bytes + 4U * i;
        // Shifts make the result independent of the host's byte order: bytes 0, 0, 1, 2 give 258.
        const std::uint32_t c = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        bins_[i] = c;
        if (c == 0) {
            continue;
        }
        // Each count stands for that many samples of the bin's whole value: 3 in the bin of 10
        // adds 30 to the sum and 300 to the squares.
        const double v = static_cast<double>(first_) + i;
        const double n = c;
        count_ += n;
        sum_ += n * v;
        sumOfSquares_ += n * v * v;
        if (v < minimum_) {
            minimum_ = v;
        }
        // Bins are visited in ascending order, so the last non-empty one leaves the maximum.
        maximum_ = v;
    }
    return NV_SUCCESS;
}

NVStatus NVIHistogram::write(NVIOStreamInf& stream) const
{
    if (stream.write(&kHistogramVersion, 1) != 1) {
        return kWriteError;
    }
    // Converted in blocks so that a 65,536-bin histogram needs no second copy.
    constexpr std::uint32_t kBlock = 1024;
    std::uint8_t block[kBlock * 4];
    const std::uint32_t bins = getNumBins();
    // 256 bins go out in one write of 1,024 bytes, 65,536 bins in 64 writes of 4,096. A failure
    // part-way leaves the earlier blocks in the stream.
    for (std::uint32_t start = 0; start < bins; start += kBlock) {
        const std::uint32_t n = bins - start < kBlock ? bins - start : kBlock;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t c = bins_[start + i];
            block[4 * i] = static_cast<std::uint8_t>(c >> 24);
            block[4 * i + 1] = static_cast<std::uint8_t>(c >> 16);
            block[4 * i + 2] = static_cast<std::uint8_t>(c >> 8);
            block[4 * i + 3] = static_cast<std::uint8_t>(c);
        }
        if (stream.write(block, n * 4) != n * 4) {
            return kWriteError;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
