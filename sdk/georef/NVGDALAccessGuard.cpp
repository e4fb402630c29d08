#include "georef/NVGDALAccessGuard.h"

namespace Norvane {

namespace {
// Made before main runs, so the first GDAL work of any thread finds it.
[[maybe_unused]] NVMutex* const gdalMutex = getGDALMutex();
} // namespace

NVMutex* getGDALMutex()
{
    // Never destroyed: request threads may still be inside GDAL work while the
    // process exits, and a destroyed mutex would fail them.
    static NVMutex* const mutex = new NVMutex;
    return mutex;
}

} // namespace Norvane
