/*
 * Works out where a tile lands in a tile index's coordinate system and which pixel grid covers it
 * there. sourcePlacement fills in a missing system, boxInIndex turns such a placement into a box
 * and pixel area, and gridOnLattice snaps a box to the mosaic's pixel edges. They share no state,
 * and a failing call leaves its output parameters untouched.
 */
#include "geometry/TileReprojection.h"

#include <cmath>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIScene.h"

namespace Norvane::TileReprojection {

namespace {

// Lattice steps are counted with a little slack, so that an edge that lies
// on the lattice up to rounding does not gain a pixel.
constexpr double kSlack = 1e-9;

} // namespace

NVIGeoCoord sourcePlacement(const NVIGeoCoord& tile, const char* indexWKT)
{
    NVIGeoCoord source(tile);
    // An empty index WKT counts as none, so the copy then stays without a system.
    if (!source.getWKT() && indexWKT && *indexWKT)
        source.setWKT(indexWKT);
    return source;
}

NVStatus boxInIndex(std::uint32_t width, std::uint32_t height, const NVIGeoCoord& source, const char* indexWKT,
                    NVIRStarTree::Box& box, double& pixelArea)
{
    // Two null WKTs also count as the same system and take this branch.
    if (isSameCRS(source.getWKT(), indexWKT, true)) {
        box = sceneToGeoBox(NVIScene(0, 0, width, height, 1.0), source);
        // The determinant of the pixel transform, so rotation terms count and the sign drops out:
        // resolutions 3 and -4 without rotation give 12.
        pixelArea = std::fabs(source.getXRes() * source.getYRes() - source.getXRot() * source.getYRot());
        return NV_SUCCESS;
    }
    NVIGeoCoord grid(0.0, 0.0, 1.0, -1.0, 0.0, 0.0, indexWKT);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (const NVStatus s =
            NVIGDALWarpFilter::guessOutputSize(width, height, source, nullptr, grid, false, 1.0, false, w, h))
        return s;
    const double xr = std::fabs(grid.getXRes());
    const double yr = std::fabs(grid.getYRes());
    // The placement is the upper-left pixel's centre; the grid's outer
    // edges already hold the whole tile.
    box = {grid.getX() - 0.5 * xr, grid.getY() - (h - 0.5) * yr, grid.getX() + (w - 0.5) * xr,
           grid.getY() + 0.5 * yr};
    pixelArea = xr * yr;
    return NV_SUCCESS;
}

NVStatus gridOnLattice(const NVIRStarTree::Box& box, const NVIGeoCoord& mosaic, double xRes, double yRes,
                       const char* wkt, NVIGeoCoord& grid, std::uint32_t& width, std::uint32_t& height)
{
    xRes = std::fabs(xRes);
    yRes = std::fabs(yRes);
    // Written as negated comparisons so that NaN is refused too.
    if (!(xRes > 0.0) || !(yRes > 0.0) || !std::isfinite(xRes) || !std::isfinite(yRes))
        return NVI_INVALID_ARGUMENT;
    // The mosaic's outer upper-left corner anchors the lattice.
    const double left0 = mosaic.getX() - std::fabs(mosaic.getXRes()) / 2.0;
    const double top0 = mosaic.getY() + std::fabs(mosaic.getYRes()) / 2.0;
    // With left0 100, xRes 2 and a box from 103 to 108, first is 1 and last is 4: three pixels
    // spanning 102 to 108.
    const double first = std::floor((box.xmin - left0) / xRes + kSlack);
    const double last = std::ceil((box.xmax - left0) / xRes - kSlack);
    const double top = std::floor((top0 - box.ymax) / yRes + kSlack);
    const double bottom = std::ceil((top0 - box.ymin) / yRes - kSlack);
    const double w = last - first;
    const double h = bottom - top;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1.0 || h < 1.0)
        return NVI_INVALID_ARGUMENT;
    // Checked before the casts below, since converting an out-of-range double to an integer is
    // undefined.
    if (w > 2147483647.0 || h > 2147483647.0)
        return NVI_INTEGER_OVERFLOW;
    // The half steps move from the pixel's outer edge to its centre.
    grid = NVIGeoCoord(left0 + (first + 0.5) * xRes, top0 - (top + 0.5) * yRes, xRes, -yRes, 0.0, 0.0, wkt);
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h);
    return NV_SUCCESS;
}

} // namespace Norvane::TileReprojection
