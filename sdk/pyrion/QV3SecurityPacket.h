#pragma once
// The security packet (type 5): the lock of a locked member image. Its body
// is kept as read, so that writing it back reproduces it byte for byte.
#include <cstdint>
#include <memory>
#include <vector>

#include "QV3Packet.h"

namespace Norvane {

class QV3SecurityPacket : public QV3Packet {
public:
    static constexpr std::uint8_t versionMajor = 0;
    static constexpr std::uint8_t versionMinor = 0;
    static constexpr std::uint32_t typeKind = 0;
    static constexpr std::uint32_t typeIndex = 0;

    explicit QV3SecurityPacket(const QV3PacketType& type) : QV3Packet(type) {}

    QV3SecurityPacket* clone() const override;
    // The whole body is buffered, then checked: format bytes 1 and 1, lock
    // kind 1 to 3 (2028).
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    // The buffered body unchanged; 2014 when there is none to write.
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    std::uint8_t getLockKind() const { return m_lockKind; }
    bool isShortForm() const { return getVersionMajor() == 0; }
    // The lock's fields and key records after the three leading bytes.
    const std::uint8_t* getLockBytes() const { return m_body.size() > 3 ? m_body.data() + 3 : nullptr; }
    std::size_t getLockByteCount() const { return m_body.size() > 3 ? m_body.size() - 3 : 0; }
    const std::vector<std::uint8_t>& getBody() const { return m_body; }

private:
    std::uint8_t m_format1 = 1;
    std::uint8_t m_format2 = 1;
    std::uint8_t m_lockKind = 0;
    std::vector<std::uint8_t> m_body;
    bool m_hasBody = false;
};

} // namespace Norvane
