#pragma once
// Property mixin: the stage keeps its own colour lookup table.
#include <memory>
#include <type_traits>

#include "pipeline/NVIImageStage.h"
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

// The setter overrides a stage's; over a plain image, which has no setters,
// it is a new virtual function (a separate layer, so that each class marks
// every function it overrides).
template <class Base, bool = std::is_base_of_v<NVIImageStage, Base>>
class NVIOverridePixelLookupTablesSetter : public Base, public NVIOverridePixelLookupTablesData {
public:
    using Base::Base;

    NVStatus setPixelLookupTable(const NVIPixelLookupTable* table) override { return storePixelLookupTable(table); }
};

template <class Base>
class NVIOverridePixelLookupTablesSetter<Base, false> : public Base, public NVIOverridePixelLookupTablesData {
public:
    using Base::Base;

    virtual NVStatus setPixelLookupTable(const NVIPixelLookupTable* table) { return storePixelLookupTable(table); }
};

template <class Base>
class NVIOverridePixelLookupTables : public NVIOverridePixelLookupTablesSetter<Base> {
public:
    using NVIOverridePixelLookupTablesSetter<Base>::NVIOverridePixelLookupTablesSetter;

    const NVIPixelLookupTable* getPixelLookupTable() const override { return this->lookupTable_.get(); }
};

} // namespace Norvane
