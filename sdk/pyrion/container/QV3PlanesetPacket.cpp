/*
 * Reads and writes the plane header that opens a plane-set body. read stops at the first byte of
 * plane data and records its position and length without touching the planes. write leaves the
 * bytes to the attached plane writer, in the order begin, writePlaneData, finish, with
 * writePlaneData left to a derived class.
 */
#include "pyrion/container/QV3PlanesetPacket.h"

#include <new>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/coding/QV3PlaneWriter.h"

namespace Norvane {

QV3PlanesetPacket* QV3PlanesetPacket::clone() const
{
    auto* copy = new (std::nothrow) QV3PlanesetPacket(getPacketType());
    if (copy == nullptr || copy->getType() == nullptr) {
        delete copy;
        return nullptr;
    }
    // The plane writer and the plane data range stay behind, so write on the copy returns
    // PYRION_NOTREACHED until a writer is set.
    copy->m_subblockOrder = m_subblockOrder;
    copy->m_planeLayout = m_planeLayout;
    copy->m_recordCount = m_recordCount;
    return copy;
}

NVStatus QV3PlanesetPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    if (getVersionMajor() != 0 || getVersionMinor() > 1) {
        return PYRION_BAD_VERSION;
    }
    std::uint64_t length = 0;
    NVStatus status = resolveBodyLength(stream, bodyLength, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    if (length < 10 || !readByte(stream, m_subblockOrder) || !readByte(stream, m_planeLayout) ||
        !readBigEndian64(stream, m_recordCount)) {
        return PYRION_READ_ERROR;
    }
    m_planeDataPosition = stream.tell();
    if (m_planeDataPosition < 0) {
        return PYRION_READ_ERROR;
    }
    // Two single bytes and the 8-byte record count make up the 10: a 110-byte body holds 100 bytes
    // of plane data.
    m_planeDataLength = length - 10;
    return NV_SUCCESS;
}

NVStatus QV3PlanesetPacket::write(NVIOStreamInf& stream)
{
    // The plane writer owns the plane header: it fills in the record count
    // when it finishes.
    if (m_planeWriter == nullptr) {
        return PYRION_NOTREACHED;
    }
    NVStatus status = m_planeWriter->begin();
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t position = stream.tell();
    if (position < 0) {
        return PYRION_WRITE_ERROR;
    }
    status = writePlaneData(position);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Reached only when begin and writePlaneData both succeeded; an error from either returns
    // without finishing the writer.
    return m_planeWriter->finish();
}

NVStatus QV3PlanesetPacket::writePlaneData(std::int64_t /*position*/) { return PYRION_NOTREACHED; }

bool QV3PlanesetPacket::equals(const QV3Packet& other) const
{
    const auto* planeset = dynamic_cast<const QV3PlanesetPacket*>(&other);
    return planeset != nullptr && planeset->m_subblockOrder == m_subblockOrder &&
           planeset->m_planeLayout == m_planeLayout && planeset->m_recordCount == m_recordCount;
}

} // namespace Norvane
