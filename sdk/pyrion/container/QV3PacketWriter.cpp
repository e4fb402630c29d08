/*
 * Writes a packet as header, body and length patch: the body size is the distance between the
 * stream positions before and after the body, so it need not be known beforehand.
 */
#include "pyrion/container/QV3PacketWriter.h"

#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

NVStatus QV3PacketWriter::writePacket(NVIOStreamInf& stream, QV3Packet& packet)
{
    // patchLength is not const, while the packet gives out its type only as const, hence the copy.
    QV3PacketType type(packet.getPacketType());
    std::int64_t lengthPosition = 0;
    NVStatus status = type.write(stream, lengthPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t start = stream.tell();
    if (start < 0) {
        return PYRION_WRITE_ERROR;
    }
    status = packet.write(stream);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t end = stream.tell();
    if (end < 0) {
        return PYRION_WRITE_ERROR;
    }
    return type.patchLength(stream, lengthPosition, static_cast<std::uint64_t>(end - start));
}

NVStatus QV3FilePacketWriter::begin()
{
    return m_writeFileHeader ? m_version.writeFileHeader(*m_stream) : NV_SUCCESS;
}

} // namespace Norvane
