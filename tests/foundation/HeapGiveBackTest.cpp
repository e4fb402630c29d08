#include "foundation/HeapGiveBack.h"
#include "foundation/HeapSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>

namespace Norvane {
namespace {

constexpr std::int64_t kMiB = std::int64_t(1) << 20;

// A heap the rule reads and trims: its resident figure, what a trim leaves
// and how long it takes on the heap's clock (ms), which only trims and the
// test move. Read and set across the give-back's thread and the test's.
struct FakeHeap {
    std::atomic<std::int64_t> resident{0};
    std::atomic<std::int64_t> afterTrim{0};
    std::atomic<int> trims{0};
    std::atomic<std::int64_t> now{0};
    std::atomic<std::int64_t> trimTakes{0};
    std::atomic<bool> tops{false};
    // The CPU time a trim takes on its thread's clock (ms), and that clock.
    std::atomic<std::int64_t> trimUses{0};
    std::atomic<std::int64_t> used{0};
    std::thread::id trimmedOn;

    void reset()
    {
        resident = 0;
        afterTrim = 0;
        trims = 0;
        now = 0;
        trimTakes = 0;
        tops = false;
        trimUses = 0;
        used = 0;
        trimmedOn = std::thread::id();
    }
};
FakeHeap fake;

HeapAccess fakeAccess()
{
    return HeapAccess{
        [] { return fake.resident.load(); },
        [] {
            fake.trimmedOn = std::this_thread::get_id();
            fake.resident = fake.afterTrim.load();
            fake.now += fake.trimTakes.load();
            fake.used += fake.trimUses.load();
            ++fake.trims;
        },
        [] { return fake.now.load(); },
        [](bool on) { fake.tops = on; },
    };
}

// The same heap with its trims' CPU time on a clock of their own.
HeapAccess fakeAccessWithCpu()
{
    HeapAccess access = fakeAccess();
    access.threadMillis = [] { return fake.used.load(); };
    return access;
}

TEST(HeapLine, GivesBackWhatLiesAboveTheLineOnlyWhenItLiesThere)
{
    fake.reset();
    fake.resident = 108 * kMiB;
    HeapLine line(fakeAccess());
    line.start(64 * kMiB);
    // The resident memory at the start + "maxmemory" + three quarters of
    // the slack; a step of an eighth of "maxmemory".
    ASSERT_EQ(line.line(), 196 * kMiB);
    ASSERT_EQ(line.step(), 8 * kMiB);

    // Resident and freed since the last look (MiB), what a trim would leave;
    // whether the look trims. Frees give back their arenas' tops from the
    // look that finds the process above the line to the one that finds it
    // on or below it.
    const struct {
        std::int64_t resident, freed, afterTrim;
        bool trims;
    } looks[] = {
        {186, 500, 0, false}, // below the line: nothing, however much was freed
        {196, 0, 0, false},   // on it
        {206, 0, 166, true},  // above: the trim takes it below
        {206, 0, 201, true},  // the trim leaves it above
        {204, 4, 0, false},   // in use: no trim until a step grows
        {209, 3, 200, true},  // (grown)
        {202, 5, 0, false},   // or, as the trim left it above, until four
        {202, 3, 0, false},   // steps are freed
        {202, 23, 0, false},
        {202, 1, 198, true},
        {191, 0, 0, false},   // below
        {200, 0, 197, true},  // above again: trims at once, and is left above
        {199, 8, 0, false},   // a step freed is not enough there
        {194, 0, 0, false},   // below
        {197, 0, 186, true},  // above again: trims at once
    };
    int trims = 0;
    for (const auto& l : looks) {
        fake.resident = l.resident * kMiB;
        fake.afterTrim = l.afterTrim * kMiB;
        EXPECT_EQ(line.look(l.freed * kMiB), l.trims) << l.resident;
        trims += l.trims ? 1 : 0;
        EXPECT_EQ(fake.trims, trims) << l.resident;
        EXPECT_EQ(fake.tops, l.resident > 196) << l.resident;
    }
    // Looks come often within two steps below the line, seldom further.
    EXPECT_TRUE(line.near());
    fake.resident = 181 * kMiB;
    line.look(0);
    EXPECT_TRUE(line.near());
    fake.resident = 180 * kMiB;
    line.look(0);
    EXPECT_FALSE(line.near());

    // A quiet process gives back what it freed since the last trim, once
    // that reached a step.
    fake.resident = 100 * kMiB;
    EXPECT_FALSE(line.look(5 * kMiB));
    EXPECT_FALSE(line.quiet());
    EXPECT_FALSE(line.look(3 * kMiB));
    EXPECT_TRUE(line.quiet());
    EXPECT_EQ(fake.trims, trims + 1);
    EXPECT_FALSE(line.quiet());

    // The line drawn again (as the give-back stops): frees keep their tops.
    fake.resident = 200 * kMiB;
    line.look(0);
    ASSERT_TRUE(fake.tops);
    // An unknown resident figure never trims.
    fake.resident = -1;
    line.start(64 * kMiB);
    EXPECT_FALSE(fake.tops);
    EXPECT_FALSE(line.look(100 * kMiB));
}

// Looks at the fake heap in turn: when the look comes (ms), resident and
// freed since the last look (MiB); whether it trims.
struct TimedLook {
    std::int64_t at, resident, freed;
    bool trims;
};

void expectLooks(HeapLine& line, std::initializer_list<TimedLook> looks)
{
    int trims = fake.trims;
    for (const auto& l : looks) {
        fake.now = l.at;
        fake.resident = l.resident * kMiB;
        EXPECT_EQ(line.look(l.freed * kMiB), l.trims) << l.at;
        trims += l.trims ? 1 : 0;
        EXPECT_EQ(fake.trims, trims) << l.at;
    }
}

TEST(HeapLine, AboveTheLineATrimWaitsEightTimesAsLongAsTheLastTook)
{
    fake.reset();
    fake.resident = 108 * kMiB;
    fake.trimTakes = 50;
    HeapLine line(fakeAccess());
    line.start(64 * kMiB);
    ASSERT_EQ(HeapLine::kTrimCostShare, 8);

    // Each trim takes 50 ms and leaves 150 MiB; without a clock of the
    // thread's CPU time the wait is by the clock.
    fake.afterTrim = 150 * kMiB;
    expectLooks(line, {
        {0, 210, 0, true},      // above the line: trims at once (until 50)
        {100, 210, 100, false}, // grown and freed, but within 8 x 50 ms
        {449, 230, 100, false},
        {450, 230, 0, true},    // 400 ms after the trim ended
        {600, 180, 100, false}, // below the line: nothing to give back
        {900, 210, 0, true},    // above again, and the wait is over
    });

    // A quiet process gives back what it freed at once, whatever the last
    // trim took: no request waits on it.
    fake.now = 960;
    fake.resident = 210 * kMiB;
    EXPECT_FALSE(line.look(20 * kMiB));
    EXPECT_TRUE(line.quiet());
}

TEST(HeapLine, AboveTheLineATrimWaitsEightTimesTheLastOnesCpuTimeAndAnAskItsTimeOnTheClock)
{
    // Each trim takes 50 ms on the clock, mostly waiting for a core, and
    // 10 ms of its thread's time; it leaves 150 MiB (the line is at 196).
    fake.reset();
    fake.resident = 108 * kMiB;
    fake.trimTakes = 50;
    fake.trimUses = 10;
    HeapLine line(fakeAccessWithCpu());
    line.start(64 * kMiB);
    fake.afterTrim = 150 * kMiB;
    expectLooks(line, {
        {0, 210, 0, true},     // until 50
        {129, 230, 100, false}, // within 8 x 10 ms after it
        {130, 230, 0, true},    // until 180
        {259, 230, 100, false},
        {260, 230, 0, true},    // until 310
    });
    // An ask waits 8 x 50 ms after the last trim ended.
    fake.now = 709;
    EXPECT_FALSE(line.asked());
    fake.now = 710;
    EXPECT_TRUE(line.asked());
}

TEST(HeapLine, AnAskTrimsBelowTheLineOnceTheWaitAfterTheLastTrimIsOver)
{
    fake.reset();
    fake.resident = 108 * kMiB;
    fake.trimTakes = 50;
    HeapLine line(fakeAccess());
    line.start(64 * kMiB);
    // Far below the line, nothing freed: a look leaves it, an ask trims.
    fake.resident = 150 * kMiB;
    fake.afterTrim = 110 * kMiB;
    EXPECT_FALSE(line.look(0));
    EXPECT_TRUE(line.asked());
    EXPECT_EQ(fake.trims, 1);
    EXPECT_EQ(fake.resident, 110 * kMiB);
    // The trim took 50 ms: asks within eight times that wait (and are
    // taken by the give-back's thread once it is over).
    fake.now = 449;
    EXPECT_FALSE(line.asked());
    fake.now = 450;
    EXPECT_TRUE(line.asked());
    EXPECT_EQ(fake.trims, 2);
}

TEST(HeapGiveBack, AnAskTrimsOnItsThreadEvenWhenPutOffByTheLastTrim)
{
    fake.reset();
    fake.resident = 100 * kMiB;
    fake.trimTakes = 50;
    HeapGiveBack giveBack(fakeAccess());
    giveBack.start(64 * kMiB);
    // Below the line with nothing freed: only the ask trims, on the thread.
    fake.resident = 150 * kMiB;
    fake.afterTrim = 120 * kMiB;
    giveBack.askTrim();
    const std::uint64_t first = giveBack.waitForPassAfter(0);
    EXPECT_NE(fake.trimmedOn, std::this_thread::get_id());
    EXPECT_EQ(fake.resident, 120 * kMiB);
    // The next ask comes within the wait that trim set (the fake clock
    // stands still): it stays asked until the clock passes the wait.
    fake.resident = 150 * kMiB;
    giveBack.askTrim();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(giveBack.passes(), first);
    fake.now = 1000;
    EXPECT_GT(giveBack.waitForPassAfter(first), first);
    EXPECT_EQ(fake.resident, 120 * kMiB);
    giveBack.stop();
}

TEST(HeapLine, StepIsAnEighthOfMaxMemoryBetweenOneAndSixteenMiB)
{
    const struct {
        std::uint64_t maxMemory;
        std::int64_t step;
    } cases[] = {
        {0, kMiB},
        {4 * kMiB, kMiB},
        {64 * kMiB, 8 * kMiB},
        {256 * kMiB, 16 * kMiB},
        {UINT64_MAX, 16 * kMiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeapLine::stepFor(c.maxMemory), c.step) << c.maxMemory;
        EXPECT_EQ(HeapLine::marginFor(c.maxMemory), 24 * kMiB) << c.maxMemory;
    }
    // A line from the largest "maxmemory" does not overflow.
    fake.reset();
    fake.resident = 100 * kMiB;
    HeapLine line(fakeAccess());
    line.start(UINT64_MAX);
    EXPECT_GT(line.line(), INT64_MAX / 8);
    fake.resident = INT64_MAX / 16;
    EXPECT_FALSE(line.look(0));
}

TEST(HeapGiveBack, LooksOnItsOwnThreadOnceWokenByFrees)
{
    fake.reset();
    fake.resident = 100 * kMiB;
    HeapGiveBack giveBack(fakeAccess());
    giveBack.start(64 * kMiB);
    // Above the line: the thread trims it back, on its own thread.
    fake.afterTrim = 120 * kMiB;
    fake.resident = 200 * kMiB;
    giveBack.noteFreed(kMiB);
    giveBack.waitForPassAfter(0);
    EXPECT_NE(fake.trimmedOn, std::this_thread::get_id());
    EXPECT_NE(fake.trimmedOn, std::thread::id());
    giveBack.stop();
    giveBack.stop();
}

TEST(HeapGiveBack, AFreeWakesTheThreadAsleepInAQuietProcess)
{
    // Below the line nothing is freed: after half a second of quiet looks the
    // thread sleeps until a free wakes it. A wake it missed would leave the
    // process above its line for good (the test would hang).
    fake.reset();
    fake.resident = 100 * kMiB;
    HeapGiveBack giveBack(fakeAccess());
    giveBack.start(64 * kMiB);
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const std::uint64_t seen = giveBack.passes();
        fake.afterTrim = 100 * kMiB;
        fake.resident = 300 * kMiB;
        giveBack.noteFreed(1);
        EXPECT_GT(giveBack.waitForPassAfter(seen), seen);
        EXPECT_EQ(fake.resident, 100 * kMiB);
    }
    // Stopping wakes it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    giveBack.stop();
    // And a start after a stop runs it again.
    giveBack.start(64 * kMiB);
    const std::uint64_t seen = giveBack.passes();
    fake.resident = 300 * kMiB;
    giveBack.noteFreed(1);
    EXPECT_GT(giveBack.waitForPassAfter(seen), seen);
}

TEST(HeapSettings, TheEnvironmentNamesItsOwnSettings)
{
    const struct {
        const char* tunables;
        bool names;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"glibc.malloc.trim_threshold=65536", true},
        {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=0", true},
        {"glibc.malloc.trim_threshold_x=1", false},
        {"glibc.malloc.trim_threshold", false},
        {"x.glibc.malloc.trim_threshold=1", false},
        {"glibc.malloc.mmap_threshold=1:", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunablesName(c.tunables, "glibc.malloc.trim_threshold"), c.names)
            << (c.tunables ? c.tunables : "(none)");
    }
}

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)

// Resident bytes of this process, read without the heap.
std::int64_t residentBytes()
{
    char text[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long pages = 0;
    long resident = 0;
    if (got <= 0 || std::sscanf(text, "%ld %ld", &pages, &resident) != 2) {
        return -1;
    }
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// 30 MiB in blocks below the mapping threshold, as a request's tile state.
// Held in arrays: a block the test itself allocated between them and the
// end of the heap would keep them from it.
constexpr int kBlocks = 160;
constexpr std::size_t kBlockBytes = 192 * 1024;
constexpr std::int64_t kAllBlocks = kBlocks * static_cast<std::int64_t>(kBlockBytes);
using Blocks = std::array<void*, kBlocks>;
using Kept = std::array<bool, kBlocks>;

Blocks touchedBlocks(std::size_t bytes = kBlockBytes)
{
    Blocks blocks{};
    for (void*& block : blocks) {
        block = std::malloc(bytes);
        if (block) {
            std::memset(block, 1, bytes);
        }
    }
    return blocks;
}

// Frees every block, last to first, but the first in each 64 MiB span, and
// says which it kept: a heap of a thread's arena (64 MiB, aligned to its
// size) that is wholly free is unmapped whatever the thresholds, and would
// have a free return pages however the heap is set.
Kept freeAllButFirstOfEachHeap(const Blocks& blocks)
{
    Kept kept{};
    for (int i = 0; i < kBlocks; ++i) {
        const auto span = [&](int b) { return reinterpret_cast<std::uintptr_t>(blocks[b]) >> 26; };
        kept[i] = true;
        for (int j = 0; j < i && kept[i]; ++j) {
            kept[i] = span(j) != span(i);
        }
    }
    for (int i = kBlocks - 1; i >= 0; --i) {
        if (!kept[i]) {
            std::free(blocks[i]);
        }
    }
    return kept;
}

void freeKept(const Blocks& blocks, const Kept& kept)
{
    for (int i = 0; i < kBlocks; ++i) {
        if (kept[i]) {
            std::free(blocks[i]);
        }
    }
}

bool environmentSetsTrimming()
{
    return environmentSetsHeap("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold") ||
           environmentSetsHeap("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold") ||
           environmentSetsHeap("MALLOC_TOP_PAD_", "glibc.malloc.top_pad");
}

void blocksFromOneMiBGoBack()
{
    applyWorkerHeapSettings();
    for (const std::size_t bytes : {std::size_t(1) << 20, std::size_t(3) << 20}) {
        std::int64_t beforeFree = 0;
        std::int64_t afterFree = 0;
        std::thread request([&] {
            std::array<void*, 32> blocks{};
            for (void*& block : blocks) {
                block = std::malloc(bytes);
                if (block) {
                    std::memset(block, 1, bytes);
                }
            }
            beforeFree = residentBytes();
            for (void* block : blocks) {
                std::free(block);
            }
            afterFree = residentBytes();
        });
        request.join();
        const std::int64_t all = 32 * static_cast<std::int64_t>(bytes);
        ASSERT_GT(beforeFree, all);
        EXPECT_LT(afterFree, beforeFree - all / 2) << bytes << "-byte blocks stayed when freed";
    }
}

void trimsAboveTheLine()
{
    applyWorkerHeapSettings();
    // The line at what is resident now + 24 MiB: the 30 MiB freed below
    // (kept in the arena's free lists by a block still held after them)
    // lie above it.
    HeapGiveBack giveBack;
    giveBack.start(0);
    Blocks blocks{};
    Kept kept{};
    void* last = nullptr;
    std::int64_t held = 0;
    std::thread other([&] {
        blocks = touchedBlocks();
        last = std::malloc(kBlockBytes);
        held = residentBytes();
        kept = freeAllButFirstOfEachHeap(blocks);
    });
    other.join();
    // A look may trim while the blocks are held or as they are freed; one
    // after the frees have been counted gives them back.
    const std::uint64_t seen = giveBack.passes();
    giveBack.noteFreed(kAllBlocks);
    giveBack.waitForPassAfter(seen);
    EXPECT_LT(residentBytes(), held - kAllBlocks / 2) << "the give-back returned nothing";
    giveBack.stop();
    freeKept(blocks, kept);
    std::free(last);
}

// On a thread of its own, as a request: touches the blocks, runs `between`
// while all are held, then frees them last to first, so that they run into
// the top of the thread's arena, which only a free gives back. The resident
// bytes before and after the frees.
template <typename Between>
std::pair<std::int64_t, std::int64_t> freedIntoAnArenasTop(Blocks& blocks, Kept& kept, Between between)
{
    std::int64_t beforeFree = 0;
    std::int64_t afterFree = 0;
    std::thread request([&] {
        blocks = touchedBlocks();
        beforeFree = residentBytes();
        between();
        kept = freeAllButFirstOfEachHeap(blocks);
        afterFree = residentBytes();
    });
    request.join();
    return {beforeFree, afterFree};
}

void givesBackTopsAboveTheLine()
{
    applyWorkerHeapSettings();
    // The line at what is resident now + 24 MiB: the 30 MiB of blocks below
    // pass it.
    HeapGiveBack giveBack;
    giveBack.start(0);
    Blocks blocks{};
    Kept kept{};
    const auto [held, afterFree] = freedIntoAnArenasTop(blocks, kept, [&] {
        // A trim after a look above the line: frees give back their tops
        // from that look on. The trim itself does not reach the blocks, all
        // still held.
        const std::uint64_t seen = giveBack.passes();
        giveBack.noteFreed(kAllBlocks);
        giveBack.waitForPassAfter(seen);
    });
    EXPECT_LT(afterFree, held - kAllBlocks / 2) << "the arena's top stayed above the line";
    giveBack.stop();
    freeKept(blocks, kept);
}

// Runs `test` in a process of its own, whose heap the tests before it have
// not shaped: a block is mapped on its own only where its arena's free top
// cannot hold it.
template <typename Test>
void inAFreshProcess(Test test)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HeapSettings, BlocksFromOneMiBOnGoBackAsTheyAreFreed)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    inAFreshProcess(blocksFromOneMiBGoBack);
}

TEST(HeapGiveBack, TrimsTheHeapWhenTheProcessPassesItsLine)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    inAFreshProcess(trimsAboveTheLine);
}

TEST(HeapGiveBack, AboveTheLineFreesGiveBackTheirArenasTop)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    inAFreshProcess(givesBackTopsAboveTheLine);
}

TEST(HeapSettings, ARequestsFreesKeepTheirArenasTop)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    applyWorkerHeapSettings();

    // Below any line a free keeps its arena's top.
    Blocks blocks{};
    Kept kept{};
    const auto [beforeFree, afterFree] = freedIntoAnArenasTop(blocks, kept, [] {});
    freeKept(blocks, kept);
    EXPECT_GT(beforeFree, kAllBlocks);
    EXPECT_LT(beforeFree - afterFree, kAllBlocks / 8) << "a free gave pages back to the system";
}

#endif

} // namespace
} // namespace Norvane
