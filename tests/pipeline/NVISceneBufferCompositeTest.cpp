/*
 * Checks how one scene buffer is laid over another: which pixels a mask and the overlap select,
 * how alpha, premultiplication and opacity weigh the colours, and how results are brought back
 * into the sample type. Hand-worked cases come first. A differential test then fills random
 * buffers, computes the expected pixels with a per-pixel reference before the import changes the
 * destination, and compares bit for bit. The order and precision of the reference's floating-point
 * steps therefore matter as much as its formulas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

// A colour space combines a colour part with alpha bits, and either alpha flag adds one band after
// the colours.
constexpr NVIColorSpace kRGBA = NVI_CS_RGB | NVI_CS_ALPHA;
constexpr NVIColorSpace kRGBAPremultiplied = NVI_CS_RGB | NVI_CS_PREMULTIPLIED;
constexpr NVIColorSpace kGrayAlpha = NVI_CS_GRAYSCALE | NVI_CS_ALPHA;

// T must be the data type the buffer was built with, since the untyped sample address is simply
// cast. The column comes before the row.
template <class T>
T& at(NVISceneBuffer& buf, std::uint32_t c, std::uint32_t r, std::uint16_t b) {
    return *static_cast<T*>(buf.getSampleAddr(c, r, b));
}

// Values go to bands 0, 1, 2 and so on, so the list must not be longer than the number of bands.
template <class T>
void setPixel(NVISceneBuffer& buf, std::uint32_t c, std::uint32_t r, std::initializer_list<T> values) {
    std::uint16_t b = 0;
    for (T v : values)
        at<T>(buf, c, r, b++) = v;
}

template <class T>
std::vector<T> pixelOf(NVISceneBuffer& buf, std::uint32_t c, std::uint32_t r) {
    std::vector<T> v;
    for (std::uint16_t b = 0; b < buf.getNumBands(); ++b)
        v.push_back(at<T>(buf, c, r, b));
    return v;
}

// Builds one mask row per inner vector. The builder is reused and has to be cleared first, or the
// runs of earlier rows would be carried into later ones. An empty vector gives a null list, a row
// that selects nothing.
NVIRunMask maskOf(const std::vector<std::vector<NVIRunPair>>& rows) {
    NVIRunMask mask;
    mask.reset(static_cast<std::uint32_t>(rows.size()));
    NVIRunListBuilder builder;
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        builder.clear();
        for (NVIRunPair run : rows[r])
            builder.appendRunPair(run);
        mask.setRow(r, builder.makeRunList());
    }
    return mask;
}

TEST(Composite, PlainCopyWithoutCompositingOrAlpha) {
    // Composite off: RGB into RGBA copies the colours, the alpha stays.
    NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
    NVISceneBuffer rgba(NVIPixel(kRGBA, 4, NVI_UINT8), 2, 1);
    setPixel<std::uint8_t>(rgb, 0, 0, {1, 2, 3});
    setPixel<std::uint8_t>(rgb, 1, 0, {4, 5, 6});
    setPixel<std::uint8_t>(rgba, 0, 0, {9, 9, 9, 77});
    setPixel<std::uint8_t>(rgba, 1, 0, {9, 9, 9, 77});
    // Just column 1 is selected, so column 0 must keep its old colours.
    const NVIRunMask mask = maskOf({{{1, 1}}});
    ASSERT_EQ(rgba.importDataMasked(&mask, rgb, false, 1.0f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<std::uint8_t>(rgba, 0, 0), (std::vector<std::uint8_t>{9, 9, 9, 77}));
    EXPECT_EQ(pixelOf<std::uint8_t>(rgba, 1, 0), (std::vector<std::uint8_t>{4, 5, 6, 77}));

    // Composite on, but no alpha anywhere: the same copy.
    NVISceneBuffer other(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
    // The opacity of 0.5 has no effect without alpha: 4, 5, 6 arrive unmixed.
    ASSERT_EQ(other.importDataMasked(nullptr, rgb, true, 0.5f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<std::uint8_t>(other, 1, 0), (std::vector<std::uint8_t>{4, 5, 6}));
}

// One source pixel laid over one destination pixel. The number of values in each vector also sets
// the number of bands, so it has to match the colour space, alpha included.
struct Uint8Case {
    const char* name;
    NVIColorSpace sourceSpace;
    std::vector<std::uint8_t> source;
    NVIColorSpace destinationSpace;
    std::vector<std::uint8_t> destination;
    float opacity;
    std::vector<std::uint8_t> expected;
};

TEST(Composite, Uint8Cases) {
    // With both pixels transparent the output alpha is 0 and the division by it is skipped, which
    // leaves colour 0. At half opacity an opaque 200 over 100 gives 200 x 0.5 + 100 x 0.5 = 150.
    // An opaque source replaces the destination's colours and alpha, even where the destination is
    // premultiplied.
    const Uint8Case cases[] = {
        // 128/255 in single precision: blue is 126.99999 truncated.
        {"straight over opaque", kRGBA, {255, 0, 0, 128}, NVI_CS_RGB, {0, 0, 255}, 1.0f, {128, 0, 126}},
        // Colour 100 before the division by the output alpha, 199 after.
        {"straight over transparent straight", kGrayAlpha, {200, 128}, kGrayAlpha, {50, 0}, 1.0f, {199, 128}},
        {"both transparent", kGrayAlpha, {200, 0}, kGrayAlpha, {50, 0}, 1.0f, {0, 0}},
        {"half opacity mixes evenly", kGrayAlpha, {200, 255}, NVI_CS_GRAYSCALE, {100}, 0.5f, {150}},
        // Premultiplied samples are added unscaled; the destination keeps
        // 1 - 0.5 x 128/255 of itself (249.8).
        {"premultiplied at half opacity", NVI_CS_GRAYSCALE | NVI_CS_PREMULTIPLIED, {100, 128}, NVI_CS_GRAYSCALE,
         {200}, 0.5f, {249}},
        {"transparent source", kRGBA, {10, 20, 30, 0}, kRGBA, {40, 50, 60, 255}, 1.0f, {40, 50, 60, 255}},
        {"opaque source", kRGBA, {10, 20, 30, 255}, kRGBAPremultiplied, {40, 50, 60, 90}, 1.0f, {10, 20, 30, 255}},
    };
    for (const Uint8Case& c : cases) {
        // Names the failing case, as the loop runs them all in one test.
        SCOPED_TRACE(c.name);
        const auto sBands = static_cast<std::uint16_t>(c.source.size());
        const auto dBands = static_cast<std::uint16_t>(c.destination.size());
        NVISceneBuffer s(NVIPixel(c.sourceSpace, sBands, NVI_UINT8), 1, 1);
        NVISceneBuffer d(NVIPixel(c.destinationSpace, dBands, NVI_UINT8), 1, 1);
        for (std::uint16_t b = 0; b < sBands; ++b)
            at<std::uint8_t>(s, 0, 0, b) = c.source[b];
        for (std::uint16_t b = 0; b < dBands; ++b)
            at<std::uint8_t>(d, 0, 0, b) = c.destination[b];
        ASSERT_EQ(d.importDataMasked(nullptr, s, true, c.opacity), NV_SUCCESS);
        EXPECT_EQ(pixelOf<std::uint8_t>(d, 0, 0), c.expected);
    }
}

template <class T>
class CompositeSmallInteger : public ::testing::Test {};
using SmallIntegers = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t>;
TYPED_TEST_SUITE(CompositeSmallInteger, SmallIntegers);

// These overloads map a C++ type to its data type code. The argument serves to pick the overload
// and its value is ignored.
NVIDataType dataTypeOf(std::uint8_t) { return NVI_UINT8; }
NVIDataType dataTypeOf(std::int8_t) { return NVI_SINT8; }
NVIDataType dataTypeOf(std::uint16_t) { return NVI_UINT16; }
NVIDataType dataTypeOf(std::int16_t) { return NVI_SINT16; }
NVIDataType dataTypeOf(std::uint32_t) { return NVI_UINT32; }
NVIDataType dataTypeOf(std::int32_t) { return NVI_SINT32; }
NVIDataType dataTypeOf(float) { return NVI_FLOAT32; }
NVIDataType dataTypeOf(double) { return NVI_FLOAT64; }

// Integer alpha runs over the whole range of the type, so for signed 8-bit samples -128 is
// transparent and 127 opaque; 0 would be about half.
TYPED_TEST(CompositeSmallInteger, TransparentKeepsAndOpaqueReplaces) {
    using T = TypeParam;
    constexpr T lo = std::numeric_limits<T>::lowest();
    constexpr T hi = std::numeric_limits<T>::max();
    NVISceneBuffer s(NVIPixel(kRGBA, 4, dataTypeOf(T())), 2, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_RGB, 3, dataTypeOf(T())), 2, 1);
    setPixel<T>(s, 0, 0, {hi, lo, T(7), lo});  // alpha at the type's minimum: transparent
    setPixel<T>(s, 1, 0, {hi, lo, T(7), hi});  // at its maximum: opaque
    // The middle value is built from halves because hi + lo could not show a distinct middle: for
    // signed 8-bit samples it is -64 + 63 = -1.
    setPixel<T>(d, 0, 0, {lo, T(lo / 2 + hi / 2), hi});
    setPixel<T>(d, 1, 0, {lo, T(3), hi});
    ASSERT_EQ(d.importDataMasked(nullptr, s, true, 1.0f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<T>(d, 0, 0), (std::vector<T>{lo, T(lo / 2 + hi / 2), hi}));
    EXPECT_EQ(pixelOf<T>(d, 1, 0), (std::vector<T>{hi, lo, T(7)}));
}

// Alpha 1.5 counts as 1, so the source colour 2.5 arrives whole although it is above 1. Alpha
// -0.25 counts as 0 and keeps the 0.3.
TEST(Composite, FloatAlphaIsClampedButColoursAreNot) {
    NVISceneBuffer s(NVIPixel(kGrayAlpha, 2, NVI_FLOAT32), 2, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32), 2, 1);
    setPixel<float>(s, 0, 0, {2.5f, 1.5f});
    setPixel<float>(s, 1, 0, {2.5f, -0.25f});
    setPixel<float>(d, 0, 0, {0.3f});
    setPixel<float>(d, 1, 0, {0.3f});
    ASSERT_EQ(d.importDataMasked(nullptr, s, true, 1.0f), NV_SUCCESS);
    EXPECT_EQ(at<float>(d, 0, 0, 0), 2.5f);
    EXPECT_EQ(at<float>(d, 1, 0, 0), 0.3f);
}

TEST(Composite, DoubleResultsCarrySinglePrecision) {
    NVISceneBuffer s(NVIPixel(kGrayAlpha, 2, NVI_FLOAT64), 1, 1);
    NVISceneBuffer d(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT64), 1, 1);
    setPixel<double>(s, 0, 0, {0.1, 1.0});
    ASSERT_EQ(d.importDataMasked(nullptr, s, true, 1.0f), NV_SUCCESS);
    // The weighted sum is rounded to single precision before it is stored as double, and this is
    // 0.1 after that rounding.
    EXPECT_EQ(at<double>(d, 0, 0, 0), 0.10000000149011612);
}

TEST(Composite, ResultsOutsideTheTypeRangeSaturate) {
    // Opaque 32-bit extremes pass through single precision, which rounds
    // them past the type's range.
    NVISceneBuffer su(NVIPixel(kGrayAlpha, 2, NVI_UINT32), 1, 1);
    NVISceneBuffer du(NVIPixel(kGrayAlpha, 2, NVI_UINT32), 1, 1);
    // As a float 0xFFFFFFFF becomes 4294967296, one above the largest value, so a plain conversion
    // back would be undefined.
    setPixel<std::uint32_t>(su, 0, 0, {0xFFFFFFFFu, 0xFFFFFFFFu});
    ASSERT_EQ(du.importDataMasked(nullptr, su, true, 1.0f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<std::uint32_t>(du, 0, 0), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}));

    constexpr std::int32_t imin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t imax = std::numeric_limits<std::int32_t>::max();
    NVISceneBuffer ss(NVIPixel(kGrayAlpha, 2, NVI_SINT32), 2, 1);
    NVISceneBuffer ds(NVIPixel(kGrayAlpha, 2, NVI_SINT32), 2, 1);
    // The largest signed value rounds up to 2147483648 in the same way, while the smallest is
    // exact. The destination's alpha is the type's minimum, that is, transparent.
    setPixel<std::int32_t>(ss, 0, 0, {imax, imax});
    setPixel<std::int32_t>(ss, 1, 0, {imin, imax});
    setPixel<std::int32_t>(ds, 0, 0, {0, imin});
    setPixel<std::int32_t>(ds, 1, 0, {0, imin});
    ASSERT_EQ(ds.importDataMasked(nullptr, ss, true, 1.0f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<std::int32_t>(ds, 0, 0), (std::vector<std::int32_t>{imax, imax}));
    EXPECT_EQ(pixelOf<std::int32_t>(ds, 1, 0), (std::vector<std::int32_t>{imin, imax}));

    // A faint straight result divided by its output alpha (-102 / 0.102)
    // falls below -128.
    NVISceneBuffer s8(NVIPixel(kGrayAlpha, 2, NVI_SINT8), 1, 1);
    NVISceneBuffer d8(NVIPixel(kGrayAlpha, 2, NVI_SINT8), 1, 1);
    // Alpha -102 is (-102 + 128) / 255 = 0.102. The colour -128 weighted by it is about -13, which
    // is capped at the output alpha -102 before the division. The quotient, near -1000, then
    // saturates at -128.
    setPixel<std::int8_t>(s8, 0, 0, {-128, -102});
    setPixel<std::int8_t>(d8, 0, 0, {5, -128});
    ASSERT_EQ(d8.importDataMasked(nullptr, s8, true, 1.0f), NV_SUCCESS);
    EXPECT_EQ(pixelOf<std::int8_t>(d8, 0, 0), (std::vector<std::int8_t>{-128, -102}));
}

TEST(Composite, MaskAndOverlapLimitThePixels) {
    // A 3-row mask over a 4-row destination: row 0 has [0, 1] and [5, 5],
    // row 1 is empty, row 2 has a run outside the source, row 3 no mask row.
    NVISceneBuffer s(NVIPixel(kGrayAlpha, 2, NVI_UINT8), 7, 5);
    NVISceneBuffer parent(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 10, 6);
    // The destination is an 8 by 4 window whose pixel (0, 0) is (1, 1) of the parent, so writes
    // outside the window would show up in the parent.
    NVISceneBuffer d(parent, 1, 1, 8, 4);
    for (std::uint32_t r = 0; r < 5; ++r)
        for (std::uint32_t c = 0; c < 7; ++c)
            setPixel<std::uint8_t>(s, c, r, {200, 255});
    const NVIRunMask mask = maskOf({{{-3, 1}, {5, 5}}, {}, {{6, 20}}});
    ASSERT_EQ(d.importDataMasked(&mask, s, true, 1.0f), NV_SUCCESS);
    for (std::uint32_t r = 0; r < 6; ++r)
        for (std::uint32_t c = 0; c < 10; ++c) {
            // Mask positions move by one in the parent: columns 0, 1 and 5 of row 0 become 1, 2
            // and 6 of row 1. The run 6-20 is cut at the source's 7 columns, leaving column 6,
            // which is parent column 7 in row 3.
            const bool taken = (r == 1 && (c == 1 || c == 2 || c == 6)) || (r == 3 && c == 7);
            // Untouched pixels read 0 because a new buffer starts out zeroed.
            EXPECT_EQ(at<std::uint8_t>(parent, c, r, 0), taken ? 200 : 0) << c << "," << r;
        }
}

TEST(Composite, RefusesIncompatibleBuffers) {
    NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 1, 1);
    NVISceneBuffer gray(NVIPixel(kGrayAlpha, 2, NVI_UINT8), 1, 1);
    NVISceneBuffer rgb16(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 1, 1);
    // Alpha is left out of the count: one gray band against three colours.
    EXPECT_EQ(rgb.importDataMasked(nullptr, gray, true, 1.0f), NVI_NUM_BANDS_IMPEDANCE);
    EXPECT_EQ(rgb.importDataMasked(nullptr, rgb16, true, 1.0f), NVI_DATA_TYPE_IMPEDANCE);

    // Colours match but the source's alpha band has another type: no one
    // routine can read it.
    NVIPixel mixed(kRGBA, 4, NVI_UINT8);
    mixed.getSample(3) = NVISample(3, NVI_COLOR_ALPHA, NVI_UINT16);
    NVISceneBuffer s(mixed, 1, 1);
    setPixel<std::uint8_t>(s, 0, 0, {1, 2, 3});
    EXPECT_EQ(rgb.importDataMasked(nullptr, s, true, 1.0f), NVI_UNSUPPORTED_DATA_TYPE);
    // The same as a destination would be read with the source's type.
    NVISceneBuffer d(mixed, 1, 1);
    EXPECT_EQ(d.importDataMasked(nullptr, rgb, true, 1.0f), NVI_DATA_TYPE_IMPEDANCE);
    // A refused import must not have written to the destination; the 1, 2, 3 of the source did not
    // arrive.
    EXPECT_EQ(pixelOf<std::uint8_t>(rgb, 0, 0), (std::vector<std::uint8_t>{0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Differential test: a per-pixel reference written straight from the rules,
// over random buffers, configurations and masks of every data type.

template <class T>
struct Limits {
    // Floating-point samples have the nominal range 0 to 1, integers the full range of the type.
    // Both alpha scaling and the conversion of results build on these two ends.
    static double min() { return std::is_floating_point_v<T> ? 0.0 : double(std::numeric_limits<T>::lowest()); }
    static double max() { return std::is_floating_point_v<T> ? 1.0 : double(std::numeric_limits<T>::max()); }
};

// NaN is tested first because it fails the comparisons below and would reach the cast, which is
// undefined for it. The integer types used here have 32 bits at most, so their limits are exact in
// a double. For unsigned 8-bit samples 300.7 gives 255, -3.7 gives 0 and 126.99999 gives 126.
template <class T>
T toInteger(double v) {
    // Saturating truncation, as every conversion of a result must be.
    if (std::isnan(v) || v <= double(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    if (v >= double(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(std::trunc(v));
}

// Lays column j of one source row over the same column of a destination row, in place. Bands are
// indexed [band][column], the first n are the colours, and an alpha band, if there is one, is the
// last. The steps mix float and double in a fixed way for each kind of type. Rearranging them
// would change the last bits, which the differential test compares.
template <class T>
void referenceComposite(const std::vector<std::vector<T>>& sBands, bool sAlpha, bool sPre,
                        std::vector<std::vector<T>>& dBands, bool dAlpha, bool dPre, std::size_t n, float opacity,
                        std::size_t j) {
    if (!sAlpha && !dAlpha) { // nothing to composite: a copy
        for (std::size_t k = 0; k < n; ++k)
            dBands[k][j] = sBands[k][j];
        return;
    }
    // Single precision is needed here: for 32-bit types the upper limit rounds past the type's
    // maximum, and the results depend on that.
    const float fmin = float(Limits<T>::min());
    const float fmax = float(Limits<T>::max());
    float as;
    float ad;
    if constexpr (std::is_floating_point_v<T>) {
        // A missing alpha band counts as opaque. Clamping precedes the opacity, so alpha 1.5 at
        // opacity 0.5 weighs 0.5, not 0.75.
        const T sa = sAlpha ? sBands.back()[j] : T(1);
        const T da = dAlpha ? dBands.back()[j] : T(1);
        as = float(std::min(std::max(sa, T(0)), T(1))) * opacity;
        ad = float(std::min(std::max(da, T(0)), T(1)));
    } else {
        // Here too a missing alpha is opaque: the upper limit scales to exactly 1.
        const float sa = sAlpha ? float(sBands.back()[j]) : fmax;
        const float da = dAlpha ? float(dBands.back()[j]) : fmax;
        as = ((sa - fmin) / (fmax - fmin)) * opacity;
        ad = (da - fmin) / (fmax - fmin);
    }
    // The source covers its share and the destination shows through the rest: 0.5 over 0.5 gives
    // 0.5 x 0.5 + 0.5 = 0.75.
    const float aout = (1.0f - as) * ad + as;
    // A straight destination stores colours not multiplied by its alpha, so they are multiplied on
    // the way in and divided by the output alpha on the way out.
    const bool straight = dAlpha && !dPre;
    const bool sourcePre = sAlpha && sPre;
    for (std::size_t k = 0; k < n; ++k) {
        const T s = sBands[k][j];
        T& d = dBands[k][j];
        if constexpr (std::is_same_v<T, double>) {
            // The float weights are widened and the products taken in double; the sum is then
            // narrowed to float, and the division is done in double again.
            double dp = (1.0 - double(as)) * d;
            if (straight)
                dp *= double(ad);
            const double sp = sourcePre ? s : s * double(as);
            double result = double(float(sp + dp));
            // The threshold leaves out the division when the output alpha is zero or close to it.
            if (straight && double(aout) > 0.00392)
                result /= double(aout);
            d = result;
        } else if constexpr (std::is_same_v<T, float>) {
            // Unlike the double case, each product is formed in float and widened afterwards, and
            // the division stays in float.
            double dp = double((1.0f - as) * d);
            if (straight)
                dp *= double(ad);
            const double sp = sourcePre ? double(s) : double(s * as);
            float result = float(sp + dp);
            if (straight && double(aout) > 0.00392)
                result /= aout;
            d = result;
        } else {
            // The output alpha in the sample's own range, used as the ceiling for the colour,
            // since a colour multiplied by its alpha cannot exceed that alpha. Without an alpha
            // band in the destination the output alpha is about 1, so the ceiling is about the
            // type's maximum.
            const T a = toInteger<T>((1.0f - aout) * fmin + fmax * aout);
            double dp = double((1.0f - as) * float(d));
            if (straight)
                dp *= double(ad);
            const double sp = sourcePre ? double(s) : double(float(s) * as);
            const double v = sp + dp;
            // The sum is truncated before the division, not after it alone. That gives 100.39 to
            // 100 and 100 / 0.502 to 199 for gray 200 at alpha 128 over a transparent pixel.
            T result = v < double(fmin) ? T(fmin) : v > double(a) ? a : toInteger<T>(v);
            if (straight && double(aout) > 0.00392)
                result = toInteger<T>(float(result) / aout);
            d = result;
        }
    }
    // The output alpha is stored whether the destination is straight or premultiplied, mapped back
    // from 0..1 to the range of the type: 128/255 becomes 128 again for unsigned 8-bit samples.
    if (dAlpha) {
        if constexpr (std::is_floating_point_v<T>)
            dBands.back()[j] = T(aout);
        else
            dBands.back()[j] = toInteger<T>((1.0f - aout) * fmin + fmax * aout);
    }
}

// Floating-point samples reach a quarter beyond 0..1 on both sides, which exercises the clamping
// of alpha. For integers the type's minimum and maximum come up in about one draw of ten each, as
// a uniform draw over 32 bits would hardly hit them. The draw uses 64 bits because the
// distribution is not defined for 8-bit types and has to span both signed and unsigned 32-bit
// ranges.
template <class T>
T randomSample(std::mt19937& rng) {
    if constexpr (std::is_floating_point_v<T>) {
        return T(std::uniform_real_distribution<double>(-0.25, 1.25)(rng));
    } else {
        // Mostly anywhere, sometimes at the extremes.
        const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
        if (pick == 0)
            return std::numeric_limits<T>::lowest();
        if (pick == 1)
            return std::numeric_limits<T>::max();
        return T(std::uniform_int_distribution<std::int64_t>(std::numeric_limits<T>::lowest(),
                                                             std::numeric_limits<T>::max())(rng));
    }
}

template <class T>
class CompositeDifferential : public ::testing::Test {};
using AllTypes =
    ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(CompositeDifferential, AllTypes);

TYPED_TEST(CompositeDifferential, AgreesWithTheReference) {
    using T = TypeParam;
    // A fixed seed per type makes a failing round repeatable. Adding or reordering draws changes
    // all the rounds after that point.
    std::mt19937 rng(1234u + unsigned(dataTypeOf(T())));
    const float opacities[] = {1.0f, 0.5f, 0.3f, 0.999f};
    for (int round = 0; round < 64; ++round) {
        const bool sAlpha = rng() & 1, dAlpha = rng() & 1, sPre = rng() & 1, dPre = rng() & 1;
        const bool useMask = rng() & 1;
        const float opacity = opacities[rng() % 4];
        const std::uint16_t colours = (rng() & 1) ? 3 : 1;
        const NVIColorSpace base = colours == 3 ? NVI_CS_RGB : NVI_CS_GRAYSCALE;
        // The premultiplied or straight choice counts only when there is an alpha band; otherwise
        // the drawn flag has no effect.
        const NVIColorSpace sSpace = base | (sAlpha ? (sPre ? NVI_CS_PREMULTIPLIED : NVI_CS_ALPHA) : 0);
        const NVIColorSpace dSpace = base | (dAlpha ? (dPre ? NVI_CS_PREMULTIPLIED : NVI_CS_ALPHA) : 0);
        const std::uint16_t sBands = colours + (sAlpha ? 1 : 0), dBands = colours + (dAlpha ? 1 : 0);
        // Sizes are drawn independently, 1 to 9 columns and 1 to 5 rows, so either buffer may
        // extend beyond the other.
        const std::uint32_t sCols = 1 + rng() % 9, sRows = 1 + rng() % 5, dCols = 1 + rng() % 9, dRows = 1 + rng() % 5;
        NVISceneBuffer s(NVIPixel(sSpace, sBands, dataTypeOf(T())), sCols, sRows);
        NVISceneBuffer d(NVIPixel(dSpace, dBands, dataTypeOf(T())), dCols, dRows);
        for (NVISceneBuffer* buf : {&s, &d})
            for (std::uint16_t b = 0; b < buf->getNumBands(); ++b)
                for (std::uint32_t r = 0; r < buf->getNumRows(); ++r)
                    for (std::uint32_t c = 0; c < buf->getNumCols(); ++c)
                        at<T>(*buf, c, r, b) = randomSample<T>(rng);

        // A random mask a little larger than the buffers, some runs negative.
        std::vector<std::vector<NVIRunPair>> maskRows(rng() % 7);
        // Zero to 6 rows are drawn, so the mask may also be shorter than the buffers; rows past
        // its end must stay untouched. A row may remain empty, as the loop can stop before its
        // first run.
        for (auto& row : maskRows) {
            std::int32_t x = -2 + std::int32_t(rng() % 3);
            while (x < 12 && (rng() % 4)) {
                const std::int32_t len = std::int32_t(rng() % 3);
                row.push_back({x, x + len});
                // The next run starts at least one column after the end of this one, so runs are
                // in order and do not overlap, though they may touch.
                x += len + 1 + std::int32_t(rng() % 3);
            }
        }
        const NVIRunMask mask = maskOf(maskRows);

        // Expected: band-wise copies of the window, composited per pixel.
        std::vector<std::vector<std::vector<T>>> expected(dRows); // [row][band][col]
        for (std::uint32_t r = 0; r < dRows; ++r) {
            expected[r].resize(dBands);
            for (std::uint16_t b = 0; b < dBands; ++b)
                for (std::uint32_t c = 0; c < dCols; ++c)
                    expected[r][b].push_back(at<T>(d, c, r, b));
        }
        for (std::uint32_t r = 0; r < std::min(sRows, dRows); ++r) {
            std::vector<std::vector<T>> srow(sBands);
            for (std::uint16_t b = 0; b < sBands; ++b)
                for (std::uint32_t c = 0; c < sCols; ++c)
                    srow[b].push_back(at<T>(s, c, r, b));
            for (std::uint32_t c = 0; c < std::min(sCols, dCols); ++c) {
                bool inMask = !useMask;
                // A row without mask entries leaves the flag false when a mask is used.
                if (useMask && r < maskRows.size())
                    for (const NVIRunPair& run : maskRows[r])
                        inMask |= std::int32_t(c) >= run.first && std::int32_t(c) <= run.last;
                if (inMask)
                    referenceComposite<T>(srow, sAlpha, sPre, expected[r], dAlpha, dPre, colours, opacity, c);
            }
        }

        ASSERT_EQ(d.importDataMasked(useMask ? &mask : nullptr, s, true, opacity), NV_SUCCESS);
        for (std::uint32_t r = 0; r < dRows; ++r)
            for (std::uint16_t b = 0; b < dBands; ++b)
                for (std::uint32_t c = 0; c < dCols; ++c) {
                    const T got = at<T>(d, c, r, b);
                    const T want = expected[r][b][c];
                    // Comparing the bytes is stricter than ==, which would accept 0.0 for -0.0.
                    // The plus signs in the message promote 8-bit samples to int so that they
                    // print as numbers.
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof(T)), 0)
                        << "round " << round << " band " << b << " at " << c << "," << r << ": " << +got
                        << " != " << +want;
                }
    }
}

} // namespace
} // namespace Norvane
