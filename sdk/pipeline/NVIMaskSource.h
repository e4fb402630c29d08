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
};

} // namespace Norvane
