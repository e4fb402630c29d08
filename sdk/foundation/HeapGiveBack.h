#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/FreedMemoryCounter.h"

namespace Norvane {

// Gives the heap's free pages back to the system on a thread of its own,
// by amount: whenever the memory freed since the last give-back passes a
// threshold drawn from "maxmemory", and at no other time. The frees of
// requests only count (see applyWorkerHeapSettings: the heap itself never
// trims on a free), so no request pays for unmapping pages, which
// interrupts every core that ran one of the process's threads; and what is
// freed and kept stays within the threshold between give-backs, not within
// whatever a clock lets pile up.
class HeapGiveBack {
public:
    // Gives back through the C library's heap (nothing where it offers no
    // way to).
    HeapGiveBack();
    // Gives back through `giveBack` (tests).
    explicit HeapGiveBack(void (*giveBack)());
    ~HeapGiveBack();
    HeapGiveBack(const HeapGiveBack&) = delete;
    HeapGiveBack& operator=(const HeapGiveBack&) = delete;

    // Memory freed and kept between give-backs: an eighth of `maxMemory`,
    // at least 1 MiB and at most 16 MiB, so that the process stays within
    // "maxmemory" + 32 MiB with room for the heap's own overhead.
    static std::int64_t thresholdFor(std::uint64_t maxMemory);

    // Starts the thread (or sets the new threshold where it runs); what was
    // counted before is given back at once if it passes the threshold.
    void start(std::uint64_t maxMemory);
    // Stops the thread after the give-back it may be running.
    void stop();

    // Counts `bytes` freed (any thread, no lock unless it wakes the thread).
    void noteFreed(std::int64_t bytes);

    // Give-backs done so far, and a wait until more than `seen` are.
    std::uint64_t passes() const;
    std::uint64_t waitForPassAfter(std::uint64_t seen) const;
    std::int64_t pending() const { return freed_.pending(); }
    std::int64_t threshold() const { return freed_.threshold(); }

    // The process's give-back, which the codec's and the image cache's frees
    // count toward. Server mode and transcoder mode start it.
    static HeapGiveBack& process();
    static void noteFreedInProcess(std::int64_t bytes);

private:
    void run();

    void (*const giveBack_)();
    FreedMemoryCounter freed_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    mutable std::condition_variable done_;
    std::thread thread_;
    bool running_ = false;
    bool stop_ = false;
    std::uint64_t passes_ = 0;
};

} // namespace Norvane
