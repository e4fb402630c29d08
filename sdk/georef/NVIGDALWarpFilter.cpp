/*
 * Resamples one georeferenced grid onto another by supplying the base warp stage with GDAL
 * transformers, and can propose the output grid beforehand. A caller may let guessOutputSize fill
 * in a placement and size and hand them to initialize, which checks the coordinate systems and
 * keeps the source placement and error limit. createTransformers combines these with the output
 * grid for one magnification, so it relies on what initialize has stored. What it makes has to be
 * released through destroyTransformers, since the two handles can be one and the same.
 */
#include "georef/NVIGDALWarpFilter.h"

#include <cmath>
#include <new>
#include <string>

#include <gdal_alg.h>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/GeoTIFFKeys.h"
#include "georef/NVGDALAccessGuard.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "georef/ProjectionMetadata.h"
#include "georef/WarpOutputSize.h"

namespace Norvane {

namespace {

bool hasWkt(const NVIGeoCoord& geoCoord) { return geoCoord.getWKT() && *geoCoord.getWKT(); }

// Removes every family of georeferencing records; the first failure stops it.
NVStatus removeGeoreferencingMetadata(NVIMetadataDatabase& database)
{
    if (const NVStatus status = removeGeoTIFFMetadata(database))
        return status;
    if (const NVStatus status = removeGeoCSMetadata(database))
        return status;
    return removeImgProjectionMetadata(database);
}

} // namespace

NVIGDALWarpFilter* NVIGDALWarpFilter::create() { return new (std::nothrow) NVIGDALWarpFilter(); }

// The base destructor can no longer reach this class's destroyTransformers, so the current
// transformers must go here.
NVIGDALWarpFilter::~NVIGDALWarpFilter() { destroyTransformers(transformers_); }

NVStatus NVIGDALWarpFilter::initialize(NVIImageStage* previous, const NVIGeoCoord& sourceGeoCoord,
                                       const NVIGeoCoord& outputGeoCoord, std::uint32_t width, std::uint32_t height,
                                       std::int32_t resampleMethod, double maxError, const char* gridName,
                                       bool maskFlag, double levelBias)
{
    try {
        // maxError_ and sourceGeoCoord_ are set before the base's initialize runs, because that
        // can already fail with the transformers' error and createTransformers reads both.
        maxError_ = maxError;
        const bool sourceHasCRS = hasWkt(sourceGeoCoord);
        const bool destinationHasCRS = hasWkt(outputGeoCoord);
        // A source that is not north-up, with no system on either side, needs no reprojection;
        // gridName is then ignored and the metadata keeps the records the base left. A source that
        // does have a system still needs one for the output.
        if (sourceGeoCoord.isNonNorthUp() && !destinationHasCRS) {
            // Only straightened in its own world units.
            if (sourceHasCRS)
                return NV_WARP_DEST_WKT_NOT_SET;
            sourceGeoCoord_ = sourceGeoCoord;
            return NVIBaseWarpFilter::initialize(previous, outputGeoCoord, width, height, resampleMethod, maskFlag,
                                                 levelBias);
        }
        if (!destinationHasCRS)
            return NV_WARP_DEST_WKT_NOT_SET;
        if (!sourceHasCRS)
            return NV_WARP_SOURCE_WKT_NOT_SET;
        sourceGeoCoord_ = sourceGeoCoord;
        // The datum-shift grid goes into the filter's own placement, so createTransformers picks
        // it up and the caller's sourceGeoCoord stays unchanged.
        if (gridName && *gridName) {
            std::string withGrid;
            if (const NVStatus status = wktWithProj4Extension(withGrid, sourceGeoCoord.getWKT(), gridName))
                return status;
            sourceGeoCoord_.setWKT(withGrid.c_str());
        }
        if (const NVStatus status = NVIBaseWarpFilter::initialize(previous, outputGeoCoord, width, height,
                                                                  resampleMethod, maskFlag, levelBias))
            return status;
        // The output grid's system replaces whatever described the source's.
        if (const NVStatus status = removeGeoreferencingMetadata(*metadata_))
            return status;
        // Written only after the removal, which would otherwise delete the new records along with
        // the old.
        return wktToGeoTIFFMetadata(outputGeoCoord.getWKT(), *metadata_);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus NVIGDALWarpFilter::createTransformers(double outputMagnification, WarpTransformers& transformers,
                                               double& sourceMagnification) const
{
    const NVIImageStage* previous = getPreviousStage();
    if (!previous || !(outputMagnification > 0.0))
        return NV_WARP_TRANSFORMER_NOT_CREATED;
    NVGDALAccessGuard guard;
    // Destroying first means a later failure leaves the fields empty, not pointing at transformers
    // for an earlier magnification. destroyTransformers takes the guard again, so the guard has to
    // nest on one thread.
    destroyTransformers(transformers);
    const double s = snapMagnificationToImageLevel(outputMagnification, *previous, getLevelBias());
    double sourceTransform[6];
    double outputTransform[6];
    // Each geotransform is made for its own level, because source pixels are counted at s and
    // output pixels at outputMagnification. With s = 0.25 and an output at 0.3, the first is made
    // for 0.25 and the second for 0.3.
    toGDALGeoTransform(sourceGeoCoord_, s, sourceTransform);
    toGDALGeoTransform(getOutputGeoCoord(), outputMagnification, outputTransform);
    const char* sourceWkt = sourceGeoCoord_.getWKT() ? sourceGeoCoord_.getWKT() : "";
    const char* outputWkt = getOutputGeoCoord().getWKT() ? getOutputGeoCoord().getWKT() : "";
    void* exact = GDALCreateGenImgProjTransformer3(sourceWkt, sourceTransform, outputWkt, outputTransform);
    if (!exact)
        return NV_WARP_TRANSFORMER_NOT_CREATED;
    transformers.exact = exact;
    transformers.exactFunction = GDALGenImgProjTransform;
    // Until an approximating transformer exists both slots share one handle; destroyTransformers
    // compares them so that it is freed once.
    transformers.approximating = exact;
    transformers.approximatingFunction = GDALGenImgProjTransform;
    if (maxError_ > 0.0) {
        // GDAL evaluates the exact transformer at a few points and interpolates between them while
        // the error stays within maxError_. It keeps a pointer to exact without owning it, so
        // exact must outlive it.
        void* approximating = GDALCreateApproxTransformer(GDALGenImgProjTransform, exact, maxError_);
        if (!approximating) {
            destroyTransformers(transformers);
            return NV_WARP_TRANSFORMER_NOT_CREATED;
        }
        transformers.approximating = approximating;
        transformers.approximatingFunction = GDALApproxTransform;
    }
    sourceMagnification = s;
    return NV_SUCCESS;
}

void NVIGDALWarpFilter::destroyTransformers(WarpTransformers& transformers) const
{
    if (!transformers.exact && !transformers.approximating)
        return;
    NVGDALAccessGuard guard;
    // The approximating transformer refers to the exact one: it goes first.
    if (transformers.approximating && transformers.approximating != transformers.exact)
        GDALDestroyApproxTransformer(transformers.approximating);
    if (transformers.exact)
        GDALDestroyGenImgProjTransformer(transformers.exact);
    transformers = WarpTransformers();
}

NVStatus NVIGDALWarpFilter::guessOutputSize(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                            const NVIGeoCoord& source, const char* gridName,
                                            NVIGeoCoord& destination, bool useDestinationResolution,
                                            double pixelAspect, bool snap, std::uint32_t& width,
                                            std::uint32_t& height)
{
    if (const NVStatus status = checkGDALData())
        return status;
    try {
        const bool sourceHasCRS = hasWkt(source);
        const bool destinationHasCRS = hasWkt(destination);
        // The absolute determinant of the pixel vectors, which holds for rotated images too:
        // resolutions 3 and -3 with both rotations 4 give |-9 - 16| = 25, a pixel side of 5.
        const double area = std::fabs(source.getXRes() * source.getYRes() - source.getXRot() * source.getYRot());
        const double aspect = std::fabs(pixelAspect);
        if (source.isNonNorthUp() && !destinationHasCRS) {
            if (sourceHasCRS)
                return NV_WARP_DEST_WKT_NOT_SET;
            const GeoBounds bounds = getCornerBounds(source, sourceWidth, sourceHeight);
            // The aspect splits the pixel without changing its area: area 25 and aspect 4 give 5 *
            // 2 = 10 by -5 / 2 = -2.5. The bounds are in the source's own units, so no unit ratio
            // applies.
            const double xRes =
                useDestinationResolution ? destination.getXRes() : std::sqrt(area) * std::sqrt(aspect);
            const double yRes =
                useDestinationResolution ? destination.getYRes() : -std::sqrt(area) / std::sqrt(aspect);
            return sizeFromBounds(destination, bounds, xRes, yRes, snap, width, height);
        }
        if (!destinationHasCRS)
            return NV_WARP_DEST_WKT_NOT_SET;
        if (!sourceHasCRS)
            return NV_WARP_SOURCE_WKT_NOT_SET;
        const GeoBounds sourceBounds = getCornerBounds(source, sourceWidth, sourceHeight);
        // A grid travels as a PROJ.4 extension of the WKT; without one the
        // WKT stays as it is, since a PROJ.4 round trip can lose detail.
        std::string sourceWkt = source.getWKT();
        if (gridName && *gridName) {
            if (const NVStatus status = wktWithProj4Extension(sourceWkt, source.getWKT(), gridName))
                return status;
        }
        const std::string destinationWkt = destination.getWKT();

        NVGDALAccessGuard guard;
        GeoBounds outputBounds;
        // Filled by computeOutputBounds and needed by unitRatio, so the bounds have to be computed
        // first.
        double meanX = 0.0;
        double meanY = 0.0;
        if (const NVStatus status = computeOutputBounds(sourceBounds, sourceWkt.c_str(), destinationWkt.c_str(),
                                                        outputBounds, meanX, meanY))
            return status;
        double xRes = destination.getXRes();
        double yRes = destination.getYRes();
        // Scales the source pixel side into destination units: side 10, ratio 0.00001 and aspect 1
        // give 0.0001 by -0.0001. A resolution taken from destination is used as it stands.
        if (!useDestinationResolution) {
            double ratio = 1.0;
            if (const NVStatus status =
                    unitRatio(sourceBounds, sourceWkt.c_str(), meanX, meanY, destinationWkt.c_str(), ratio))
                return status;
            xRes = std::sqrt(area) * ratio * std::sqrt(aspect);
            yRes = -std::sqrt(area) * ratio / std::sqrt(aspect);
        }
        return sizeFromBounds(destination, outputBounds, xRes, yRes, snap, width, height);
    } catch (...) {
        return statusFromException();
    }
}

} // namespace Norvane
