/*
 * Folds the samples of each strip into running per-band totals while the pixels pass through
 * unchanged. A read starts with decodeBegin, which clears the totals; each decodeStrip then lets
 * the previous stage fill the buffer, decides which pixels count, adds them and refreshes the
 * derived values. The choice of pixels is a byte mask built from the no-data pixel or, without a
 * usable one, from the alpha band. initialize has to succeed first, because it allocates the
 * arrays the other methods share. Results can be fetched after any strip, as raw arrays or as
 * pixels in the image's sample type.
 */
#include "filters/NVIStatisticsFilter.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/SampleTypeDispatch.h"

namespace Norvane {

namespace {

// Returned from decodeStrip when withSampleType does not know a band's data type.
constexpr NVStatus kUnsupportedDatatype = 50201;

// Where one window's results go. The pointers normally lead into the filter's arrays at one band,
// but the alpha pass aims them at locals to keep a separate minimum and maximum.
struct Accumulators {
    double* minimum;
    double* maximum;
    double* sum;
    double* sumOfSquares;
};

// Every sample of the window when mask is null, else those whose mask byte
// is non-zero; withSums false takes only the minimum and maximum.
template <class T>
void accumulateWindow(const void* origin, std::uint32_t rows, std::uint32_t cols, std::uint32_t stride,
                      const std::uint8_t* mask, bool withSums, Accumulators a)
{
    const T* samples = static_cast<const T*>(origin);
    double sum = 0.0;
    double squares = 0.0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        // The stride counts samples, not bytes, and may exceed cols; the mask has no such padding,
        // so its rows are cols apart.
        const T* row = samples + std::size_t{r} * stride;
        const std::uint8_t* maskRow = mask ? mask + std::size_t{r} * cols : nullptr;
        for (std::uint32_t c = 0; c < cols; ++c) {
            if (maskRow && !maskRow[c]) {
                continue;
            }
            const double v = static_cast<double>(row[c]);
            // The minimum and maximum are updated directly, so they continue from earlier strips,
            // while the sums are gathered locally and added once at the end.
            if (v < *a.minimum) {
                *a.minimum = v;
            }
            if (v > *a.maximum) {
                *a.maximum = v;
            }
            sum += v;
            squares += v * v;
        }
    }
    if (withSums) {
        *a.sum += sum;
        *a.sumOfSquares += squares;
    }
}

// Clears the mask byte of each sample equal to the value and leaves the others as they are, so
// calls for several bands combine in one mask. The raw value must be of type T; the caller
// compares the data types first.
template <class T>
void maskEqual(const void* origin, std::uint32_t rows, std::uint32_t cols, std::uint32_t stride, const void* rawValue,
               std::uint8_t* mask)
{
    T value;
    std::memcpy(&value, rawValue, sizeof(T));
    const T* samples = static_cast<const T*>(origin);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            if (samples[std::size_t{r} * stride + c] == value) {
                mask[std::size_t{r} * cols + c] = 0;
            }
        }
    }
}

// Clears the mask byte of each sample below the threshold; a sample equal to the converted
// threshold is kept.
template <class T>
void maskBelow(const void* origin, std::uint32_t rows, std::uint32_t cols, std::uint32_t stride, double threshold,
               std::uint8_t* mask)
{
    T t;
    if constexpr (std::is_floating_point_v<T>) {
        t = static_cast<T>(threshold);
    } else {
        // Integer types compare against the truncated threshold: 127.5 becomes 127, so 126 is
        // dropped and 127 kept. Clamping comes before the cast because converting an out-of-range
        // double to an integer is undefined.
        const double truncated = std::trunc(threshold);
        t = static_cast<T>(std::fmin(std::fmax(truncated, double(std::numeric_limits<T>::lowest())),
                                     double(std::numeric_limits<T>::max())));
    }
    const T* samples = static_cast<const T*>(origin);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            if (samples[std::size_t{r} * stride + c] < t) {
                mask[std::size_t{r} * cols + c] = 0;
            }
        }
    }
}

// Converts the measured ranges to T and stores them in the two pixels. The first numShared bands
// get one common range, the others their own. lo and hi are the ends of the nominal range: the
// type's limits for integers, 0 and 1 for floating point.
template <class T>
void setMinMaxSamples(const double* minimum, const double* maximum, NVIPixel& minPixel, NVIPixel& maxPixel,
                      bool roundUp, std::uint16_t numShared, T lo, T hi)
{
    const std::uint16_t bands = minPixel.getNumBands();
    const bool alpha = minPixel.hasAlpha();
    // Starting from the opposite ends lets any integer band narrow or replace them. An empty 8-bit
    // unsigned band converts to minimum 255 and maximum 0, so it does not affect the shared range.
    T sharedMin = hi;
    T sharedMax = lo;
    const auto convert = [](double v) -> T {
        if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(v);
        } else {
            // Out-of-range and NaN values (an empty band) keep no meaning;
            // they go to the nearest end of the type instead of overflowing.
            if (std::isnan(v)) {
                return T{0};
            }
            const double t = std::trunc(v);
            if (t <= double(std::numeric_limits<T>::lowest())) {
                return std::numeric_limits<T>::lowest();
            }
            if (t >= double(std::numeric_limits<T>::max())) {
                return std::numeric_limits<T>::max();
            }
            return static_cast<T>(t);
        }
    };
    for (std::uint16_t b = 0; b < bands; ++b) {
        T mn = convert(minimum[b]);
        T mx = convert(maximum[b]);
        // A constant alpha band would give a range of zero width, so one end is moved. With lo 0
        // and hi 255, a constant 255 becomes 0 to 255, a constant 100 becomes 0 to 100, and a
        // constant 0 becomes 0 to 255.
        if (alpha && b == bands - 1 && mn == mx) {
            if (mn == hi || mn != lo) {
                mn = lo;
            } else {
                mx = hi;
            }
        }
        if constexpr (std::is_unsigned_v<T>) {
            if (roundUp) {
                mn = 0;
                T full = 0;
                // Grows full through 1, 3, 7 and so on until it covers the maximum: 200 becomes
                // 255, 1000 becomes 1023, and 0 stays 0. The loop ends at the latest when all bits
                // of T are set.
                while (full < mx) {
                    full = static_cast<T>((full << 1) | 1U);
                }
                mx = full;
            }
        }
        if (b < numShared) {
            sharedMin = std::min(sharedMin, mn);
            sharedMax = std::max(sharedMax, mx);
        } else {
            minPixel.getSample(b).setValueRaw(&mn);
            maxPixel.getSample(b).setValueRaw(&mx);
        }
    }
    // The common range is known only after the last shared band has been seen, hence the second
    // pass.
    for (std::uint16_t b = 0; b < numShared && b < bands; ++b) {
        minPixel.getSample(b).setValueRaw(&sharedMin);
        maxPixel.getSample(b).setValueRaw(&sharedMax);
    }
}

} // namespace

NVIStatisticsFilter* NVIStatisticsFilter::create() { return new (std::nothrow) NVIStatisticsFilter(); }

NVIStatisticsFilter::~NVIStatisticsFilter() = default;

// Attaches the source and allocates one entry per source band in each array. standardDeviation_
// comes last in the list, so the other methods test that single pointer to learn whether the whole
// set exists.
NVStatus NVIStatisticsFilter::initialize(NVIImageStage* source)
{
    if (const NVStatus status = init(source)) {
        return status;
    }
    const std::uint16_t bands = source->getPixelProps().getNumBands();
    for (std::unique_ptr<double[]>* array :
         {&minimum_, &maximum_, &sum_, &sumOfSquares_, &mean_, &variance_, &standardDeviation_}) {
        array->reset(new (std::nothrow) double[bands ? bands : 1]());
        if (!*array) {
            return NV_OUT_OF_MEMORY;
        }
    }
    // Set only after all allocations have succeeded, so that the loops over numBands_ do not run
    // on missing arrays after a failed first call.
    numBands_ = bands;
    reset();
    return NV_SUCCESS;
}

// Restarts the totals. The extremes start at the far ends of double so that the first ordinary
// sample replaces both. Mean, variance and standard deviation keep their old contents until
// computeResults runs.
void NVIStatisticsFilter::reset()
{
    if (!standardDeviation_) {
        return;
    }
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        minimum_[b] = DBL_MAX;
        maximum_[b] = -DBL_MAX;
        sum_[b] = 0.0;
        sumOfSquares_[b] = 0.0;
    }
    count_ = 0;
}

NVIModificationFlags NVIStatisticsFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    return previous ? previous->getModifications(scene) : 0;
}

// Clears the totals before the read starts, so results cover one read and not the ones before it.
// The previous stage is used without a check, so initialize must have succeeded.
NVStatus NVIStatisticsFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    reset();
    return getPreviousStage()->readBegin(pixelProps, scene);
}

NVStatus NVIStatisticsFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    // The samples have to be in the buffer before they can be measured; if the previous stage
    // fails, the totals stay as they were.
    if (const NVStatus status = getPreviousStage()->readStrip(buffer, stripScene)) {
        return status;
    }
    const NVIPixel& pixel = buffer.getPixelProps();
    const std::uint16_t bands = pixel.getNumBands();
    // The arrays have one entry per band of the source; a read of more bands
    // has nowhere to go.
    if (!standardDeviation_ || bands > numBands_) {
        return NV_BAD_PARAMETER;
    }
    // Takes the smaller of the strip's and the buffer's size, with negatives as 0, so the loops
    // stay inside both.
    const auto rows = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(stripScene.getNumRows(), buffer.getNumRows())));
    const auto cols = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(stripScene.getNumCols(), buffer.getNumCols())));
    const std::uint32_t stride = buffer.getTotalNumCols();
    const std::uint64_t n = std::uint64_t{rows} * cols;
    const NVIPixel* noData = getNoDataPixel();
    // The mask loop reads one no-data sample per band, so a pixel with too few bands is ignored
    // and the alpha test, if there is alpha, applies instead.
    if (noData && noData->getNumBands() < bands) {
        noData = nullptr;
    }
    const auto accumulators = [&](std::uint16_t b) {
        return Accumulators{&minimum_[b], &maximum_[b], &sum_[b], &sumOfSquares_[b]};
    };

    // With nothing to exclude, all pixels count and no mask is needed. count_ grows only once all
    // bands have been added.
    if (!noData && !pixel.hasAlpha()) {
        for (std::uint16_t b = 0; b < bands; ++b) {
            const bool known = withSampleType(pixel.getSample(b).getDataType(), [&](auto sample) {
                accumulateWindow<decltype(sample)>(buffer.getBandData(b), rows, cols, stride, nullptr, true,
                                                   accumulators(b));
            });
            if (!known) {
                return kUnsupportedDatatype;
            }
        }
        count_ += n;
        computeResults();
        return NV_SUCCESS;
    }

    std::unique_ptr<std::uint8_t[]> mask(new (std::nothrow) std::uint8_t[n ? n : 1]);
    if (!mask) {
        return NV_OUT_OF_MEMORY;
    }
    // Every pixel starts as kept; the steps below can only clear bytes.
    std::memset(mask.get(), 255, n);
    // One mask serves all bands, so a match in a single band drops the pixel from the masked
    // totals of all of them. When a no-data pixel is in use, alpha values are not tested for
    // transparency.
    if (noData) {
        for (std::uint16_t b = 0; b < bands; ++b) {
            if (noData->getSample(b).getDataType() != pixel.getSample(b).getDataType()) {
                continue;  // its raw value means nothing in this band's type
            }
            const bool known = withSampleType(pixel.getSample(b).getDataType(), [&](auto sample) {
                maskEqual<decltype(sample)>(buffer.getBandData(b), rows, cols, stride,
                                            noData->getSample(b).getValueAddr(), mask.get());
            });
            if (!known) {
                return kUnsupportedDatatype;
            }
        }
    } else {
        // Reached only with alpha, because the case of neither no-data nor alpha has already
        // returned. Alpha is the last band.
        const std::uint16_t a = static_cast<std::uint16_t>(bands - 1);
        const NVIPixel& lo = getMinDynamicRange();
        const NVIPixel& hi = getMaxDynamicRange();
        if (lo.getNumBands() <= a || hi.getNumBands() <= a) {
            return NV_BAD_PARAMETER;
        }
        // Pixels count as transparent below the middle of the alpha band's dynamic range, for
        // instance 127.5 for a range of 0 to 255.
        const double threshold = (hi.getSample(a).getValueAsDouble() + lo.getSample(a).getValueAsDouble()) * 0.5;
        const bool known = withSampleType(pixel.getSample(a).getDataType(), [&](auto sample) {
            maskBelow<decltype(sample)>(buffer.getBandData(a), rows, cols, stride, threshold, mask.get());
        });
        if (!known) {
            return kUnsupportedDatatype;
        }
    }
    // Runs after the mask is complete, since a later band may still have dropped a pixel that an
    // earlier band kept.
    for (std::uint16_t b = 0; b < bands; ++b) {
        const bool isAlpha = pixel.hasAlpha() && b == bands - 1;
        const bool known = withSampleType(pixel.getSample(b).getDataType(), [&](auto sample) {
            using T = decltype(sample);
            if (isAlpha) {
                // Minimum and maximum over every pixel; sums over the kept
                // pixels, so that mean and variance share the count's pixels.
                double spanMin = minimum_[b];
                double spanMax = maximum_[b];
                double unusedSum = 0.0;
                double unusedSquares = 0.0;
                accumulateWindow<T>(buffer.getBandData(b), rows, cols, stride, nullptr, false,
                                    Accumulators{&spanMin, &spanMax, &unusedSum, &unusedSquares});
                // This call also updates minimum_ and maximum_, but from kept pixels only. The
                // spans began at the same values and saw all pixels, so the two assignments below
                // widen the result and lose nothing.
                accumulateWindow<T>(buffer.getBandData(b), rows, cols, stride, mask.get(), true, accumulators(b));
                minimum_[b] = spanMin;
                maximum_[b] = spanMax;
            } else {
                accumulateWindow<T>(buffer.getBandData(b), rows, cols, stride, mask.get(), true, accumulators(b));
            }
        });
        if (!known) {
            return kUnsupportedDatatype;
        }
    }
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        kept += mask[i] != 0;
    }
    count_ += kept;
    // Refreshed after each strip, so the results are current even in the middle of a read.
    computeResults();
    return NV_SUCCESS;
}

// Derives the results from the totals, dividing by the number of pixels and not by one less.
// Samples 2, 4 and 6 have sum 12 and squares 56, so the mean is 4, the variance (56 - 144 / 3) /
// 3, about 2.67, and the deviation about 1.63. While count_ is 0 the quotients are NaN, so look at
// the count first.
void NVIStatisticsFilter::computeResults()
{
    if (!standardDeviation_) {
        return;
    }
    const auto n = static_cast<double>(count_);
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        mean_[b] = sum_[b] / n;
        variance_[b] = (sumOfSquares_[b] - sum_[b] * sum_[b] / n) / n;
        standardDeviation_[b] = std::sqrt(variance_[b]);
    }
}

// The pointers are null before initialize, and the filter keeps ownership. The values behind them
// change with the next strip or reset, so copy what has to last.
void NVIStatisticsFilter::getResults(const double*& minimum, const double*& maximum, const double*& mean,
                                     const double*& standardDeviation, std::uint64_t& count) const
{
    minimum = minimum_.get();
    maximum = maximum_.get();
    mean = mean_.get();
    standardDeviation = standardDeviation_.get();
    count = count_;
}

// Returns no status: for a mismatched layout or a data type outside the switch, both pixels stay
// untouched.
void NVIStatisticsFilter::makeMinMaxPixels(NVIPixel& minPixel, NVIPixel& maxPixel, bool roundUp,
                                           std::uint16_t numShared) const
{
    const std::uint16_t bands = minPixel.getNumBands();
    // Pixels of another layout than the arrays get nothing.
    if (!standardDeviation_ || bands == 0 || bands > numBands_ || maxPixel.getNumBands() != bands ||
        maxPixel.getDataType() != minPixel.getDataType()) {
        return;
    }
    if (numShared > bands) {
        numShared = bands;
    }
    // Keeps alpha out of the common range: with three colour bands and alpha, a numShared of 4
    // becomes 3.
    if (minPixel.hasAlpha() && numShared >= bands - 1) {
        numShared = static_cast<std::uint16_t>(bands - 1);
    }
    const double* mn = minimum_.get();
    const double* mx = maximum_.get();
    switch (minPixel.getDataType()) {
    case NVI_UINT8: setMinMaxSamples<std::uint8_t>(mn, mx, minPixel, maxPixel, roundUp, numShared, 0, 255); break;
    case NVI_SINT8: setMinMaxSamples<std::int8_t>(mn, mx, minPixel, maxPixel, roundUp, numShared, -128, 127); break;
    case NVI_UINT16:
        setMinMaxSamples<std::uint16_t>(mn, mx, minPixel, maxPixel, roundUp, numShared, 0, 65535);
        break;
    case NVI_SINT16:
        setMinMaxSamples<std::int16_t>(mn, mx, minPixel, maxPixel, roundUp, numShared, -32768, 32767);
        break;
    case NVI_UINT32:
        setMinMaxSamples<std::uint32_t>(mn, mx, minPixel, maxPixel, roundUp, numShared, 0, 4294967295U);
        break;
    case NVI_SINT32:
        setMinMaxSamples<std::int32_t>(mn, mx, minPixel, maxPixel, roundUp, numShared,
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
        break;
    // Floating-point samples use 0 to 1 as their nominal range instead of the type's limits, so a
    // constant alpha of 1.0 gives 0 to 1.
    case NVI_FLOAT32: setMinMaxSamples<float>(mn, mx, minPixel, maxPixel, roundUp, numShared, 0.0f, 1.0f); break;
    case NVI_FLOAT64: setMinMaxSamples<double>(mn, mx, minPixel, maxPixel, roundUp, numShared, 0.0, 1.0); break;
    default: break;
    }
}

} // namespace Norvane
