#pragma once
// The guard for work on a GDAL dataset that belongs to one reader: numbers
// parse and print with '.' on the calling thread, and GDAL's messages are
// discarded, for the length of the scope. No process lock: each dataset is
// driven by one thread at a time.
#include <locale.h>

#include "NVGDALQuietErrors.h"

namespace Norvane {

class NVGDALDatasetGuard {
public:
    NVGDALDatasetGuard() = default;
    NVGDALDatasetGuard(const NVGDALDatasetGuard&) = delete;
    NVGDALDatasetGuard& operator=(const NVGDALDatasetGuard&) = delete;

private:
    // Switches the calling thread to its current locale with LC_NUMERIC "C".
    // The switch is per thread (uselocale), so one request forcing "C" never
    // changes another thread's formatting or the process locale.
    class NumericCLocale {
    public:
        NumericCLocale();
        ~NumericCLocale();
        NumericCLocale(const NumericCLocale&) = delete;
        NumericCLocale& operator=(const NumericCLocale&) = delete;

    private:
        locale_t m_numericC = static_cast<locale_t>(0); // null when nothing was changed
        locale_t m_previous = static_cast<locale_t>(0);
    };

    // Declaration order is acquisition order: locale first, then the quiet
    // handler; members are released in reverse.
    NumericCLocale m_locale;
    NVGDALQuietErrors m_quiet;
};

} // namespace Norvane
