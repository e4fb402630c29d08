#pragma once
// The guard around coordinate-system work, transformer creation and
// destruction, warp set-up and other OSR/GDAL calls that share process-wide
// state: the process GDAL mutex, then the "C" numeric locale for the calling
// thread, then GDAL's messages silenced; released in the reverse order. It
// covers a whole sequence of related calls (create a spatial reference, query
// it, destroy it), and a thread that holds it may take it again.
#include "georef/NVGDALDatasetGuard.h"
#include "foundation/NVMutex.h"
#include "foundation/NVMutexLocker.h"

namespace Norvane {

// The one process-wide GDAL mutex. Recursive: nested guards on one thread are
// normal (a comparison of two systems takes the guard inside a guarded call).
NVMutex* getGDALMutex();

class NVGDALAccessGuard {
public:
    NVGDALAccessGuard() : m_lock(getGDALMutex()) {}
    NVGDALAccessGuard(const NVGDALAccessGuard&) = delete;
    NVGDALAccessGuard& operator=(const NVGDALAccessGuard&) = delete;

private:
    // Declaration order is acquisition order; members are released in reverse.
    NVMutexLocker m_lock;
    NVGDALDatasetGuard m_localeAndQuiet;
};

} // namespace Norvane
