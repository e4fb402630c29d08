/*
 * Checks how a single metadata record takes in its tag, type, dimensions and values, and what its
 * accessors then report. Records are built from a name or a tag number, and the tests read them
 * back as scalar, vector or array. Bad input is reported by exception, so those cases go through
 * thrownStatus, which turns the exception into a status to compare. Other cases cover deep copies
 * and records that hold no values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVUtilException.h"

using namespace Norvane;

namespace {

// Constructors cannot return a status, so this runs the call and hands back the one carried by the
// exception. NV_SUCCESS means nothing was thrown; an exception of another type passes through and
// fails the test.
NVStatus thrownStatus(const std::function<void()>& f)
{
    try {
        f();
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NV_SUCCESS;
}

TEST(MetadataRecord, ZeroDimensionsMakeAScalar)
{
    const std::uint32_t width = 640;
    // A dimension count of 0 with no list is stored as one dimension of size 1, so the record
    // counts as scalar, vector and array at once.
    NVIMetadataRecord r("IMAGE::WIDTH", NVI_METADATA_UINT32, &width, 0, nullptr);
    EXPECT_EQ(r.getNumDims(), 1u);
    EXPECT_EQ(r.getDims()[0], 1u);
    EXPECT_EQ(r.getNumValues(), 1u);
    EXPECT_TRUE(r.isScalar());
    EXPECT_TRUE(r.isVector());
    EXPECT_TRUE(r.isArray());
    ASSERT_NE(r.getScalarData(), nullptr);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(r.getScalarData()), 640u);
    EXPECT_EQ(r.getDataSize(), 4u);
}

TEST(MetadataRecord, ShapesAndTheirAccessors)
{
    const std::uint16_t one = 7;
    // One dimension of length 1 also reads as a scalar; the three-element vector below gives null
    // instead.
    NVIMetadataRecord vectorOfOne("TEST::TestVector", NVI_METADATA_UINT16, &one, 1u);
    ASSERT_NE(vectorOfOne.getScalarData(), nullptr);
    EXPECT_EQ(*static_cast<const std::uint16_t*>(vectorOfOne.getScalarData()), 7);

    const double three[] = {1.5, -2.0, 3.25};
    NVIMetadataRecord vec("TEST::TestVector", NVI_METADATA_FLOAT64, three, 3u);
    EXPECT_EQ(vec.getScalarData(), nullptr);
    std::uint32_t count = 0;
    const auto* data = static_cast<const double*>(vec.getVectorData(count));
    // ASSERT ends the test here, so data[2] is not read through a null pointer.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(data[2], 3.25);

    const std::uint8_t lut[6] = {1, 2, 3, 4, 5, 6};
    // 3 x 2 gives 6 values. Two dimensions rule out the vector view, and only getArrayData hands
    // the values out.
    const std::uint32_t dims[] = {3, 2};
    NVIMetadataRecord array("IMAGE::INPUT_LUT", NVI_METADATA_UINT8, lut, 2, dims);
    EXPECT_FALSE(array.isVector());
    EXPECT_TRUE(array.isArray());
    count = 99;
    EXPECT_EQ(array.getVectorData(count), nullptr);
    EXPECT_EQ(count, 99u);  // untouched
    std::uint32_t numDims = 0;
    const std::uint32_t* gotDims = nullptr;
    const auto* values = static_cast<const std::uint8_t*>(array.getArrayData(numDims, gotDims));
    EXPECT_EQ(numDims, 2u);
    EXPECT_EQ(gotDims[0], 3u);
    EXPECT_EQ(gotDims[1], 2u);
    EXPECT_EQ(0, std::memcmp(values, lut, 6));
    EXPECT_EQ(array.getNumValues(), 6u);
}

TEST(MetadataRecord, AsciiCopiesAreDeep)
{
    std::string texts[] = {"alpha", "", "gamma"};
    const char* refs[] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str()};
    auto original = std::make_unique<NVIMetadataRecord>("USER::KEYWORDS", NVI_METADATA_ASCII, refs, 3u);
    texts[0][0] = 'X';  // the record copied the caller's strings
    NVIMetadataRecord copy(*original);
    std::uint32_t count = 0;
    auto* a = static_cast<const char* const*>(original->getVectorData(count));
    auto* b = static_cast<const char* const*>(copy.getVectorData(count));
    ASSERT_EQ(count, 3u);
    for (int i = 0; i < 3; ++i) {
        // Different addresses with equal text show that the copy has its own strings and not just
        // its own list of pointers.
        EXPECT_NE(a[i], b[i]);
        EXPECT_STREQ(a[i], b[i]);
    }
    EXPECT_STREQ(b[0], "alpha");
    // The two sizes measure different things. getDataSize counts the three pointers, while
    // getClassicSize counts the text with terminators, so "alpha" adds 6, and then 4, the name
    // length and 9.
    EXPECT_EQ(copy.getDataSize(), 3 * sizeof(const char*));
    EXPECT_EQ(copy.getClassicSize(), 6u + 1u + 6u + 4u + std::strlen("USER::KEYWORDS") + 9u);

    // Destroying the original first proves that the copy does not lean on its memory.
    original.reset();
    EXPECT_STREQ(b[2], "gamma");
}

TEST(MetadataRecord, TagNumbersAndTheirFailures)
{
    const std::int32_t v = -5;
    NVIMetadataRecord r(113, NVI_METADATA_SINT32, &v);
    EXPECT_STREQ(r.getTagName(), "IMAGE::WIDTH");
    EXPECT_EQ(r.getClassicSize(), 4u + 4u + 12u + 9u);

    // setData replaces the tag along with the value, so the same record changes from tag 113 to
    // tag 137.
    r.setData(137, NVI_METADATA_SINT32, &v, 0, nullptr);
    EXPECT_STREQ(r.getTagName(), "IMAGE::WKT");

    // A number without a row has no name to give the record.
    EXPECT_EQ(thrownStatus([&] { NVIMetadataRecord bad(136, NVI_METADATA_SINT32, &v); }), 50503u);
    EXPECT_EQ(thrownStatus([&] { r.setData(136, NVI_METADATA_SINT32, &v, 0, nullptr); }), 50503u);
    EXPECT_STREQ(r.getTagName(), "IMAGE::WKT");  // unchanged after the refusal
}

TEST(MetadataRecord, RefusesDimensionsBeyondA32BitCountAndNullInputs)
{
    const std::uint8_t byte = 1;
    // 65536 x 65537 wraps to 65536 in 32 bits; the record must not copy that
    // many bytes from a one-byte value.
    const std::uint32_t dims[] = {65536, 65537};
    EXPECT_EQ(thrownStatus([&] { NVIMetadataRecord r("TEST::TestArray", NVI_METADATA_UINT8, &byte, 2, dims); }),
              NV_OUT_OF_MEMORY);
    EXPECT_EQ(thrownStatus([&] { NVIMetadataRecord r(nullptr, NVI_METADATA_UINT8, &byte); }), NV_BAD_PARAMETER);
    // Null data is refused because two values are asked for; a record with a zero dimension
    // accepts it.
    EXPECT_EQ(thrownStatus([&] { NVIMetadataRecord r("A", NVI_METADATA_UINT8, nullptr, 2u); }), NV_BAD_PARAMETER);
    // Each string in the list is checked too, not just the list pointer, since a null entry has no
    // text to copy.
    const char* withNull[] = {"a", nullptr};
    EXPECT_EQ(thrownStatus([&] { NVIMetadataRecord r("A", NVI_METADATA_ASCII, withNull, 2u); }),
              NV_BAD_PARAMETER);
}

TEST(MetadataRecord, EmptyAndTypelessRecordsHoldNoValues)
{
    const std::uint32_t zero = 0;
    // A dimension of 0 means there is nothing to read, so null data is allowed. The record stays
    // one-dimensional but is not a scalar, which needs exactly one value.
    NVIMetadataRecord empty("TEST::TestVector", NVI_METADATA_FLOAT32, nullptr, 1, &zero);
    EXPECT_EQ(empty.getNumValues(), 0u);
    EXPECT_EQ(empty.getDataSize(), 0u);
    EXPECT_FALSE(empty.isScalar());

    const std::uint32_t value = 3;
    // Type code 7 has a value size of 0, so no bytes are kept and getScalarData gives null even
    // though a value was passed. The code itself is kept and survives copying.
    NVIMetadataRecord typeless("TEST::TestScalar", 7, &value);
    EXPECT_EQ(typeless.getDataSize(), 0u);
    EXPECT_EQ(typeless.getScalarData(), nullptr);
    NVIMetadataRecord copy(typeless);
    EXPECT_EQ(copy.getDataType(), 7);
}

} // namespace
