/*
 * Carries a packet body as plain bytes, without interpreting them, so that it can be compared,
 * copied and written back unchanged.
 */
#include "pyrion/container/QV3UnknownPacket.h"

#include <new>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

QV3UnknownPacket* QV3UnknownPacket::clone() const
{
    auto* copy = new (std::nothrow) QV3UnknownPacket(getPacketType());
    if (copy == nullptr || copy->getType() == nullptr) {
        delete copy;
        return nullptr;
    }
    // The vector copy can throw although the packet itself is allocated with nothrow; turning that
    // into null gives callers a single failure result.
    try {
        copy->m_bytes = m_bytes;
    } catch (const std::bad_alloc&) {
        delete copy;
        return nullptr;
    }
    return copy;
}

NVStatus QV3UnknownPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::vector<std::uint8_t> bytes;
    if (const NVStatus status = readWholeBody(stream, bodyLength, bytes)) {
        return status;
    }
    // Replaced only after the whole body was read, so a failed read keeps the earlier bytes.
    m_bytes = std::move(bytes);
    return NV_SUCCESS;
}

NVStatus QV3UnknownPacket::write(NVIOStreamInf& stream)
{
    const auto count = static_cast<std::uint32_t>(m_bytes.size());
    // An empty body succeeds without a stream call; a short write counts as failure.
    return count == 0 || stream.write(m_bytes.data(), count) == count ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

bool QV3UnknownPacket::equals(const QV3Packet& other) const
{
    const auto* unknown = dynamic_cast<const QV3UnknownPacket*>(&other);
    return unknown != nullptr && unknown->m_bytes == m_bytes;
}

} // namespace Norvane
