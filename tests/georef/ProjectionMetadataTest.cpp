/*
 * Checks how projection records turn into WKT, for two record families: EPSG codes, and IMG::
 * records with a projection number, zone, parameters and spheroid. Each test fills the fixture's
 * database, converts it and compares the result with the system gdalsrsinfo gives for an
 * equivalent definition, or looks at single properties of the parsed WKT. Several tests then
 * overwrite one record and convert again, so later steps depend on what earlier ones left in the
 * database. Status codes, removal of the records, the unit table and state plane zone numbers are
 * covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <ogr_spatialref.h>

#include "GDALTestSupport.h"
#include "pipeline/NVIImageMetadataTags.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "georef/ProjectionMetadata.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;

namespace {

// GoogleTest creates the fixture anew for each test, so every test starts with an empty database_.
// Within a test the records stay until they are overwritten or removed.
class ProjectionMetadata : public ::testing::Test {
protected:
    void SetUp() override
    {
        gdalData_ = std::make_unique<ScopedGDALData>(NorvaneTest::gdalDataDirectory().c_str());
    }

    // The IMG:: records of a projection: type, number, zone, 15 parameters,
    // spheroid; units and name.
    void writeImgProjection(const char* type, std::int32_t number, std::int32_t zone, const double* p,
                            double a, double b, const char* units = "meters", const char* name = "UTM")
    {
        // Spheroid name, eccentricity and radius are fixed, whatever axes the caller passes. With
        // axes of 0 the records therefore still name WGS 84 and carry its eccentricity. A null
        // units argument leaves the units record out altogether, which is not the same as an
        // unknown unit name.
        NVIMetadataWriteHelper writer(database_);
        writer.setStringByTag(ImgTag::kProjectionName, name);
        if (units)
            writer.setStringByTag(ImgTag::kHorizontalUnits, units);
        writer.setStringByTag(ImgTag::kProjectionType, type);
        writer.setSInt32ByTag(ImgTag::kProjectionNumber, number);
        writer.setSInt32ByTag(ImgTag::kProjectionZone, zone);
        writer.setFloat64VectorByTag(ImgTag::kProjectionParameters, p, 15);
        writer.setStringByTag(ImgTag::kSpheroidName, "WGS 84");
        writer.setFloat64ByTag(ImgTag::kSemiMajorAxis, a);
        writer.setFloat64ByTag(ImgTag::kSemiMinorAxis, b);
        writer.setFloat64ByTag(ImgTag::kEccentricitySquared, 0.00669437999014);
        writer.setFloat64ByTag(ImgTag::kSpheroidRadius, 0.0);
    }

    std::unique_ptr<ScopedGDALData> gdalData_;
    NVIMetadataDatabase database_;
};

// EXPECT is used because GoogleTest's ASSERT macros cannot return from a function that has a
// result. Bad WKT is recorded as a failure with its text, and the caller goes on with an unusable
// system.
OGRSpatialReference parsed(const std::string& wkt)
{
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromWkt(wkt.c_str()), OGRERR_NONE) << wkt;
    return srs;
}

// The reference comes from the gdalsrsinfo tool and both sides are parsed before comparing, so
// differences in WKT formatting do not matter. A mismatch only returns false; the caller decides
// whether that is a failure, which lets one test try two definitions in turn.
bool sameAsGdalsrsinfo(const std::string& wkt, const std::string& input)
{
    const std::string expected = NorvaneTest::gdalsrsinfoWkt(input);
    EXPECT_FALSE(expected.empty()) << input;
    OGRSpatialReference ours = parsed(wkt);
    OGRSpatialReference theirs = parsed(expected);
    return ours.IsSame(&theirs) != 0;
}

TEST_F(ProjectionMetadata, GeoCodeGivesTheEPSGSystem)
{
    NVIMetadataWriteHelper writer(database_);
    writer.setUInt16ByTag(ImageTag::kHorizontalUnits, 9001);
    // One record of the family is enough for this to be true, so it does not promise that a
    // conversion will succeed, as the next call shows.
    EXPECT_TRUE(hasGeoCSMetadata(database_));
    std::string wkt = "unchanged";
    // Only the units record: the code's missing-record status, no WKT.
    EXPECT_EQ(wktFromGeoCSMetadata(database_, wkt), NV_METADATA_TAG_NOT_FOUND);
    EXPECT_EQ(wkt, "unchanged");

    writer.setUInt16ByTag(ImageTag::kHorizontalDatum, 6326);
    writer.setUInt16ByTag(ImageTag::kProjectedCSType, 32633);
    ASSERT_EQ(wktFromGeoCSMetadata(database_, wkt), NV_SUCCESS);
    EXPECT_TRUE(sameAsGdalsrsinfo(wkt, "EPSG:32633")) << wkt;

    // The code 65000 names no system that can be built. That status differs from the one for a
    // missing record, and in both cases the output string must keep its old content.
    writer.setUInt16ByTag(ImageTag::kProjectedCSType, 65000);
    wkt = "unchanged";
    EXPECT_EQ(wktFromGeoCSMetadata(database_, wkt), NV_GEO_INVALID_DOQ_METADATA);
    EXPECT_EQ(wkt, "unchanged");

    {
        // The inner object takes the GDAL data directory away until the block ends. The record
        // still holds 65000, so the different status shows that missing data is reported ahead of
        // the bad code.
        ScopedGDALData unset(nullptr);
        EXPECT_EQ(wktFromGeoCSMetadata(database_, wkt), 51306u);
    }

    ASSERT_EQ(removeGeoCSMetadata(database_), NV_SUCCESS);
    EXPECT_FALSE(hasGeoCSMetadata(database_));
    EXPECT_EQ(database_.getRecordCount(), 0u);
    // Removing again from an empty database also succeeds, so callers need not check for records
    // first.
    EXPECT_EQ(removeGeoCSMetadata(database_), NV_SUCCESS);
}

TEST_F(ProjectionMetadata, ImgUTMSouthAndExternalProjections)
{
    double p[15] = {};
    p[3] = -1.0; // southern hemisphere
    // Number 1 selects UTM and 33 is its zone. The hemisphere comes from the sign of the fourth
    // parameter, not from the zone, so the reference definition needs +south.
    writeImgProjection("Internal", 1, 33, p, 6378137.0, 6356752.314245179);
    ASSERT_TRUE(hasImgProjectionMetadata(database_));
    std::string wkt;
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    EXPECT_TRUE(sameAsGdalsrsinfo(wkt, "+proj=utm +zone=33 +south +datum=WGS84 +units=m +no_defs")) << wkt;

    // Any other type is a projection the records do not describe: local.
    NVIMetadataWriteHelper(database_).setStringByTag(ImgTag::kProjectionType, "External");
    wkt.clear();
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    const OGRSpatialReference local = parsed(wkt);
    EXPECT_TRUE(local.IsLocal()) << wkt;
    // Number 1 and zone 33 are still in the database but no longer count once the type is not
    // "Internal". The local system takes its name from the projection name record, which
    // writeImgProjection filled with "UTM".
    EXPECT_STREQ(local.GetAttrValue("LOCAL_CS"), "UTM");

    ASSERT_EQ(removeImgProjectionMetadata(database_), NV_SUCCESS);
    EXPECT_FALSE(hasImgProjectionMetadata(database_));
    EXPECT_EQ(database_.getRecordCount(), 0u);
}

TEST_F(ProjectionMetadata, ImgGeographicWithDefaultSpheroid)
{
    const double p[15] = {};
    // Number 0 stands for geographic coordinates, and axes of 0 mean that no spheroid size was
    // given, so the default must step in.
    writeImgProjection("Internal", 0, 0, p, 0.0, 0.0, nullptr, "Geographic (Lat/Lon)");
    std::string wkt;
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsGeographic()) << wkt;
    EXPECT_DOUBLE_EQ(srs.GetSemiMajor(), 6378137.0);
    // The inverse flattening is a / (a - b). The default minor axis is the rounded 6356752.3
    // rather than the longer value used in the other tests, so the result is close to, but not
    // exactly, the usual WGS 84 figure.
    EXPECT_NEAR(srs.GetInvFlattening(), 1.0 / (1.0 - 6356752.3 / 6378137.0), 1e-9);
}

TEST_F(ProjectionMetadata, ImgProjectionsByNumber)
{
    // Lambert conformal conic: parallels 33 and 45, centre 39 N 96 W, in
    // radians as the records hold them.
    const double r = M_PI / 180.0;
    double p[15] = {};
    // Slots 2 and 3 hold the standard parallels, 4 the central meridian, 5 the latitude of origin,
    // and 6 and 7 the false easting and northing. Angles are in radians, so 33 degrees is stored
    // as about 0.576; offsets are plain metres.
    p[2] = 33 * r;
    p[3] = 45 * r;
    p[4] = -96 * r;
    p[5] = 39 * r;
    p[6] = 1000.0;
    p[7] = 2000.0;
    writeImgProjection("Internal", 4, 0, p, 6378137.0, 6356752.314245179, "meters", "LCC");
    std::string wkt;
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    EXPECT_TRUE(sameAsGdalsrsinfo(wkt, "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=1000 +y_0=2000 "
                                       "+ellps=WGS84 +towgs84=0,0,0 +units=m +no_defs") ||
                sameAsGdalsrsinfo(wkt, "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=1000 +y_0=2000 "
                                       "+datum=WGS84 +units=m +no_defs"))
        << wkt;

    // A number without a projection gives a local system of that name.
    NVIMetadataWriteHelper(database_).setSInt32ByTag(ImgTag::kProjectionNumber, 15);
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    EXPECT_TRUE(parsed(wkt).IsLocal()) << wkt;

    // State plane: zone 3101 of the records is USGS zone 101 (Alabama East).
    NVIMetadataWriteHelper(database_).setSInt32ByTag(ImgTag::kProjectionNumber, 2);
    NVIMetadataWriteHelper(database_).setSInt32ByTag(ImgTag::kProjectionZone, 3101);
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    // The Lambert parameters and the WGS 84 spheroid are still in the records, yet the result must
    // equal the complete EPSG system. For state plane the zone decides, not the leftover values.
    EXPECT_TRUE(sameAsGdalsrsinfo(wkt, "EPSG:26929")) << wkt;

    // More parameters than a projection has are refused.
    const double many[16] = {};
    NVIMetadataWriteHelper(database_).setFloat64VectorByTag(ImgTag::kProjectionParameters, many, 16);
    // The projection number is still 2 here, so the count is checked even for a state plane
    // system.
    EXPECT_EQ(wktFromImgProjectionMetadata(database_, wkt), NVI_METADATA_COUNT_MISMATCH);
}

TEST_F(ProjectionMetadata, UnitTableAndUnitRecords)
{
    // "M" and "FEET" show that case does not matter. Plain feet are US survey feet, 1200/3937 m,
    // while the international foot is exactly 0.3048 m; mixing them up shifts a coordinate of
    // 500000 feet by about 0.3 m.
    const struct {
        const char* name;
        double factor;
        bool known;
    } cases[] = {
        {"meters", 1.0, true},        {"M", 1.0, true},
        {"FEET", 0.3048006096012192, true}, {"international_foot", 0.3048, true},
        {"km", 1000.0, true},         {"inch", 0.0254000508001, true},
        {"yd", 0.9144, true},         {"mile", 1609.344, true},
        {"clarke_feet", 0.3047972651, true}, {"indian_foot", 0.3047995142, true},
        {"modified_american_feet", 0.304812253, true}, {"cubits", 1.0, false},
    };
    for (const auto& c : cases) {
        // Starting from 0 proves that the function sets the factor even when it returns false:
        // "cubits" has to come back as 1.
        double factor = 0.0;
        EXPECT_EQ(imgUnitFactor(c.name, factor), c.known) << c.name;
        EXPECT_DOUBLE_EQ(factor, c.factor) << c.name;
    }

    // A units record that matches no row keeps its name with factor 1.
    double p[15] = {};
    writeImgProjection("Internal", 1, 33, p, 6378137.0, 6356752.314245179, "cubits");
    std::string wkt;
    ASSERT_EQ(wktFromImgProjectionMetadata(database_, wkt), NV_SUCCESS);
    const char* unitName = nullptr;
    const OGRSpatialReference srs = parsed(wkt);
    // The name pointer refers to text held by srs, so srs has to stay alive until the name has
    // been compared.
    EXPECT_DOUBLE_EQ(srs.GetLinearUnits(&unitName), 1.0);
    EXPECT_STREQ(unitName, "cubits");

    // Only a name and units: a local system in those units.
    NVIMetadataDatabase mapInfo;
    NVIMetadataWriteHelper writer(mapInfo);
    writer.setStringByTag(ImgTag::kProjectionName, "site grid");
    writer.setStringByTag(ImgTag::kHorizontalUnits, "feet");
    ASSERT_TRUE(hasImgProjectionMetadata(mapInfo));
    // No type, number or parameters exist in this database. Their absence must not end in a
    // missing-record status, unlike the EPSG family, where units alone are not enough.
    ASSERT_EQ(wktFromImgProjectionMetadata(mapInfo, wkt), NV_SUCCESS);
    const OGRSpatialReference local = parsed(wkt);
    EXPECT_TRUE(local.IsLocal());
    EXPECT_DOUBLE_EQ(local.GetLinearUnits(), 0.3048006096012192);

    // No fixed offset links the two numberings: 3126 becomes 102, a step of 3024, while 3101
    // becomes 101, a step of 3000. An unknown zone gives 0, which callers must treat as "no zone".
    EXPECT_EQ(imgStatePlaneZoneToUSGS(3126), 102);
    EXPECT_EQ(imgStatePlaneZoneToUSGS(6051), 5201);
    EXPECT_EQ(imgStatePlaneZoneToUSGS(12345), 0);
}

} // namespace
