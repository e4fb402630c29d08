#include "foundation/HeapGiveBack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/HeapSettings.h"

#ifdef __GLIBC__
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#endif

namespace Norvane {

namespace {

constexpr std::int64_t kMiB = std::int64_t(1) << 20;

// How often the resident memory is looked at while requests free memory,
// and how many quiet looks put the thread to sleep.
constexpr auto kLookEvery = std::chrono::milliseconds(10);
constexpr int kQuietLooks = 50;

#ifdef __GLIBC__
std::int64_t residentNow()
{
    // Kept open: a look is then one read, which takes none of the heap's
    // locks and allocates nothing.
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const long pageBytes = ::sysconf(_SC_PAGESIZE);
    char text[96];
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';
    long size = 0;
    long resident = 0;
    if (std::sscanf(text, "%ld %ld", &size, &resident) != 2 || resident < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(resident) * pageBytes;
}

void trimHeap() { ::malloc_trim(0); }
#else
std::int64_t residentNow() { return -1; }
void trimHeap() {}
#endif

} // namespace

std::int64_t HeapLine::marginFor(std::uint64_t) { return 8 * kMiB; }

std::int64_t HeapLine::stepFor(std::uint64_t maxMemory)
{
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(maxMemory / 8, INT64_MAX)),
                                     kMiB, 16 * kMiB);
}

void HeapLine::start(std::uint64_t maxMemory)
{
    const std::int64_t resident = heap_.resident();
    const std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxMemory, INT64_MAX / 4));
    line_ = resident < 0 ? INT64_MAX : resident + limit + marginFor(maxMemory);
    step_ = stepFor(maxMemory);
    afterTrim_ = INT64_MIN / 2;
    freedSinceTrim_ = 0;
    setTrimOnFree(false);
}

void HeapLine::setTrimOnFree(bool on)
{
    if (trimOnFree_ != on) {
        heap_.trimOnFree(on);
        trimOnFree_ = on;
    }
}

bool HeapLine::look(std::int64_t freedSinceLook)
{
    freedSinceTrim_ = std::min(freedSinceTrim_ + std::max<std::int64_t>(freedSinceLook, 0), INT64_MAX / 2);
    std::int64_t resident = heap_.resident();
    if (resident < 0) {
        return false;
    }
    if (resident <= line_) {
        afterTrim_ = INT64_MIN / 2;
        if (resident <= line_ - step_) {
            setTrimOnFree(false);
        }
        return false;
    }
    // Above the line. What a trim left there is in use: trim again only once
    // a step more has grown or been freed.
    if (resident < afterTrim_ + step_ && freedSinceTrim_ < step_) {
        return false;
    }
    heap_.trim();
    freedSinceTrim_ = 0;
    resident = heap_.resident();
    afterTrim_ = resident;
    if (resident > line_) {
        setTrimOnFree(true);
    }
    return true;
}

bool HeapLine::quiet()
{
    if (freedSinceTrim_ < step_) {
        return false;
    }
    heap_.trim();
    freedSinceTrim_ = 0;
    return true;
}

HeapGiveBack::HeapGiveBack() : HeapGiveBack(HeapAccess{&residentNow, &trimHeap, &trimHeapTopsOnFree}) {}

HeapGiveBack::HeapGiveBack(const HeapAccess& heap) : look_(heap) {}

HeapGiveBack::~HeapGiveBack() { stop(); }

void HeapGiveBack::start(std::uint64_t maxMemory)
{
    const std::lock_guard lock(mutex_);
    {
        const std::lock_guard looking(lookMutex_);
        look_.start(maxMemory);
        freed_.setThreshold(look_.step());
    }
    if (!running_) {
        stop_ = false;
        woken_ = true;
        quiet_.store(false, std::memory_order_release);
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
    const std::lock_guard looking(lookMutex_);
    look_.start(UINT64_MAX);
}

void HeapGiveBack::noteFreed(std::int64_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    // Wakes the thread where these frees make a step since its last look,
    // or where it sleeps. The lock (never held while the thread looks or
    // trims) orders the wake after the thread's check for one.
    const bool step = freed_.noteFreed(bytes);
    if (step || (quiet_.load(std::memory_order_relaxed) && quiet_.exchange(false, std::memory_order_acq_rel))) {
        const std::lock_guard lock(mutex_);
        woken_ = true;
        wake_.notify_one();
    }
}

void HeapGiveBack::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || woken_; });
        int quiet = 0;
        while (!stop_ && quiet < kQuietLooks) {
            woken_ = false;
            lock.unlock();
            // Frees counted during the look count toward the next one.
            const std::int64_t freed = freed_.pending();
            freed_.gaveBack(freed);
            bool trimmed = false;
            {
                const std::lock_guard looking(lookMutex_);
                trimmed = look_.look(freed);
            }
            lock.lock();
            if (trimmed) {
                ++passes_;
                done_.notify_all();
            }
            quiet = (freed == 0 && !trimmed) ? quiet + 1 : 0;
            wake_.wait_for(lock, kLookEvery, [this] { return stop_ || woken_; });
        }
        if (stop_) {
            return;
        }
        // Quiet: what was freed since the last trim goes back once, where it
        // reached a step, at no request's cost.
        quiet_.store(true, std::memory_order_release);
        lock.unlock();
        bool trimmed = false;
        {
            const std::lock_guard looking(lookMutex_);
            trimmed = look_.quiet();
        }
        lock.lock();
        if (trimmed) {
            ++passes_;
            done_.notify_all();
        }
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
