/*
 * Works out where a reprojected image lies and how many pixels it needs. The world bounds of the
 * source corners go in, a grid of points over them is projected to find the output bounds and
 * their mean, a unit ratio relates source and destination units, and the bounds with a resolution
 * become a placement and a pixel count. The functions share no state, so the caller carries bounds
 * and mean from one step to the next. Failures come back as status codes.
 */
#include "georef/WarpOutputSize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include <gdal_alg.h>
#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "pipeline/NVIGeoCoord.h"
#include "georef/WarpStrip.h"

namespace Norvane {

namespace {

constexpr int kGridSteps = 40;
// 41 points on each side make 1681 points, so the limit below comes to 420.
constexpr std::uint32_t kGridPoints = (kGridSteps + 1) * (kGridSteps + 1);
// The whole part of a quarter of the grid.
constexpr std::uint32_t kMaxFailedPoints = kGridPoints / 4;
// The largest signed 32-bit value, held as a double so that a pixel count can be compared before
// it is narrowed.
constexpr double kMaxPixels = 2147483647.0;
// Pixels by which a span may exceed a whole count and still count as whole.
constexpr double kCountSlack = 1e-6;
// atan(sinh(pi)): the Mercator latitude limit in radians.
constexpr double kMercatorLimitRadians = 1.4844222297453324;

struct TransformerRelease {
    void operator()(void* handle) const { GDALDestroyReprojectionTransformer(handle); }
};
using ReprojectionHandle = std::unique_ptr<void, TransformerRelease>;

// Reprojects the points in place; a point that fails clears its flag.
NVStatus reprojectPoints(const char* fromWkt, const char* toWkt, std::vector<double>& x, std::vector<double>& y,
                         std::vector<int>& ok)
{
    ReprojectionHandle transformer(GDALCreateReprojectionTransformer(fromWkt, toWkt));
    if (!transformer)
        return NV_WARP_TRANSFORMER_NOT_CREATED;
    // The flags of this pass are kept apart from ok, which may already hold failures from an
    // earlier pass.
    std::vector<int> flags(x.size(), 0);
    if (!GDALReprojectionTransform(transformer.get(), FALSE, int(x.size()), x.data(), y.data(), nullptr,
                                   flags.data()))
        return NV_WARP_PROJECTION_ERROR;
    // Combining old and new flags keeps a point failed once it has failed, even if a second pass
    // reports success for it.
    for (std::size_t i = 0; i < ok.size(); ++i)
        ok[i] = ok[i] && flags[i] && std::isfinite(x[i]) && std::isfinite(y[i]);
    return NV_SUCCESS;
}

// The class is reference counted, so the pointer gives back its one reference instead of deleting
// the object.
struct SpatialReferenceRelease {
    void operator()(OGRSpatialReference* srs) const { srs->Release(); }
};
using SpatialReferencePtr = std::unique_ptr<OGRSpatialReference, SpatialReferenceRelease>;

// Null, empty and malformed text all give a null pointer, so callers need a single test.
SpatialReferencePtr parse(const char* wkt)
{
    if (!wkt || !*wkt)
        return nullptr;
    SpatialReferencePtr srs(new (std::nothrow) OGRSpatialReference());
    if (!srs || srs->importFromWkt(wkt) != OGRERR_NONE)
        return nullptr;
    return srs;
}

} // namespace

GeoBounds getCornerBounds(const NVIGeoCoord& geoCoord, std::uint32_t width, std::uint32_t height)
{
    // The placement is the centre of pixel (0, 0): the image reaches half a
    // pixel beyond the centres of its outer pixels.
    const double left = -0.5;
    const double top = -0.5;
    // With a width of 100 the columns run from -0.5 to 99.5, which is 100 whole pixels.
    const double right = double(width) - 0.5;
    const double bottom = double(height) - 0.5;
    const double cols[4] = {left, left, right, right};
    const double rows[4] = {top, bottom, bottom, top};
    GeoBounds bounds;
    // All four corners are compared because rotation or a negative resolution can move an extreme
    // to a different corner.
    for (int i = 0; i < 4; ++i) {
        double x = 0.0;
        double y = 0.0;
        geoCoord.pixelToGeo(cols[i], rows[i], 1.0, x, y);
        if (i == 0) {
            bounds.minX = bounds.maxX = x;
            bounds.minY = bounds.maxY = y;
        } else {
            bounds.minX = std::min(bounds.minX, x);
            bounds.maxX = std::max(bounds.maxX, x);
            bounds.minY = std::min(bounds.minY, y);
            bounds.maxY = std::max(bounds.maxY, y);
        }
    }
    return bounds;
}

NVStatus sizeFromBounds(NVIGeoCoord& destination, GeoBounds b, double xRes, double yRes, bool snap,
                        std::uint32_t& width, std::uint32_t& height)
{
    if (!std::isfinite(xRes) || !std::isfinite(yRes) || xRes == 0.0 || yRes == 0.0 || !std::isfinite(b.minX) ||
        !std::isfinite(b.minY) || !std::isfinite(b.maxX) || !std::isfinite(b.maxY))
        return NV_WARP_NO_OUTPUT_BOUNDS;
    // Spans are measured with positive steps; the signed resolutions are kept for the placement.
    const double xStep = std::fabs(xRes);
    const double yStep = std::fabs(yRes);
    if (snap) {
        // Outwards on both axes, whatever the sign of the resolution, so the
        // snapped grid still holds every edge pixel.
        b.minX = std::floor(b.minX / xStep) * xStep;
        // With a step of 5, bounds from 12.3 to 27.1 become 10 to 30, which gives 4 pixels.
        b.maxX = std::ceil(b.maxX / xStep) * xStep;
        b.minY = std::floor(b.minY / yStep) * yStep;
        b.maxY = std::ceil(b.maxY / yStep) * yStep;
    }
    // The bounds are outer pixel edges: whole pixels that cover them, less a
    // little slack so that a span which is a whole count up to rounding does
    // not gain a pixel.
    const double w = std::ceil((b.maxX - b.minX) / xStep - kCountSlack);
    // A span of 10.5 steps gives 11 pixels, while 10.0000001 steps still gives 10.
    const double h = std::ceil((b.maxY - b.minY) / yStep - kCountSlack);
    if (!std::isfinite(w) || !std::isfinite(h))
        return NV_WARP_NO_OUTPUT_BOUNDS;
    // The limit has to be tested before the casts below, since converting a double that does not
    // fit the integer type is undefined.
    if (w > kMaxPixels || h > kMaxPixels)
        return NVI_INTEGER_OVERFLOW;
    // An empty or reversed span ends here: a span of 0 less the slack rounds up to 0.
    if (w < 1.0 || h < 1.0)
        return NV_WARP_NO_OUTPUT_BOUNDS;
    // The placement is the centre of the upper-left pixel.
    destination.set(b.minX + xStep / 2.0, b.maxY - yStep / 2.0, xRes, yRes, 0.0, 0.0);
    width = std::uint32_t(w);
    height = std::uint32_t(h);
    return NV_SUCCESS;
}

bool isMercatorWKT(const char* wkt)
{
    SpatialReferencePtr srs = parse(wkt);
    if (!srs || !srs->IsProjected())
        return false;
    const char* projection = srs->GetAttrValue("PROJCS|PROJECTION", 0);
    if (!projection)
        return false;
    // Whole names are compared without regard to case, so Transverse_Mercator does not count as
    // Mercator here.
    return strcasecmp(projection, "Mercator_1SP") == 0 || strcasecmp(projection, "Mercator_2SP") == 0 ||
           strcasecmp(projection, "Mercator_Auxiliary_Sphere") == 0;
}

NVStatus computeOutputBounds(const GeoBounds& source, const char* sourceWkt, const char* destinationWkt,
                             GeoBounds& output, double& meanX, double& meanY)
{
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int> ok;
    try {
        x.resize(kGridPoints);
        y.resize(kGridPoints);
        ok.assign(kGridPoints, 1);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    // Interior points are projected as well as the edges, because an extreme can lie inside: a
    // polar image that surrounds the pole has its highest latitude there.
    for (int i = 0; i <= kGridSteps; ++i) {
        for (int j = 0; j <= kGridSteps; ++j) {
            // Points are stored row by row: i = 1, j = 0 is point 41.
            const std::size_t k = std::size_t(i) * (kGridSteps + 1) + j;
            x[k] = double(j) / kGridSteps * (source.maxX - source.minX) + source.minX;
            y[k] = double(i) / kGridSteps * (source.maxY - source.minY) + source.minY;
        }
    }
    const char* pointsWkt = sourceWkt;
    if (isMercatorWKT(destinationWkt)) {
        // Through geographic coordinates first, cut at the latitudes the
        // projection can show, so that images reaching a pole still have
        // finite bounds.
        if (const NVStatus status = reprojectPoints(sourceWkt, kBuiltinWGS84WKT, x, y, ok))
            return status;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (!ok[k])
                continue;
            // x and y are WGS 84 degrees at this point. A latitude of 89 is pulled back to about
            // 85.05, since Mercator northings grow without limit towards the pole.
            x[k] = std::clamp(x[k], -180.0, 180.0);
            y[k] = std::clamp(y[k], -kMercatorLatitudeLimit, kMercatorLatitudeLimit);
        }
        pointsWkt = kBuiltinWGS84WKT;
    }
    if (const NVStatus status = reprojectPoints(pointsWkt, destinationWkt, x, y, ok))
        return status;
    PointBounds bounds;
    // The return value can be ignored: without a good point the count stays 0, and the test below
    // sees 1681 failures.
    boundsOfTransformedPoints(x.data(), y.data(), ok.data(), kGridPoints, bounds);
    // 1261 good points are just enough; with 1260 the call fails.
    if (kGridPoints - bounds.count > kMaxFailedPoints)
        return NV_WARP_NO_OUTPUT_BOUNDS;
    output.minX = bounds.minX;
    output.minY = bounds.minY;
    output.maxX = bounds.maxX;
    output.maxY = bounds.maxY;
    meanX = bounds.meanX;
    meanY = bounds.meanY;
    return NV_SUCCESS;
}

double groundScaleAtLatitude(const OGRSpatialReference& srs, double latitude)
{
    const double a = srs.GetSemiMajor();
    const double b = srs.GetSemiMinor();
    const double c = std::cos(latitude);
    const double s = std::sin(latitude);
    // The square root term is the ellipsoid's geocentric radius at this latitude; at the equator
    // it equals the semi-major axis.
    const double radius =
        std::sqrt((std::pow(a * a * c, 2.0) + std::pow(b * b * s, 2.0)) / (std::pow(a * c, 2.0) + std::pow(b * s, 2.0)));
    // Capping the latitude keeps the cosine at about 0.086 or more, so the scale never falls to
    // zero at a pole, where unitRatio would divide by it. The sign is dropped without effect
    // because cosine is even.
    const double limited = std::fabs(latitude) > kMercatorLimitRadians ? kMercatorLimitRadians : latitude;
    // East-west scale is radius times cosine and north-south scale is radius; the root of their
    // product is radius times the root of the cosine.
    return radius * std::sqrt(std::cos(limited));
}

NVStatus unitRatio(const GeoBounds& source, const char* sourceWkt, double, double meanY,
                   const char* destinationWkt, double& ratio)
{
    // Set before anything can fail, so a caller that gets an error status still holds a ratio of
    // 1.
    ratio = 1.0;
    SpatialReferencePtr from = parse(sourceWkt);
    if (!from)
        return NV_WARP_SOURCE_WKT_NOT_SET;
    SpatialReferencePtr to = parse(destinationWkt);
    if (!to)
        return NV_WARP_DEST_WKT_NOT_SET;
    const bool fromProjected = from->IsProjected();
    const bool toProjected = to->IsProjected();
    if (fromProjected && toProjected) {
        // Linear units are metres per unit, so going from international feet to metres gives
        // 0.3048.
        ratio = from->GetLinearUnits() / to->GetLinearUnits();
    } else if (fromProjected) {
        const double angular = to->GetAngularUnits();
        const double latitude = angular * meanY;
        // Angular units are radians per unit, and the latitude comes from the output mean, which
        // is geographic here. For metres to WGS 84 degrees at the equator this is 1 / 111319,
        // about 0.000009.
        ratio = from->GetLinearUnits() / (groundScaleAtLatitude(*to, latitude) * angular);
    } else if (toProjected) {
        const double angular = from->GetAngularUnits();
        // Here the source is the geographic side, so the latitude is the middle of its own bounds
        // and meanY, a projected value, is not used.
        const double latitude = angular * (source.minY + source.maxY) / 2.0;
        ratio = groundScaleAtLatitude(*from, latitude) * angular / to->GetLinearUnits();
    } else {
        ratio = from->GetAngularUnits() / to->GetAngularUnits();
    }
    return NV_SUCCESS;
}

} // namespace Norvane
