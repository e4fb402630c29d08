/*
 * Drives AnalyticsRecorder through whole instance lifetimes and checks both the return codes and
 * the record it leaves, one JSON object per line. Each test creates an instance, configures it
 * with a fresh temporary folder, uses it, destroys it and then reads the record file back from
 * that folder. The order of calls matters: a start before a successful configuration is refused,
 * and so is a second destroy. A result of 0 means success throughout.
 */
#include "AnalyticsRecorder.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../foundation/TestTempFolder.h"

namespace Norvane {
namespace {

using nlohmann::json;

// Ten digits pass as a product and 32 hex digits of either case as a key; the second test shows
// "12345" and "xyz" being refused in their places.
const std::string kProduct = "1234567890";
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// A path that cannot be opened gives an empty vector, because the first getline fails at once.
// Callers therefore assert on the size before they index.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(AnalyticsRecorder, RecordsEveryCallOfAnInstanceInItsDataDirectory)
{
    test::TestTempFolder dir;
    AnalyticsRecorder recorder;
    AnalyticsInstance* h = recorder.ruiCreateInstance(false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(recorder.ruiCreateConfig(h, dir.path(), kProduct, "Imbrix", "service.example", 1, kKey, false, false), 0);
    EXPECT_EQ(recorder.ruiStartSDK(h), 0);
    EXPECT_EQ(recorder.ruiTrackEventCustom(h, "c", "n", {{"a", "1"}, {"b", "2"}}, 2, ""), 0);
    EXPECT_EQ(recorder.ruiTrackException(h, {"E", "none", std::nullopt, "at x"}, ""), 0);
    EXPECT_EQ(recorder.ruiStopSDK(h, false), 0);
    EXPECT_EQ(recorder.ruiDestroyInstance(h), 0);

    const std::vector<std::string> lines = readLines(dir / AnalyticsRecorder::kRecordFileName);
    // One line per call, in call order, so index 3 is the custom event, 4 the exception and 6 the
    // destroy.
    ASSERT_EQ(lines.size(), 7u);
    // The instance's first call came before its data directory was known.
    EXPECT_EQ(lines[0], R"({"function":"ruiCreateInstance","instance":1,"flag":false,"result":0})");
    // Compared as parsed values, so key order and spacing do not matter here, unlike in the text
    // comparison of the first line.
    EXPECT_EQ(json::parse(lines[3]),
              json::parse(R"({"function":"ruiTrackEventCustom","instance":1,"category":"c","name":"n",
                              "pairs":[["a","1"],["b","2"]],"count":2,"extra":"","result":0})"));
    EXPECT_EQ(json::parse(lines[4])["message"], nullptr);
    EXPECT_EQ(json::parse(lines[6])["function"], "ruiDestroyInstance");

    // Credentials of the service are never written.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kProduct), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("service.example"), std::string::npos) << line;
    }
}

TEST(AnalyticsRecorder, RefusesMisuseAndSimulatesFailures)
{
    test::TestTempFolder dir;
    AnalyticsRecorder recorder;
    AnalyticsInstance* h = recorder.ruiCreateInstance(false);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(recorder.ruiStartSDK(h), AnalyticsRecorder::kNotConfigured);
    // Each of the three refused configurations spoils one argument: the product, the key, then the
    // directory. The instance stays usable, since the valid configuration below still succeeds.
    EXPECT_EQ(recorder.ruiCreateConfig(h, dir.path(), "12345", "Imbrix", "e", 1, kKey, false, false),
              AnalyticsRecorder::kBadConfiguration);
    EXPECT_EQ(recorder.ruiCreateConfig(h, dir.path(), kProduct, "Imbrix", "e", 1, "xyz", false, false),
              AnalyticsRecorder::kBadConfiguration);
    EXPECT_EQ(recorder.ruiCreateConfig(h, dir / "missing", kProduct, "Imbrix", "e", 1, kKey, false, false),
              AnalyticsRecorder::kBadConfiguration);

    recorder.simulateFailure("ruiStartSDK", 42);
    EXPECT_EQ(recorder.ruiCreateConfig(h, dir.path(), kProduct, "Imbrix", "e", 1, kKey, false, false), 0);
    EXPECT_EQ(recorder.ruiStartSDK(h), 42);
    // A result of 0 lifts the simulated failure. The start that returned 42 must not have spoiled
    // the instance, as the same call now succeeds.
    recorder.simulateFailure("ruiStartSDK", 0);
    EXPECT_EQ(recorder.ruiStartSDK(h), 0);

    recorder.simulateFailure("ruiDestroyInstance", 7);
    EXPECT_EQ(recorder.ruiDestroyInstance(h), 7);  // still alive
    recorder.simulateFailure("ruiDestroyInstance", 0);
    EXPECT_EQ(recorder.ruiDestroyInstance(h), 0);
    // The handle is stale by now and has to be recognised as unknown, just like the null handle on
    // the next line.
    EXPECT_EQ(recorder.ruiDestroyInstance(h), AnalyticsRecorder::kUnknownInstance);
    EXPECT_EQ(recorder.ruiTrackEvent(nullptr, "c", "n", ""), AnalyticsRecorder::kUnknownInstance);

    recorder.simulateFailure("ruiCreateInstance", 1);
    EXPECT_EQ(recorder.ruiCreateInstance(false), nullptr);

    // The destroy is still the last line, so neither the call on a null handle nor the failed
    // creation was added to this folder's record.
    const std::vector<std::string> lines = readLines(dir / AnalyticsRecorder::kRecordFileName);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back())["function"], "ruiDestroyInstance");
}

} // namespace
} // namespace Norvane
