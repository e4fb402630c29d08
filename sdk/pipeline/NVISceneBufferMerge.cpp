// No-data-aware merge of one scene buffer into another, the colour masks and
// the no-data replacement values. The scene buffer lives in the pipeline
// core; these members build run masks and so sit with them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr int kExact = 0;
constexpr int kTolerant = 1;
constexpr int kPlainImport = 2;

// Criterion kinds of a comparator side.
constexpr int kAlpha = 0;
constexpr int kNoData = 1;
constexpr int kNone = 2;

bool hasAlphaBand(const NVIPixel& props) { return props.hasAlpha() && props.getNumBands() > 0; }

// 1 at full resolution and above, rising towards 4 as the magnification
// approaches 0: reduced images blur edges, so more is forgiven there.
double toleranceScale(double magnification) {
    const double m = magnification < 1.0 ? magnification : 1.0;
    return std::sqrt(1.0666666666666667 / (m + 0.06666666666666667));
}

// The alpha range and full range squared of each merged sample type.
template <class T>
struct SampleRange;
template <>
struct SampleRange<std::uint8_t> {
    static constexpr std::uint8_t min = 0, max = 255;
    static constexpr double squared = 65025.0;
};
template <>
struct SampleRange<std::int8_t> {
    static constexpr std::int8_t min = -128, max = 127;
    static constexpr double squared = 65025.0;
};
template <>
struct SampleRange<std::uint16_t> {
    static constexpr std::uint16_t min = 0, max = 65535;
    static constexpr double squared = 4294836225.0;
};
template <>
struct SampleRange<std::int16_t> {
    static constexpr std::int16_t min = -32768, max = 32767;
    static constexpr double squared = 4294836225.0;
};
template <>
struct SampleRange<float> {
    static constexpr float min = 0.0f, max = 1.0f;
    static constexpr double squared = 1.0;
};
template <>
struct SampleRange<double> {
    static constexpr double min = 0.0, max = 1.0;
    static constexpr double squared = 1.0;
};

// Equality of a sample with a no-data value. A NaN no-data value (the usual
// convention for floating-point rasters) matches NaN samples.
template <class T>
bool sameValue(T a, T b) {
    if constexpr (std::is_floating_point_v<T>)
        return a == b || (std::isnan(a) && std::isnan(b));
    else
        return a == b;
}

// The square of a - b: exact differences for integers, the sample type's
// precision for floats. Matching NaNs are 0 apart and a NaN is infinitely far
// from any number, in line with sameValue.
template <class T>
double squaredDistance(T a, T b) {
    double d;
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b))
            return (std::isnan(a) && std::isnan(b)) ? 0.0 : std::numeric_limits<double>::infinity();
        d = static_cast<double>(a - b);
    } else {
        d = static_cast<double>(std::int64_t(a) - std::int64_t(b));
    }
    return d * d;
}

// (1 - c) x max + c x min, truncated into the sample type.
template <class T>
T thresholdOf(T min, T max, double c) {
    const double v = (1.0 - c) * static_cast<double>(max) + c * static_cast<double>(min);
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        if (!(v >= static_cast<double>(min)))
            return min;
        if (v >= static_cast<double>(max))
            return max;
        return static_cast<T>(v);
    }
}

// Steps beyond any sample range behave alike; the cap keeps the sums exact.
constexpr double kStepCap = 1099511627776.0; // 2^40

template <class T>
void replaceIntegerNoData(const NVIPixel& lower, const NVIPixel& upper, const NVIPixel& noData, NVIPixel& output,
                          std::uint16_t b, double step) {
    const std::int64_t st = step >= kStepCap ? std::int64_t(kStepCap) : static_cast<std::int64_t>(step);
    const std::int64_t v = noData.getBandValue<T>(b);
    const std::int64_t lo = lower.getBandValue<T>(b);
    const std::int64_t hi = upper.getBandValue<T>(b);
    std::int64_t result;
    if (hi >= v + st)
        result = v + st;
    else if (v - st >= lo)
        result = v - st;
    else
        result = (v - lo > hi - v) ? lo : hi;
    output.setBandValue<T>(b, static_cast<T>(result));
}

template <class T>
void replaceFloatNoData(const NVIPixel& lower, const NVIPixel& upper, const NVIPixel& noData, NVIPixel& output,
                        std::uint16_t b, T step) {
    const T v = noData.getBandValue<T>(b);
    const T lo = lower.getBandValue<T>(b);
    const T hi = upper.getBandValue<T>(b);
    T result;
    if (hi >= v + step)
        result = v + step;
    else if (v - step >= lo)
        result = v - step;
    else
        result = (v - lo > hi - v) ? lo : hi;
    output.setBandValue<T>(b, result);
}

} // namespace

// The alpha band of a pixel description and the value at or below which a
// pixel is absent.
template <class T>
struct NVISceneBuffer::AlphaRecord {
    std::uint16_t numBands;
    std::uint16_t alphaBand;
    T threshold;
};

// Per band of a buffer, the value that marks absence in that band.
template <class T>
struct NVISceneBuffer::NoDataRecord {
    std::uint16_t numBands;
    std::unique_ptr<T[]> values;
};

// The per-pixel test of a mask builder, compiled per sample type and per
// criterion on each side so that it inlines into the scan.
template <class T, int SourceKind, int DestinationKind, bool Tolerant>
struct NVISceneBuffer::MergeComparator {
    const AlphaRecord<T>* sourceAlpha = nullptr;
    const NoDataRecord<T>* sourceNoData = nullptr;
    const AlphaRecord<T>* destinationAlpha = nullptr;
    const NoDataRecord<T>* destinationNoData = nullptr;
    double tau = 0.0;
    double rangeSquared = 0.0;

    template <int Kind>
    static bool present(const AlphaRecord<T>* alpha, const NoDataRecord<T>* noData, const T* const* bands,
                        std::uint32_t j) {
        if constexpr (Kind == kAlpha) {
            // NaN alphas count as present.
            return !(bands[alpha->alphaBand][j] <= alpha->threshold);
        } else if constexpr (Kind == kNoData) {
            for (std::uint16_t b = 0; b < noData->numBands; ++b)
                if (!sameValue(bands[b][j], noData->values[b]))
                    return true;
            return false;
        } else {
            return true;
        }
    }

    // The squared distance of a pixel from being absent.
    template <int Kind>
    double margin(const AlphaRecord<T>* alpha, const NoDataRecord<T>* noData, const T* const* bands,
                  std::uint32_t j) const {
        if constexpr (Kind == kAlpha) {
            return squaredDistance(bands[alpha->alphaBand][j], alpha->threshold);
        } else if constexpr (Kind == kNoData) {
            double sum = 0.0;
            for (std::uint16_t b = 0; b < noData->numBands; ++b)
                sum += squaredDistance(noData->values[b], bands[b][j]);
            return sum;
        } else {
            return rangeSquared;
        }
    }

    bool operator()(const T* const* destination, const T* const* source, std::uint32_t j) const {
        if (!present<SourceKind>(sourceAlpha, sourceNoData, source, j))
            return false;
        if constexpr (!Tolerant) {
            return true;
        } else {
            if (!present<DestinationKind>(destinationAlpha, destinationNoData, destination, j))
                return true;
            const double sourceMargin = margin<SourceKind>(sourceAlpha, sourceNoData, source, j);
            if (sourceMargin > tau)
                return true;
            const double destinationMargin = margin<DestinationKind>(destinationAlpha, destinationNoData,
                                                                     destination, j);
            if (destinationMargin < tau)
                return true;
            return sourceMargin > 2.0 * destinationMargin;
        }
    }

    // The colour-mask form: one buffer, weighed against the full range.
    bool operator()(const T* const* bands, std::uint32_t j) const { return (*this)(bands, bands, j); }
};

template <class T>
NVISceneBuffer::AlphaRecord<T> NVISceneBuffer::makeAlphaRecord(const NVIPixel& props, T min, T max, double c) {
    const std::uint16_t bands = props.getNumBands();
    return AlphaRecord<T>{bands, static_cast<std::uint16_t>(bands - 1), thresholdOf(min, max, c)};
}

template <class T>
NVISceneBuffer::NoDataRecord<T> NVISceneBuffer::makeNoDataRecord(const NVIPixel& props, const NVIPixel& pixel) {
    // The caller has checked the pixel against the props' sample map.
    NoDataRecord<T> record{props.getNumBands(), nullptr};
    record.values.reset(new (std::nothrow) T[record.numBands ? record.numBands : 1]);
    if (!record.values)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    for (std::uint16_t b = 0; b < record.numBands; ++b)
        record.values[b] = pixel.getBandValue<T>(props.getSample(b).getIndex());
    return record;
}

namespace {

// Private copies of a buffer's band pointers, advanced row by row.
template <class T>
std::unique_ptr<const T*[]> copyBandPointers(const NVISceneBuffer& buffer) {
    const std::uint16_t bands = buffer.getNumBands();
    std::unique_ptr<const T*[]> copy(new (std::nothrow) const T*[bands ? bands : 1]);
    if (copy)
        for (std::uint16_t b = 0; b < bands; ++b)
            copy[b] = static_cast<const T*>(buffer.getBandData(b));
    return copy;
}

template <class T>
void advanceRow(const T** pointers, const NVISceneBuffer& buffer) {
    for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b)
        pointers[b] += buffer.getTotalNumCols();
}

// Collects the runs of columns where test(j) holds into the builder.
template <class Test>
void scanRow(NVIRunListBuilder& builder, std::uint32_t cols, Test test) {
    builder.clear();
    // Runs hold signed 32-bit columns.
    cols = std::min<std::uint32_t>(cols, std::numeric_limits<std::int32_t>::max());
    std::int32_t start = 0;
    bool previous = false;
    for (std::uint32_t j = 0; j < cols; ++j) {
        const bool t = test(j);
        if (t && !previous)
            start = static_cast<std::int32_t>(j);
        else if (!t && previous)
            builder.appendRun(start, static_cast<std::int32_t>(j) - 1);
        previous = t;
    }
    if (previous)
        builder.appendRun(start, static_cast<std::int32_t>(cols) - 1);
}

} // namespace

template <class T, class Comparator>
NVStatus NVISceneBuffer::buildRunMask(const NVISceneBuffer& destination, const NVISceneBuffer& source,
                                      std::uint32_t cols, std::uint32_t rows, const Comparator& comparator,
                                      NVIRunMask& mask) {
    NVIRunListBuilder builder;
    auto d = copyBandPointers<T>(destination);
    auto s = copyBandPointers<T>(source);
    if (!d || !s)
        return NV_OUT_OF_MEMORY;
    for (std::uint32_t r = 0; r < rows; ++r) {
        scanRow(builder, cols, [&](std::uint32_t j) { return comparator(d.get(), s.get(), j); });
        // A row whose list cannot be allocated stays empty: those pixels
        // keep the destination's values.
        mask.setRow(r, builder.makeRunList());
        advanceRow(d.get(), destination);
        advanceRow(s.get(), source);
    }
    return NV_SUCCESS;
}

template <class T, class Comparator>
NVStatus NVISceneBuffer::buildRunMask(const NVISceneBuffer& buffer, std::uint32_t cols, std::uint32_t rows,
                                      const Comparator& comparator, NVIRunMask& mask) {
    NVIRunListBuilder builder;
    auto p = copyBandPointers<T>(buffer);
    if (!p)
        return NV_OUT_OF_MEMORY;
    for (std::uint32_t r = 0; r < rows; ++r) {
        scanRow(builder, cols, [&](std::uint32_t j) { return comparator(p.get(), j); });
        mask.setRow(r, builder.makeRunList());
        advanceRow(p.get(), buffer);
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::computeMergeMask(int method, double magnification, double tolerance, bool composite,
                                          const NVISceneBuffer& destination, const NVIPixel* destinationNoData,
                                          const NVISceneBuffer& source, const NVIPixel* sourceNoData,
                                          NVIRunMask& mask) {
    const bool sourceAlpha = hasAlphaBand(source.props_);
    const bool destinationAlpha = hasAlphaBand(destination.props_);
    if (!sourceAlpha && !sourceNoData && (method == kExact || method == kTolerant))
        return NV_BAD_PARAMETER;
    const std::uint32_t cols = std::min(destination.cols_, source.cols_);
    const std::uint32_t rows = std::min(destination.rows_, source.rows_);
    NVStatus status = mask.reset(rows);
    if (status != NV_SUCCESS)
        return status;
    const double h = toleranceScale(magnification);
    status = destination.props_.checkCompatibleIgnoringAlpha(source.props_);
    if (status != NV_SUCCESS)
        return status;
    const double c = composite ? 1.0 : 0.5;
    const double tau = h * tolerance * std::min(source.numBands_, destination.numBands_);

    if (method != kExact && method != kTolerant)
        return NV_BAD_PARAMETER;
    const NVIDataType type = destination.props_.getDataType();
    // Both buffers are scanned with one sample type; a source whose alpha band
    // has another type than the destination's bands is refused like a
    // destination of mixed types.
    if (source.props_.getDataType() != type)
        return NV_BAD_PARAMETER;
    // The no-data pixels are read through the buffers' sample indices.
    const bool useSourceNoData = !sourceAlpha;
    const bool useDestinationNoData = !destinationAlpha && destinationNoData;
    switch (type) {
    case NVI_UINT8:
    case NVI_SINT8:
    case NVI_UINT16:
    case NVI_SINT16:
    case NVI_FLOAT32:
    case NVI_FLOAT64: break;
    default: return NV_BAD_PARAMETER;
    }
    if (useSourceNoData && (status = source.props_.checkSampleMap(*sourceNoData)) != NV_SUCCESS)
        return status;
    if (useDestinationNoData && (status = destination.props_.checkSampleMap(*destinationNoData)) != NV_SUCCESS)
        return status;

    auto run = [&]<class T>(T) -> NVStatus {
        const T min = SampleRange<T>::min;
        const T max = SampleRange<T>::max;
        AlphaRecord<T> sa{};
        AlphaRecord<T> da{};
        NoDataRecord<T> sn{};
        NoDataRecord<T> dn{};
        if (sourceAlpha)
            sa = makeAlphaRecord<T>(source.props_, min, max, c);
        else
            sn = makeNoDataRecord<T>(source.props_, *sourceNoData);
        if (destinationAlpha)
            da = makeAlphaRecord<T>(destination.props_, min, max, c);
        else if (useDestinationNoData)
            dn = makeNoDataRecord<T>(destination.props_, *destinationNoData);

        // Selects the comparator of the two criteria and runs the builder.
        auto build = [&]<int SourceKind, int DestinationKind, bool Tolerant>() {
            MergeComparator<T, SourceKind, DestinationKind, Tolerant> comparator;
            comparator.sourceAlpha = &sa;
            comparator.sourceNoData = &sn;
            comparator.destinationAlpha = &da;
            comparator.destinationNoData = &dn;
            comparator.tau = tau;
            comparator.rangeSquared = SampleRange<T>::squared;
            return buildRunMask<T>(destination, source, cols, rows, comparator, mask);
        };
        // The destination matters only to the tolerant method, and only when
        // it can have absent pixels itself.
        const bool tolerant = method == kTolerant && (destinationAlpha || useDestinationNoData);
        if (!tolerant)
            return sourceAlpha ? build.template operator()<kAlpha, kNone, false>()
                               : build.template operator()<kNoData, kNone, false>();
        if (sourceAlpha)
            return destinationAlpha ? build.template operator()<kAlpha, kAlpha, true>()
                                    : build.template operator()<kAlpha, kNoData, true>();
        return destinationAlpha ? build.template operator()<kNoData, kAlpha, true>()
                                : build.template operator()<kNoData, kNoData, true>();
    };
    switch (type) {
    case NVI_UINT8: return run(std::uint8_t());
    case NVI_SINT8: return run(std::int8_t());
    case NVI_UINT16: return run(std::uint16_t());
    case NVI_SINT16: return run(std::int16_t());
    case NVI_FLOAT32: return run(float());
    default: return run(double());
    }
}

NVStatus NVISceneBuffer::computeColorMask(int method, double magnification, double tolerance, bool composite,
                                          const NVIPixel* color, NVIRunMask& mask) const {
    if (static_cast<unsigned>(method) >= 2)
        return NV_BAD_PARAMETER;
    const bool alpha = hasAlphaBand(props_);
    if (!color && !alpha)
        return NV_BAD_PARAMETER;
    NVStatus status = mask.reset(rows_);
    if (status != NV_SUCCESS)
        return status;
    const double c = composite ? 1.0 : 0.5;
    const double tau = toleranceScale(magnification) * tolerance * numBands_;
    const NVIDataType type = props_.getDataType();
    switch (type) {
    case NVI_UINT8:
    case NVI_SINT8:
    case NVI_UINT16:
    case NVI_SINT16:
    case NVI_FLOAT32: break;
    default: return NV_BAD_PARAMETER;
    }
    if (!alpha && (status = props_.checkSampleMap(*color)) != NV_SUCCESS)
        return status;

    auto run = [&]<class T>(T) -> NVStatus {
        AlphaRecord<T> a{};
        NoDataRecord<T> n{};
        if (alpha)
            a = makeAlphaRecord<T>(props_, SampleRange<T>::min, SampleRange<T>::max, c);
        else
            n = makeNoDataRecord<T>(props_, *color);
        auto build = [&]<int Kind, bool Tolerant>() {
            MergeComparator<T, Kind, kNone, Tolerant> comparator;
            comparator.sourceAlpha = &a;
            comparator.sourceNoData = &n;
            comparator.tau = tau;
            comparator.rangeSquared = SampleRange<T>::squared;
            return buildRunMask<T>(*this, cols_, rows_, comparator, mask);
        };
        if (method == kTolerant)
            return alpha ? build.template operator()<kAlpha, true>() : build.template operator()<kNoData, true>();
        return alpha ? build.template operator()<kAlpha, false>() : build.template operator()<kNoData, false>();
    };
    switch (type) {
    case NVI_UINT8: return run(std::uint8_t());
    case NVI_SINT8: return run(std::int8_t());
    case NVI_UINT16: return run(std::uint16_t());
    case NVI_SINT16: return run(std::int16_t());
    default: return run(float());
    }
}

NVStatus NVISceneBuffer::mergeFrom(int method, const NVISceneBuffer& source, const NVIPixel* sourceNoData,
                                   const NVIPixel* destinationNoData, NVIMaskSource* maskSource,
                                   const NVIScene& scene, double tolerance, bool composite, float opacity) {
    NVStatus status = props_.checkCompatibleIgnoringAlpha(source.props_);
    if (status != NV_SUCCESS)
        return status;
    NVIRunMask sceneMask;
    NVIRunMask mergeMask;
    NVIRunMask combinedMask;
    const NVIRunMask* plainMask = nullptr;
    if (maskSource) {
        status = maskSource->getSceneMask(scene, sceneMask);
        if (status != NV_SUCCESS)
            return status;
        plainMask = &sceneMask;
    }
    if (!hasAlphaBand(source.props_) && !sourceNoData)
        return importDataMasked(plainMask, source, composite, opacity);
    if (method == kPlainImport)
        return importDataMasked(plainMask, source, composite, opacity);
    if (method != kExact && method != kTolerant)
        return NVI_INVALID_ARGUMENT;
    status = computeMergeMask(method, scene.getMagnification(), tolerance, composite, *this, destinationNoData,
                              source, sourceNoData, mergeMask);
    if (status != NV_SUCCESS)
        return status;
    const NVIRunMask* combined = &mergeMask;
    if (maskSource) {
        status = combinedMask.intersect(sceneMask, mergeMask);
        if (status != NV_SUCCESS)
            return status;
        combined = &combinedMask;
    }
    return importDataMasked(combined, source, composite, opacity);
}

NVStatus NVISceneBuffer::mergeFromAtMagnification(int method, const NVISceneBuffer& source,
                                                  const NVIPixel* sourceNoData, const NVIPixel* destinationNoData,
                                                  double magnification, double tolerance, bool composite,
                                                  float opacity) {
    const NVIScene scene(0.0, 0.0, source.cols_, source.rows_, magnification);
    return mergeFrom(method, source, sourceNoData, destinationNoData, nullptr, scene, tolerance, composite, opacity);
}

void NVISceneBuffer::makeTolerances(int method, double tolerance, double magnification, const NVIPixel& lower,
                                    const NVIPixel& upper, const NVIPixel& noData, NVIPixel& output) {
    double step = method == kTolerant ? 1.0 + std::sqrt(toleranceScale(magnification) * tolerance) : 1.0;
    // A tolerance that gives no number (negative, NaN) counts as none.
    if (std::isnan(step))
        step = 1.0;
    // Pixels of fewer bands than the no-data pixel leave the rest unchanged.
    const std::uint16_t bands =
        std::min({noData.getNumBands(), lower.getNumBands(), upper.getNumBands(), output.getNumBands()});
    for (std::uint16_t b = 0; b < bands; ++b) {
        switch (output.getSample(b).getDataType()) {
        case NVI_UINT8: replaceIntegerNoData<std::uint8_t>(lower, upper, noData, output, b, step); break;
        case NVI_SINT8: replaceIntegerNoData<std::int8_t>(lower, upper, noData, output, b, step); break;
        case NVI_UINT16: replaceIntegerNoData<std::uint16_t>(lower, upper, noData, output, b, step); break;
        case NVI_SINT16: replaceIntegerNoData<std::int16_t>(lower, upper, noData, output, b, step); break;
        case NVI_UINT32: replaceIntegerNoData<std::uint32_t>(lower, upper, noData, output, b, step); break;
        case NVI_SINT32: replaceIntegerNoData<std::int32_t>(lower, upper, noData, output, b, step); break;
        case NVI_FLOAT32:
            // Steps beyond the float range are infinite rather than undefined.
            replaceFloatNoData<float>(lower, upper, noData, output, b,
                                      step > std::numeric_limits<float>::max()
                                          ? std::numeric_limits<float>::infinity()
                                          : static_cast<float>(step));
            break;
        case NVI_FLOAT64: replaceFloatNoData<double>(lower, upper, noData, output, b, step); break;
        default: break;
        }
    }
}

} // namespace Norvane
