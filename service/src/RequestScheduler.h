#pragma once
// Runs the server's requests on its request threads, none of which ever
// waits for memory. A request books its whole room in the image cache's
// account before it renders. Where the account has no room for it now it is
// set aside: its task ends, its thread serves others, and its place in the
// cache's line waits for room without a thread; once the cache has booked
// the room for it (the request is admitted) it runs again from the start
// and takes that room. A request that finds mid-way that it needs more than
// it booked (source strips, a whole read of a stream without levels) and
// cannot have it at once gives back all it holds and is set aside again
// for its whole need; an admitted request never waits again.
//
// Lanes: heavy requests (room of more than a 256th of "maxmemory") at work
// at once are bounded by "threads" (the cache keeps the others in its line
// without a thread), and where there are two threads or more one request
// thread more is started, so that "/info" and requests needing little
// always find a thread whatever waits or runs, while heavy requests still
// keep every core busy. That thread takes a request only while heavy ones
// fill the others; otherwise "threads" requests at most run at once (a
// request left queued goes at the next request's end, or the keeper's
// look where every thread took heavy work meanwhile). One thread serves
// requests one at a time, in
// the order they come, except that light requests ("/info") queued go ahead
// of the others queued: at any "threads" a description waits at most for
// the requests already at work, never for every heavy one queued before it.
//
// While requests are set aside the scheduler watches their clients (the
// keeper calls watchSetAside): a request whose client has gone leaves the
// line and runs once more to let its connection go; one whose client has
// shut its sending side and cannot be probed (an HTTP/1.0 client, which
// cannot be told from one that has gone) is put behind the requests of
// open clients that were there when it was put off, and ahead of every one
// that comes later: it waits for a bounded number, however many come.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "ImageCache.h"

namespace Norvane {

// Ends a run whose room is not there yet: its task ends and it runs again
// once the cache has booked the room. Of no exception family, so that
// nothing on the way takes it for a failure.
struct RoomAwaited {};

class RequestScheduler {
public:
    // How a set-aside request's client stands.
    enum class Client {
        Open,
        // Has shut its sending side and cannot be probed: it may be there
        // or gone.
        Shut,
        Gone,
    };

    class Task;

    // A request's room across its runs: its wait in the cache's line and
    // the whole need it waits for. Books through the cache.
    class Room : public ImageCache::RoomBooker {
    public:
        Room(RequestScheduler& scheduler, Task& task);

        // The first memory of a run, at least `bytes`: on a run after a
        // wait, the room booked for it (its whole need, of which `bytes`
        // is taken from the start); otherwise booked now, or the request is
        // set aside (RoomAwaited). Throws Error where the wait was ended.
        ImageCache::WorkingMemory book(ImageCache& cache, std::uint64_t bytes) override;
        // The run's room fell short mid-way: gives back `held` and sets the
        // request aside for all it needed at once (RoomAwaited).
        [[noreturn]] void fellShort(ImageCache::WorkingMemory& held) override;
        // Room for a new copy: on the run after a wait for it, the room
        // booked for it; on another run after a wait, or for 0 bytes, none
        // (the request has had its turn); otherwise booked now, or the
        // request is set aside for it (RoomAwaited).
        ImageCache::WorkingMemory bookCopy(ImageCache& cache, std::uint64_t bytes) override;
        // Throws Error where the request's wait was ended (its client
        // went): asked before a run after the wait opens
        // anything.
        void throwIfEnded() const;
        // Whether the run, whose client may have gone (see Client::Shut),
        // lets the requests waiting for room of clients still open go first:
        // it holds heavy room and they wait. Any thread of the run may ask.
        bool givesWay() const;
        // Gives back all the run holds and sets the request aside behind
        // every other waiting (RoomAwaited), for all it needed at once.
        [[noreturn]] void giveWay();
        // Whether this run comes after a wait.
        bool isRerun() const { return rerun; }
        // The wait, while the request is set aside.
        const std::shared_ptr<ImageCache::RoomWait>& getWait() const { return wait; }

    private:
        friend class RequestScheduler;
        // Puts the request in the cache's line for `bytes` (behind every
        // other with `behindOthers`), booked at once where it may go now,
        // then gives back `held`; always ends the run.
        [[noreturn]] void setAside(ImageCache& cache, std::uint64_t bytes, bool behindOthers = false,
                                   ImageCache::WorkingMemory* held = nullptr);

        RequestScheduler& scheduler;
        Task& task;
        std::shared_ptr<ImageCache::RoomWait> wait;
        // The most the request has needed at once in any run (read by
        // givesWay on the run's other threads).
        std::atomic<std::uint64_t> wholeNeed{0};
        // Set by the scheduler before each run after a wait.
        bool rerun = false;
        // What the room the wait holds was booked for, until a run takes it.
        enum class Kept { Nothing, Work, Copy };
        Kept kept = Kept::Nothing;
    };

    // One request. Its run must catch RoomAwaited and return true for it.
    class Task {
    public:
        Task();
        virtual ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Runs the request once: true where it was set aside, false once
        // it is done (answered or failed).
        virtual bool run() = 0;
        // Asked while it is set aside, on the keeper's thread.
        virtual Client probeClient() = 0;
        // Quick work that never books heavy room ("/info"): queued ahead of
        // the other requests queued.
        virtual bool isLight() const { return false; }

        Room& getRoom() { return *room; }

    private:
        friend class RequestScheduler;
        std::unique_ptr<Room> room;
        // Counts the run's end and the wake after the request is set aside.
        std::atomic<int> arrivals{0};
    };

    explicit RequestScheduler(ImageCache& cache);
    // Waits for nothing: every task must have finished.
    ~RequestScheduler();
    RequestScheduler(const RequestScheduler&) = delete;
    RequestScheduler& operator=(const RequestScheduler&) = delete;

    // Starts the request threads (threads + 1 where threads >= 2, see the
    // file comment) and bounds the heavy requests at work at once to
    // threads.
    void start(int threads);
    // Called once each task is done and deleted.
    void setFinished(std::function<void()> finished) { onFinished = std::move(finished); }

    // Queues a new request, which the scheduler owns from now on. Throws
    // where it cannot be queued (the task is then the caller's again).
    void submit(Task* task);
    // The keeper's look at the requests set aside (see the file comment).
    void watchSetAside();
    std::size_t getNumSetAside() const;
    // The requests queued for a thread and not yet begun.
    std::size_t getNumQueued() const;
    // The request threads started, the one kept for light requests
    // included.
    std::int32_t getRunners() const { return runners; }

private:
    // Runs one task taken from the queue; true where this thread is to take
    // a request left queued for the run's end.
    bool runTask(Task* task);
    // Both the run's end and the cache's wake have come: run it again.
    void arrive(Task* task);
    void enqueue(Task* task);
    void runNext();
    // A thread may take a request now: fewer than "threads" run, or every
    // one of them holds heavy work (the kept thread is then free).
    bool mayRunLocked() const;
    // Enqueues the runners left owed, where a thread may take a request.
    void resumeOwed();

    ImageCache& cache;
    std::int32_t threads = 0;
    std::int32_t runners = 0;
    std::optional<oneapi::tbb::global_control> control;
    std::optional<oneapi::tbb::task_arena> arena;
    std::function<void()> onFinished;
    // Requests queued for a thread, in the order they came; light ones
    // apart, taken first.
    mutable std::mutex queueMutex;
    std::deque<Task*> queue;
    std::deque<Task*> lightQueue;
    // Light requests run in a row while others were queued (see runNext).
    static constexpr int kLightBurst = 16;
    int lightInARow = 0;
    // Requests run at this moment, and runners that found "threads" at work
    // without every one heavy and left their request queued (the queues
    // hold that many requests more than runners are enqueued for).
    int atWork = 0;
    int owedRunners = 0;
    mutable std::mutex setAsideMutex;
    std::set<Task*> setAside;
};

} // namespace Norvane
