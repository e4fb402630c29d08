#pragma once
// A warp filter between two georeferenced grids: output pixels map to
// source pixels through GDAL's generic image-projection transformer (the
// output geotransform, a reprojection between the two coordinate systems
// when they differ, the source geotransform), approximated within a
// maximum error for the kernel. Without any coordinate system it turns a
// rotated or flipped image onto a north-up grid of its own world units.
#include <cstdint>

#include "georef/NVIBaseWarpFilter.h"

namespace Norvane {

class NVIGDALWarpFilter final : public NVIBaseWarpFilter {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIGDALWarpFilter* create();

    // The previous stage placed by sourceGeoCoord, resampled onto the grid
    // of outputGeoCoord of width x height pixels. maxError > 0 lets the
    // kernel use GDAL's approximating transformer with that error in
    // pixels. gridName, when given, names a datum-shift grid for the source
    // system. 51110 without a destination system (unless neither side has
    // one and the source is not north-up), 51109 without a source system;
    // the base's failures. The filter's metadata then carries the
    // destination system as its only georeferencing records.
    NVStatus initialize(NVIImageStage* previous, const NVIGeoCoord& sourceGeoCoord,
                        const NVIGeoCoord& outputGeoCoord, std::uint32_t width, std::uint32_t height,
                        std::int32_t resampleMethod, double maxError, const char* gridName, bool maskFlag,
                        double levelBias);

    // The grid a source of sourceWidth x sourceHeight pixels placed by
    // sourceGeoCoord covers in the system of destination's WKT: bounds from
    // a 41 x 41 grid of projected points, a pixel size that keeps the
    // ground area of a source pixel (split by the pixel aspect) or
    // destination's resolutions with useDestinationResolution, optionally
    // snapped to whole pixels. Writes destination's placement and the size
    // only on success. 51306, 1, 8, 51109, 51110, 51111, 51112 (also for
    // bounds or a pixel size that are not finite and positive, or a size
    // below one pixel), 51113, 50115 (a size beyond 2^31 - 1).
    static NVStatus guessOutputSize(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                    const NVIGeoCoord& sourceGeoCoord, const char* gridName,
                                    NVIGeoCoord& destination, bool useDestinationResolution, double pixelAspect,
                                    bool snap, std::uint32_t& width, std::uint32_t& height);

    const NVIGeoCoord& getSourceGeoCoord() const { return sourceGeoCoord_; }
    double getMaxError() const { return maxError_; }

    NVStatus createTransformers(double outputMagnification, WarpTransformers& transformers,
                                double& sourceMagnification) const override;
    void destroyTransformers(WarpTransformers& transformers) const override;

private:
    NVIGDALWarpFilter() = default;
    ~NVIGDALWarpFilter() override;

    NVIGeoCoord sourceGeoCoord_;
    double maxError_ = 0.0;
};

} // namespace Norvane
