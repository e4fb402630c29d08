/*
 * Gives the calling thread a copy of its locale with only the numeric part replaced by "C", and
 * puts the old one back at the end.
 */
#include "foundation/ScopedCNumericLocale.h"

#include <langinfo.h>

#include <cstring>

namespace Norvane {

ScopedCNumericLocale::ScopedCNumericLocale()
{
    const char* name = nl_langinfo(NL_LOCALE_NAME(LC_NUMERIC));
    if (!name || !*name || std::strcmp(name, "C") == 0) {
        return;
    }
    const locale_t previous = uselocale(static_cast<locale_t>(nullptr));
    // The copy is needed because previous may be the global locale handle, which newlocale does
    // not accept as a base.
    const locale_t base = duplocale(previous);
    if (!base) {
        return;
    }
    const locale_t numericC = newlocale(LC_NUMERIC_MASK, "C", base);
    // On success newlocale takes over base, so it is freed only on failure.
    if (!numericC) {
        freelocale(base);
        return;
    }
    uselocale(numericC);
    m_savedLocale = previous;
    m_numericC = numericC;
}

ScopedCNumericLocale::~ScopedCNumericLocale()
{
    if (m_numericC) {
        // The thread must leave the locale before it is freed.
        uselocale(m_savedLocale);
        freelocale(m_numericC);
    }
}

} // namespace Norvane
