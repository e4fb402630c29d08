#pragma once
// The coded planes of one member image: its plane-set and security packets
// and the plane store, whose subblock table is kept whole or partial by the
// memory model.
#include <cstdint>
#include <memory>

#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class QV3FileSimpleImageSource;
class QV3PlanesetPacket;
class QV3SecurityPacket;

class QV3FileSimplePlaneSource {
public:
    enum MemoryModel : std::int32_t { kFull = 2, kPartial = 3, kDefault = 4 };
    static constexpr std::uint64_t kPartialThreshold = 0x10000000;

    QV3FileSimplePlaneSource(QV3FileSimpleImageSource& imageSource, std::int32_t memoryModel)
        : m_imageSource(imageSource), m_memoryModel(memoryModel)
    {
    }

    // Finds the packets, resolves the memory model and loads the plane store.
    NVStatus open();
    // A new client with a reader of its own; null on failure.
    QV3FilePlaneStoreClient* createPlaneStoreClient();

    // The model a plane source uses: the environment's NV_QV3_MEMORY_MODEL
    // ("partial", "full" or "default" at the start of its value) overrides the
    // constructed one; the default chooses by the estimate; the partial table
    // needs data-first planes in pipeline order.
    static std::int32_t resolveMemoryModel(std::int32_t constructed, std::uint64_t estimate,
                                           std::uint32_t subblockOrder, std::uint32_t planeLayout,
                                           std::uint8_t bodyVersionMajor);

    QV3FileSimpleImageSource& getImageSource() const { return m_imageSource; }
    const QV3ImageInfo& getImageInfo() const { return *m_info; }
    std::int32_t getMemoryModel() const { return m_memoryModel; }
    const QV3SecurityPacket* getSecurityPacket() const { return m_security; }

private:
    NVStatus findPackets();

    QV3FileSimpleImageSource& m_imageSource;
    std::int32_t m_memoryModel;
    std::unique_ptr<QV3ImageInfo> m_info;
    QV3PlanesetPacket* m_planeset = nullptr;
    QV3SecurityPacket* m_security = nullptr;
    std::unique_ptr<QV3FilePlaneStore> m_store;
};

} // namespace Norvane
