#pragma once
// The metadata of one image: an ordered list of records with unique names
// (compared byte for byte). Records handed in are copied; records handed out
// belong to the database and stay valid only until that record is removed or
// replaced (every setter removes and re-appends), so callers never keep them
// across a change.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVStatus.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

class NVIMetadataDatabase {
public:
    NVIMetadataDatabase() = default;
    // Copies every record in order; throws NVUtilException(8) when out of memory.
    NVIMetadataDatabase(const NVIMetadataDatabase& other);
    NVIMetadataDatabase& operator=(const NVIMetadataDatabase&) = delete;
    virtual ~NVIMetadataDatabase();

    // Appends a copy: 50504 when the name is present (nothing added), 8 when
    // out of memory.
    NVStatus addRecord(const NVIMetadataRecord& record);
    // Appends copies of all of the other's records. Refuses with 50504 before
    // adding anything when a name is already here.
    NVStatus addRecords(const NVIMetadataDatabase& other);

    // 0 and the record, or 50503 and null.
    NVStatus getRecordByName(const char* name, const NVIMetadataRecord*& record) const;
    NVStatus getRecordByTag(std::int32_t tagNumber, const NVIMetadataRecord*& record) const;
    NVStatus getRecordByIndex(std::uint32_t index, const NVIMetadataRecord*& record) const;
    std::uint32_t getRecordCount() const { return static_cast<std::uint32_t>(m_records.size()); }
    bool hasRecordByName(const char* name) const;
    bool hasRecordByTag(std::int32_t tagNumber) const;

    // 0 after removing the record (the others keep their order), or 50503.
    NVStatus removeRecordByName(const char* name);
    NVStatus removeRecordByTag(std::int32_t tagNumber);
    NVStatus removeAllRecords();

    // Ascending by name, as unsigned bytes (strcmp order).
    void sortRecords();

    // Sum of the records' classic sizes.
    std::uint64_t getClassicSize() const;

    // Typed access, one instantiation per value type (T is the C++ type of
    // the expected value type, const char* for ASCII): 50503 when the record
    // is absent, 50021 when it holds another value type, 50029 when it is not
    // a scalar (or not a vector). Texts and vector values refer to the
    // record's storage.
    template <class T>
    NVStatus getScalarByName(NVIMetadataValueType type, const char* name, T& value) const;
    template <class T>
    NVStatus getScalarByTag(NVIMetadataValueType type, std::int32_t tagNumber, T& value) const;
    template <class T>
    NVStatus getVectorByName(NVIMetadataValueType type, const char* name, const T*& values,
                             std::uint32_t& count) const;
    template <class T>
    NVStatus getVectorByTag(NVIMetadataValueType type, std::int32_t tagNumber, const T*& values,
                            std::uint32_t& count) const;
    // Removes the tag (when present), then adds a vector record of the values.
    template <class T>
    NVStatus setVectorByTag(NVIMetadataValueType type, std::int32_t tagNumber, const T* values,
                            std::uint32_t count);
    // Replaces the band minima (900) and maxima (901) with the values
    // converted to T: integers truncated toward zero and cut to T's width
    // (NaN counts as 0), FLOAT32 rounded to single precision.
    template <class T>
    NVStatus setStatisticsMinMax(const double* minima, const double* maxima, std::uint32_t numBands);

    // Copies the values of a vector record into the bands of a pixel (any
    // class with the pixel's getNumBands and getSample), as many as both
    // have, each in its sample's size: the status of the lookup, 50507 when
    // the record is not a vector, 50021 when its value type is not the data
    // type of a band it would fill (its bytes could be shorter).
    template <class Pixel>
    NVStatus getPixelByTag(std::int32_t tagNumber, Pixel& pixel) const;

private:
    std::size_t findIndex(const char* name) const;
    template <class T>
    static NVStatus scalarOf(const NVIMetadataRecord* record, NVIMetadataValueType type, T& value);
    template <class T>
    static NVStatus vectorOf(const NVIMetadataRecord* record, NVIMetadataValueType type, const T*& values,
                             std::uint32_t& count);
    template <class T>
    static T convertStatistic(double value);

    std::vector<std::unique_ptr<NVIMetadataRecord>> m_records;
};

template <class T>
NVStatus NVIMetadataDatabase::scalarOf(const NVIMetadataRecord* record, NVIMetadataValueType type, T& value)
{
    if (record->getDataType() != type || metadataValueSize(type) != sizeof(T)) {
        return 50021;
    }
    if (!record->isScalar()) {
        return 50029;
    }
    std::memcpy(&value, record->getScalarData(), sizeof(T));
    return NV_SUCCESS;
}

template <class T>
NVStatus NVIMetadataDatabase::vectorOf(const NVIMetadataRecord* record, NVIMetadataValueType type,
                                       const T*& values, std::uint32_t& count)
{
    if (record->getDataType() != type || metadataValueSize(type) != sizeof(T)) {
        return 50021;
    }
    if (!record->isVector()) {
        return 50029;
    }
    values = static_cast<const T*>(record->getVectorData(count));
    return NV_SUCCESS;
}

template <class T>
NVStatus NVIMetadataDatabase::getScalarByName(NVIMetadataValueType type, const char* name, T& value) const
{
    const NVIMetadataRecord* record = nullptr;
    if (NVStatus st = getRecordByName(name, record); st != NV_SUCCESS) {
        return st;
    }
    return scalarOf(record, type, value);
}

template <class T>
NVStatus NVIMetadataDatabase::getScalarByTag(NVIMetadataValueType type, std::int32_t tagNumber, T& value) const
{
    const NVIMetadataRecord* record = nullptr;
    if (NVStatus st = getRecordByTag(tagNumber, record); st != NV_SUCCESS) {
        return st;
    }
    return scalarOf(record, type, value);
}

template <class T>
NVStatus NVIMetadataDatabase::getVectorByName(NVIMetadataValueType type, const char* name, const T*& values,
                                              std::uint32_t& count) const
{
    const NVIMetadataRecord* record = nullptr;
    if (NVStatus st = getRecordByName(name, record); st != NV_SUCCESS) {
        return st;
    }
    return vectorOf(record, type, values, count);
}

template <class T>
NVStatus NVIMetadataDatabase::getVectorByTag(NVIMetadataValueType type, std::int32_t tagNumber, const T*& values,
                                             std::uint32_t& count) const
{
    const NVIMetadataRecord* record = nullptr;
    if (NVStatus st = getRecordByTag(tagNumber, record); st != NV_SUCCESS) {
        return st;
    }
    return vectorOf(record, type, values, count);
}

template <class T>
NVStatus NVIMetadataDatabase::setVectorByTag(NVIMetadataValueType type, std::int32_t tagNumber, const T* values,
                                             std::uint32_t count)
{
    if (metadataValueSize(type) != sizeof(T)) {
        return 50021;
    }
    removeRecordByTag(tagNumber);
    try {
        return addRecord(NVIMetadataRecord(tagNumber, type, values, count));
    } catch (...) {
        return statusFromException();
    }
}

template <class T>
T NVIMetadataDatabase::convertStatistic(double value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if constexpr (sizeof(T) == sizeof(float)) {
            // Beyond single precision's range the value becomes an infinity,
            // as the IEEE conversion would make it.
            if (value > static_cast<double>(std::numeric_limits<float>::max())) {
                return std::numeric_limits<float>::infinity();
            }
            if (value < -static_cast<double>(std::numeric_limits<float>::max())) {
                return -std::numeric_limits<float>::infinity();
            }
        }
        return static_cast<T>(value);
    } else {
        // Truncated through a saturated 64-bit integer, then cut to T's width.
        std::int64_t whole = 0;
        if (value >= 9223372036854775807.0) {
            whole = std::numeric_limits<std::int64_t>::max();
        } else if (value <= -9223372036854775808.0) {
            whole = std::numeric_limits<std::int64_t>::min();
        } else if (value == value) {
            whole = static_cast<std::int64_t>(value);
        }
        return static_cast<T>(static_cast<std::uint64_t>(whole));
    }
}

template <class T>
NVStatus NVIMetadataDatabase::setStatisticsMinMax(const double* minima, const double* maxima,
                                                  std::uint32_t numBands)
{
    constexpr NVIMetadataValueType type =
        std::is_floating_point_v<T>
            ? (sizeof(T) == 4 ? NVI_METADATA_FLOAT32 : NVI_METADATA_FLOAT64)
            : (sizeof(T) == 1 ? (std::is_signed_v<T> ? NVI_METADATA_SINT8 : NVI_METADATA_UINT8)
                              : sizeof(T) == 2 ? (std::is_signed_v<T> ? NVI_METADATA_SINT16 : NVI_METADATA_UINT16)
                                               : (std::is_signed_v<T> ? NVI_METADATA_SINT32 : NVI_METADATA_UINT32));
    std::vector<T> values;
    try {
        values.resize(numBands);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint32_t b = 0; b < numBands; ++b) {
        values[b] = convertStatistic<T>(minima[b]);
    }
    if (NVStatus st = setVectorByTag(type, 900, values.data(), numBands); st != NV_SUCCESS) {
        return st;
    }
    for (std::uint32_t b = 0; b < numBands; ++b) {
        values[b] = convertStatistic<T>(maxima[b]);
    }
    return setVectorByTag(type, 901, values.data(), numBands);
}

template <class Pixel>
NVStatus NVIMetadataDatabase::getPixelByTag(std::int32_t tagNumber, Pixel& pixel) const
{
    const NVIMetadataRecord* record = nullptr;
    if (NVStatus st = getRecordByTag(tagNumber, record); st != NV_SUCCESS) {
        return st;
    }
    std::uint32_t count = 0;
    const auto* bytes = static_cast<const unsigned char*>(record->getVectorData(count));
    if (!record->isVector()) {
        return 50507;
    }
    const std::uint32_t n = std::min<std::uint32_t>(count, pixel.getNumBands());
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& sample = pixel.getSample(static_cast<std::uint16_t>(i));
        if (dataTypeToMetadataType(sample.getDataType()) != record->getDataType()) {
            return 50021;
        }
    }
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        auto& sample = pixel.getSample(static_cast<std::uint16_t>(i));
        const std::size_t size = sample.getNumBytes();
        std::memcpy(sample.getValueAddr(), bytes + offset, size);
        offset += size;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
