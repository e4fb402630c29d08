#pragma once
// Supplies run-length masks of the valid pixels of scenes.
#include "pipeline/NVIReferenceCountedObject.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIRunMask;
class NVIScene;

class NVIMaskSource : public NVIReferenceCountedObject {
public:
    // Fills the mask with the valid pixels of the scene: one row per scene
    // row, columns relative to the scene's first column.
    virtual NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) = 0;
    // The same for the scene's pixels that are not valid: within the scene's
    // columns, exactly those that getSceneMask leaves out.
    virtual NVStatus getSceneInvalidMask(const NVIScene& scene, NVIRunMask& mask) = 0;
    // No pixel anywhere is valid.
    virtual bool isEmpty() const = 0;
    // Every pixel is valid: the source masks nothing out.
    virtual bool isComplete() const = 0;
    // Drops the masks the source keeps for reuse; later calls build them anew.
    virtual void releaseMasks() = 0;
};

} // namespace Norvane
