#pragma once
// The base of every packet class of a QV3/QV4 container.
#include <cstdint>

#include "pyrion/container/DBObject.h"
#include "pyrion/container/QV3PacketType.h"

namespace Norvane {

class QV3Packet : public DBObject {
public:
    explicit QV3Packet(const QV3PacketType& type) : DBObject(type) {}

    // Same type code and equal stored fields.
    virtual bool equals(const QV3Packet& other) const = 0;

    const QV3PacketType& getPacketType() const { return static_cast<const QV3PacketType&>(*m_type); }
    std::int32_t getTypeCode() const { return getPacketType().type; }
    std::uint8_t getVersionMajor() const { return getPacketType().versionMajor; }
    std::uint8_t getVersionMinor() const { return getPacketType().versionMinor; }
};

} // namespace Norvane
