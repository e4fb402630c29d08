#pragma once
// Property mixin: the stage keeps its own colour lookup table.
#include <memory>

#include "pipeline/NVIPixelLookupTable.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverridePixelLookupTablesData {
protected:
    // Replaces the table with a copy; none clears. 8 when out of memory; a
    // copy that cannot allocate its entries throws NVUtilException(8).
    NVStatus storePixelLookupTable(const NVIPixelLookupTable* table);

    std::unique_ptr<NVIPixelLookupTable> lookupTable_;
};

template <class Base>
class NVIOverridePixelLookupTables : public Base, public NVIOverridePixelLookupTablesData {
public:
    using Base::Base;

    const NVIPixelLookupTable* getPixelLookupTable() const override { return lookupTable_.get(); }
    virtual NVStatus setPixelLookupTable(const NVIPixelLookupTable* table) { return storePixelLookupTable(table); }
};

} // namespace Norvane
