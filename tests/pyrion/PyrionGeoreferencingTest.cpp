// The coordinate system of a Pyrion image whose metadata names it only
// through GeoTIFF keys, GeoCS tags or IMG projection records: each group
// read back through the composite reader equals what gdalsrsinfo makes of
// the same system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <ogr_spatialref.h>

#include "GDALTestSupport.h"
#include "georef/GeoTIFFKeys.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageMetadataTags.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "PlacedQV4Fixture.h"
#include "georef/ProjectionMetadata.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/qv2/QV2ImageReader.h"
#include "QV2TestWriter.h"
#include "pyrion/readers/QV4SingleImageReader.h"

using namespace Norvane;
using namespace Norvane::test;
using NorvaneTest::gdalsrsinfoWkt;
using NorvaneTest::ScopedGDALData;
using NorvaneTest::TempDir;

namespace {

// GDAL allocates the exported text, so it is copied and then released with CPLFree. A failed
// import is recorded as a test failure but does not stop the function.
std::string wktOfEPSG(int code)
{
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromEPSG(code), OGRERR_NONE);
    char* text = nullptr;
    srs.exportToWkt(&text);
    std::string wkt = text ? text : "";
    CPLFree(text);
    return wkt;
}

void addGeoTIFFKeys(NVIMetadataDatabase& database, int code)
{
    // ASSERT returns only from this helper, so after a failure the calling test still goes on to
    // write and read its file.
    ASSERT_EQ(wktToGeoTIFFMetadata(wktOfEPSG(code).c_str(), database), NV_SUCCESS);
}

// Datum and units are the same for every code, so only the projected system code separates a case
// that resolves from one that does not.
void addGeoCS(NVIMetadataDatabase& database, std::uint16_t code)
{
    NVIMetadataWriteHelper writer(database);
    writer.setUInt16ByTag(ImageTag::kProjectedCSType, code);
    writer.setUInt16ByTag(ImageTag::kHorizontalDatum, 6269);
    writer.setUInt16ByTag(ImageTag::kHorizontalUnits, 9001);
}

// UTM zone 33 of the southern hemisphere on WGS 84.
void addImgUTM33South(NVIMetadataDatabase& database)
{
    double p[15] = {};
    // The zone field below holds a plain 33, so this sign is the one value here that tells south
    // from north. The +south in the expected system depends on it.
    p[3] = -1.0;
    NVIMetadataWriteHelper writer(database);
    writer.setStringByTag(ImgTag::kProjectionName, "UTM");
    writer.setStringByTag(ImgTag::kHorizontalUnits, "meters");
    writer.setStringByTag(ImgTag::kProjectionType, "Internal");
    writer.setSInt32ByTag(ImgTag::kProjectionNumber, 1);
    writer.setSInt32ByTag(ImgTag::kProjectionZone, 33);
    writer.setFloat64VectorByTag(ImgTag::kProjectionParameters, p, 15);
    writer.setStringByTag(ImgTag::kSpheroidName, "WGS 84");
    writer.setFloat64ByTag(ImgTag::kSemiMajorAxis, 6378137.0);
    writer.setFloat64ByTag(ImgTag::kSemiMinorAxis, 6356752.314245179);
    writer.setFloat64ByTag(ImgTag::kEccentricitySquared, 0.00669437999014);
    writer.setFloat64ByTag(ImgTag::kSpheroidRadius, 0.0);
}

// Compares the parsed systems with IsSame instead of the texts, because two WKT strings can
// describe one system with different wording. A null or unreadable WKT on our side counts as
// different, and an empty answer from gdalsrsinfo is reported together with the input that caused
// it.
bool sameSystem(const char* wkt, const std::string& gdalInput)
{
    const std::string expected = gdalsrsinfoWkt(gdalInput);
    EXPECT_FALSE(expected.empty()) << gdalInput;
    OGRSpatialReference ours;
    OGRSpatialReference theirs;
    if (!wkt || ours.importFromWkt(wkt) != OGRERR_NONE || theirs.importFromWkt(expected.c_str()) != OGRERR_NONE) {
        return false;
    }
    return ours.IsSame(&theirs) != 0;
}

// Holds the reference that create returns and gives it back in the destructor, so a test that
// leaves early through ASSERT still releases its reader.
struct ReaderRef {
    PyrionImageReader* reader = PyrionImageReader::create();
    ~ReaderRef() { reader->release(); }
    PyrionImageReader* operator->() const { return reader; }
};

// GoogleTest builds a new object of this class for each test, so files written to dir_ by one test
// are not seen by another.
class PyrionGeoreferencing : public ::testing::Test {
protected:
    void SetUp() override
    {
        gdalData_ = std::make_unique<ScopedGDALData>(NorvaneTest::gdalDataDirectory().c_str());
    }
    std::unique_ptr<ScopedGDALData> gdalData_;
    TempDir dir_;
};

} // namespace

// Each case writes its own file and reads it back through the composite reader, checking the
// placement numbers along with the system. Case names become file names, so they should stay
// distinct.
TEST_F(PyrionGeoreferencing, WktComesFromTheFirstGroupThatNamesASystem)
{
    struct Case {
        const char* name;
        const char* withWkt; // a WKT the image carries itself, or none
        MetadataRecords records;
        const char* expected; // gdalsrsinfo input
    };
    const Case cases[] = {
        {"geotiff", nullptr, [](NVIMetadataDatabase& d) { addGeoTIFFKeys(d, 32633); }, "EPSG:32633"},
        {"geocs", nullptr, [](NVIMetadataDatabase& d) { addGeoCS(d, 26915); }, "EPSG:26915"},
        {"img", nullptr, addImgUTM33South, "+proj=utm +zone=33 +south +datum=WGS84 +units=m +no_defs"},
        // GeoTIFF keys come before IMG records.
        {"geotiff-before-img", nullptr,
         [](NVIMetadataDatabase& d) {
             // The two groups disagree on purpose: EPSG 32633 is the northern zone 33 and the IMG
             // records give the southern one, so the result shows which group was used.
             addGeoTIFFKeys(d, 32633);
             addImgUTM33South(d);
         },
         "EPSG:32633"},
        // A GeoCS code EPSG does not know names nothing: the IMG records do.
        {"geocs-unknown-then-img", nullptr,
         [](NVIMetadataDatabase& d) {
             // Datum and units are still written here, so the case also shows that those two alone
             // do not stop the search before the IMG records.
             addGeoCS(d, 65000);
             addImgUTM33South(d);
         },
         "+proj=utm +zone=33 +south +datum=WGS84 +units=m +no_defs"},
        // The image's own WKT stays whatever the records say.
        {"own-wkt", "EPSG:4326", [](NVIMetadataDatabase& d) { addGeoTIFFKeys(d, 32633); }, "EPSG:4326"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVIGeoCoord placement;
        placement.set(500005.0, 3999995.0, 10.0, -10.0, 0.0, 0.0);
        // Here withWkt works as a switch: the code looks only at whether it is null, and the WKT
        // set is EPSG 4326. A case with another system of its own would need this line changed
        // too.
        if (c.withWkt) {
            placement.setWKT(wktOfEPSG(4326).c_str());
        }
        const std::string path = dir_.path() + "/" + c.name + ".qv4";
        ASSERT_EQ(writePlacedQV4(path, 64, 48, placement, c.records), NV_SUCCESS);
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
        // Checks the concrete type of the member, so the case cannot pass through some other
        // reader that happens to open the file.
        ASSERT_NE(dynamic_cast<QV4SingleImageReader*>(reader->getSingleMember()), nullptr);
        const NVIGeoCoord& geo = reader->getGeoCoord();
        EXPECT_FALSE(reader->isGeoCoordImplicit());
        EXPECT_DOUBLE_EQ(geo.getX(), 500005.0);
        EXPECT_DOUBLE_EQ(geo.getY(), 3999995.0);
        EXPECT_DOUBLE_EQ(geo.getXRes(), 10.0);
        EXPECT_TRUE(sameSystem(geo.getWKT(), c.expected)) << (geo.getWKT() ? geo.getWKT() : "(no WKT)");
    }

    // Records that name no system leave the placement without one.
    NVIGeoCoord placement;
    placement.set(100.0, 200.0, 2.0, -2.0, 0.0, 0.0);
    const std::string path = dir_.path() + "/unknown.qv4";
    ASSERT_EQ(writePlacedQV4(path, 64, 48, placement, [](NVIMetadataDatabase& d) { addGeoCS(d, 65000); }),
              NV_SUCCESS);
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
    // Without this check the null WKT below would also pass if the reader had dropped the whole
    // placement.
    EXPECT_DOUBLE_EQ(reader->getGeoCoord().getX(), 100.0);
    EXPECT_EQ(reader->getGeoCoord().getWKT(), nullptr);
}

TEST_F(PyrionGeoreferencing, QV2ImagesTakeTheSystemOfTheirGeoTIFFKeys)
{
    QV2Fixture f;
    f.width = 16;
    f.height = 8;
    f.bands = 1;
    // One band of 16 * 8 = 128 samples, all 100, so the pixel check at the end expects 100
    // wherever it looks.
    f.coefficients.assign(1, {std::vector<std::int32_t>(16 * 8, 100)});
    f.addMetadata = [](NVIMetadataDatabase& d) {
        NVIGeoCoord placement;
        placement.set(500005.0, 3999995.0, 10.0, -10.0, 0.0, 0.0);
        // This placement is given no WKT, which leaves the GeoTIFF keys added next as the source
        // of the system checked below.
        NVIMetadataWriteHelper(d).setGeoCoord(placement);
        addGeoTIFFKeys(d, 32633);
    };
    const std::vector<std::uint8_t> bytes = QV2TestWriter::write(f);
    const std::string path = dir_.path() + "/placed.qv2";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Declared outside the block so that it can outlive the composite reader it is taken from.
    QV2ImageReader* member = nullptr;
    {
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
        member = dynamic_cast<QV2ImageReader*>(reader->getSingleMember());
        ASSERT_NE(member, nullptr);
        EXPECT_DOUBLE_EQ(reader->getGeoCoord().getY(), 3999995.0);
        EXPECT_TRUE(sameSystem(reader->getGeoCoord().getWKT(), "EPSG:32633"));
        // The member carries the Pyrion interface of every generation.
        EXPECT_EQ(member->getNumThreads(), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(member->getSignature()), 4), "pyrn");
        // Has to come before the closing brace, where ReaderRef releases the composite reader.
        // From here on the test uses only EXPECT, as an ASSERT that returned early would skip the
        // matching release at the end.
        member->retain();
    }
    // The member keeps the file it reads open after the composite reader has gone.
    std::unique_ptr<NVISceneBuffer> buffer;
    EXPECT_EQ(readScene(*member, NVIScene(0, 0, 16, 8, 1.0), buffer), NV_SUCCESS);
    // With rows of 16 bytes, index 17 is column 1 of row 1, so the check reaches past the first
    // row.
    EXPECT_EQ(static_cast<const std::uint8_t*>(buffer->getBandData(0))[17], 100);
    member->release();
}
