#pragma once
// Builds one row's run list at a time, growing in steps of 256 runs, and
// combines the run lists of two rows.
#include <cstdint>

#include "pipeline/NVIRunList.h"

namespace Norvane {

class NVIRunListBuilder {
public:
    static constexpr std::uint32_t kGrowth = 256;

    // Throws NVUtilException(8) when the first block cannot be allocated.
    NVIRunListBuilder();
    ~NVIRunListBuilder();
    NVIRunListBuilder(const NVIRunListBuilder&) = delete;
    NVIRunListBuilder& operator=(const NVIRunListBuilder&) = delete;

    void clear() { list_->setCount(0); }
    std::uint32_t getCount() const { return list_->getCount(); }
    std::uint32_t getCapacity() const { return capacity_; }

    // Appends at the end; the caller keeps the list sorted. Growing may throw
    // NVUtilException(8), leaving the runs built so far intact.
    void appendRun(std::int32_t first, std::int32_t last);
    void appendRunPair(const NVIRunPair& run) { appendRun(run.first, run.last); }

    // Either list may be null or empty.
    void appendUnion(const NVIRunList* a, const NVIRunList* b);
    void appendIntersection(const NVIRunList* a, const NVIRunList* b);
    // The gaps of the list inside [from, to].
    void appendComplement(const NVIRunList* list, std::int32_t from, std::int32_t to);
    // Merges overlapping runs of the sorted list in place; touching runs stay apart.
    void coalesce();

    // A copy of the runs owned by the caller; null when there is no run or
    // the copy cannot be allocated.
    NVIRunListPtr makeRunList() const;
    NVIRunList* getRunList() { return list_; }
    const NVIRunList* getRunList() const { return list_; }

private:
    void grow(std::uint64_t needed);

    NVIRunList* list_;
    std::uint32_t capacity_;
};

} // namespace Norvane
