#pragma once
// Writers of packets: header with a length placeholder, body, length patch.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/container/QV3Packet.h"
#include "pyrion/container/QV3Version.h"

namespace Norvane {

class NVLock;

class QV3PlaneWriter;

class QV3PacketWriter {
public:
    virtual ~QV3PacketWriter() = default;
    virtual NVStatus begin() = 0;
    virtual NVStatus finish() = 0;
    // The contents list of a container of several images; the encoder of
    // one image never writes it.
    virtual NVStatus writeContentsPacket(QV3Packet& packet) = 0;
    virtual NVStatus writeHeaderPacket(QV3Packet& packet) = 0;
    virtual NVStatus writeSecurityPacket(QV3Packet& packet) = 0;
    virtual NVStatus writeMetadataPacket(QV3Packet& packet) = 0;
    virtual NVStatus writePlanesetPacket(QV3Packet& packet) = 0;
    // An embedded earlier-generation image, and a packet of any other type
    // carried over as it is; the encoder writes neither.
    virtual NVStatus writeQV2Packet(QV3Packet& packet) = 0;
    virtual NVStatus writeOtherPacket(QV3Packet& packet) = 0;
    // The plane writer of a plane-set packet in the layout (0 interleaved,
    // 2 data-first); null for another layout or out of memory. With a lock
    // (not owned) every record is enciphered as it is written.
    virtual QV3PlaneWriter* createPlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored,
                                              std::uint8_t keyNumberWidth, NVLock* lock) = 0;

    // One packet at the stream's position; a failed body leaves the
    // placeholder length in place.
    static NVStatus writePacket(NVIOStreamInf& stream, QV3Packet& packet);
};

// Writes the file header (when asked to) and then packets to one stream.
class QV3FilePacketWriter : public QV3PacketWriter {
public:
    QV3FilePacketWriter(NVIOStreamInf& stream, const QV3Version& version, bool writeFileHeader)
        : m_stream(&stream), m_version(version), m_writeFileHeader(writeFileHeader)
    {
    }
    void setTempStream(NVIOStreamInf* stream) { m_tempStream = stream; }
    NVIOStreamInf* getTempStream() const { return m_tempStream; }

    NVStatus begin() override;
    NVStatus finish() override { return NV_SUCCESS; }
    NVStatus writeContentsPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writeHeaderPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writeSecurityPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writeMetadataPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writePlanesetPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writeQV2Packet(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    NVStatus writeOtherPacket(QV3Packet& packet) override { return writePacket(*m_stream, packet); }
    // Data-first items collect in the scratch stream, or without one in a
    // private memory stream.
    QV3PlaneWriter* createPlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored,
                                      std::uint8_t keyNumberWidth, NVLock* lock) override;

private:
    NVIOStreamInf* m_stream;
    QV3Version m_version;
    bool m_writeFileHeader;
    NVIOStreamInf* m_tempStream = nullptr;
};

} // namespace Norvane
