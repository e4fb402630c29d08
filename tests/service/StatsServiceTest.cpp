#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "FakeImageStage.h"
#include "GradientTestReader.h"
#include "ImageCache.h"
#include "NVFileSpec.h"
#include "PipelineParams.h"
#include "ScopedTestState.h"
#include "ScriptedServiceFactory.h"
#include "StatsService.h"
#include "URI.h"

namespace Norvane {
namespace {

const NVFileSpec kImageFile("/data/photo.tif", NVFileSpec::kUTF8);

std::string statsJson(const IntensityStatistics& statistics)
{
    test::ScriptedServiceFactory factory;
    factory.statistics = statistics;
    auto head = test::makeImage(10, 10);
    std::string text;
    StatsService::buildStatsJson(text, kImageFile, *head);
    EXPECT_EQ(factory.calls, std::vector<std::string>{"stats photo.tif"});
    return text;
}

TEST(StatsServiceJson, IntensityObjectWithSortedKeys)
{
    // A grey image whose pixels are all 100, over a 256 x 171 thumbnail.
    EXPECT_EQ(statsJson({43776.0, 100.0, 0.0, 0.0, 100.0, 100.0}),
              R"({"intensity":{"count":43776.0,"max":100.0,"mean":100.0,"min":100.0,"stdev":0.0,"variance":0.0}})");
    EXPECT_EQ(statsJson({4.0, 1.5, 1.25, std::sqrt(1.25), 0.0, 3.0}),
              R"({"intensity":{"count":4.0,"max":3.0,"mean":1.5,"min":0.0,"stdev":1.118033988749895,)"
              R"("variance":1.25}})");
}

TEST(StatsServiceJson, NoCountedPixelGivesNullExtremes)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(statsJson({0.0, 0.0, 0.0, 0.0, inf, -inf}),
              R"({"intensity":{"count":0.0,"max":null,"mean":0.0,"min":null,"stdev":0.0,"variance":0.0}})");
}

TEST(StatsServiceJson, RoundingBelowZeroVarianceReadsAsZero)
{
    EXPECT_EQ(statsJson({3.0, 0.1, -1e-18, std::nan(""), 0.1, 0.1}),
              R"({"intensity":{"count":3.0,"max":0.1,"mean":0.1,"min":0.1,"stdev":0.0,"variance":0.0}})");
}

TEST(StatsServiceJson, HistogramFailureIsReported)
{
    auto head = test::makeImage(10, 10);
    std::string text;
    // Until the histograms exist every request fails cleanly.
    try {
        StatsService::buildStatsJson(text, kImageFile, *head);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 9);
        EXPECT_STREQ(e.what(), "could not get histogram");
    }
    test::ScriptedServiceFactory factory;
    factory.statsStatus = 50242;
    try {
        StatsService::buildStatsJson(text, kImageFile, *head);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 50242);
        EXPECT_STREQ(e.what(), "could not get histogram");
    }
    EXPECT_TRUE(text.empty());
}

// Records whether the cached reader was held busy (wrapped in the busy
// marker) while the statistics were computed.
class BusyProbe : public test::ScriptedServiceFactory {
public:
    NVStatus getIntensityStatistics(NVIImageStage& head, const NVFileSpec& file, IntensityStatistics& out) override
    {
        headWasMarker = dynamic_cast<ImageCache::BusyImageFilter*>(&head) != nullptr;
        return ScriptedServiceFactory::getIntensityStatistics(head, file, out);
    }
    bool headWasMarker = false;
};

TEST(StatsServiceCache, HoldsTheReaderBusyAndPassesTheImageFile)
{
    const test::ScopedGradientReader gradient;
    test::TempDirectory folder;
    const std::string path = folder / "scan.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(path, test::GradientSpec()));
    {
        ImageCache cache(4, 1 << 30);
        BusyProbe factory;
        factory.statistics = {1.0, 2.0, 0.0, 0.0, 2.0, 2.0};
        std::string text;
        ParameterBag bag;
        PipelineParams params;
        params.init(bag);
        StatsService::stats(cache, text, URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), params);
        EXPECT_TRUE(factory.headWasMarker);
        EXPECT_EQ(factory.calls, std::vector<std::string>{"stats scan.nvgrad"});
        EXPECT_EQ(nlohmann::json::parse(text).at("intensity").at("mean"), 2.0);

        // The copy is idle again: a second busy request reuses it.
        StatsService::stats(cache, text, URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), params);
        EXPECT_EQ(cache.getNumReaders(), 1);
    }
}

} // namespace
} // namespace Norvane
