/*
 * Replaces a stage's owned lookup table with a copy; the old table is freed first, so a failed
 * copy leaves none.
 */
#include "pipeline/NVIOverridePixelLookupTables.h"

#include <new>

namespace Norvane {

NVStatus NVIOverridePixelLookupTablesData::storePixelLookupTable(const NVIPixelLookupTable* table) {
    lookupTable_.reset();
    if (!table)
        return NV_SUCCESS;
    lookupTable_.reset(new (std::nothrow) NVIPixelLookupTable(*table));
    return lookupTable_ ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

} // namespace Norvane
