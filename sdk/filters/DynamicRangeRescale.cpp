/*
 * Maps one band of samples linearly from an input range to an output range, with both sample types
 * chosen at run time. The public function switches on the input type, rescaleFrom switches on the
 * output type, and rescale then picks one of two loops: single precision with rounding for integer
 * output, double precision without rounding for floating output. The switches run once per call,
 * so each loop is compiled for a fixed pair of types. No state is kept between calls.
 */
#include "filters/DynamicRangeRescale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedTransform = 50204;

// The clamp takes outMin as its lower end, so outMin must not exceed outMax. To invert a band,
// swap the input bounds instead: 255..0 onto 0..255 gives scale -1 and offset 255, and a sample of
// 10 becomes 245.
template <class In, class Out>
void rescaleToInteger(const In* in, std::uint32_t inStride, Out* out, std::uint32_t outStride, std::uint32_t cols,
                      std::uint32_t rows, double inMin, double inMax, double outMin, double outMax)
{
    const float fInMin = static_cast<float>(inMin);
    const float fInMax = static_cast<float>(inMax);
    const float fOutMin = static_cast<float>(outMin);
    const float fOutMax = static_cast<float>(outMax);
    const float scale = (fOutMax - fOutMin) / (fInMax - fInMin);
    const float product = scale * fInMin;
    const float offset = fOutMin - product;
    // The result must also fit the output type whatever the bounds say, so
    // that the conversion below is always defined.
    const double low = std::max<double>(fOutMin, static_cast<double>(std::numeric_limits<Out>::lowest()));
    // With outMin -10 and outMax 300 on an 8-bit unsigned output, low is 0 and high is 255.
    const double high = std::min<double>(fOutMax, static_cast<double>(std::numeric_limits<Out>::max()));
    for (std::uint32_t r = 0; r < rows; ++r) {
        // Widened before the multiplication, so that a large band does not wrap in 32 bits.
        const In* src = in + std::size_t(r) * inStride;
        Out* dst = out + std::size_t(r) * outStride;
        for (std::uint32_t c = 0; c < cols; ++c) {
            float v;
            if constexpr (std::is_same_v<In, double>) {
                // The sum is formed in double, but scale and offset were already rounded to float
                // above.
                v = static_cast<float>(src[c] * static_cast<double>(scale) + static_cast<double>(offset));
            } else {
                // Written as one expression, product and sum could be fused by the compiler, and a
                // different last bit can move a result across a rounding step.
                const float p = static_cast<float>(src[c]) * scale;
                v = p + offset;
            }
            // Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2. The sum is taken in
            // double because in float 0.49999997 + 0.5 is already 1. For 0..4095 onto 0..255,
            // sample 2048 maps to about 127.53 and is stored as 128.
            double rounded = std::floor(static_cast<double>(v) + 0.5);
            // A NaN fails every comparison, so the negated test catches it. Written as rounded <
            // low, it would let a NaN through to the integer cast, which is undefined for it.
            if (!(rounded >= low)) {
                rounded = low; // also a NaN sample
            } else if (rounded > high) {
                rounded = high;
            }
            dst[c] = static_cast<Out>(rounded);
        }
    }
}

// Out is float or double here, so there is no rounding step and no type limit to respect; the
// output bounds alone limit the result.
template <class In, class Out>
void rescaleToFloat(const In* in, std::uint32_t inStride, Out* out, std::uint32_t outStride, std::uint32_t cols,
                    std::uint32_t rows, double inMin, double inMax, double outMin, double outMax)
{
    const double scale = (outMax - outMin) / (inMax - inMin);
    const double product = scale * inMin;
    const double offset = outMin - product;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const In* src = in + std::size_t(r) * inStride;
        Out* dst = out + std::size_t(r) * outStride;
        for (std::uint32_t c = 0; c < cols; ++c) {
            const double p = static_cast<double>(src[c]) * scale;
            double v = p + offset;
            // Both comparisons are false for a NaN, which therefore passes through, while
            // infinities end at a bound.
            if (v < outMin) {
                v = outMin;
            } else if (v > outMax) {
                v = outMax;
            }
            dst[c] = static_cast<Out>(v);
        }
    }
}

template <class In, class Out>
void rescale(const void* in, std::uint32_t inStride, void* out, std::uint32_t outStride, std::uint32_t cols,
             std::uint32_t rows, double inMin, double inMax, double outMin, double outMax)
{
    // Decided at compile time, so the loop that does not suit Out is not instantiated for it.
    if constexpr (std::is_floating_point_v<Out>) {
        rescaleToFloat(static_cast<const In*>(in), inStride, static_cast<Out*>(out), outStride, cols, rows, inMin,
                       inMax, outMin, outMax);
    } else {
        rescaleToInteger(static_cast<const In*>(in), inStride, static_cast<Out*>(out), outStride, cols, rows, inMin,
                         inMax, outMin, outMax);
    }
}

// The second half of the type dispatch: In is fixed by the caller, and the untyped pointers get
// their types in rescale. Six input types times six output types give 36 compiled loops, so a new
// type needs a case both here and in the public function.
template <class In>
NVStatus rescaleFrom(const void* in, std::uint32_t inStride, void* out, NVIDataType outType,
                     std::uint32_t outStride, std::uint32_t cols, std::uint32_t rows, double inMin, double inMax,
                     double outMin, double outMax)
{
    switch (outType) {
    case NVI_SINT8:
        rescale<In, std::int8_t>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    case NVI_UINT8:
        rescale<In, std::uint8_t>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    case NVI_SINT16:
        rescale<In, std::int16_t>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    case NVI_UINT16:
        rescale<In, std::uint16_t>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    case NVI_FLOAT32:
        rescale<In, float>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    case NVI_FLOAT64:
        rescale<In, double>(in, inStride, out, outStride, cols, rows, inMin, inMax, outMin, outMax);
        return NV_SUCCESS;
    default:
        // Reached before a sample is read or written, so the output keeps its contents.
        return kUnsupportedTransform;
    }
}

} // namespace

NVStatus rescaleDynamicRangeBand(const void* in, NVIDataType inType, std::uint32_t inStride, void* out,
                                 NVIDataType outType, std::uint32_t outStride, std::uint32_t cols,
                                 std::uint32_t rows, double inMin, double inMax, double outMin, double outMax)
{
    switch (inType) {
    case NVI_SINT8:
        return rescaleFrom<std::int8_t>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin, outMax);
    case NVI_UINT8:
        return rescaleFrom<std::uint8_t>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin,
                                         outMax);
    case NVI_SINT16:
        return rescaleFrom<std::int16_t>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin,
                                         outMax);
    case NVI_UINT16:
        return rescaleFrom<std::uint16_t>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin,
                                          outMax);
    case NVI_FLOAT32:
        return rescaleFrom<float>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin, outMax);
    case NVI_FLOAT64:
        return rescaleFrom<double>(in, inStride, out, outType, outStride, cols, rows, inMin, inMax, outMin, outMax);
    default:
        return kUnsupportedTransform;
    }
}

} // namespace Norvane
