/*
 * Turns the plane-set packet of one member image into a loaded plane store and hands out clients
 * that read coded data through it. open() must succeed first: it looks up the packets and the
 * memory estimate through the container's stream, gives that stream back, and loads the store
 * through a reader on a duplicate stream. createPlaneStoreClient() reuses the packets and the
 * image description found then, but makes a fresh duplicate stream and reader on each call.
 */
#include "pyrion/readers/QV3FileSimplePlaneSource.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/readers/QV3FileSimpleImageSource.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3SecurityPacket.h"

namespace Norvane {

// An environment value that matches none of the three words leaves the constructed model in place.
// With the default model, an estimate of 0x0FFFFFFF gives full and 0x10000000 gives partial, which
// then still has to pass the layout test.
std::int32_t QV3FileSimplePlaneSource::resolveMemoryModel(std::int32_t constructed, std::uint64_t estimate,
                                                          std::uint32_t subblockOrder, std::uint32_t planeLayout,
                                                          std::uint8_t bodyVersionMajor)
{
    std::int32_t model = constructed;
    if (const char* value = std::getenv("NV_QV3_MEMORY_MODEL")) {
        if (std::strncmp(value, "partial", 6) == 0) {
            model = kPartial;
        } else if (std::strncmp(value, "full", 4) == 0) {
            model = kFull;
        } else if (std::strncmp(value, "default", 7) == 0) {
            model = kDefault;
        }
    }
    if (model == kDefault) {
        model = estimate < kPartialThreshold ? kFull : kPartial;
    }
    // This test comes last so that it also binds a partial model asked for by the environment or
    // the caller; with planeLayout 0, for example, such a request ends as full.
    if (model == kPartial && !(subblockOrder == 1 && planeLayout == 2 && bodyVersionMajor == 0)) {
        model = kFull;
    }
    return model;
}

NVStatus QV3FileSimplePlaneSource::findPackets()
{
    QV3FileSimpleContainer& container = m_imageSource.getContainer();
    const auto image = static_cast<std::uint32_t>(m_imageSource.getImageNumber());
    constexpr std::uint32_t kAny = QV3PacketType::kAny;
    QV3Packet* packet = nullptr;
    if (const NVStatus status = container.findPacket(QV3PacketType(QV3PacketDB::kPlaneset, kAny, kAny, image, 0, 0),
                                                     packet)) {
        return status;
    }
    m_planeset = dynamic_cast<QV3PlanesetPacket*>(packet);
    if (!m_planeset) {
        return PYRION_BAD_CONTEXT;
    }
    if (const NVStatus status = container.findPacket(QV3PacketType(QV3PacketDB::kSecurity, kAny, kAny, image, 0, 0),
                                                     packet)) {
        return status;
    }
    // The cast may leave this null; createPlaneStoreClient() then sets a null lock instead of
    // failing.
    m_security = dynamic_cast<QV3SecurityPacket*>(packet);
    try {
        // The description is copied because two of its fields are replaced below by the plane-set
        // packet's values; the image source's own record stays unchanged.
        m_info = std::make_unique<QV3ImageInfo>(m_imageSource.getImageInfo());
    } catch (const NVUtilException&) {
        return PYRION_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    m_info->subblockOrder = m_planeset->getSubblockOrder();
    m_info->planeLayout = m_planeset->getPlaneLayout();
    return NV_SUCCESS;
}

NVStatus QV3FileSimplePlaneSource::open()
{
    QV3FileSimpleContainer& container = m_imageSource.getContainer();
    if (m_store) {
        return PYRION_BAD_CONTEXT;
    }
    if (const NVStatus status = container.reopenStream()) {
        return status;
    }
    NVStatus status = findPackets();
    std::uint64_t estimate = 0;
    if (status == NV_SUCCESS) {
        status = container.estimateMemory(m_imageSource.getImageNumber(), estimate);
    }
    // The stream goes back even when a lookup failed, and the earlier error takes precedence over
    // one from the release.
    const NVStatus release = container.releaseStream();
    if (status != NV_SUCCESS) {
        return status;
    }
    if (release != NV_SUCCESS) {
        return release;
    }
    std::unique_ptr<NVIOStreamInf> duplicate(container.duplicateStream());
    container.releaseStream();
    if (!duplicate) {
        return PYRION_IO_ERROR;
    }
    m_memoryModel = resolveMemoryModel(m_memoryModel, estimate, m_planeset->getSubblockOrder(),
                                       m_planeset->getPlaneLayout(), m_planeset->getVersionMajor());
    std::unique_ptr<QV3FilePlaneStore> store(new (std::nothrow) QV3FilePlaneStore(*m_info, m_memoryModel));
    if (!store) {
        return PYRION_OUT_OF_MEMORY;
    }
    // Only the interleaved and the data-first layouts exist; any other byte
    // is damage, not a lack of memory.
    if (m_planeset->getPlaneLayout() != 0 && m_planeset->getPlaneLayout() != 2) {
        return PYRION_CORRUPT_FILE;
    }
    std::unique_ptr<QV3FilePlaneReader> reader(
        createPlaneReader(*m_info, *m_planeset, duplicate.get(), true, container.keepsStreamOpen()));
    if (!reader) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The reader owns the stream from here, so the local pointer gives it up; until then a failed
    // creation still frees the duplicate.
    duplicate.release();
    status = store->load(*reader, m_planeset->getPlaneDataPosition());
    if (status == NV_SUCCESS) {
        // Kept only after a complete load, since a set m_store makes a second open() fail and lets
        // createPlaneStoreClient() run.
        m_store = std::move(store);
    }
    return status;
}

QV3FilePlaneStoreClient* QV3FileSimplePlaneSource::createPlaneStoreClient()
{
    if (!m_store) {
        return nullptr;
    }
    QV3FileSimpleContainer& container = m_imageSource.getContainer();
    std::unique_ptr<NVIOStreamInf> duplicate(container.duplicateStream());
    container.releaseStream();
    if (!duplicate) {
        return nullptr;
    }
    // Decode reads go through read buffers only when QV3_USE_STREAM_BUFFERS is set.
    std::unique_ptr<QV3FilePlaneReader> reader(createPlaneReader(*m_info, *m_planeset, duplicate.get(), true,
                                                                 container.keepsStreamOpen(), qv3UseStreamBuffers()));
    if (!reader) {
        return nullptr;
    }
    duplicate.release();
    // The stream stays closed between decode calls unless the container keeps it open.
    if (!container.keepsStreamOpen()) {
        reader->closeIfOwned();
    }
    // The reader passes to the client only once the client exists; if the allocation fails, the
    // local pointer frees the reader and the caller gets null.
    auto* client = new (std::nothrow) QV3FilePlaneStoreClient(*m_store, reader.get());
    if (client) {
        reader.release();
        // Locked records are deciphered through the image's lock; an image
        // that claims to be locked but has none fails on its locked records.
        client->setLock(m_security ? m_security->getLock() : nullptr);
    }
    return client;
}

} // namespace Norvane
