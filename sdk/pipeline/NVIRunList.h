#pragma once
// One row of a run-length mask: a single heap block holding a count and that
// many inclusive column runs, sorted by first column and not overlapping
// (two runs may touch).
#include <algorithm>
#include <cstdint>
#include <memory>

namespace Norvane {

struct NVIRunPair {
    std::int32_t first;
    std::int32_t last;

    bool operator==(const NVIRunPair&) const = default;
};

class NVIRunList {
public:
    // A block with room for capacity runs and a count of 0; null when it
    // cannot be allocated.
    static NVIRunList* allocate(std::uint32_t capacity);
    // Resizes a block to room for capacity runs; null (and the old block
    // untouched) when that fails.
    static NVIRunList* reallocate(NVIRunList* list, std::uint32_t capacity);
    static void destroy(NVIRunList* list);
    static std::size_t blockSize(std::uint32_t capacity) { return sizeof(std::uint32_t) + 8u * std::size_t(capacity); }

    struct Deleter {
        void operator()(NVIRunList* list) const { destroy(list); }
    };

    std::uint32_t getCount() const { return count_; }
    void setCount(std::uint32_t count) { count_ = count; }
    NVIRunPair* getRuns() { return reinterpret_cast<NVIRunPair*>(reinterpret_cast<unsigned char*>(this) + 4); }
    const NVIRunPair* getRuns() const {
        return reinterpret_cast<const NVIRunPair*>(reinterpret_cast<const unsigned char*>(this) + 4);
    }
    const NVIRunPair* begin() const { return getRuns(); }
    const NVIRunPair* end() const { return getRuns() + count_; }

    // The first run whose last column is at least x, or end().
    const NVIRunPair* findRun(std::int32_t x) const {
        // The last columns ascend, since the runs are sorted and disjoint.
        return std::partition_point(begin(), end(), [x](const NVIRunPair& r) { return r.last < x; });
    }

    NVIRunList() = delete;
    NVIRunList(const NVIRunList&) = delete;
    NVIRunList& operator=(const NVIRunList&) = delete;

private:
    std::uint32_t count_;
};

static_assert(sizeof(NVIRunList) == 4 && alignof(NVIRunPair) == 4);

using NVIRunListPtr = std::unique_ptr<NVIRunList, NVIRunList::Deleter>;

// Calls apply(start, end) for the runs of one mask row clipped to [0, cols);
// end is exclusive. A null row has no runs.
template <class Apply>
void forEachClippedRun(const NVIRunList* row, std::uint32_t cols, Apply&& apply) {
    if (!row)
        return;
    for (const NVIRunPair* run = row->findRun(0); run != row->end(); ++run) {
        const std::int64_t start = std::max<std::int64_t>(run->first, 0);
        const std::int64_t end = std::min<std::int64_t>(std::int64_t(run->last) + 1, cols);
        if (start < end)
            apply(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
    }
}

} // namespace Norvane
