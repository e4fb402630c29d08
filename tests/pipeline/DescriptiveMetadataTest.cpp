/*
 * Checks the metadata helper by writing values into a database and reading them back, either
 * through its getters or as raw records by tag or name. The helper works on a database passed to
 * it, so several calls build on the same records and their order matters within a test. Besides
 * the values, the tests fix the status codes, which outputs are filled when a getter fails, and
 * which records a write replaces, keeps or removes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/NVIMetadataWriteHelper.h"

namespace Norvane {
namespace {

std::string textOf(const NVIMetadataDatabase& db, std::int32_t tag) {
    const char* text = nullptr;
    return NVIMetadataReadHelper(db).getStringByTag(tag, text) == 0 ? std::string(text) : std::string("<none>");
}

// Each set bit gives one word, but not strictly in bit order: 0x5 is 0x4 and 0x1, yet UNKNOWN, the
// lowest bit, comes after CROPPED. Opaque alpha alone doesn't count as a loss, so LOSSLESS is
// still written before it.
TEST(DescriptiveMetadataTest, ModificationWordsWritten) {
    struct Case {
        NVIModificationFlags flags;
        const char* text;
    } cases[] = {
        {0x0, "LOSSLESS"},
        {0x20000, "LOSSLESS OPAQUE-ALPHA"},
        {0x6, "COMPRESSED CROPPED"},
        {0x5, "CROPPED UNKNOWN"},
        {0x40000, "UNKNOWN"},
        {0x20010, "SCALED OPAQUE-ALPHA"},
        {0x8000, "COMPRESSED-PER-BAND"},
    };
    for (const Case& c : cases) {
        NVIMetadataDatabase db;
        NVIMetadataWriteHelper helper(db);
        ASSERT_EQ(helper.setModifications(c.flags), 0u);
        EXPECT_EQ(textOf(db, 140), c.text) << std::hex << c.flags;
        NVIModificationFlags back = 0;
        ASSERT_EQ(helper.getModifications(back), 0u);
        // Bits beyond the table come back as UNKNOWN.
        const NVIModificationFlags known = c.flags & 0x3FFFF;
        EXPECT_EQ(back, known == c.flags ? c.flags : (known | 1u)) << std::hex << c.flags;
    }
    NVIMetadataDatabase db;
    ASSERT_EQ(NVIMetadataWriteHelper(db).setModifications(0xFFFFFFFFu), 0u);
    // With all 32 bits set, the length fixes the whole list of words and their separators at once.
    EXPECT_EQ(textOf(db, 140).size(), 223u);
}

// Words are matched whole and without regard to case, with blanks and tabs between them. A word
// that isn't known sets bit 0x1 and the others still count: "CROPPED frobbed" gives 0x4 | 0x1 =
// 0x5, while "CROPPEDX" gives only 0x1.
TEST(DescriptiveMetadataTest, ModificationWordsRead) {
    struct Case {
        const char* text;
        NVIModificationFlags flags;
    } cases[] = {
        {"lossless", 0x0},
        {"", 0x0},
        {" \t ", 0x0},
        {"\tcropped  MaSkEd\t", 0x24},
        {"COMPRESSED-PER-BAND", 0x8000},
        {"CROPPED frobbed", 0x5},
        {"CROPPEDX", 0x1},
        {"QUANTIZED unknown OPAQUE-ALPHA", 0x30001},
    };
    for (const Case& c : cases) {
        NVIMetadataDatabase db;
        NVIMetadataWriteHelper helper(db);
        ASSERT_EQ(helper.setStringByTag(140, c.text), 0u);
        // Starts at a value no case expects, so the cases that yield 0 prove that the flags were
        // written.
        NVIModificationFlags flags = 99;
        ASSERT_EQ(helper.getModifications(flags), 0u) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    NVIModificationFlags flags = 0;
    // Without a record the call succeeds and answers 1, the unknown bit; an empty text, by
    // contrast, reads as 0.
    ASSERT_EQ(helper.getModifications(flags), 0u);
    EXPECT_EQ(flags, 1u);
    // A number stored under the tag that should hold text is an error, unlike an absent record.
    ASSERT_EQ(helper.setUInt32ByTag(140, 4), 0u);
    EXPECT_EQ(helper.getModifications(flags), 50021u);
}

TEST(DescriptiveMetadataTest, SdkVersionTextIsSeventyCharacters) {
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setSdkVersion(), 0u);
    // The second call must replace the record instead of adding another, which the count of 1
    // below confirms.
    ASSERT_EQ(helper.setSdkVersion(), 0u);
    const std::string text = textOf(db, 139);
    // The visible text has 32 characters and 38 blanks fill it up to 70.
    EXPECT_EQ(text, "9.5.4.5158 win64-vc15/Release_md" + std::string(38, ' '));
    EXPECT_EQ(text.size(), 70u);
    EXPECT_EQ(db.getRecordCount(), 1u);
}

// Two densities and a unit are kept as three records, the unit as text. Reading turns "in" into 2
// and "CM" into 3, and a text it doesn't know into 0 without an error.
TEST(DescriptiveMetadataTest, PrintResolution) {
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setPrintResolution(300.0f, 300.0f, 2), 0u);
    EXPECT_EQ(textOf(db, 146), "in");
    float x = 0.0f, y = 0.0f;
    std::int32_t unit = 0;
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 300.0f);
    EXPECT_EQ(unit, 2);

    // An unknown unit leaves the unit record as it was.
    ASSERT_EQ(helper.setPrintResolution(72.0f, 96.0f, 0), 0u);
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(y, 96.0f);
    EXPECT_EQ(unit, 2);

    ASSERT_EQ(helper.setStringByTag(146, "CM"), 0u);
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(unit, 3);
    ASSERT_EQ(helper.setStringByTag(146, "furlong"), 0u);
    ASSERT_EQ(helper.getPrintResolution(x, y, unit), 0u);
    EXPECT_EQ(unit, 0);

    NVIMetadataDatabase densitiesOnly;
    NVIMetadataWriteHelper second(densitiesOnly);
    // With unit 0 and no earlier unit record, only the two densities are stored.
    ASSERT_EQ(second.setPrintResolution(150.0f, 200.0f, 0), 0u);
    EXPECT_EQ(densitiesOnly.getRecordCount(), 2u);
    x = y = 0.0f;
    // The missing unit makes the call fail, but both densities have been filled by then. They were
    // reset to 0 above to make that visible.
    EXPECT_EQ(second.getPrintResolution(x, y, unit), 50503u);
    EXPECT_EQ(x, 150.0f);
    EXPECT_EQ(y, 200.0f);

    ASSERT_EQ(helper.removePrintResolution(), 0u);
    EXPECT_EQ(db.getRecordCount(), 0u);
}

// Minima (tag 900) and maxima (901) are stored in the pixel's data type, whereas the deviations
// (903) stay doubles even for 8-bit samples.
TEST(DescriptiveMetadataTest, StatisticsInTheSampleType) {
    const double means[] = {1.5, 2.5};
    const double deviations[] = {0.5, 0.25};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double minima[] = {-1.9, nan};
    const double maxima[] = {300.7, 1e300};
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setStatistics(NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_UINT8), means, deviations, minima, maxima),
              0u);
    const std::uint8_t* values = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(helper.getUInt8VectorByTag(900, values, count), 0u);
    // Truncated toward zero, then cut to 8 bits; NaN counts as 0.
    EXPECT_EQ(std::vector<std::uint8_t>(values, values + count), (std::vector<std::uint8_t>{255, 0}));
    ASSERT_EQ(helper.getUInt8VectorByTag(901, values, count), 0u);
    // 300.7 becomes 300 and then 44. The second maximum, 1e300, isn't checked for this type.
    EXPECT_EQ(values[0], 300 % 256);
    const double* doubles = nullptr;
    ASSERT_EQ(helper.getFloat64VectorByTag(903, doubles, count), 0u);
    EXPECT_EQ(doubles[1], 0.25);

    // Writing again with another data type replaces the 8-bit records under the same tags by float
    // ones.
    ASSERT_EQ(helper.setStatistics(NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_FLOAT32), means, deviations, minima, maxima),
              0u);
    const float* floats = nullptr;
    ASSERT_EQ(helper.getFloat32VectorByTag(901, floats, count), 0u);
    EXPECT_EQ(floats[0], 300.7f);
    // 1e300 is beyond the range of a float and becomes infinity.
    EXPECT_TRUE(std::isinf(floats[1]));

    NVIMetadataDatabase other;
    NVIMetadataWriteHelper unsupported(other);
    EXPECT_EQ(unsupported.setStatistics(NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_DATATYPE_UNKNOWN), means, deviations,
                                        minima, maxima),
              50001u);
    // The doubles are written before the data type is refused, so a failed call leaves these two
    // records behind.
    EXPECT_TRUE(other.hasRecordByTag(902) && other.hasRecordByTag(903));
    EXPECT_FALSE(other.hasRecordByTag(900));
}

TEST(DescriptiveMetadataTest, EncoderRecords) {
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setEncodingApplication("imbrix 1.0"), 0u);
    ASSERT_EQ(helper.setInputFileSize(12345.0), 0u);
    ASSERT_EQ(helper.setCompressionVersion(1, 2, 3), 0u);
    const float buckets[] = {0.5f, 0.25f};
    ASSERT_EQ(helper.setQuantizationScale(buckets, 2), 0u);
    const char* text = nullptr;
    ASSERT_EQ(helper.getEncodingApplication(text), 0u);
    EXPECT_STREQ(text, "imbrix 1.0");
    double size = 0.0;
    ASSERT_EQ(helper.getInputFileSize(size), 0u);
    EXPECT_EQ(size, 12345.0);
    const std::int32_t* version = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(helper.getCompressionVersion(version, count), 0u);
    EXPECT_EQ(std::vector<std::int32_t>(version, version + count), (std::vector<std::int32_t>{1, 2, 3}));
    std::uint16_t units = 0;
    // The units were never set, so the getter reports the same status as for the absent resolution
    // unit.
    EXPECT_EQ(helper.getHorizontalUnits(units), 50503u);
}

// Each test gets a new, empty database. The helper is built from db, so db has to be declared
// first.
class AreaOfInterestTest : public ::testing::Test {
protected:
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper{db};
};

TEST_F(AreaOfInterestTest, RectangleAndPolygonBounds) {
    // The corners run top left, top right, bottom left, bottom right. Both ends belong to the
    // area, so the width is 29 - 10 + 1 = 20, and the height likewise.
    const double xs[] = {10, 29, 10, 29};
    const double ys[] = {20, 20, 39, 39};
    ASSERT_EQ(helper.setAOI(0, xs, ys, 4, 1.0, NVI_AOI_METHOD_WEIGHT, 0.75, nullptr, -1, "roof"), 0u);
    NVIScene scene;
    std::int32_t method = -5;
    double weight = 0.0;
    ASSERT_EQ(helper.getAOIBounds(0, scene, method, weight), 0u);
    EXPECT_EQ(scene, NVIScene(10, 20, 20, 20, 1.0));
    EXPECT_EQ(method, NVI_AOI_METHOD_WEIGHT);
    EXPECT_EQ(weight, 0.75);

    // The same four corners, but with the left side first. In this order they don't count as a
    // rectangle: the status is 50112, though the bounds, method and weight are still filled in.
    const double xs2[] = {10, 10, 29, 29};
    const double ys2[] = {20, 39, 20, 39};
    ASSERT_EQ(helper.setAOI(1, xs2, ys2, 4, 0.5, NVI_AOI_METHOD_SHIFT_OUTER, 9.0), 0u);
    EXPECT_EQ(helper.getAOIBounds(1, scene, method, weight), 50112u);
    EXPECT_EQ(scene, NVIScene(10, 20, 20, 20, 0.5));
    EXPECT_EQ(method, NVI_AOI_METHOD_SHIFT_OUTER);
    // The 9.0 passed above is dropped, because this method stores no weight; it reads back as 0.
    EXPECT_EQ(weight, 0.0);
    const char* text = nullptr;
    ASSERT_EQ(helper.getStringByName("IMAGE::AOI::1::METHOD", text), 0u);
    EXPECT_STREQ(text, "shift outer");
    EXPECT_FALSE(db.hasRecordByName("IMAGE::AOI::1::WEIGHT"));

    // An area without points is refused before its region is stored, so index 2 is also absent
    // from the list below.
    EXPECT_EQ(helper.setAOI(2, xs, ys, 0, 1.0, 0, 0.0), 1u);
    EXPECT_FALSE(db.hasRecordByName("IMAGE::AOI::2::REGION::X"));

    std::vector<std::uint16_t> indices;
    ASSERT_EQ(helper.getAOIIndices(indices), 0u);
    EXPECT_EQ(indices, (std::vector<std::uint16_t>{0, 1}));
}

TEST_F(AreaOfInterestTest, OptionalTextsAndOverlay) {
    const double xs[] = {1, 2, 3};
    const double ys[] = {4, 5, 6};
    // Method 7 isn't a known one. The area is stored all the same, and its method reads back as
    // -1.
    ASSERT_EQ(helper.setAOI(0, xs, ys, 3, 1.0, 7, 0.0, "roads.shp", 3, "a", "b", "http://x"), 0u);
    const char* overlay = nullptr;
    std::int32_t layer = 0;
    const char* name = nullptr;
    const char* comment = nullptr;
    const char* url = nullptr;
    const double* px = nullptr;
    const double* py = nullptr;
    std::uint32_t count = 0;
    double magnification = 0.0;
    std::int32_t method = 0;
    double weight = 1.0;
    ASSERT_EQ(helper.getAOI(0, px, py, count, magnification, method, weight, &overlay, &layer, &name, &comment, &url),
              0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(method, -1);
    EXPECT_STREQ(overlay, "roads.shp");
    EXPECT_EQ(layer, 3);
    EXPECT_STREQ(url, "http://x");
    // An empty text removes its record; a text not given stays.
    ASSERT_EQ(helper.setAOI(0, xs, ys, 3, 1.0, 1, 0.0, nullptr, -1, "", nullptr, nullptr), 0u);
    EXPECT_FALSE(db.hasRecordByName("IMAGE::AOI::0::NAME"));
    EXPECT_TRUE(db.hasRecordByName("IMAGE::AOI::0::COMMENT"));
    // X and Y of different lengths are refused rather than read past.
    const double four[] = {1, 2, 3, 4};
    // Writes the record directly, past the checks of setAOI, so X now has four values and Y still
    // three.
    ASSERT_EQ(helper.setFloat64VectorByName("IMAGE::AOI::0::REGION::X", four, 4), 0u);
    EXPECT_EQ(helper.getAOI(0, px, py, count, magnification, method, weight), 50028u);
}

TEST_F(AreaOfInterestTest, AppendAndClip) {
    const double xs[] = {0, 5, 3};
    const double ys[] = {0, 0, 5};
    ASSERT_EQ(helper.setAOI(0, xs, ys, 3, 1.0, 0, 1.0), 0u);
    ASSERT_EQ(helper.setAOIRect(1, NVIScene(0, 0, 4, 4, 1.0), 1, 0.0), 0u);
    std::uint16_t index = 0;
    // Indices 0 and 1 are taken, so the new area gets 2, returned through the argument.
    ASSERT_EQ(helper.appendAOI(NVIScene(100, 50, 20, 10, 1.0), index, 2, 0.0), 0u);
    EXPECT_EQ(index, 2);
    NVIScene scene;
    std::int32_t method = 0;
    double weight = 0.0;
    ASSERT_EQ(helper.getAOIBounds(2, scene, method, weight), 0u);
    EXPECT_EQ(scene, NVIScene(100, 50, 20, 10, 1.0));

    // Area 2 lies inside in x and below in y: clipping rewrites it.
    ASSERT_EQ(helper.clipAOIsToScene(NVIScene(90, 0, 40, 55, 1.0)), 0u);
    const double* px = nullptr;
    const double* py = nullptr;
    std::uint32_t count = 0;
    double magnification = 0.0;
    ASSERT_EQ(helper.getAOI(2, px, py, count, magnification, method, weight), 0u);
    EXPECT_EQ(std::vector<double>(px, px + count), (std::vector<double>{10, 29, 10, 29}));
    EXPECT_EQ(std::vector<double>(py, py + count), (std::vector<double>{50, 50, 54, 54}));
    ASSERT_EQ(helper.getAOI(0, px, py, count, magnification, method, weight), 0u);
    // The triangle lies wholly left of the scene. It isn't removed: its three points remain, with
    // every x moved to the left edge.
    EXPECT_EQ(std::vector<double>(px, px + count), (std::vector<double>{0, 0, 0}));
}

} // namespace
} // namespace Norvane
