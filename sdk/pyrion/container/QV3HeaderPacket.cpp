/*
 * Moves one member's image description between memory and the body of a header packet, and keeps
 * track of who owns that description. A read takes the 64-bit flags here and leaves the remaining
 * fields to QV3ImageInfo::readBody, while a write lets writeBody emit flags and fields together.
 * The flags are derived again whenever a description is attached or written, so the optional parts
 * they announce match what it holds.
 */
#include "pyrion/container/QV3HeaderPacket.h"

#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3PacketDB.h"

namespace Norvane {

QV3HeaderPacket::~QV3HeaderPacket()
{
    if (m_ownsInfo) {
        delete m_info;
    }
}

QV3PacketType QV3HeaderPacket::makeType(std::uint32_t imageNumber, const QV3ImageInfo& info)
{
    // The last argument also fixes the meaning of the sample-type byte: version 0.0 stores a
    // precision there, 0.1 a sample-type code.
    return QV3PacketType(QV3PacketDB::kHeader, 0, 0, imageNumber, 0, info.getPlaneRanges() != nullptr ? 1 : 0);
}

// The copy owns its description even when this packet only borrows one. The caller owns the
// returned packet.
QV3HeaderPacket* QV3HeaderPacket::clone() const
{
    std::unique_ptr<QV3HeaderPacket> copy(new (std::nothrow) QV3HeaderPacket(getPacketType()));
    if (!copy || copy->getType() == nullptr) {
        return nullptr;
    }
    if (m_info != nullptr) {
        try {
            copy->m_info = new QV3ImageInfo(*m_info);
        } catch (...) {
            return nullptr;
        }
        copy->m_ownsInfo = true;
    }
    copy->m_option = m_option;
    copy->m_flags = m_flags;
    return copy.release();
}

void QV3HeaderPacket::setImageInfo(QV3ImageInfo* info, bool owned)
{
    // Attaching the same pointer again must not free it; such a call can still change who owns it.
    if (m_ownsInfo && m_info != info) {
        delete m_info;
    }
    m_info = info;
    m_ownsInfo = owned;
    if (m_info != nullptr) {
        m_flags = m_info->deriveFlags(m_flags);
    }
}

void QV3HeaderPacket::setFlag17(bool option)
{
    m_option = option;
    if (option) {
        m_flags |= QV3ImageInfo::kFlagOption;
    } else {
        m_flags &= ~QV3ImageInfo::kFlagOption;
    }
}

NVStatus QV3HeaderPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::uint64_t length = 0;
    if (const NVStatus status = resolveBodyLength(stream, bodyLength, length)) {
        return status;
    }
    const std::int64_t start = stream.tell();
    if (start < 0 || !readBigEndian64(stream, m_flags)) {
        return PYRION_READ_ERROR;
    }
    if ((m_flags & QV3ImageInfo::kFlagsRefused) != 0) {
        return PYRION_BAD_VERSION;
    }
    std::unique_ptr<QV3ImageInfo> info(new (std::nothrow) QV3ImageInfo);
    if (!info) {
        return PYRION_OUT_OF_MEMORY;
    }
    info->imageNumber = getPacketType().imageNumber;
    const NVStatus status = info->readBody(stream, m_flags, sampleTypeIsPrecision());
    if (status != NV_SUCCESS) {
        return status;
    }
    // The region and plane ranges that the flags announce must lie inside the
    // body; past its end are the bytes of the next packet.
    const std::int64_t end = stream.tell();
    if (end < start || static_cast<std::uint64_t>(end - start) > length) {
        return PYRION_READ_ERROR;
    }
    // Frees a previously owned description and derives m_flags again, so a stored region that
    // equals the whole image at level 0 loses its flag here.
    setImageInfo(info.release(), true);
    m_option = false;
    return NV_SUCCESS;
}

NVStatus QV3HeaderPacket::write(NVIOStreamInf& stream)
{
    if (m_info == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    m_flags = m_info->deriveFlags(m_flags);
    return m_info->writeBody(stream, m_flags, sampleTypeIsPrecision());
}

bool QV3HeaderPacket::equals(const QV3Packet& other) const
{
    const auto* header = dynamic_cast<const QV3HeaderPacket*>(&other);
    if (header == nullptr || header->m_flags != m_flags) {
        return false;
    }
    if (m_info == nullptr || header->m_info == nullptr) {
        return m_info == header->m_info;
    }
    return *m_info == *header->m_info;
}

} // namespace Norvane
