// Masked import and alpha compositing of one scene buffer over another.
//
// The arithmetic is deliberately written operation by operation in single or
// double precision: results are expected to the last bit, so nothing here may
// be reassociated or fused (the build uses -ffp-contract=off).
#include "pipeline/NVISceneBuffer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/NVIRunMask.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

bool hasAlphaBand(const NVIPixel& props) { return props.hasAlpha() && props.getNumBands() > 0; }

// Truncation toward zero into [lo, hi]; NaN gives lo. Values just outside
// the bounds truncate onto them anyway, so this only differs from a plain
// conversion where that conversion would be undefined.
template <class T, class F>
T truncateInto(F value, T lo, T hi) {
    if (!(value >= static_cast<F>(lo)))
        return lo;
    if (value >= static_cast<F>(hi))
        return hi;
    return static_cast<T>(value);
}

// The blend of one colour sample of an integer type, "over" in premultiplied
// form; a straight destination is turned back by the division.
template <class T>
void blendSample(float as, float ad, float aout, T s, T& d, bool sourcePremultiplied,
                 bool destinationPremultiplied, T lower, T upper) {
    double dPart = static_cast<double>((1.0f - as) * static_cast<float>(d));
    if (!destinationPremultiplied)
        dPart = dPart * static_cast<double>(ad);
    const double sPart =
        sourcePremultiplied ? static_cast<double>(s) : static_cast<double>(static_cast<float>(s) * as);
    const double v = sPart + dPart;
    T result;
    if (v < static_cast<double>(lower))
        result = lower;
    else if (v > static_cast<double>(upper))
        result = upper;
    else
        result = truncateInto<T>(v, lower, upper);
    if (!destinationPremultiplied && static_cast<double>(aout) > 0.00392) {
        // A small output alpha can push the quotient past the type's range.
        result = truncateInto<T>(static_cast<float>(result) / aout, std::numeric_limits<T>::lowest(),
                                 std::numeric_limits<T>::max());
    }
    d = result;
}

void blendSample(float as, float ad, float aout, float s, float& d, bool sourcePremultiplied,
                 bool destinationPremultiplied) {
    double dPart = static_cast<double>((1.0f - as) * d);
    if (!destinationPremultiplied)
        dPart = dPart * static_cast<double>(ad);
    const double sPart = sourcePremultiplied ? static_cast<double>(s) : static_cast<double>(s * as);
    float result = static_cast<float>(sPart + dPart);
    if (!destinationPremultiplied && static_cast<double>(aout) > 0.00392)
        result = result / aout;
    d = result;
}

// Double samples are blended in double precision but keep single precision,
// as the alpha fractions they are weighted with do.
void blendSample(float as, float ad, float aout, double s, double& d, bool sourcePremultiplied,
                 bool destinationPremultiplied) {
    double dPart = (1.0 - static_cast<double>(as)) * d;
    if (!destinationPremultiplied)
        dPart = dPart * static_cast<double>(ad);
    const double sPart = sourcePremultiplied ? s : s * static_cast<double>(as);
    double result = static_cast<double>(static_cast<float>(sPart + dPart));
    if (!destinationPremultiplied && static_cast<double>(aout) > 0.00392)
        result = result / static_cast<double>(aout);
    d = result;
}

template <class T>
T clampUnit(T alpha) {
    if (alpha < T(0))
        return T(0);
    if (alpha > T(1))
        return T(1);
    return alpha;
}

} // namespace

template <class T>
void NVISceneBuffer::compositeAlpha(float opacity, NVISceneBuffer& destination, const NVIRunMask* mask, T min,
                                    T max) const {
    constexpr bool isFloat = std::is_floating_point_v<T>;
    const std::uint32_t cols = std::min(cols_, destination.cols_);
    const std::uint32_t rows = std::min(rows_, destination.rows_);
    const bool sourceAlpha = hasAlphaBand(props_);
    const bool destinationAlpha = hasAlphaBand(destination.props_);
    // A missing alpha is opaque: straight for the source, premultiplied for
    // the destination (so that no division happens).
    const bool sourcePremultiplied = sourceAlpha && colorSpaceIsPremultiplied(props_.getColorSpace());
    const bool destinationPremultiplied =
        !destinationAlpha || colorSpaceIsPremultiplied(destination.props_.getColorSpace());
    const std::uint16_t n = destinationAlpha ? destination.numBands_ - 1 : destination.numBands_;
    const std::size_t sourceStride = totalCols_;
    const std::size_t destinationStride = destination.totalCols_;

    std::vector<const T*> s;
    std::vector<T*> d;
    std::vector<T> opaque;
    try {
        s.resize(n);
        d.resize(n);
        if (!sourceAlpha || !destinationAlpha)
            opaque.assign(cols, max);
    } catch (const std::bad_alloc&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    for (std::uint16_t k = 0; k < n; ++k) {
        s[k] = static_cast<const T*>(bandData_[k]);
        d[k] = static_cast<T*>(destination.bandData_[k]);
    }
    const T* sa = sourceAlpha ? static_cast<const T*>(bandData_[numBands_ - 1]) : opaque.data();
    T* da = destinationAlpha ? static_cast<T*>(destination.bandData_[destination.numBands_ - 1]) : nullptr;
    const T* daRead = destinationAlpha ? da : opaque.data();

    const float fmin = static_cast<float>(min);
    const float fmax = static_cast<float>(max);
    auto blendRun = [&](std::uint32_t start, std::uint32_t end) {
        for (std::uint32_t j = start; j < end; ++j) {
            float as;
            float ad;
            if constexpr (isFloat) {
                as = static_cast<float>(clampUnit(sa[j])) * opacity;
                ad = static_cast<float>(clampUnit(daRead[j]));
            } else {
                as = ((static_cast<float>(sa[j]) - fmin) / (fmax - fmin)) * opacity;
                ad = (static_cast<float>(daRead[j]) - fmin) / (fmax - fmin);
            }
            const float aout = (1.0f - as) * ad + as;
            T a;
            if constexpr (isFloat)
                a = static_cast<T>(aout);
            else
                a = truncateInto<T>((1.0f - aout) * fmin + fmax * aout, min, max);
            for (std::uint16_t k = 0; k < n; ++k) {
                if constexpr (isFloat)
                    blendSample(as, ad, aout, s[k][j], d[k][j], sourcePremultiplied, destinationPremultiplied);
                else
                    blendSample<T>(as, ad, aout, s[k][j], d[k][j], sourcePremultiplied, destinationPremultiplied,
                                   min, a);
            }
            if (destinationAlpha)
                da[j] = a;
        }
    };

    for (std::uint32_t r = 0; r < rows; ++r) {
        if (!mask)
            blendRun(0, cols);
        else
            forEachClippedRun(mask->getRow(r), cols, blendRun);
        for (std::uint16_t k = 0; k < n; ++k) {
            s[k] += sourceStride;
            d[k] += destinationStride;
        }
        if (sourceAlpha)
            sa += sourceStride;
        if (destinationAlpha) {
            da += destinationStride;
            daRead = da;
        }
    }
}

NVStatus NVISceneBuffer::importDataMasked(const NVIRunMask* mask, const NVISceneBuffer& source, bool composite,
                                          float opacity) {
    const NVStatus status = props_.checkCompatibleIgnoringAlpha(source.props_);
    if (status != NV_SUCCESS)
        return status;

    if (composite && (hasAlphaBand(source.props_) || hasAlphaBand(props_))) {
        const NVIDataType type = source.props_.getDataType();
        // Every band of this buffer is read with the source's sample type;
        // the check above covers the colour bands, not the alpha band.
        if (type != NVI_DATATYPE_UNKNOWN && hasAlphaBand(props_) &&
            props_.getSample(numBands_ - 1).getDataType() != type)
            return NVI_DATA_TYPE_IMPEDANCE;
        switch (type) {
        case NVI_UINT8: source.compositeAlpha<std::uint8_t>(opacity, *this, mask, 0, 255); break;
        case NVI_SINT8: source.compositeAlpha<std::int8_t>(opacity, *this, mask, -128, 127); break;
        case NVI_UINT16: source.compositeAlpha<std::uint16_t>(opacity, *this, mask, 0, 65535); break;
        case NVI_SINT16: source.compositeAlpha<std::int16_t>(opacity, *this, mask, -32768, 32767); break;
        case NVI_UINT32:
            source.compositeAlpha<std::uint32_t>(opacity, *this, mask, 0, std::numeric_limits<std::uint32_t>::max());
            break;
        case NVI_SINT32:
            source.compositeAlpha<std::int32_t>(opacity, *this, mask, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max());
            break;
        case NVI_FLOAT32: source.compositeAlpha<float>(opacity, *this, mask, 0.0f, 1.0f); break;
        case NVI_FLOAT64: source.compositeAlpha<double>(opacity, *this, mask, 0.0, 1.0); break;
        default: return NVI_UNSUPPORTED_DATA_TYPE;
        }
        return NV_SUCCESS;
    }

    const std::uint16_t bands = std::min(numBands_, source.numBands_);
    // Check every band first so that nothing is copied when one cannot be.
    for (std::uint16_t b = 0; b < bands; ++b)
        if (sampleSize(b) != source.sampleSize(b))
            return NVI_DATA_TYPE_IMPEDANCE;
    for (std::uint16_t b = 0; b < bands; ++b)
        copyRows(b, source, b, mask);
    return NV_SUCCESS;
}

} // namespace Norvane
