#pragma once
// Told of an error by the stage or writer it is set on, with the status and
// a text; what it answers is returned to that caller. Like the other
// delegates it is stored without being owned.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIErrorDelegate {
public:
    virtual ~NVIErrorDelegate() = default;
    virtual NVStatus reportError(NVStatus status, const char* message) = 0;
};

} // namespace Norvane
