/*
 * Pushes a do-nothing GDAL error handler on construction and pops it on destruction, so scopes
 * nest.
 */
#include "georef/NVGDALQuietErrors.h"

namespace Norvane {

void CPL_STDCALL quietGDALErrorHandler(CPLErr, CPLErrorNum, const char*) {}

NVGDALQuietErrors::NVGDALQuietErrors()
{
    CPLPushErrorHandlerEx(quietGDALErrorHandler, nullptr);
}

NVGDALQuietErrors::~NVGDALQuietErrors()
{
    CPLPopErrorHandler();
}

} // namespace Norvane
