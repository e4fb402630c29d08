#pragma once
// The metadata of one image: an ordered list of records with unique names
// (compared byte for byte). Records handed in are copied; records handed out
// belong to the database and stay valid only until that record is removed or
// replaced (every setter removes and re-appends), so callers never keep them
// across a change.
#include <cstdint>
#include <memory>
#include <vector>

#include "NVIMetadataRecord.h"
#include "NVStatus.h"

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

private:
    std::size_t findIndex(const char* name) const;

    std::vector<std::unique_ptr<NVIMetadataRecord>> m_records;
};

} // namespace Norvane
