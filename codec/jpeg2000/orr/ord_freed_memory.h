#pragma once
#include <atomic>
#include <cstdint>

// Counts memory freed on every thread in many small records (tile state,
// readers the image cache lets go) and has the heap give its free pages back
// to the system once `threshold` bytes have been freed: without that they
// stay with the process, scattered between what is still in use.
// Giving back takes long on a large heap and blocks the heap meanwhile, so
// one thread does it at a time: a thread that crosses the threshold while
// another is giving back passes, and what it freed stays counted for the
// next time.
class ord_freed_state_counter {
public:
    ord_freed_state_counter(std::int64_t threshold, void (*give_back)())
        : threshold_(threshold)
        , give_back_(give_back)
    {
    }

    // Counts `bytes` freed; true when this call gave memory back.
    bool note_freed(std::int64_t bytes);
    // Freed bytes not yet given back.
    std::int64_t pending() const { return freed_.load(std::memory_order_acquire); }

private:
    const std::int64_t threshold_;
    void (*const give_back_)();
    std::atomic<std::int64_t> freed_ { 0 };
    std::atomic<bool> giving_back_ { false };
};

// The process's counter, giving back through the C library's heap (nothing
// where the heap offers no way to): every 16 MiB freed.
void ord_give_back_freed_memory(std::int64_t bytes);
