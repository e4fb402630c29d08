#include "NVGDALAccessGuard.h"

namespace Norvane {

std::recursive_mutex& getGDALMutex()
{
    // Never destroyed: request threads may still hold GDAL work while the
    // process exits, and a destroyed mutex would crash them.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

} // namespace Norvane
