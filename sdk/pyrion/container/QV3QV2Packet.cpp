/*
 * Represents an embedded image by the stream range of its body alone, so that reading the packet
 * loads none of the image.
 */
#include "pyrion/container/QV3QV2Packet.h"

#include <new>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

QV3QV2Packet* QV3QV2Packet::clone() const
{
    auto* copy = new (std::nothrow) QV3QV2Packet(getPacketType());
    if (copy == nullptr || copy->getType() == nullptr) {
        delete copy;
        return nullptr;
    }
    copy->m_bodyStart = m_bodyStart;
    copy->m_bodyEnd = m_bodyEnd;
    return copy;
}

NVStatus QV3QV2Packet::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::uint64_t length = 0;
    const NVStatus status = resolveBodyLength(stream, bodyLength, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    m_bodyStart = stream.tell();
    if (m_bodyStart < 0) {
        return PYRION_READ_ERROR;
    }
    // The end is exclusive: a body of 100 bytes starting at 40 ends at 140.
    m_bodyEnd = m_bodyStart + static_cast<std::int64_t>(length);
    return NV_SUCCESS;
}

NVStatus QV3QV2Packet::write(NVIOStreamInf& /*stream*/) { return PYRION_NOTREACHED; }

// Compares positions, not image bytes, so identical images at two places in a stream are unequal.
bool QV3QV2Packet::equals(const QV3Packet& other) const
{
    const auto* qv2 = dynamic_cast<const QV3QV2Packet*>(&other);
    return qv2 != nullptr && qv2->m_bodyStart == m_bodyStart && qv2->m_bodyEnd == m_bodyEnd;
}

} // namespace Norvane
