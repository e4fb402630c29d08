#pragma once
// Forces the "C" numeric locale on the calling thread for the life of the
// scope, so that decimal points print and parse as '.' whatever the user's
// locale is. Only the calling thread is affected: the switch goes through a
// per-thread locale, never the process-wide one, so it is safe around calls
// into libraries (GDAL) made from several request threads at once.
#include <locale.h>

namespace Norvane {

class ScopedCNumericLocale {
public:
    ScopedCNumericLocale();
    ~ScopedCNumericLocale();
    ScopedCNumericLocale(const ScopedCNumericLocale&) = delete;
    ScopedCNumericLocale& operator=(const ScopedCNumericLocale&) = delete;

private:
    // The locale the thread used before, restored on exit; both null when
    // the numeric locale already was "C" and nothing was changed.
    locale_t m_savedLocale = nullptr;
    locale_t m_numericC = nullptr;
};

} // namespace Norvane
