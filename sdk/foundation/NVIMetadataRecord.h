#pragma once
// One named, typed metadata value: a tag name, a value type and the values laid
// out flat over one or more dimensions. A record owns all its storage; copies
// never share it.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NVIMetadataValueType.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataRecord {
public:
    // Values are given packed in the machine's byte order; for ASCII as an array
    // of NUL-terminated strings. Every constructor copies what it is given and
    // throws NVUtilException: 8 when out of memory (or when the dimensions hold
    // more values than a 32-bit count), 3 for a null name, values or lengths,
    // 50503 for a tag number without a name.
    NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* value);
    NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* values,
                      std::uint32_t count);
    // numDims 0 makes a scalar.
    NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* values,
                      std::uint32_t numDims, const std::uint32_t* dims);
    NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* value);
    NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                      std::uint32_t count);
    NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                      std::uint32_t numDims, const std::uint32_t* dims);
    NVIMetadataRecord(const NVIMetadataRecord& other);
    NVIMetadataRecord& operator=(const NVIMetadataRecord& other);
    ~NVIMetadataRecord() = default;

    // Replaces name, type and values, or throws as the constructors do and
    // leaves the record as it was.
    void setData(const char* tagName, NVIMetadataValueType type, const void* values,
                 std::uint32_t numDims, const std::uint32_t* dims);
    void setData(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                 std::uint32_t numDims, const std::uint32_t* dims);

    const char* getTagName() const { return m_tagName.c_str(); }
    NVIMetadataValueType getDataType() const { return m_dataType; }
    std::uint32_t getNumDims() const { return static_cast<std::uint32_t>(m_dims.size()); }
    const std::uint32_t* getDims() const { return m_dims.data(); }
    // The product of the dimensions (0 when one of them is 0).
    std::uint32_t getNumValues() const;

    bool isScalar() const { return m_dims.size() == 1 && m_dims[0] == 1; }
    bool isVector() const { return m_dims.size() == 1; }
    bool isArray() const { return true; }

    // The value storage (for ASCII an array of getNumValues() string pointers).
    // It belongs to the record and is valid until the record changes or dies.
    const void* getScalarData() const;
    // Null, and count untouched, unless the record is a vector.
    const void* getVectorData(std::uint32_t& count) const;
    const void* getArrayData(std::uint32_t& numDims, const std::uint32_t*& dims) const;

    // A scalar integer widened to 32 bits (UINT8 and UINT16 without sign,
    // SINT8 and SINT16 with it, the 32-bit types as their bits): 50029 for a
    // record that is not a scalar, 50021 for any other value type.
    NVStatus getIntValue(std::int32_t& value) const;

    // Bytes of value storage: bytes per value times the number of values.
    std::size_t getDataSize() const;
    // Values' bytes (ASCII: each length + 1) + 4 per dimension + name length + 9.
    std::uint64_t getClassicSize() const;

private:
    const void* storage() const;

    std::string m_tagName;
    NVIMetadataValueType m_dataType = 0;
    std::vector<std::uint32_t> m_dims;
    std::vector<unsigned char> m_bytes;        // every type but ASCII
    std::vector<std::string> m_strings;        // ASCII values
    std::vector<const char*> m_stringRefs;     // ASCII storage as handed out
};

} // namespace Norvane
