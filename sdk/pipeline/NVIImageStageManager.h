#pragma once
// A reference-counted factory of the member images of a source that holds
// several (tile-index mosaics, JPEG 2000 code-streams, composite Pyrion
// files). A created stage carries one reference, owned by the caller.
#include <cstdint>

#include "pipeline/NVIReferenceCountedObject.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIImageStage;

class NVIImageStageManager : public NVIReferenceCountedObject {
public:
    NVIImageStageManager() = default;

    // Hands out what createImageStage made; its status.
    virtual NVStatus createImage(std::uint32_t index, NVIImageStage*& stage);
    // The same with the status dropped; null on failure.
    virtual NVIImageStage* createImage(std::uint32_t index);
    // The one operation every manager implements.
    virtual NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) = 0;
    // A small image of the whole set; none and 0 unless the manager has one.
    virtual NVStatus createOverviewImage(NVIImageStage*& stage);
    virtual void setNumImages(std::uint32_t count) { numImages_ = count; }
    std::uint32_t getNumImages() const { return numImages_; }

private:
    std::uint32_t numImages_ = 0;
};

} // namespace Norvane
