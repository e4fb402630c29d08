#pragma once
// Asked before every progress report whether a read or write should stop;
// by convention an interrupted operation answers 50031.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIInterruptDelegate {
public:
    virtual ~NVIInterruptDelegate() = default;
    virtual NVStatus checkInterrupt() = 0;
};

} // namespace Norvane
