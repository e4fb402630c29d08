#pragma once
// Coordinate systems described by two older families of metadata records:
// GEO:: (an EPSG projected-system code with datum and units records) and
// IMG:: (a projection by name, type, number, zone, parameters, spheroid and
// units). Each family turns into WKT, and each can be asked for and
// removed. WKT is derived under the GDAL access guard, after the GDAL data
// check.
#include <cstdint>
#include <string>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataDatabase;

constexpr NVStatus NV_GEO_INVALID_DOQ_METADATA = 51305;

// IMG:: tag numbers.
namespace ImgTag {
constexpr std::int32_t kHorizontalUnits = 401;
constexpr std::int32_t kProjectionName = 403;
constexpr std::int32_t kProjectionType = 404;
constexpr std::int32_t kProjectionParameters = 405;
constexpr std::int32_t kSpheroidName = 406;
constexpr std::int32_t kSemiMajorAxis = 408;
constexpr std::int32_t kSemiMinorAxis = 409;
constexpr std::int32_t kEccentricitySquared = 410;
constexpr std::int32_t kSpheroidRadius = 411;
constexpr std::int32_t kProjectionNumber = 416;
constexpr std::int32_t kProjectionZone = 417;
} // namespace ImgTag

// The WKT EPSG defines for the projected-system code of tag 203 (tags 201
// and 131 must be present too). 0 and a WKT; the lookup status of a missing
// or mistyped record (50503, 50021, 50029); 51306 without GDAL data; 51305
// when the code is not a valid EPSG system; 8 when out of memory. wkt is
// written only on success.
NVStatus wktFromGeoCSMetadata(const NVIMetadataDatabase& database, std::string& wkt);
// True when any of tags 203, 201 and 131 is present.
bool hasGeoCSMetadata(const NVIMetadataDatabase& database);
// Removes tags 203, 201 and 131 where present; the first failure stops it.
NVStatus removeGeoCSMetadata(NVIMetadataDatabase& database);

// The WKT of the IMG:: projection records. 0 and a WKT; 1 when the records
// give none; 50029 for more than 15 projection parameters; 51306 without
// GDAL data; 8 when out of memory. wkt as above.
NVStatus wktFromImgProjectionMetadata(const NVIMetadataDatabase& database, std::string& wkt);
// True when tags 403 and 401 are both present, or all of 404, 416, 417,
// 405, 406, 408, 409, 410 and 411.
bool hasImgProjectionMetadata(const NVIMetadataDatabase& database);
// Removes tags 403, 401, 404, 416, 417, 405, 406, 408, 409, 410 and 411
// where present; the first failure stops it.
NVStatus removeImgProjectionMetadata(NVIMetadataDatabase& database);

// Metres per unit of an IMG:: unit name (case ignored); false, with factor
// 1.0, for a name the table does not hold.
bool imgUnitFactor(const char* unitName, double& factor);

// The USGS state-plane zone of a zone number of IMG:: projection records;
// 0 when the table does not hold it.
std::int32_t imgStatePlaneZoneToUSGS(std::int32_t zone);

} // namespace Norvane
