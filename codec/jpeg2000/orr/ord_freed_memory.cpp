#include "orr/codestream/tiles/ord_freed_state.h"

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
