// Reads arbitrary bytes as a tile-index file. A file that opens must also
// survive being shown as a mosaic: its tree is walked for a few scenes (the
// members themselves cannot be opened here, which ends those reads cleanly).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "geometry/NVIMosaicFilter.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "geometry/PersistentImageStageManager.h"

using namespace Norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    NVIOStreamInf* stream = nullptr;
    if (openMemStreamCopy(stream, data, static_cast<std::uint32_t>(size)) != NV_SUCCESS) {
        return 0;
    }
    PersistentImageStageManager* manager = PersistentImageStageManager::create();
    const NVStatus status = manager->readIndex(stream, NVFileSpec(), nullptr);
    if (status == NV_SUCCESS) {
        if (!manager->getImageInfo() || !manager->getRStarTree()) {
            std::abort();
        }
        (void)manager->getMemoryUsage();
        NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
        if (mosaic->initializeFromIndex(manager, *manager->getImageInfo(), manager->getRStarTree(), 1) ==
            NV_SUCCESS) {
            const std::uint32_t w = std::min<std::uint32_t>(mosaic->getWidth(), 64);
            const std::uint32_t h = std::min<std::uint32_t>(mosaic->getHeight(), 64);
            (void)mosaic->getModifications(NVIScene(0, 0, w, h, 1.0));
            try {
                NVISceneBuffer buffer(mosaic->getPixelProps(), w, h);
                (void)mosaic->read(buffer, NVIScene(0, 0, w, h, 1.0));
            } catch (...) {
            }
        }
        mosaic->release();
    }
    manager->release();
    return 0;
}
