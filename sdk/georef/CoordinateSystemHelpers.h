#pragma once
// Coordinate-system helpers over OSR: user texts to WKT, EPSG codes of WKTs,
// equality of coordinate systems, and the checks the warp code relies on.
// Each entry point takes the GDAL access guard itself where it needs it.
#include <cstdint>
#include <string>
#include <vector>

#include "georef/EPSGCacheEntry.h"
#include "foundation/NVStatus.h"

class OGRSpatialReference;

namespace Norvane {

constexpr NVStatus NV_GEO_INVALID_SRS = 51304;
constexpr NVStatus NV_GEO_GDAL_DATA_NOT_SET = 51306;

// WGS 84 as WKT, returned for "EPSG:4326" without asking GDAL.
extern const char kBuiltinWGS84WKT[];

// Turns a user's coordinate-system text (EPSG code, PROJ string, WKT, known
// name) into WKT. GDAL may not read files or the network for it. Results are
// kept in a bounded cache. 0; 7 for a null text; 8 when out of memory;
// 51306 when GDAL's data directory is not usable; 51304 when the text does
// not give a valid system. wkt is cleared on failure.
NVStatus userInputToWKT(const char* userText, std::string& wkt);

// The EPSG code of a WKT's root AUTHORITY node and whether the WKT is the
// system EPSG defines for it (for a compound system whose whole does not
// match, the horizontal part's answer). code -1 and matches false unless
// found. 0; 7 for a null WKT; 51312 when there is no EPSG authority or its
// definition cannot be imported.
NVStatus wktToEPSGCode(const char* wkt, std::int32_t& code, bool& matches);

// True when both WKTs describe the same system by GDAL's own equality, or,
// with the fallback, when their PROJ.4 forms match number by number. Two
// nulls, or two texts that both fail to parse, count as the same.
bool isSameCRS(const char* wktA, const char* wktB, bool useProj4Fallback);

// The comparison step of isSameCRS on parsed systems (either may be null).
bool isSameSpatialReference(const OGRSpatialReference* a, const OGRSpatialReference* b,
                            bool useProj4Fallback);

// Compares two PROJ.4 texts character by character, but numbers by value with
// a relative tolerance: |x - y| <= |x + y| * tolerance.
bool proj4TextsMatch(const char* a, const char* b, double tolerance);

// Splits a PROJ.4 text at white space into tokens sorted by byte value, with
// "+lat_1=" and "+lat_2=" both renamed "+lat_X=" so that the two standard
// parallels compare in either order.
std::vector<std::string> splitProj4Tokens(const std::string& text);

// True when the WKT is the same system as GDAL's "WGS84" (with the fallback).
bool isWGS84(const char* wkt);

// 0 when GDAL's configuration option "GDAL_DATA" names a directory, else 51306.
NVStatus checkGDALData();

// Replaces out by the WKT re-exported with its PROJ.4 text attached as the
// "PROJ4" extension of the PROJCS node, "+nadgrids=<grid> " inserted before
// "+no_defs" when a grid is named. 0, or 1 when the WKT does not validate or
// has no PROJ.4 form (out unchanged).
NVStatus wktWithProj4Extension(std::string& out, const char* wkt, const char* gridName);

} // namespace Norvane
