#pragma once
// The security packet (type 5): the lock of a locked member image. Its body
// is kept as read, so that writing it back reproduces it byte for byte.
#include <cstdint>
#include <memory>
#include <vector>

#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class NVLock;

class QV3SecurityPacket : public QV3Packet {
public:
    static constexpr std::uint8_t versionMajor = 0;
    static constexpr std::uint8_t versionMinor = 0;
    static constexpr std::uint32_t typeKind = 0;
    static constexpr std::uint32_t typeIndex = 0;

    explicit QV3SecurityPacket(const QV3PacketType& type) : QV3Packet(type) {}
    ~QV3SecurityPacket() override;

    // A copy of a packet that was read holds its own lock read from the
    // same body; a packet being written copies without its lock.
    QV3SecurityPacket* clone() const override;
    // The whole body is buffered, then checked: format bytes 1 and 1, lock
    // kind 1 to 3 (2028); then the lock and its keys are read and prepared
    // for reading (2005).
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    // The buffered body unchanged when the packet was read; otherwise the
    // format bytes, the lock kind and the lock (2002). 2014 with neither.
    NVStatus write(NVIOStreamInf& stream) override;

    // Prepares the lock for writing (its keys are fetched from their
    // provider). False, and the lock not attached, when that fails; an owned
    // lock is then deleted.
    bool setLock(NVLock* lock, bool owned);
    // setLock for an encoder, which must not go on without the lock's keys:
    // 4010 when no provider serves the lock's key type, 4004 when the keys
    // cannot be had from it.
    NVStatus attachLockForWriting(NVLock* lock, bool owned);
    NVLock* getLock() const { return m_lock; }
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
    NVStatus parseLock();
    void dropLock();

    std::vector<std::uint8_t> m_body;
    bool m_hasBody = false;
    NVLock* m_lock = nullptr;
    bool m_ownsLock = false;
};

} // namespace Norvane
