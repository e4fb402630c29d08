#include "Utils.h"

#include <algorithm>
#include <cstdlib>

#include "NVFileSpec.h"

namespace Norvane::Utils {

namespace {

// ASCII case folding only: option words are plain English, and the process
// locale must not change what they mean.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool isTrue(std::string_view text)
{
    return equalsIgnoreCase(text, "true") || equalsIgnoreCase(text, "yes");
}

bool isFalse(std::string_view text)
{
    return equalsIgnoreCase(text, "false") || equalsIgnoreCase(text, "no");
}

bool isSame(std::string_view text)
{
    return equalsIgnoreCase(text, "same");
}

} // namespace Norvane::Utils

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

bool setupDataPaths(const char* const* candidates)
{
    // Both always run, so PROJ gets its path even when GDAL's fails.
    const bool gdal = setDataPathVariable("GDAL_DATA", "gdal", candidates);
    const bool proj = setDataPathVariable("PROJ_LIB", "proj", candidates);
    return gdal && proj;
}

} // namespace Norvane
