/*
 * Collects column runs in one growable block and combines the sorted runs of mask rows by walking
 * them in column order. Every append goes through appendRun, which grows the block when it is
 * full. Results are added after the runs already present, so clear comes first when a new row
 * starts; makeRunList then hands out an exact-size copy and the block can be reused.
 */
#include "pipeline/NVIRunListBuilder.h"

#include <algorithm>
#include <cstring>

#include "foundation/NVUtilException.h"

namespace Norvane {

NVIRunListBuilder::NVIRunListBuilder() : list_(NVIRunList::allocate(kGrowth)), capacity_(kGrowth) {
    if (!list_)
        throw NVUtilException(NV_OUT_OF_MEMORY);
}

NVIRunListBuilder::~NVIRunListBuilder() { NVIRunList::destroy(list_); }

void NVIRunListBuilder::grow(std::uint64_t needed) {
    // Rounds up to a multiple of kGrowth: 257 needed runs give 512. The limit below is the largest
    // such multiple that fits 32 bits.
    const std::uint64_t capacity = (needed + kGrowth - 1) / kGrowth * kGrowth;
    if (capacity > 0xFFFFFF00u)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    // The old block stays valid until the new one exists, so a failure keeps
    // the builder usable and its destructor sound.
    NVIRunList* grown = NVIRunList::reallocate(list_, static_cast<std::uint32_t>(capacity));
    if (!grown)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    list_ = grown;
    capacity_ = static_cast<std::uint32_t>(capacity);
}

void NVIRunListBuilder::appendRun(std::int32_t first, std::int32_t last) {
    const std::uint32_t count = list_->getCount();
    if (count >= capacity_)
        grow(std::uint64_t(count) + 1);
    list_->getRuns()[count] = NVIRunPair{first, last};
    list_->setCount(count + 1);
}

// Merges in order of first column, holding back current until a run starts beyond its end. [0,5]
// and [4,9] become [0,9], while [0,4] and [5,9] stay two runs. Neither input may be this builder's
// own list, since appending changes its count and may move it.
void NVIRunListBuilder::appendUnion(const NVIRunList* a, const NVIRunList* b) {
    const NVIRunPair* pa = a ? a->begin() : nullptr;
    const NVIRunPair* ea = a ? a->end() : nullptr;
    const NVIRunPair* pb = b ? b->begin() : nullptr;
    const NVIRunPair* eb = b ? b->end() : nullptr;
    // Needs at least one run left in a or b; on equal first columns a goes first.
    auto next = [&]() -> NVIRunPair {
        if (pa != ea && (pb == eb || pa->first <= pb->first))
            return *pa++;
        return *pb++;
    };
    if (pa == ea && pb == eb)
        return;
    NVIRunPair current = next();
    while (pa != ea || pb != eb) {
        const NVIRunPair r = next();
        if (current.last >= r.first) {
            current.last = std::max(current.last, r.last);
        } else {
            appendRunPair(current);
            current = r;
        }
    }
    appendRunPair(current);
}

void NVIRunListBuilder::appendIntersection(const NVIRunList* a, const NVIRunList* b) {
    if (!a || !b)
        return;
    const NVIRunPair* pa = a->begin();
    const NVIRunPair* pb = b->begin();
    while (pa != a->end() && pb != b->end()) {
        const std::int32_t lo = std::max(pa->first, pb->first);
        const std::int32_t hi = std::min(pa->last, pb->last);
        if (lo <= hi)
            appendRun(lo, hi);
        // The run that ends at hi can meet nothing further, so it is passed; both are when they
        // end together. [0,10] with [2,3], [8,12] gives [2,3], [8,10].
        const bool advanceA = pa->last == hi;
        const bool advanceB = pb->last == hi;
        if (advanceA)
            ++pa;
        if (advanceB)
            ++pb;
    }
}

void NVIRunListBuilder::appendComplement(const NVIRunList* list, std::int32_t from, std::int32_t to) {
    // 64-bit so that a run ending at the largest column cannot wrap.
    std::int64_t start = from;
    if (list) {
        for (const NVIRunPair& r : *list) {
            if (start > to)
                return;
            if (start < r.first)
                appendRun(static_cast<std::int32_t>(start), std::min<std::int64_t>(to, std::int64_t(r.first) - 1));
            start = std::int64_t(r.last) + 1;
        }
    }
    if (start <= to)
        appendRun(static_cast<std::int32_t>(start), to);
}

void NVIRunListBuilder::coalesce() {
    const std::uint32_t count = list_->getCount();
    if (count == 0)
        return;
    NVIRunPair* runs = list_->getRuns();
    std::uint32_t p = 0;
    for (std::uint32_t q = 1; q < count; ++q) {
        // p is the last kept run and q the one being read; p stays below q, so no unread run is
        // overwritten. [0,5], [3,8], [9,9] becomes [0,8], [9,9].
        if (runs[p].last < runs[q].first)
            runs[++p] = runs[q];
        else
            runs[p].last = std::max(runs[p].last, runs[q].last);
    }
    list_->setCount(p + 1);
}

NVIRunListPtr NVIRunListBuilder::makeRunList() const {
    const std::uint32_t count = list_->getCount();
    if (count == 0)
        return nullptr;
    NVIRunListPtr copy(NVIRunList::allocate(count));
    if (!copy)
        return nullptr;
    std::memcpy(copy->getRuns(), list_->getRuns(), sizeof(NVIRunPair) * count);
    copy->setCount(count);
    return copy;
}

} // namespace Norvane
