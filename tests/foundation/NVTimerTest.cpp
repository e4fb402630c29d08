/*
 * Checks a timer that adds up real, kernel and user time over start and stop cycles. Most tests
 * give it a clock reader that returns values set by hand, so elapsed times and printed text can be
 * compared exactly; the last one uses the process clocks.
 */
#include "foundation/NVTimer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Norvane {
namespace {

// Clock ticks per second, which makes one tick 100 nanoseconds.
constexpr std::int64_t kSecond = 10000000;

// Clocks that read whatever the test set last.
struct FakeClocks {
    NVTimerClocks now;
    // The reader refers to this object and sees later changes to now, so the object must outlive
    // the timer and stay in place.
    NVTimer::ClockReader reader()
    {
        return [this] { return now; };
    }
};

std::string printed(const NVTimer& timer, bool detailed)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    detailed ? timer.printDetailed(out) : timer.print(out);
    // Closing the memory stream brings text and size up to date, so it must precede building the
    // string; the buffer is then ours to free.
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(NVTimer, StateErrorsAndCyclesSum)
{
    FakeClocks clocks;
    NVTimer timer("decode", clocks.reader());
    EXPECT_EQ(timer.stop(), NV_BAD_CONTEXT);

    // The fields are real, kernel and user time, in that order.
    clocks.now = {100, 10, 20};
    EXPECT_EQ(timer.start(), NV_SUCCESS);
    EXPECT_EQ(timer.start(), NV_BAD_CONTEXT);
    clocks.now = {100 + 3 * kSecond, 10 + kSecond, 20};
    EXPECT_DOUBLE_EQ(timer.getElapsedSeconds(), 3.0); // running: current interval
    EXPECT_EQ(timer.stop(), NV_SUCCESS);
    EXPECT_EQ(timer.stop(), NV_BAD_CONTEXT);

    // This cycle adds 2 seconds real, none kernel and 2 user to the earlier 3, 1 and 0.
    clocks.now = {50 * kSecond, 2 * kSecond, kSecond};
    EXPECT_EQ(timer.start(), NV_SUCCESS);
    clocks.now = {52 * kSecond, 2 * kSecond, 3 * kSecond};
    EXPECT_EQ(timer.stop(), NV_SUCCESS);

    EXPECT_EQ(timer.getCycles(), 2);
    EXPECT_DOUBLE_EQ(timer.getRealSeconds(), 5.0);
    EXPECT_DOUBLE_EQ(timer.getElapsedSeconds(), 5.0);
    EXPECT_DOUBLE_EQ(timer.getKernelSeconds(), 1.0);
    EXPECT_DOUBLE_EQ(timer.getUserSeconds(), 2.0);
    EXPECT_STREQ(timer.getName(), "decode");

    EXPECT_EQ(printed(timer, false), "Timer decode: 5.00 seconds [2]\n");
    EXPECT_EQ(printed(timer, true),
              "Timer decode: 5.00 seconds [2]\n  status: stopped\n  real=5.00  sys=1.00  user=2.00\n");

    // Reset clears the times but keeps the cycle count.
    timer.reset();
    EXPECT_EQ(timer.getCycles(), 2);
    EXPECT_EQ(timer.getRealSeconds(), 0.0);
    EXPECT_EQ(timer.getState(), NVTimer::kStopped);
}

TEST(NVTimer, StateNamesAndUnnamedPrint)
{
    EXPECT_STREQ(NVTimer::getStateName(0), "stopped");
    EXPECT_STREQ(NVTimer::getStateName(1), "running");
    EXPECT_STREQ(NVTimer::getStateName(2), "ERROR");
    EXPECT_EQ(NVTimer::getStateName(3), nullptr);
    EXPECT_EQ(NVTimer::getStateName(-1), nullptr);

    FakeClocks clocks;
    NVTimer unnamed(nullptr, clocks.reader());
    EXPECT_EQ(unnamed.getName(), nullptr);
    EXPECT_EQ(printed(unnamed, false), "Timer: 0.00 seconds [0]\n");
}

TEST(NVTimer, ProcessClocksMoveForward)
{
    NVTimer timer("real");
    ASSERT_EQ(timer.start(), NV_SUCCESS);
    ASSERT_EQ(timer.stop(), NV_SUCCESS);
    // Zero is allowed, since both readings may fall in the same tick.
    EXPECT_GE(timer.getRealSeconds(), 0.0);
    EXPECT_GE(timer.getUserSeconds(), 0.0);
    EXPECT_EQ(timer.getCycles(), 1);
}

} // namespace
} // namespace Norvane
