#pragma once
// What the info and stats services ask about a source: its file format, its
// corners in WGS 84 and its intensity statistics. A test may answer any of
// them through the format table (see WorkerFormatTable.h); the built-in
// table replaces none.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIImageStage;

// What the innermost stages of a chain say about the source's file format.
enum class SourceFormat { QV4, QV3, QV2, CompositePyrion, JPEG2000, PNG, JPEG, TIFF, RAW, Unknown };

// Summary statistics of an image's whole-pixel (intensity) histogram:
// count, mean, variance, standard deviation, minimum and maximum.
struct IntensityStatistics {
    double count = 0.0;
    double mean = 0.0;
    double variance = 0.0;
    double stdev = 0.0;
    double min = 0.0;
    double max = 0.0;
};

// Transforms the points in place from the WKT's system to WGS 84 longitude
// and latitude.
NVStatus transformToWGS84(const char* wkt, double* xs, double* ys, std::int32_t count);

// The source format by the class of the innermost stage of a chain and of the
// stage directly above it (none when the base is the head).
SourceFormat getSourceFormat(const NVIImageStage& base, const NVIImageStage* aboveBase);

// The statistics of the head's whole-pixel histogram, read from the image's
// histogram side file or computed over a thumbnail of the whole image (and
// then kept in that side file).
NVStatus getIntensityStatistics(NVIImageStage& head, const NVFileSpec& imageFile, IntensityStatistics& statistics);

} // namespace Norvane
