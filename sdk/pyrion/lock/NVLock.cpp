/*
 * Decides which bit-plane records of an image are locked and with which key, and has the keys
 * encipher or decipher them. getKeyIndex maps a position to a key number, where -1 means the
 * record stays in clear. Encoding uses createForEncoding, then prepareKeys in write mode, which
 * unlocks the keys at once, then encipherSubblock, with writeKeys storing the lock. Decoding uses
 * create, readKeys, prepareKeys in read mode and decipherSubblock, which unlocks a key when it is
 * first needed. The prepared keys share the lock's one cipher object.
 */
#include "pyrion/lock/NVLock.h"

#include <new>

#include "pyrion/lock/Encryption.h"
#include "pyrion/lock/KeyProvider.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockLocator.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

namespace {

bool readInt32(NVIOStreamInf& stream, std::int32_t& value)
{
    std::uint32_t raw = 0;
    if (!readBigEndian32(stream, raw)) {
        return false;
    }
    value = static_cast<std::int32_t>(raw);
    return true;
}

} // namespace

// The scale and scene locks start with zero levels, which readKeys later fills from the stream.
// Null stands for an unknown kind as well as for a failed allocation.
NVLock* NVLock::create(std::int32_t kind)
{
    switch (kind) {
    case kImage: return new (std::nothrow) NVLockImage();
    case kScale: return new (std::nothrow) NVLockScale(0, 0);
    case kScene: return new (std::nothrow) NVLockScene();
    default: return nullptr;
    }
}

NVLock::NVLock() = default;
NVLock::~NVLock() = default;

// Band 0 stands alone and the rest form groups of four, g being the group; the first band of a
// group counts one scale higher, except in group n. With 5 levels, bands 0 and 1 give 5, bands 2
// to 5 give 4, band 13 gives 2, bands 14 to 16 give 1 and bands 17 to 20 give 0.
std::int32_t NVLock::bandScale(std::uint32_t band, std::uint32_t levels)
{
    const std::int32_t n = static_cast<std::int32_t>(levels);
    const std::int32_t g = static_cast<std::int32_t>((band + 3) / 4);
    const std::int32_t c = (band % 4 == 1 && g != n) ? 1 : 0;
    return n - g + c;
}

NVStatus NVLock::createForEncoding(std::int32_t keyType, std::int32_t kind, std::uint8_t firstLevel,
                                   const QV3Rect& rect, const QV3ImageInfo& info, std::unique_ptr<NVLock>& lock)
{
    lock.reset();
    // Having no lock is a valid outcome: the caller gets success and a null pointer, which
    // describeIn accepts.
    if (keyType == kKeyTypeNone) {
        return NV_SUCCESS;
    }
    if (firstLevel > info.levels) {
        return PYRION_SECURITY_ERROR;
    }
    switch (kind) {
    case kImage: lock.reset(new (std::nothrow) NVLockImage()); break;
    case kScale: lock.reset(new (std::nothrow) NVLockScale(firstLevel, info.levels)); break;
    case kScene: {
        auto* scene = new (std::nothrow) NVLockScene(firstLevel, info.levels, rect, info);
        lock.reset(scene);
        // A constructor returns no status, so the scene keeps the outcome of its rectangle search
        // for this check; a lock whose search failed is destroyed.
        if (scene != nullptr && scene->getLocateStatus() != NV_SUCCESS) {
            const NVStatus status = scene->getLocateStatus();
            lock.reset();
            return status;
        }
        break;
    }
    default: return PYRION_BAD_CONTEXT;
    }
    if (lock == nullptr) {
        return PYRION_OUT_OF_MEMORY;
    }
    lock->setKeyType(keyType);
    return NV_SUCCESS;
}

void NVLock::describeIn(const NVLock* lock, QV3ImageInfo& info)
{
    // A lock can be present and the width still 0, when key numbers are worked out from the
    // position instead of being stored.
    info.keyNumbersStored = lock != nullptr;
    info.keyNumberWidth =
        lock != nullptr && lock->storesKeyIndex() ? static_cast<std::uint8_t>(lock->getKeyIndexWidth()) : 0;
}

std::string NVLock::getKeyDescription(std::uint32_t i) const
{
    return "the portion locked with key " + std::to_string(i);
}

bool NVLock::ensureKeys()
{
    if (m_keys != nullptr) {
        return true;
    }
    // The count is taken once, when the array is made. getKey and the loops over the keys go by
    // m_keyCount, so they stay within the array even if getNumKeys changes later.
    const std::uint32_t n = getNumKeys();
    m_keys.reset(new (std::nothrow) NVQV3Key[n]);
    if (m_keys == nullptr) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    m_keyCount = n;
    return true;
}

NVQV3Key* NVLock::getKey(std::uint32_t i)
{
    ensureKeys();
    return i < m_keyCount ? &m_keys[i] : nullptr;
}

std::uint32_t NVLock::getKeyIndexWidth() const
{
    const std::uint32_t n = getNumKeys();
    if (n == 0) {
        return 0;
    }
    // Room is kept for the all-ones value, which means no key. 254 keys use the indices 0 to 253
    // in one byte; 255 keys already take two bytes, and 65535 take four.
    if (n <= 254) {
        return 1;
    }
    if (n <= 65534) {
        return 2;
    }
    return 4;
}

std::int32_t NVLock::decodeKeyIndex(std::uint32_t stored) const
{
    switch (getKeyIndexWidth()) {
    case 1: return stored == 0xFF ? -1 : static_cast<std::int32_t>(stored & 0xFF);
    case 2: return stored == 0xFFFF ? -1 : static_cast<std::int32_t>(stored & 0xFFFF);
    // Four bytes of all ones turn into -1 by the cast, so this case needs no test of its own.
    case 4: return static_cast<std::int32_t>(stored);
    default: return -1;
    }
}

bool NVLock::prepareKeys(std::uint32_t mode)
{
    try {
        if (m_cipher == nullptr) {
            m_cipher = std::make_unique<Encryption>();
        }
        if (mode != kKeyModeWrite && mode != kKeyModeRead) {
            return false;
        }
        ensureKeys();
        for (std::uint32_t i = 0; i < m_keyCount; ++i) {
            NVQV3Key& key = m_keys[i];
            if (!key.prepare(mode, m_cipher.get())) {
                return false;
            }
            // When writing, a key that cannot be unlocked stops the work here, before a record is
            // enciphered; when reading, unlocking waits until decipherSubblock needs the key.
            if (mode == kKeyModeWrite && m_keyType != kKeyTypeNone) {
                key.setKeyType(static_cast<std::uint32_t>(m_keyType));
                if (!key.unlock(getKeyDescription(i).c_str())) {
                    return false;
                }
            }
        }
        return true;
    } catch (const NVUtilException&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool NVLock::readKeys(NVIOStreamInf& stream, bool shortForm)
{
    if (!readFields(stream)) {
        return false;
    }
    // The old keys go once the new fields are read, so ensureKeys sizes the array by the present
    // getNumKeys. Prepared keys are lost with them, so prepareKeys has to come after this method.
    m_keys.reset();
    m_keyCount = 0;
    try {
        ensureKeys();
    } catch (const NVUtilException&) {
        return false;
    }
    for (std::uint32_t i = 0; i < m_keyCount; ++i) {
        if (!m_keys[i].read(stream, shortForm)) {
            return false;
        }
    }
    return true;
}

bool NVLock::writeKeys(NVIOStreamInf& stream)
{
    if (!writeFields(stream)) {
        return false;
    }
    try {
        ensureKeys();
    } catch (const NVUtilException&) {
        return false;
    }
    for (std::uint32_t i = 0; i < m_keyCount; ++i) {
        if (!m_keys[i].write(stream)) {
            return false;
        }
    }
    return true;
}

NVStatus NVLock::encipherSubblock(const QV3BitplaneKey& position, QV3SubblockBitplane& record)
{
    const std::int32_t k = getKeyIndex(position);
    if (storesKeyIndex()) {
        // An index of -1 becomes all ones, whose low one or two bytes are the no-key values that
        // decodeKeyIndex looks for.
        record.keyNumber = static_cast<std::uint32_t>(k);
    }
    if (k == -1 || !record.hasData() || record.length == 0) {
        return NV_SUCCESS;
    }
    NVQV3Key* key = nullptr;
    try {
        key = getKey(static_cast<std::uint32_t>(k));
        if (key == nullptr || !key->encipher(record.bytes, record.length)) {
            return NV_SECURITY_LOCK_NO_KEY;
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NV_SUCCESS;
}

NVStatus NVLock::decipherSubblock(NVLock* lock, const QV3BitplaneKey& position, QV3SubblockBitplane& record)
{
    if (lock == nullptr) {
        return PYRION_SECURITY_ERROR;
    }
    // Where key numbers are stored, the record's own number decides; otherwise the position is
    // mapped again as it was for enciphering.
    const std::int32_t k =
        lock->storesKeyIndex() ? lock->decodeKeyIndex(record.keyNumber) : lock->getKeyIndex(position);
    if (k == -1 || record.bytes == nullptr || record.length == 0) {
        return NV_SUCCESS;
    }
    try {
        // A key number beyond the lock's keys comes from a damaged file.
        NVQV3Key* key = k < 0 ? nullptr : lock->getKey(static_cast<std::uint32_t>(k));
        if (key == nullptr) {
            return PYRION_SECURITY_ERROR;
        }
        if (!key->isUnlocked() && !key->unlock(lock->getKeyDescription(static_cast<std::uint32_t>(k)).c_str())) {
            return PYRION_SECURITY_ERROR;
        }
        if (!key->decipher(record.bytes, record.length)) {
            return PYRION_SECURITY_ERROR;
        }
    } catch (const NVUtilException& e) {
        return e.status == NV_OUT_OF_MEMORY ? PYRION_OUT_OF_MEMORY : PYRION_SECURITY_ERROR;
    }
    return NV_SUCCESS;
}

std::string NVLockImage::getKeyDescription(std::uint32_t) const { return "this image"; }

std::int32_t NVLockScale::getKeyIndex(const QV3BitplaneKey& position) const
{
    // Key s covers scale s, and scales above m_firstLevel stay in clear. With first level 2 of 5
    // levels, band 14 gives key 1, while band 2, at scale 4, gives -1.
    const std::int32_t s = bandScale(position.band, m_levels);
    return s <= m_firstLevel ? s : -1;
}

std::string NVLockScale::getKeyDescription(std::uint32_t i) const { return "scale " + std::to_string(i); }

bool NVLockScale::writeFields(NVIOStreamInf& stream) const
{
    return writeByte(stream, m_firstLevel) && writeByte(stream, m_levels);
}

bool NVLockScale::readFields(NVIOStreamInf& stream) { return readByte(stream, m_firstLevel) && readByte(stream, m_levels); }

NVLockScene::NVLockScene() : NVLockScale(0, 0) {}

NVLockScene::NVLockScene(std::uint8_t firstLevel, std::uint8_t levels, const QV3Rect& rect, const QV3ImageInfo& info)
    : NVLockScale(firstLevel, levels), m_rect(rect)
{
    m_locator.reset(new (std::nothrow) QV3SubblockRectLocator(info));
    if (m_locator == nullptr) {
        m_locateStatus = PYRION_OUT_OF_MEMORY;
        return;
    }
    const std::int32_t top = std::int32_t{info.levels} - std::int32_t{info.regionLevel};
    // The search covers levels 0 to top: 5 levels and region level 2 give 0 to 3. A negative top
    // must be caught before the cast, which would turn -1 into 255.
    m_locateStatus = top < 0 ? PYRION_BAD_ARGUMENT : m_locator->locate(rect, 0, static_cast<std::uint8_t>(top));
    if (m_locateStatus != NV_SUCCESS) {
        m_locator.reset();
    }
}

NVLockScene::~NVLockScene() = default;

std::int32_t NVLockScene::getKeyIndex(const QV3BitplaneKey& position) const
{
    const std::int32_t s = bandScale(position.band, m_levels);
    // A scene lock from the default constructor has no locator, and readFields builds none, so it
    // cannot find a key from the position.
    if (s > m_firstLevel || m_locator == nullptr) {
        return -1;
    }
    return m_locator->intersects(position.band, position.subblockNumber) ? s : -1;
}

bool NVLockScene::writeFields(NVIOStreamInf& stream) const
{
    return NVLockScale::writeFields(stream) && writeBigEndian32(stream, static_cast<std::uint32_t>(m_rect.x0)) &&
           writeBigEndian32(stream, static_cast<std::uint32_t>(m_rect.y0)) &&
           writeBigEndian32(stream, static_cast<std::uint32_t>(m_rect.x1)) &&
           writeBigEndian32(stream, static_cast<std::uint32_t>(m_rect.y1));
}

bool NVLockScene::readFields(NVIOStreamInf& stream)
{
    return NVLockScale::readFields(stream) && readInt32(stream, m_rect.x0) && readInt32(stream, m_rect.y0) &&
           readInt32(stream, m_rect.x1) && readInt32(stream, m_rect.y1);
}

bool NVLockScene::prepareKeys(std::uint32_t mode)
{
    // A scene lock that was asked to locate a rectangle and could not would
    // lock nothing: refuse it rather than write its subblocks in clear.
    if (mode == kKeyModeWrite && m_keyType != kKeyTypeNone && m_locator == nullptr) {
        return false;
    }
    return NVLockScale::prepareKeys(mode);
}

} // namespace Norvane
