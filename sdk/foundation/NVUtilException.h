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

} // namespace Norvane
