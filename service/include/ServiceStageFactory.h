#pragma once
// The georeferencing, reader and statistics calls of the decode, info and
// stats services into the SDK. The services make them through this class so
// that tests can replace the whole factory, script GDAL's answers and make a
// step fail as it would on damaged input or without memory.
#include <cstdint>

#include "foundation/NVStatus.h"
#include "ResampleMethod.h"

namespace Norvane {

class NVFileSpec;
class NVIGeoCoord;
class NVIImageStage;
struct ImageStageRef;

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

class ServiceStageFactory {
public:
    // The largest error in output pixels of the approximating transformer of
    // a reprojection warp, and the level-snapping bias (log2(4/3)) of both
    // warp filters.
    static constexpr double kWarpMaxError = 0.125;
    static constexpr double kLevelSnapBias = 0.4150374992788438;

    virtual ~ServiceStageFactory();

    // Wraps the head in an RPC warp filter (magnification 0.0, the method,
    // no output geo coordinates, scale 1.0, the level-snapping bias) when the
    // image carries RPC coefficients and a WGS 84 coordinate system; 0 and
    // no change otherwise.
    virtual NVStatus pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method);

    // The size of the head reprojected into the destination's coordinate
    // system (its WKT set), with 1/aspect as the pixel aspect; fills the
    // destination's placement. snapOutward moves the bounds outward to whole
    // multiples of the output resolution.
    virtual NVStatus guessWarpOutputSize(const NVIImageStage& head, NVIGeoCoord& destination, double inverseAspect,
                                         bool snapOutward, std::uint32_t& width, std::uint32_t& height);

    // Pushes a GDAL warp filter from the head's placement to the
    // destination's, of the given size. created is false when the filter
    // could not be made at all (out of memory); otherwise the status is that
    // of its initialisation.
    virtual NVStatus addWarpFilter(ImageStageRef& head, const NVIGeoCoord& destination, std::uint32_t width,
                                   std::uint32_t height, ResampleMethod method, bool& created);

    // Transforms the points in place from the WKT's system to WGS 84
    // longitude and latitude.
    virtual NVStatus transformToWGS84(const char* wkt, double* xs, double* ys, std::int32_t count);

    // The source format by the class of the innermost stage of a chain and
    // of the stage directly above it (none when the base is the head).
    virtual SourceFormat getSourceFormat(const NVIImageStage& base, const NVIImageStage* aboveBase);

    // The statistics of the head's whole-pixel histogram, read from the
    // image's histogram side file or computed over a thumbnail of the whole
    // image (and then kept in that side file).
    virtual NVStatus getIntensityStatistics(NVIImageStage& head, const NVFileSpec& imageFile,
                                            IntensityStatistics& statistics);

    // The factory in use: the built-in one unless a test replaced it.
    static ServiceStageFactory& get();
    // For tests only: replaces the factory (null restores the built-in one).
    // It must stay alive while set.
    static void set(ServiceStageFactory* factory);
};

} // namespace Norvane
