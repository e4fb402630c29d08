/*
 * Holds the lock of a member image together with the body bytes it came from. read buffers and
 * checks the body, then parseLock builds a lock of the stored kind and lets it read its keys from
 * those bytes. For writing, a lock is attached through setLock or attachLockForWriting instead.
 * m_ownsLock decides whether dropLock deletes the lock or merely lets go of it.
 */
#include "pyrion/container/QV3SecurityPacket.h"

#include <new>

#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVIOMemStream.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

QV3SecurityPacket::~QV3SecurityPacket() { dropLock(); }

void QV3SecurityPacket::dropLock()
{
    if (m_ownsLock) {
        delete m_lock;
    }
    m_lock = nullptr;
    m_ownsLock = false;
}

bool QV3SecurityPacket::setLock(NVLock* lock, bool owned)
{
    // The keys are prepared before dropLock runs, so a lock that fails leaves the previous one
    // attached. A failed lock that is not owned stays with the caller.
    if (lock == nullptr || !lock->prepareKeys(1)) {
        if (owned) {
            delete lock;
        }
        return false;
    }
    dropLock();
    m_lock = lock;
    m_ownsLock = owned;
    return true;
}

NVStatus QV3SecurityPacket::attachLockForWriting(NVLock* lock, bool owned)
{
    if (lock == nullptr) {
        return PYRION_BAD_ARGUMENT;
    }
    // A key type of kKeyTypeNone needs no provider and skips this check. After a failure here or
    // in setLock an owned lock is already deleted, so the caller must not use it again.
    if (lock->getKeyType() != kKeyTypeNone && !findKeyProvider(lock->getKeyType())) {
        if (owned) {
            delete lock;
        }
        return NV_SECURITY_LOCK_NO_PROVIDER;
    }
    return setLock(lock, owned) ? NV_SUCCESS : NV_SECURITY_LOCK_NO_KEY;
}

NVStatus QV3SecurityPacket::parseLock()
{
    dropLock();
    if (!setLock(NVLock::create(m_lockKind), true)) {
        return PYRION_FORMAT_ERROR;
    }
    NVIOMemStream stream;
    // The three leading bytes were handled by read, so a 20-byte body leaves 17 for the lock. The
    // stream works on m_body itself, which must not change until the keys are read.
    if (stream.initialize(const_cast<std::uint8_t*>(m_body.data()) + 3, m_body.size() - 3) != NV_SUCCESS ||
        stream.open() != NV_SUCCESS) {
        return PYRION_FORMAT_ERROR;
    }
    if (!m_lock->readKeys(stream, isShortForm()) || !m_lock->prepareKeys(2)) {
        dropLock();
        return PYRION_FORMAT_ERROR;
    }
    return NV_SUCCESS;
}

QV3SecurityPacket* QV3SecurityPacket::clone() const
{
    auto* copy = new (std::nothrow) QV3SecurityPacket(getPacketType());
    if (copy == nullptr || copy->getType() == nullptr) {
        delete copy;
        return nullptr;
    }
    try {
        copy->m_body = m_body;
    } catch (const std::bad_alloc&) {
        delete copy;
        return nullptr;
    }
    copy->m_hasBody = m_hasBody;
    copy->m_format1 = m_format1;
    copy->m_format2 = m_format2;
    copy->m_lockKind = m_lockKind;
    // parseLock works from the body and the lock kind, so both have to be copied before it runs.
    if (m_hasBody && copy->parseLock() != NV_SUCCESS) {
        delete copy;
        return nullptr;
    }
    return copy;
}

NVStatus QV3SecurityPacket::read(NVIOStreamInf& stream, std::uint64_t bodyLength)
{
    std::vector<std::uint8_t> body;
    if (const NVStatus status = readWholeBody(stream, bodyLength, body)) {
        return status;
    }
    const std::size_t length = body.size();
    // Each byte is checked before the length is tested for the next, which decides the status: a
    // one-byte body holding 1 is a read error, one holding 2 a corrupt file.
    if (length < 1) {
        return PYRION_READ_ERROR;
    }
    if (body[0] != 1) {
        return PYRION_CORRUPT_FILE;
    }
    if (length < 2) {
        return PYRION_READ_ERROR;
    }
    if (body[1] != 1) {
        return PYRION_CORRUPT_FILE;
    }
    if (length < 3) {
        return PYRION_READ_ERROR;
    }
    if (body[2] == 0 || body[2] > 3) {
        return PYRION_CORRUPT_FILE;
    }
    m_format1 = body[0];
    m_format2 = body[1];
    m_lockKind = body[2];
    // Stored before parseLock, which takes its bytes from m_body and not from the local buffer.
    m_body = std::move(body);
    m_hasBody = true;
    return parseLock();
}

NVStatus QV3SecurityPacket::write(NVIOStreamInf& stream)
{
    if (!m_hasBody) {
        if (m_lock == nullptr) {
            return PYRION_NOTREACHED;
        }
        // The kind comes from the attached lock, since m_lockKind is set only by read and clone.
        const bool written = writeByte(stream, m_format1) && writeByte(stream, m_format2) &&
                             writeByte(stream, static_cast<std::uint8_t>(m_lock->getKind())) &&
                             m_lock->writeKeys(stream);
        return written ? NV_SUCCESS : PYRION_WRITE_ERROR;
    }
    const auto size = static_cast<std::uint32_t>(m_body.size());
    return stream.write(m_body.data(), size) == size ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

bool QV3SecurityPacket::equals(const QV3Packet& other) const
{
    const auto* security = dynamic_cast<const QV3SecurityPacket*>(&other);
    return security != nullptr && security->m_body == m_body && security->m_lockKind == m_lockKind;
}

} // namespace Norvane
