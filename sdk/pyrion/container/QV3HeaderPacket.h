#pragma once
// The image header packet (type 1): the image description of one member.
#include <cstdint>

#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class QV3HeaderPacket : public QV3Packet {
public:
    explicit QV3HeaderPacket(const QV3PacketType& type) : QV3Packet(type) {}
    ~QV3HeaderPacket() override;

    // Body version 0.1 when the description has plane ranges, else 0.0.
    static QV3PacketType makeType(std::uint32_t imageNumber, const QV3ImageInfo& info);

    QV3HeaderPacket* clone() const override;
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    // Attaches the description (owned or borrowed) and derives the flags from it.
    void setImageInfo(QV3ImageInfo* info, bool owned);
    QV3ImageInfo* getImageInfo() const { return m_info; }
    void setFlag17(bool option);
    std::uint64_t getHeaderFlags() const { return m_flags; }

private:
    bool sampleTypeIsPrecision() const { return getVersionMajor() == 0 && getVersionMinor() == 0; }

    QV3ImageInfo* m_info = nullptr;
    bool m_ownsInfo = false;
    bool m_option = false;
    std::uint64_t m_flags = 0x2;
};

} // namespace Norvane
