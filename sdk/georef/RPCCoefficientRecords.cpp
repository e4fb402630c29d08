/*
 * RPC coefficients move between GDAL's structures and metadata records here. Writing takes a
 * name=value list and stores records under the RPC names, while reading looks under the NITF name
 * first, so an existing NITF record hides a value just written for the same key. The kRPCKeys
 * table drives both the filling of GDALRPCInfoV2 and the removal, with each key's position serving
 * as an index into the doubles of that structure. Callers who want written values to take effect
 * over NITF records must remove those records first.
 */
#include "georef/RPCCoefficientRecords.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

// The positions must cover 0 to 93 without gaps, because readRPCInfo fills an uninitialised array
// through them: ten scalars, four lists of 20 starting at 10, 30, 50 and 70, then four limits. The
// scales default to 1 because normalising a coordinate divides by them, and the limits default to
// the whole globe.
const RPCKeyInfo kRPCKeys[18] = {
    {"LINE_OFF", 0, 1, 0.0},        {"SAMP_OFF", 1, 1, 0.0},        {"LAT_OFF", 2, 1, 0.0},
    {"LONG_OFF", 3, 1, 0.0},        {"HEIGHT_OFF", 4, 1, 0.0},      {"LINE_SCALE", 5, 1, 1.0},
    {"SAMP_SCALE", 6, 1, 1.0},      {"LAT_SCALE", 7, 1, 1.0},       {"LONG_SCALE", 8, 1, 1.0},
    {"HEIGHT_SCALE", 9, 1, 1.0},    {"LINE_NUM_COEFF", 10, 20, 0.0}, {"LINE_DEN_COEFF", 30, 20, 0.0},
    {"SAMP_NUM_COEFF", 50, 20, 0.0}, {"SAMP_DEN_COEFF", 70, 20, 0.0}, {"MIN_LONG", 90, 1, -180.0},
    {"MIN_LAT", 91, 1, -90.0},      {"MAX_LONG", 92, 1, 180.0},     {"MAX_LAT", 93, 1, 90.0},
};

namespace {

// Together the two checks below allow the structure to be filled as a flat array. With 8-byte
// doubles it must take 768 bytes and dfMAX_LAT must start at byte 744; a GDAL whose layout differs
// in this fails to compile.
constexpr std::size_t kRPCInfoDoubles = 94;
static_assert(sizeof(GDALRPCInfoV2) == (kRPCInfoDoubles + 2) * sizeof(double),
              "GDAL's RPC record is expected to be 94 doubles plus two error fields");
static_assert(offsetof(GDALRPCInfoV2, dfMAX_LAT) == (kRPCInfoDoubles - 1) * sizeof(double),
              "the coefficient fields of GDAL's RPC record come first, in table order");

// The keys that exist only to be removed.
const char* const kRemovedOnlyKeys[] = {"ERR_BIAS", "ERR_RAND", "SUCCESS"};

// Order in which GDAL's "RPC" domain is taken over.
const char* const kGDALScalarKeys[] = {"LINE_OFF",   "LINE_SCALE",   "SAMP_OFF", "SAMP_SCALE", "HEIGHT_OFF",
                                       "HEIGHT_SCALE", "LAT_OFF",    "LAT_SCALE", "LONG_OFF",  "LONG_SCALE"};
// Shared by the takeover and the completeness test; each of these keys holds 20 values.
const char* const kCoefficientKeys[] = {"LINE_NUM_COEFF", "LINE_DEN_COEFF", "SAMP_NUM_COEFF", "SAMP_DEN_COEFF"};
// Taken over when GDAL supplies them, but not demanded by hasRPCCoefficients.
const char* const kLimitKeys[] = {"MIN_LONG", "MIN_LAT", "MAX_LONG", "MAX_LAT"};

// The completeness test's order.
const char* const kRequiredScalarKeys[] = {"LINE_OFF", "LINE_SCALE", "SAMP_OFF",  "SAMP_SCALE", "LAT_OFF",
                                           "LAT_SCALE", "LONG_OFF",  "LONG_SCALE", "HEIGHT_OFF", "HEIGHT_SCALE"};

const NVIMetadataRecord* findRecordOfLength(const NVIMetadataDatabase& database, const char* nitfName,
                                            const char* rpcName, std::uint32_t length) {
    const NVIMetadataRecord* record = nullptr;
    // A null name skips its lookup, so a caller can search under one name only. Past this test one
    // of the lookups has succeeded, and the record can be used.
    if ((!nitfName || database.getRecordByName(nitfName, record) != NV_SUCCESS) &&
        (!rpcName || database.getRecordByName(rpcName, record) != NV_SUCCESS))
        return nullptr;
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    record->getArrayData(numDims, dims);
    return numDims == 1 && dims && dims[0] == length ? record : nullptr;
}

// Value i of a numeric record as double; false for any other value type.
bool recordValueAsDouble(const NVIMetadataRecord& record, std::uint32_t i, double& value) {
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    const void* data = record.getArrayData(numDims, dims);
    if (!data || record.getNumValues() <= i)
        return false;
    // The type of the argument selects how the bytes are read; its value is overwritten. Value 3
    // of a SINT16 record is the two bytes at offset 6. Copying with memcpy avoids any demand on
    // the alignment of the record's data.
    const auto at = [&](auto sample) {
        std::memcpy(&sample, static_cast<const unsigned char*>(data) + std::size_t(i) * sizeof sample, sizeof sample);
        value = static_cast<double>(sample);
        return true;
    };
    switch (record.getDataType()) {
    case NVI_METADATA_UINT8: return at(std::uint8_t());
    case NVI_METADATA_SINT8: return at(std::int8_t());
    case NVI_METADATA_UINT16: return at(std::uint16_t());
    case NVI_METADATA_SINT16: return at(std::int16_t());
    case NVI_METADATA_UINT32: return at(std::uint32_t());
    case NVI_METADATA_SINT32: return at(std::int32_t());
    case NVI_METADATA_FLOAT32: return at(float());
    case NVI_METADATA_FLOAT64: return at(double());
    default: return false;
    }
}

// Stores the item's numbers under the RPC name when there are exactly
// `count` of them.
NVStatus takeOverItem(NVIMetadataWriteHelper& writer, CSLConstList metadata, const char* key, int count) {
    const char* text = CSLFetchNameValue(metadata, key);
    if (!text)
        return NV_SUCCESS;
    // Splits at spaces and commas, without special treatment of quotes and without empty tokens,
    // so "1, 2,,3" gives three. The deleter frees the list on each way out.
    std::unique_ptr<char*, decltype(&CSLDestroy)> tokens(CSLTokenizeStringComplex(text, " ,", FALSE, FALSE),
                                                          &CSLDestroy);
    // A wrong count is reported as success so that the remaining keys are still taken over. "15.0
    // pixels" has two tokens and so stores nothing for a scalar.
    if (CSLCount(tokens.get()) != count)
        return NV_SUCCESS;
    // Sized for the longest item; count must not exceed 20.
    double values[20];
    // CPLAtofM does not depend on the process locale, so a decimal point is understood even where
    // the locale uses a comma.
    for (int i = 0; i < count; ++i)
        values[i] = CPLAtofM(tokens.get()[i]);
    return writer.setFloat64VectorByName(getRPCRecordName(key).c_str(), values, static_cast<std::uint32_t>(count));
}

} // namespace

std::string getRPCRecordName(const char* key) { return std::string(kRPCRecordPrefix) + key; }

std::string getNITFRPCRecordName(const char* key) { return std::string(kNITFRPCRecordPrefix) + key; }

const NVIMetadataRecord* findRPCScalarRecord(const NVIMetadataDatabase& database, const char* nitfName,
                                             const char* rpcName) {
    return findRecordOfLength(database, nitfName, rpcName, 1);
}

const NVIMetadataRecord* findRPCCoefficientRecord(const NVIMetadataDatabase& database, const char* nitfName,
                                                  const char* rpcName) {
    return findRecordOfLength(database, nitfName, rpcName, 20);
}

bool readRPCScalar(const NVIMetadataDatabase& database, const char* nitfName, const char* rpcName, double& value,
                   double defaultValue) {
    value = defaultValue;
    const NVIMetadataRecord* record = findRPCScalarRecord(database, nitfName, rpcName);
    // Read into a local first, so that value keeps the default when the record has an unsuitable
    // type.
    double read = 0.0;
    if (!record || !recordValueAsDouble(*record, 0, read))
        return false;
    value = read;
    return true;
}

bool readRPCCoefficients(const NVIMetadataDatabase& database, const char* nitfName, const char* rpcName,
                         double values[20], double defaultValue) {
    for (int i = 0; i < 20; ++i)
        values[i] = defaultValue;
    const NVIMetadataRecord* record = findRPCCoefficientRecord(database, nitfName, rpcName);
    if (!record)
        return false;
    // The list is taken whole or not at all: values holds 20 defaults until each entry has been
    // converted, and never a mixture.
    double read[20];
    for (std::uint32_t i = 0; i < 20; ++i) {
        if (!recordValueAsDouble(*record, i, read[i]))
            return false;
    }
    std::memcpy(values, read, sizeof read);
    return true;
}

bool hasRPCCoefficients(const NVIMetadataDatabase& database) {
    for (const char* key : kRequiredScalarKeys) {
        // Each key is looked up by itself, so a set made up partly of NITF records and partly of
        // RPC records also counts as complete.
        if (!findRPCScalarRecord(database, getNITFRPCRecordName(key).c_str(), getRPCRecordName(key).c_str()))
            return false;
    }
    for (const char* key : kCoefficientKeys) {
        if (!findRPCCoefficientRecord(database, getNITFRPCRecordName(key).c_str(), getRPCRecordName(key).c_str()))
            return false;
    }
    return true;
}

NVStatus writeRPCRecordsFromGDALMetadata(NVIMetadataDatabase& database, CSLConstList rpcMetadata) {
    if (!rpcMetadata)
        return NV_SUCCESS;
    NVIMetadataWriteHelper writer(database);
    // A failing item ends the takeover, and records stored before it remain. The handler turns
    // exceptions, such as a failed allocation while a record name is built, into a status.
    try {
        for (const char* key : kGDALScalarKeys) {
            if (const NVStatus status = takeOverItem(writer, rpcMetadata, key, 1))
                return status;
        }
        for (const char* key : kCoefficientKeys) {
            if (const NVStatus status = takeOverItem(writer, rpcMetadata, key, 20))
                return status;
        }
        for (const char* key : kLimitKeys) {
            if (const NVStatus status = takeOverItem(writer, rpcMetadata, key, 1))
                return status;
        }
    } catch (...) {
        return statusFromException();
    }
    return NV_SUCCESS;
}

void readRPCInfo(const NVIMetadataDatabase& database, GDALRPCInfoV2& info) {
    // The first 94 doubles of the record are the table's positions in order.
    double fields[kRPCInfoDoubles];
    for (const RPCKeyInfo& key : kRPCKeys) {
        const std::string nitf = getNITFRPCRecordName(key.key);
        const std::string rpc = getRPCRecordName(key.key);
        // The results are ignored, as an absent record simply leaves its default. LINE_NUM_COEFF,
        // at position 10 with 20 values, fills fields[10] to fields[29].
        if (key.count == 1)
            readRPCScalar(database, nitf.c_str(), rpc.c_str(), fields[key.position], key.defaultValue);
        else
            readRPCCoefficients(database, nitf.c_str(), rpc.c_str(), &fields[key.position], key.defaultValue);
    }
    std::memcpy(&info, fields, sizeof fields);
    info.dfERR_BIAS = -1.0;
    info.dfERR_RAND = -1.0;
}

// The statuses are dropped, so one failed removal does not keep the later names from being tried.
void removeRPCRecords(NVIMetadataDatabase& database) {
    // The extension record is not formed from a key, so the loops below would miss it.
    database.removeRecordByName(kNITFRPCExtensionRecord);
    for (const RPCKeyInfo& key : kRPCKeys) {
        database.removeRecordByName(getNITFRPCRecordName(key.key).c_str());
        database.removeRecordByName(getRPCRecordName(key.key).c_str());
    }
    for (const char* key : kRemovedOnlyKeys) {
        database.removeRecordByName(getNITFRPCRecordName(key).c_str());
        database.removeRecordByName(getRPCRecordName(key).c_str());
    }
}

} // namespace Norvane
