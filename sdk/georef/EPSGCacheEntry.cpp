#include "georef/EPSGCacheEntry.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ogr_spatialref.h>
#include <strings.h>

namespace Norvane {

bool EPSGCacheEntry::identify(const OGRSpatialReference& srs)
{
    const char* authority = srs.GetAuthorityName(nullptr);
    if (!authority || strcasecmp(authority, "EPSG") != 0)
        return matches;
    // The code comes from a file or a request: parse it without atoi's
    // overflow, and let anything that is no int32 fail the import as 0 does.
    const char* codeText = srs.GetAuthorityCode(nullptr);
    code = 0;
    if (codeText) {
        errno = 0;
        const long value = std::strtol(codeText, nullptr, 10);
        if (errno == 0 && value >= INT32_MIN && value <= INT32_MAX)
            code = static_cast<std::int32_t>(value);
    }
    OGRSpatialReference definition;
    if (definition.importFromEPSG(code) == OGRERR_NONE) {
        matches = definition.IsSame(&srs) != 0;
        status = NV_SUCCESS;
    }
    return matches;
}

} // namespace Norvane
