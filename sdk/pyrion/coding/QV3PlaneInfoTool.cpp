/*
 * Reads an image's subblocks one after another through a store client and hands each bit-plane
 * record to a visitor. init has to succeed first: it builds the client and the subblock in locals
 * and moves them into the members at the very end, so after a failure visitBitplanes refuses to
 * run. One QV3Subblock is reused for the whole walk.
 */
#include "pyrion/coding/QV3PlaneInfoTool.h"

#include <new>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3SubblockIter.h"

namespace Norvane {

NVStatus QV3PlaneInfoTool::init(QV3FilePlaneStore& store, QV3FilePlaneReader* reader)
{
    // Owned from the first line, so that the early returns below free the reader.
    std::unique_ptr<QV3FilePlaneReader> owned(reader);
    m_client.reset();
    m_subblock.reset();
    m_reader = nullptr;
    if (!owned) {
        return PYRION_BAD_ARGUMENT;
    }
    std::unique_ptr<QV3FilePlaneStoreClient> client(new (std::nothrow) QV3FilePlaneStoreClient(store, owned.get()));
    if (!client) {
        return PYRION_OUT_OF_MEMORY;
    }
    // Released only once the client exists; had that allocation failed, the local pointer would
    // still delete the reader.
    owned.release();
    std::unique_ptr<QV3Subblock> subblock(new (std::nothrow) QV3Subblock);
    if (!subblock) {
        return PYRION_OUT_OF_MEMORY;
    }
    NVStatus status = subblock->setPlaneCount(client->getPlaneCount());
    if (status != NV_SUCCESS) {
        return status;
    }
    status = reader->ensureOpen();
    if (status != NV_SUCCESS) {
        return status;
    }
    m_client = std::move(client);
    m_subblock = std::move(subblock);
    m_reader = reader;
    return NV_SUCCESS;
}

NVStatus QV3PlaneInfoTool::visitBitplanes(const PlaneVisitor& visitor, bool decipher)
{
    if (!m_client || !m_subblock) {
        return PYRION_BAD_ARGUMENT;
    }
    const QV3ImageInfo& info = m_client->getImageInfo();
    // Any order other than 5 falls back to 1.
    const std::uint32_t order = info.subblockOrder == 5 ? 5 : 1;
    std::unique_ptr<QV3SubblockIter> it(createSubblockIter(order));
    if (!it || !it->init(info)) {
        return PYRION_BAD_ARGUMENT;
    }
    const std::uint16_t planes = m_client->getPlaneCount();
    for (it->reset(); !it->atEnd(); it->advance(1)) {
        // The position is set before each read because the same subblock object served the
        // previous one.
        m_subblock->setPosition(static_cast<std::uint8_t>(it->band), it->subblockNumber, info);
        NVStatus status = m_client->readSubblock(it->band, it->subblockNumber, *m_subblock, decipher);
        if (status != NV_SUCCESS) {
            return status;
        }
        QV3RecordKey key;
        key.band = static_cast<std::uint8_t>(it->band);
        key.subblockNumber = it->subblockNumber;
        for (std::uint16_t p = 0; p < planes; ++p) {
            key.plane = p;
            for (int j = 0; j < 32; ++j) {
                key.bitplane = static_cast<std::uint8_t>(j);
                // The record is a reference into the reused subblock, so a visitor that needs it
                // later must copy it. Three planes give 96 calls for each subblock.
                status = visitor(key, m_subblock->record(p, j));
                if (status != NV_SUCCESS) {
                    return status;
                }
            }
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
