#pragma once
// What is known about the EPSG code of one WKT.
#include <cstdint>

#include "foundation/NVStatus.h"

class OGRSpatialReference;

namespace Norvane {

constexpr NVStatus NV_GEO_INVALID_WKT = 51312;

struct EPSGCacheEntry {
    std::int32_t code = -1; // from the root AUTHORITY node; -1 while none was found
    bool matches = false;   // the WKT is the system that EPSG defines for the code
    NVStatus status = NV_GEO_INVALID_WKT; // 0 once the EPSG definition was imported

    // Reads the EPSG code of the root node and compares the system with the
    // EPSG definition of that code. Returns matches (unchanged when the root
    // has no EPSG authority). Call under the GDAL access guard.
    bool identify(const OGRSpatialReference& srs);
};

} // namespace Norvane
