/*
 * Puts an image with an RPC sensor model onto a north-up ground grid at one constant height.
 * pushRPCWarpFilter decides from the head's metadata and system whether a filter is wanted;
 * initialize then projects the image corners to the ground, derives the output grid from them and
 * hands it to the base. The model in rpc_ and the height option in options_ are stored on the way,
 * and createTransformers builds a transformer from both for the magnification asked for.
 */
#include "georef/NVIRPCWarpFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include <cpl_string.h>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVGDALAccessGuard.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "georef/RPCCoefficientRecords.h"
#include "georef/RPCGridTransformer.h"
#include "georef/WarpOutputSize.h"

namespace Norvane {

NVIRPCWarpFilter* NVIRPCWarpFilter::create() { return new (std::nothrow) NVIRPCWarpFilter(); }

NVIRPCWarpFilter::~NVIRPCWarpFilter()
{
    destroyTransformers(transformers_);
    if (options_) {
        NVGDALAccessGuard guard;
        CSLDestroy(options_);
        options_ = nullptr;
    }
}

NVStatus NVIRPCWarpFilter::initialize(NVIImageStage* previous, double height, std::int32_t resampleMethod,
                                      const double* resolution, bool snap, double pixelAspect, bool maskFlag,
                                      double levelBias)
{
    if (!previous)
        return NV_NULL_POINTER;
    try {
        readRPCInfo(previous->getMetadata(), rpc_);
        // Zero stands for not given: height 0 with a model offset of 250 uses 250, and if both are
        // 0 no option is set.
        const double groundHeight = height != 0.0 ? height : rpc_.dfHEIGHT_OFF;
        if (groundHeight != 0.0) {
            char text[32];
            std::snprintf(text, sizeof text, "%.16g", groundHeight);
            NVGDALAccessGuard guard;
            // CSLSetNameValue may return a reallocated list, so its result must replace options_;
            // an existing entry is overwritten, not doubled.
            options_ = CSLSetNameValue(options_, "RPC_HEIGHT", text);
        }

        const double w = previous->getWidth();
        const double h = previous->getHeight();
        double x[4] = {0.0, w, w, 0.0};
        double y[4] = {0.0, 0.0, h, h};
        // With RPC_HEIGHT set, GDAL reads z as height above that level, so zeros put the corners
        // at the ground height.
        double z[4] = {0.0, 0.0, 0.0, 0.0};
        int ok[4] = {0, 0, 0, 0};
        {
            NVGDALAccessGuard guard;
            void* transformer = GDALCreateRPCTransformerV2(&rpc_, FALSE, 0.0, options_);
            if (!transformer)
                return NV_WARP_PROJECTION_ERROR;
            const int result = GDALRPCTransform(transformer, FALSE, 4, x, y, z, ok);
            // Freed before the result is tested, so the failure return does not leak it.
            GDALDestroyRPCTransformer(transformer);
            if (!result)
                return NV_WARP_PROJECTION_ERROR;
        }
        // Every corner must have projected: a missing one leaves no grid.
        for (int i = 0; i < 4; ++i) {
            if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i]))
                return NV_WARP_PROJECTION_ERROR;
        }
        // Pixel and line (0, 0) and (W, H) are the image's outer corners, so
        // these are the bounds of its outer pixel edges.
        GeoBounds bounds;
        bounds.minX = *std::min_element(x, x + 4);
        bounds.maxX = *std::max_element(x, x + 4);
        bounds.minY = *std::min_element(y, y + 4);
        bounds.maxY = *std::max_element(y, y + 4);

        double xRes = 0.0;
        double yRes = 0.0;
        if (resolution) {
            xRes = resolution[0];
            yRes = resolution[1];
        } else {
            // The ground area spanned by the top and left edges, per pixel.
            const double k = std::sqrt(
                std::fabs(((y[3] - y[0]) * (x[1] - x[0]) - (y[1] - y[0]) * (x[3] - x[0])) / (w * h)));
            // For w = 100, h = 50, a top edge of (10, 0) and a left edge of (0, -5), k is sqrt(50
            // / 5000) = 0.1. A pixel aspect of 4 then gives 0.2 by -0.05, still 0.01 in area.
            const double aspect = std::sqrt(std::fabs(pixelAspect));
            xRes = k * aspect;
            yRes = -k / aspect;
        }
        // The same grid rule as every reprojection: the fewest whole pixels
        // that cover the bounds (snapped outwards when asked), placed at the
        // centre of the upper-left pixel.
        NVIGeoCoord output(0.0, 0.0, 1.0, -1.0, 0.0, 0.0, previous->getGeoCoord().getWKT());
        std::uint32_t cols = 0;
        std::uint32_t rows = 0;
        const NVStatus sized = sizeFromBounds(output, bounds, xRes, yRes, snap, cols, rows);
        // Bounds without area get the same code as corners that fail to project; other failures
        // pass through unchanged.
        if (sized == NV_WARP_NO_OUTPUT_BOUNDS)
            return NV_WARP_PROJECTION_ERROR;
        if (sized != NV_SUCCESS)
            return sized;
        return NVIBaseWarpFilter::initialize(previous, output, cols, rows, resampleMethod, maskFlag, levelBias);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus NVIRPCWarpFilter::createTransformers(double outputMagnification, WarpTransformers& transformers,
                                              double& sourceMagnification) const
{
    const NVIImageStage* previous = getPreviousStage();
    if (!previous || !(outputMagnification > 0.0))
        return NV_WARP_TRANSFORMER_NOT_CREATED;
    NVGDALAccessGuard guard;
    destroyTransformers(transformers);
    const double s = snapMagnificationToImageLevel(outputMagnification, *previous, getLevelBias());
    // The source is read at s: the model's image coordinates scale with it.
    GDALRPCInfoV2 scaled = rpc_;
    // Offsets and scales must shrink together: with s = 0.25 a sample offset and scale of 2000
    // become 500, and a normalized sample of 0.5 lands on 750, a quarter of 3000. The ground
    // offsets and scales stay, since the ground does not change with the level.
    scaled.dfLINE_OFF *= s;
    scaled.dfSAMP_OFF *= s;
    scaled.dfLINE_SCALE *= s;
    scaled.dfSAMP_SCALE *= s;
    double outputTransform[6];
    toGDALGeoTransform(getOutputGeoCoord(), outputMagnification, outputTransform);
    void* transformer = createRPCGridTransformer(scaled, options_, outputTransform);
    if (!transformer)
        return NV_WARP_TRANSFORMER_NOT_CREATED;
    // No separate approximating transformer is made; one handle fills both slots, so
    // destroyTransformers frees only exact.
    transformers.exact = transformer;
    transformers.exactFunction = rpcGridTransform;
    transformers.approximating = transformer;
    transformers.approximatingFunction = rpcGridTransform;
    sourceMagnification = s;
    return NV_SUCCESS;
}

void NVIRPCWarpFilter::destroyTransformers(WarpTransformers& transformers) const
{
    if (!transformers.exact)
        return;
    NVGDALAccessGuard guard;
    destroyRPCGridTransformer(transformers.exact);
    transformers = WarpTransformers();
}

NVStatus pushRPCWarpFilter(NVIImageStage*& head, double height, std::int32_t resampleMethod,
                           const double* resolution, bool snap, double pixelAspect, bool maskFlag, double levelBias)
{
    if (!head)
        return NV_NULL_POINTER;
    // An image without a full RPC set, or not in WGS 84, is no error: the status is success and
    // head stays the same, so only a changed head shows that a filter was added.
    if (!hasRPCCoefficients(head->getMetadata()))
        return NV_SUCCESS;
    const char* wkt = head->getGeoCoord().getWKT();
    if (!wkt || !isWGS84(wkt))
        return NV_SUCCESS;
    NVIRPCWarpFilter* filter = NVIRPCWarpFilter::create();
    if (!filter)
        return NV_OUT_OF_MEMORY;
    const NVStatus status =
        filter->initialize(head, height, resampleMethod, resolution, snap, pixelAspect, maskFlag, levelBias);
    // Releasing drops the filter's creation reference, while head still points at the old stage.
    if (status != NV_SUCCESS) {
        filter->release();
        return status;
    }
    // The filter holds its own reference on the old head; the head's
    // reference passes to the filter.
    head->release();
    head = filter;
    return NV_SUCCESS;
}

} // namespace Norvane
