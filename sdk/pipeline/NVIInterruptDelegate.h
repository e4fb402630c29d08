#pragma once
// Asked before every progress report whether a read or write should stop;
// by convention an interrupted operation answers 50031.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIInterruptDelegate {
public:
    virtual ~NVIInterruptDelegate() = default;
    virtual NVStatus checkInterrupt() = 0;
    // Whether checkInterrupt may be called from any thread at any time (a
    // flag behind an atomic): work a read hands to other threads may then
    // ask it too. Most delegates keep unsynchronised state and are asked
    // only by the thread they serve.
    virtual bool isThreadSafe() const { return false; }
};

} // namespace Norvane
