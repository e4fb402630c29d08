/*
 * Checks ownership and mutual exclusion for the recursive mutex, the critical section and the
 * scope-bound lockers of both. Ownership steps run partly on a second thread that is joined before
 * the test goes on, so their order is fixed. The counting tests have four threads raise a plain,
 * non-atomic counter whose sole protection is the lock under test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/NVCriticalSection.h"
#include "foundation/NVCriticalSectionLocker.h"
#include "foundation/NVMutex.h"
#include "foundation/NVMutexLocker.h"

namespace Norvane {
namespace {

constexpr NVStatus kMutexUnlockError = 3022;
constexpr NVStatus kCriticalSectionInitFailure = 3010;

// Joins before returning, so the callable may capture the caller's locals by reference, and the
// caller still holds its locks while the callable runs.
template <typename Fn>
void onOtherThread(Fn fn)
{
    std::thread t(fn);
    t.join();
}

TEST(NVMutex, RecursiveOwnershipAndForeignUnlock)
{
    NVMutex mutex;
    EXPECT_EQ(mutex.unlock(), kMutexUnlockError); // nobody owns it
    ASSERT_EQ(mutex.lock(), NV_SUCCESS);
    ASSERT_EQ(mutex.lock(), NV_SUCCESS);

    onOtherThread([&] {
        EXPECT_EQ(mutex.unlock(), kMutexUnlockError);
        // Starts as true so that the check proves tryLock wrote false. A busy mutex is not an
        // error: the status is NV_SUCCESS and the flag alone carries the outcome.
        bool acquired = true;
        EXPECT_EQ(mutex.tryLock(&acquired), NV_SUCCESS);
        EXPECT_FALSE(acquired);
    });

    EXPECT_EQ(mutex.unlock(), NV_SUCCESS);
    EXPECT_EQ(mutex.unlock(), NV_SUCCESS);
    // Two locks were balanced by two unlocks, so this third one finds no owner.
    EXPECT_EQ(mutex.unlock(), kMutexUnlockError);

    onOtherThread([&] {
        bool acquired = false;
        EXPECT_EQ(mutex.tryLock(&acquired), NV_SUCCESS);
        EXPECT_TRUE(acquired);
        EXPECT_EQ(mutex.unlock(), NV_SUCCESS);
    });
}

TEST(NVMutex, MutexLeftByAnEndedThreadCountsAsAcquired)
{
    NVMutex mutex;
    // The thread ends while it still owns the mutex. The next lock must then return NV_SUCCESS
    // instead of blocking for good or reporting the dead owner.
    onOtherThread([&] { ASSERT_EQ(mutex.lock(), NV_SUCCESS); });
    EXPECT_EQ(mutex.lock(), NV_SUCCESS);
    EXPECT_EQ(mutex.unlock(), NV_SUCCESS);
}

TEST(NVMutex, LockerSerialisesWriters)
{
    NVMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                NVMutexLocker hold(&mutex);
                NVMutexLocker again(&mutex); // recursive
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // 4 threads times 20000 rounds; an update lost to a race would leave the counter lower.
    EXPECT_EQ(counter, 80000);
    NVMutexLocker none(nullptr);
}

TEST(NVCriticalSection, MustBeInitialisedOnce)
{
    NVCriticalSection section;
    EXPECT_EQ(section.enter(), kCriticalSectionInitFailure);
    EXPECT_EQ(section.leave(), kCriticalSectionInitFailure);
    {
        NVCriticalSectionLocker idle(section); // does nothing before initialisation
    }
    EXPECT_EQ(section.initialize(), NV_SUCCESS);
    // A second initialisation is refused with the same status that enter and leave give before the
    // first one.
    EXPECT_EQ(section.initialize(), kCriticalSectionInitFailure);

    EXPECT_EQ(section.enter(), NV_SUCCESS);
    EXPECT_EQ(section.enter(), NV_SUCCESS);
    // The refused leave must not lower the count of two, or the second leave below would fail.
    onOtherThread([&] { EXPECT_EQ(section.leave(), NV_BAD_CONTEXT); });
    EXPECT_EQ(section.leave(), NV_SUCCESS);
    EXPECT_EQ(section.leave(), NV_SUCCESS);

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                NVCriticalSectionLocker hold(section);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

} // namespace
} // namespace Norvane
