#include "DataPaths.h"

#include <cstdlib>

#include <cpl_conv.h>

#include "foundation/NVFileSpec.h"

namespace Norvane {

bool setDataPathVariable(const char* name, const char* subdirectory, const char* const* candidates)
{
    static const char* const builtInCandidates[] = {"../share", "share", nullptr};
    if (!candidates) {
        candidates = builtInCandidates;
    }
    if (const char* current = std::getenv(name); current && *current && NVFileSpec(current, 1).isDirectory()) {
        return true;
    }
    for (const char* const* candidate = candidates; *candidate; ++candidate) {
        const NVFileSpec base(*candidate, 1);
        if (base.isEmpty() || !base.isAbsolute()) {
            continue;
        }
        const NVFileSpec directory(base, subdirectory, 1);
        if (directory.isDirectory()) {
            return ::setenv(name, directory.getUTF8String(), 1) == 0;
        }
    }
    NVFileSpec executable;
    if (executable.findInPath(nullptr) != NV_SUCCESS) {
        return false;
    }
    const NVFileSpec executableDirectory = executable.getParent();
    for (const char* const* candidate = candidates; *candidate; ++candidate) {
        const NVFileSpec directory(executableDirectory, *candidate, subdirectory, 1);
        if (directory.isDirectory()) {
            return ::setenv(name, directory.getUTF8String(), 1) == 0;
        }
    }
    return false;
}

namespace {

// GDAL's own data directory, as the installed library finds it without the
// variable (its compiled-in place); the variable is set to it so that the
// coordinate-system code, which requires the variable, works.
bool setInstalledGDALData()
{
    const char* file = CPLFindFile("gdal", "gdalvrt.xsd");
    if (!file) {
        return false;
    }
    const NVFileSpec directory = NVFileSpec(file, 1).getParent();
    return directory.isDirectory() && ::setenv("GDAL_DATA", directory.getUTF8String(), 1) == 0;
}

} // namespace

bool setupDataPaths(const char* const* candidates)
{
    // Both always run, so PROJ gets its path even when GDAL's fails.
    const bool gdal = setDataPathVariable("GDAL_DATA", "gdal", candidates) || setInstalledGDALData();
    const bool proj = setDataPathVariable("PROJ_LIB", "proj", candidates);
    return gdal && proj;
}

} // namespace Norvane
