#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Error.h"
#include "ImageCache.h"
#include "RequestScheduler.h"

namespace Norvane {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// What the tasks of a test did, and a gate that holds them at work.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> finished;
    std::vector<std::string> failures;
    // The runs that went past learning whether their wait was ended.
    std::vector<std::string> started;
    int atWork = 0;
    int maxAtWork = 0;
    bool open = false;

    void record(std::vector<std::string>& list, const std::string& name)
    {
        const std::lock_guard lock(mutex);
        list.push_back(name);
        changed.notify_all();
    }
    // Waits (bounded, to fail rather than hang) until the test holds.
    bool waitFor(const std::function<bool()>& holds)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), holds);
    }
    void openGate()
    {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A request that books `first`, asks for `more` mid-way, and holds its
// room at the gate while it works.
class TestTask : public RequestScheduler::Task {
public:
    TestTask(std::string name, ImageCache& cache, Board& board, std::uint64_t first, std::uint64_t more = 0,
             bool gated = true, bool light = false)
        : name(std::move(name)), cache(cache), board(board), first(first), more(more), gated(gated), light(light)
    {
    }

    bool isLight() const override { return light; }
    // Lets this task alone past the gate.
    void release()
    {
        const std::lock_guard lock(board.mutex);
        released = true;
        board.changed.notify_all();
    }

    bool run() override
    {
        try {
            getRoom().throwIfEnded();
            ++runs;
            board.record(board.started, name);
            ImageCache::WorkingMemory room = getRoom().book(cache, first);
            if (more != 0) {
                const std::uint64_t before = cache.getWorkingMemory();
                if (room.grow(more, nullptr) != NV_SUCCESS) {
                    if (!room.fellShort()) {
                        board.record(board.failures, name + ": refused");
                        return false;
                    }
                    getRoom().fellShort(room);
                }
                // A run after a wait has all it needs booked already.
                if (getRoom().isRerun() && cache.getWorkingMemory() != before) {
                    board.record(board.failures, name + ": booked more after its wait");
                }
            }
            if (gated) {
                std::unique_lock lock(board.mutex);
                board.maxAtWork = std::max(board.maxAtWork, ++board.atWork);
                board.changed.notify_all();
                // A run whose client may have gone looks, as its connection
                // watch does, whether to give way.
                bool givingWay = false;
                while (!board.changed.wait_for(lock, std::chrono::milliseconds(1),
                                               [this] { return board.open || released; })) {
                    if (mayGiveWay && getRoom().givesWay()) {
                        givingWay = true;
                        break;
                    }
                }
                --board.atWork;
                if (givingWay) {
                    lock.unlock();
                    board.record(board.started, name + " gives way");
                    room.release();
                    getRoom().giveWay();
                }
            }
        } catch (const RoomAwaited&) {
            return true;
        } catch (const Error& e) {
            board.record(board.finished, name + ": " + std::to_string(e.getCode()));
            return false;
        }
        board.record(board.finished, name);
        return false;
    }
    RequestScheduler::Client probeClient() override { return client.load(); }

    std::atomic<RequestScheduler::Client> client{RequestScheduler::Client::Open};
    std::atomic<int> runs{0};
    // Gives way while at the gate (its client has shut and cannot be probed).
    std::atomic<bool> mayGiveWay{false};

private:
    std::string name;
    ImageCache& cache;
    Board& board;
    std::uint64_t first;
    std::uint64_t more;
    bool gated;
    bool light;
    // Guarded by the board's mutex.
    bool released = false;
};

// Polls what no signal tells of (the scheduler's and the cache's counts).
bool eventually(const std::function<bool()>& holds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RequestSchedulerTest : public ::testing::Test {
protected:
    void start(int threads)
    {
        scheduler.setFinished([this] {
            const std::lock_guard lock(board.mutex);
            ++done;
            board.changed.notify_all();
        });
        scheduler.start(threads);
    }
    TestTask* submit(const std::string& name, std::uint64_t first, std::uint64_t more = 0, bool gated = true,
                     bool light = false)
    {
        auto* task = new TestTask(name, cache, board, first, more, gated, light);
        scheduler.submit(task);
        return task;
    }
    bool allDone(int count)
    {
        return board.waitFor([&] { return done == count; });
    }

    ImageCache cache{10, 64 * kMiB};
    Board board;
    RequestScheduler scheduler{cache};
    int done = 0;
};

// Heavy requests take every one of "threads" and never the thread kept
// beside them: requests needing little find it however many heavy ones
// come; the heavy ones beyond the threads wait without a thread and all are
// answered.
TEST_F(RequestSchedulerTest, HeavyRequestsLeaveAThreadToSmallOnes)
{
    start(3);
    for (int i = 0; i < 5; ++i) {
        submit("heavy" + std::to_string(i), 4 * kMiB);
    }
    ASSERT_TRUE(board.waitFor([&] { return board.atWork == 3; }));
    // A runner that came before the third was heavy left its request queued
    // for the keeper's look, which the test makes.
    ASSERT_TRUE(eventually([&] {
        scheduler.watchSetAside();
        return scheduler.getNumSetAside() == 2;
    }));
    EXPECT_EQ(cache.getNumHeavyAtWork(), 3);
    EXPECT_EQ(scheduler.getRunners(), 4);
    // A small request and a small tile's reply find the thread kept.
    submit("small", 64 * 1024, 0, false);
    submit("tiny", 1024, 0, false);
    ASSERT_TRUE(board.waitFor([&] { return board.finished.size() == 2; }));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"small", "tiny"}));
    board.openGate();
    ASSERT_TRUE(allDone(7));
    EXPECT_EQ(board.maxAtWork, 3);
    EXPECT_TRUE(board.failures.empty()) << testing::PrintToString(board.failures);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
    EXPECT_EQ(cache.getNumHeavyAtWork(), 0);
}

// The kept thread is for requests needing little beside heavy work only:
// requests needing little alone never run more than "threads" at once, and
// one left queued goes as soon as one at work ends.
TEST_F(RequestSchedulerTest, RequestsNeedingLittleRunNoMoreThanThreadsAtOnce)
{
    start(2);
    TestTask* first = submit("small0", 64 * 1024);
    submit("small1", 64 * 1024);
    ASSERT_TRUE(board.waitFor([&] { return board.atWork == 2; }));
    submit("small2", 64 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scheduler.watchSetAside();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(board.atWork, 2);
    EXPECT_EQ(scheduler.getNumQueued(), 1u);
    first->release();
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 3 && board.atWork == 2; }));
    EXPECT_EQ(scheduler.getNumQueued(), 0u);
    board.openGate();
    ASSERT_TRUE(allDone(3));
    EXPECT_EQ(board.maxAtWork, 2);
    EXPECT_TRUE(board.failures.empty()) << testing::PrintToString(board.failures);
}

// A run whose client may have gone gives its heavy room to the request of an
// open client waiting for it, and runs again, whole, once that one is done;
// it gives way to those that were there, never to those that come later
// (else a stream of them would starve it). The line keeps the order
// requests came in otherwise.
TEST_F(RequestSchedulerTest, ARunWhoseClientMayHaveGoneGivesWayToOpenClients)
{
    // One heavy request at work at once, with threads to spare.
    start(2);
    cache.setHeavyLimit(1);
    TestTask* shut = submit("shut", 4 * kMiB);
    ASSERT_TRUE(board.waitFor([&] { return board.atWork == 1; }));
    shut->client = RequestScheduler::Client::Shut;
    shut->mayGiveWay = true;
    // Beyond the one heavy request at work, "open" waits.
    TestTask* open = submit("open", 4 * kMiB);
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 4 && board.atWork == 1; }));
    EXPECT_EQ(board.started, (std::vector<std::string>{"shut", "open", "shut gives way", "open"}));
    EXPECT_EQ(cache.getNumWaiting(), 1);
    open->release();
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 5 && board.atWork == 1; }));
    // One that comes while the shut one runs again waits for it.
    submit("late", 4 * kMiB);
    ASSERT_TRUE(eventually([&] { return cache.getNumWaiting() == 1; }));
    EXPECT_FALSE(shut->getRoom().givesWay());
    board.openGate();
    ASSERT_TRUE(allDone(3));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"open", "shut", "late"}));
    EXPECT_EQ(std::count(board.started.begin(), board.started.end(), "shut"), 2);
    EXPECT_EQ(std::count(board.started.begin(), board.started.end(), "shut gives way"), 1);
    EXPECT_TRUE(board.failures.empty()) << testing::PrintToString(board.failures);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// A request whose room falls short mid-way gives back what it holds and is
// set aside for its whole need; its run after the wait has all of it booked
// before it starts and books nothing more. Its thread serves others
// meanwhile.
TEST_F(RequestSchedulerTest, ARequestShortOfRoomMidWayRunsAgainWithItsWholeNeed)
{
    start(1);
    ImageCache::WorkingMemory blocker = cache.reserveWorkingMemory(40 * kMiB, nullptr);
    TestTask* task = submit("short", kMiB, 30 * kMiB, false);
    ASSERT_TRUE(eventually([&] { return scheduler.getNumSetAside() == 1; }));
    EXPECT_EQ(cache.getWorkingMemory(), 40 * kMiB);
    EXPECT_EQ(cache.getNumWaiting(), 1);
    submit("small", 64 * 1024, 0, false);
    ASSERT_TRUE(board.waitFor([&] { return board.finished.size() == 1; }));
    EXPECT_EQ(board.finished, std::vector<std::string>{"small"});
    EXPECT_EQ(task->runs, 1);
    blocker.release();
    ASSERT_TRUE(allDone(2));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"small", "short"}));
    EXPECT_TRUE(board.failures.empty()) << testing::PrintToString(board.failures);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// Requests set aside are admitted in the order they came, except those
// whose clients have shut their sending side and cannot be probed: they go
// after the requests of open clients waiting when they were found so, and
// ahead of those that come later. A request whose client has gone leaves
// the line and runs once more, learning before anything else that its wait
// was ended.
TEST_F(RequestSchedulerTest, ClientsThatMayHaveGoneAreAdmittedLastAndGoneOnesLeave)
{
    start(1);
    ImageCache::WorkingMemory blocker = cache.reserveWorkingMemory(40 * kMiB, nullptr);
    std::vector<TestTask*> tasks;
    for (const char* name : {"shut", "open1", "gone", "open2"}) {
        tasks.push_back(submit(name, 30 * kMiB, 0, false));
    }
    ASSERT_TRUE(eventually([&] { return scheduler.getNumSetAside() == 4; }));
    tasks[0]->client = RequestScheduler::Client::Shut;
    tasks[2]->client = RequestScheduler::Client::Gone;
    scheduler.watchSetAside();
    ASSERT_TRUE(board.waitFor([&] { return board.finished.size() == 1; }));
    EXPECT_EQ(board.finished, std::vector<std::string>{"gone: 50031"});
    EXPECT_EQ(std::count(board.started.begin(), board.started.end(), "gone"), 1);
    // One that comes later waits behind the shut one.
    submit("open3", 30 * kMiB, 0, false);
    ASSERT_TRUE(eventually([&] { return cache.getNumWaiting() == 4; }));
    blocker.release();
    ASSERT_TRUE(allDone(5));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"gone: 50031", "open1", "open2", "shut", "open3"}));
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// A description queued goes ahead of the requests queued before it: at one
// thread it waits only for the request at work, not for every heavy one
// queued.
TEST_F(RequestSchedulerTest, LightRequestsWaitOnlyForTheRequestAtWork)
{
    start(1);
    TestTask* first = submit("heavy0", 4 * kMiB);
    ASSERT_TRUE(board.waitFor([&] { return board.atWork == 1; }));
    for (int i = 1; i <= 3; ++i) {
        submit("heavy" + std::to_string(i), 4 * kMiB);
    }
    submit("info1", 0, 0, false, true);
    submit("info2", 0, 0, false, true);
    first->release();
    // The next heavy one holds the thread at the gate: both descriptions
    // were answered before it.
    ASSERT_TRUE(board.waitFor([&] { return board.finished.size() == 3 && board.atWork == 1; }));
    EXPECT_EQ(board.finished, (std::vector<std::string>{"heavy0", "info1", "info2"}));
    board.openGate();
    ASSERT_TRUE(allDone(6));
    EXPECT_EQ(board.finished,
              (std::vector<std::string>{"heavy0", "info1", "info2", "heavy1", "heavy2", "heavy3"}));
}

// Light requests do not starve the others: after 16 in a row while another
// request was queued, that one goes.
TEST_F(RequestSchedulerTest, AStreamOfLightRequestsLetsOthersThrough)
{
    start(1);
    TestTask* first = submit("first", 64 * 1024);
    ASSERT_TRUE(board.waitFor([&] { return board.atWork == 1; }));
    submit("tile", 64 * 1024, 0, false);
    for (int i = 0; i < 20; ++i) {
        submit("info" + std::to_string(i), 0, 0, false, true);
    }
    first->release();
    ASSERT_TRUE(allDone(22));
    const auto tile = std::find(board.finished.begin(), board.finished.end(), "tile") - board.finished.begin();
    EXPECT_EQ(tile, 17) << testing::PrintToString(board.finished);
}

} // namespace
} // namespace Norvane
