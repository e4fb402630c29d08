/*
 * Stores a named, typed block of values and hands out pointers into its own copy. Constructors,
 * copy operations and the tag-number overload all end in the setData that takes a name, which
 * checks the input, builds a complete replacement and swaps it in. Text is held as owned strings
 * plus an array of pointers to them, other types as raw bytes. The value getters go through
 * storage(), which picks the form that fits the type.
 */
#include "foundation/NVIMetadataRecord.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/MetadataTagTable.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kTagNotFound = 50503;

const char* nameOfTag(std::int32_t tagNumber)
{
    const char* name = getMetadataTagName(tagNumber);
    if (!name) {
        throw NVUtilException(kTagNotFound);
    }
    return name;
}

} // namespace

NVIMetadataRecord::NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* value)
{
    setData(tagName, type, value, 0, nullptr);
}

NVIMetadataRecord::NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* values,
                                     std::uint32_t count)
{
    setData(tagName, type, values, 1, &count);
}

NVIMetadataRecord::NVIMetadataRecord(const char* tagName, NVIMetadataValueType type, const void* values,
                                     std::uint32_t numDims, const std::uint32_t* dims)
{
    setData(tagName, type, values, numDims, dims);
}

// The name is looked up while the delegated constructor's arguments are evaluated, so an unknown
// tag throws before any member exists.
NVIMetadataRecord::NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* value)
    : NVIMetadataRecord(nameOfTag(tagNumber), type, value)
{
}

NVIMetadataRecord::NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                                     std::uint32_t count)
    : NVIMetadataRecord(nameOfTag(tagNumber), type, values, count)
{
}

NVIMetadataRecord::NVIMetadataRecord(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                                     std::uint32_t numDims, const std::uint32_t* dims)
    : NVIMetadataRecord(nameOfTag(tagNumber), type, values, numDims, dims)
{
}

// A memberwise copy would leave m_stringRefs pointing at the other record's strings. Going through
// setData duplicates the text and builds pointers to the new strings.
NVIMetadataRecord::NVIMetadataRecord(const NVIMetadataRecord& other)
{
    setData(other.getTagName(), other.m_dataType, other.storage(), other.getNumDims(), other.getDims());
}

NVIMetadataRecord& NVIMetadataRecord::operator=(const NVIMetadataRecord& other)
{
    if (this != &other) {
        setData(other.getTagName(), other.m_dataType, other.storage(), other.getNumDims(), other.getDims());
    }
    return *this;
}

void NVIMetadataRecord::setData(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                                std::uint32_t numDims, const std::uint32_t* dims)
{
    setData(nameOfTag(tagNumber), type, values, numDims, dims);
}

void NVIMetadataRecord::setData(const char* tagName, NVIMetadataValueType type, const void* values,
                                std::uint32_t numDims, const std::uint32_t* dims)
{
    // Dimension count 0 becomes one dimension of length 1, so m_dims is never empty and isScalar()
    // needs no special case.
    static constexpr std::uint32_t kScalarDims[] = {1};
    if (numDims == 0) {
        numDims = 1;
        dims = kScalarDims;
    }
    if (!tagName || !dims) {
        throw NVUtilException(NV_BAD_PARAMETER);
    }

    // 64-bit product: a 32-bit one could wrap to a small allocation followed
    // by a large copy from the caller's values.
    std::uint64_t count = 1;
    // Checking after each factor keeps the product itself from wrapping: both operands are below
    // 2^32 at every multiplication. For example, 65536 x 65536 gives 4294967296, one above the
    // limit, and throws.
    for (std::uint32_t i = 0; i < numDims; ++i) {
        count *= dims[i];
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
    }
    const std::size_t valueSize = metadataValueSize(type);
    // Null values are accepted when there is nothing to copy: a zero dimension, or a type code of
    // size 0, which leaves a record with dimensions but no storage.
    if (valueSize != 0 && count != 0 && !values) {
        throw NVUtilException(NV_BAD_PARAMETER);
    }

    // Built aside and swapped in, so a failure leaves this record unchanged.
    try {
        std::string name(tagName);
        std::vector<std::uint32_t> newDims(dims, dims + numDims);
        std::vector<unsigned char> bytes;
        std::vector<std::string> strings;
        std::vector<const char*> refs;
        if (type == NVI_METADATA_ASCII) {
            const char* const* given = static_cast<const char* const*>(values);
            strings.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!given[i]) {
                    throw NVUtilException(NV_BAD_PARAMETER);
                }
                strings.emplace_back(given[i]);
            }
            // Pointers are taken only once all strings are in place, because a short string may
            // keep its text inside the string object and would move with it.
            refs.reserve(count);
            for (const std::string& s : strings) {
                refs.push_back(s.c_str());
            }
        } else if (valueSize != 0 && count != 0) {
            const auto* begin = static_cast<const unsigned char*>(values);
            bytes.assign(begin, begin + count * valueSize);
        }
        // Nothing from here on allocates. The old contents end up in the locals and die with them,
        // after the caller's pointers were last used.
        m_tagName.swap(name);
        m_dataType = type;
        m_dims.swap(newDims);
        m_bytes.swap(bytes);
        m_strings.swap(strings);  // moving the vector keeps every string's buffer
        m_stringRefs.swap(refs);
    } catch (const std::bad_alloc&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    } catch (const std::length_error&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
}

std::uint32_t NVIMetadataRecord::getNumValues() const
{
    std::uint32_t count = 1;
    for (std::uint32_t d : m_dims) {
        count *= d;  // fits: checked when the record was made
    }
    return count;
}

const void* NVIMetadataRecord::storage() const
{
    if (m_dataType == NVI_METADATA_ASCII) {
        return m_stringRefs.empty() ? nullptr : m_stringRefs.data();
    }
    return m_bytes.empty() ? nullptr : m_bytes.data();
}

const void* NVIMetadataRecord::getScalarData() const
{
    return isScalar() ? storage() : nullptr;
}

// The scalar check guarantees one stored value for every type read here. On an error, value is
// left untouched. A UINT8 byte of 255 gives 255, the same byte as SINT8 gives -1, and UINT32
// 4294967295 also gives -1.
NVStatus NVIMetadataRecord::getIntValue(std::int32_t& value) const
{
    if (!isScalar()) {
        return 50029;
    }
    const void* data = storage();
    switch (m_dataType) {
    case NVI_METADATA_UINT8: value = *static_cast<const std::uint8_t*>(data); break;
    case NVI_METADATA_SINT8: value = *static_cast<const std::int8_t*>(data); break;
    case NVI_METADATA_UINT16: {
        std::uint16_t v;
        std::memcpy(&v, data, sizeof v);
        value = v;
        break;
    }
    case NVI_METADATA_SINT16: {
        std::int16_t v;
        std::memcpy(&v, data, sizeof v);
        value = v;
        break;
    }
    case NVI_METADATA_UINT32:
    case NVI_METADATA_SINT32: std::memcpy(&value, data, sizeof value); break;
    default: return 50021;
    }
    return NV_SUCCESS;
}

// A scalar counts as a vector of length 1. A vector of length 0 returns null as well, but with
// count set to 0.
const void* NVIMetadataRecord::getVectorData(std::uint32_t& count) const
{
    if (!isVector()) {
        return nullptr;
    }
    count = m_dims[0];
    return storage();
}

const void* NVIMetadataRecord::getArrayData(std::uint32_t& numDims, const std::uint32_t*& dims) const
{
    numDims = getNumDims();
    dims = getDims();
    return storage();
}

// For ASCII this measures the pointer array, not the text.
std::size_t NVIMetadataRecord::getDataSize() const
{
    return metadataValueSize(m_dataType) * getNumValues();
}

// ASCII counts the text with its terminators instead of the pointers. A scalar "abc" named "Make"
// gives 4 + 4 + 4 + 9 = 21.
std::uint64_t NVIMetadataRecord::getClassicSize() const
{
    std::uint64_t valueBytes = 0;
    if (m_dataType == NVI_METADATA_ASCII) {
        for (const std::string& s : m_strings) {
            valueBytes += s.size() + 1;
        }
    } else {
        valueBytes = getDataSize();
    }
    return valueBytes + 4u * m_dims.size() + m_tagName.size() + 9;
}

} // namespace Norvane
