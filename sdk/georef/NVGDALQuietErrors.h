#pragma once
// Silences GDAL and OSR messages on the calling thread for one scope. GDAL
// keeps its error-handler stack per thread, so other threads keep theirs.
#include <cpl_error.h>

namespace Norvane {

// Discards every GDAL message; failures are seen only in return values.
void CPL_STDCALL quietGDALErrorHandler(CPLErr errorClass, CPLErrorNum errorNumber, const char* message);

class NVGDALQuietErrors {
public:
    NVGDALQuietErrors();
    ~NVGDALQuietErrors();
    NVGDALQuietErrors(const NVGDALQuietErrors&) = delete;
    NVGDALQuietErrors& operator=(const NVGDALQuietErrors&) = delete;
};

} // namespace Norvane
