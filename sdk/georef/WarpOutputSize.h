#pragma once
// The steps of choosing the output grid of a reprojection: bounds of the
// projected source, the ratio of destination to source units, and the
// pixel count of a span.
#include <cstdint>

#include <ogr_srs_api.h>

#include "foundation/NVStatus.h"

class OGRSpatialReference;

namespace Norvane {

class NVIGeoCoord;

// Minimum and maximum x and y.
struct GeoBounds {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
};

// The latitude in degrees beyond which a Mercator projection is cut:
// atan(sinh(pi)).
constexpr double kMercatorLatitudeLimit = 85.05112877980659;

// The world bounds of the image's outer pixel edges (the four corners of
// the image, not the centres of its corner pixels).
GeoBounds getCornerBounds(const NVIGeoCoord& geoCoord, std::uint32_t width, std::uint32_t height);

// Places destination over the bounds (outer edges, snapped outwards to
// whole multiples of the resolution when asked): its placement is the
// centre of its upper-left pixel, its pixel count the fewest whole pixels
// that cover the bounds.
// 51112 when the bounds or resolution are not finite, the resolution is 0
// or a side comes out below one pixel; 50115 beyond 2^31 - 1 pixels.
NVStatus sizeFromBounds(NVIGeoCoord& destination, GeoBounds bounds, double xRes, double yRes, bool snap,
                        std::uint32_t& width, std::uint32_t& height);

// Projects a 41 x 41 grid over the bounds from one system to the other
// (through WGS 84 with latitudes cut at the Mercator limit when the
// destination is a Mercator projection). Bounds and mean of the points
// that projected. Call under the GDAL access guard. 8, 51111, 51113, and
// 51112 when more than 420 points fail.
NVStatus computeOutputBounds(const GeoBounds& source, const char* sourceWkt, const char* destinationWkt,
                             GeoBounds& output, double& meanX, double& meanY);

// True when the WKT is a projected system in a Mercator projection.
bool isMercatorWKT(const char* wkt);

// Destination units per source unit at the mean point of the output.
// 51109 or 51110 when a WKT does not parse. Call under the guard.
NVStatus unitRatio(const GeoBounds& source, const char* sourceWkt, double meanX, double meanY,
                   const char* destinationWkt, double& ratio);

// Metres per radian on the ellipsoid of the system at a latitude (radians):
// the geometric mean of the east-west and north-south scales.
double groundScaleAtLatitude(const OGRSpatialReference& srs, double latitude);

} // namespace Norvane
