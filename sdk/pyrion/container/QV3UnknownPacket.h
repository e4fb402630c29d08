/*
 * Keeps a packet body as a plain byte vector next to its packet type and plugs it into the
 * QV3Packet interface.
 */
#pragma once
// A packet held as opaque bytes (type 0).
#include <cstdint>
#include <vector>

#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class QV3UnknownPacket : public QV3Packet {
public:
    explicit QV3UnknownPacket(const QV3PacketType& type) : QV3Packet(type) {}

    QV3UnknownPacket* clone() const override;
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    const std::vector<std::uint8_t>& getBytes() const { return m_bytes; }
    // Takes the vector by value and moves it in, so passing a temporary avoids copying the bytes.
    void setBytes(std::vector<std::uint8_t> bytes) { m_bytes = std::move(bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace Norvane
