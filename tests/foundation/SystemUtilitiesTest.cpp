/*
 * Checks the thin system layer: atomic operations, hex output, thread ids, error numbers and time,
 * then the growable buffer and the thread class built beside it. The buffer tests follow one
 * object through several resizes and rely on its block staying in place. The thread tests share an
 * atomic counter with the routine and wait for the finished state before reading it.
 */
#include "foundation/SystemUtilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NVGrowableBuffer.h"
#include "foundation/NVThread.h"

namespace Norvane {
namespace {

TEST(SystemUtilities, AtomicCountersAndPointerPublication)
{
    std::int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                atomicIncrement(&counter);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(atomicDecrement(&counter), 79999);
    std::int32_t top = INT32_MAX;
    // The increment wraps to the smallest value instead of saturating, and the return value is the
    // new one.
    EXPECT_EQ(atomicIncrement(&top), INT32_MIN);

    int a = 1, b = 2;
    int* slot = nullptr;
    EXPECT_TRUE(atomicCompareExchangePointer(&slot, static_cast<int*>(nullptr), &a));
    // The slot holds &a by now, so a swap that expects null must fail and leave it alone; only the
    // first publisher wins.
    EXPECT_FALSE(atomicCompareExchangePointer(&slot, static_cast<int*>(nullptr), &b));
    EXPECT_EQ(slot, &a);
}

TEST(SystemUtilities, HexEncode)
{
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x10};
    std::string out(8, '-');
    hexEncode(bytes, bytes + 3, out.data());
    EXPECT_EQ(out, "00AB10--");
    // An end before the start writes nothing, and neither call adds a terminator: the dashes
    // behind the six digits remain.
    hexEncode(bytes + 2, bytes, out.data());
    EXPECT_EQ(out, "00AB10--");
}

TEST(SystemUtilities, ThreadIdentityAndErrors)
{
    // On Linux the main thread's id equals the process id, so this holds only when the tests run
    // on the main thread.
    EXPECT_EQ(getCurrentThreadId(), static_cast<std::uint32_t>(getpid())); // the main thread
    std::uint32_t other = 0;
    std::thread([&] { other = getCurrentThreadId(); }).join();
    EXPECT_NE(other, getCurrentThreadId());
    errno = EINTR;
    EXPECT_EQ(getLastSystemError(), static_cast<std::uint32_t>(EINTR));
    const std::uint32_t t0 = getTickCount();
    sleepMilliseconds(2);
    // Unsigned subtraction gives the right difference even if the tick count wraps between the two
    // readings.
    EXPECT_GE(getTickCount() - t0, 1u);
    // The call has to return for the test to pass; a failed condition must not end the process.
    assertCondition(false);
}

TEST(NVGrowableBuffer, GrowsButNeverShrinks)
{
    NVGrowableBuffer buffer;
    EXPECT_FALSE(buffer.resize(0)); // never held anything
    EXPECT_TRUE(buffer.resize(100));
    EXPECT_TRUE(buffer.wasReallocated());
    EXPECT_EQ(buffer.getCapacity(), 100u);
    std::uint8_t* block = buffer.data();

    EXPECT_TRUE(buffer.resize(50));
    EXPECT_FALSE(buffer.wasReallocated());
    EXPECT_EQ(buffer.getCapacity(), 100u);
    EXPECT_EQ(buffer.getSize(), 50u);
    EXPECT_EQ(buffer.data(), block);

    // Byte 50 lies outside the size in use but inside the capacity of 100, so writing it is valid.
    buffer.data()[50] = 0x11;
    buffer.fill(0x5A);
    EXPECT_EQ(buffer.data()[0], 0x5A);
    EXPECT_EQ(buffer.data()[49], 0x5A);
    EXPECT_EQ(buffer.data()[50], 0x11); // only the bytes in use

    NVGrowableBuffer sized(16);
    EXPECT_EQ(sized.getSize(), 16u);
    EXPECT_NE(sized.data(), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // both refuse huge requests outright
TEST(NVGrowableBuffer, FailedGrowthEmptiesTheBuffer)
{
    NVGrowableBuffer buffer(64);
    // 2^62 bytes cannot be allocated. The old 64-byte block is given up as well, so pointers taken
    // earlier are stale after a failed resize.
    EXPECT_FALSE(buffer.resize(std::uint64_t{1} << 62));
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.getSize(), 0u);
    EXPECT_EQ(buffer.getCapacity(), 0u);
    buffer.fill(0); // nothing without data
}
#endif

std::uint32_t countRun(void* parameter)
{
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 7;
}

void waitFinished(const NVThread& thread)
{
    // The routine is trivial; this bound only guards against a hang.
    for (int i = 0; i < 100000 && !thread.isFinished(); ++i) {
        std::this_thread::yield();
        if (i > 1000) {
            sleepMilliseconds(1);
        }
    }
}

TEST(NVThread, StartsAtOnceAndAgainOnRequest)
{
    // Declared before the thread object, so it is destroyed after it and the routine cannot write
    // to a dead counter.
    std::atomic<int> runs{0};
    NVThread thread(countRun, &runs);
    EXPECT_NE(thread.getThreadId(), 0u);
    EXPECT_NE(thread.getThreadId(), getCurrentThreadId());
    waitFinished(thread);
    EXPECT_TRUE(thread.isFinished());
    EXPECT_EQ(runs.load(), 1);

    EXPECT_TRUE(thread.start());
    // This wait helps only if start() has cleared the finished state before returning; otherwise
    // it would end at once and `runs` could still be 1.
    waitFinished(thread);
    EXPECT_EQ(runs.load(), 2);
    thread.close();
    EXPECT_TRUE(thread.isFinished());
}

} // namespace
} // namespace Norvane
