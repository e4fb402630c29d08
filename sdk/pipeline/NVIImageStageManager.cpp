/*
 * Supplies the default ways to get a member image, both built on createImageStage, and a default
 * for managers without an overview image.
 */
#include "pipeline/NVIImageStageManager.h"

#include "pipeline/NVIImageStage.h"

namespace Norvane {

NVStatus NVIImageStageManager::createImage(std::uint32_t index, NVIImageStage*& stage) {
    NVIImageStage* created = nullptr;
    const NVStatus status = createImageStage(index, created);
    // Assigned on failure too, so the caller gets null or whatever the manager left.
    stage = created;
    return status;
}

NVIImageStage* NVIImageStageManager::createImage(std::uint32_t index) {
    NVIImageStage* created = nullptr;
    if (createImageStage(index, created) != NV_SUCCESS) {
        // A stage left behind by a failing manager is not handed out.
        if (created)
            created->release();
        return nullptr;
    }
    return created;
}

NVStatus NVIImageStageManager::createOverviewImage(NVIImageStage*& stage) {
    stage = nullptr;
    return NV_SUCCESS;
}

} // namespace Norvane
