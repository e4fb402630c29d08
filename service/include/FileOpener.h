#pragma once
// Opens the member files of a tile-index mosaic through the image cache, so
// that members are shared with every other request for the same file.
#include "geometry/PersistentImageStageManager.h"

namespace Norvane {
class ImageCache;
} // namespace Norvane

namespace Norvane::Utils {

class FileOpener : public PersistentImageStageManager::FileOpener {
public:
    // A new opener holding one reference. The cache is not owned; it outlives
    // every mosaic it serves.
    explicit FileOpener(ImageCache* cache) : m_cache(cache) {}

    // The member's stage, held busy in the cache for as long as the mosaic
    // keeps it, with one reference for the caller. Never throws: an Error
    // gives its code, anything else 1. The type is not used.
    NVStatus open(const NVFileSpec& path, NVFileType type, NVIImageStage*& stage) override;

private:
    ImageCache* m_cache;
};

} // namespace Norvane::Utils
