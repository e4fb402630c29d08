#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/FreedMemoryCounter.h"

namespace Norvane {

// How the give-back reads and shrinks the process's heap: the C library's
// heap in the worker, stand-ins in tests.
struct HeapAccess {
    // Bytes resident now (negative where unknown), read without the heap.
    std::int64_t (*resident)();
    // Gives back the free pages the heap can reach from any thread.
    void (*trim)();
    // Milliseconds on a steady clock (the C++ library's where null).
    std::int64_t (*millis)() = nullptr;
    // Has frees give back their arenas' free tops (on), which no trim
    // reaches, or keep them (off); none where null.
    void (*trimTops)(bool on) = nullptr;
    // Milliseconds of the calling thread's CPU time (the clock's where null).
    std::int64_t (*threadMillis)() = nullptr;
};

// Keeps the process's resident memory under a line drawn from "maxmemory":
// what lies above the line is given back, when it lies there. Below the
// line freed memory stays with the heap, whatever a turning cache frees, so
// requests neither wait on the heap's locks while every arena is trimmed
// nor fault in again the pages a trim took (every unmapping interrupts
// every core that ran one of the process's threads).
//
// The line is the resident memory when the rule starts, plus "maxmemory",
// plus `marginFor` (24 MiB of the 32 MiB the process may hold beyond
// "maxmemory", leaving the rest for what grows between two looks). Many
// request threads keep tens of MiB free in their arenas between requests
// and take them again at once: a trim at a lower line gives back pages the
// next requests fault in again, for nothing a later look could not give
// back where the process truly grows. Above the line the heap is trimmed,
// and trimmed again only once a further `stepFor` has grown or been freed
// (memory in use does not go back however often the heap is trimmed), and
// only after `kTrimCostShare` times the last trim's own CPU time, so the
// give-back never spends more than a small share of a core trimming. Not
// its time on the clock: with many request threads on few cores the
// give-back's thread mostly waits for a core (trims of 50-70 ms took
// 150-350 ms there), and waits by the clock kept the process above
// "maxmemory" + 32 MiB for seconds while the requests' turning memory grew.
// An ask (below) waits by the clock, as it trims below the line too: a
// trim holds each arena's lock in turn while it unmaps that arena's free
// pages, and asks may come with every large request. Below the line frees
// never trim: a request thread gives nothing back on its path. Above it a
// free also gives back the top of its arena once a MiB or more lies free
// there (the heap's trim does not reach the tops of the threads' arenas),
// from the look that finds the process above the line to the one that
// finds it below.
class HeapLine {
public:
    explicit HeapLine(const HeapAccess& heap) : heap_(heap) {}

    static std::int64_t marginFor(std::uint64_t maxMemory);
    static std::int64_t stepFor(std::uint64_t maxMemory);

    // Draws the line from the memory resident now.
    void start(std::uint64_t maxMemory);
    // Looks at the resident memory once, given the bytes freed since the
    // last look; true where it trimmed.
    bool look(std::int64_t freedSinceLook);
    // Where the process has gone quiet: trims once if a step or more was
    // freed since the last trim; true where it trimmed.
    bool quiet();
    // Where a request is about to take room another request just gave
    // back: trims once, wherever the line lies, once the wait after the
    // last trim is over; true where it trimmed (false: not yet).
    bool asked();
    // Whether the last look found the process within two steps below the
    // line or above it.
    bool near() const;

    // How many times a trim's own time the next waits: its CPU time above
    // the line, its time on the clock for an ask.
    static constexpr std::int64_t kTrimCostShare = 8;

    std::int64_t line() const { return line_; }
    std::int64_t step() const { return step_; }

private:
    std::int64_t now() const;
    std::int64_t threadNow() const;
    // Trims, and books the wait before the next.
    void trim();
    // Has frees give back their arenas' tops, or keep them.
    void trimTops(bool on);

    HeapAccess heap_;
    std::int64_t line_ = INT64_MAX;
    std::int64_t step_ = 0;
    // Resident memory after the last trim while above the line, and what
    // was freed since the last trim.
    std::int64_t afterTrim_ = INT64_MIN / 2;
    std::int64_t freedSinceTrim_ = 0;
    std::int64_t resident_ = -1;
    // When the next trim may start (milliseconds) above the line, and on
    // an ask.
    std::int64_t nextTrimAt_ = INT64_MIN / 2;
    std::int64_t nextAskedTrimAt_ = INT64_MIN / 2;
    bool topsOn_ = false;
};

// Runs the line's rule on a thread of its own: every few milliseconds while
// requests free memory near the line (every tenth of a second further
// below it), and at once each time they have freed a step since
// the last look; asleep while the process is quiet (a quiet process gives
// back once what it freed since the last trim, where that reached a step).
// A free counts its bytes with one atomic addition; only the free that
// completes a step, or the first after the thread fell asleep, wakes it,
// with one system call and no lock. Between looks the thread sleeps on
// its own (a timed wait that nothing needs to end).
class HeapGiveBack {
public:
    // Through the C library's heap (a heap that offers no way to give back
    // is left alone).
    HeapGiveBack();
    // Through `heap` (tests).
    explicit HeapGiveBack(const HeapAccess& heap);
    ~HeapGiveBack();
    HeapGiveBack(const HeapGiveBack&) = delete;
    HeapGiveBack& operator=(const HeapGiveBack&) = delete;

    // Starts the thread with the line drawn from the memory resident now (or
    // draws the line anew where it runs).
    void start(std::uint64_t maxMemory);
    // Stops the thread after the look it may be taking.
    void stop();

    // Counts `bytes` freed (any thread, no lock).
    void noteFreed(std::int64_t bytes);
    // Asks for one trim soon, below the line too (any thread, no lock): a
    // request is about to take a large share of "maxmemory" that another
    // request, likely on another thread, has just freed. The heap keeps
    // freed pages with the arena of the thread that freed them, below the
    // line, and the next request would take new pages from its own arena
    // beside them.
    void askTrim();
    static void askTrimInProcess();

    // Trims done so far, and a wait until more than `seen` are.
    std::uint64_t passes() const;
    std::uint64_t waitForPassAfter(std::uint64_t seen) const;

    // The process's give-back, which the codec's and the image cache's frees
    // count toward. Server mode and transcoder mode start it.
    static HeapGiveBack& process();
    static void noteFreedInProcess(std::int64_t bytes);

private:
    void run();
    void wake();
    // Sleeps until woken after `seen` wakes, or for `millis` ms (forever
    // where negative).
    void sleep(int seen, int millis);
    bool trimmed(bool trimmed);

    // The rule, used by the thread and by start and stop under its own lock:
    // frees never wait on a look or a trim.
    std::mutex lookMutex_;
    HeapLine look_;
    FreedMemoryCounter freed_{0};
    // Set while the thread sleeps until woken: the next free wakes it.
    std::atomic<bool> quiet_{false};
    // Wakes asked for, and whether the thread waits for one: a wake makes a
    // system call only where it does.
    std::atomic<int> wakes_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stop_{false};
    // A trim asked for and not yet taken.
    std::atomic<bool> asked_{false};
    // Starting and stopping the thread (which never takes this lock).
    std::mutex lifeMutex_;
    std::thread thread_;
    // The count of trims.
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::uint64_t passes_ = 0;
};

} // namespace Norvane
