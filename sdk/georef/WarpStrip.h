#pragma once
// The pieces of a warp that do not depend on how output pixels map to
// source pixels: geotransforms of placements, the source window an output
// strip needs, the source validity mask, and one strip through GDAL's warp
// kernel.
#include <cstdint>
#include <memory>

#include <gdal_alg.h>

#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIGeoCoord;
class NVIPixel;
class NVISceneBuffer;

constexpr NVStatus NV_WARP_KERNEL_FAILURE = 51101;
constexpr NVStatus NV_WARP_UNSUPPORTED_DATA_TYPE = 51103;
constexpr NVStatus NV_WARP_TRANSFORMER_ERROR = 51105;
constexpr NVStatus NV_WARP_UNSUPPORTED_RESAMPLER = 51106;
constexpr NVStatus NV_WARP_SOURCE_WKT_NOT_SET = 51109;
constexpr NVStatus NV_WARP_DEST_WKT_NOT_SET = 51110;
constexpr NVStatus NV_WARP_PROJECTION_ERROR = 51111;
constexpr NVStatus NV_WARP_NO_OUTPUT_BOUNDS = 51112;
constexpr NVStatus NV_WARP_TRANSFORMER_NOT_CREATED = 51113;
constexpr NVStatus NV_WARP_OUT_OF_MEMORY = 51114;

// Resample methods of the warp filters.
constexpr std::int32_t NV_WARP_NEAREST = 1;
constexpr std::int32_t NV_WARP_BILINEAR = 2;
constexpr std::int32_t NV_WARP_BICUBIC = 3;

// The pair of transformers a warp runs on: the exact one maps output pixels
// to source pixels (and back); the approximating one, which may be the same
// handle, is what the kernel uses.
struct WarpTransformers {
    void* exact = nullptr;
    GDALTransformerFunc exactFunction = nullptr;
    void* approximating = nullptr;
    GDALTransformerFunc approximatingFunction = nullptr;
};

// GDAL's geotransform of a placement at a magnification: the origin moved
// from the centre of the upper-left pixel to its outer corner.
void toGDALGeoTransform(const NVIGeoCoord& geoCoord, double magnification, double geoTransform[6]);

// Bounding box and mean of the points whose flag is set (and whose
// coordinates are finite); false when there is none.
struct PointBounds {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
    double meanX = 0.0;
    double meanY = 0.0;
    std::uint32_t count = 0;
};
bool boundsOfTransformedPoints(const double* x, const double* y, const int* success, std::uint32_t n,
                               PointBounds& bounds);

// The part of the source an output scene needs.
struct SourceWindow {
    NVIScene scene;         // at the source magnification
    double extraX = 0.0;    // columns of the window that only feed the kernel's filter
    double extraY = 0.0;
    bool empty = false;     // no sample point lands on the source: nothing to read
};

// The window of the source (of the given size at the source magnification)
// that an output scene maps into, through the exact transformer, with the
// margin the resampling kernel needs. 51105 when the transformer fails the
// call, 51106 for an unknown method, 8 when out of memory.
NVStatus computeSourceWindow(const NVIScene& outputScene, const WarpTransformers& transformers,
                             std::int32_t method, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                             double sourceMagnification, SourceWindow& window);

// One bit per source pixel (row-major, bit i % 32 of word i / 32), set for
// the pixels the kernel may use: cleared where the alpha band (the last
// band, when the buffer's pixel has one) is at or below half its range, or,
// without alpha, where every band equals the no-data pixel's sample at that
// band's index. 51103 for a data type without a rule, 51114 when out of
// memory.
NVStatus buildSourceValidityMask(const NVISceneBuffer& source, const NVIPixel* noData,
                                 std::unique_ptr<std::uint32_t[]>& mask);

// Warps one output strip from a source window through GDAL's kernel. The
// destination window of the strip's size is filled with the fill pixel
// first (when given); pixels that map outside the source or onto invalid
// source pixels keep it.
struct StripWarp {
    const SourceWindow* window = nullptr;
    const NVISceneBuffer* source = nullptr;
    const NVIPixel* sourceNoData = nullptr;
    const WarpTransformers* transformers = nullptr;
    std::int32_t method = NV_WARP_NEAREST;
    bool useMask = true;
    const NVIPixel* fillPixel = nullptr;
};
NVStatus warpStrip(const StripWarp& warp, const NVIScene& stripScene, NVISceneBuffer& destination);

// The kernel's working type for a data type; false for SINT8 and codes
// outside the eight types.
bool warpWorkingType(std::uint32_t dataType, GDALDataType& type);

} // namespace Norvane
