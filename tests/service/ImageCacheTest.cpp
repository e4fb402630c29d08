#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CapturingLogWriter.h"
#include "foundation/Error.h"
#include "foundation/HeapGiveBack.h"
#include "foundation/StatusData.h"
#include "GradientTestReader.h"
#include "ImageCache.h"
#include "ParameterBag.h"
#include "RequestScheduler.h"
#include "PipelineParams.h"
#include "StatsService.h"
#include "jpeg2000/ClosedTileBudget.h"
#include "geometry/NVIMultiResFilter.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/JPCReader.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIScene.h"
#include "pipeline/RequestInterruptScope.h"
#include "pipeline/NVISceneBuffer.h"
#include "WorkerFormatTable.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "ScopedTestState.h"
#include "TestPipeline.h"
#include "foundation/URI.h"

namespace Norvane {
namespace {

using test::CapturingLogWriter;
using test::GradientReaderStats;
using test::GradientSpec;
using test::TempDirectory;

constexpr std::uint64_t kCopyMemory = 524288;

// Sets the file's last-write time to whole seconds since 1970.
void setFileTime(const std::string& path, std::int64_t seconds)
{
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ImageCacheTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(GradientReaderStats::live, liveBefore) << "a reader leaked"; }

    // A gradient file with a fixed last-write time.
    std::string write(const std::string& name, const GradientSpec& spec = {}, std::int64_t time = 1000000)
    {
        const std::string path = folder / name;
        EXPECT_TRUE(test::writeGradientFile(path, spec));
        setFileTime(path, time);
        return path;
    }

    static URI locationOf(const std::string& path) { return URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)); }
    static std::string keyOf(const std::string& path) { return locationOf(path).toString(); }

    Error failure(ImageCache& cache, const URI& location, bool busy = true, bool create = true)
    {
        ImageStageRef ref;
        try {
            cache.getImageReader(ref, location, busy, create);
        } catch (const Error& error) {
            EXPECT_EQ(ref.stage, nullptr);
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return NV_ERROR(0);
    }

    static void expectEmpty(const ImageCache& cache)
    {
        EXPECT_EQ(cache.getNumReaders(), 0);
        EXPECT_EQ(cache.getUsedMemory(), 0u);
    }

    std::int32_t liveBefore = GradientReaderStats::live;
    test::ScopedGradientReader registered;
    TempDirectory folder;
    CapturingLogWriter log;
};

TEST_F(ImageCacheTest, TheFileTimeIsReadBeforeAnyReaderIsOpened)
{
    ImageCache cache(10, 1 << 30);
    const std::string missing = folder / "missing.nvgrad";
    const std::int32_t opened = GradientReaderStats::opened;
    const Error error = failure(cache, locationOf(missing));
    EXPECT_EQ(error.getCode(), 3035);
    EXPECT_EQ(std::string(error.what()), "could not get file stats of '" + missing + "': no such file or directory");
    EXPECT_EQ(GradientReaderStats::opened, opened);
    // The copy chosen for the request is not left behind.
    expectEmpty(cache);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(missing)), -1);

    // A request that does not cache fails as opening does.
    const Error uncached = failure(cache, locationOf(missing), true, false);
    EXPECT_EQ(uncached.getCode(), 3035);
    EXPECT_EQ(std::string(uncached.what()), "could not open '" + missing + "': no such file or directory");

    const Error protocol = failure(cache, URI("http://example.com/a.nvgrad"));
    EXPECT_EQ(protocol.getCode(), NV_BAD_PARAMETER);
    EXPECT_STREQ(protocol.what(), "unsupported url protocol");
    expectEmpty(cache);
}

TEST_F(ImageCacheTest, BusyRequestsGetCopiesOfTheirOwnAndLookingRequestsShare)
{
    ImageCache cache(10, 1 << 30);
    const std::string path = write("a.nvgrad");
    const std::string key = keyOf(path);
    {
        ImageStageRef first;
        ImageStageRef second;
        cache.getImageReader(first, locationOf(path), true, true);
        cache.getImageReader(second, locationOf(path), true, true);
        ASSERT_NE(first.stage, nullptr);
        ASSERT_NE(second.stage, nullptr);
        const NVIImageStage* copy0 = first.stage->getPreviousStage();
        EXPECT_NE(copy0, nullptr);
        EXPECT_NE(copy0, second.stage->getPreviousStage());
        EXPECT_EQ(first.readerMemory, 0u);  // the record's memory fields are left alone

        // A request that only looks shares copy 0 although it is busy.
        ImageStageRef looking;
        cache.getImageReader(looking, locationOf(path), false, true);
        EXPECT_EQ(looking.stage, copy0);
        EXPECT_EQ(cache.getNumImageReaders(key), 2);
    }
    const std::vector<std::string> expected = {
        "creating cached image '" + key + "'",
        "creating cached image reader '" + key + "' (copy = 0)",
        "opening '" + key + "' ...",
        "opened '" + key + "' ... done",
        "'" + key + "' using 524288 bytes (delta 524288)",
        "creating cached image reader '" + key + "' (copy = 1)",
        "opening '" + key + "' ...",
        "opened '" + key + "' ... done",
        "'" + key + "' using 524288 bytes (delta 524288)",  // per copy, with the image's share
        "reusing cached image reader '" + key + "' (copy = 0)",
    };
    EXPECT_EQ(log.lines(), expected);

    // Both copies are idle again: a later request reuses copy 0, unopened.
    log.clear();
    const std::int32_t opened = GradientReaderStats::opened;
    ImageStageRef third;
    cache.getImageReader(third, locationOf(path), true, true);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"reusing cached image reader '" + key + "' (copy = 0)"});
    EXPECT_EQ(GradientReaderStats::opened, opened);
    EXPECT_EQ(cache.getNumReaders(), 2);
    EXPECT_EQ(cache.getUsedMemory(), 2 * kCopyMemory);
}

TEST_F(ImageCacheTest, ABusyMarkerReadsAsItsReaderAndModifiesNothing)
{
    ImageCache cache(10, 1 << 30);
    GradientSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.bands = 4;
    spec.sixteenBits = true;
    spec.minMagnification = 0.25;
    const std::string path = write("a.nvgrad", spec);
    ImageStageRef ref;
    cache.getImageReader(ref, locationOf(path), true, true);
    ASSERT_NE(ref.stage, nullptr);
    EXPECT_EQ(ref.stage->getWidth(), 40u);
    EXPECT_EQ(ref.stage->getNumBands(), 4u);
    EXPECT_EQ(ref.stage->getModifications(NVIScene(0, 0, 40, 30, 1.0)), NVI_MOD_LOSSLESS);
    EXPECT_EQ(ref.stage->getModifications(NVIScene(0, 0, 10, 30, 1.0)), NVI_MOD_CROPPED);

    const NVIScene scene(2, 1, 8, 6, 0.5);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*ref.stage, scene, buffer), NV_SUCCESS);
    for (std::uint32_t row = 0; row < 6; ++row) {
        for (std::uint32_t col = 0; col < 8; ++col) {
            for (std::uint16_t band = 0; band < 4; ++band) {
                ASSERT_EQ(test::sampleAt(*buffer, col, row, band),
                          test::gradientValue(spec, (2 + col) * 2, (1 + row) * 2, band))
                    << col << "," << row << " band " << band;
            }
        }
    }
}

TEST_F(ImageCacheTest, ACopyIsReopenedWhenItsFileIsNewer)
{
    ImageCache cache(10, 1 << 30);
    const std::string path = write("a.nvgrad");
    const std::string key = keyOf(path);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(path), true, true);
    const std::int32_t opened = GradientReaderStats::opened;

    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(path), true, true);
    EXPECT_EQ(GradientReaderStats::opened, opened);  // same time: not reopened
    EXPECT_FALSE(log.contains("reopening '" + key + "'"));

    GradientSpec bigger;
    bigger.readerMemory = 1000000;
    bigger.imageMemory = 50;
    write("a.nvgrad", bigger, 1000001);
    ImageStageRef ref;
    cache.getImageReader(ref, locationOf(path), false, true);
    EXPECT_EQ(GradientReaderStats::opened, opened + 1);
    EXPECT_TRUE(log.contains("reopening '" + key + "'"));
    EXPECT_TRUE(log.contains("'" + key + "' using 1000050 bytes (delta 475762)"));
    EXPECT_EQ(cache.getUsedMemory(), 1000050u);

    // A smaller estimate lowers the booked memory; the image memory keeps
    // its largest value.
    write("a.nvgrad", {}, 1000002);
    cache.getImageReader(ref, locationOf(path), false, true);
    EXPECT_TRUE(log.contains("'" + key + "' using 524338 bytes (delta -475712)"));
    EXPECT_EQ(cache.getUsedMemory(), 524338u);
}

// A copy serves the file it was opened from: a file replaced by an older
// one, or by one of another size within the same second, is opened anew.
TEST_F(ImageCacheTest, ACopyIsReopenedWhenItsFileIsReplaced)
{
    struct Case {
        const char* what;
        std::uint32_t width;  // the file's size follows the digits of its width
        std::int64_t time;
        bool reopened;
    };
    const Case cases[] = {
        {"untouched", 64, 1000000, false},
        {"older file", 80, 999000, true},
        {"other size, same second", 1280, 999000, true},
        {"same again", 1280, 999000, false},
        {"newer file", 2560, 999001, true},
    };
    ImageCache cache(10, 1 << 30);
    const std::string path = write("a.nvgrad");
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(path), true, true);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GradientSpec spec;
        spec.width = c.width;
        write("a.nvgrad", spec, c.time);
        const std::int32_t opened = GradientReaderStats::opened;
        for (const bool busy : {true, false}) {
            ImageStageRef ref;
            cache.getImageReader(ref, locationOf(path), busy, true);
            EXPECT_EQ(ref.stage->getWidth(), c.width);
        }
        EXPECT_EQ(GradientReaderStats::opened, opened + (c.reopened ? 1 : 0));
    }
    EXPECT_EQ(cache.getNumReaders(), 1);
}

// Requests that only look share one copy; when several open or reopen it at
// once, one stage is kept and booked, and the others are discarded.
TEST_F(ImageCacheTest, RequestsOpeningASharedCopyTogetherKeepOneStage)
{
    ImageCache cache(10, 1 << 30);
    GradientSpec slow;
    slow.delayMs = 100;
    const std::string path = write("slow.nvgrad", slow);
    for (const std::int64_t time : {1000000, 1000001}) {  // first opening, then reopening
        write("slow.nvgrad", slow, time);
        ImageStageRef refs[4];
        std::vector<std::thread> threads;
        for (ImageStageRef& ref : refs) {
            threads.emplace_back([&] { cache.getImageReader(ref, locationOf(path), false, true); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const ImageStageRef& ref : refs) {
            EXPECT_EQ(ref.stage, refs[0].stage);
        }
        EXPECT_EQ(GradientReaderStats::live, liveBefore + 1);
        EXPECT_EQ(cache.getNumReaders(), 1);
        EXPECT_EQ(cache.getUsedMemory(), kCopyMemory);
    }
}

TEST_F(ImageCacheTest, EvictionTakesIdleCopiesLeastRecentFirst)
{
    ImageCache cache(1, 1 << 30);
    const std::string a = write("a.nvgrad");
    const std::string b = write("b.nvgrad");
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(a), true, true);
    {
        ImageStageRef holdB;
        cache.getImageReader(holdB, locationOf(b), true, true);
        EXPECT_TRUE(log.contains("removing cached image reader '" + keyOf(a) + "' (opened image limit)"));
        EXPECT_TRUE(log.contains("removing cached image '" + keyOf(a) + "' (memory: 0+0)"));
        EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), -1);
        EXPECT_EQ(cache.getNumReaders(), 1);
        EXPECT_EQ(cache.getUsedMemory(), kCopyMemory);

        // B is busy: above the limit it stays.
        ImageStageRef holdA;
        cache.getImageReader(holdA, locationOf(a), true, true);
        EXPECT_EQ(cache.getNumReaders(), 2);
        EXPECT_EQ(cache.getNumImageReaders(keyOf(b)), 1);
    }
    // Both idle now; the next trim leaves only the most recent.
    log.clear();
    cache.setLimits(1, 1 << 30);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "removing cached image reader '" + keyOf(b) + "' (opened image limit)",
                               "removing cached image '" + keyOf(b) + "' (memory: 524288+0)"}));
    EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), 1);

    // The most recent copy stays even when it alone exceeds the memory limit.
    cache.setLimits(10, 1);
    EXPECT_EQ(cache.getNumReaders(), 1);
    EXPECT_EQ(cache.getUsedMemory(), kCopyMemory);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(b), true, true);
    EXPECT_TRUE(log.contains("removing cached image reader '" + keyOf(a) + "' (memory limit 0+524288)"));
    EXPECT_EQ(cache.getNumReaders(), 1);
}

// Requests on images of their own, more than the limit has room for: the
// copies of requests at work cannot be evicted. A request that needs a new
// copy while as many copies as the floor are held busy and its copy would
// not fit is set aside, holding no thread, until one at work gives its copy
// back; its copy then opens on the booked room, so two set aside do not
// both take one copy's room. Below the floor (the cores would idle) the
// copies open at once past the limit.
TEST_F(ImageCacheTest, ARequestNeedingANewCopyIsSetAsideWhileCopiesAtWorkFillTheLimit)
{
    struct CopyTask : RequestScheduler::Task {
        CopyTask(ImageCache& cache, URI location, std::shared_future<void> leave, std::atomic<int>& in)
            : cache(cache), location(std::move(location)), leave(std::move(leave)), in(in)
        {
        }
        bool run() override
        {
            try {
                getRoom().throwIfEnded();
                ImageStageRef ref;
                cache.getImageReader(ref, location, true, true, nullptr, &getRoom());
                ++in;
                leave.wait();
            } catch (const RoomAwaited&) {
                return true;
            } catch (const Error& e) {
                ADD_FAILURE() << e.what();
            }
            return false;
        }
        RequestScheduler::Client probeClient() override { return RequestScheduler::Client::Open; }
        ImageCache& cache;
        URI location;
        std::shared_future<void> leave;
        std::atomic<int>& in;
    };
    struct Case {
        const char* name;
        std::int32_t floor;
        bool waits;
    };
    for (const Case& c : {Case{"set aside", 1, true}, Case{"fewer held than the floor", 4, false}}) {
        SCOPED_TRACE(c.name);
        ImageCache cache(10, 2 * kCopyMemory);
        cache.setCopyRoomFloor(c.floor);
        const std::vector<std::string> paths = {write("a.nvgrad"), write("b.nvgrad"), write("c.nvgrad"),
                                                write("d.nvgrad")};
        auto held = std::make_unique<std::vector<ImageStageRef>>(2);
        cache.getImageReader((*held)[0], locationOf(paths[0]), true, true);
        cache.getImageReader((*held)[1], locationOf(paths[1]), true, true);
        const std::int32_t opened = GradientReaderStats::opened;

        std::atomic<int> in{0};
        std::promise<void> done;
        const std::shared_future<void> leave = done.get_future().share();
        std::atomic<int> finished{0};
        RequestScheduler scheduler(cache);
        scheduler.setFinished([&] { ++finished; });
        scheduler.start(4);
        scheduler.submit(new CopyTask(cache, locationOf(paths[2]), leave, in));
        scheduler.submit(new CopyTask(cache, locationOf(paths[3]), leave, in));
        const auto until = [](const std::function<bool()>& holds) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!holds() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return holds();
        };
        if (c.waits) {
            ASSERT_TRUE(until([&] { return scheduler.getNumSetAside() == 2; }));
            EXPECT_EQ(in, 0);
            EXPECT_EQ(GradientReaderStats::opened, opened);
            // One copy given back makes room for one of them, not both.
            (*held)[0] = ImageStageRef();
            ASSERT_TRUE(until([&] { return in == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(in, 1);
            EXPECT_EQ(scheduler.getNumSetAside(), 1u);
            EXPECT_EQ(cache.getNumReaders(), 2);
            EXPECT_EQ(cache.getUsedMemory(), 2 * kCopyMemory);
            EXPECT_EQ(cache.getWorkingMemory(), 0u);
            (*held)[1] = ImageStageRef();
        }
        ASSERT_TRUE(until([&] { return in == 2; }));
        EXPECT_EQ(GradientReaderStats::opened, opened + 2);
        EXPECT_EQ(cache.getUsedMemory(), (c.waits ? 2 : 4) * kCopyMemory);
        EXPECT_EQ(cache.getNumBusyCopies(), c.waits ? 2 : 4);
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
        done.set_value();
        ASSERT_TRUE(until([&] { return finished == 2; }));
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
        held.reset();
        EXPECT_EQ(cache.getNumBusyCopies(), 0);
    }
}

TEST_F(ImageCacheTest, TheCacheDumpIsWrittenAtTheDeepestDebugLevel)
{
    ImageCache cache(10, 1 << 30);
    const std::string a = write("a.nvgrad", {}, 1234);
    const std::string b = write("b.nvgrad", {}, 1234);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(a), true, true);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(b), true, true);
    log.setLevel(NV_LOG_DEBUG3);
    log.clear();
    cache.setLimits(1, 1 << 30);
    const std::vector<std::string> expected = {
        "current image cache:",
        "   " + keyOf(a) + " @ n = 1 mem = 0",
        "   " + keyOf(b) + " @ n = 1 mem = 0",
        "current image reader cache:",
        "   " + keyOf(b) + " @ mem = 524288 ts = 1234 idle = true",
        "   " + keyOf(a) + " @ mem = 524288 ts = 1234 idle = true",
        "removing cached image reader '" + keyOf(a) + "' (opened image limit)",
        "removing cached image '" + keyOf(a) + "' (memory: 524288+0)",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(ImageCacheTest, AFailedRequestLeavesItsCopyIdle)
{
    ImageCache cache(10, 1 << 30);
    GradientSpec broken;
    broken.fail = 7012;
    const std::string path = write("a.nvgrad", broken);
    EXPECT_EQ(failure(cache, locationOf(path)).getCode(), 7012);
    expectEmpty(cache);  // a copy that never opened is dropped

    // A copy with a stage whose reopening fails keeps its stage and is idle.
    write("a.nvgrad", {}, 2000);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(path), true, true);
    write("a.nvgrad", broken, 2001);
    EXPECT_EQ(failure(cache, locationOf(path)).getCode(), 7012);
    EXPECT_EQ(cache.getNumReaders(), 1);
    write("a.nvgrad", {}, 2002);
    log.clear();
    ImageStageRef ref;
    cache.getImageReader(ref, locationOf(path), true, true);
    EXPECT_TRUE(log.contains("reusing cached image reader '" + keyOf(path) + "' (copy = 0)"));
    ref.clear();
    cache.removeImage(locationOf(path));  // returns: nothing was left busy
    expectEmpty(cache);
}

TEST_F(ImageCacheTest, ARequestThatDoesNotCacheLeavesTheCacheAlone)
{
    ImageCache cache(10, 1 << 30);
    const std::string path = write("a.nvgrad");
    ImageStageRef ref;
    cache.getImageReader(ref, locationOf(path), true, false);
    ASSERT_NE(ref.stage, nullptr);
    EXPECT_EQ(ref.stage->getPreviousStage(), nullptr);  // the reader itself, no busy marker
    expectEmpty(cache);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(path)), -1);
}

TEST_F(ImageCacheTest, RemovalWaitsForBusyCopiesWithoutBlockingOthers)
{
    ImageCache cache(10, 1 << 30);
    const std::string a = write("a.nvgrad");
    const std::string b = write("b.nvgrad");
    cache.removeImage(locationOf(a));  // not cached: nothing happens
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(b), true, true);

    auto busy = std::make_unique<ImageStageRef>();
    cache.getImageReader(*busy, locationOf(a), true, true);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        cache.removeImage(locationOf(a));
        removed = true;
    });
    while (cache.getNumImageReaders(keyOf(a)) != -1) {
        std::this_thread::yield();
    }
    // While the removal waits, other requests are served, the removed image
    // included (as a new entry).
    ImageStageRef other;
    cache.getImageReader(other, locationOf(b), true, true);
    ImageStageRef again;
    cache.getImageReader(again, locationOf(a), true, true);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), 1);
    EXPECT_FALSE(removed);

    busy.reset();
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(log.contains("removed cached image '" + keyOf(a) + "' with 1 image readers"));
    other.clear();
    again.clear();
    cache.removeImage(locationOf(a));
    cache.removeImage(locationOf(b));
    expectEmpty(cache);
}

TEST_F(ImageCacheTest, DestructionReleasesEveryStage)
{
    {
        ImageCache cache(10, 1 << 30);
        for (const char* name : {"a.nvgrad", "b.nvgrad"}) {
            const std::string path = write(name);
            ImageStageRef first;
            ImageStageRef second;
            cache.getImageReader(first, locationOf(path), true, true);
            cache.getImageReader(second, locationOf(path), true, true);
        }
        EXPECT_EQ(GradientReaderStats::live, liveBefore + 4);
    }
    EXPECT_EQ(GradientReaderStats::live, liveBefore);
}

// An interrupt delegate that counts the times it is asked and stops once told.
class WaitWatch : public NVIInterruptDelegate {
public:
    NVStatus checkInterrupt() override
    {
        ++asked;
        return stop ? NVStatus(50031) : NVStatus(NV_SUCCESS);
    }
    std::atomic<int> asked{0};
    std::atomic<bool> stop{false};
};

// Until the watch has been asked that often or the request got its room.
void waitUntilAsked(const WaitWatch& watch, int times, const std::atomic<bool>& in)
{
    while (watch.asked < times && !in) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A request on a thread of its own asking for room; `in` turns true once
// it has it (it gives the room back at once).
std::thread asking(ImageCache& cache, std::uint64_t bytes, WaitWatch& watch, std::atomic<bool>& in)
{
    return std::thread([&cache, bytes, &watch, &in] {
        const ImageCache::WorkingMemory held = cache.reserveWorkingMemory(bytes, &watch);
        in = true;
    });
}

// Reads that take turns at most of "maxmemory" run on different request
// threads, whose heap arenas each keep what their read freed below the
// give-back's line: the next read took new pages beside the last one's
// (four thumbnails at once of a stream read whole passed "maxmemory" +
// 32 MiB). Room of more than half the limit, first booked or grown to,
// asks the give-back for a trim; smaller room never does.
TEST(ImageCacheHeapAsk, RoomOfMoreThanHalfTheLimitAsksTheGiveBackForATrim)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 64 * kMiB);
    HeapGiveBack& giveBack = HeapGiveBack::process();
    giveBack.start(64 * kMiB);
    const std::uint64_t seen = giveBack.passes();
    {
        ImageCache::WorkingMemory room = cache.reserveWorkingMemory(16 * kMiB, nullptr);
        ASSERT_EQ(room.grow(16 * kMiB, nullptr), NV_SUCCESS);
        // Half, not more: no ask (a wrong one would trim within a look).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(giveBack.passes(), seen);
        ASSERT_EQ(room.grow(1, nullptr), NV_SUCCESS);
        EXPECT_GT(giveBack.waitForPassAfter(seen), seen);
    }
    const std::uint64_t next = giveBack.passes();
    {
        const ImageCache::WorkingMemory room = cache.reserveWorkingMemory(40 * kMiB, nullptr);
        EXPECT_GT(giveBack.waitForPassAfter(next), next);
    }
    giveBack.stop();
}

// A request's working memory is booked in the cache's one account: idle
// copies go for it, least recently used first. Without room a request waits
// for others to give theirs back, in the order requests came, even where a
// later one would fit; one that finds no other holding room goes whatever
// it needs, and one that needs little goes at once; a request stopped
// while waiting leaves the line.
TEST_F(ImageCacheTest, RequestsWaitInTurnForWorkingMemory)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    const std::string a = write("a.nvgrad");
    const std::string b = write("b.nvgrad");
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(a), true, true);
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(b), true, true);
    ASSERT_EQ(cache.getUsedMemory(), 2 * kCopyMemory);
    {
        const ImageCache::WorkingMemory alone = cache.reserveWorkingMemory(8 * kMiB, nullptr);
        EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), -1);
        EXPECT_EQ(cache.getNumImageReaders(keyOf(b)), 1);
        EXPECT_EQ(cache.getUsedMemory(), kCopyMemory + 8 * kMiB);
    }
    EXPECT_EQ(cache.getUsedMemory(), kCopyMemory);

    // 3.5 MiB booked: room for 0.5 MiB.
    ImageCache::WorkingMemory first = cache.reserveWorkingMemory(3 * kMiB, nullptr);
    WaitWatch secondWatch;
    WaitWatch thirdWatch;
    std::atomic<bool> secondIn{false};
    std::atomic<bool> thirdIn{false};
    std::thread second = asking(cache, kMiB, secondWatch, secondIn);
    waitUntilAsked(secondWatch, 1, secondIn);
    std::thread third = asking(cache, kMiB / 4, thirdWatch, thirdIn);
    // Asked again: it has waited once and still waits behind the second.
    waitUntilAsked(thirdWatch, 2, thirdIn);
    EXPECT_FALSE(secondIn);
    EXPECT_FALSE(thirdIn);

    WaitWatch stopped;
    stopped.stop = true;
    try {
        (void)cache.reserveWorkingMemory(kMiB / 4, &stopped);
        ADD_FAILURE() << "the stopped request got room";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 50031);
    }

    // A request that needs at most a 256th of the limit never waits.
    WaitWatch smallWatch;
    std::atomic<bool> smallIn{false};
    std::thread small = asking(cache, 16384, smallWatch, smallIn);
    waitUntilAsked(smallWatch, 2, smallIn);
    EXPECT_TRUE(smallIn);
    EXPECT_FALSE(thirdIn);

    first.release();
    second.join();
    third.join();
    small.join();
    EXPECT_TRUE(secondIn);
    EXPECT_TRUE(thirdIn);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
    EXPECT_EQ(cache.getUsedMemory(), kCopyMemory);
}

// A request's place in the line goes with it however its wait ends:
// stopped by its interrupt, or by an exception out of the interrupt
// delegate. A larger request asked afterwards, with no other request
// holding room, goes at once.
TEST_F(ImageCacheTest, AWaiterLeavesTheLineHoweverItsWaitEnds)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    // Lets the request into the line, then ends its wait.
    class Ending : public NVIInterruptDelegate {
    public:
        explicit Ending(bool throws) : throws(throws) {}
        NVStatus checkInterrupt() override
        {
            if (++asked < 2) {
                return NV_SUCCESS;
            }
            if (throws) {
                throw std::runtime_error("the delegate failed");
            }
            return 50031;
        }
        const bool throws;
        int asked = 0;
    };
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "an exception" : "a stop");
        ImageCache cache(10, 4 * kMiB);
        cache.setWaitSlice(std::chrono::milliseconds(1));
        ImageCache::WorkingMemory first = cache.reserveWorkingMemory(3 * kMiB, nullptr);
        Ending ending(throws);
        EXPECT_ANY_THROW((void)cache.reserveWorkingMemory(2 * kMiB, &ending));
        EXPECT_EQ(ending.asked, 2);
        EXPECT_EQ(cache.getNumWaiting(), 0);
        first.release();
        // Bounded, so that a ticket left in the line fails the test rather
        // than hanging it.
        WaitWatch bounded;
        std::atomic<bool> in{false};
        std::thread giveUp([&] {
            waitUntilAsked(bounded, 2000, in);
            bounded.stop = true;
        });
        try {
            const ImageCache::WorkingMemory larger = cache.reserveWorkingMemory(6 * kMiB, &bounded);
            in = true;
            EXPECT_EQ(larger.getBytes(), 6 * kMiB);
        } catch (const Error&) {
            ADD_FAILURE() << "the larger request waited behind a place left in the line";
        }
        in = true;
        giveUp.join();
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
    }
}

// Room given back wakes the request waiting for it at once, not when its
// wait next looks at its interrupt.
TEST_F(ImageCacheTest, RoomGivenBackWakesTheWaiter)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    cache.setWaitSlice(std::chrono::minutes(1));
    ImageCache::WorkingMemory first = cache.reserveWorkingMemory(3 * kMiB, nullptr);
    WaitWatch watch;
    std::atomic<bool> in{false};
    std::thread waiter = asking(cache, 2 * kMiB, watch, in);
    waitUntilAsked(watch, 1, in);
    first.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!in && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(in);
    waiter.join();
}

// Room given back while a waiter has let the lock go to ask its interrupt
// still wakes it: the signal is counted before the question, not after.
TEST_F(ImageCacheTest, RoomGivenBackWhileAWaiterAsksItsInterruptWakesIt)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    cache.setWaitSlice(std::chrono::minutes(1));
    ImageCache::WorkingMemory first = cache.reserveWorkingMemory(3 * kMiB, nullptr);
    // Gives the room back from within the waiter's first question.
    class ReleasingWatch : public NVIInterruptDelegate {
    public:
        explicit ReleasingWatch(ImageCache::WorkingMemory& held) : held(held) {}
        NVStatus checkInterrupt() override
        {
            held.release();
            return NV_SUCCESS;
        }
        ImageCache::WorkingMemory& held;
    } watch(first);
    std::promise<void> done;
    std::thread waiter([&] {
        try {
            const ImageCache::WorkingMemory room = cache.reserveWorkingMemory(2 * kMiB, &watch);
            done.set_value();
        } catch (const Error&) {
            // Ended below, after the failure was seen.
        }
    });
    const bool woken = done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(woken);
    if (!woken) {
        cache.setWaitsEnded(NVStatus(50031));
    }
    waiter.join();
}

// Requests that hold little never wait and, steady, are always in flight:
// they must not keep out a request that waits for more where every request
// holding room worth waiting for waits.
TEST_F(ImageCacheTest, SmallRequestsInFlightDoNotKeepTheLastWaiterOut)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    cache.setWaitSlice(std::chrono::minutes(1));
    const ImageCache::WorkingMemory small = cache.reserveWorkingMemory(4 * kMiB / 256, nullptr);
    ImageCache::WorkingMemory large = cache.reserveWorkingMemory(3 * kMiB, nullptr);
    WaitWatch watch;
    auto grown = std::async(std::launch::async, [&] { return large.grow(2 * kMiB, &watch); });
    const bool went = grown.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(went);
    if (!went) {
        cache.setWaitsEnded(NVStatus(50031));
    }
    EXPECT_EQ(grown.get(), NV_SUCCESS);
}

// A wait without a thread keeps its place in the same line: it is booked at
// once where there is room, woken with its room booked once room comes
// back, in the order requests came, or woken without room when its client
// goes or waits end; a request arriving once waits have ended takes room
// that is there and is refused where it would wait.
TEST_F(ImageCacheTest, WaitsWithoutAThreadAreWokenInTurn)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    std::vector<int> woken;
    const auto waitNamed = [&woken](int name) {
        return std::make_shared<ImageCache::RoomWait>([&woken, name] { woken.push_back(name); });
    };
    auto first = waitNamed(1);
    ImageCache::WorkingMemory held;
    ASSERT_TRUE(cache.reserveOrWait(3 * kMiB, first, held));
    EXPECT_EQ(held.getBytes(), 3 * kMiB);

    auto second = waitNamed(2);
    auto third = waitNamed(3);
    auto fourth = waitNamed(4);
    ImageCache::WorkingMemory none;
    EXPECT_FALSE(cache.reserveOrWait(2 * kMiB, second, none));
    // One that would fit waits behind the line.
    EXPECT_FALSE(cache.reserveOrWait(kMiB / 2, third, none));
    EXPECT_FALSE(cache.reserveOrWait(2 * kMiB, fourth, none));
    EXPECT_EQ(cache.getNumWaiting(), 3);
    EXPECT_TRUE(woken.empty());

    held.release();
    EXPECT_EQ(woken, (std::vector<int>{2, 3}));
    ImageCache::WorkingMemory secondRoom = second->takeRoom();
    EXPECT_EQ(secondRoom.getBytes(), 2 * kMiB);
    ImageCache::WorkingMemory thirdRoom = third->takeRoom();
    EXPECT_EQ(thirdRoom.getBytes(), kMiB / 2);
    EXPECT_EQ(cache.getNumWaiting(), 1);

    EXPECT_TRUE(cache.cancelWait(fourth, NVStatus(50031)));
    EXPECT_FALSE(cache.cancelWait(fourth, NVStatus(50031)));
    EXPECT_EQ(woken, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(fourth->getStatus(), NVStatus(50031));
    EXPECT_EQ(fourth->takeRoom().getBytes(), 0u);

    auto fifth = waitNamed(5);
    thirdRoom.release();
    EXPECT_FALSE(cache.reserveOrWait(3 * kMiB, fifth, none));
    cache.setWaitsEnded(NVStatus(50031));
    EXPECT_EQ(fifth->getStatus(), NVStatus(50031));
    EXPECT_EQ(cache.getNumWaiting(), 0);
    EXPECT_THROW(cache.reserveOrWait(3 * kMiB, waitNamed(6), none), Error);
    EXPECT_THROW(cache.reserveWorkingMemory(3 * kMiB, nullptr), Error);
    // Room that is there is still taken once waits have ended: a request in
    // flight while the server stops is answered.
    secondRoom.release();
    ImageCache::WorkingMemory late;
    EXPECT_TRUE(cache.reserveOrWait(3 * kMiB, waitNamed(7), late));
    EXPECT_EQ(late.getBytes(), 3 * kMiB);
    late.release();
    EXPECT_EQ(cache.reserveWorkingMemory(3 * kMiB, nullptr).getBytes(), 3 * kMiB);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// A request set aside again (its room fell short mid-way) keeps the place it
// came in; one that gives way to those of open clients goes behind them,
// but ahead of those that come later, and gives way to none of those.
TEST_F(ImageCacheTest, ARequestSetAsideAgainKeepsItsPlaceInLine)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    std::vector<char> woken;
    const auto waitNamed = [&woken](char name) {
        return std::make_shared<ImageCache::RoomWait>([&woken, name] { woken.push_back(name); });
    };
    ImageCache::WorkingMemory held;
    ASSERT_TRUE(cache.reserveOrWait(3 * kMiB, waitNamed('x'), held));
    auto a = waitNamed('a');
    auto b = waitNamed('b');
    ImageCache::WorkingMemory none;
    EXPECT_FALSE(cache.reserveOrWait(2 * kMiB, a, none));
    EXPECT_FALSE(cache.reserveOrWait(3 * kMiB, b, none));
    EXPECT_TRUE(cache.othersWaitAhead(2 * kMiB));
    EXPECT_FALSE(cache.othersWaitAhead(16 * 1024)) << "small room never gives way";
    held.release();
    EXPECT_EQ(woken, (std::vector<char>{'a'}));

    // "a" needs 3 MiB after all: it waits again, ahead of "b", which came
    // later, then gives its room back (as a run that fell short) and goes
    // first.
    ImageCache::WorkingMemory aShort = a->takeRoom();
    EXPECT_FALSE(cache.reserveOrWait(3 * kMiB, a, none));
    aShort.release();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'a'}));
    ImageCache::WorkingMemory aRoom = a->takeRoom();
    EXPECT_EQ(aRoom.getBytes(), 3 * kMiB);

    // Giving way, it waits behind "b" although it came first.
    aRoom.release();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'a', 'b'}));
    ImageCache::WorkingMemory bRoom = b->takeRoom();
    auto c = waitNamed('c');
    EXPECT_FALSE(cache.reserveOrWait(2 * kMiB, a, none, true));
    EXPECT_FALSE(cache.othersWaitAhead(2 * kMiB)) << "only a request put behind waits";
    EXPECT_FALSE(cache.reserveOrWait(2 * kMiB, c, none));
    EXPECT_TRUE(cache.othersWaitAhead(2 * kMiB));
    EXPECT_FALSE(cache.othersWaitAhead(2 * kMiB, a)) << "put off, it does not give way to later ones";
    bRoom.release();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'a', 'b', 'a', 'c'}));
    c->takeRoom().release();
    a->takeRoom().release();
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// Memory held outside the cache for the clients (the open connections'
// buffers) takes from the room requests may book, up to its share of the
// limit; room it gives back lets the waiting go at the next poll.
TEST_F(ImageCacheTest, MemoryHeldOutsideTheCacheTakesFromTheRequestsRoom)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 16 * kMiB);
    ImageCache::WorkingMemory held;
    ASSERT_TRUE(cache.reserveOrWait(8 * kMiB, std::make_shared<ImageCache::RoomWait>([] {}), held));
    cache.addOutsideMemory(static_cast<std::int64_t>(kMiB));
    EXPECT_EQ(cache.getUsedMemory(), 9 * kMiB);

    int woken = 0;
    auto wait = std::make_shared<ImageCache::RoomWait>([&woken] { ++woken; });
    ImageCache::WorkingMemory none;
    // 8 + 1 + 7.5 passes the limit: it waits while the outside memory is held.
    EXPECT_FALSE(cache.reserveOrWait(15 * kMiB / 2, wait, none));
    cache.pollWaits();
    EXPECT_EQ(woken, 0);
    cache.addOutsideMemory(-static_cast<std::int64_t>(kMiB));
    cache.pollWaits();
    EXPECT_EQ(woken, 1);
    ImageCache::WorkingMemory room = wait->takeRoom();
    EXPECT_EQ(room.getBytes(), 15 * kMiB / 2);
    room.release();

    // Past an eighth of the limit, outside memory takes no more room.
    cache.addOutsideMemory(static_cast<std::int64_t>(6 * kMiB));
    EXPECT_EQ(cache.getOutsideMemory(), 6 * kMiB);
    EXPECT_EQ(cache.getUsedMemory(), 10 * kMiB);
    ImageCache::WorkingMemory fits;
    EXPECT_TRUE(cache.reserveOrWait(6 * kMiB, std::make_shared<ImageCache::RoomWait>([] {}), fits));
    fits.release();
    held.release();
    cache.addOutsideMemory(-static_cast<std::int64_t>(6 * kMiB));
    EXPECT_EQ(cache.getUsedMemory(), 0u);
}

// A request that holds room and asks for more goes ahead of requests that
// hold none (they wait for it to finish); where every request holding room
// waits for more, the one needing least goes, so that none waits for ever.
TEST_F(ImageCacheTest, RequestsAskingForMoreGoAheadAndNeverWaitForEachOther)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 4 * kMiB);
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(2 * kMiB, nullptr);
    WaitWatch freshWatch;
    std::atomic<bool> freshIn{false};
    std::thread fresh = asking(cache, 3 * kMiB, freshWatch, freshIn);
    waitUntilAsked(freshWatch, 1, freshIn);
    EXPECT_EQ(held.grow(kMiB, nullptr), NV_SUCCESS);
    EXPECT_EQ(held.getBytes(), 3 * kMiB);
    EXPECT_FALSE(freshIn);
    EXPECT_LE(cache.getWorkingMemory(), 4 * kMiB);
    held.release();
    fresh.join();
    EXPECT_TRUE(freshIn);

    ImageCache::WorkingMemory a = cache.reserveWorkingMemory(2 * kMiB, nullptr);
    ImageCache::WorkingMemory b = cache.reserveWorkingMemory(3 * kMiB / 2, nullptr);
    WaitWatch aWatch;
    std::atomic<bool> aIn{false};
    std::thread more([&] {
        EXPECT_EQ(a.grow(2 * kMiB, &aWatch), NV_SUCCESS);
        aIn = true;
        a.release();
    });
    waitUntilAsked(aWatch, 1, aIn);
    EXPECT_FALSE(aIn);
    // Both wait: the one that needs less goes, though it came later.
    EXPECT_EQ(b.grow(kMiB, nullptr), NV_SUCCESS);
    EXPECT_FALSE(aIn);
    b.shrinkTo(kMiB);
    EXPECT_EQ(cache.getWorkingMemory(), 2 * kMiB + kMiB);
    b.release();
    more.join();
    EXPECT_TRUE(aIn);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
    EXPECT_EQ(cache.getNumWaiting(), 0);
}

// Request threads taking tasks in the order they come, as the server's
// task arena does: a task queued behind running ones runs only once a
// thread is free.
class RequestThreads {
public:
    explicit RequestThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                std::unique_lock lock(mutex);
                for (;;) {
                    changed.wait(lock, [this] { return stopping || !tasks.empty(); });
                    if (tasks.empty()) {
                        return;
                    }
                    std::function<void()> task = std::move(tasks.front());
                    tasks.pop_front();
                    lock.unlock();
                    task();
                    lock.lock();
                }
            });
        }
    }
    ~RequestThreads()
    {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    void enqueue(std::function<void()> task)
    {
        {
            const std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// The shape that froze the server: a request admitted from the line has its
// room booked, and its run after the wait is queued behind requests that
// fill every request thread and ask for more room mid-way (a whole read of
// a stream without levels, a thumbnail's strips), more than the admitted
// one leaves. Room booked on a request thread never waits for more: the
// asks fail at once, those requests give back what they hold and wait in
// the line for their whole need without a thread, and every request is
// answered, at one thread and at two.
TEST_F(ImageCacheTest, RoomAskedForMidWayNeverWaitsOnARequestThread)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    for (const int threadCount : {1, 2}) {
        SCOPED_TRACE(threadCount);
        ImageCache cache(10, 64 * kMiB);
        std::mutex mutex;
        std::condition_variable changed;
        int answered = 0;
        int setAsideAgain = 0;
        bool go = false;
        int started = 0;
        const auto done = [&] {
            const std::lock_guard lock(mutex);
            ++answered;
            changed.notify_all();
        };
        RequestThreads pool(threadCount);

        ImageCache::WorkingMemory blocker = cache.reserveWorkingMemory(40 * kMiB, nullptr);
        std::shared_ptr<ImageCache::RoomWait> admitted =
            std::make_shared<ImageCache::RoomWait>([&] { pool.enqueue([&] {
                ImageCache::WorkingMemory room = admitted->takeRoom();
                EXPECT_EQ(room.getBytes(), 30 * kMiB);
                room.release();
                done();
            }); });
        ImageCache::WorkingMemory none;
        ASSERT_FALSE(cache.reserveOrWait(30 * kMiB, admitted, none));

        // A request that books a little, then asks for 40 MiB more; where
        // that fails it waits for its whole need without a thread and runs
        // again with it.
        std::vector<std::shared_ptr<ImageCache::RoomWait>> waits;
        for (int i = 0; i < threadCount; ++i) {
            waits.push_back(nullptr);
        }
        std::function<void(int, bool)> midWay = [&](int i, bool again) {
            ImageCache::WorkingMemory room;
            if (again) {
                room = waits[i]->takeRoom();
                if (waits[i]->getStatus() != NV_SUCCESS) {
                    done();
                    return;
                }
                room.setUsed(64 * 1024);
            } else {
                waits[i] = std::make_shared<ImageCache::RoomWait>([&, i] { pool.enqueue([&, i] { midWay(i, true); }); });
                ASSERT_TRUE(cache.reserveOrWait(64 * 1024, waits[i], room));
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
            }
            if (room.grow(40 * kMiB, nullptr) != NV_SUCCESS) {
                const std::uint64_t whole = room.getBytes() + 40 * kMiB;
                room.release();
                {
                    const std::lock_guard lock(mutex);
                    ++setAsideAgain;
                }
                ImageCache::WorkingMemory now;
                try {
                    if (cache.reserveOrWait(whole, waits[i], now)) {
                        now.release();
                        done();
                    }
                } catch (const Error&) {
                    done();
                }
                return;
            }
            room.release();
            done();
        };
        for (int i = 0; i < threadCount; ++i) {
            pool.enqueue([&, i] { midWay(i, false); });
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started == threadCount; });
        }
        // The admitted request's run is queued behind the running ones.
        blocker.release();
        EXPECT_EQ(cache.getNumWaiting(), 0);
        {
            const std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
        bool all = false;
        {
            std::unique_lock lock(mutex);
            all = changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered == threadCount + 1; });
        }
        EXPECT_TRUE(all) << "requests froze, waiting on every request thread";
        EXPECT_GE(setAsideAgain, 1);
        // Frees threads a wait still holds, so that the pool can end.
        cache.setWaitsEnded(NVStatus(50031));
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return answered == threadCount + 1; });
        }
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
    }
}

// A waiting request evicts idle copies only where what they free, with the
// room there is, makes up its need: copies that could not would only wait
// unbooked, their work lost.
TEST_F(ImageCacheTest, AWaiterEvictsOnlyCopiesThatMakeUpItsNeed)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    ImageCache cache(10, 8 * kMiB);
    const std::string a = write("a.nvgrad");
    const std::string b = write("b.nvgrad");
    const std::string c = write("c.nvgrad");
    for (const std::string& path : {a, b, c}) {
        cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(path), true, true);
    }
    // 1.5 MiB of copies and 5 MiB held: room for 1.5 MiB, 2.5 MiB with the
    // two copies that may go.
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(5 * kMiB, nullptr);
    WaitWatch watch;
    std::atomic<bool> in{false};
    std::thread waiter = asking(cache, 4 * kMiB, watch, in);
    waitUntilAsked(watch, 3, in);
    EXPECT_FALSE(in);
    EXPECT_EQ(cache.getNumReaders(), 3);
    // With 3 MiB held, the least recently used copy makes up the need: it
    // goes, and no other.
    held.shrinkTo(3 * kMiB);
    waiter.join();
    EXPECT_TRUE(in);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), -1);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(b)), 1);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(c)), 1);
}

// Eight threads take, share, release, remove and touch three images at
// random with tight limits; afterwards the cache must be consistent and,
// once every image is removed, empty.
TEST_F(ImageCacheTest, StressKeepsTheBookkeepingConsistent)
{
    log.setLevel(NV_LOG_ERROR);  // the debug lines would only slow the test
    ImageCache cache(4, 3 * kCopyMemory);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        GradientSpec spec;
        spec.imageMemory = 1000 * i;
        paths.push_back(write("s" + std::to_string(i) + ".nvgrad", spec, 5000));
    }
    std::atomic<std::int64_t> clock{5000};
    std::atomic<int> failures{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            std::vector<ImageStageRef> held;
            while (std::chrono::steady_clock::now() < end) {
                const std::string& path = paths[random() % paths.size()];
                switch (random() % 10) {
                case 0:
                case 1:
                case 2:
                case 3:
                case 4: {
                    if (held.size() >= 2) {
                        held.clear();
                    }
                    ImageStageRef ref;
                    try {
                        cache.getImageReader(ref, locationOf(path), random() % 4 != 0, random() % 8 != 0);
                    } catch (const Error&) {
                        ++failures;
                        break;
                    }
                    if (!ref.stage) {
                        ++failures;
                    }
                    held.push_back(std::move(ref));
                    break;
                }
                case 5:
                case 6:
                    held.clear();
                    break;
                case 7:
                    held.clear();  // never wait for a removal while holding a copy
                    cache.removeImage(locationOf(path));
                    break;
                default: {
                    struct timespec times[2] = {{static_cast<time_t>(++clock), 0}, {static_cast<time_t>(clock), 0}};
                    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
                    break;
                }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_LE(cache.getNumReaders(), 8 * 2 + 1);
    for (const std::string& path : paths) {
        cache.removeImage(locationOf(path));
        EXPECT_EQ(cache.getNumImageReaders(keyOf(path)), -1);
    }
    expectEmpty(cache);
}

// A square grey picture written by opj_compress with the options given.
void writeJpegTwoThousand(const TempDirectory& folder, const std::string& file, int side,
                          const std::string& options)
{
    const std::string pgm = folder / "in.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << side << " " << side << "\n255\n";
        for (int i = 0; i < side * side; ++i) {
            out.put(static_cast<char>((i * 7 + (i / side) * 3 + (i % 37)) & 255));
        }
    }
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + file + " " + options + " >/dev/null 2>&1").c_str()),
              0);
}

const J2KImageReader* jpegTwoThousandReaderOf(const ImageStageRef& ref)
{
    return dynamic_cast<const J2KImageReader*>(ref.stage->getPreviousStage());
}

// The whole-read need of a JPEG 2000 file, as its cached reader judged it at
// open (the reader stays cached, idle).
std::int64_t wholeReadNeedOf(ImageCache& cache, const URI& location)
{
    ImageStageRef ref;
    cache.getImageReader(ref, location, true, true);
    return jpegTwoThousandReaderOf(ref)->getMember()->getWholeReadNeed();
}

// What the codec's whole groups of buffers may round a reader's closed
// tiles up to past its grant.
constexpr std::uint64_t kRounding = 4096;

// The samples of two buffers of one size that differ.
int differences(const NVISceneBuffer& got, const NVISceneBuffer& want)
{
    int n = 0;
    for (std::uint32_t r = 0; r < got.getNumRows(); ++r) {
        for (std::uint32_t c = 0; c < got.getNumCols(); ++c) {
            for (std::uint16_t band = 0; band < got.getNumBands(); ++band) {
                n += test::sampleAt(got, c, r, band) != test::sampleAt(want, c, r, band);
            }
        }
    }
    return n;
}

// Runs each job on a thread of its own, all at once; the number that failed.
int runAtOnce(const std::vector<std::function<bool()>>& jobs)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const auto& job : jobs) {
        threads.emplace_back([&failures, &job] {
            try {
                if (!job()) {
                    ++failures;
                }
            } catch (const Error&) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failures;
}

// A JPEG 2000 copy is booked again when a busy request lets it go: what its
// codec holds after the read (compressed data, code-block state, sample
// pools); the closed tiles it keeps are booked in its entry as its read
// ends. A copy and its tiles are one entry: when the cache needs room, the
// least recently used copy goes with its tiles, and no copy is left without
// them.
TEST_F(ImageCacheTest, JpegTwoThousandCopyIsBookedAgainAfterEachRead)
{
    const std::string a = folder / "a.j2k";
    const std::string b = folder / "b.j2k";
    // One tile, closed as each read ends.
    writeJpegTwoThousand(folder, a, 512, "");
    ASSERT_EQ(std::system(("cp " + a + " " + b).c_str()), 0);

    const auto readAll = [](ImageStageRef& ref) {
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*ref.stage, NVIScene(0, 0, 512, 512, 1.0), buffer), NV_SUCCESS);
    };
    ImageCache cache(4, 1 << 30);
    std::uint64_t atOpen = 0;
    std::uint64_t afterRead = 0;
    std::int64_t kept = 0;
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(a), true, true);
        const J2KImageReader* first = jpegTwoThousandReaderOf(ref);
        ASSERT_NE(first, nullptr);
        atOpen = cache.getUsedMemory();
        EXPECT_EQ(atOpen, kJpeg2000ReaderMemory + first->getDecoderMemory());
        readAll(ref);
        afterRead = kJpeg2000ReaderMemory + first->getDecoderMemory();
        kept = first->getMember()->getClosedTileAllowance();
        EXPECT_GT(kept, 0);
        EXPECT_GT(afterRead, atOpen + kept);
        EXPECT_EQ(cache.getUsedMemory(), atOpen + kept);
        EXPECT_EQ(kJpeg2000ReaderMemory + first->getDecoderMemory(),
                  kJpeg2000ReaderMemory + first->getDecoderMemoryBesideClosedTiles() + std::uint64_t(kept));
    }
    EXPECT_EQ(cache.getUsedMemory(), afterRead);

    // Room for a second copy as opened, not for both as read: the first
    // copy goes as the second one's read needs room, with its tiles.
    const std::uint64_t limit = afterRead + atOpen;
    cache.setLimits(4, limit);
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(b), true, true);
        EXPECT_EQ(cache.getNumReaders(), 2);
        readAll(ref);
        EXPECT_EQ(jpegTwoThousandReaderOf(ref)->getMember()->getClosedTileAllowance(), kept);
    }
    EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), -1);
    EXPECT_EQ(cache.getNumReaders(), 1);
    EXPECT_EQ(cache.getUsedMemory(), afterRead);
    EXPECT_LE(cache.getUsedMemory(), limit);
}

// Copies of three images, each with closed tiles it keeps: the first two
// read at once, then the first read again, so that the second is the least
// recently used. A third copy's read needs room: the second copy goes with
// all its tiles, while the first keeps every tile it had and reads them again
// without touching its file.
TEST_F(ImageCacheTest, IdleCopiesGoWithTheirClosedTilesLeastRecentlyUsedFirst)
{
    std::vector<std::string> files;
    for (const char* name : {"a.j2k", "b.j2k", "c.j2k"}) {
        files.push_back(folder / name);
    }
    writeJpegTwoThousand(folder, files[0], 1024, "-TLM -PLT");
    for (std::size_t f = 1; f < files.size(); ++f) {
        ASSERT_EQ(std::system(("cp " + files[0] + " " + files[f]).c_str()), 0);
    }
    ImageCache cache(8, 1 << 30);
    const auto readWhole = [&](const std::string& file, std::int64_t* kept) {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(file), true, true);
        std::unique_ptr<NVISceneBuffer> buffer;
        const bool read = test::readScene(*ref.stage, NVIScene(0, 0, 1024, 1024, 1.0), buffer) == NV_SUCCESS;
        if (kept) {
            *kept = jpegTwoThousandReaderOf(ref)->getMember()->getClosedTileAllowance();
        }
        return read;
    };
    std::int64_t keptA = 0;
    std::int64_t keptB = 0;
    ASSERT_EQ(runAtOnce({[&] { return readWhole(files[0], &keptA); }, [&] { return readWhole(files[1], &keptB); }}),
              0);
    EXPECT_GT(keptA, 256 << 10);
    EXPECT_EQ(keptA, keptB);
    ASSERT_TRUE(readWhole(files[0], nullptr));
    const std::uint64_t both = cache.getUsedMemory();
    std::uint64_t atOpen = 0;
    {
        ImageStageRef uncached;
        cache.createImageReader(uncached, locationOf(files[2]));
        atOpen = uncached.readerMemory + uncached.imageMemory;
    }
    // Room for a third copy as opened and half its tiles.
    const std::uint64_t limit = both + atOpen + std::uint64_t(keptA / 2);
    cache.setLimits(8, limit);
    EXPECT_EQ(cache.getNumReaders(), 2);
    std::int64_t keptC = 0;
    std::atomic<std::uint64_t> most{0};
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        while (!stop) {
            most = std::max(most.load(), cache.getUsedMemory());
        }
    });
    EXPECT_EQ(runAtOnce({[&] { return readWhole(files[2], &keptC); }}), 0);
    stop = true;
    watch.join();
    EXPECT_EQ(keptC, keptA);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(files[1])), -1);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(files[0])), 1);
    EXPECT_LE(most, limit + kRounding);
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(files[0]), true, true);
        EXPECT_EQ(jpegTwoThousandReaderOf(ref)->getMember()->getClosedTileAllowance(), keptA);
    }
}

// Where "maxmemory" allows, a copy keeps more closed tiles than 16 MiB (a
// large tile's state is worth keeping whole): two copies read their one
// tile at once and each keeps all it read, booked within the limit.
TEST_F(ImageCacheTest, ACopyKeepsMoreThanSixteenMiBWhereTheLimitAllows)
{
    const std::string file = folder / "small-blocks.j2k";
    // One tile, as most encoders write without being asked for more, of
    // 4 x 4 code-blocks, whose state is large for the image: about 25 MiB
    // at this size.
    constexpr int kSide = 2560;
    writeJpegTwoThousand(folder, file, kSide, "-b 4,4");
    constexpr std::uint64_t kLimit = std::uint64_t(256) << 20;
    ImageCache cache(8, kLimit);
    const auto readWhole = [&](std::vector<ImageStageRef>& refs, std::size_t c) {
        std::unique_ptr<NVISceneBuffer> buffer;
        return test::readScene(*refs[c].stage, NVIScene(0, 0, kSide, kSide, 1.0), buffer) == NV_SUCCESS;
    };
    std::vector<ImageStageRef> refs(2);
    for (ImageStageRef& ref : refs) {
        cache.getImageReader(ref, locationOf(file), true, true);
    }
    ASSERT_EQ(runAtOnce({[&] { return readWhole(refs, 0); }, [&] { return readWhole(refs, 1); }}), 0);
    std::uint64_t held = 0;
    for (const ImageStageRef& ref : refs) {
        const J2KImageReader* reader = jpegTwoThousandReaderOf(ref);
        EXPECT_GT(reader->getMember()->getClosedTileAllowance(), std::int64_t(JPCReader::kTileCacheBytes));
        held += kJpeg2000ReaderMemory + reader->getDecoderMemory();
    }
    refs.clear();
    EXPECT_EQ(cache.getNumReaders(), 2);
    EXPECT_LE(held, cache.getUsedMemory());
    EXPECT_LE(cache.getUsedMemory(), kLimit);
}

// Eight copies of two images, each held by its own request, read at once
// with less room for closed tiles than they would keep, and no idle copy to
// give up for it: what the cache books (the copies, the tiles they keep and
// the room the reads in flight reserve) stays within its limit at every
// moment, but for what the codec rounds up to whole groups of buffers; what
// the copies hold at the end is within what the cache books for them.
TEST_F(ImageCacheTest, JpegTwoThousandCopiesReadingAtOnceStayWithinTheLimit)
{
    const std::string a = folder / "a.j2k";
    const std::string b = folder / "b.j2k";
    writeJpegTwoThousand(folder, a, 1024, "-t 128,128 -TLM -PLT");
    ASSERT_EQ(std::system(("cp " + a + " " + b).c_str()), 0);
    constexpr int kThreads = 8;
    constexpr std::uint64_t kLimit = kThreads * kJpeg2000ReaderMemory + (3 << 20);
    ImageCache cache(64, kLimit);
    const ReaderMemoryAccount& account = cache.getReaderAccount();

    std::vector<ImageStageRef> refs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        cache.getImageReader(refs[t], locationOf(t % 2 ? a : b), true, true);
    }
    ASSERT_EQ(cache.getNumReaders(), kThreads);
    const std::uint64_t opened = cache.getUsedMemory();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> most{0};
    std::atomic<std::int64_t> mostHeld{0};
    std::thread watch([&] {
        while (!stop) {
            most = std::max(most.load(), cache.getUsedMemory());
            mostHeld = std::max(mostHeld.load(), account.getHeld());
        }
    });
    std::vector<std::function<bool()>> reads;
    for (int t = 0; t < kThreads; ++t) {
        reads.push_back([&, t] {
            std::mt19937 random(t);
            for (int k = 0; k < 12; ++k) {
                std::unique_ptr<NVISceneBuffer> buffer;
                const NVIScene scene(random() % 768, random() % 768, 256, 256, 1.0);
                if (test::readScene(*refs[t].stage, scene, buffer) != NV_SUCCESS) {
                    return false;
                }
            }
            return true;
        });
    }
    EXPECT_EQ(runAtOnce(reads), 0);
    stop = true;
    watch.join();
    EXPECT_GT(mostHeld, 1 << 20);
    EXPECT_LE(most, std::max(kLimit, opened) + kThreads * kRounding);

    // Booked again as their requests go (the least recently used going
    // with their tiles where the rest pass the limit), then held busy at
    // once, so that none changes: what the copies hold is within what the
    // cache books.
    refs.clear();
    const std::uint64_t booked = cache.getUsedMemory();
    EXPECT_LE(booked, kLimit + kThreads * kRounding);
    std::uint64_t held = 0;
    for (const std::string& file : {a, b}) {
        const std::int32_t copies = cache.getNumImageReaders(keyOf(file));
        for (std::int32_t c = 0; c < copies; ++c) {
            refs.emplace_back();
            cache.getImageReader(refs.back(), locationOf(file), true, true);
            held += kJpeg2000ReaderMemory + jpegTwoThousandReaderOf(refs.back())->getDecoderMemory();
        }
    }
    EXPECT_EQ(cache.getUsedMemory(), booked);
    EXPECT_LE(held, booked);
}

// Reads in flight each reserve a step of room as they begin (a sixty-fourth
// of the limit); past eight at once they share what eight would reserve, so
// that a server of many threads does not hold the whole limit for reads
// that close little. Every read gives its room back as it ends.
TEST_F(ImageCacheTest, ManyReadsAtOnceShareTheRoomEightWouldReserve)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 256, "-t 128,128");
    constexpr int kReads = 16;
    constexpr std::int64_t kStep = 1 << 20;
    ImageCache cache(64, 64 * kStep);
    const ReaderMemoryAccount& account = cache.getReaderAccount();
    std::vector<ImageStageRef> refs(kReads);
    for (ImageStageRef& ref : refs) {
        cache.getImageReader(ref, locationOf(a), true, true);
    }
    const std::int64_t idle = account.getHeld();
    std::int64_t want = 0;
    for (int n = 1; n <= kReads; ++n) {
        want += n > 8 ? kStep * 8 / n : kStep;
        ImageStageRef& ref = refs[std::size_t(n - 1)];
        ASSERT_EQ(ref.stage->readBegin(ref.stage->getPixelProps(), NVIScene(0, 0, 64, 64, 1.0)), NV_SUCCESS);
        EXPECT_EQ(account.getHeld() - idle, want) << n << " reads";
    }
    for (ImageStageRef& ref : refs) {
        ref.stage->readEnd();
    }
    EXPECT_LE(account.getHeld() - idle, std::int64_t(kReads * kRounding));
}

// A thumbnail of a stream without wavelet levels is read whole only with
// the room that holds reserved in the cache: while one copy's whole read
// holds it, another copy's thumbnail is read row by row, with the same
// samples, and the booking stays within the limit; once the first request
// has gone, its room is free again.
TEST_F(ImageCacheTest, AWholeReadWithoutRoomIsReadRowByRow)
{
    const std::string a = folder / "a.j2k";
    const std::string b = folder / "b.j2k";
    // 16,384 code-blocks in one precinct: about 3 MiB read whole.
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    ASSERT_EQ(std::system(("cp " + a + " " + b).c_str()), 0);
    const NVIScene thumbnail(0, 0, 32, 32, 1.0 / 16);
    const auto readThumbnail = [&](ImageStageRef& ref, std::unique_ptr<NVISceneBuffer>& got) {
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
        const NVStatus status = test::readScene(*filter, thumbnail, got);
        filter->release();
        return status == NV_SUCCESS;
    };
    ImageCache cache(8, 1 << 30);
    std::unique_ptr<NVISceneBuffer> whole;
    std::int64_t need = 0;
    {
        ImageStageRef first;
        ImageStageRef second;
        cache.getImageReader(first, locationOf(a), true, true);
        cache.getImageReader(second, locationOf(b), true, true);
        EXPECT_FALSE(first.stage->isSelective());
        const std::int64_t before = cache.getReaderAccount().getHeld();
        ASSERT_TRUE(first.stage->claimWholeRead());
        need = cache.getReaderAccount().getHeld() - before;
        EXPECT_GT(need, 1 << 20);
        ASSERT_TRUE(readThumbnail(first, whole));
    }
    const std::uint64_t copies = cache.getUsedMemory();
    // Room for one whole read beside the copies, not for two.
    const std::uint64_t limit = copies + std::uint64_t(need + need / 2);
    cache.setLimits(8, limit);
    ASSERT_EQ(cache.getNumReaders(), 2);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> most{0};
    std::thread watch([&] {
        while (!stop) {
            most = std::max(most.load(), cache.getUsedMemory());
        }
    });
    {
        ImageStageRef first;
        cache.getImageReader(first, locationOf(a), true, true);
        ASSERT_TRUE(first.stage->claimWholeRead());
        std::unique_ptr<NVISceneBuffer> rows;
        EXPECT_EQ(runAtOnce({[&] {
                      ImageStageRef second;
                      cache.getImageReader(second, locationOf(b), true, true);
                      return !second.stage->claimWholeRead() && readThumbnail(second, rows);
                  }}),
                  0);
        ASSERT_TRUE(rows);
        EXPECT_EQ(differences(*rows, *whole), 0);
    }
    stop = true;
    watch.join();
    EXPECT_LE(most, limit + kRounding);
    ImageStageRef second;
    cache.getImageReader(second, locationOf(b), true, true);
    EXPECT_TRUE(second.stage->claimWholeRead());
}

// In a request's memory, a read of a stream without levels books what it
// holds whatever road it takes (a thumbnail, or a moderate reduction read
// through the resampler) and, where another request's read holds the room,
// waits its turn for it rather than being read row by row: both requests
// get the samples of a read alone, and the booking stays within the limit.
TEST_F(ImageCacheTest, ReadsWithoutLevelsWaitTheirTurnInTheirRequestsMemory)
{
    const std::string a = folder / "a.j2k";
    const std::string b = folder / "b.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    ASSERT_EQ(std::system(("cp " + a + " " + b).c_str()), 0);
    struct Case {
        const char* name;
        NVIScene scene;
        // The region of the stream the scene is read from.
        NVIScene source;
    };
    const Case cases[] = {{"thumbnail", NVIScene(0, 0, 32, 32, 1.0 / 16), NVIScene(0, 0, 512, 512, 1.0)},
                          {"half", NVIScene(0, 0, 256, 256, 0.5), NVIScene(0, 0, 512, 512, 1.0)},
                          {"quarter of a part", NVIScene(16, 8, 100, 90, 0.25), NVIScene(64, 32, 400, 360, 1.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageCache cache(8, 1 << 30);
        const auto request = [&](const std::string& file, std::unique_ptr<NVISceneBuffer>& got) {
            ImageStageRef ref;
            cache.getImageReader(ref, locationOf(file), true, true);
            ImageCache::WorkingMemory memory = cache.reserveWorkingMemory(0, nullptr);
            const RequestMemory::Scope scope(&memory);
            NVIMultiResFilter* filter = NVIMultiResFilter::create();
            EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
            const NVStatus status = test::readScene(*filter, c.scene, got);
            filter->release();
            return status == NV_SUCCESS;
        };
        std::unique_ptr<NVISceneBuffer> alone;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> most{0};
        std::atomic<std::int32_t> mostWaiting{0};
        std::atomic<std::uint64_t> mostWorking{0};
        const auto watching = [&] {
            return std::thread([&] {
                while (!stop) {
                    most = std::max(most.load(), cache.getUsedMemory());
                    mostWaiting = std::max(mostWaiting.load(), cache.getNumWaiting());
                    mostWorking = std::max(mostWorking.load(), cache.getWorkingMemory());
                }
            });
        };
        // Each copy read once alone: the two copies and the tiles they keep.
        std::unique_ptr<NVISceneBuffer> other;
        ASSERT_TRUE(request(a, alone));
        ASSERT_TRUE(request(b, other));
        const std::uint64_t copies = cache.getUsedMemory();
        std::int64_t need = 0;
        {
            ImageStageRef ref;
            cache.getImageReader(ref, locationOf(a), true, true);
            need = jpegTwoThousandReaderOf(ref)->getMember()->getReadNeed(c.source);
        }
        ASSERT_GT(need, 1 << 21);
        // Room beside the two copies for one read (its need, its step and
        // strips), not for two.
        const std::uint64_t limit = copies + std::uint64_t(need + need / 2) + (1 << 20);
        cache.setLimits(8, limit);
        ASSERT_EQ(cache.getNumReaders(), 2);
        std::unique_ptr<NVISceneBuffer> first;
        std::unique_ptr<NVISceneBuffer> second;
        std::thread watch = watching();
        EXPECT_EQ(runAtOnce({[&] { return request(a, first); }, [&] { return request(b, second); }}), 0);
        stop = true;
        watch.join();
        ASSERT_TRUE(first && second && alone);
        EXPECT_EQ(differences(*first, *alone), 0);
        EXPECT_EQ(differences(*second, *alone), 0);
        EXPECT_GE(mostWaiting, 1);
        // The read's need was booked in the request's memory, never two at
        // once.
        EXPECT_GE(mostWorking, std::uint64_t(need));
        EXPECT_LT(mostWorking, 2 * std::uint64_t(need));
        EXPECT_LE(most, limit + 2 * kRounding);
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
    }
}

// A request's whole read of a stream without levels whose room another
// request holds waits for that room and is then read whole, as it would be
// alone: it does not go row by row (a read of the source for each output
// row) for want of room.
TEST_F(ImageCacheTest, ARequestsWholeReadWaitsForRoomRatherThanGoingRowByRow)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    ImageCache cache(8, 1 << 30);
    const std::int64_t need = wholeReadNeedOf(cache, locationOf(a));
    ASSERT_GT(need, 1 << 20);
    // Room beside the copy for one read, held by another request.
    cache.setLimits(8, cache.getUsedMemory() + std::uint64_t(need + need / 2) + (1 << 20));
    ImageCache::WorkingMemory holder = cache.reserveWorkingMemory(std::uint64_t(need), nullptr);
    std::atomic<bool> done{false};
    NVStatus status = NV_FAILURE;
    std::int32_t mode = 0;
    std::unique_ptr<NVISceneBuffer> got;
    std::thread request([&] {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(a), true, true);
        ImageCache::WorkingMemory memory = cache.reserveWorkingMemory(0, nullptr);
        const RequestMemory::Scope scope(&memory);
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
        status = test::readScene(*filter, NVIScene(0, 0, 32, 32, 1.0 / 16), got);
        mode = filter->getReadMode();
        filter->release();
        done = true;
    });
    // The other request gives its room back once this one waits for it (or
    // has ended without waiting).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && cache.getNumWaiting() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool waited = cache.getNumWaiting() > 0;
    holder.release();
    request.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(status, NV_SUCCESS);
    EXPECT_NE(mode, NVIMultiResFilter::READ_ROW_BY_ROW);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// On a request thread a whole read never waits for room: where the room is
// not there now, the read stops (a stop, not damage) and the request's
// room tells all it needed at once; booked before the next run, the read
// goes the whole way (what the run asks beyond the point where the first
// one stopped is taken where it is there).
TEST_F(ImageCacheTest, AWholeReadWithoutRoomOnARequestThreadStopsForItsWholeNeed)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    ImageCache cache(8, 1 << 30);
    const std::int64_t need = wholeReadNeedOf(cache, locationOf(a));
    ASSERT_GT(need, 1 << 20);
    cache.setLimits(8, cache.getUsedMemory() + std::uint64_t(need + need / 2) + (1 << 20));
    ImageCache::WorkingMemory holder = cache.reserveWorkingMemory(std::uint64_t(need), nullptr);
    const auto read = [&](ImageCache::WorkingMemory& memory, std::int32_t& mode) {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(a), true, true);
        const RequestMemory::Scope scope(&memory);
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> got;
        const NVStatus status = test::readScene(*filter, NVIScene(0, 0, 32, 32, 1.0 / 16), got);
        mode = filter->getReadMode();
        filter->release();
        return status;
    };
    const auto wait = std::make_shared<ImageCache::RoomWait>([] {});
    ImageCache::WorkingMemory first;
    ASSERT_TRUE(cache.reserveOrWait(64 * 1024, wait, first));
    std::int32_t mode = 0;
    EXPECT_EQ(read(first, mode), NVStatus(50031));
    EXPECT_TRUE(first.fellShort());
    EXPECT_GE(first.getWholeNeed(), std::uint64_t(need));
    const std::uint64_t whole = first.getWholeNeed();
    first.release();
    EXPECT_EQ(cache.getNumWaiting(), 0);

    holder.release();
    ImageCache::WorkingMemory again;
    ASSERT_TRUE(cache.reserveOrWait(whole, wait, again));
    again.setUsed(64 * 1024);
    EXPECT_EQ(read(again, mode), NV_SUCCESS);
    EXPECT_NE(mode, NVIMultiResFilter::READ_ROW_BY_ROW);
    EXPECT_FALSE(again.fellShort());
    EXPECT_GE(cache.getWorkingMemory(), whole);
    again.release();
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// A request on a request thread whose whole need (the room it booked first,
// the read's need, the resampler's strips) passes "maxmemory" by less than
// any one of its asks is answered alone, at every limit from just above the
// read's need up: where nothing else holds room, it goes past the limit by
// what it asks. A larger limit never refuses what a smaller one answers.
TEST_F(ImageCacheTest, ARequestAloneIsAnsweredAtEveryLimitAboveItsReadsNeed)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    ImageCache cache(8, 1 << 30);
    const std::int64_t need = wholeReadNeedOf(cache, locationOf(a));
    ASSERT_GT(need, 1 << 20);
    constexpr std::uint64_t first = 64 * 1024;
    const auto wait = std::make_shared<ImageCache::RoomWait>([] {});
    // Just above the read's need, with the first room too (the strips then
    // pass the limit), and above it by more; the copy's own booking beside
    // it all.
    for (const std::uint64_t margin : {std::uint64_t(1024), first + 1024, first + 16 * 1024, std::uint64_t(4) << 20}) {
        SCOPED_TRACE(margin);
        cache.setLimits(8, std::uint64_t(need) + margin);
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(a), true, true);
        ImageCache::WorkingMemory room;
        ASSERT_TRUE(cache.reserveOrWait(first, wait, room));
        NVStatus status = NV_FAILURE;
        std::int32_t mode = 0;
        {
            const RequestMemory::Scope scope(&room);
            NVIMultiResFilter* filter = NVIMultiResFilter::create();
            EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
            std::unique_ptr<NVISceneBuffer> got;
            status = test::readScene(*filter, NVIScene(0, 0, 32, 32, 1.0 / 16), got);
            mode = filter->getReadMode();
            filter->release();
        }
        EXPECT_EQ(status, NV_SUCCESS);
        EXPECT_FALSE(room.fellShort());
        EXPECT_NE(mode, NVIMultiResFilter::READ_ROW_BY_ROW);
        // The read's need was booked with the rest.
        EXPECT_GE(cache.takePeakWorkingMemory(), first + std::uint64_t(need));
        room.release();
        EXPECT_EQ(cache.getWorkingMemory(), 0u);
    }
}

// A read whose need passes "maxmemory" books the whole limit before it
// starts, and what the code-stream makes is held within it (refused past
// it): it never holds more than it booked, and such reads go one at a time.
TEST_F(ImageCacheTest, AReadWhoseNeedPassesTheLimitBooksTheLimit)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    constexpr std::uint64_t limit = 1 << 20;
    struct DecodeLimit {
        DecodeLimit() { JPCReader::setDecodeMemoryLimit(limit); }
        ~DecodeLimit() { JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit); }
    } const decodeLimit;
    ImageCache cache(8, 1 << 30);
    ImageStageRef ref;
    cache.getImageReader(ref, locationOf(a), true, true);
    ASSERT_GT(jpegTwoThousandReaderOf(ref)->getMember()->getWholeReadNeed(), std::int64_t(2 * limit));
    cache.setLimits(8, cache.getUsedMemory() + limit);
    const auto wait = std::make_shared<ImageCache::RoomWait>([] {});
    ImageCache::WorkingMemory room;
    constexpr std::uint64_t first = 16 * 1024;
    ASSERT_TRUE(cache.reserveOrWait(first, wait, room));
    cache.takePeakWorkingMemory();
    NVStatus status = NV_SUCCESS;
    {
        const RequestMemory::Scope scope(&room);
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        EXPECT_EQ(filter->initialize(ref.stage, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> got;
        status = test::readScene(*filter, NVIScene(0, 0, 128, 128, 0.25), got);
        filter->release();
    }
    EXPECT_EQ(status, NV_OUT_OF_MEMORY);
    EXPECT_FALSE(room.fellShort());
    EXPECT_GE(cache.takePeakWorkingMemory(), first + limit);
    // Only an ask past the limit alone is refused, naming the figures.
    EXPECT_EQ(room.grow(cache.getMaxMemory() + 1, nullptr), NV_OUT_OF_MEMORY);
    const char* note = nullptr;
    ASSERT_EQ(StatusData::getNote(note), NV_SUCCESS);
    EXPECT_NE(std::string(note).find(" it holds; maxmemory is "), std::string::npos) << note;
    room.release();
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// "/stats" counts its histograms over a thumbnail read in its own request
// memory: with the filters' own account too small for any strip, the
// thumbnail of a stream without levels is read (not refused), the read's
// need booked in the cache's account while it runs and given back after.
TEST_F(ImageCacheTest, StatsReadsItsThumbnailInItsOwnRequestMemory)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 512, "-n 1 -b 4,4");
    struct FilterAccount {
        FilterAccount() { NVIMultiResFilter::setMaxMemory(1024); }
        ~FilterAccount() { NVIMultiResFilter::setMaxMemory(NVIMultiResFilter::kDefaultMaxMemory); }
    } const filterAccount;
    ImageCache cache(8, 1 << 30);
    const std::int64_t need = wholeReadNeedOf(cache, locationOf(a));
    ASSERT_GT(need, 1 << 20);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> mostWorking{0};
    std::thread watch([&] {
        while (!stop) {
            mostWorking = std::max(mostWorking.load(), cache.getWorkingMemory());
        }
    });
    std::string json;
    ParameterBag bag;
    PipelineParams params;
    params.init(bag);
    EXPECT_NO_THROW(StatsService::stats(cache, json, locationOf(a), params));
    stop = true;
    watch.join();
    ASSERT_FALSE(json.empty());
    EXPECT_GT(nlohmann::json::parse(json).at("intensity").at("count").get<double>(), 0.0);
    EXPECT_GE(mostWorking, std::uint64_t(need));
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

// A read whose begin fails (stopped as it opens its code-stream again) ends
// as a read: its step of room goes back and its copy, no longer reading,
// can go like any idle copy.
TEST_F(ImageCacheTest, AReadWhoseBeginFailsLeavesItsCopyEvictable)
{
    const std::string a = folder / "a.j2k";
    writeJpegTwoThousand(folder, a, 256, "-t 128,128");
    const std::string b = folder / "b.j2k";
    ASSERT_EQ(std::system(("cp " + a + " " + b).c_str()), 0);
    ImageCache cache(8, 1 << 30);
    const ReaderMemoryAccount& account = cache.getReaderAccount();
    WaitWatch stopped;
    stopped.stop = true;
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(a), true, true);
        const std::int64_t idle = account.getHeld();
        const NVIScene scene(0, 0, 64, 64, 1.0);
        ASSERT_EQ(ref.stage->readBegin(ref.stage->getPixelProps(), scene), NV_SUCCESS);
        {
            // Asked by the codec as the strip opens its first tile: the next
            // read opens the code-stream afresh.
            const RequestInterruptScope scope(&stopped);
            NVISceneBuffer buffer(ref.stage->getPixelProps(), 64, 64);
            EXPECT_EQ(ref.stage->readStrip(buffer, ref.stage->getStripScene(0)), 50031);
        }
        ref.stage->readEnd();
        // Stopped again as the next read opens the code-stream anew (its
        // main header's walk asks the request).
        const RequestInterruptScope scope(&stopped);
        EXPECT_EQ(ref.stage->readBegin(ref.stage->getPixelProps(), scene), 50031);
        EXPECT_EQ(account.getHeld(), idle);
    }
    // Another copy used since: the failed one is the least recently used.
    cache.getImageReader(*std::make_unique<ImageStageRef>(), locationOf(b), true, true);
    cache.setLimits(8, 0);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(a)), -1);
    EXPECT_EQ(cache.getNumImageReaders(keyOf(b)), 1);
    EXPECT_EQ(account.getHeld(), 0);
}

// A damaged JPEG 2000 file read through two copies at once (two busy
// requests) says its damage once: the copies of an image share what has been
// said. The file rewritten, damaged again, is another image and is said again.
TEST_F(ImageCacheTest, JpegTwoThousandDamageIsLoggedOncePerImage)
{
    const std::string pgm = folder / "in.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n128 96\n255\n";
        for (int i = 0; i < 128 * 96; ++i) {
            out.put(static_cast<char>((i * 5 + (i >> 7) * 3) & 255));
        }
    }
    const std::string whole = folder / "whole.j2k";
    const std::string file = folder / "cut.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + whole + " -t 32,32 >/dev/null 2>&1").c_str()), 0);
    const auto cut = [&](std::uintmax_t bytes) {
        std::filesystem::copy_file(whole, file, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(file, bytes);
    };
    const std::uintmax_t size = std::filesystem::file_size(whole);
    cut(size / 2);

    CapturingLogWriter log(NV_LOG_WARNING);
    const auto damageLines = [&log] {
        const std::vector<std::string> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("is damaged") != std::string::npos; });
    };
    const auto readAll = [](ImageStageRef& ref) {
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(*ref.stage, NVIScene(0, 0, 128, 96, 1.0), buffer), NV_SUCCESS);
    };
    ImageCache cache(8, 1 << 30);
    {
        ImageStageRef first;
        ImageStageRef second;
        cache.getImageReader(first, locationOf(file), true, true);
        cache.getImageReader(second, locationOf(file), true, true);
        ASSERT_EQ(cache.getNumImageReaders(keyOf(file)), 2);
        readAll(first);
        readAll(second);
    }
    EXPECT_EQ(damageLines(), 1);

    cut(size * 2 / 3);
    {
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(file), true, true);
        readAll(ref);
    }
    EXPECT_EQ(damageLines(), 2);
}

// Hard links of one JP2 whose metadata boxes would keep tens of megabytes:
// each copy is booked with what it keeps of them (capped per file), so
// links opened one after another by requests that only look stay within
// the memory limit, the oldest copies going.
TEST_F(ImageCacheTest, JpegTwoThousandMetadataIsBookedSoCopiesStayWithinTheLimit)
{
    const std::string pgm = folder / "in.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n64 64\n255\n";
        for (int i = 0; i < 64 * 64; ++i) {
            out.put(static_cast<char>(i * 3));
        }
    }
    const std::string file = folder / "x.jp2";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + file + " >/dev/null 2>&1").c_str()), 0);
    {
        // 100000 small XML boxes after the image.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const char xml[12] = {0, 0, 0, 12, 'x', 'm', 'l', ' ', '<', 'a', '/', '>'};
        for (int i = 0; i < 100000; ++i) {
            out.write(xml, sizeof xml);
        }
    }
    constexpr std::uint64_t kLimit = 48 << 20;
    constexpr int kLinks = 8;
    ImageCache cache(2048, kLimit);
    std::uint64_t perCopy = 0;
    for (int i = 0; i < kLinks; ++i) {
        const std::string link = folder / ("link" + std::to_string(i) + ".jp2");
        std::filesystem::create_hard_link(file, link);
        ImageStageRef ref;
        cache.getImageReader(ref, locationOf(link), false, true);
        const auto* reader = dynamic_cast<const J2KImageReader*>(ref.stage);
        ASSERT_NE(reader, nullptr);
        perCopy = std::max(perCopy, kJpeg2000ReaderMemory + reader->getDecoderMemory());
    }
    EXPECT_GE(perCopy, std::uint64_t(8) << 20);
    EXPECT_LE(cache.getUsedMemory(), kLimit + perCopy);
    EXPECT_LT(cache.getNumReaders(), kLinks);
}

// Keys carry request texts, so what a copy keeps is bounded: a few answers,
// the oldest going first, none too long to keep.
TEST(StageAnswers, KeepsAFewShortAnswers)
{
    StageAnswers answers;
    std::string text;
    for (std::size_t i = 0; i <= StageAnswers::kMaxAnswers; ++i) {
        answers.store("key " + std::to_string(i), "answer " + std::to_string(i));
    }
    EXPECT_FALSE(answers.find("key 0", text));
    ASSERT_TRUE(answers.find("key 1", text));
    EXPECT_EQ(text, "answer 1");
    answers.store("key 1", "again");
    ASSERT_TRUE(answers.find("key 1", text));
    EXPECT_EQ(text, "again");

    const std::string longKey(StageAnswers::kMaxAnswerBytes, 'k');
    const std::string halfKey(StageAnswers::kMaxAnswerBytes / 2, 'h');
    answers.store(longKey, "x");
    answers.store(halfKey, std::string(StageAnswers::kMaxAnswerBytes / 2 + 1, 'a'));
    EXPECT_FALSE(answers.find(longKey, text));
    EXPECT_FALSE(answers.find(halfKey, text));
    ASSERT_TRUE(answers.find("key 8", text));
}

} // namespace
} // namespace Norvane
