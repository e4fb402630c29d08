#include "StatsService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "foundation/Error.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/RequestMemory.h"
#include "foundation/NVFileSpec.h"
#include "filters/NVIPixelHistogram.h"
#include "PipelineParams.h"
#include "SourceQueries.h"
#include "StageInterruptScope.h"
#include "foundation/URI.h"

namespace Norvane {

namespace {

// The image whose side file the histograms may be read from and written to,
// or an empty spec when they must be computed without one. A side file
// written before its image last changed holds the histograms of what the
// image was: it is removed, so they are computed and written anew. A name
// taken by anything but a regular file (a pipe would block the read for
// ever, a link to nothing would be replaced) is not ours: it is neither
// read nor written. A regular file that is no side file is never touched.
NVFileSpec sideFileImage(const NVFileSpec& imageFile)
{
    const char* imagePath = imageFile.getUTF8String();
    if (!imagePath || !*imagePath) {
        return imageFile;
    }
    const NVFileSpec side = imageFile.replaceSuffix("histogram");
    const char* sidePath = side.getUTF8String();
    if (!sidePath) {
        return NVFileSpec();
    }
    struct stat histogram {};
    if (::stat(sidePath, &histogram) != 0) {
        return ::lstat(sidePath, &histogram) == 0 ? NVFileSpec() : imageFile;
    }
    if (!S_ISREG(histogram.st_mode)) {
        return NVFileSpec();
    }
    struct stat image {};
    if (::stat(imagePath, &image) != 0) {
        return imageFile;
    }
    const bool older = histogram.st_mtim.tv_sec < image.st_mtim.tv_sec ||
                       (histogram.st_mtim.tv_sec == image.st_mtim.tv_sec &&
                        histogram.st_mtim.tv_nsec < image.st_mtim.tv_nsec);
    if (older && NVIPixelHistogram::isHistogramFile(side)) {
        (void)::unlink(sidePath);
    }
    return imageFile;
}

} // namespace

void StatsService::buildStatsJson(std::string& json, const NVFileSpec& file, NVIImageStage& head)
{
    IntensityStatistics statistics;
    const NVStatus status = getIntensityStatistics(head, sideFileImage(file), statistics);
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

void StatsService::stats(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params,
                         NVIInterruptDelegate* interrupt, ImageCache::RoomBooker* booker)
{
    ImageStageRef head;
    cache.getImageReader(head, location, true, params.getCacheReader(), nullptr, booker);
    const StageInterruptScope interruptScope(*head.stage, interrupt);

    NVFileSpec file;
    const NVStatus status = location.toFileSpec(file, NVFileSpec::kUTF8);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not create filespec");
    }
    // The histograms are counted over a thumbnail read like any scene: the
    // request books its samples under "maxmemory" and, while it reads, what
    // the stages hold (the reduction's strips, a stream without levels'
    // tiles) joins that room. A booker's room never waits for more: where
    // it falls short the request runs again with all it needs booked.
    const std::uint64_t bytes = thumbnailBytes(*head.stage);
    ImageCache::WorkingMemory working =
        booker ? booker->book(cache, bytes) : cache.reserveWorkingMemory(bytes, interrupt);
    const RequestMemory::Scope memoryScope(&working);
    try {
        buildStatsJson(json, file, *head.stage);
    } catch (const Error&) {
        if (booker && working.fellShort()) {
            booker->fellShort(working);
        }
        throw;
    }
    if (booker && working.fellShort()) {
        booker->fellShort(working);
    }
}

std::uint64_t StatsService::thumbnailBytes(const NVIImageStage& head)
{
    // About 256 x 256 samples, up to (4/3)^2 of that once snapped to a
    // level, for each band.
    return std::uint64_t(2) * 256 * 256 * std::max<std::uint32_t>(head.getPixelProps().getNumBytes(), 1);
}

} // namespace Norvane
