/*
 * Checks how a georeference kept in a GDAL .aux.xml file beside an image is carried over to an
 * image source. The fixture makes a temporary directory with a placeholder image and a synthetic
 * source; a test writes the side file, calls the reading function and inspects both the found flag
 * and the source's placement. The source keeps its placement between reads, so tests replace it
 * where they need an implicit one again. Besides the values, the tests check that reading leaves
 * the side file and GDAL's configuration as they were.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include "formats/gdal/AuxXmlDataset.h"
#include "CapturingLogWriter.h"
#include "RasterTestSupport.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// Stages are given up through release(), so the owning pointer needs this in place of a plain
// delete.
struct Releaser {
    void operator()(NVIImageStage* stage) const
    {
        if (stage)
            stage->release();
    }
};

class AuxXmlDatasetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        image_ = dir_.path() + "/image.png";
        // The image is plain text that no decoder could open, so the tests pass only if the side
        // file is read without decoding the image beside it.
        NorvaneTest::writeTextFile(image_, "not read");
        source_.reset(new test::TestImageReader(20, 10, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
    }
    void writeSideFile(const std::string& body) { NorvaneTest::writeTextFile(image_ + ".aux.xml", body); }
    NVStatus read(bool& found)
    {
        return readAuxXmlGeoCoord(source_.get(), NVFileSpec(image_.c_str(), NVFileSpec::kUTF8), found);
    }

    NorvaneTest::TempDir dir_;
    std::string image_;
    std::unique_ptr<test::TestImageReader, Releaser> source_;
};

TEST_F(AuxXmlDatasetTest, NoSideFileChangesNothing)
{
    const NVIGeoCoord before = source_->getGeoCoord();
    // The flag starts as true to show that a read which finds nothing sets it to false.
    bool found = true;
    ASSERT_EQ(read(found), 0u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(source_->isGeoCoordImplicit());
    EXPECT_EQ(source_->getGeoCoord().getY(), before.getY());
    // Reading never writes a side file.
    EXPECT_FALSE(std::filesystem::exists(image_ + ".aux.xml"));
    bool untouched = true;
    // With a null source the call returns status 7 before it touches the flag, which therefore
    // keeps the caller's value.
    EXPECT_EQ(readAuxXmlGeoCoord(nullptr, NVFileSpec(image_.c_str(), NVFileSpec::kUTF8), untouched), 7u);
    EXPECT_TRUE(untouched);
}

// The geotransform moves to the centre of the upper-left pixel and keeps the
// image's WKT; a side file with only a coordinate system replaces the WKT;
// both hold with PAM switched off in the environment, which stays off.
TEST_F(AuxXmlDatasetTest, GeoTransformAndSpatialReference)
{
    NorvaneTest::ScopedGDALData data(NorvaneTest::gdalDataDirectory().c_str());
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    // Each number differs from the side file's, so a value that was not replaced would show. The
    // WKT must survive, as the side file below has none.
    ASSERT_EQ(source_->setGeoCoord(NVIGeoCoord(7, 8, 2, -2, 0, 0, "LOCAL_CS[\"mine\"]")), 0u);
    writeSideFile("<PAMDataset>\n  <GeoTransform>0, 1, 0, 0, 0, -1</GeoTransform>\n</PAMDataset>\n");
    const auto modified = std::filesystem::last_write_time(image_ + ".aux.xml");
    bool found = false;
    ASSERT_EQ(read(found), 0u);
    EXPECT_TRUE(found);
    const NVIGeoCoord& geo = source_->getGeoCoord();
    // The file gives the outer corner (0, 0) and steps of 1 and -1; half a step inwards puts the
    // pixel centre at (0.5, -0.5).
    EXPECT_DOUBLE_EQ(geo.getX(), 0.5);
    EXPECT_DOUBLE_EQ(geo.getY(), -0.5);
    EXPECT_DOUBLE_EQ(geo.getXRes(), 1.0);
    EXPECT_DOUBLE_EQ(geo.getYRes(), -1.0);
    EXPECT_DOUBLE_EQ(geo.getXRot(), 0.0);
    EXPECT_STREQ(geo.getWKT(), "LOCAL_CS[\"mine\"]");
    EXPECT_STREQ(CPLGetConfigOption("GDAL_PAM_ENABLED", nullptr), "NO");
    EXPECT_EQ(std::filesystem::last_write_time(image_ + ".aux.xml"), modified);

    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32633), OGRERR_NONE);
    char* wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    std::string escaped;
    // Quotes in the WKT become entities for the XML text. The loop walks the buffer GDAL
    // allocated, so that is freed only afterwards.
    for (const char* p = wkt; *p; ++p)
        escaped += *p == '"' ? std::string("&quot;") : std::string(1, *p);
    CPLFree(wkt);
    // A coordinate system alone places nothing: an implicit placement stays
    // implicit and without it; a placement without a system gets it.
    source_.reset(new test::TestImageReader(20, 10, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
    writeSideFile("<PAMDataset>\n  <SRS>" + escaped + "</SRS>\n</PAMDataset>\n");
    ASSERT_EQ(read(found), 0u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(source_->isGeoCoordImplicit());
    EXPECT_EQ(source_->getGeoCoord().getWKT(), nullptr);
    // An explicit placement without a WKT: the same side file that changed nothing a moment ago
    // now counts as found.
    ASSERT_EQ(source_->setGeoCoord(NVIGeoCoord(7, 8, 2, -2, 0, 0)), 0u);
    ASSERT_EQ(read(found), 0u);
    EXPECT_TRUE(found);
    EXPECT_FALSE(source_->isGeoCoordImplicit());
    ASSERT_NE(source_->getGeoCoord().getWKT(), nullptr);
    // The systems are compared as objects, since equal systems may be written as different WKT
    // text.
    OGRSpatialReference ours;
    ASSERT_EQ(ours.importFromWkt(source_->getGeoCoord().getWKT()), OGRERR_NONE);
    EXPECT_TRUE(ours.IsSame(&utm));
    EXPECT_STREQ(CPLGetConfigOption("GDAL_PAM_ENABLED", nullptr), "NO");
    // Configuration options outlive the test, so the setting is cleared for the tests that run
    // after it.
    CPLSetConfigOption("GDAL_PAM_ENABLED", nullptr);
    // Still exactly one side file, the test's own.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        files += entry.path().string().find(".aux.xml") != std::string::npos;
    EXPECT_EQ(files, 1);
}

// A side file above the bound is passed over with a log line, however good
// its content; one just below is read.
TEST_F(AuxXmlDatasetTest, OversizedSideFileIsPassedOver)
{
    const std::string head = "<PAMDataset>\n  <GeoTransform>0, 1, 0, 0, 0, -1</GeoTransform>\n<!-- ";
    const std::string tail = " -->\n</PAMDataset>\n";
    // The bound itself is still accepted; one byte more is refused.
    for (const std::int64_t size : {kMaxAuxXmlBytes, kMaxAuxXmlBytes + 1}) {
        SCOPED_TRACE(size);
        // The padding sits inside an XML comment, so both files are well formed, carry the same
        // geotransform and differ only in length. Its size is what remains after head and tail,
        // which makes the file exactly the wanted number of bytes.
        writeSideFile(head + std::string(std::size_t(size) - head.size() - tail.size(), ' ') + tail);
        ASSERT_EQ(std::int64_t(std::filesystem::file_size(image_ + ".aux.xml")), size);
        // A fresh source for each size, or the placement read in the first round would still be
        // there in the second.
        source_.reset(new test::TestImageReader(20, 10, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
        // The writer has to exist before the read, as it is what collects the lines searched
        // below.
        test::CapturingLogWriter log(NV_LOG_WARNING);
        bool found = false;
        ASSERT_EQ(read(found), 0u);
        const bool within = size <= kMaxAuxXmlBytes;
        EXPECT_EQ(found, within);
        EXPECT_EQ(source_->isGeoCoordImplicit(), !within);
        bool logged = false;
        for (const std::string& line : log.lines())
            logged = logged || line.find("passed over") != std::string::npos;
        EXPECT_EQ(logged, !within);
    }
}

} // namespace
