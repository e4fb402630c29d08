#include "foundation/HeapGiveBack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/HeapSettings.h"

#ifdef __GLIBC__
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <ctime>
#endif

namespace Norvane {

namespace {

constexpr std::int64_t kMiB = std::int64_t(1) << 20;

// How often (ms) the resident memory is looked at while requests free
// memory: near the line, and further below it, where only what grows by
// more than a step in between would pass it (and a step freed wakes the
// thread at once); and how long a process that frees nothing goes before
// the thread sleeps until woken.
constexpr int kLookNearMs = 10;
constexpr int kLookBelowMs = 100;
constexpr int kQuietMs = 500;

// Steps freed before the next trim where the last left the process above its
// line.
constexpr std::int64_t kFreedStepsInUse = 4;

#ifdef __linux__
// The futex calls on an atomic int: a wait while it holds `seen` (for at
// most `millis` ms where not negative), and a wake of its one waiter.
void futexWait(std::atomic<int>& word, int seen, int millis)
{
    timespec wait{millis / 1000, (millis % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, millis < 0 ? nullptr : &wait,
              nullptr, 0);
}

void futexWake(std::atomic<int>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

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

std::int64_t threadCpuMillis()
{
    timespec used{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}
#else
std::int64_t residentNow() { return -1; }
void trimHeap() {}
std::int64_t (*const threadCpuMillis)() = nullptr;
#endif

} // namespace

std::int64_t HeapLine::marginFor(std::uint64_t) { return 24 * kMiB; }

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
    resident_ = resident;
    nextTrimAt_ = INT64_MIN / 2;
    nextAskedTrimAt_ = INT64_MIN / 2;
    trimTops(false);
}

std::int64_t HeapLine::now() const
{
    if (heap_.millis != nullptr) {
        return heap_.millis();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t HeapLine::threadNow() const { return heap_.threadMillis != nullptr ? heap_.threadMillis() : now(); }

void HeapLine::trim()
{
    const std::int64_t began = now();
    const std::int64_t used = threadNow();
    heap_.trim();
    const std::int64_t ended = now();
    nextTrimAt_ = ended + kTrimCostShare * std::max<std::int64_t>(threadNow() - used, 0);
    nextAskedTrimAt_ = ended + kTrimCostShare * std::max<std::int64_t>(ended - began, 0);
    freedSinceTrim_ = 0;
}

void HeapLine::trimTops(bool on)
{
    if (on != topsOn_ && heap_.trimTops != nullptr) {
        heap_.trimTops(on);
        topsOn_ = on;
    }
}

bool HeapLine::look(std::int64_t freedSinceLook)
{
    freedSinceTrim_ = std::min(freedSinceTrim_ + std::max<std::int64_t>(freedSinceLook, 0), INT64_MAX / 2);
    std::int64_t resident = heap_.resident();
    resident_ = resident;
    if (resident < 0) {
        return false;
    }
    trimTops(resident > line_);
    if (resident <= line_) {
        afterTrim_ = INT64_MIN / 2;
        return false;
    }
    // Above the line. What a trim left there is in use: trim again only once
    // a step more has grown, or a step has been freed. While the process
    // stays above the line with what it uses (many request threads at a
    // tight limit), what they free is mostly taken again by the requests that
    // follow, and each trim has them fault in again the pages it gave back:
    // there it takes `kFreedStepsInUse` steps freed.
    const std::int64_t freedToTrim = afterTrim_ > line_ ? kFreedStepsInUse * step_ : step_;
    if (resident < afterTrim_ + step_ && freedSinceTrim_ < freedToTrim) {
        return false;
    }
    if (now() < nextTrimAt_) {
        return false;
    }
    trim();
    afterTrim_ = heap_.resident();
    return true;
}

bool HeapLine::asked()
{
    // Asks that come often cost the requests no more than a small share of
    // the time.
    if (now() < nextAskedTrimAt_) {
        return false;
    }
    trim();
    return true;
}

bool HeapLine::near() const { return resident_ >= 0 && resident_ > line_ - 2 * step_; }

bool HeapLine::quiet()
{
    if (freedSinceTrim_ < step_) {
        return false;
    }
    trim();
    return true;
}

HeapGiveBack::HeapGiveBack()
    : HeapGiveBack(HeapAccess{&residentNow, &trimHeap, nullptr, &trimHeapTopsOnFree, threadCpuMillis})
{
}

HeapGiveBack::HeapGiveBack(const HeapAccess& heap) : look_(heap) {}

HeapGiveBack::~HeapGiveBack() { stop(); }

void HeapGiveBack::start(std::uint64_t maxMemory)
{
    const std::lock_guard lock(lifeMutex_);
    {
        const std::lock_guard looking(lookMutex_);
        look_.start(maxMemory);
        freed_.setThreshold(look_.step());
        // Asks made while no thread ran were for a heap since left alone.
        asked_.store(false);
    }
    if (!thread_.joinable()) {
        stop_.store(false);
        quiet_.store(false);
        thread_ = std::thread([this] { run(); });
    }
    wake();
}

void HeapGiveBack::stop()
{
    const std::lock_guard lock(lifeMutex_);
    if (!thread_.joinable()) {
        return;
    }
    stop_.store(true);
    wake();
    thread_.join();
    const std::lock_guard looking(lookMutex_);
    look_.start(UINT64_MAX);
}

void HeapGiveBack::noteFreed(std::int64_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    const bool step = freed_.noteFreed(bytes);
    if (step || (quiet_.load(std::memory_order_relaxed) && quiet_.exchange(false))) {
        wake();
    }
}

void HeapGiveBack::askTrim()
{
    if (!asked_.exchange(true)) {
        wake();
    }
}

void HeapGiveBack::askTrimInProcess() { process().askTrim(); }

void HeapGiveBack::wake()
{
    // The thread marks itself asleep before it reads the count it waits on
    // (both sequentially consistent): either it sees this wake's count and
    // does not sleep, or this sees it asleep and wakes it.
    wakes_.fetch_add(1);
    if (sleeping_.load()) {
#ifdef __linux__
        futexWake(wakes_);
#endif
    }
}

void HeapGiveBack::sleep(int seen, int millis)
{
    sleeping_.store(true);
    if (wakes_.load() == seen && !stop_.load()) {
#ifdef __linux__
        futexWait(wakes_, seen, millis);
#else
        // Without a futex the thread looks again after the same pause,
        // woken by nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(millis < 0 ? kLookNearMs : millis));
#endif
    }
    sleeping_.store(false);
}

bool HeapGiveBack::trimmed(bool trimmed)
{
    if (trimmed) {
        const std::lock_guard lock(mutex_);
        ++passes_;
        done_.notify_all();
    }
    return trimmed;
}

void HeapGiveBack::run()
{
    int quiet = 0;
    while (!stop_.load()) {
        const int seen = wakes_.load();
        // Frees counted during the look count toward the next one.
        const std::int64_t freed = freed_.pending();
        freed_.gaveBack(freed);
        bool trim = false;
        int pause = kLookNearMs;
        bool waitingAsk = false;
        {
            const std::lock_guard looking(lookMutex_);
            if (asked_.exchange(false)) {
                trim = trimmed(look_.asked());
                waitingAsk = !trim;
            }
            trim = trimmed(look_.look(freed)) || trim;
            pause = look_.near() ? kLookNearMs : kLookBelowMs;
        }
        // An ask the wait after the last trim put off is taken once the
        // wait is over, unless a trim of the line's own took its place.
        if (waitingAsk && !trim) {
            asked_.store(true);
            pause = kLookNearMs;
        }
        quiet = (freed == 0 && !trim && !asked_.load()) ? quiet + pause : 0;
        if (quiet < kQuietMs) {
            sleep(seen, pause);
            continue;
        }
        // Quiet: what was freed since the last trim goes back once, where it
        // reached a step, at no request's cost; then the thread sleeps until
        // a free wakes it (one counted after it fell quiet does at once).
        {
            const std::lock_guard looking(lookMutex_);
            trimmed(look_.quiet());
        }
        quiet = 0;
        quiet_.store(true);
        const int asleepAt = wakes_.load();
        if (freed_.pending() > 0) {
            quiet_.store(false);
            continue;
        }
        sleep(asleepAt, -1);
        quiet_.store(false);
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
