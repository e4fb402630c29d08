#include "foundation/FreedMemoryCounter.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Norvane {

bool FreedMemoryCounter::noteFreed(std::int64_t bytes)
{
    if (bytes <= 0 || freed_.fetch_add(bytes, std::memory_order_acq_rel) + bytes < threshold_)
        return false;
    if (givingBack_.exchange(true, std::memory_order_acquire))
        return false;
    // Only what was counted when the give-back began is taken off, once it
    // is done: frees counted meanwhile stay for the next time.
    const std::int64_t taken = freed_.load(std::memory_order_acquire);
    const bool give = taken >= threshold_;
    if (give) {
        giveBack_();
        freed_.fetch_sub(taken, std::memory_order_acq_rel);
    }
    givingBack_.store(false, std::memory_order_release);
    return give;
}

#ifdef __GLIBC__
namespace {
void trimHeap() { malloc_trim(0); }
} // namespace
#endif

void FreedMemoryCounter::noteFreedInProcess(std::int64_t bytes)
{
#ifdef __GLIBC__
    static FreedMemoryCounter freed(std::int64_t(16) << 20, &trimHeap);
    freed.noteFreed(bytes);
#else
    (void)bytes;
#endif
}

} // namespace Norvane
