#pragma once
// Thrown by SDK code that has no status to return (constructors, value
// operations that fail to allocate). Not a standard exception on purpose:
// callers inside the SDK catch it and return its status.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVUtilException {
public:
    explicit NVUtilException(NVStatus s) : status(s) {}
    NVUtilException(const NVUtilException&) = default;
    virtual ~NVUtilException() = default;

    NVStatus status;
};

// The status of the exception being handled, for the edge where SDK code
// turns exceptions back into statuses: an NVUtilException's own status, the
// out-of-memory status of the caller's area (8 unless given) for
// std::bad_alloc. Call it only inside a catch block; any other exception goes
// on to the caller as if it had not been caught.
//     try { ... } catch (...) { return statusFromException(); }
NVStatus statusFromException(NVStatus outOfMemory = NV_OUT_OF_MEMORY);
// The same, where every other exception ends here too, as `otherwise` (a
// failure thrown by a library below the SDK).
NVStatus statusFromException(NVStatus outOfMemory, NVStatus otherwise);

} // namespace Norvane
