/*
 * Pins the numeric results of the level and magnification helpers at ordinary values and at the
 * edges of their domains. The conversions, the signed shifts and the overflow predicate run
 * through tables of operands and expected results, and the operands are streamed into the message
 * so that a failing row names itself. Zero, infinity, NaN and the 32-bit extremes stand beside
 * plain numbers because a direct cast or shift would be undefined for many of them.
 */
#include "foundation/LevelArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Norvane {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LevelArithmetic, MagnificationToLevel)
{
    struct Case {
        double magnification;
        std::int32_t level;
    };
    // The level is minus the base-2 logarithm of the magnification, rounded to the nearest
    // integer. For 0.7 that is 0.515 and gives 1, for 0.75 it is 0.415 and gives 0, and for 0.3 it
    // is 1.737 and gives 2. The smallest denormal is 2^-1074, hence 1074.
    const Case cases[] = {
        {1.0, 0}, {0.5, 1}, {0.7, 1}, {0.75, 0}, {2.0, -1}, {0.25, 2}, {0.3, 2}, {1.0 / 1024, 10},
        {std::numeric_limits<double>::denorm_min(), 1074},
        // Out of the domain: clamped instead of converting an infinity.
        {0.0, kMax}, {-1.0, 0}, {kNaN, 0}, {kInf, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(magnificationToLevel(c.magnification), c.level) << "magnification " << c.magnification;
    }
    EXPECT_DOUBLE_EQ(magnificationToLevelExact(0.25), 2.0);
    EXPECT_NEAR(magnificationToLevelExact(0.3), 1.737, 1e-3);
}

TEST(LevelArithmetic, LevelToMagnificationAndPowersOfTwo)
{
    EXPECT_EQ(levelToMagnification(2), 0.25);
    EXPECT_EQ(levelToMagnification(-1), 2.0);
    EXPECT_EQ(levelToMagnification(0), 1.0);
    // The exact result would be 2 to the power 2^31, far beyond the range of a double, so infinity
    // is expected.
    EXPECT_EQ(levelToMagnification(kMin), kInf);
    EXPECT_EQ(negativePowerOfTwo(3.0), 0.125);

    for (double v : {1.0, 0.25, 1024.0, 0.5, std::numeric_limits<double>::denorm_min()}) {
        EXPECT_TRUE(isPowerOfTwo(v)) << v;
    }
    for (double v : {0.0, -2.0, 0.3, 3.0, kInf, kNaN}) {
        EXPECT_FALSE(isPowerOfTwo(v)) << v;
    }
    EXPECT_TRUE(isPowerOfTwoInteger(1));
    EXPECT_TRUE(isPowerOfTwoInteger(0x80000000u));
    EXPECT_FALSE(isPowerOfTwoInteger(0));
    EXPECT_FALSE(isPowerOfTwoInteger(6));
}

struct ShiftCase {
    std::int32_t a, b;
    std::int32_t ceil, floor;
};

TEST(LevelArithmetic, ShiftsRoundAndStayDefinedForEveryOperand)
{
    // A negative b shifts left by its magnitude, so {3, -2} gives 3 * 4 = 12 in both columns. The
    // columns part only where a positive a loses set bits: 5 by 1 is 2.5, giving 3 and 2, while -5
    // by 1 is -3 in both. Counts of 32 and more are undefined for the built-in operators, and kMin
    // as a count cannot even be negated in 32 bits.
    const ShiftCase cases[] = {
        {5, 1, 3, 2},
        {-5, 1, -3, -3},
        {4, 1, 2, 2},
        {0, 3, 0, 0},
        {1, 31, 1, 0},
        {kMax, 31, 1, 0},
        {kMin, 1, -(1 << 30), -(1 << 30)},
        {kMin, 31, -1, -1},
        {kMin, 40, -1, -1},
        {-1, kMax, -1, -1},
        {3, -2, 12, 12},
        {3, 0, 3, 3},
        {0x40000000, -1, kMin, kMin}, // wraps, as shiftLeftOverflows warns
        {1, -40, 0, 0},
        {7, kMin, 0, 0},
    };
    for (const ShiftCase& c : cases) {
        EXPECT_EQ(shiftRightCeil(c.a, c.b), c.ceil) << c.a << " >> " << c.b;
        EXPECT_EQ(shiftRightFloor(c.a, c.b), c.floor) << c.a << " >> " << c.b;
    }
}

TEST(LevelArithmetic, ShiftLeftOverflows)
{
    struct Case {
        std::int32_t a, b;
        bool overflows;
    };
    // Counts follow the same sign convention, so a positive b shifts right and cannot overflow.
    // 0x3FFFFFFF doubled is 0x7FFFFFFE and still fits, 0x40000000 doubled is 2^31, one more than
    // kMax. Zero stays zero at a distance of 40, whereas 1 does not fit from 31 on.
    const Case cases[] = {
        {0x40000000, -1, true}, {0x3FFFFFFF, -1, false}, {-0x40000000, -1, true}, {kMin, -1, true},
        {1, -30, false},        {1, -31, true},          {0, -40, false},         {1, -40, true},
        {5, 0, false},          {kMax, 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shiftLeftOverflows(c.a, c.b), c.overflows) << c.a << " << " << -c.b;
    }
}

TEST(LevelArithmetic, TolerancesAndOverlap)
{
    EXPECT_TRUE(isWithinTolerance(1.0, 1.5, 0.5));
    EXPECT_FALSE(isWithinTolerance(1.0, 1.6, 0.5));
    // The difference of 1 exceeds 0.005 times either operand but lies within 0.005 times their
    // sum, 1.005. For 102 the difference 2 is above 0.005 * 202 = 1.01.
    EXPECT_TRUE(isWithinRelativeTolerance(100.0, 101.0, 0.005));
    EXPECT_FALSE(isWithinRelativeTolerance(100.0, 102.0, 0.005));
    // Limit and difference are both zero here, so the comparison has to include equality.
    EXPECT_TRUE(isWithinRelativeTolerance(0.0, 0.0, 0.0));
    // Intervals are closed: sharing just the end point 5 counts as an overlap.
    EXPECT_TRUE(intervalsOverlap(0, 5, 5, 9));
    EXPECT_FALSE(intervalsOverlap(0, 5, 6, 9));
    EXPECT_TRUE(intervalsOverlap(3, 4, 0, 9));
}

} // namespace
} // namespace Norvane
