#pragma once
// One key of a lock: the key type it is asked from, the content key the
// cipher uses on its portion of the image, and, until it is unlocked, the
// SHA-1 digest read from the file by which an offered key is recognised.
#include <cstdint>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/lock/SHA1.h"

namespace Norvane {

class Encryption;

class NVQV3Key {
public:
    NVQV3Key() = default;
    ~NVQV3Key();
    NVQV3Key(const NVQV3Key&) = delete;
    NVQV3Key& operator=(const NVQV3Key&) = delete;

    // Mode 1 writing, 2 reading; false for any other.
    bool prepare(std::uint32_t mode, Encryption* cipher);
    void setKeyType(std::uint32_t type) { m_keyType = type; }
    std::uint32_t getKeyType() const { return m_keyType; }

    // One key record: the short form (always written) or the long form
    // (read only). False at the first short transfer.
    bool read(NVIOStreamInf& stream, bool shortForm);
    bool write(NVIOStreamInf& stream) const;

    bool isUnlocked() const { return !m_hasPendingDigest; }
    bool hasContentKey() const { return !m_contentKey.empty(); }
    // Asks the provider of the key type (at most three offers) and checks
    // the offer: writing takes the provider's 20-byte key, reading compares
    // its digest with the one from the file.
    bool unlock(const char* description);

    // Set the content key on the cipher and transform the bytes in place.
    // False, the bytes untouched, when the key holds no content key.
    bool encipher(std::uint8_t* bytes, std::uint32_t length) const;
    bool decipher(std::uint8_t* bytes, std::uint32_t length) const;

private:
    void wipeKeys();
    bool installContentKey() const;

    std::vector<std::uint8_t> m_contentKey;
    std::vector<std::uint8_t> m_providerKey;
    SHA1Digest m_pendingDigest{};
    bool m_hasPendingDigest = false;
    std::uint32_t m_keyType = 5;
    Encryption* m_cipher = nullptr;
    std::uint32_t m_mode = 0;
    bool m_shortForm = true;
    SHA1Digest m_writtenDigest{};
    bool m_mayAsk = true;
};

} // namespace Norvane
