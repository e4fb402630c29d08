#pragma once
#include <atomic>
#include <cstdint>

namespace Norvane {

// Counts memory freed on any thread since the heap last gave its free pages
// back, and says when the count has passed the threshold at which they are
// due to go back. Counting takes no lock: it is called from the frees of
// requests, which must not wait on the one giving back.
class FreedMemoryCounter {
public:
    explicit FreedMemoryCounter(std::int64_t threshold) : threshold_(threshold) {}

    // Counts `bytes` freed; true for the one call that takes the count past
    // the threshold (the caller has the give-back run).
    bool noteFreed(std::int64_t bytes);
    // Whether a give-back is due now.
    bool due() const { return pending() >= threshold(); }
    // Takes `bytes` off the count once they have been given back; frees
    // counted meanwhile stay for the next time.
    void gaveBack(std::int64_t bytes) { freed_.fetch_sub(bytes, std::memory_order_acq_rel); }

    void setThreshold(std::int64_t threshold) { threshold_.store(threshold, std::memory_order_release); }
    std::int64_t threshold() const { return threshold_.load(std::memory_order_acquire); }
    // Freed bytes not yet given back.
    std::int64_t pending() const { return freed_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> threshold_;
    std::atomic<std::int64_t> freed_{0};
};

} // namespace Norvane
