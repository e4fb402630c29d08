// Many clients at once against one image, over the loopback address only:
// every request is answered with success, and the heap does not grow with
// the number of requests served.
#include "HttpFrontEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "GradientTestReader.h"
#include "HttpTestClient.h"
#include "LiveHeap.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

using NorvaneTest::liveHeapBytes;

struct LoadResult {
    std::map<int, int> statuses;
    int requests = 0;
};

// Runs the clients for the given time, each sending the targets in turn.
LoadResult runClients(std::uint16_t port, const std::vector<std::string>& targets, int clients,
                      std::chrono::milliseconds duration)
{
    LoadResult result;
    std::mutex mutex;
    const auto end = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::map<int, int> mine;
            int sent = 0;
            for (std::size_t i = static_cast<std::size_t>(c); std::chrono::steady_clock::now() < end; ++i) {
                ++mine[test::httpGet(port, targets[i % targets.size()]).status];
                ++sent;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [status, count] : mine) {
                result.statuses[status] += count;
            }
            result.requests += sent;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return result;
}

TEST(HttpLoad, SixteenClientsGetOnlySuccessAndTheHeapStaysFlat)
{
    test::ScopedGradientReader gradients;
    test::TempDirectory dir;
    test::GradientSpec spec;
    spec.width = 300;
    spec.height = 200;
    std::vector<std::string> targets;
    for (const char* name : {"load1.nvgrad", "load2.nvgrad"}) {
        ASSERT_TRUE(test::writeGradientFile(dir / name, spec));
        targets.push_back("/info?image=" + test::urlEncode(dir / name));
    }
    targets.push_back(targets[0] + "&threads=9&unused");

    HttpFrontEnd frontEnd;
    frontEnd.getServerBag().update({{"port", 0}, {"threads", 4}, {"openimages", 8}});
    ASSERT_TRUE(frontEnd.start());
    const std::uint16_t port = frontEnd.getPort();

    // Warm up: the cache opens its copies, threads make their pools.
    const LoadResult warmUp = runClients(port, targets, 16, std::chrono::milliseconds(1000));
    EXPECT_EQ(warmUp.statuses, (std::map<int, int>{{200, warmUp.requests}}));
    const std::size_t before = liveHeapBytes();

    const LoadResult load = runClients(port, targets, 16, std::chrono::milliseconds(3000));
    const std::size_t after = liveHeapBytes();
    EXPECT_EQ(load.statuses, (std::map<int, int>{{200, load.requests}}));
    EXPECT_GE(load.requests, 16);
    EXPECT_LE(frontEnd.getImageCache().getNumReaders(), 8);

    // Nothing of a finished request stays behind.
    EXPECT_LT(after, before + 1024 * 1024) << load.requests << " requests, heap " << before << " -> " << after;
    frontEnd.stop();
}

} // namespace
} // namespace Norvane
