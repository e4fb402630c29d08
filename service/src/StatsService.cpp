#include "StatsService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "ImageCache.h"
#include "ImageStageRef.h"
#include "NVFileSpec.h"
#include "NVIPixelHistogram.h"
#include "PipelineParams.h"
#include "ServiceStageFactory.h"
#include "URI.h"

namespace Norvane {

namespace {

// A side file written before its image last changed holds the histograms of
// what the image was: it is removed, so they are computed and written anew.
// A file of that name that is no side file is never touched.
void dropStaleSideFile(const NVFileSpec& imageFile)
{
    const char* imagePath = imageFile.getUTF8String();
    if (!imagePath || !*imagePath) {
        return;
    }
    const NVFileSpec side = imageFile.replaceSuffix("histogram");
    const char* sidePath = side.getUTF8String();
    struct stat image {};
    struct stat histogram {};
    if (!sidePath || ::stat(imagePath, &image) != 0 || ::lstat(sidePath, &histogram) != 0 ||
        !S_ISREG(histogram.st_mode)) {
        return;
    }
    const bool older = histogram.st_mtim.tv_sec < image.st_mtim.tv_sec ||
                       (histogram.st_mtim.tv_sec == image.st_mtim.tv_sec &&
                        histogram.st_mtim.tv_nsec < image.st_mtim.tv_nsec);
    if (older && NVIPixelHistogram::isHistogramFile(side)) {
        (void)::unlink(sidePath);
    }
}

} // namespace

void StatsService::buildStatsJson(std::string& json, const NVFileSpec& file, NVIImageStage& head)
{
    dropStaleSideFile(file);
    IntensityStatistics statistics;
    const NVStatus status = ServiceStageFactory::get().getIntensityStatistics(head, file, statistics);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not get histogram");
    }
    // The variance comes as the mean of the squares less the squared mean;
    // rounding can leave it a hair below zero, whose square root would be
    // no number at all.
    if (statistics.count > 0.0 && statistics.variance < 0.0) {
        statistics.variance = 0.0;
        statistics.stdev = 0.0;
    }
    // Non-finite numbers (min and max of an empty count) are written as null.
    const nlohmann::json root = {{"intensity",
                                  {{"count", statistics.count},
                                   {"max", statistics.max},
                                   {"mean", statistics.mean},
                                   {"min", statistics.min},
                                   {"stdev", statistics.stdev},
                                   {"variance", statistics.variance}}}};
    json = root.dump();
}

void StatsService::stats(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params)
{
    ImageStageRef head;
    cache.getImageReader(head, location, true, params.getCacheReader());

    NVFileSpec file;
    const NVStatus status = location.toFileSpec(file, NVFileSpec::kUTF8);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not create filespec");
    }
    buildStatsJson(json, file, *head.stage);
}

} // namespace Norvane
