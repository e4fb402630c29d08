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
class FreedMemoryCounter {
public:
    FreedMemoryCounter(std::int64_t threshold, void (*giveBack)())
        : threshold_(threshold)
        , giveBack_(giveBack)
    {
    }

    // Counts `bytes` freed; true when this call gave memory back.
    bool noteFreed(std::int64_t bytes);
    // Freed bytes not yet given back.
    std::int64_t pending() const { return freed_.load(std::memory_order_acquire); }

    // The process's counter, giving back through the C library's heap
    // (nothing where the heap offers no way to): every 16 MiB freed.
    static void noteFreedInProcess(std::int64_t bytes);

private:
    const std::int64_t threshold_;
    void (*const giveBack_)();
    std::atomic<std::int64_t> freed_{0};
    std::atomic<bool> givingBack_{false};
};

} // namespace Norvane
