#pragma once
// Gives a request's interrupt delegate to a (possibly cached) stage for the
// length of a scope: the stage forgets it when the scope ends, whatever way
// it ends, so that a cached reader never asks a finished request.
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIInterruptDelegate.h"

namespace Norvane {

class StageInterruptScope {
public:
    // Does nothing when no delegate is given.
    StageInterruptScope(NVIImageStage& target, NVIInterruptDelegate* interrupt)
        : stage(interrupt ? &target : nullptr)
    {
        if (interrupt) {
            target.setInterruptDelegate(interrupt);
        }
    }
    ~StageInterruptScope()
    {
        if (stage) {
            stage->setInterruptDelegate(nullptr);
        }
    }
    StageInterruptScope(const StageInterruptScope&) = delete;
    StageInterruptScope& operator=(const StageInterruptScope&) = delete;

private:
    NVIImageStage* stage;
};

} // namespace Norvane
