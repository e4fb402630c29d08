#pragma once
// The value types of metadata records. The floating-point codes differ from the
// pixel data types (9 and 10 here, 7 and 8 there); codes 7, 8 and every code
// not listed are no value type.
#include <cstddef>
#include <cstdint>

namespace Norvane {

using NVIMetadataValueType = std::int32_t;
constexpr NVIMetadataValueType NVI_METADATA_UINT8 = 1;
constexpr NVIMetadataValueType NVI_METADATA_SINT8 = 2;
constexpr NVIMetadataValueType NVI_METADATA_UINT16 = 3;
constexpr NVIMetadataValueType NVI_METADATA_SINT16 = 4;
constexpr NVIMetadataValueType NVI_METADATA_UINT32 = 5;
constexpr NVIMetadataValueType NVI_METADATA_SINT32 = 6;
constexpr NVIMetadataValueType NVI_METADATA_FLOAT32 = 9;
constexpr NVIMetadataValueType NVI_METADATA_FLOAT64 = 10;
constexpr NVIMetadataValueType NVI_METADATA_ASCII = 11;

// Bytes one value occupies in a record's storage (for ASCII one string
// reference); 0 for a code that is no value type.
constexpr std::size_t metadataValueSize(NVIMetadataValueType type)
{
    switch (type) {
    case NVI_METADATA_UINT8:
    case NVI_METADATA_SINT8: return 1;
    case NVI_METADATA_UINT16:
    case NVI_METADATA_SINT16: return 2;
    case NVI_METADATA_UINT32:
    case NVI_METADATA_SINT32:
    case NVI_METADATA_FLOAT32: return 4;
    case NVI_METADATA_FLOAT64: return 8;
    case NVI_METADATA_ASCII: return sizeof(const char*);
    default: return 0;
    }
}

// "UINT8" .. "ASCII", or null for a code that is no value type.
const char* getMetadataDataTypeName(NVIMetadataValueType type);

// Between the pixel data-type codes (1 UINT8 .. 6 SINT32, 7 FLOAT32,
// 8 FLOAT64) and the value types: the integer codes are shared, the two
// floating-point codes differ; anything else gives 0.
constexpr NVIMetadataValueType dataTypeToMetadataType(std::uint32_t dataType)
{
    if (dataType >= 1 && dataType <= 6) {
        return static_cast<NVIMetadataValueType>(dataType);
    }
    if (dataType == 7) {
        return NVI_METADATA_FLOAT32;
    }
    if (dataType == 8) {
        return NVI_METADATA_FLOAT64;
    }
    return 0;
}

constexpr std::uint32_t metadataTypeToDataType(NVIMetadataValueType type)
{
    if (type >= 1 && type <= 6) {
        return static_cast<std::uint32_t>(type);
    }
    if (type == NVI_METADATA_FLOAT32) {
        return 7;
    }
    if (type == NVI_METADATA_FLOAT64) {
        return 8;
    }
    return 0;
}

} // namespace Norvane
