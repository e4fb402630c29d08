/*
 * Answers queries about sample data types and colour-space codes, and does the arithmetic that
 * ties magnifications, levels and image sizes together. The data-type queries read one constant
 * table through infoOf, while the colour-space queries mask and shift the code itself. Level
 * numbers become magnifications through powerOfTwoNegated, and a magnification becomes a level
 * number through a base-2 logarithm and saturateToInt32. Nothing here keeps mutable state, so the
 * calls need no order.
 */
#include "pipeline/NVITypes.h"

#include <cmath>
#include <limits>

namespace Norvane {

namespace {

// For the float types, minimum and maximum hold the nominal range 0 to 1, not the limits of the
// representation.
struct DataTypeInfo {
    std::uint32_t bytes;
    double minimum;
    double maximum;
    bool isSigned;
    bool isFloat;
};

// Indexed by data type code; row 0 stands for every code outside the table.
constexpr DataTypeInfo kDataTypes[] = {
    {0, 0.0, 0.0, false, false},
    {1, 0.0, 255.0, false, false},
    {1, -128.0, 127.0, true, false},
    {2, 0.0, 65535.0, false, false},
    {2, -32768.0, 32767.0, true, false},
    {4, 0.0, 4294967295.0, false, false},
    {4, -2147483648.0, 2147483647.0, true, false},
    {4, 0.0, 1.0, true, true},
    {8, 0.0, 1.0, true, true},
};

// Codes are unsigned, so one comparison bounds the index; the rows must stay in the order of the
// codes.
const DataTypeInfo& infoOf(NVIDataType type) {
    return type <= NVI_FLOAT64 ? kDataTypes[type] : kDataTypes[0];
}

constexpr NVIColorSpace kAlphaBits = 0x30000;

} // namespace

std::uint32_t getDataTypeNumBytes(NVIDataType type) { return infoOf(type).bytes; }
double getDataTypeMinValue(NVIDataType type) { return infoOf(type).minimum; }
double getDataTypeMaxValue(NVIDataType type) { return infoOf(type).maximum; }
bool isFloatDataType(NVIDataType type) { return infoOf(type).isFloat; }
// Relies on the integer codes being contiguous, from NVI_UINT8 to NVI_SINT32.
bool isIntegerDataType(NVIDataType type) { return type >= NVI_UINT8 && type <= NVI_SINT32; }
bool isSignedDataType(NVIDataType type) { return infoOf(type).isSigned; }

// An unknown code counts as wide too, since only the two 8-bit codes are excluded.
bool areDataTypesWiderThan8Bits(NVIDataType a, NVIDataType b) {
    auto wide = [](NVIDataType t) { return t != NVI_UINT8 && t != NVI_SINT8; };
    return wide(a) && wide(b);
}

std::uint16_t getNumBandsOfColorSpace(NVIColorSpace code) {
    std::uint16_t bands = (code >> 8) & 0xFF;
    // A band count of "any" is taken as one colour band before alpha is added: 0x1FF01 gives 2,
    // and 0x10301 gives 3 + 1 = 4.
    if (bands == 0xFF)
        bands = 1;
    if (code & kAlphaBits)
        ++bands;
    return bands;
}

NVIColorSpace getColorSpaceWithoutAlpha(NVIColorSpace code) { return code & ~kAlphaBits; }
bool colorSpaceHasAlpha(NVIColorSpace code) { return (code & kAlphaBits) != 0; }
bool colorSpaceIsPremultiplied(NVIColorSpace code) { return (code & 0x20000) != 0; }

NVIColorSpace colorSpaceWithAlphaOf(NVIColorSpace code, NVIColorSpace other) {
    return (code & ~kAlphaBits) | (other & kAlphaBits);
}

NVISampleColor getDefaultSampleColor(NVIColorSpace code, std::uint32_t position) {
    static constexpr NVISampleColor rgbk[] = {NVI_COLOR_RED, NVI_COLOR_GREEN, NVI_COLOR_BLUE, NVI_COLOR_BLACK};
    static constexpr NVISampleColor cmyk[] = {NVI_COLOR_CYAN, NVI_COLOR_MAGENTA, NVI_COLOR_YELLOW, NVI_COLOR_BLACK};
    // With the alpha bits masked off, an alpha band lies past the colour bands and gets
    // NVI_COLOR_OTHER, as position 3 of RGB does.
    switch (getColorSpaceWithoutAlpha(code)) {
    case NVI_CS_GRAYSCALE:
        return position == 0 ? NVI_COLOR_GRAY : NVI_COLOR_OTHER;
    case NVI_CS_RGB:
        return position < 3 ? rgbk[position] : NVI_COLOR_OTHER;
    case NVI_CS_RGBK:
        return position < 4 ? rgbk[position] : NVI_COLOR_OTHER;
    case NVI_CS_CMY:
        return position < 3 ? cmyk[position] : NVI_COLOR_OTHER;
    case NVI_CS_CMYK:
        return position < 4 ? cmyk[position] : NVI_COLOR_OTHER;
    default:
        return NVI_COLOR_OTHER;
    }
}

// Both ends are inclusive, hence the + 1: 0 to 255 gives size 256 and center 127.5.
void spanToCenterAndSize(double first, double last, double& center, double& size) {
    size = last - first + 1.0;
    center = (first + last) / 2.0;
}

// Inverse of spanToCenterAndSize, but size comes before center here: 256 and 127.5 give first (255
// - 256 + 1) / 2 = 0 and last 255.
void centerAndSizeToSpan(double size, double center, double& first, double& last) {
    first = (2.0 * center - size + 1.0) / 2.0;
    last = first + size - 1.0;
}

// The range is tested before the cast because converting an out-of-range double to an integer is
// undefined; values inside it truncate toward zero.
std::int32_t saturateToInt32(double value) {
    if (std::isnan(value))
        return 0;
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

namespace {

// 2^-e for an integral e; exponents far outside the double range give 0 or
// infinity as ldexp does.
double powerOfTwoNegated(double e) {
    if (std::isnan(e))
        return e;
    // Clamping keeps the cast to int defined and leaves the result unchanged, as 2^-4096 is
    // already 0 and 2^4096 infinity in a double.
    if (e > 4096.0)
        e = 4096.0;
    if (e < -4096.0)
        e = -4096.0;
    return std::ldexp(1.0, -static_cast<int>(e));
}

} // namespace

double getMagnificationOfLevel(std::int32_t level) { return powerOfTwoNegated(level); }

// Rounds to the nearest level on the logarithmic scale: 0.3 gives floor(0.5 + 1.74) = 2. A
// magnification of 0 saturates to the largest level, and a negative one gives 0 through NaN.
std::int32_t getLevelOfMagnification(double magnification) {
    return saturateToInt32(std::floor(0.5 - std::log2(magnification)));
}

// The bias sets the rounding: for 0.3, bias 0 gives level 1 and returns 0.5, while bias 0.5 gives
// level 2 and returns 0.25.
double snapMagnificationToLevel(double magnification, double bias) {
    return powerOfTwoNegated(std::floor(-std::log2(magnification) + bias));
}

std::uint32_t getNumLevelsForSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    // 64 bits keep d + 1 from wrapping when the side is 4294967295.
    std::uint64_t d = width < height ? width : height;
    std::uint32_t levels = 0;
    // A side of 1 no longer shrinks, so a limit of 0 stops there.
    while (d > limit && d > 1) {
        // Halves round up: 600 with a limit of 100 goes 300, 150, 75, which is 3 levels.
        d = (d + 1) / 2;
        ++levels;
    }
    return levels;
}

double getMagnificationForSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    return getMagnificationOfLevel(static_cast<std::int32_t>(getNumLevelsForSize(width, height, limit)));
}

double getMaxMagnificationForSize(std::uint32_t width, std::uint32_t height) {
    const double side = width < height ? width : height;
    for (int k = 31; k > -64; --k) {
        const double mag = std::ldexp(1.0, k);
        // A smaller side of 1000 stops at 2^21, since 1000 * 2^22 passes 2^31.
        if (side * mag < 2147483648.0)
            return mag;
    }
    return std::ldexp(1.0, -64);
}

NVStatus computeDimsAtMagnification(std::uint32_t width, std::uint32_t height, double magnification,
                                    std::uint32_t& outWidth, std::uint32_t& outHeight) {
    // On either failure the outputs are left untouched.
    if (!std::isfinite(magnification) || magnification < 0.0)
        return NV_BAD_PARAMETER;
    // Rounding up keeps a partly covered last column or row: 1001 at 0.5 gives 501.
    const double w = std::ceil(width * magnification);
    const double h = std::ceil(height * magnification);
    if (w > 2147483647.0 || h > 2147483647.0)
        return NVI_INTEGER_OVERFLOW;
    outWidth = static_cast<std::uint32_t>(w);
    outHeight = static_cast<std::uint32_t>(h);
    return NV_SUCCESS;
}

bool isNearPowerOfTwo(double magnification) {
    if (!std::isfinite(magnification))
        return false;
    int exponent = 0;
    double mantissa = std::frexp(magnification, &exponent);
    // frexp gives a mantissa from 0.5 up to 1, so a value just above a power of two lands near
    // 0.5. Doubling it lets both sides be measured against 1: 0.503 becomes 1.006 and 0.497
    // becomes 0.994, both within the tolerance.
    if (mantissa < 0.75)
        mantissa *= 2.0;
    return std::fabs(mantissa - 1.0) <= 0.01;
}

void getSdkVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& revision,
                   std::uint32_t& build, const char*& suffix) {
    major = 9;
    minor = 5;
    revision = 4;
    build = 5158;
    suffix = "default";
}

// Repeats the values set in getSdkVersion, so the two must be changed together.
const char* getSdkVersionString() { return "SDK Version 9.5.4.5158.default"; }

} // namespace Norvane
