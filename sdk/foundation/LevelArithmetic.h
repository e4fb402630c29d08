#pragma once
// Magnification and resolution-level arithmetic. A magnification of 1.0 is
// full resolution and 0.5 half size; a level counts halvings, so level k is
// magnification 2^-k.
#include <cstdint>

namespace Norvane {

// True for exact powers of two 2^k (any integer k); false for 0, negative
// and non-finite values.
bool isPowerOfTwo(double value);
// True for 1, 2, 4, ... 2^31.
bool isPowerOfTwoInteger(std::uint32_t value);

// 2^-level.
double levelToMagnification(std::int32_t level);
// 2^-x.
double negativePowerOfTwo(double x);

// floor(0.5 - log2(magnification)): the nearest level, halves going up.
// Callers pass a finite positive magnification; anything else is clamped
// (0 gives INT32_MAX, +infinity INT32_MIN, negative or NaN 0) rather than
// converting an infinity to an integer.
std::int32_t magnificationToLevel(double magnification);
// -log2(magnification).
double magnificationToLevelExact(double magnification);

// a / 2^b rounded away from zero for b > 0; a << -b (wrapping) for b <= 0.
std::int32_t shiftRightCeil(std::int32_t a, std::int32_t b);
// a / 2^b rounded towards minus infinity for b > 0; a << -b (wrapping) for b <= 0.
std::int32_t shiftRightFloor(std::int32_t a, std::int32_t b);
// For b < 0: whether a << -b leaves the signed 32-bit range, judged as
// |a| >= 2^(31 + b). False for b >= 0.
bool shiftLeftOverflows(std::int32_t a, std::int32_t b);

// |a - b| <= tolerance.
bool isWithinTolerance(double a, double b, double tolerance);
// |a - b| / (|a + b| + 1e-20) <= tolerance.
bool isWithinRelativeTolerance(double a, double b, double tolerance);
// Whether [a, b] and [c, d] overlap: a <= d and b >= c.
bool intervalsOverlap(double a, double b, double c, double d);

} // namespace Norvane
