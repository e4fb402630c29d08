#pragma once
// A set of pixels as one sorted list of inclusive column runs per row. The
// mask owns its row table and every row's list; an empty row holds none.
#include <cstdint>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIRunList.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIRunMask {
public:
    NVIRunMask() = default;
    ~NVIRunMask();
    NVIRunMask(const NVIRunMask&) = delete;
    NVIRunMask& operator=(const NVIRunMask&) = delete;
    NVIRunMask(NVIRunMask&& other) noexcept;
    NVIRunMask& operator=(NVIRunMask&& other) noexcept;

    // Frees every row, then makes numRows empty rows. 8 when the row table
    // cannot be allocated; the mask then has no rows.
    NVStatus reset(std::uint32_t numRows);
    std::uint32_t getNumRows() const { return numRows_; }
    // Row i's runs; null for an empty row or a row past the last one.
    const NVIRunList* getRow(std::uint32_t i) const { return i < numRows_ ? rows_[i] : nullptr; }
    // Takes ownership: a list with runs is stored; an empty or null list
    // leaves the row empty. A row past the last one frees the list.
    void setRow(std::uint32_t i, NVIRunListPtr list);
    // 8 when a table or a row cannot be allocated (rows copied so far stay).
    NVStatus copyFrom(const NVIRunMask& other);
    // This mask becomes the row-wise intersection of a and b, with the larger
    // row count; either may be this mask. 8 when out of memory.
    NVStatus intersect(const NVIRunMask& a, const NVIRunMask& b);
    // The inclusive bounding rectangle of every run; an empty mask gives
    // (INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN).
    NVIGeomRect getBounds() const;

private:
    void freeRows();

    std::uint32_t numRows_ = 0;
    NVIRunList** rows_ = nullptr;
};

} // namespace Norvane
