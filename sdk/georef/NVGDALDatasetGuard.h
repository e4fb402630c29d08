#pragma once
// The guard for work on a GDAL dataset that belongs to one reader: numbers
// parse and print with '.' on the calling thread, and GDAL's messages are
// discarded, for the length of the scope. No process lock: each dataset is
// driven by one thread at a time.
#include "georef/NVGDALQuietErrors.h"
#include "foundation/ScopedCNumericLocale.h"

namespace Norvane {

class NVGDALDatasetGuard {
public:
    NVGDALDatasetGuard() = default;
    NVGDALDatasetGuard(const NVGDALDatasetGuard&) = delete;
    NVGDALDatasetGuard& operator=(const NVGDALDatasetGuard&) = delete;

private:
    // Declaration order is acquisition order: the locale first, then the
    // quiet handler; members are released in reverse.
    ScopedCNumericLocale m_locale;
    NVGDALQuietErrors m_quiet;
};

} // namespace Norvane
