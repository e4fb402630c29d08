/*
 * Reads, writes and compares the packet that names the overview image and, in version 1, carries
 * the header table. While a save runs, the database copies the headers it writes into m_table,
 * which is registered as its shadow stream. write() is therefore called twice for version 1: once
 * to reserve the room and once, after the headers have been collected, to fill it. The table read
 * from a file is kept apart in m_readTable as raw bytes and is not used for writing.
 */
#include "pyrion/container/QV3ContentsPacket.h"

#include <new>

#include "pyrion/container/DB.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

QV3ContentsPacket::QV3ContentsPacket(const QV3PacketType& type, DB* database)
    : QV3Packet(type), m_table(new (std::nothrow) NVIODynamicMemStream), m_database(database)
{
    // A table stream that cannot be set up is dropped, so a null m_table is the sign of failure
    // that clone() and write() test for.
    if (m_table && (m_table->initialize(4096, 2.0f) != NV_SUCCESS || m_table->open() != NV_SUCCESS)) {
        m_table.reset();
    }
    if (m_database != nullptr && m_table) {
        m_database->setShadowStream(m_table.get());
    }
}

QV3ContentsPacket::~QV3ContentsPacket()
{
    // Runs before the members are destroyed, so the database does not keep a pointer to a dead
    // stream. The database must still exist at this point.
    if (m_database != nullptr && m_table) {
        m_database->clearShadowStream(m_table.get());
    }
}

QV3ContentsPacket* QV3ContentsPacket::clone() const
{
    // The copy is not registered with the database: one collector is enough.
    auto* copy = new (std::nothrow) QV3ContentsPacket(getPacketType(), nullptr);
    if (copy == nullptr || copy->getType() == nullptr || !copy->m_table) {
        delete copy;
        return nullptr;
    }
    copy->m_overviewImage = m_overviewImage;
    try {
        copy->m_readTable = m_readTable;
    } catch (const std::bad_alloc&) {
        delete copy;
        return nullptr;
    }
    return copy;
}

NVStatus QV3ContentsPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::uint64_t length = 0;
    NVStatus status = resolveBodyLength(stream, bodyLength, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    std::uint32_t overview = 0;
    // The length is tested first, so a body too short for the overview number is not read at all.
    if (length < 4 || !readBigEndian32(stream, overview)) {
        return PYRION_READ_ERROR;
    }
    m_overviewImage = static_cast<std::int32_t>(overview);
    if (getVersionMajor() == 0) {
        return length == 4 ? NV_SUCCESS : PYRION_READ_ERROR;
    }
    if (getVersionMajor() != 1) {
        return PYRION_BAD_VERSION;
    }
    if (length - 4 > 0xFFFFFFFFu) {
        return PYRION_CORRUPT_FILE;
    }
    std::vector<std::uint8_t> table;
    try {
        // Whatever follows the overview number is the table: a body of 112 bytes leaves 108. It
        // goes to a local vector first, so a short read does not disturb m_readTable.
        table.resize(length - 4);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const auto count = static_cast<std::uint32_t>(table.size());
    if (count != 0 && stream.read(table.data(), count) != count) {
        return PYRION_READ_ERROR;
    }
    m_readTable = std::move(table);
    return NV_SUCCESS;
}

NVStatus QV3ContentsPacket::write(NVIOStreamInf& stream)
{
    if (getVersionMajor() == 0) {
        return writeBigEndian32(stream, static_cast<std::uint32_t>(m_overviewImage)) ? NV_SUCCESS
                                                                                      : PYRION_WRITE_ERROR;
    }
    if (!m_table || m_database == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    // 0 means that no room has been reserved yet. The sum starts at 4 for the overview number, so
    // it is non-zero afterwards even for an empty database, and the next call takes the second
    // phase.
    if (m_pendingTableSize == 0) {
        std::int64_t pending = 4;
        for (std::size_t i = 0; i < m_database->size(); ++i) {
            const DBObjectType* key = m_database->at(i)->getType();
            if (key != nullptr) {
                pending += key->headerSize();
            }
        }
        m_pendingTableSize = pending;
        // Skips all but the last reserved byte and writes that one, so the stream really extends
        // over the room. Three headers of 36 bytes make 112: a skip of 111 and one byte.
        if (stream.seek(pending - 1, NVIOStreamInf::Current) != NV_SUCCESS) {
            return PYRION_IO_ERROR;
        }
        return writeByte(stream, 0) ? PYRION_NEEDS_REWRITE : PYRION_WRITE_ERROR;
    }
    if (!writeBigEndian32(stream, static_cast<std::uint32_t>(m_overviewImage))) {
        return PYRION_WRITE_ERROR;
    }
    // The collected headers must fill the reserved room exactly, 108 bytes in that example, or the
    // table would not fit between its neighbours. The caller has to bring the stream back to the
    // start of the body before this phase.
    if (static_cast<std::int64_t>(m_table->getSize()) != m_pendingTableSize - 4) {
        return PYRION_WRITE_ERROR;
    }
    const std::uint32_t size = m_table->getSize();
    if (size != 0 && stream.write(m_table->getData(), size) != size) {
        return PYRION_WRITE_ERROR;
    }
    m_pendingTableSize = 0;
    // A later save collects its own headers.
    m_table->close();
    // The same stream object is set up again, so the pointer registered with the database stays
    // valid.
    if (m_table->initialize(4096, 2.0f) != NV_SUCCESS || m_table->open() != NV_SUCCESS) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

bool QV3ContentsPacket::equals(const QV3Packet& other) const
{
    const auto* contents = dynamic_cast<const QV3ContentsPacket*>(&other);
    if (contents == nullptr || contents->m_overviewImage != m_overviewImage) {
        return false;
    }
    // Compares the table as read; headers collected for a save do not count.
    return contents->m_readTable == m_readTable;
}

} // namespace Norvane
