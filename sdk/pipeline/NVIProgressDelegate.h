#pragma once
// Receives the progress of a read or write; a non-zero status ends it.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIProgressDelegate {
public:
    virtual ~NVIProgressDelegate() = default;
    // fraction: 0.0 to 1.0.
    virtual NVStatus reportProgress(float fraction) = 0;
};

} // namespace Norvane
