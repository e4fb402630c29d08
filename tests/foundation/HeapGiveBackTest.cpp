#include "foundation/HeapGiveBack.h"
#include "foundation/HeapSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Norvane {
namespace {

constexpr std::int64_t kMiB = std::int64_t(1) << 20;

TEST(HeapGiveBack, ThresholdKeepsFreedMemoryWithinTheSlackOverMaxMemory)
{
    // maxmemory, threshold: an eighth of the limit, between 1 and 16 MiB.
    const struct {
        std::uint64_t maxMemory;
        std::int64_t threshold;
    } cases[] = {
        {0, kMiB},
        {4 * kMiB, kMiB},
        {64 * kMiB, 8 * kMiB},
        {256 * kMiB, 16 * kMiB},
        {std::uint64_t(1) << 30, 16 * kMiB},
        {UINT64_MAX, 16 * kMiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeapGiveBack::thresholdFor(c.maxMemory), c.threshold) << c.maxMemory;
    }
}

// What the give-back under test saw: the thread it ran on, and frees that
// other requests make while it runs.
std::thread::id giveBackThread;
HeapGiveBack* underTest = nullptr;
std::int64_t freedWhileGivingBack = 0;

void giveBackWhileOthersFree()
{
    giveBackThread = std::this_thread::get_id();
    const std::int64_t bytes = freedWhileGivingBack;
    freedWhileGivingBack = 0;
    underTest->noteFreed(bytes);
}

TEST(HeapGiveBack, GivesBackByAmountOnItsOwnThread)
{
    HeapGiveBack giveBack(&giveBackWhileOthersFree);
    underTest = &giveBack;
    giveBack.start(64 * kMiB);
    ASSERT_EQ(giveBack.threshold(), 8 * kMiB);

    // Below the threshold frees only count, however many.
    for (int i = 0; i < 7; ++i) {
        giveBack.noteFreed(kMiB);
    }
    giveBack.noteFreed(0);
    giveBack.noteFreed(-kMiB);
    EXPECT_EQ(giveBack.pending(), 7 * kMiB);
    EXPECT_EQ(giveBack.passes(), 0u);

    // The free that passes it wakes the give-back, which runs on its own
    // thread, not the one that freed, and takes off what it counted.
    giveBack.noteFreed(kMiB);
    giveBack.waitForPassAfter(0);
    EXPECT_NE(giveBackThread, std::this_thread::get_id());
    EXPECT_NE(giveBackThread, std::thread::id());
    EXPECT_EQ(giveBack.pending(), 0);

    // What is freed while it gives back stays counted and, past the
    // threshold again, is given back at once by another pass.
    freedWhileGivingBack = 20 * kMiB;
    giveBack.noteFreed(8 * kMiB);
    giveBack.waitForPassAfter(2);
    EXPECT_EQ(giveBack.passes(), 3u);
    EXPECT_EQ(giveBack.pending(), 0);

    // A smaller limit applies at once to what was counted before it.
    giveBack.noteFreed(2 * kMiB);
    giveBack.start(16 * kMiB);
    giveBack.waitForPassAfter(3);
    EXPECT_EQ(giveBack.pending(), 0);
    giveBack.stop();
    underTest = nullptr;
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

TEST(HeapSettings, BlocksFromAQuarterMiBOnGoBackAsTheyAreFreed)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    applyWorkerHeapSettings();
    // Such blocks freed last by a request would end in the free top of a
    // thread's arena, which the give-back does not reach (smaller ones wait
    // for it: see below).
    for (const std::size_t bytes : {std::size_t(256) * 1024, std::size_t(768) * 1024}) {
        std::int64_t beforeFree = 0;
        std::int64_t afterFree = 0;
        std::thread request([&] {
            Blocks blocks = touchedBlocks(bytes);
            beforeFree = residentBytes();
            for (int i = kBlocks - 1; i >= 0; --i) {
                std::free(blocks[i]);
            }
            afterFree = residentBytes();
        });
        request.join();
        const std::int64_t all = kBlocks * static_cast<std::int64_t>(bytes);
        ASSERT_GT(beforeFree, all);
        EXPECT_LT(afterFree, beforeFree - all / 2) << bytes << "-byte blocks stayed when freed";
    }
}

TEST(HeapSettings, ARequestsFreesReturnNoPagesUntilTheGiveBackDoes)
{
    if (environmentSetsTrimming()) {
        GTEST_SKIP() << "the environment sets the heap's thresholds";
    }
    applyWorkerHeapSettings();

    // On a thread of its own, as a request: blocks freed last to first run
    // into the top of the thread's arena, where the heap would trim them at
    // once unless told not to.
    std::int64_t beforeFree = 0;
    std::int64_t afterFree = 0;
    Blocks blocks{};
    Kept kept{};
    std::thread request([&] {
        blocks = touchedBlocks();
        beforeFree = residentBytes();
        kept = freeAllButFirstOfEachHeap(blocks);
        afterFree = residentBytes();
    });
    request.join();
    freeKept(blocks, kept);
    ASSERT_GT(beforeFree, kAllBlocks);
    EXPECT_GT(afterFree, beforeFree - kAllBlocks / 8) << "a free gave pages back to the system";

    // The give-back, woken by the amount freed, hands such memory back on its
    // own thread. Blocks below one still held lie in the arena's free lists.
    HeapGiveBack giveBack;
    giveBack.start(64 * kMiB);
    void* last = nullptr;
    std::thread other([&] {
        blocks = touchedBlocks();
        last = std::malloc(kBlockBytes);
        kept = freeAllButFirstOfEachHeap(blocks);
    });
    other.join();
    const std::int64_t freed = residentBytes();
    giveBack.noteFreed(kAllBlocks);
    giveBack.waitForPassAfter(0);
    EXPECT_LT(residentBytes(), freed - kAllBlocks / 2) << "the give-back returned nothing";
    giveBack.stop();
    freeKept(blocks, kept);
    std::free(last);
}

#endif

} // namespace
} // namespace Norvane
