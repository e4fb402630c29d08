#pragma once
// The plane-set packet (type 4): the plane header of one member's coded
// planes; the plane data follows in the same body.
#include <cstdint>

#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class QV3PlaneWriter;

class QV3PlanesetPacket : public QV3Packet {
public:
    static constexpr std::uint8_t versionMajor = 0;
    static constexpr std::uint8_t versionMinor = 1;
    static constexpr std::uint32_t typeKind = 0;
    static constexpr std::uint32_t typeIndex = 0;

    explicit QV3PlanesetPacket(const QV3PacketType& type) : QV3Packet(type) {}

    QV3PlanesetPacket* clone() const override;
    // Body versions 0.0 and 0.1 only (2006).
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;
    // The coded planes; the base class has none to write (2014).
    virtual NVStatus writePlaneData(std::int64_t position);

    std::uint8_t getSubblockOrder() const { return m_subblockOrder; }
    std::uint8_t getPlaneLayout() const { return m_planeLayout; }
    std::uint64_t getRecordCount() const { return m_recordCount; }
    std::int64_t getPlaneDataPosition() const { return m_planeDataPosition; }
    // The bytes of the body from the plane data on.
    std::uint64_t getPlaneDataLength() const { return m_planeDataLength; }
    void setSubblockOrder(std::uint8_t order) { m_subblockOrder = order; }
    void setPlaneLayout(std::uint8_t layout) { m_planeLayout = layout; }
    void setRecordCount(std::uint64_t count) { m_recordCount = count; }
    void setPlaneWriter(QV3PlaneWriter* writer) { m_planeWriter = writer; }

protected:
    QV3PlaneWriter* m_planeWriter = nullptr;

private:
    std::uint8_t m_subblockOrder = 1;
    std::uint8_t m_planeLayout = 0xFF;
    std::uint64_t m_recordCount = 0;
    std::int64_t m_planeDataPosition = 0;
    std::uint64_t m_planeDataLength = 0;
};

} // namespace Norvane
