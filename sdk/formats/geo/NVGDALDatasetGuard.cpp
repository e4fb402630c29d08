#include "NVGDALDatasetGuard.h"

namespace Norvane {

NVGDALDatasetGuard::NumericCLocale::NumericCLocale()
{
    // A copy of whatever the thread uses now (its own locale or the global
    // one) with only the numeric category replaced.
    locale_t copy = duplocale(uselocale(static_cast<locale_t>(0)));
    if (copy == static_cast<locale_t>(0))
        return; // leave the locale alone rather than fail the GDAL work
    locale_t numericC = newlocale(LC_NUMERIC_MASK, "C", copy);
    if (numericC == static_cast<locale_t>(0)) {
        freelocale(copy);
        return;
    }
    m_numericC = numericC;
    m_previous = uselocale(numericC);
}

NVGDALDatasetGuard::NumericCLocale::~NumericCLocale()
{
    if (m_numericC != static_cast<locale_t>(0)) {
        uselocale(m_previous);
        freelocale(m_numericC);
    }
}

} // namespace Norvane
