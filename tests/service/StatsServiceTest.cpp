#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "GradientTestReader.h"
#include "geometry/HistogramOperations.h"
#include "ImageCache.h"
#include "foundation/NVFileSpec.h"
#include "PipelineParams.h"
#include "ScopedTestState.h"
#include "ScriptedServiceCalls.h"
#include "StatsService.h"
#include "foundation/URI.h"

namespace Norvane {
namespace {

// No file is needed at this path: the tests that use it make their image in memory, and the
// scripted calls note just the name.
const NVFileSpec kImageFile("/data/photo.tif", NVFileSpec::kUTF8);

// Gives the JSON text for the given statistics. The scripted factory is not handed to the service:
// having it alive is what routes the call to it, so it must be created before buildStatsJson runs.
// The single expected entry shows that the statistics were asked for once, with the file's name
// stripped of its folder.
std::string statsJson(const IntensityStatistics& statistics)
{
    test::ScriptedServiceCalls factory;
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
    // The initialiser order is count, mean, variance, stdev, min, max, while the JSON sorts its
    // keys. These are the figures of the samples 0, 1, 2, 3: mean 6 / 4 = 1.5, variance (2.25 +
    // 0.25 + 0.25 + 2.25) / 4 = 1.25.
    EXPECT_EQ(statsJson({4.0, 1.5, 1.25, std::sqrt(1.25), 0.0, 3.0}),
              R"({"intensity":{"count":4.0,"max":3.0,"mean":1.5,"min":0.0,"stdev":1.118033988749895,)"
              R"("variance":1.25}})");
}

TEST(StatsServiceJson, NoCountedPixelGivesNullExtremes)
{
    // With no sample seen, a running minimum is still +infinity and a running maximum -infinity.
    // JSON has no way to write either, hence null.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(statsJson({0.0, 0.0, 0.0, 0.0, inf, -inf}),
              R"({"intensity":{"count":0.0,"max":null,"mean":0.0,"min":null,"stdev":0.0,"variance":0.0}})");
}

TEST(StatsServiceJson, RoundingBelowZeroVarianceReadsAsZero)
{
    // A variance a hair below zero has NaN as its square root, which would print as null; both
    // fields have to come out as 0.0.
    EXPECT_EQ(statsJson({3.0, 0.1, -1e-18, std::nan(""), 0.1, 0.1}),
              R"({"intensity":{"count":3.0,"max":0.1,"mean":0.1,"min":0.1,"stdev":0.0,"variance":0.0}})");
}

TEST(StatsServiceJson, HistogramFailureIsReported)
{
    // Shared by both failures, so the check at the end shows that neither left partial JSON
    // behind.
    std::string text;
    // 32-bit samples have no histogram.
    auto wide = test::makeImage(10, 10, NVI_CS_RGB, 3, NVI_UINT32);
    try {
        StatsService::buildStatsJson(text, kImageFile, *wide);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 8);
        EXPECT_STREQ(e.what(), "could not get histogram");
    }
    auto head = test::makeImage(10, 10);
    // Created only now, so that the 32-bit image above is refused without a scripted answer. From
    // here on the status set below is what the service gets, and it must come through as the
    // error's code under the same message.
    test::ScriptedServiceCalls factory;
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
class BusyProbe : public test::ScriptedServiceCalls {
public:
    // Notes the type of the head, then leaves the answer to the scripted base, so the call list
    // and the canned statistics work as in the other tests. The flag describes the latest call.
    NVStatus getIntensityStatistics(NVIImageStage& head, const NVFileSpec& file, IntensityStatistics& out) override
    {
        headWasMarker = dynamic_cast<ImageCache::BusyImageFilter*>(&head) != nullptr;
        return ScriptedServiceCalls::getIntensityStatistics(head, file, out);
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
        // An empty bag: the request carries no options of its own.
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

// Runs requests against one cache that lasts as long as the object, so later calls may meet a
// reader opened by earlier ones. The member order matters: the cache is destroyed first, while the
// gradient reader's registration is still in place for the readers it holds.
struct StatsOverGradient {
    std::string stats(const std::string& path)
    {
        std::string text;
        ParameterBag bag;
        PipelineParams params;
        params.init(bag);
        StatsService::stats(cache, text, URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), params);
        return text;
    }
    test::ScopedGradientReader gradient;
    ImageCache cache{4, 1 << 30};
};

TEST(StatsServiceGradient, IntensityOfTheThumbnailThenFromTheSideFile)
{
    test::TempDirectory folder;
    const std::string image = folder / "scan.nvgrad";
    const std::string side = folder / "scan.histogram";
    const test::GradientSpec spec;  // 64 x 48 RGB, 8-bit: the thumbnail is the image
    ASSERT_TRUE(test::writeGradientFile(image, spec));
    StatsOverGradient service;

    // The expected figures are worked out here pixel by pixel, with luminance as 0.3 R + 0.6 G +
    // 0.1 B. The extremes are later compared exactly, so the order of this arithmetic matters; the
    // variance, a difference of two large sums, gets a tolerance.
    double count = 0, sum = 0, squares = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            const double l = test::gradientValue(spec, x, y, 0) * 0.3 + test::gradientValue(spec, x, y, 1) * 0.6 +
                             test::gradientValue(spec, x, y, 2) * 0.1;
            count += 1;
            sum += l;
            squares += l * l;
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    }
    const nlohmann::json first = nlohmann::json::parse(service.stats(image)).at("intensity");
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.at("count").get<double>(), 3072.0);
    EXPECT_DOUBLE_EQ(first.at("mean").get<double>(), sum / count);
    EXPECT_NEAR(first.at("variance").get<double>(), squares / count - (sum / count) * (sum / count), 1e-9);
    EXPECT_NEAR(first.at("stdev").get<double>(), std::sqrt(squares / count - (sum / count) * (sum / count)), 1e-9);
    EXPECT_EQ(first.at("min").get<double>(), lo);
    EXPECT_EQ(first.at("max").get<double>(), hi);
    ASSERT_EQ(std::filesystem::file_size(side), 4107u);

    // The second request reads the side file: the file stays the one written
    // first, and a side file holding other bins is what gets reported.
    struct stat before {};
    ASSERT_EQ(::stat(side.c_str(), &before), 0);
    const nlohmann::json again = nlohmann::json::parse(service.stats(image)).at("intensity");
    struct stat after {};
    ASSERT_EQ(::stat(side.c_str(), &after), 0);
    // A side file replaced by a new one would normally show another inode, and one rewritten in
    // place another modification time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(again.at("count"), first.at("count"));
    // The side file keeps whole bins, so the exact minimum returns rounded to the nearest one:
    // 12.6 would read back as 13.
    EXPECT_EQ(again.at("min").get<double>(), std::floor(lo + 0.5));  // bin values now

    // Samples 7 and 9 give count 2, mean 8 and variance (1 + 1) / 2 = 1, figures the gradient
    // cannot produce, so seeing them proves that the side file was read. Index -1 picks the
    // histogram that the intensity is taken from.
    auto doctored = NVIPixelHistogram::create(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    doctored->getHistogram(-1)->addSample(7.0);
    doctored->getHistogram(-1)->addSample(9.0);
    ASSERT_EQ(doctored->writeToFile(NVFileSpec(side.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    EXPECT_EQ(service.stats(image),
              R"({"intensity":{"count":2.0,"max":9.0,"mean":8.0,"min":7.0,"stdev":1.0,"variance":1.0}})");

    // An image changed after its side file was written is described anew
    // (and its side file rewritten), not by the histograms of what was there.
    test::GradientSpec half = spec;
    // Half the width gives 32 x 48 = 1536 pixels, which tells a fresh count from the old 3072.
    half.width = 32;
    ASSERT_TRUE(test::writeGradientFile(image, half));
    // The first entry leaves the access time alone; the second puts the image's modification time
    // ten seconds past the first side file's. Without that gap, two writes in quick succession
    // could carry times too close to tell which came last.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {after.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), later, 0), 0);
    EXPECT_EQ(nlohmann::json::parse(service.stats(image)).at("intensity").at("count").get<double>(), 1536.0);
    EXPECT_EQ(nlohmann::json::parse(service.stats(image)).at("intensity").at("count").get<double>(), 1536.0);

    // A file of that name that is no side file is never removed.
    folder.writeFile("scan.histogram", "my notes");
    ASSERT_EQ(::utimensat(AT_FDCWD, side.c_str(), later, 0), 0);
    // The notes were dated +10 s and the image now gets +20 s, so the image is again the newer
    // one. That is the state in which a real side file was rewritten above, and the notes must
    // still survive it.
    const struct timespec latest[2] = {{0, UTIME_OMIT}, {after.st_mtim.tv_sec + 20, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), latest, 0), 0);
    EXPECT_EQ(nlohmann::json::parse(service.stats(image)).at("intensity").at("count").get<double>(), 1536.0);
    EXPECT_EQ(test::readWholeFile(side), "my notes");
}

// A side-file name taken by a pipe would block the read for ever, and a link
// to nothing would be replaced: the histograms are computed without a side
// file, and the name is left as it was.
TEST(StatsServiceGradient, ASideFileNameThatIsNoRegularFileIsLeftAlone)
{
    test::TempDirectory folder;
    const std::string image = folder / "scan.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(image, test::GradientSpec()));
    const std::string side = folder / "scan.histogram";
    StatsOverGradient service;
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "link to nothing");
        // Clears the pipe before the link takes its name. On the first pass there is nothing to
        // remove, which is no error, and a link would be removed itself, not its target.
        std::filesystem::remove(side);
        ASSERT_EQ(pipe ? ::mkfifo(side.c_str(), 0600) : ::symlink("nothing", side.c_str()), 0);
        EXPECT_EQ(nlohmann::json::parse(service.stats(image)).at("intensity").at("count").get<double>(), 3072.0);
        struct stat info {};
        // lstat looks at the name itself; stat would follow the dangling link and fail.
        ASSERT_EQ(::lstat(side.c_str(), &info), 0);
        EXPECT_TRUE(pipe ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
    }
}

} // namespace
} // namespace Norvane
