#pragma once
// Where a tile that must be reprojected lands in a tile index's coordinate
// system, and the grid it is reprojected onto. Shared by the index writer
// (the tile's extent and pixel area) and the manager (the warp's target).
#include <cstdint>

#include "pipeline/NVIGeoCoord.h"
#include "geometry/NVIRStarTree.h"
#include "foundation/NVStatus.h"

namespace Norvane::TileReprojection {

// The tile's placement with the index's system when it names none itself:
// a tile without a system is taken to be in the index's.
NVIGeoCoord sourcePlacement(const NVIGeoCoord& tile, const char* indexWKT);

// The world box of a tile of width x height pixels placed by source, in the
// index's system, and the area of one of its pixels there. In the same
// system (a rotated or flipped tile) the box is exact; across systems it is
// GDAL's projected bounds with a pixel of margin on every side.
NVStatus boxInIndex(std::uint32_t width, std::uint32_t height, const NVIGeoCoord& source, const char* indexWKT,
                    NVIRStarTree::Box& box, double& pixelArea);

// A north-up grid of pixels xRes x yRes (absolute values) whose edges lie
// on the lattice of the mosaic's pixel edges scaled by those resolutions,
// covering the box. The placement is that of the grid's upper-left pixel.
NVStatus gridOnLattice(const NVIRStarTree::Box& box, const NVIGeoCoord& mosaic, double xRes, double yRes,
                       const char* wkt, NVIGeoCoord& grid, std::uint32_t& width, std::uint32_t& height);

} // namespace Norvane::TileReprojection
