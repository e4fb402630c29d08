#include "orr/ord_freed_memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

bool ord_freed_state_counter::note_freed(std::int64_t bytes)
{
    if (bytes <= 0 || freed_.fetch_add(bytes, std::memory_order_acq_rel) + bytes < threshold_)
        return false;
    if (giving_back_.exchange(true, std::memory_order_acquire))
        return false;
    // Only what is counted now is taken off: frees counted while the heap
    // gives back stay for the next time.
    const std::int64_t taken = freed_.load(std::memory_order_acquire);
    const bool give = taken >= threshold_;
    if (give) {
        freed_.fetch_sub(taken, std::memory_order_acq_rel);
        give_back_();
    }
    giving_back_.store(false, std::memory_order_release);
    return give;
}

#ifdef __GLIBC__
namespace {
void trim_heap() { malloc_trim(0); }
} // namespace
#endif

void ord_give_back_freed_memory(std::int64_t bytes)
{
#ifdef __GLIBC__
    static ord_freed_state_counter freed(std::int64_t(16) << 20, &trim_heap);
    freed.note_freed(bytes);
#else
    (void)bytes;
#endif
}
