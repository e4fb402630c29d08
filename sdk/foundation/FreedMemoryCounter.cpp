#include "foundation/FreedMemoryCounter.h"

#include <chrono>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Norvane {

std::int64_t FreedMemoryCounter::steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool FreedMemoryCounter::noteFreed(std::int64_t bytes)
{
    if (bytes <= 0 || freed_.fetch_add(bytes, std::memory_order_acq_rel) + bytes < threshold_)
        return false;
    return giveBackIfDue();
}

bool FreedMemoryCounter::giveBackIfDue()
{
    if (freed_.load(std::memory_order_acquire) < threshold_)
        return false;
    if (intervalMs_ > 0 && clock_() - lastGiveBack_.load(std::memory_order_acquire) < intervalMs_)
        return false;
    if (givingBack_.exchange(true, std::memory_order_acquire))
        return false;
    // Only what was counted when the give-back began is taken off, once it
    // is done: frees counted meanwhile stay for the next time.
    const std::int64_t taken = freed_.load(std::memory_order_acquire);
    const bool give = taken >= threshold_ &&
                      (intervalMs_ <= 0 || clock_() - lastGiveBack_.load(std::memory_order_acquire) >= intervalMs_);
    if (give) {
        giveBack_();
        freed_.fetch_sub(taken, std::memory_order_acq_rel);
        lastGiveBack_.store(clock_(), std::memory_order_release);
    }
    givingBack_.store(false, std::memory_order_release);
    return give;
}

#ifdef __GLIBC__
namespace {
void trimHeap() { malloc_trim(0); }
} // namespace
#endif

#ifdef __GLIBC__
namespace {
FreedMemoryCounter& processCounter()
{
    static FreedMemoryCounter freed(std::int64_t(16) << 20, &trimHeap, 2000);
    return freed;
}
} // namespace
#endif

void FreedMemoryCounter::noteFreedInProcess(std::int64_t bytes)
{
#ifdef __GLIBC__
    processCounter().noteFreed(bytes);
#else
    (void)bytes;
#endif
}

void FreedMemoryCounter::giveBackInProcessIfDue()
{
#ifdef __GLIBC__
    processCounter().giveBackIfDue();
#endif
}

} // namespace Norvane
