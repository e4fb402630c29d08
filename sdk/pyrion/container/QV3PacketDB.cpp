/*
 * Loads and saves a container as a file header followed by its packets, and adds what the generic
 * database needs to know about this format. load and save handle the version header first and
 * return its failure, so the DB base class takes over only once the header is done. newType
 * supplies blank keys, and createPacket, which createObject forwards to, turns a key into an empty
 * packet of the class chosen by its type code.
 */
#include "pyrion/container/QV3PacketDB.h"

#include <new>

#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3QV2Packet.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/container/QV3UnknownPacket.h"

namespace Norvane {

NVStatus QV3PacketDB::load(NVIOStreamInf& stream, std::int64_t length)
{
    const NVStatus status = m_version.readFileHeader(stream);
    if (status != NV_SUCCESS) {
        return status;
    }
    // A known length is reduced by 8 for the file header: 100 leaves 92 for the packets. A
    // negative length goes on as -1.
    return DB::load(stream, length < 0 ? -1 : length - 8);
}

NVStatus QV3PacketDB::save(NVIOStreamInf& stream)
{
    const NVStatus status = m_version.writeFileHeader(stream);
    if (status != NV_SUCCESS) {
        return status;
    }
    return DB::save(stream);
}

QV3PacketType* QV3PacketDB::newType() const
{
    return new (std::nothrow) QV3PacketType(0, QV3PacketType::kAny, QV3PacketType::kAny, QV3PacketType::kAny, 255, 255);
}

bool QV3PacketDB::isContainerType(const DBObjectType& type) const
{
    const auto* key = dynamic_cast<const QV3PacketType*>(&type);
    return key != nullptr && key->type == kContents && key->versionMajor == 1;
}

DBObject* QV3PacketDB::createPacket(const DBObjectType& type)
{
    const auto* key = dynamic_cast<const QV3PacketType*>(&type);
    if (key == nullptr) {
        return nullptr;
    }
    QV3Packet* packet = nullptr;
    switch (key->type) {
    case kUnknown: packet = new (std::nothrow) QV3UnknownPacket(*key); break;
    case kHeader: packet = new (std::nothrow) QV3HeaderPacket(*key); break;
    case kMetadata: packet = new (std::nothrow) QV3MetadataPacket(*key); break;
    case kPlaneset: packet = new (std::nothrow) QV3PlanesetPacket(*key); break;
    case kSecurity: packet = new (std::nothrow) QV3SecurityPacket(*key); break;
    case kContents: packet = new (std::nothrow) QV3ContentsPacket(*key, this); break;
    case kEmbeddedQV2: packet = new (std::nothrow) QV3QV2Packet(*key); break;
    default: return nullptr;
    }
    // getPacketType dereferences the stored type without a check, so a packet left without one is
    // deleted here instead of being handed out.
    if (packet != nullptr && packet->getType() == nullptr) {
        delete packet;
        return nullptr;
    }
    return packet;
}

} // namespace Norvane
