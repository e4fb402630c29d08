/*
 * Holds metadata records in a vector of owning pointers and finds them by comparing names one
 * after another. Access by tag number turns the number into its name and takes the same path, so
 * uniqueness rests on findIndex. Sorting and erasing move only the pointers, so the remaining
 * records keep their addresses while their indexes may change.
 */
#include "foundation/NVIMetadataDatabase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/MetadataTagTable.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kTagNotFound = 50503;
constexpr NVStatus kDuplicateTag = 50504;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

} // namespace

NVIMetadataDatabase::NVIMetadataDatabase(const NVIMetadataDatabase& other)
{
    // A constructor has no status to return, so a failed copy is thrown.
    if (NVStatus st = addRecords(other); st != NV_SUCCESS) {
        throw NVUtilException(st);
    }
}

NVIMetadataDatabase::~NVIMetadataDatabase()
{
    removeAllRecords();
}

std::size_t NVIMetadataDatabase::findIndex(const char* name) const
{
    // A null name matches nothing, so lookups and removals with it give 50503.
    if (!name) {
        return kNotFound;
    }
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (std::strcmp(m_records[i]->getTagName(), name) == 0) {
            return i;
        }
    }
    return kNotFound;
}

NVStatus NVIMetadataDatabase::addRecord(const NVIMetadataRecord& record)
{
    if (findIndex(record.getTagName()) != kNotFound) {
        return kDuplicateTag;
    }
    try {
        // With room reserved, push_back cannot reallocate. If copying the record throws, the list
        // is as it was.
        m_records.reserve(m_records.size() + 1);
        m_records.push_back(std::make_unique<NVIMetadataRecord>(record));
    } catch (...) {
        return statusFromException();
    }
    return NV_SUCCESS;
}

NVStatus NVIMetadataDatabase::addRecords(const NVIMetadataDatabase& other)
{
    if (&other == this) {
        return m_records.empty() ? NV_SUCCESS : kDuplicateTag;
    }
    // A full pass before the first addition keeps a refusal from leaving some of the other's
    // records behind.
    for (const auto& record : other.m_records) {
        if (findIndex(record->getTagName()) != kNotFound) {
            return kDuplicateTag;
        }
    }
    // The other's names are unique and none is here, so only memory can stop
    // this pass; what was added before then stays.
    for (const auto& record : other.m_records) {
        if (NVStatus st = addRecord(*record); st != NV_SUCCESS) {
            return st;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVIMetadataDatabase::getRecordByName(const char* name, const NVIMetadataRecord*& record) const
{
    // Cleared first, so a failed lookup does not leave the caller with an earlier pointer.
    record = nullptr;
    const std::size_t i = findIndex(name);
    if (i == kNotFound) {
        return kTagNotFound;
    }
    record = m_records[i].get();
    return NV_SUCCESS;
}

NVStatus NVIMetadataDatabase::getRecordByTag(std::int32_t tagNumber, const NVIMetadataRecord*& record) const
{
    return getRecordByName(getMetadataTagName(tagNumber), record);
}

NVStatus NVIMetadataDatabase::getRecordByIndex(std::uint32_t index, const NVIMetadataRecord*& record) const
{
    record = nullptr;
    if (index >= m_records.size()) {
        return kTagNotFound;
    }
    record = m_records[index].get();
    return NV_SUCCESS;
}

bool NVIMetadataDatabase::hasRecordByName(const char* name) const
{
    return findIndex(name) != kNotFound;
}

bool NVIMetadataDatabase::hasRecordByTag(std::int32_t tagNumber) const
{
    return hasRecordByName(getMetadataTagName(tagNumber));
}

NVStatus NVIMetadataDatabase::removeRecordByName(const char* name)
{
    const std::size_t i = findIndex(name);
    if (i == kNotFound) {
        return kTagNotFound;
    }
    // Closes the gap, so the index of each later record drops by one.
    m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(i));
    return NV_SUCCESS;
}

NVStatus NVIMetadataDatabase::removeRecordByTag(std::int32_t tagNumber)
{
    return removeRecordByName(getMetadataTagName(tagNumber));
}

NVStatus NVIMetadataDatabase::removeAllRecords()
{
    while (!m_records.empty()) {
        m_records.pop_back();
    }
    return NV_SUCCESS;
}

void NVIMetadataDatabase::sortRecords()
{
    std::sort(m_records.begin(), m_records.end(), [](const auto& a, const auto& b) {
        // Names are unique, so there are no ties and the sort need not be stable.
        return std::strcmp(a->getTagName(), b->getTagName()) < 0;
    });
}

std::uint64_t NVIMetadataDatabase::getClassicSize() const
{
    // Sums only the records held; the header and the marker records that the classic writer adds
    // are not included.
    std::uint64_t total = 0;
    for (const auto& record : m_records) {
        total += record->getClassicSize();
    }
    return total;
}

} // namespace Norvane
