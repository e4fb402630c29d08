#pragma once
// The rational polynomial coefficients (RPC sensor model) of an image as
// metadata records: one record per coefficient key, found under either of
// two names, the RPC name "RPC::<key>" or the NITF name
// "NITF::IM001::TRE_RPC00B_<key>". Scalars are one-dimensional records of
// one value, the four coefficient lists one-dimensional records of 20.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cpl_port.h>
#include <gdal.h>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataDatabase;
class NVIMetadataRecord;

// One key of the set: its position in GDAL's RPC information record (the
// 94 doubles of GDALRPCInfoV2 before its error fields), its number of
// values and the value used when the record is absent.
struct RPCKeyInfo {
    const char* key;
    std::uint32_t position;
    std::uint32_t count;
    double defaultValue;
};

// The 18 keys in record order: the ten offsets and scales, the four
// coefficient lists, the four limits.
extern const RPCKeyInfo kRPCKeys[18];

constexpr const char* kRPCRecordPrefix = "RPC::";
constexpr const char* kNITFRPCRecordPrefix = "NITF::IM001::TRE_RPC00B_";
// The whole NITF RPC tagged record extension, kept by some readers.
constexpr const char* kNITFRPCExtensionRecord = "NITF::IM001::TRE_RPC00B";

std::string getRPCRecordName(const char* key);
std::string getNITFRPCRecordName(const char* key);

// The record under the NITF name, else the one under the RPC name; none
// unless the record found has one dimension of exactly 1 (20) values. A
// NITF record of the wrong shape is not replaced by the RPC one.
const NVIMetadataRecord* findRPCScalarRecord(const NVIMetadataDatabase& database, const char* nitfName,
                                             const char* rpcName);
const NVIMetadataRecord* findRPCCoefficientRecord(const NVIMetadataDatabase& database, const char* nitfName,
                                                  const char* rpcName);

// value = defaultValue, then the record's value when it is found and of an
// integer or floating value type; returns whether a value was read.
bool readRPCScalar(const NVIMetadataDatabase& database, const char* nitfName, const char* rpcName, double& value,
                   double defaultValue);
// The same for the 20 values of a coefficient list.
bool readRPCCoefficients(const NVIMetadataDatabase& database, const char* nitfName, const char* rpcName,
                         double values[20], double defaultValue);

// True when the ten offsets and scales and the four coefficient lists are
// all present with the right shape (their value types are not checked).
bool hasRPCCoefficients(const NVIMetadataDatabase& database);

// Takes over GDAL's "RPC" metadata domain (a name=value list): each
// scalar whose value is exactly one number and each coefficient list of
// exactly 20 numbers becomes a FLOAT64 record under its RPC name,
// replacing one of that name. Other items store nothing. 0, or 8 when out
// of memory.
NVStatus writeRPCRecordsFromGDALMetadata(NVIMetadataDatabase& database, CSLConstList rpcMetadata);

// GDAL's RPC information record from the records: every field at its
// default, then overwritten by the record of its key when one can be read.
// The error fields, which the set does not carry, are -1 (unknown), as GDAL
// leaves them.
void readRPCInfo(const NVIMetadataDatabase& database, GDALRPCInfoV2& info);

// Removes both names of the 18 keys and of ERR_BIAS, ERR_RAND and SUCCESS,
// and the NITF extension record; absent records are skipped.
void removeRPCRecords(NVIMetadataDatabase& database);

} // namespace Norvane
