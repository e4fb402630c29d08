#include "RequestScheduler.h"

#include <algorithm>
#include <utility>

#include <oneapi/tbb/info.h>

#include "foundation/Error.h"
#include "foundation/NVLogHandle.h"

namespace Norvane {

RequestScheduler::Room::Room(RequestScheduler& scheduler, Task& task) : scheduler(scheduler), task(task) {}

ImageCache::WorkingMemory RequestScheduler::Room::book(ImageCache& cache, std::uint64_t bytes)
{
    wholeNeed = std::max(wholeNeed.load(), bytes);
    if (kept == Kept::Copy) {
        // The copy was found idle on this run after all.
        kept = Kept::Nothing;
        wait->takeRoom().release();
    }
    if (kept == Kept::Work) {
        kept = Kept::Nothing;
        throwIfEnded();
        ImageCache::WorkingMemory room = wait->takeRoom();
        if (room.getBytes() >= bytes) {
            room.setUsed(bytes);
            return room;
        }
        // The file changed between the runs and needs more now.
        room.release();
        setAside(cache, wholeNeed);
    }
    if (!wait) {
        wait = std::make_shared<ImageCache::RoomWait>([this] { scheduler.arrive(&task); });
    }
    ImageCache::WorkingMemory room;
    if (cache.reserveOrWait(wholeNeed, wait, room)) {
        room.setUsed(bytes);
        return room;
    }
    kept = Kept::Work;
    throw RoomAwaited{};
}

ImageCache::WorkingMemory RequestScheduler::Room::bookCopy(ImageCache& cache, std::uint64_t bytes)
{
    if (kept == Kept::Copy) {
        kept = Kept::Nothing;
        throwIfEnded();
        return wait->takeRoom();
    }
    if (rerun || bytes == 0) {
        return {};
    }
    if (!wait) {
        wait = std::make_shared<ImageCache::RoomWait>([this] { scheduler.arrive(&task); });
    }
    ImageCache::WorkingMemory room;
    if (cache.reserveOrWait(bytes, wait, room, false, true)) {
        return room;
    }
    kept = Kept::Copy;
    throw RoomAwaited{};
}

void RequestScheduler::Room::fellShort(ImageCache::WorkingMemory& held)
{
    setAside(scheduler.cache, held.getWholeNeed(), false, &held);
}

bool RequestScheduler::Room::givesWay() const
{
    const std::uint64_t need = wholeNeed.load();
    return need > 0 && scheduler.cache.othersWaitAhead(need, wait);
}

void RequestScheduler::Room::giveWay()
{
    // A run after a wait that has not taken its room yet gives it back too.
    if (wait) {
        wait->takeRoom().release();
    }
    kept = Kept::Nothing;
    setAside(scheduler.cache, wholeNeed, true);
}

void RequestScheduler::Room::setAside(ImageCache& cache, std::uint64_t bytes, bool behindOthers,
                                      ImageCache::WorkingMemory* held)
{
    wholeNeed = std::max(wholeNeed.load(), bytes);
    if (!wait) {
        wait = std::make_shared<ImageCache::RoomWait>([this] { scheduler.arrive(&task); });
    }
    ImageCache::WorkingMemory room;
    const bool booked = cache.reserveOrWait(wholeNeed, wait, room, behindOthers);
    // Given back once the request has its place in line, so that none that
    // came after it takes the room first.
    if (held) {
        held->release();
    }
    kept = Kept::Work;
    if (booked) {
        // Booked at once: the next run takes it as it would the room its
        // wait was woken with.
        wait->keepRoom(std::move(room));
        scheduler.arrive(&task);
    }
    throw RoomAwaited{};
}

void RequestScheduler::Room::throwIfEnded() const
{
    if (wait && rerun) {
        if (const NVStatus status = wait->getStatus(); status != NV_SUCCESS) {
            throw NV_ERROR(status).appendf("stopped while waiting for memory");
        }
    }
}

RequestScheduler::Task::Task() = default;

RequestScheduler::Task::~Task() = default;

RequestScheduler::RequestScheduler(ImageCache& cache) : cache(cache) {}

RequestScheduler::~RequestScheduler() = default;

void RequestScheduler::start(int requested)
{
    if (arena) {
        return;
    }
    threads = std::max(requested, 1);
    // Heavy requests may take every one of "threads"; where there are two
    // or more, one thread more is kept for requests needing little, so that
    // "/info" and a tile always find one without idling a core that heavy
    // work could use. One thread serves requests one at a time.
    runners = threads >= 2 ? threads + 1 : threads;
    // TBB's worker pool holds one thread fewer than the machine's default
    // concurrency; allow more when more request threads are asked for.
    if (runners >= oneapi::tbb::info::default_concurrency()) {
        control.emplace(oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(runners) + 1);
    }
    // None of the slots is kept for the thread that starts the arena, so
    // only TBB's workers run requests; request tasks go in at high
    // priority, ahead of the decoders' own parallel work.
    arena.emplace(runners, 0, oneapi::tbb::task_arena::priority::high);
    arena->initialize();
    cache.setHeavyLimit(threads);
}

void RequestScheduler::submit(Task* task)
{
    if (!task->room) {
        task->room = std::make_unique<Room>(*this, *task);
    }
    enqueue(task);
}

void RequestScheduler::enqueue(Task* task)
{
    // TBB takes enqueued tasks in roughly the order they came; each runner
    // takes the first request of the scheduler's own queue, so requests
    // run in the order they came.
    std::deque<Task*>& line = task->isLight() ? lightQueue : queue;
    {
        const std::lock_guard lock(queueMutex);
        line.push_back(task);
        // No thread would take it now: it waits for the next request's end.
        if (!mayRunLocked()) {
            ++owedRunners;
            return;
        }
    }
    try {
        arena->enqueue([this] { runNext(); });
    } catch (...) {
        const std::lock_guard lock(queueMutex);
        line.erase(std::find(line.begin(), line.end(), task));
        throw;
    }
}

void RequestScheduler::runNext()
{
    // Each runner was enqueued with one request; light ones go first, so a
    // description never waits for the requests queued before it, only for
    // those already at work. A steady stream of them lets one other request
    // go after every kLightBurst, so that none waits for ever.
    //
    // The thread kept beside "threads" is for requests needing little while
    // heavy ones fill the others: otherwise no more than "threads" requests
    // run at once, and a runner that finds them all at work leaves its
    // request queued for the next request's end (or the keeper's look).
    for (;;) {
        Task* task = nullptr;
        {
            const std::lock_guard lock(queueMutex);
            if (!mayRunLocked()) {
                ++owedRunners;
                return;
            }
            const bool light = !lightQueue.empty() && (queue.empty() || lightInARow < kLightBurst);
            std::deque<Task*>& line = light ? lightQueue : queue;
            lightInARow = light && !queue.empty() ? lightInARow + 1 : 0;
            task = line.front();
            line.pop_front();
            ++atWork;
        }
        // A request left queued for this run's end runs on this thread.
        if (!runTask(task)) {
            return;
        }
    }
}

bool RequestScheduler::mayRunLocked() const
{
    // The heavy count is the cache's atomic, read without its lock.
    return atWork < threads || cache.getNumHeavyAtWork() >= threads;
}

void RequestScheduler::resumeOwed()
{
    int count = 0;
    {
        const std::lock_guard lock(queueMutex);
        if (!mayRunLocked()) {
            return;
        }
        count = std::exchange(owedRunners, 0);
    }
    for (int i = 0; i < count; ++i) {
        try {
            arena->enqueue([this] { runNext(); });
        } catch (...) {
            const std::lock_guard lock(queueMutex);
            owedRunners += count - i;
            return;
        }
    }
}

bool RequestScheduler::runTask(Task* task)
{
    {
        const std::lock_guard lock(setAsideMutex);
        setAside.erase(task);
    }
    const bool waits = task->run();
    // The run's end is counted before the task is handed on: the scheduler
    // may go as soon as its last task has finished. Where a request was left
    // queued for this end, one is pending still, so the scheduler stays.
    bool takesQueued = false;
    {
        const std::lock_guard lock(queueMutex);
        --atWork;
        if (owedRunners > 0) {
            --owedRunners;
            takesQueued = true;
        }
    }
    if (waits) {
        // Set aside: the cache's wake runs it again; its client is watched
        // meanwhile.
        try {
            const std::lock_guard lock(setAsideMutex);
            setAside.insert(task);
        } catch (...) {
            // Without the watch it still runs again once its room is booked.
        }
        arrive(task);
        return takesQueued;
    }
    delete task;
    if (onFinished) {
        onFinished();
    }
    return takesQueued;
}

void RequestScheduler::arrive(Task* task)
{
    // The wake may come before the run has ended: the request runs again
    // only once both have come, so no two threads ever run one request.
    if (task->arrivals.fetch_add(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    task->arrivals.store(0, std::memory_order_relaxed);
    task->room->rerun = true;
    try {
        enqueue(task);
    } catch (...) {
        NVLogHandle().error("could not run a request again after its wait for memory");
    }
}

void RequestScheduler::watchSetAside()
{
    {
        const std::lock_guard lock(setAsideMutex);
        for (Task* task : setAside) {
            const std::shared_ptr<ImageCache::RoomWait>& wait = task->room->wait;
            if (!wait) {
                continue;
            }
            switch (task->probeClient()) {
            case Client::Gone:
                // Its task runs once more to let the connection go.
                cache.cancelWait(wait, NVI_INTERRUPTED);
                break;
            case Client::Shut:
                cache.deferWait(wait);
                break;
            case Client::Open:
                break;
            }
        }
    }
    cache.pollWaits();
    // Requests left queued while "threads" were at work go where a thread
    // has come free meanwhile or every thread took heavy work (the kept one
    // is then theirs) without a request's end to resume them.
    resumeOwed();
}

std::size_t RequestScheduler::getNumQueued() const
{
    const std::lock_guard lock(queueMutex);
    return queue.size() + lightQueue.size();
}

std::size_t RequestScheduler::getNumSetAside() const
{
    const std::lock_guard lock(setAsideMutex);
    return setAside.size();
}

} // namespace Norvane
