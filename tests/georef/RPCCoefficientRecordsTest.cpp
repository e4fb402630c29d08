/*
 * Checks how an RPC model travels from a GDAL name=value list into "RPC::" metadata records and
 * from there into a GDALRPCInfoV2. Most tests fill the same complete list, write it to an empty
 * database, disturb one or more records, and then look at both the completeness check and the
 * values read. GDAL's parser supplies the expected values for the undisturbed list. The remaining
 * cases cover which of two record names wins, how stored types convert, and what removal takes
 * away.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "georef/RPCCoefficientRecords.h"

using namespace Norvane;

namespace {

// A name=value list as GDAL's "RPC" domain holds it.
class RPCList {
public:
    ~RPCList() { CSLDestroy(m_list); }
    RPCList& set(const char* key, const std::string& value) {
        // CSLSetNameValue replaces the value of a key already present and may return a reallocated
        // list, so its result has to be stored back. The replacing lets a test override one entry
        // of a complete set without changing the number of entries.
        m_list = CSLSetNameValue(m_list, key, value.c_str());
        return *this;
    }
    char** get() const { return m_list; }

private:
    char** m_list = nullptr;
};

std::string numbers(int count, double first, double step, const char* separator = " ") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += separator;
        text += std::to_string(first + step * i);
    }
    return text;
}

// A complete set in GDAL's form, with the kind of values satellite
// products carry (exponent notation, commas between coefficients).
void fillCompleteSet(RPCList& list) {
    // Ten offsets and scales, four coefficient lists and four limits make 18 entries, the number
    // the record counts below rely on. Each denominator is a leading 1 followed by 19 generated
    // values, which gives the 20 coefficients a list must have.
    list.set("LINE_OFF", "2.5e3")
        .set("SAMP_OFF", "3000.5")
        .set("LAT_OFF", "45.25")
        .set("LONG_OFF", "7.5")
        .set("HEIGHT_OFF", "250")
        .set("LINE_SCALE", "2500")
        .set("SAMP_SCALE", "3000")
        .set("LAT_SCALE", "0.125")
        .set("LONG_SCALE", "0.25")
        .set("HEIGHT_SCALE", "500")
        .set("LINE_NUM_COEFF", numbers(20, 0.001, 0.01))
        .set("LINE_DEN_COEFF", "1 " + numbers(19, 1e-5, 1e-6))
        .set("SAMP_NUM_COEFF", numbers(20, -0.5, 0.05, ","))
        .set("SAMP_DEN_COEFF", "1 " + numbers(19, 2e-5, -1e-6))
        .set("MIN_LONG", "7.25")
        .set("MIN_LAT", "45.0")
        .set("MAX_LONG", "7.75")
        .set("MAX_LAT", "45.5");
}

// Views both structures as plain arrays of doubles: 10 offsets and scales, 4 x 20 coefficients and
// 4 limits make 94. The two error fields come after those, so a caller has to compare them itself.
void expectSameInfo(const GDALRPCInfoV2& expected, const GDALRPCInfoV2& actual) {
    const auto* e = reinterpret_cast<const double*>(&expected);
    const auto* a = reinterpret_cast<const double*>(&actual);
    for (int i = 0; i < 94; ++i)
        EXPECT_DOUBLE_EQ(e[i], a[i]) << "field " << i;
}

} // namespace

// GDAL's own parser of the same list is the oracle for the whole record.
TEST(RPCCoefficientRecords, CompleteGDALSetGathersAsGDALReadsIt)
{
    RPCList list;
    fillCompleteSet(list);
    NVIMetadataDatabase database;
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(database, list.get()), 0u);
    EXPECT_TRUE(hasRPCCoefficients(database));
    // One record for each list entry and nothing besides.
    EXPECT_EQ(database.getRecordCount(), 18u);

    const NVIMetadataRecord* record = nullptr;
    ASSERT_EQ(database.getRecordByName("RPC::SAMP_NUM_COEFF", record), 0u);
    // The text was parsed into numbers on writing; this list is the one separated by commas.
    EXPECT_EQ(record->getDataType(), NVI_METADATA_FLOAT64);
    EXPECT_EQ(record->getNumValues(), 20u);
    ASSERT_EQ(database.getRecordByName("RPC::LINE_OFF", record), 0u);
    // A scalar is stored as a one-dimensional array of length one, not as a record without
    // dimensions.
    EXPECT_EQ(record->getNumDims(), 1u);
    EXPECT_EQ(record->getDims()[0], 1u);

    GDALRPCInfoV2 expected{};
    ASSERT_TRUE(GDALExtractRPCInfoV2(list.get(), &expected));
    GDALRPCInfoV2 actual{};
    readRPCInfo(database, actual);
    expectSameInfo(expected, actual);
    // The list says "2.5e3", so this pins the exponent notation independently of GDAL's parser.
    EXPECT_EQ(actual.dfLINE_OFF, 2500.0);
    // These two lie beyond the 94 compared fields. The list has neither key, so the reader must
    // agree with what GDAL fills in for absent ones.
    EXPECT_EQ(actual.dfERR_BIAS, expected.dfERR_BIAS);
    EXPECT_EQ(actual.dfERR_RAND, expected.dfERR_RAND);
}

TEST(RPCCoefficientRecords, ItemsOfTheWrongCountStoreNothing)
{
    struct Case {
        const char* key;
        std::string value;
    };
    // A coefficient list must have exactly 20 values and a scalar exactly one, whether the surplus
    // value follows a space or a comma.
    const Case cases[] = {
        {"LINE_NUM_COEFF", numbers(19, 1.0, 1.0)},
        {"LINE_NUM_COEFF", numbers(21, 1.0, 1.0)},
        {"LINE_OFF", "1 2"},
        {"LINE_OFF", "1,2"},
        {"LINE_OFF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        RPCList list;
        fillCompleteSet(list);
        list.set(c.key, c.value);
        NVIMetadataDatabase database;
        // An unusable item is skipped without failing the call. The others are still stored, hence
        // 18 - 1 = 17 records and a set that no longer counts as complete.
        ASSERT_EQ(writeRPCRecordsFromGDALMetadata(database, list.get()), 0u);
        EXPECT_FALSE(database.hasRecordByName(getRPCRecordName(c.key).c_str()));
        EXPECT_FALSE(hasRPCCoefficients(database));
        EXPECT_EQ(database.getRecordCount(), 17u);
    }
}

TEST(RPCCoefficientRecords, WritingReplacesEarlierRecordsAndSkipsErrorKeys)
{
    RPCList list;
    fillCompleteSet(list);
    list.set("ERR_BIAS", "0.5").set("ERR_RAND", "0.25");
    NVIMetadataDatabase database;
    // The earlier record has the same name but holds text, so the numeric value read below proves
    // that the type was replaced along with the content.
    NVIMetadataWriteHelper(database).setStringByName("RPC::LINE_OFF", "old");
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(database, list.get()), 0u);
    double value = 0.0;
    // A null first name leaves only the "RPC::" record to look up.
    EXPECT_TRUE(readRPCScalar(database, nullptr, "RPC::LINE_OFF", value, -1.0));
    EXPECT_EQ(value, 2500.0);
    EXPECT_FALSE(database.hasRecordByName("RPC::ERR_BIAS"));
    EXPECT_FALSE(database.hasRecordByName("RPC::ERR_RAND"));
}

TEST(RPCCoefficientRecords, NITFNameComesFirstAndItsShapeDecides)
{
    NVIMetadataDatabase database;
    NVIMetadataWriteHelper writer(database);
    const double rpcValue = 1.5;
    const double nitfValue = 2.5;
    writer.setFloat64VectorByName("RPC::LINE_OFF", &rpcValue, 1);
    writer.setFloat64VectorByName("NITF::IM001::TRE_RPC00B_LINE_OFF", &nitfValue, 1);
    double value = 0.0;
    // Both records have the shape of a scalar here, so the order of the names alone decides: 2.5
    // and not 1.5.
    EXPECT_TRUE(readRPCScalar(database, "NITF::IM001::TRE_RPC00B_LINE_OFF", "RPC::LINE_OFF", value, 0.0));
    EXPECT_EQ(value, 2.5);

    // A NITF record of two values is not replaced by the RPC one.
    const double pair[2] = {3.0, 4.0};
    writer.setFloat64VectorByName("NITF::IM001::TRE_RPC00B_LINE_OFF", pair, 2);
    EXPECT_EQ(findRPCScalarRecord(database, "NITF::IM001::TRE_RPC00B_LINE_OFF", "RPC::LINE_OFF"), nullptr);
    // A failed read still assigns the default, so value goes from 2.5 to 9.0 instead of keeping
    // its last content.
    EXPECT_FALSE(readRPCScalar(database, "NITF::IM001::TRE_RPC00B_LINE_OFF", "RPC::LINE_OFF", value, 9.0));
    EXPECT_EQ(value, 9.0);
}

TEST(RPCCoefficientRecords, ValueTypesAndDefaults)
{
    RPCList list;
    fillCompleteSet(list);
    NVIMetadataDatabase database;
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(database, list.get()), 0u);
    NVIMetadataWriteHelper writer(database);
    // An ASCII LINE_OFF has the shape, so the set is complete, but it reads as
    // the default.
    database.removeRecordByName("RPC::LINE_OFF");
    const char* text = "2500";
    writer.setStringByName("RPC::LINE_OFF", text);
    // Integer records convert exactly.
    const std::int16_t height = -120;
    writer.setSInt16VectorByName("RPC::HEIGHT_OFF", &height, 1);
    // Values above the signed 32-bit maximum show that the conversion to double keeps them
    // unsigned; the last one is 4000000000 - 19 = 3999999981.
    std::uint32_t coefficients[20];
    for (std::uint32_t i = 0; i < 20; ++i)
        coefficients[i] = 4000000000u - i;
    writer.setUInt32VectorByName("RPC::SAMP_DEN_COEFF", coefficients, 20);
    // Without limits the record keeps the whole globe.
    for (const char* key : {"MIN_LONG", "MIN_LAT", "MAX_LONG", "MAX_LAT"})
        database.removeRecordByName(getRPCRecordName(key).c_str());

    EXPECT_TRUE(hasRPCCoefficients(database));
    GDALRPCInfoV2 info{};
    readRPCInfo(database, info);
    EXPECT_EQ(info.dfLINE_OFF, 0.0);
    EXPECT_EQ(info.dfHEIGHT_OFF, -120.0);
    EXPECT_EQ(info.adfSAMP_DEN_COEFF[0], 4000000000.0);
    EXPECT_EQ(info.adfSAMP_DEN_COEFF[19], 3999999981.0);
    EXPECT_EQ(info.dfMIN_LONG, -180.0);
    EXPECT_EQ(info.dfMIN_LAT, -90.0);
    EXPECT_EQ(info.dfMAX_LONG, 180.0);
    EXPECT_EQ(info.dfMAX_LAT, 90.0);

    // A missing coefficient list leaves the set incomplete and zeros.
    database.removeRecordByName("RPC::SAMP_DEN_COEFF");
    EXPECT_FALSE(hasRPCCoefficients(database));
    // info still holds the coefficients of the previous read, so the zeros show that the reader
    // resets a list it cannot find.
    readRPCInfo(database, info);
    for (double v : info.adfSAMP_DEN_COEFF)
        EXPECT_EQ(v, 0.0);
}

TEST(RPCCoefficientRecords, RemovalTakesEveryNameAndLeavesOthers)
{
    RPCList list;
    fillCompleteSet(list);
    NVIMetadataDatabase database;
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(database, list.get()), 0u);
    NVIMetadataWriteHelper writer(database);
    const double one = 1.0;
    for (const char* key : {"LINE_OFF", "ERR_BIAS", "ERR_RAND", "SUCCESS", "MAX_LAT"})
        writer.setFloat64VectorByName(getNITFRPCRecordName(key).c_str(), &one, 1);
    // Writing from a GDAL list skips this key, yet removal has to cover it in case something else
    // stored it.
    writer.setFloat64VectorByName("RPC::ERR_BIAS", &one, 1);
    writer.setStringByName("NITF::IM001::TRE_RPC00B", "whole extension");
    writer.setStringByName("IMAGE::COMMENT", "kept");

    removeRPCRecords(database);
    EXPECT_FALSE(hasRPCCoefficients(database));
    ASSERT_EQ(database.getRecordCount(), 1u);
    EXPECT_TRUE(database.hasRecordByName("IMAGE::COMMENT"));
    // Removing from a database that has no RPC records left changes nothing.
    removeRPCRecords(database);
    EXPECT_EQ(database.getRecordCount(), 1u);
}
