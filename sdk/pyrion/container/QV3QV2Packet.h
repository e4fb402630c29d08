#pragma once
// The embedded QV2 image packet (type 7): its body is a complete QV2 file,
// read through a window of the container stream.
#include <cstdint>

#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class QV3QV2Packet : public QV3Packet {
public:
    static constexpr std::uint32_t typeKind = 0;
    static constexpr std::uint32_t typeIndex = 0;
    static constexpr std::uint8_t versionMajor = 0;
    static constexpr std::uint8_t versionMinor = 0;

    explicit QV3QV2Packet(const QV3PacketType& type) : QV3Packet(type) {}

    QV3QV2Packet* clone() const override;
    // Records the body's range without reading it.
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    // Embedded QV2 images are never written (2014).
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    std::int64_t getBodyStart() const { return m_bodyStart; }
    std::int64_t getBodyEnd() const { return m_bodyEnd; }

private:
    std::int64_t m_bodyStart = 0;
    std::int64_t m_bodyEnd = 0;
};

} // namespace Norvane
