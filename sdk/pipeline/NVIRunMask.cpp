/*
 * Manages a heap table with one pointer per row, each null or an owned run list. reset replaces
 * the table with empty rows, setRow and copyFrom fill them, and freeRows releases both rows and
 * table. intersect builds the common rows in a separate mask and then moves it in. getBounds
 * relies on a non-null row holding at least one run, which setRow keeps true by storing no empty
 * list.
 */
#include "pipeline/NVIRunMask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "pipeline/NVIRunListBuilder.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

NVIRunMask::~NVIRunMask() { freeRows(); }

// Leaves the source with no rows, so its destructor has nothing to free and it can be reset again.
NVIRunMask::NVIRunMask(NVIRunMask&& other) noexcept
    : numRows_(std::exchange(other.numRows_, 0)), rows_(std::exchange(other.rows_, nullptr)) {}

NVIRunMask& NVIRunMask::operator=(NVIRunMask&& other) noexcept {
    if (this != &other) {
        freeRows();
        numRows_ = std::exchange(other.numRows_, 0);
        rows_ = std::exchange(other.rows_, nullptr);
    }
    return *this;
}

void NVIRunMask::freeRows() {
    for (std::uint32_t i = 0; i < numRows_; ++i)
        NVIRunList::destroy(rows_[i]);
    std::free(rows_);
    rows_ = nullptr;
    numRows_ = 0;
}

NVStatus NVIRunMask::reset(std::uint32_t numRows) {
    freeRows();
    if (numRows == 0)
        return NV_SUCCESS;
    // The zeroed table makes each row null, that is empty. numRows_ stays 0 until the table
    // exists, so freeRows cannot walk a null table.
    rows_ = static_cast<NVIRunList**>(std::calloc(numRows, sizeof(NVIRunList*)));
    if (!rows_)
        return NV_OUT_OF_MEMORY;
    numRows_ = numRows;
    return NV_SUCCESS;
}

void NVIRunMask::setRow(std::uint32_t i, NVIRunListPtr list) {
    if (i >= numRows_)
        return;
    NVIRunList::destroy(rows_[i]);
    rows_[i] = nullptr;
    // A list that is not stored still belongs to the parameter and is freed with it.
    if (list && list->getCount() > 0)
        rows_[i] = list.release();
}

NVStatus NVIRunMask::copyFrom(const NVIRunMask& other) {
    if (this == &other)
        return NV_SUCCESS;
    const NVStatus status = reset(other.numRows_);
    if (status != NV_SUCCESS)
        return status;
    for (std::uint32_t i = 0; i < numRows_; ++i) {
        const NVIRunList* row = other.rows_[i];
        if (!row)
            continue;
        NVIRunList* copy = NVIRunList::allocate(row->getCount());
        if (!copy)
            return NV_OUT_OF_MEMORY;
        std::memcpy(copy->getRuns(), row->getRuns(), sizeof(NVIRunPair) * row->getCount());
        copy->setCount(row->getCount());
        rows_[i] = copy;
    }
    return NV_SUCCESS;
}

NVStatus NVIRunMask::intersect(const NVIRunMask& a, const NVIRunMask& b) {
    // Built aside so that a or b may be this mask.
    NVIRunMask result;
    const std::uint32_t rows = std::max(a.numRows_, b.numRows_);
    // Rows that only one mask has stay null: masks of 10 and 6 rows give 10 rows, the last 4
    // empty.
    const std::uint32_t common = std::min(a.numRows_, b.numRows_);
    NVStatus status = result.reset(rows);
    if (status != NV_SUCCESS)
        return status;
    try {
        NVIRunListBuilder builder;
        for (std::uint32_t i = 0; i < common; ++i) {
            if (!a.rows_[i] || !b.rows_[i])
                continue;
            builder.clear();
            builder.appendIntersection(a.rows_[i], b.rows_[i]);
            if (builder.getCount() == 0)
                continue;
            // The count is known to be non-zero, so null can only mean a failed allocation.
            NVIRunListPtr row = builder.makeRunList();
            if (!row) {
                status = NV_OUT_OF_MEMORY;
                break;
            }
            result.setRow(i, std::move(row));
        }
    } catch (const NVUtilException& e) {
        // The rows finished before the failure still end up in this mask.
        status = e.status;
    }
    *this = std::move(result);
    return status;
}

NVIGeomRect NVIRunMask::getBounds() const {
    NVIGeomRect r{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                  std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
    for (std::uint32_t i = 0; i < numRows_; ++i) {
        const NVIRunList* row = rows_[i];
        if (!row)
            continue;
        const auto y = static_cast<std::int32_t>(std::min<std::uint32_t>(i, std::numeric_limits<std::int32_t>::max()));
        // Runs are sorted and disjoint, so the first holds the smallest column and the last the
        // largest.
        r.x0 = std::min(r.x0, row->begin()->first);
        r.x1 = std::max(r.x1, (row->end() - 1)->last);
        r.y0 = std::min(r.y0, y);
        r.y1 = std::max(r.y1, y);
    }
    return r;
}

} // namespace Norvane
