#include "NVIImageStage.h"

#include "NVISceneBuffer.h"

namespace Norvane {

NVIImageStage::~NVIImageStage() = default;

// The strip pull protocol that checks requests and keeps the strip
// bookkeeping is not built yet; until then no stage can be read.
NVStatus NVIImageStage::readBegin(const NVIPixel&, const NVIScene&) { return NV_NOT_IMPLEMENTED; }

NVStatus NVIImageStage::readStrip(NVISceneBuffer&, const NVIScene&) { return NV_NOT_IMPLEMENTED; }

NVStatus NVIImageStage::readEnd() {
    stripState_.reset();
    return NV_NOT_IMPLEMENTED;
}

} // namespace Norvane
