#include "foundation/HeapGiveBack.h"

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Norvane {

namespace {

void trimHeap()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

constexpr std::int64_t kMiB = std::int64_t(1) << 20;

} // namespace

HeapGiveBack::HeapGiveBack() : HeapGiveBack(&trimHeap) {}

HeapGiveBack::HeapGiveBack(void (*giveBack)()) : giveBack_(giveBack), freed_(thresholdFor(UINT64_MAX)) {}

HeapGiveBack::~HeapGiveBack() { stop(); }

std::int64_t HeapGiveBack::thresholdFor(std::uint64_t maxMemory)
{
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(maxMemory / 8, INT64_MAX)),
                                     kMiB, 16 * kMiB);
}

void HeapGiveBack::start(std::uint64_t maxMemory)
{
    const std::lock_guard lock(mutex_);
    freed_.setThreshold(thresholdFor(maxMemory));
    if (!running_) {
        stop_ = false;
        thread_ = std::thread([this] { run(); });
        running_ = true;
    }
    wake_.notify_all();
}

void HeapGiveBack::stop()
{
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const std::lock_guard lock(mutex_);
    running_ = false;
}

void HeapGiveBack::noteFreed(std::int64_t bytes)
{
    if (freed_.noteFreed(bytes)) {
        // The lock orders this wake after the thread's look at the count, so
        // it is never lost between that look and its wait.
        const std::lock_guard lock(mutex_);
        wake_.notify_one();
    }
}

void HeapGiveBack::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || freed_.due(); });
        if (stop_) {
            return;
        }
        // Only what was counted when the give-back began is taken off once
        // it is done: frees counted meanwhile stay for the next time (and
        // have the loop go again at once where they pass the threshold).
        const std::int64_t taken = freed_.pending();
        lock.unlock();
        giveBack_();
        freed_.gaveBack(taken);
        lock.lock();
        ++passes_;
        done_.notify_all();
    }
}

std::uint64_t HeapGiveBack::passes() const
{
    const std::lock_guard lock(mutex_);
    return passes_;
}

std::uint64_t HeapGiveBack::waitForPassAfter(std::uint64_t seen) const
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this, seen] { return passes_ > seen; });
    return passes_;
}

HeapGiveBack& HeapGiveBack::process()
{
    // Never destroyed: frees may still be counted while the process exits,
    // after the modes have stopped the thread.
    static HeapGiveBack* const giveBack = new HeapGiveBack();
    return *giveBack;
}

void HeapGiveBack::noteFreedInProcess(std::int64_t bytes) { process().noteFreed(bytes); }

} // namespace Norvane
