/*
 * Converts between magnifications and levels in doubles, and between levels by shifting int32
 * sizes. The level functions go through logarithms and ldexp, while the two right shifts share one
 * wrapping left shift for counts of zero or below. Nothing here keeps state. Intermediate values
 * are 64-bit or double, so an extreme int32 input does not overflow on the way.
 */
#include "foundation/LevelArithmetic.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace Norvane {

namespace {

// a << n with two's complement wrap-around; every bit is gone from n = 32 on.
std::int32_t shiftLeftWrapping(std::int32_t a, std::int64_t n)
{
    if (n >= 32) {
        return 0;
    }
    // The shift is done unsigned, since bits lost from a signed value would be undefined in older
    // C++ standards. Callers pass n >= 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << n);
}

} // namespace

bool isPowerOfTwo(double value)
{
    if (!(value > 0.0) || !std::isfinite(value)) {
        return false;
    }
    int exponent = 0;
    // frexp gives a mantissa in [0.5, 1), so a power of two has exactly 0.5: 8 is 0.5 * 2^4, while
    // 6 is 0.75 * 2^3.
    const double mantissa = std::frexp(value, &exponent);
    return mantissa == 0.5 || mantissa == 1.0;
}

bool isPowerOfTwoInteger(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

double levelToMagnification(std::int32_t level)
{
    // -INT32_MIN does not fit; 2^INT32_MAX is already infinite.
    const int exponent = level == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<int>::max() : -level;
    return std::ldexp(1.0, exponent);
}

double negativePowerOfTwo(double x) { return std::pow(2.0, -x); }

std::int32_t magnificationToLevel(double magnification)
{
    // For 0.3, log2 is about -1.74, so floor(2.24) gives level 2.
    const double level = std::floor(0.5 - std::log(magnification) / std::log(2.0));
    if (std::isnan(level)) {
        return 0;
    }
    // The limits are tested before the cast, because converting a double outside the int32 range
    // is undefined.
    if (level >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (level <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(level);
}

double magnificationToLevelExact(double magnification) { return -std::log(magnification) / std::log(2.0); }

// Both right shifts work in 64 bits so that -a, and shifts by 31 or more,
// are defined for every int32.
std::int32_t shiftRightCeil(std::int32_t a, std::int32_t b)
{
    if (b <= 0) {
        return shiftLeftWrapping(a, -static_cast<std::int64_t>(b));
    }
    // A 64-bit shift by 64 or more is undefined; 62 already clears every int32 magnitude.
    const int shift = b > 62 ? 62 : b;
    const std::int64_t wide = a;
    if (wide > 0) {
        // With a = 5 and b = 1 this is (4 >> 1) + 1 = 3; the negative branch mirrors it, so -5
        // gives -3.
        return static_cast<std::int32_t>(((wide - 1) >> shift) + 1);
    }
    if (wide < 0) {
        return static_cast<std::int32_t>(-((((-wide) - 1) >> shift) + 1));
    }
    return 0;
}

std::int32_t shiftRightFloor(std::int32_t a, std::int32_t b)
{
    if (b <= 0) {
        return shiftLeftWrapping(a, -static_cast<std::int64_t>(b));
    }
    const int shift = b > 62 ? 62 : b;
    // An arithmetic right shift rounds towards minus infinity.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(a) >> shift);
}

bool shiftLeftOverflows(std::int32_t a, std::int32_t b)
{
    if (b >= 0) {
        return false;
    }
    const std::int64_t n = -static_cast<std::int64_t>(b);
    const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(a));
    if (n >= 32) {
        return magnitude != 0; // 2^(31 + b) is below 1
    }
    // With b = -4 the limit is 2^27, as 2^27 << 4 would be 2^31.
    return magnitude >= (std::int64_t{1} << (31 - n));
}

bool isWithinTolerance(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

bool isWithinRelativeTolerance(double a, double b, double tolerance)
{
    // The small term keeps the divisor above zero when a and b cancel or are both 0.
    return std::fabs(a - b) / (std::fabs(a + b) + 1e-20) <= tolerance;
}

bool intervalsOverlap(double a, double b, double c, double d) { return a <= d && b >= c; }

} // namespace Norvane
