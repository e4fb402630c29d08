#pragma once
#include <atomic>
#include <cstdint>

namespace Norvane {

// Counts memory freed on every thread in many small records (a JPEG 2000
// tile's state, readers the image cache lets go) and has the heap give its
// free pages back to the system once `threshold` bytes have been freed:
// without that they stay with the process, scattered between what is still
// in use.
// Giving back takes long on a large heap and blocks the heap meanwhile, so
// one thread does it at a time: a thread that crosses the threshold while
// another is giving back passes, and what it freed stays counted for the
// next time.
// Giving back is also dear after it is done: every page it returns was
// mapped on many threads (each unmapping interrupts all of them) and is
// faulted in again by the next request's allocations. Where requests free
// their state many times a second, giving back on every threshold costs a
// third of the CPU, so it happens at most once per `interval`; what is freed
// meanwhile stays counted, and `giveBackIfDue` (called by whoever wakes
// regularly) gives it back once the interval has passed even when no more
// frees come.
class FreedMemoryCounter {
public:
    // Milliseconds on a steady clock.
    using Clock = std::int64_t (*)();

    FreedMemoryCounter(std::int64_t threshold, void (*giveBack)(), std::int64_t intervalMs = 0,
                       Clock clock = &steadyMilliseconds)
        : threshold_(threshold)
        , intervalMs_(intervalMs)
        , giveBack_(giveBack)
        , clock_(clock)
    {
    }

    // Counts `bytes` freed; true when this call gave memory back.
    bool noteFreed(std::int64_t bytes);
    // Gives back where the threshold has been passed and the interval since
    // the last give-back has run out; true when it did.
    bool giveBackIfDue();
    // Freed bytes not yet given back.
    std::int64_t pending() const { return freed_.load(std::memory_order_acquire); }

    // The process's counter, giving back through the C library's heap
    // (nothing where the heap offers no way to): every 16 MiB freed, at
    // most once every 2 seconds.
    static void noteFreedInProcess(std::int64_t bytes);
    static void giveBackInProcessIfDue();

    static std::int64_t steadyMilliseconds();

private:
    const std::int64_t threshold_;
    const std::int64_t intervalMs_;
    void (*const giveBack_)();
    const Clock clock_;
    std::atomic<std::int64_t> freed_{0};
    std::atomic<bool> givingBack_{false};
    // When the last give-back ended; none yet: the first may go at once.
    std::atomic<std::int64_t> lastGiveBack_{INT64_MIN / 2};
};

} // namespace Norvane
