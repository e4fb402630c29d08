#pragma once
// The image cipher of locked Pyrion images: Blowfish in 64-bit cipher
// feedback with one fixed initialisation vector. Every call starts again from
// that vector, so each buffer (one bit-plane record) is enciphered on its own
// and deciphers without its neighbours. This fixes the file format; it hides
// the data from casual reading but gives no confidentiality.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataDatabase;

constexpr std::uint32_t kMaxCipherKeyLength = 72;

// The metadata records of a locked QV2 image.
constexpr std::int32_t kTagFileIsLocked = 121;
constexpr std::int32_t kTagImageKey = 122;
constexpr std::int32_t kTagImageSignature = 123;

// The 32 bytes that IMAGE::SIGNATURE holds enciphered under the content key.
constexpr char kSignatureCheckText[] = "Norvane Pyrion check text, v.1.0";
static_assert(sizeof kSignatureCheckText == 33, "the check text is 32 characters");

// 0 for an empty key, 2 for 1 to 72 bytes, 1 for a longer one.
int classifyKeyLength(const void* bytes, std::size_t n);
int classifyKeyLength(const char* text);

class Encryption;

// Unlocks a locked QV2 image on its metadata: 0 when the signature already
// matches the cipher's key; else the key text of the provider registered for
// the key type in IMAGE::FILE_IS_LOCKED unwraps IMAGE::KEY into the cipher.
// 4011 without a provider, 4005 for an empty key text, 4009 for a key text
// of forbidden length, 4006 (after the provider's wrong-key notice) when the
// signature does not match; failed metadata reads return their status.
NVStatus unlockQV2Image(Encryption& cipher, const NVIMetadataDatabase& metadata);

class Encryption {
public:
    // Throws NVUtilException(8) when the key schedule cannot be allocated.
    Encryption();
    ~Encryption();
    Encryption(const Encryption&) = delete;
    Encryption& operator=(const Encryption&) = delete;

    // Throws SecurityException(4009) for fewer than 1 or more than 72 bytes,
    // the cipher unchanged.
    void setKey(const void* bytes, std::size_t n);
    void setKeyText(const char* text);
    bool hasKey() const { return m_keyLength != 0; }
    std::uint32_t getKeyLength() const { return m_keyLength; }

    // In place. Without a key the bytes stay as they are; callers that hold
    // data claimed to be locked check hasKey first.
    void encrypt(void* bytes, std::size_t n) const;
    void decrypt(void* bytes, std::size_t n) const;

    // The stored block enciphered under the current key becomes the key.
    void unwrapKey(const void* block, std::size_t n);
    // Whether IMAGE::SIGNATURE deciphered under the current key begins with
    // the check text.
    bool checkSignature(const NVIMetadataDatabase& metadata) const;

    // One Blowfish block encipherment, for the published test vectors.
    void encipherBlock(std::uint32_t& left, std::uint32_t& right) const;

private:
    void clearKey();
    void cfb(std::uint8_t* bytes, std::size_t n, bool encipher) const;

    std::uint32_t* m_schedule; // 18 P words, then 4 x 256 S-box words
    std::uint8_t* m_key = nullptr;
    std::uint32_t m_keyLength = 0;
};

} // namespace Norvane
