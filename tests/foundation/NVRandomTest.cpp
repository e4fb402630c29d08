/*
 * Checks a generator whose next state is computed from the current one, against known values of
 * the sequence that starts at 1. Replacing the tick source makes seeding repeatable, so exact
 * results can be expected.
 */
#include "foundation/NVRandom.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

TEST(NVRandom, StepFollowsTheMinimalStandardSequence)
{
    const std::int32_t expected[] = {16807, 282475249, 1622650073, 984943658, 1144108930};
    std::int32_t state = 1;
    for (std::int32_t value : expected) {
        state = NVRandom::step(state);
        EXPECT_EQ(state, value);
    }
    state = 1;
    for (int i = 0; i < 10000; ++i) {
        state = NVRandom::step(state);
    }
    EXPECT_EQ(state, 1043618065);
    EXPECT_EQ(NVRandom::step(0x7FFFFFFE), 2147466840); // largest state stays in range
}

std::uint32_t ticksAt42() { return 42; }
// As a signed 32-bit number this is negative, and so is its remainder.
std::uint32_t ticksNegative() { return 0x80000005u; }
std::uint32_t ticksAtModulus() { return 0x7FFFFFFFu; }

TEST(NVRandom, SeedTakesTwoStepsFromTheTickCount)
{
    NVRandom fromOne(0, ticksNegative); // negative remainder is raised to 1
    EXPECT_EQ(fromOne.next(), 1622650073);
    NVRandom fromModulus(-5, ticksAtModulus); // remainder 0 is raised to 1
    EXPECT_EQ(fromModulus.next(), 1622650073);

    NVRandom a(1000, ticksAt42);
    NVRandom b(1000, ticksAt42);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(a.next(), b.next());
    }

    NVRandom reseeded(0x7FFFFFFF);
    // Seeding with 1 steps to 16807 and then 282475249, so the first next() returns the third
    // value of the sequence.
    reseeded.seed(1);
    EXPECT_EQ(reseeded.next(), 1622650073);
}

TEST(NVRandom, ValuesStayBelowTheRange)
{
    NVRandom bytes(255, ticksAt42);
    for (int i = 0; i < 10000; ++i) {
        const std::int32_t v = bytes.next();
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 255);
    }
    // A negative range switches the reduction off, and the full state is returned.
    bytes.setRange(-1);
    bytes.seed(1);
    EXPECT_EQ(bytes.next(), 1622650073);
}

} // namespace
} // namespace Norvane
