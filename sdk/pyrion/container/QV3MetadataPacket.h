#pragma once
// A metadata packet (type 2): one piece of a member's metadata, keyed by
// kind, index and image number. Body: a 4-byte data length, then the data.
#include <cstdint>
#include <memory>

#include "pyrion/container/QV3MetadataKey.h"
#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class QV3MetadataPacket : public QV3Packet {
public:
    explicit QV3MetadataPacket(const QV3PacketType& type) : QV3Packet(type) {}
    static QV3PacketType makeType(const QV3MetadataKey& key);

    QV3MetadataPacket* clone() const override;
    // The data length must fit the body (2001).
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    // Takes ownership of bytes from malloc (as a detached memory stream
    // buffer is); they are released with free().
    void setData(std::uint8_t* bytes, std::uint32_t length);
    const std::uint8_t* getData() const { return m_data.get(); }
    std::uint32_t getLength() const { return m_length; }
    bool getBodyRange(std::int64_t& position, std::int64_t& length) const;
    QV3MetadataKey getKey() const;

private:
    struct FreeBytes {
        void operator()(std::uint8_t* p) const;
    };

    std::uint32_t m_length = 0;
    std::unique_ptr<std::uint8_t, FreeBytes> m_data;
    std::int64_t m_bodyPosition = -1;
    std::int64_t m_bodyLength = -1;
    bool m_hasPosition = false;
};

} // namespace Norvane
