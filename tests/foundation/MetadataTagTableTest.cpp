/*
 * Checks the fixed table that ties tag numbers to names and descriptions, and the lookup functions
 * built around it. Sample rows are run through the lookups in both directions by parameterized
 * tests, one reported case per row. Further tests cover keys without a row, the sorting of names
 * into groups by prefix, and the names and sizes of value types. The expected values are written
 * out here, so a deliberate change to a sampled row must be made here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "foundation/MetadataTagTable.h"
#include "foundation/NVIMetadataValueType.h"

using namespace Norvane;

namespace {

TEST(MetadataTagTable, HasEveryRowInOrder)
{
    // ASSERT stops the test on a wrong size before the fixed indexes up to 98 are read.
    ASSERT_EQ(metadataTagTableSize, 99u);
    EXPECT_EQ(metadataTagTable[0].number, 0);
    EXPECT_STREQ(metadataTagTable[0].name, "(invalid)");
    // A row's index is not its tag number: index 4 holds number 10, and number 1 sits near the end
    // at index 97. Numbers therefore cannot be used to index the table.
    EXPECT_EQ(metadataTagTable[4].number, 10);
    EXPECT_EQ(metadataTagTable[97].number, 1);
    EXPECT_EQ(metadataTagTable[98].number, 10000);
    EXPECT_STREQ(metadataTagTable[98].name, "");
}

// The first field labels the test case and is not table data. GoogleTest needs such labels to be
// unique and made of letters, digits or underscores, which tag names with colons are not.
struct TagRow {
    const char* name;
    std::int32_t number;
    const char* tagName;
    const char* description;
};

// GoogleTest finds this by argument type and prints the label; otherwise it would dump the bytes
// of the struct.
void PrintTo(const TagRow& c, std::ostream* os) { *os << c.name; }

// A sample of the 99 rows, spread over the number ranges. It includes names with a single or
// trailing colon, such as "USGS::QUADRECT:", which must match in full.
constexpr TagRow kTagRows[] = {
    {"invalid", 0, "(invalid)", "(invalid)"},
    {"test_array", 4, "TEST::TestArray", "Test array"},
    {"som", 10, "IMAGE::SOM", "Start of Metadata"},
    {"eom", 11, "IMAGE::EOM", "End of Metadata"},
    {"input_name", 102, "IMAGE::INPUT_NAME", "Original file name"},
    {"width", 113, "IMAGE::WIDTH", "Image width (pixels)"},
    {"height", 114, "IMAGE::HEIGHT", "Image height (pixels)"},
    {"y_rotation_keeps_its_text", 135, "IMAGE::Y_ROTATION", "Geographic x-rotation parameter"},
    {"wkt", 137, "IMAGE::WKT", "Geographic Well-Known Text (WKT) string"},
    {"print_unit", 146, "IMAGE::PRINT_DENSITY_UNIT", "Print density units"},
    {"geo_zone", 204, "GEO::HORIZONTAL_COORDSYSTEMZONE", "Horizontal coordinate system zone"},
    {"usgs_colon", 301, "USGS::QUADRECT:", "QuadRect"},
    {"img_ecc", 410, "IMG::SPHEROID:ECCENTRICITY_SQUARED", "Eccentricity squared value"},
    {"img_zone", 417, "IMG::PROJECTION:ZONE", "Projection zone"},
    {"icc", 500, "ICC::Profile", "ICC profile"},
    {"photoshop", 501, "PShop::ImageResources", "Photoshop resource values"},
    {"user_location", 611, "USER::GEOGRAPHIC_LOCATION", "Geographic location"},
    {"ascii_comment", 700, "ASCII::COMMENT", "Comment"},
    {"gdal", 800, "GDAL::COORDINATE_SYSTEM", "GDAL coordinate system"},
    {"stddev", 903, "IMAGE::STATISTICS:STANDARD_DEVIATION", "Statistical pixel standard deviation"},
};

class TagLookup : public ::testing::TestWithParam<TagRow> {};

// Goes from number to name and back, then fetches the description by each key, so a row that is
// wrong for one lookup shows up against the others.
TEST_P(TagLookup, NumberNameAndDescriptionAgree)
{
    const TagRow& r = GetParam();
    EXPECT_STREQ(getMetadataTagName(r.number), r.tagName);
    EXPECT_EQ(getMetadataTagNumber(r.tagName), r.number);
    EXPECT_STREQ(getMetadataTagDescription(r.tagName), r.description);
    EXPECT_STREQ(getMetadataTagDescriptionByNumber(r.number), r.description);
}

INSTANTIATE_TEST_SUITE_P(Metadata, TagLookup, ::testing::ValuesIn(kTagRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataTagTable, NumbersWithoutRowsAndNamesWithoutRows)
{
    EXPECT_STREQ(getMetadataTagName(1), "");
    EXPECT_STREQ(getMetadataTagName(10000), "");
    // A number without a row gives null, while 1 and 10000 have rows and give an empty name.
    // Callers must tell the two apart.
    EXPECT_EQ(getMetadataTagName(136), nullptr);
    EXPECT_EQ(getMetadataTagName(-1), nullptr);
    EXPECT_EQ(getMetadataTagDescriptionByNumber(136), nullptr);

    // An unknown or null name gives 1 and not an error code, so a result of 1 does not prove that
    // the name was found.
    EXPECT_EQ(getMetadataTagNumber("IMAGE::NOT_A_TAG"), 1);
    EXPECT_EQ(getMetadataTagNumber(""), 1);  // the empty name's first row is number 1
    EXPECT_EQ(getMetadataTagNumber(nullptr), 1);
    EXPECT_EQ(getMetadataTagNumber("image::width"), 1);  // byte for byte

    // Description lookup reports a miss as null, with no fallback row as in the number lookup.
    EXPECT_EQ(getMetadataTagDescription(""), nullptr);
    EXPECT_EQ(getMetadataTagDescription("IMAGE::NOT_A_TAG"), nullptr);
    EXPECT_STREQ(getMetadataTagDescription("IMAGE::INPUT_COMPRESSION_FORMAT"), "Input compression format");
}

struct GroupRow {
    const char* name;
    const char* tagName;
    std::int32_t group;
};

void PrintTo(const GroupRow& c, std::ostream* os) { *os << c.name; }

// Several prefixes can share a group: GEO and GEOTIFF_NUM both give 3, and GDAL, ASCII, ICC and
// PShop all give 8. Unrecognized prefixes fall to 9, including "image::", because case counts.
constexpr GroupRow kGroupRows[] = {
    {"test", "TEST::TestScalar", 1},
    {"image", "IMAGE::WIDTH", 2},
    {"geo", "GEO::HORIZONTAL_DATUM", 3},
    {"geotiff_keys", "GEOTIFF_NUM::1024", 3},
    {"usgs", "USGS::QUADRECT:", 4},
    {"user", "USER::CREDIT", 5},
    {"imagine", "IMG::BYTE_ORDER", 6},
    {"nitf", "NITF::IID1", 7},
    {"gdal", "GDAL::COORDINATE_SYSTEM", 8},
    {"ascii", "ASCII::COMMENT", 8},
    {"icc", "ICC::Profile", 8},
    {"photoshop", "PShop::ImageResources", 8},
    {"other_prefix", "EXIF::Make", 9},
    {"lower_case_prefix", "image::WIDTH", 9},
    {"empty", "", 9},
};

class TagGroup : public ::testing::TestWithParam<GroupRow> {};

TEST_P(TagGroup, ClassifiesByPrefix)
{
    EXPECT_EQ(getMetadataTagGroup(GetParam().tagName), GetParam().group);
}

INSTANTIATE_TEST_SUITE_P(Metadata, TagGroup, ::testing::ValuesIn(kGroupRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataTagTable, GroupAndTypeNames)
{
    EXPECT_STREQ(getMetadataTagGroupName(0), "(invalid)");
    EXPECT_STREQ(getMetadataTagGroupName(3), "GeoTIFF");
    EXPECT_STREQ(getMetadataTagGroupName(6), "Imagine");
    EXPECT_STREQ(getMetadataTagGroupName(9), "(unknown)");
    // Group numbers run from 0 to 9, so 10 and -1 test just outside each end. Group 9 is a real
    // group with a name, unlike these.
    EXPECT_EQ(getMetadataTagGroupName(10), nullptr);
    EXPECT_EQ(getMetadataTagGroupName(-1), nullptr);

    EXPECT_STREQ(getMetadataDataTypeName(1), "UINT8");
    EXPECT_STREQ(getMetadataDataTypeName(4), "SINT16");
    EXPECT_STREQ(getMetadataDataTypeName(9), "FLOAT32");
    EXPECT_STREQ(getMetadataDataTypeName(10), "FLOAT64");
    EXPECT_STREQ(getMetadataDataTypeName(11), "ASCII");
    // Codes without a type name must also have size 0, which is why a record of type 7 stores no
    // bytes. The code is streamed into the message because every pass fails on the same line.
    for (std::int32_t code : {0, 7, 8, 12, -1}) {
        EXPECT_EQ(getMetadataDataTypeName(code), nullptr) << code;
        EXPECT_EQ(metadataValueSize(code), 0u) << code;
    }
}

} // namespace
