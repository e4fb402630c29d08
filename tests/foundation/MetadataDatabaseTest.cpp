/*
 * Checks a container of named records: adding, finding, removing, merging, sorting and copying
 * them. Each test builds its own databases, so no state passes between tests. Contents are read
 * back through names, which shows the order, or valueOf, which shows one value. Status 50504 is
 * expected when an added name is already present, and 50503 when a lookup or removal finds
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVUtilException.h"

using namespace Norvane;

namespace {

// The pointer refers to a parameter that dies on return, so these tests rely on the record keeping
// its own copy of the four bytes.
NVIMetadataRecord u32(const char* name, std::uint32_t value)
{
    return NVIMetadataRecord(name, NVI_METADATA_UINT32, &value);
}

// Walks the indexes upward, so the result shows stored order, which a lookup by name cannot. The
// names are copied into strings and stay valid after the database changes.
std::vector<std::string> names(const NVIMetadataDatabase& db)
{
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < db.getRecordCount(); ++i) {
        const NVIMetadataRecord* r = nullptr;
        EXPECT_EQ(db.getRecordByIndex(i, r), NV_SUCCESS);
        out.emplace_back(r->getTagName());
    }
    return out;
}

std::uint32_t valueOf(const NVIMetadataDatabase& db, const char* name)
{
    const NVIMetadataRecord* r = nullptr;
    EXPECT_EQ(db.getRecordByName(name, r), NV_SUCCESS);
    // A missing record yields 0 after the check above has already failed the test. The cast fits
    // only NVI_METADATA_UINT32 records, such as those from u32.
    return r ? *static_cast<const std::uint32_t*>(r->getScalarData()) : 0;
}

TEST(MetadataDatabase, DuplicatesAreRefusedAndCaseMatters)
{
    NVIMetadataDatabase db;
    EXPECT_EQ(db.addRecord(u32("IMAGE::WIDTH", 640)), NV_SUCCESS);
    EXPECT_EQ(db.addRecord(u32("IMAGE::WIDTH", 800)), 50504u);
    EXPECT_EQ(db.getRecordCount(), 1u);
    // The refused add must leave the first value, 640, in place.
    EXPECT_EQ(valueOf(db, "IMAGE::WIDTH"), 640u);

    EXPECT_EQ(db.addRecord(u32("image::width", 1)), NV_SUCCESS);
    EXPECT_EQ(db.getRecordCount(), 2u);
    EXPECT_EQ(valueOf(db, "image::width"), 1u);
}

TEST(MetadataDatabase, LookupsByNameTagAndIndex)
{
    NVIMetadataDatabase db;
    const NVIMetadataRecord* r = reinterpret_cast<const NVIMetadataRecord*>(&db);  // must be cleared
    EXPECT_EQ(db.getRecordByTag(113, r), 50503u);
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(db.hasRecordByName(nullptr));
    EXPECT_FALSE(db.hasRecordByTag(113));

    ASSERT_EQ(db.addRecord(u32("IMAGE::WIDTH", 640)), NV_SUCCESS);
    // The record was added by name, yet it is found by number, because 113 is the tag number of
    // IMAGE::WIDTH.
    EXPECT_TRUE(db.hasRecordByTag(113));
    EXPECT_TRUE(db.hasRecordByName("IMAGE::WIDTH"));
    EXPECT_FALSE(db.hasRecordByName("IMAGE::WIDTH "));
    EXPECT_EQ(db.getRecordByTag(113, r), NV_SUCCESS);
    EXPECT_STREQ(r->getTagName(), "IMAGE::WIDTH");
    EXPECT_EQ(db.getRecordByTag(136, r), 50503u);  // no name for 136
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(db.getRecordByIndex(1, r), 50503u);
    EXPECT_EQ(db.removeRecordByTag(114), 50503u);
    EXPECT_EQ(db.removeRecordByName(nullptr), 50503u);
}

TEST(MetadataDatabase, RemovalKeepsOrderAndReplacementMovesToTheEnd)
{
    NVIMetadataDatabase db;
    for (const char* n : {"A", "B", "C"}) {
        ASSERT_EQ(db.addRecord(u32(n, 0)), NV_SUCCESS);
    }
    EXPECT_EQ(db.removeRecordByName("B"), NV_SUCCESS);
    EXPECT_EQ(names(db), (std::vector<std::string>{"A", "C"}));
    const NVIMetadataRecord* r = nullptr;
    // Removal closes the gap: C moves from index 2 to index 1, so index 2 no longer exists.
    EXPECT_EQ(db.getRecordByIndex(2, r), 50503u);

    // Replacing a value: remove, then add.
    EXPECT_EQ(db.removeRecordByName("A"), NV_SUCCESS);
    EXPECT_EQ(db.addRecord(u32("A", 9)), NV_SUCCESS);
    EXPECT_EQ(names(db), (std::vector<std::string>{"C", "A"}));

    EXPECT_EQ(db.removeAllRecords(), NV_SUCCESS);
    EXPECT_EQ(db.getRecordCount(), 0u);
}

TEST(MetadataDatabase, AddRecordsIsAllOrNothingOnDuplicates)
{
    NVIMetadataDatabase target;
    ASSERT_EQ(target.addRecord(u32("IMAGE::HEIGHT", 1)), NV_SUCCESS);

    NVIMetadataDatabase source;
    ASSERT_EQ(source.addRecord(u32("IMAGE::WIDTH", 2)), NV_SUCCESS);
    ASSERT_EQ(source.addRecord(u32("IMAGE::HEIGHT", 3)), NV_SUCCESS);
    // IMAGE::WIDTH is new to the target and comes before the clash in the source. Adding records
    // one at a time until the first failure would leave it behind, which the name list would show.
    EXPECT_EQ(target.addRecords(source), 50504u);
    EXPECT_EQ(names(target), (std::vector<std::string>{"IMAGE::HEIGHT"}));

    NVIMetadataDatabase other;
    ASSERT_EQ(other.addRecord(u32("X", 4)), NV_SUCCESS);
    ASSERT_EQ(other.addRecord(u32("Y", 5)), NV_SUCCESS);
    EXPECT_EQ(target.addRecords(other), NV_SUCCESS);
    EXPECT_EQ(names(target), (std::vector<std::string>{"IMAGE::HEIGHT", "X", "Y"}));
    EXPECT_EQ(target.addRecords(target), 50504u);
}

TEST(MetadataDatabase, SortsByUnsignedBytes)
{
    NVIMetadataDatabase db;
    // Byte order decides each place: ':' (0x3A) comes before 'X' (0x58), so IMAGE::WIDTH precedes
    // IMAGEX, and capitals precede small letters. Byte 0xC3 sorts last as 195; compared as a
    // signed char it would be -61 and come first.
    for (const char* n : {"IMAGE::WIDTH", "image::a", "\xC3\xA9", "IMAGE::HEIGHT", "GEO::HORIZONTAL_DATUM",
                          "IMAGEX", "IMAGE::A"}) {
        ASSERT_EQ(db.addRecord(u32(n, 0)), NV_SUCCESS);
    }
    db.sortRecords();
    EXPECT_EQ(names(db), (std::vector<std::string>{"GEO::HORIZONTAL_DATUM", "IMAGE::A", "IMAGE::HEIGHT",
                                                   "IMAGE::WIDTH", "IMAGEX", "image::a", "\xC3\xA9"}));
}

TEST(MetadataDatabase, CopiesAreIndependent)
{
    NVIMetadataDatabase source;
    ASSERT_EQ(source.addRecord(u32("IMAGE::WIDTH", 640)), NV_SUCCESS);
    ASSERT_EQ(source.addRecord(u32("IMAGE::HEIGHT", 480)), NV_SUCCESS);
    NVIMetadataDatabase copy(source);
    EXPECT_EQ(names(copy), names(source));
    EXPECT_EQ(copy.removeRecordByTag(113), NV_SUCCESS);
    EXPECT_EQ(valueOf(source, "IMAGE::WIDTH"), 640u);
    // Each record counts its value bytes, 4, the name length and 9, here 29 + 30 = 59. The total
    // also shows that the source still has both records after the copy lost one.
    EXPECT_EQ(source.getClassicSize(), (4u + 4 + 12 + 9) + (4u + 4 + 13 + 9));
}

} // namespace
