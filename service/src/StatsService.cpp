#include "StatsService.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "ImageCache.h"
#include "ImageStageRef.h"
#include "NVFileSpec.h"
#include "PipelineParams.h"
#include "ServiceStageFactory.h"
#include "URI.h"

namespace Norvane {

void StatsService::buildStatsJson(std::string& json, const NVFileSpec& file, NVIImageStage& head)
{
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
