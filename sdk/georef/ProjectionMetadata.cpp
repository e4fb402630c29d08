/*
 * Two families of metadata records are turned into WKT through a temporary OGRSpatialReference,
 * and the same tag arrays drive the tests for a family and its removal. The GEO:: path hands one
 * EPSG code to GDAL. The IMG:: path gathers its records into an ImgProjectionParams, opens a local
 * or projected system, sets the linear units, then lets applyProjection choose the projection by
 * number and finally adds the spheroid. That order matters, because applyProjection reads the
 * units back from the reference. No state is kept between calls; everything comes from the
 * database passed in.
 */
#include "georef/ProjectionMetadata.h"

#include <cmath>
#include <cstring>
#include <new>
#include <strings.h>

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVGDALAccessGuard.h"
#include "pipeline/NVIImageMetadataTags.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataReadHelper.h"

namespace Norvane {

namespace {

// One accepted spelling of a unit and its length in metres. Plural, singular and short forms are
// separate rows, since the lookup compares whole names.
struct UnitRow {
    const char* name;
    double metres;
};

// Looked up in order, case ignored. The mile rows hold the international
// mile.
const UnitRow kUnitTable[] = {
    {"meters", 1.0},
    {"meter", 1.0},
    {"m", 1.0},
    {"centimeters", 0.01},
    {"centimeter", 0.01},
    {"cm", 0.01},
    {"millimeters", 0.001},
    {"millimeter", 0.001},
    {"mm", 0.001},
    {"kilometers", 1000.0},
    {"kilometer", 1000.0},
    {"km", 1000.0},
    {"us_survey_feet", 0.3048006096012192},
    {"us_survey_foot", 0.3048006096012192},
    {"feet", 0.3048006096012192},
    {"foot", 0.3048006096012192},
    {"ft", 0.3048006096012192},
    {"international_feet", 0.3048},
    {"international_foot", 0.3048},
    {"inches", 0.0254000508001},
    {"inch", 0.0254000508001},
    {"in", 0.0254000508001},
    {"yards", 0.9144},
    {"yard", 0.9144},
    {"yd", 0.9144},
    {"miles", 1609.344},
    {"mile", 1609.344},
    {"mi", 1609.344},
    {"modified_american_feet", 0.304812253},
    {"modified_american_foot", 0.304812253},
    {"clarke_feet", 0.3047972651},
    {"clarke_foot", 0.3047972651},
    {"indian_feet", 0.3047995142},
    {"indian_foot", 0.3047995142},
};

// (USGS zone, zone of IMG:: records): GDAL's table of ESRI and USGS
// state-plane zones, searched in order.
const std::int32_t kStatePlanePairs[][2] = {
    {101, 3101},  {102, 3126},  {201, 3151},  {202, 3176},  {203, 3201},  {301, 3226},  {302, 3251},
    {401, 3276},  {402, 3301},  {403, 3326},  {404, 3351},  {405, 3376},  {406, 3401},  {407, 3426},
    {501, 3451},  {502, 3476},  {503, 3501},  {600, 3526},  {700, 3551},  {901, 3601},  {902, 3626},
    {903, 3576},  {1001, 3651}, {1002, 3676}, {1101, 3701}, {1102, 3726}, {1103, 3751}, {1201, 3776},
    {1202, 3801}, {1301, 3826}, {1302, 3851}, {1401, 3876}, {1402, 3901}, {1501, 3926}, {1502, 3951},
    {1601, 3976}, {1602, 4001}, {1701, 4026}, {1702, 4051}, {1703, 6426}, {1801, 4076}, {1802, 4101},
    {1900, 4126}, {2001, 4151}, {2002, 4176}, {2101, 4201}, {2102, 4226}, {2103, 4251}, {2111, 6351},
    {2112, 6376}, {2113, 6401}, {2201, 4276}, {2202, 4301}, {2203, 4326}, {2301, 4351}, {2302, 4376},
    {2401, 4401}, {2402, 4426}, {2403, 4451}, {2500, 0},    {2501, 4476}, {2502, 4501}, {2503, 4526},
    {2600, 0},    {2601, 4551}, {2602, 4576}, {2701, 4601}, {2702, 4626}, {2703, 4651}, {2800, 4676},
    {2900, 4701}, {3001, 4726}, {3002, 4751}, {3003, 4776}, {3101, 4801}, {3102, 4826}, {3103, 4851},
    {3104, 4876}, {3200, 4901}, {3301, 4926}, {3302, 4951}, {3401, 4976}, {3402, 5001}, {3501, 5026},
    {3502, 5051}, {3601, 5076}, {3602, 5101}, {3701, 5126}, {3702, 5151}, {3800, 5176}, {3900, 0},
    {3901, 5201}, {3902, 5226}, {4001, 5251}, {4002, 5276}, {4100, 5301}, {4201, 5326}, {4202, 5351},
    {4203, 5376}, {4204, 5401}, {4205, 5426}, {4301, 5451}, {4302, 5476}, {4303, 5501}, {4400, 5526},
    {4501, 5551}, {4502, 5576}, {4601, 5601}, {4602, 5626}, {4701, 5651}, {4702, 5676}, {4801, 5701},
    {4802, 5726}, {4803, 5751}, {4901, 5776}, {4902, 5801}, {4903, 5826}, {4904, 5851}, {5001, 6101},
    {5002, 6126}, {5003, 6151}, {5004, 6176}, {5005, 6201}, {5006, 6226}, {5007, 6251}, {5008, 6276},
    {5009, 6301}, {5010, 6326}, {5101, 5876}, {5102, 5901}, {5103, 5926}, {5104, 5951}, {5105, 5976},
    {5201, 6001}, {5200, 6026}, {5200, 6076}, {5201, 6051}, {5202, 6051}, {5300, 0},    {5400, 0},
};
// Both tables have their row counts pinned, so a row added or dropped by accident stops the build
// until the number here is changed as well.
static_assert(sizeof kStatePlanePairs / sizeof kStatePlanePairs[0] == 140);
static_assert(sizeof kUnitTable / sizeof kUnitTable[0] == 34);

// 180 divided by pi. The angles in the projection parameters are radians, while the OGR setters
// take degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::uint32_t kMaxProjectionParameters = 15;

// Shared by hasGeoCSMetadata, which is satisfied by one of these, and removeGeoCSMetadata, which
// clears them all.
const std::int32_t kGeoCSTags[] = {ImageTag::kProjectedCSType, ImageTag::kHorizontalDatum,
                                   ImageTag::kHorizontalUnits};
// The short form of the IMG:: family: a name and units without parameters, which converts to a
// local system.
const std::int32_t kImgMapInfoTags[] = {ImgTag::kProjectionName, ImgTag::kHorizontalUnits};
// The long form of the family. The squared eccentricity and the spheroid radius are tested for and
// removed with the rest, but the conversion does not read them; it works from the two axes.
const std::int32_t kImgProjectionTags[] = {ImgTag::kProjectionType,    ImgTag::kProjectionNumber,
                                           ImgTag::kProjectionZone,    ImgTag::kProjectionParameters,
                                           ImgTag::kSpheroidName,      ImgTag::kSemiMajorAxis,
                                           ImgTag::kSemiMinorAxis,     ImgTag::kEccentricitySquared,
                                           ImgTag::kSpheroidRadius};

// The IMG:: records gathered in one place, with defaults for those that are absent. The two text
// pointers are borrowed, not owned, and are never null, so they can go straight to GDAL. An axis
// of 0 means that no value was given.
struct ImgProjectionParams {
    std::int32_t type = 0; // 0 internal, 1 external
    std::int32_t number = 0;
    const char* name = "";
    std::int32_t zone = 0;
    double p[kMaxProjectionParameters] = {};
    const char* spheroidName = "";
    double a = 0.0;
    double b = 0.0;
};

// The exported WKT of a spatial reference, or an empty text.
std::string exportWkt(const OGRSpatialReference& srs)
{
    // GDAL allocates the text, so it must go back through CPLFree and not delete. Starting from
    // null keeps the free harmless when the export produced nothing.
    char* exported = nullptr;
    const OGRErr err = srs.exportToWkt(&exported);
    std::string wkt = (err == OGRERR_NONE && exported) ? std::string(exported) : std::string();
    CPLFree(exported);
    return wkt;
}

// Removal is not undone on failure: tags handled before the failing one stay removed. Absence is
// tested first, so a missing record does not count as a failure.
NVStatus removeTags(NVIMetadataDatabase& database, const std::int32_t* tags, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!database.hasRecordByTag(tags[i]))
            continue;
        if (const NVStatus status = database.removeRecordByTag(tags[i]))
            return status;
    }
    return NV_SUCCESS;
}

// The datum of a spheroid the records name: the spheroid's own name, except
// that WGS 84 is named as GDAL and PROJ know its datum, so that the system
// compares equal to (and transforms like) every other WGS 84 system.
const char* datumName(const char* spheroidName, double semiMajorAxis)
{
    // The name alone is not enough: the semi-major axis must also lie within 1 m of 6378137. "WGS
    // 84" with 6378137 becomes "WGS_1984", while "WGS 84" with 6378388 keeps the spheroid's name
    // as its datum.
    const bool wgs84 = strcasecmp(spheroidName, "WGS 84") == 0 || strcasecmp(spheroidName, "WGS84") == 0 ||
                       strcasecmp(spheroidName, "WGS_1984") == 0;
    return wgs84 && std::fabs(semiMajorAxis - 6378137.0) < 1.0 ? "WGS_1984" : spheroidName;
}

// Sets the projection the number names; a number without one makes the
// system local, named by the projection name. True when the projection
// brought its own geographic system (a state-plane zone does); GDAL gives
// every other projected system a default one, which the records' spheroid
// replaces.
bool applyProjection(OGRSpatialReference& srs, const ImgProjectionParams& params)
{
    // Where a case uses them, p[4] is the central longitude, p[5] the latitude of the centre or
    // origin, and p[6] and p[7] the false easting and northing. p[2] changes its meaning: a
    // standard parallel for 3, 4 and 8, a scale factor for 9 and 20. Parameters that the records
    // leave out are 0.
    const double* p = params.p;
    // Applied to angles only, never to scales or offsets: a longitude of -1.5 radians is passed on
    // as about -85.94 degrees.
    const double R = kDegreesPerRadian;
    switch (params.number) {
    // Number 0 means no projection. The caller has not opened a projected system for it, so the
    // result is purely geographic.
    case 0:
        break;
    case 1:
        // The sign of p[3] picks the hemisphere; zero, also the value of an absent parameter,
        // means north.
        srs.SetUTM(params.zone, p[3] >= 0.0 ? TRUE : FALSE);
        break;
    case 2: {
        std::int32_t zone = 0;
        // A negative zone is already a USGS number with its sign flipped, so -101 means 101. Other
        // values use the numbering of the records and go through the table, where 3101 also gives
        // 101.
        if (params.zone < 0)
            zone = -params.zone;
        else
            zone = imgStatePlaneZoneToUSGS(params.zone);
        // The semi-major axis tells the two datums apart: NAD83 uses 6378137 m, while the Clarke
        // 1866 axis of NAD27 is about 69 m longer.
        const bool nad83 = std::fabs(params.a - 6378137.0) < 1.0;
        const char* unitName = nullptr;
        const double factor = srs.GetLinearUnits(&unitName);
        // The name points into the reference, which the call rewrites.
        const std::string units = unitName ? unitName : "Meter";
        // The units are passed as an override, because SetStatePlane would otherwise put the
        // zone's own units in place of those taken from the records. If GDAL rejects the zone the
        // result is false, and the caller goes on to set the records' spheroid.
        return srs.SetStatePlane(zone, nad83 ? TRUE : FALSE, units.c_str(), factor) == OGRERR_NONE;
    }
    case 3:
        srs.SetACEA(p[2] * R, p[3] * R, p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 4:
        srs.SetLCC(p[2] * R, p[3] * R, p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 5:
        srs.SetMercator(p[5] * R, p[4] * R, 1.0, p[6], p[7]);
        break;
    case 6:
        srs.SetPS(p[5] * R, p[4] * R, 1.0, p[6], p[7]);
        break;
    case 7:
        srs.SetPolyconic(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 8:
        // p[8] tells how many standard parallels there are. With 0 there is one, and p[2] serves
        // as both; otherwise p[3] is the second.
        srs.SetEC(p[2] * R, (p[8] == 0.0 ? p[2] : p[3]) * R, p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 9:
        srs.SetTM(p[5] * R, p[4] * R, p[2], p[6], p[7]);
        break;
    case 10:
        srs.SetStereographic(p[5] * R, p[4] * R, 1.0, p[6], p[7]);
        break;
    case 11:
        srs.SetLAEA(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 12:
        srs.SetAE(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 13:
        srs.SetGnomonic(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 14:
        srs.SetOrthographic(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 16:
        srs.SetSinusoidal(p[4] * R, p[6], p[7]);
        break;
    case 17:
        srs.SetEquirectangular(p[5] * R, p[4] * R, p[6], p[7]);
        break;
    case 18:
        srs.SetMC(0.0, p[4] * R, p[6], p[7]);
        break;
    case 19:
        srs.SetVDG(p[4] * R, p[6], p[7]);
        break;
    case 20:
        if (p[12] > 0.0)
            srs.SetHOM(p[5] * R, p[4] * R, p[3] * R, 0.0, p[2], p[6], p[7]);
        break;
    // Reached by 15, by numbers above 20 and by negative ones. As the system ends up local, the
    // caller adds no geographic part to it.
    default: {
        // A projected system cannot become local in place: start again
        // as a local one with the units already chosen.
        const char* unitName = nullptr;
        const double factor = srs.GetLinearUnits(&unitName);
        // Copied before Clear, which destroys the text that unitName points to.
        const std::string units = unitName ? unitName : "Meter";
        srs.Clear();
        srs.SetLocalCS(params.name);
        srs.SetLinearUnits(units.c_str(), factor);
        break;
    }
    }
    return false;
}

} // namespace

// The factor is written before any test, so it is usable even when the result is false. It comes
// from the first row, which must therefore stay a unit of 1.0. A null name counts as unknown.
bool imgUnitFactor(const char* unitName, double& factor)
{
    factor = kUnitTable[0].metres;
    if (!unitName)
        return false;
    for (const UnitRow& row : kUnitTable) {
        if (strcasecmp(row.name, unitName) == 0) {
            factor = row.metres;
            return true;
        }
    }
    return false;
}

std::int32_t imgStatePlaneZoneToUSGS(std::int32_t zone)
{
    // The first match wins where a record zone appears twice: 6051 stands beside both 5201 and
    // 5202 and gives 5201. Reordering the rows would change such answers.
    for (const auto& pair : kStatePlanePairs) {
        if (pair[1] == zone)
            return pair[0];
    }
    return 0;
}

NVStatus wktFromGeoCSMetadata(const NVIMetadataDatabase& database, std::string& wkt)
{
    const NVIMetadataReadHelper reader(database);
    std::uint16_t code = 0;
    std::uint16_t datum = 0;
    std::uint16_t units = 0;
    // All three reads must succeed, but only the code shapes the result. The datum and units serve
    // as a check that the family is complete and of the right types.
    if (const NVStatus status = reader.getUInt16ByTag(ImageTag::kProjectedCSType, code))
        return status;
    if (const NVStatus status = reader.getUInt16ByTag(ImageTag::kHorizontalDatum, datum))
        return status;
    if (const NVStatus status = reader.getUInt16ByTag(ImageTag::kHorizontalUnits, units))
        return status;
    if (const NVStatus status = checkGDALData())
        return status;
    try {
        NVGDALAccessGuard guard;
        OGRSpatialReference srs;
        // Validate is a second hurdle after the import: a code that GDAL can load but whose
        // definition it finds malformed is refused with the same status.
        if (srs.importFromEPSG(code) != OGRERR_NONE || srs.Validate() != OGRERR_NONE)
            return NV_GEO_INVALID_DOQ_METADATA;
        std::string exported = exportWkt(srs);
        if (exported.empty())
            return NV_GEO_INVALID_DOQ_METADATA;
        wkt = std::move(exported);
        return NV_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

// One tag is enough here, whereas wktFromGeoCSMetadata needs all three. A true result therefore
// does not promise that the conversion will succeed.
bool hasGeoCSMetadata(const NVIMetadataDatabase& database)
{
    for (std::int32_t tag : kGeoCSTags) {
        if (database.hasRecordByTag(tag))
            return true;
    }
    return false;
}

NVStatus removeGeoCSMetadata(NVIMetadataDatabase& database)
{
    return removeTags(database, kGeoCSTags, std::size(kGeoCSTags));
}

NVStatus wktFromImgProjectionMetadata(const NVIMetadataDatabase& database, std::string& wkt)
{
    const NVIMetadataReadHelper reader(database);
    const char* projectionName = nullptr;
    const char* unitsName = nullptr;
    // The statuses are ignored on purpose: both records are optional here, and a null pointer
    // afterwards stands for an absent one.
    reader.getStringByTag(ImgTag::kProjectionName, projectionName);
    reader.getStringByTag(ImgTag::kHorizontalUnits, unitsName);

    ImgProjectionParams params;
    params.name = projectionName ? projectionName : "";
    const char* typeText = nullptr;
    // The projection type record decides whether the other parameter records are looked at.
    // Without it, a projection name alone still yields a local system.
    const bool hasParams = reader.getStringByTag(ImgTag::kProjectionType, typeText) == NV_SUCCESS;
    if (hasParams) {
        // The comparison is exact and case matters; any text other than "Internal" is treated as
        // external.
        params.type = std::strcmp(typeText, "Internal") == 0 ? 0 : 1;
        if (reader.getIntByTag(ImgTag::kProjectionNumber, params.number) != NV_SUCCESS)
            params.number = 0;
        if (reader.getIntByTag(ImgTag::kProjectionZone, params.zone) != NV_SUCCESS)
            params.zone = 0;
        const double* values = nullptr;
        std::uint32_t count = 0;
        if (reader.getFloat64VectorByTag(ImgTag::kProjectionParameters, values, count) == NV_SUCCESS) {
            // Tested before the copy, because p has room for 15 values. A shorter list is accepted
            // and leaves the remaining entries at 0.
            if (count > kMaxProjectionParameters)
                return NVI_METADATA_COUNT_MISMATCH;
            for (std::uint32_t i = 0; i < count; ++i)
                params.p[i] = values[i];
        }
        const char* spheroid = nullptr;
        if (reader.getStringByTag(ImgTag::kSpheroidName, spheroid) == NV_SUCCESS && spheroid)
            params.spheroidName = spheroid;
        // Reset on failure, since 0 is what later selects the default axis.
        if (reader.getFloat64ByTag(ImgTag::kSemiMajorAxis, params.a) != NV_SUCCESS)
            params.a = 0.0;
        if (reader.getFloat64ByTag(ImgTag::kSemiMinorAxis, params.b) != NV_SUCCESS)
            params.b = 0.0;
    } else if (!projectionName) {
        return NV_FAILURE; // nothing names a system
    }

    if (const NVStatus status = checkGDALData())
        return status;
    try {
        NVGDALAccessGuard guard;
        OGRSpatialReference srs;
        const bool local = !hasParams || params.type == 1;
        // A reference can be opened as local or as projected, not both. Number 0 opens neither,
        // which leaves room for a purely geographic system.
        if (local)
            srs.SetLocalCS(params.name);
        else if (params.number != 0)
            srs.SetProjCS(params.name);

        // A geographic system has no linear units, so it is skipped here. For the others this must
        // come before applyProjection, which carries these units into state-plane and local
        // systems.
        if (srs.IsProjected() || srs.IsLocal()) {
            double factor = 1.0;
            if (unitsName) {
                // The result is not needed: a name outside the table is kept as the unit's name
                // with a factor of 1.0.
                imgUnitFactor(unitsName, factor);
                srs.SetLinearUnits(unitsName, factor);
            } else {
                srs.SetLinearUnits("Meter", 1.0);
            }
        }

        // An external projection stays what the records call it: local.
        if (hasParams && !local) {
            const bool hasGeographic = applyProjection(srs, params);
            // A state-plane zone keeps the datum it came with, and a system that became local
            // cannot take a geographic one.
            if (!hasGeographic && !srs.IsLocal()) {
                const double a = params.a == 0.0 ? 6378137.0 : params.a;
                const double b = params.b == 0.0 ? 6356752.3 : params.b;
                // Absent axes fall back to those of WGS 84, each on its own. With 6378137 and
                // 6356752.3 the quotient b / a is about 0.9966472, giving an inverse flattening of
                // about 298.257.
                const double inverseFlattening = 1.0 / (1.0 - b / a);
                srs.SetGeogCS(params.spheroidName, datumName(params.spheroidName, a), params.spheroidName, a,
                              inverseFlattening);
            }
        }
        if (!hasParams && !srs.IsLocal())
            return NV_FAILURE;
        std::string exported = exportWkt(srs);
        if (exported.empty())
            return NV_FAILURE;
        wkt = std::move(exported);
        return NV_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

// Stricter than the conversion, which gets past its first check with the projection type or the
// projection name alone. Here either the short form or the long form must be complete.
bool hasImgProjectionMetadata(const NVIMetadataDatabase& database)
{
    bool mapInfo = true;
    for (std::int32_t tag : kImgMapInfoTags)
        mapInfo = mapInfo && database.hasRecordByTag(tag);
    if (mapInfo)
        return true;
    for (std::int32_t tag : kImgProjectionTags) {
        if (!database.hasRecordByTag(tag))
            return false;
    }
    return true;
}

// The short form goes first; if that fails, the long form's tags are left untouched.
NVStatus removeImgProjectionMetadata(NVIMetadataDatabase& database)
{
    if (const NVStatus status = removeTags(database, kImgMapInfoTags, std::size(kImgMapInfoTags)))
        return status;
    return removeTags(database, kImgProjectionTags, std::size(kImgProjectionTags));
}

} // namespace Norvane
