/*
 * Turns a metadata body into an owned malloc buffer and back: a big-endian 32-bit length, then
 * that many bytes. The key is not in the body; it travels in the packet type, which makeType
 * builds and getKey takes apart. Reading also records where the body lay, for getBodyRange to
 * report and clone to carry over.
 */
#include "pyrion/container/QV3MetadataPacket.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3PacketDB.h"

namespace Norvane {

void QV3MetadataPacket::FreeBytes::operator()(std::uint8_t* p) const { std::free(p); }

QV3PacketType QV3MetadataPacket::makeType(const QV3MetadataKey& key)
{
    // The signed numbers are cast to unsigned, so an image number of -1 goes in as 4294967295;
    // getKey casts back.
    return QV3PacketType(QV3PacketDB::kMetadata, static_cast<std::uint32_t>(key.getKind()),
                         static_cast<std::uint32_t>(key.getIndex()), static_cast<std::uint32_t>(key.getImageNumber()),
                         0, 0);
}

QV3MetadataKey QV3MetadataPacket::getKey() const
{
    const QV3PacketType& type = getPacketType();
    return QV3MetadataKey(static_cast<std::int32_t>(type.kind), static_cast<std::int32_t>(type.index),
                          static_cast<std::int32_t>(type.imageNumber));
}

QV3MetadataPacket* QV3MetadataPacket::clone() const
{
    auto* copy = new (std::nothrow) QV3MetadataPacket(getPacketType());
    if (copy == nullptr || copy->getType() == nullptr) {
        delete copy;
        return nullptr;
    }
    if (m_length != 0) {
        // The copy needs a malloc buffer of its own, since each packet frees the one it holds.
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(m_length));
        if (bytes == nullptr) {
            delete copy;
            return nullptr;
        }
        std::memcpy(bytes, m_data.get(), m_length);
        copy->setData(bytes, m_length);
    }
    copy->m_bodyPosition = m_bodyPosition;
    copy->m_bodyLength = m_bodyLength;
    copy->m_hasPosition = m_hasPosition;
    return copy;
}

void QV3MetadataPacket::setData(std::uint8_t* bytes, std::uint32_t length)
{
    m_data.reset(bytes);
    // A null buffer forces the length to 0, so a nonzero m_length means there is data to compare
    // or write.
    m_length = bytes != nullptr ? length : 0;
}

NVStatus QV3MetadataPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::uint64_t length = 0;
    const NVStatus status = resolveBodyLength(stream, bodyLength, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Taken before the length field is read, so the range includes that field and stays set even
    // if the read fails below.
    m_bodyPosition = stream.tell();
    m_bodyLength = static_cast<std::int64_t>(length);
    m_hasPosition = true;
    std::uint32_t n = 0;
    // With fewer than 4 bytes, length - 4 would wrap around in the next check. A body of 12 allows
    // n up to 8.
    if (length < 4 || !readBigEndian32(stream, n)) {
        return PYRION_READ_ERROR;
    }
    // The data must lie inside the body.
    if (n > length - 4) {
        return PYRION_READ_ERROR;
    }
    std::uint8_t* bytes = nullptr;
    if (n != 0) {
        bytes = static_cast<std::uint8_t*>(std::malloc(n));
        if (bytes == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        if (stream.read(bytes, n) != n) {
            std::free(bytes);
            return PYRION_READ_ERROR;
        }
    }
    setData(bytes, n);
    return NV_SUCCESS;
}

NVStatus QV3MetadataPacket::write(NVIOStreamInf& stream)
{
    if (!writeBigEndian32(stream, m_length)) {
        return PYRION_WRITE_ERROR;
    }
    return m_length == 0 || stream.write(m_data.get(), m_length) == m_length ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

bool QV3MetadataPacket::equals(const QV3Packet& other) const
{
    // Equality covers the data alone; key and body position are not compared here.
    const auto* metadata = dynamic_cast<const QV3MetadataPacket*>(&other);
    return metadata != nullptr && metadata->m_length == m_length &&
           (m_length == 0 || std::memcmp(metadata->m_data.get(), m_data.get(), m_length) == 0);
}

bool QV3MetadataPacket::getBodyRange(std::int64_t& position, std::int64_t& length) const
{
    if (!m_hasPosition) {
        return false;
    }
    position = m_bodyPosition;
    length = m_bodyLength;
    return true;
}

} // namespace Norvane
