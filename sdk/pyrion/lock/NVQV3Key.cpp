/*
 * Carries one key of a lock from its stream record to the transform of image bytes. prepare
 * supplies mode and cipher, and read or setKeyType settles which provider unlock will ask. In
 * write mode unlock takes the offered key itself as content key, in read mode it first matches the
 * offer against the digest that read left pending. encipher and decipher work only once a content
 * key is there and no digest is pending. The cipher is borrowed, so it must outlive the key's use
 * of it.
 */
#include "pyrion/lock/NVQV3Key.h"

#include <cstring>

#include "pyrion/lock/Encryption.h"
#include "pyrion/lock/KeyProvider.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/lock/SecureZero.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

namespace {

constexpr int kUnlockAttempts = 3;
// The writer stores the digest of a 20-byte key and uses those 20 bytes as
// the content key; a provider key of another length is refused.
constexpr std::size_t kWriteKeyLength = kSHA1DigestSize;

// Zeroes before clear, because clear only sets the size to zero and leaves the old bytes in the
// retained storage.
void wipeVector(std::vector<std::uint8_t>& bytes)
{
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace

NVQV3Key::~NVQV3Key() { wipeKeys(); }

void NVQV3Key::wipeKeys()
{
    wipeVector(m_contentKey);
    wipeVector(m_providerKey);
    secureZero(m_pendingDigest.data(), m_pendingDigest.size());
    secureZero(m_writtenDigest.data(), m_writtenDigest.size());
}

bool NVQV3Key::prepare(std::uint32_t mode, Encryption* cipher)
{
    if (mode != kKeyModeWrite && mode != kKeyModeRead) {
        return false;
    }
    m_cipher = cipher;
    m_mode = mode;
    return true;
}

// The short form is 26 bytes: length 2, skipped 2, type 1, digest 20, skipped 1. The long form has
// no skipped bytes and puts the content key between type and digest. The form is remembered
// because unlock derives the content key differently for each.
bool NVQV3Key::read(NVIOStreamInf& stream, bool shortForm)
{
    m_shortForm = shortForm;
    std::uint16_t length = 0;
    if (!readBigEndian16(stream, length)) {
        return false;
    }
    std::uint8_t skip[2];
    if (shortForm && stream.read(skip, 2) != 2) {
        return false;
    }
    std::uint8_t type = 0;
    if (!readByte(stream, type)) {
        return false;
    }
    m_keyType = type;
    if (!shortForm) {
        // The length comes from the file: it is bounded by 16 bits, and the
        // bytes must be there before they are kept.
        std::vector<std::uint8_t> content(length);
        if (length != 0 && stream.read(content.data(), length) != length) {
            wipeVector(content);
            return false;
        }
        wipeVector(m_contentKey);
        m_contentKey = std::move(content);
        // A long record of this type ends here: it carries no digest, so its content key is usable
        // as read and no provider has to be asked.
        if (m_keyType == static_cast<std::uint32_t>(kKeyTypeNone)) {
            m_hasPendingDigest = false;
            return true;
        }
    }
    if (stream.read(m_pendingDigest.data(), kSHA1DigestSize) != kSHA1DigestSize) {
        return false;
    }
    m_hasPendingDigest = true;
    if (shortForm && stream.read(skip, 1) != 1) {
        return false;
    }
    return true;
}

bool NVQV3Key::write(NVIOStreamInf& stream) const
{
    // Both values are narrowed below, to 16 and 8 bits; larger ones would be stored truncated.
    if (m_providerKey.size() > 0xFFFF || m_keyType > 0xFF) {
        return false;
    }
    return writeBigEndian16(stream, static_cast<std::uint16_t>(m_providerKey.size())) &&
           writeBigEndian16(stream, 0) && writeByte(stream, static_cast<std::uint8_t>(m_keyType)) &&
           stream.write(m_writtenDigest.data(), kSHA1DigestSize) == kSHA1DigestSize && writeByte(stream, 0);
}

// The three attempts cover only offers of unacceptable length. A wrong digest ends the call at
// once, but a later call may ask again.
bool NVQV3Key::unlock(const char* description)
{
    if (!m_mayAsk || m_cipher == nullptr) {
        return false;
    }
    KeyProviderRef provider = findKeyProvider(static_cast<std::int32_t>(m_keyType));
    if (!provider) {
        return false;
    }
    try {
        KeyBuffer offered;
        bool taken = false;
        for (int attempt = 0; attempt < kUnlockAttempts && !taken; ++attempt) {
            offered = provider->getKey(description, m_mode);
            const std::size_t n = offered.size();
            if (n == 0) {
                // An empty offer counts as a refusal and is final: later calls return false
                // without asking the provider.
                m_mayAsk = false;
                return false;
            }
            taken = classifyKeyLength(offered.get(), n) == 2;
        }
        if (!taken) {
            return false;
        }
        const std::uint8_t* key = offered.get();
        const std::size_t n = offered.size();
        if (m_mode == kKeyModeWrite) {
            if (n != kWriteKeyLength) {
                return false;
            }
            wipeVector(m_providerKey);
            m_providerKey.assign(key, key + n);
            m_writtenDigest = computeSHA1(key, kWriteKeyLength);
            wipeVector(m_contentKey);
            m_contentKey.assign(key, key + kWriteKeyLength);
            return true;
        }
        SHA1Digest digest = computeSHA1(key, n);
        const bool match = digest == m_pendingDigest;
        secureZero(digest.data(), digest.size());
        if (!match) {
            // The provider may throw from this notice; the result is false either way.
            try {
                provider->onWrongKey();
            } catch (...) {
            }
            return false;
        }
        if (m_shortForm) {
            wipeVector(m_contentKey);
            m_contentKey.assign(key, key + n);
        } else {
            // In the long form the content key is itself enciphered under the provider's key. Its
            // length came from the file, so it is checked before the cipher runs over it in place.
            if (classifyKeyLength(m_contentKey.data(), m_contentKey.size()) != 2) {
                return false;
            }
            m_cipher->setKey(key, n);
            m_cipher->decrypt(m_contentKey.data(), m_contentKey.size());
        }
        // Clearing the flag is what lets installContentKey accept the key from now on.
        secureZero(m_pendingDigest.data(), m_pendingDigest.size());
        m_hasPendingDigest = false;
        return true;
    } catch (const NVUtilException&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool NVQV3Key::installContentKey() const
{
    if (m_cipher == nullptr || m_hasPendingDigest ||
        classifyKeyLength(m_contentKey.data(), m_contentKey.size()) != 2) {
        return false;
    }
    // Set again for every transform, since the keys of a lock share one cipher and unlock may have
    // left a provider key on it.
    m_cipher->setKey(m_contentKey.data(), m_contentKey.size());
    return true;
}

bool NVQV3Key::encipher(std::uint8_t* bytes, std::uint32_t length) const
{
    if (!installContentKey()) {
        return false;
    }
    m_cipher->encrypt(bytes, length);
    return true;
}

bool NVQV3Key::decipher(std::uint8_t* bytes, std::uint32_t length) const
{
    if (!installContentKey()) {
        return false;
    }
    m_cipher->decrypt(bytes, length);
    return true;
}

} // namespace Norvane
