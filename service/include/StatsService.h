#pragma once
// Summary statistics of an image's intensity for the "/stats" endpoint. They
// come from the image's whole-pixel histogram, computed once over a
// thumbnail of the whole image and kept in a side file beside it, so later
// requests read it instead of decoding again. No processing option of the
// request applies; only its "cache-reader" flag is used. The thumbnail is
// read in the request's own memory under the server's "maxmemory".
#include <cstdint>
#include <string>

#include "ImageCache.h"

namespace Norvane {

class NVFileSpec;
class NVIImageStage;
class NVIInterruptDelegate;
class PipelineParams;
class URI;

class StatsService {
public:
    // Fills the text with the compact JSON {"intensity": {...}}, keys sorted.
    // The cached reader is held busy meanwhile. The computation asks the
    // interrupt delegate, when one is given, whether to go on (an abandoned
    // request, a server that is stopping). The thumbnail's room is booked
    // through the booker where one is given (a request thread, which never
    // waits for room), else by waiting its turn on this thread. Throws
    // Error.
    static void stats(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params,
                      NVIInterruptDelegate* interrupt = nullptr, ImageCache::RoomBooker* booker = nullptr);

    // The room a request books for the thumbnail its histograms are counted
    // over.
    static std::uint64_t thumbnailBytes(const NVIImageStage& head);

    // The JSON of the head stage, whose source is the file.
    static void buildStatsJson(std::string& json, const NVFileSpec& file, NVIImageStage& head);
};

} // namespace Norvane
