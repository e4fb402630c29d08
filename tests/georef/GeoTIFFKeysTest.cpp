/*
 * Checks the conversion between GeoTIFF tags, metadata records and WKT in both directions. Tests
 * build a tag directory or a record database by hand, convert it, then compare placement, records
 * and tags with worked values or convert back and expect the starting point. Coordinate systems
 * are compared through OGR's IsSame rather than as text. The last test writes a real file and has
 * GDAL, listgeo and tiffdump read it, so the result does not rest on the library agreeing with
 * itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "georef/GeoTIFFKeys.h"
#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "RasterTestSupport.h"
#include "foundation/TIFFDirectory.h"

using namespace Norvane;

namespace {

// The ASSERT inside these add helpers returns only from the helper, not from the calling test. A
// failed insertion is still recorded as a failure, but the test goes on with an incomplete
// directory, so look at the first reported failure.
void addDoubles(TIFFDirectory& directory, std::uint16_t tag, const std::vector<double>& values)
{
    ASSERT_EQ(directory.addEntry(std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_DOUBLE, values.size(),
                                                                      values.data())),
              0u);
}

void addShorts(TIFFDirectory& directory, std::uint16_t tag, const std::vector<std::uint16_t>& values)
{
    ASSERT_EQ(directory.addEntry(std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_SHORT, values.size(),
                                                                      values.data())),
              0u);
}

// The count is one more than the text length, because a TIFF ASCII value counts its terminating
// NUL: "AB|" becomes an entry of 4 bytes.
void addAscii(TIFFDirectory& directory, std::uint16_t tag, const std::string& text)
{
    ASSERT_EQ(directory.addEntry(
                  std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_ASCII, text.size() + 1, text.c_str())),
              0u);
}

// An absent tag gives an empty vector, so comparing with a filled list also checks that the tag
// exists. Values are converted on reading, which lets the SHORT key directory be compared through
// the same helper as the DOUBLE tags.
std::vector<double> doublesOf(const TIFFDirectory& directory, std::uint16_t tag)
{
    std::vector<double> values;
    if (const TIFFDirectoryEntry* entry = directory.findEntry(tag))
        for (std::uint64_t i = 0; i < entry->count; ++i)
            values.push_back(entry->getValueAsDouble(i));
    return values;
}

class GeoTIFFKeysTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this object is in place before the test
    // body starts and lasts until after its local variables are gone. The EPSG imports in the
    // bodies run within that span.
    NorvaneTest::ScopedGDALData data_{NorvaneTest::gdalDataDirectory().c_str()};
};

// The placement of scale and tie point, for both raster types, and back.
TEST_F(GeoTIFFKeysTest, TiePointPlacementByRasterType)
{
    // The loop variable is a 16-bit type on purpose: it goes into the braced list of shorts below,
    // where a plain int variable would be a narrowing error.
    for (const std::uint16_t rasterType : {1, 2}) {
        SCOPED_TRACE(rasterType);
        TIFFDirectory directory;
        addDoubles(directory, GEOTIFF_TAG_MODEL_PIXEL_SCALE, {30, 30, 0});
        addDoubles(directory, GEOTIFF_TAG_MODEL_TIEPOINT, {0, 0, 0, 500000, 4000000, 0});
        // Projected, UTM 33N, the raster type.
        addShorts(directory, GEOTIFF_TAG_GEO_KEY_DIRECTORY,
                  {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, rasterType, 3072, 0, 1, 32633});
        NVIMetadataDatabase database;
        NVIGeoCoord geo;
        bool found = false;
        ASSERT_EQ(geoTIFFKeysToMetadata(directory, database, geo, found), 0u);
        ASSERT_TRUE(found);
        // The expected position is the centre of the first pixel. With raster type 1 the tie point
        // marks the pixel's outer corner, so half a pixel is added: 500000 + 15 = 500015 and
        // 4000000 - 15 = 3999985. With type 2 the tie point already marks the centre and stays as
        // it is.
        EXPECT_DOUBLE_EQ(geo.getX(), rasterType == 1 ? 500015.0 : 500000.0);
        EXPECT_DOUBLE_EQ(geo.getY(), rasterType == 1 ? 3999985.0 : 4000000.0);
        EXPECT_DOUBLE_EQ(geo.getXRes(), 30.0);
        // The scale tag holds a positive 30 for rows that run southwards, so the sign turns
        // negative on reading and positive again on writing.
        EXPECT_DOUBLE_EQ(geo.getYRes(), -30.0);
        ASSERT_NE(geo.getWKT(), nullptr);
        OGRSpatialReference utm, ours;
        utm.importFromEPSG(32633);
        ASSERT_EQ(ours.importFromWkt(geo.getWKT()), OGRERR_NONE);
        EXPECT_TRUE(ours.IsSame(&utm));
        const NVIMetadataReadHelper helper(database);
        const char* text = nullptr;
        ASSERT_EQ(helper.getStringByName("GEOTIFF_CHAR::GTModelTypeGeoKey", text), 0u);
        EXPECT_STREQ(text, "ModelTypeProjected");
        const std::uint16_t* values = nullptr;
        std::uint32_t count = 0;
        ASSERT_EQ(helper.getUInt16VectorByName("GEOTIFF_NUM::3072::ProjectedCSTypeGeoKey", values, count), 0u);
        EXPECT_EQ(values[0], 32633);

        // Back into tags: the same tie point.
        TIFFDirectory written;
        // Only the database is passed, so the first conversion must have stored the placement
        // there as well as in geo. The raster type has to survive too: type 1 needs the half pixel
        // taken off again, 500015 back to 500000, while type 2 must be written unshifted.
        ASSERT_EQ(geoTIFFMetadataToKeys(database, written), 0u);
        EXPECT_EQ(doublesOf(written, GEOTIFF_TAG_MODEL_TIEPOINT),
                  (std::vector<double>{0, 0, 0, 500000, 4000000, 0}));
        EXPECT_EQ(doublesOf(written, GEOTIFF_TAG_MODEL_PIXEL_SCALE), (std::vector<double>{30, 30, 0}));
    }
}

TEST_F(GeoTIFFKeysTest, KeyTagsFromRecords)
{
    NVIMetadataDatabase database;
    NVIMetadataWriteHelper helper(database);
    const std::uint16_t projected = 1;
    ASSERT_EQ(helper.setUInt16VectorByName("GEOTIFF_NUM::1024::GTModelTypeGeoKey", &projected, 1), 0u);
    ASSERT_EQ(helper.setStringByName("GEOTIFF_NUM::1026::GTCitationGeoKey", "A"), 0u);
    ASSERT_EQ(helper.setStringByName("GEOTIFF_NUM::3073::PCSCitationGeoKey", "BC"), 0u);
    const std::uint16_t first = 32632;
    const std::uint16_t later = 32633;
    ASSERT_EQ(helper.setUInt16VectorByName("GEOTIFF_NUM::3072::ProjectedCSTypeGeoKey", &first, 1), 0u);
    // Two records now give a value for key 3072, 32632 above and 32633 here. The directory
    // expected below holds the key once, with the value from this GEO:: record.
    ASSERT_EQ(helper.setUInt16ByName("GEO::ProjectedCSTypeGeoKey", later), 0u);
    const double scale = 0.9996;
    ASSERT_EQ(helper.setFloat64VectorByName("GEOTIFF_NUM::3092::ProjScaleAtNatOriginGeoKey", &scale, 1), 0u);
    // A rotated placement.
    ASSERT_EQ(NVIGeoCoord(100, 200, 2, -2, 0.5, 0.25).writeMetadata(database), 0u);

    TIFFDirectory directory;
    ASSERT_EQ(geoTIFFMetadataToKeys(database, directory), 0u);
    const TIFFDirectoryEntry* ascii = directory.findEntry(GEOTIFF_TAG_GEO_ASCII_PARAMS);
    ASSERT_NE(ascii, nullptr);
    // The citations are joined into one string, each ended by a bar, with one NUL after the last.
    // The explicit length 6 keeps that NUL in the comparison; without it the expected string would
    // stop at five characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ascii->value.data()), ascii->value.size()),
              std::string("A|BC|\0", 6));
    std::vector<double> keys = doublesOf(directory, GEOTIFF_TAG_GEO_KEY_DIRECTORY);
    // After the header, whose fourth number is the key count 5, come groups of four: key,
    // location, count, value or offset. Location 0 means the value stands in the group itself.
    // "A|" takes 2 characters at offset 0, so "BC|" takes 3 at offset 2. Keys must ascend, hence
    // 3072 comes before 3073 although its record was set later.
    EXPECT_EQ(keys, (std::vector<double>{1, 1, 0, 5, 1024, 0, 1, 1, 1026, 34737, 2, 0, 3072, 0, 1, 32633, 3073,
                                         34737, 3, 2, 3092, 34736, 1, 0}));
    EXPECT_EQ(doublesOf(directory, GEOTIFF_TAG_GEO_DOUBLE_PARAMS), std::vector<double>{0.9996});
    // A scale and a tie point cannot express rotation, so the matrix takes their place and neither
    // of the two tags may appear beside it.
    EXPECT_EQ(directory.findEntry(GEOTIFF_TAG_MODEL_PIXEL_SCALE), nullptr);
    EXPECT_EQ(directory.findEntry(GEOTIFF_TAG_MODEL_TIEPOINT), nullptr);
    // The half-pixel move back to the corner runs along both image axes,
    // rotation terms included.
    EXPECT_EQ(doublesOf(directory, GEOTIFF_TAG_MODEL_TRANSFORMATION),
              (std::vector<double>{2, 0.5, 0, 98.75, 0.25, -2, 0, 200.875, 0, 0, 0, 0, 0, 0, 0, 1}));

    // Reading the keys back gives the same records.
    NVIMetadataDatabase again;
    NVIGeoCoord geo;
    bool found = false;
    ASSERT_EQ(geoTIFFKeysToMetadata(directory, again, geo, found), 0u);
    EXPECT_TRUE(found);
    // The directory has no raster type key, yet the half pixel is added back: 98.75 + 1 + 0.25 =
    // 100 and 200.875 + 0.125 - 1 = 200. A missing raster type is therefore read like type 1.
    EXPECT_DOUBLE_EQ(geo.getX(), 100.0);
    EXPECT_DOUBLE_EQ(geo.getY(), 200.0);
    const char* text = nullptr;
    ASSERT_EQ(NVIMetadataReadHelper(again).getStringByName("GEOTIFF_NUM::3073::PCSCitationGeoKey", text), 0u);
    EXPECT_STREQ(text, "BC");
    EXPECT_TRUE(hasGeoTIFFMetadata(again));
    ASSERT_EQ(removeGeoTIFFMetadata(again), 0u);
    EXPECT_FALSE(hasGeoTIFFMetadata(again));
}

// Keys whose values lie outside their parameter tags are refused whole.
TEST_F(GeoTIFFKeysTest, KeysOutsideTheirParametersAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::uint16_t> keys;
    };
    // The parameter tags filled in the loop hold 4 ASCII bytes, counting the NUL, and one double.
    // Count 4 at offset 2 would need 6 bytes, and count 2 at offset 0 would need two doubles. The
    // last case points to 33550, the pixel scale tag, which is not a place for key values.
    const std::vector<Case> cases = {
        {"ascii count 0", {1, 1, 0, 1, 1026, 34737, 0, 0}},
        {"ascii past the end", {1, 1, 0, 1, 1026, 34737, 4, 2}},
        {"double past the end", {1, 1, 0, 1, 3092, 34736, 2, 0}},
        {"unknown location", {1, 1, 0, 1, 3092, 33550, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIFFDirectory directory;
        addShorts(directory, GEOTIFF_TAG_GEO_KEY_DIRECTORY, c.keys);
        addAscii(directory, GEOTIFF_TAG_GEO_ASCII_PARAMS, "AB|");
        addDoubles(directory, GEOTIFF_TAG_GEO_DOUBLE_PARAMS, {1.0});
        NVIMetadataDatabase database;
        NVIGeoCoord geo;
        bool found = false;
        EXPECT_EQ(geoTIFFKeysToMetadata(directory, database, geo, found), 1u);
        // An empty database shows that a refusal leaves no partial result behind. Code that stored
        // records while still checking keys would break this.
        EXPECT_EQ(database.getRecordCount(), 0u);
    }
}

// Keys that name no coordinate system (libgeotiff's unnamed local system)
// give no WKT; the placement stands.
TEST_F(GeoTIFFKeysTest, UnnamedLocalSystemGivesNoWKT)
{
    TIFFDirectory directory;
    addDoubles(directory, GEOTIFF_TAG_MODEL_PIXEL_SCALE, {1, 1, 0});
    addDoubles(directory, GEOTIFF_TAG_MODEL_TIEPOINT, {0, 0, 0, 10, 20, 0});
    addShorts(directory, GEOTIFF_TAG_GEO_KEY_DIRECTORY, {1, 1, 0, 1, 1025, 0, 1, 1});
    std::unique_ptr<char[]> wkt;
    // Status 0 with a null result means "no coordinate system named" and is not an error, so
    // callers have to test the pointer as well as the status.
    EXPECT_EQ(wktFromGeoTIFFKeys(directory, wkt), 0u);
    EXPECT_FALSE(wkt);
    NVIMetadataDatabase database;
    NVIGeoCoord geo;
    bool found = false;
    ASSERT_EQ(geoTIFFKeysToMetadata(directory, database, geo, found), 0u);
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(geo.getX(), 10.5);
    EXPECT_EQ(geo.getWKT(), nullptr);
}

TEST_F(GeoTIFFKeysTest, WKTRoundTripsThroughRecords)
{
    OGRSpatialReference lambert;
    ASSERT_EQ(lambert.importFromEPSG(2154), OGRERR_NONE);
    char* text = nullptr;
    ASSERT_EQ(lambert.exportToWkt(&text), OGRERR_NONE);
    NVIMetadataDatabase database;
    ASSERT_EQ(wktToGeoTIFFMetadata(text, database), 0u);
    // OGR allocated this text, so it is released with CPLFree rather than delete. It is gone
    // before the records are read, so the WKT below has to come from the database alone.
    CPLFree(text);
    std::unique_ptr<char[]> wkt;
    ASSERT_EQ(wktFromGeoTIFFMetadata(database, wkt), 0u);
    ASSERT_TRUE(wkt);
    OGRSpatialReference back;
    ASSERT_EQ(back.importFromWkt(wkt.get()), OGRERR_NONE);
    EXPECT_TRUE(back.IsSame(&lambert));
}

// The one-pixel GeoTIFF of a placement read by GDAL and listgeo.
TEST_F(GeoTIFFKeysTest, DegenerateGeoTIFFIsReadByGDAL)
{
    NorvaneTest::TempDir dir;
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32633), OGRERR_NONE);
    char* text = nullptr;
    ASSERT_EQ(utm.exportToWkt(&text), OGRERR_NONE);
    NVIMetadataDatabase database;
    ASSERT_EQ(NVIGeoCoord(500015, 3999985, 30, -30, 0, 0, text).writeMetadata(database), 0u);
    ASSERT_EQ(wktToGeoTIFFMetadata(text, database), 0u);
    CPLFree(text);
    const std::string file = dir.path() + "/degenerate.tif";
    {
        // The inner block closes and destroys the stream before GDAL opens the file by name, so no
        // output is still waiting in a buffer when it is read.
        std::unique_ptr<NVIOFileStream> stream(openFileStream(NVFileSpec(file.c_str(), NVFileSpec::kUTF8), "wb+"));
        ASSERT_TRUE(stream);
        ASSERT_EQ(writeDegenerateGeoTIFF(database, *stream), 0u);
        stream->close();
    }
    NorvaneTest::registerAllGDALDrivers();
    std::unique_ptr<GDALDataset> gdal(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(gdal);
    EXPECT_EQ(gdal->GetRasterXSize(), 1);
    double gt[6];
    ASSERT_EQ(gdal->GetGeoTransform(gt), CE_None);
    // GDAL reports the outer corner of the pixel while the placement above gives its centre, hence
    // 500015 - 15 and 3999985 + 15.
    EXPECT_DOUBLE_EQ(gt[0], 500000.0);
    EXPECT_DOUBLE_EQ(gt[3], 4000000.0);
    ASSERT_TRUE(gdal->GetSpatialRef());
    EXPECT_TRUE(gdal->GetSpatialRef()->IsSame(&utm));
    const std::string listing = NorvaneTest::runCommand("listgeo " + NorvaneTest::shellQuote(file));
    EXPECT_NE(listing.find("ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_33N"), std::string::npos)
        << listing;
    // Rationals with 8^k denominators: 30 as 30 * 2^24 / 2^24.
    const std::string dump = NorvaneTest::runCommand("tiffdump " + NorvaneTest::shellQuote(file));
    EXPECT_NE(dump.find("XResolution (282) RATIONAL (5) 1<30>"), std::string::npos) << dump;

    // Nothing is written without georeferencing.
    NVIMetadataDatabase empty;
    std::unique_ptr<NVIOStreamInf> memory(openDynamicMemStream());
    // Missing georeferencing counts as success, so only the untouched stream position shows that
    // no output was made.
    ASSERT_EQ(writeDegenerateGeoTIFF(empty, *memory), 0u);
    EXPECT_EQ(memory->tell(), 0);
}

} // namespace
