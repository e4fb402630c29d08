/*
 * Enciphers and deciphers buffers with Blowfish in cipher feedback and recovers the content key of
 * a locked QV2 image. setKey fills the schedule, cfb draws its key stream from it through
 * encipherBlock, and unwrapKey turns a stored block into the next key. unlockQV2Image chains
 * these: a provider's key text becomes the key, the wrapped key from the metadata is unwrapped
 * under it, and checkSignature tells whether the result fits. A key must be set first, since cfb
 * leaves the bytes alone without one.
 */
#include "pyrion/lock/Encryption.h"

#include <cstring>
#include <new>

#include "pyrion/lock/BlowfishTables.h"
#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVUtilException.h"
#include "pyrion/lock/SecureZero.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

namespace {

constexpr std::uint8_t kInitialVector[8] = {0x3b, 0x1f, 0x90, 0xd2, 0xe8, 0xa6, 0xc4, 0xf0};
constexpr std::size_t kScheduleBytes = sizeof(std::uint32_t) * kBlowfishTableWords;

} // namespace

// The limit of 72 bytes matches the 18 P words of four bytes into which setKey mixes the key. A
// 40-byte key text gives 2, 73 bytes give 1, and a null pointer gives 0 whatever n says.
int classifyKeyLength(const void* bytes, std::size_t n)
{
    if (bytes == nullptr || n == 0) {
        return 0;
    }
    return n <= kMaxCipherKeyLength ? 2 : 1;
}

int classifyKeyLength(const char* text) { return classifyKeyLength(text, text == nullptr ? 0 : std::strlen(text)); }

Encryption::Encryption() : m_schedule(new (std::nothrow) std::uint32_t[kBlowfishTableWords])
{
    if (m_schedule == nullptr) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    std::memset(m_schedule, 0, kScheduleBytes);
}

Encryption::~Encryption()
{
    clearKey();
    secureZero(m_schedule, kScheduleBytes);
    delete[] m_schedule;
}

// Leaves the schedule as it is; with m_keyLength at 0 hasKey turns false, and that keeps cfb from
// using the old schedule.
void Encryption::clearKey()
{
    if (m_key != nullptr) {
        secureZero(m_key, m_keyLength);
        delete[] m_key;
        m_key = nullptr;
    }
    m_keyLength = 0;
}

void Encryption::encipherBlock(std::uint32_t& left, std::uint32_t& right) const
{
    const std::uint32_t* p = m_schedule;
    const std::uint32_t* s = m_schedule + 18;
    std::uint32_t l = left;
    std::uint32_t r = right;
    for (int i = 0; i < 16; ++i) {
        l ^= p[i];
        // The four bytes of l, highest first, each index their own 256-word S-box. The sums wrap
        // modulo 2^32, as Blowfish requires.
        r ^= ((s[l >> 24] + s[256 + ((l >> 16) & 0xFF)]) ^ s[512 + ((l >> 8) & 0xFF)]) + s[768 + (l & 0xFF)];
        std::swap(l, r);
    }
    // Undoes the swap of the last round, so that P words 16 and 17 meet the right and left halves
    // in Blowfish's order.
    std::swap(l, r);
    r ^= p[16];
    l ^= p[17];
    left = l;
    right = r;
}

void Encryption::setKey(const void* bytes, std::size_t n)
{
    if (classifyKeyLength(bytes, n) != 2) {
        throw SecurityException(NV_SECURITY_INVALID_KEY);
    }
    // The copy is made before the old key is cleared, so a failed allocation leaves the cipher
    // with its former key.
    auto* copy = new (std::nothrow) std::uint8_t[n];
    if (copy == nullptr) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    std::memcpy(copy, bytes, n);
    clearKey();
    m_key = copy;
    m_keyLength = static_cast<std::uint32_t>(n);

    std::memcpy(m_schedule, kBlowfishInitialTables, kScheduleBytes);
    std::size_t j = 0;
    for (int i = 0; i < 18; ++i) {
        std::uint32_t word = 0;
        for (int b = 0; b < 4; ++b) {
            // The key bytes repeat cyclically over the 18 words: a three-byte key A, B, C gives
            // ABCA, BCAB, CABC and so on.
            word = (word << 8) | m_key[j];
            j = (j + 1) % n;
        }
        m_schedule[i] ^= word;
    }
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    // Each encipherment runs on the schedule as changed so far, and its output is the input of the
    // next one, so the 521 steps cannot be reordered.
    for (int i = 0; i < kBlowfishTableWords; i += 2) {
        encipherBlock(l, r);
        m_schedule[i] = l;
        m_schedule[i + 1] = r;
    }
}

void Encryption::setKeyText(const char* text) { setKey(text, text == nullptr ? 0 : std::strlen(text)); }

void Encryption::cfb(std::uint8_t* bytes, std::size_t n, bool encipher) const
{
    if (n == 0 || !hasKey()) {
        return;
    }
    // The result goes through a temporary block, so a failure leaves the
    // caller's bytes whole.
    auto* out = new (std::nothrow) std::uint8_t[n];
    if (out == nullptr) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    std::uint8_t reg[8];
    std::memcpy(reg, kInitialVector, 8);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = i & 7;
        // A new key stream block is due every eight bytes. For n = 10 the register is enciphered
        // at i = 0 and i = 8, and just two bytes of the second block are used, so no padding is
        // needed.
        if (k == 0) {
            std::uint32_t l = (std::uint32_t{reg[0]} << 24) | (std::uint32_t{reg[1]} << 16) |
                              (std::uint32_t{reg[2]} << 8) | reg[3];
            std::uint32_t r = (std::uint32_t{reg[4]} << 24) | (std::uint32_t{reg[5]} << 16) |
                              (std::uint32_t{reg[6]} << 8) | reg[7];
            encipherBlock(l, r);
            for (int b = 0; b < 4; ++b) {
                reg[b] = static_cast<std::uint8_t>(l >> (24 - 8 * b));
                reg[4 + b] = static_cast<std::uint8_t>(r >> (24 - 8 * b));
            }
        }
        const std::uint8_t in = bytes[i];
        const std::uint8_t result = in ^ reg[k];
        out[i] = result;
        // The register takes the cipher byte in both directions: the result when enciphering, the
        // input when deciphering. After eight bytes it holds the previous cipher block, which is
        // what the next encipherBlock call works on.
        reg[k] = encipher ? result : in;
    }
    std::memcpy(bytes, out, n);
    secureZero(out, n);
    secureZero(reg, sizeof reg);
    delete[] out;
}

void Encryption::encrypt(void* bytes, std::size_t n) const { cfb(static_cast<std::uint8_t*>(bytes), n, true); }

void Encryption::decrypt(void* bytes, std::size_t n) const { cfb(static_cast<std::uint8_t*>(bytes), n, false); }

// Works on a local copy, because encrypt changes its bytes in place and the block belongs to the
// caller.
void Encryption::unwrapKey(const void* block, std::size_t n)
{
    if (classifyKeyLength(block, n) != 2) {
        throw SecurityException(NV_SECURITY_INVALID_KEY);
    }
    std::uint8_t copy[kMaxCipherKeyLength];
    std::memcpy(copy, block, n);
    encrypt(copy, n);
    try {
        setKey(copy, n);
    } catch (...) {
        secureZero(copy, sizeof copy);
        throw;
    }
    secureZero(copy, sizeof copy);
}

bool Encryption::checkSignature(const NVIMetadataDatabase& metadata) const
{
    constexpr std::size_t kCheckLength = sizeof kSignatureCheckText - 1;
    if (!hasKey()) {
        return false;
    }
    const NVIMetadataRecord* record = nullptr;
    if (metadata.getRecordByTag(kTagImageSignature, record) != NV_SUCCESS || record == nullptr) {
        return false;
    }
    const std::size_t size = record->getDataSize();
    if (record->getDataType() != NVI_METADATA_UINT8 || size < kCheckLength || record->getNumValues() == 0) {
        return false;
    }
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    const void* data = record->getArrayData(numDims, dims);
    if (data == nullptr) {
        return false;
    }
    // Only the leading check bytes take part; the deciphered prefix of a
    // longer record equals the prefix of its whole deciphering.
    std::uint8_t plain[kCheckLength];
    std::memcpy(plain, data, kCheckLength);
    decrypt(plain, kCheckLength);
    const bool match = std::memcmp(plain, kSignatureCheckText, kCheckLength) == 0;
    secureZero(plain, sizeof plain);
    return match;
}

NVStatus unlockQV2Image(Encryption& cipher, const NVIMetadataDatabase& metadata)
{
    // A cipher that already holds the right content key is done here, without asking a provider.
    if (cipher.checkSignature(metadata)) {
        return NV_SUCCESS;
    }
    std::uint8_t keyType = 0;
    if (const NVStatus status = metadata.getScalarByTag(NVI_METADATA_UINT8, kTagFileIsLocked, keyType);
        status != NV_SUCCESS) {
        return status;
    }
    KeyProviderRef provider = findKeyProvider(keyType);
    if (!provider) {
        return NV_SECURITY_UNLOCK_NO_PROVIDER;
    }
    try {
        std::string text = provider->getKeyText(kKeyModeRead);
        const int kind = classifyKeyLength(text.c_str());
        if (kind != 2) {
            secureZero(text.data(), text.size());
            return kind == 0 ? NV_SECURITY_UNLOCK_NO_KEY : NV_SECURITY_INVALID_KEY;
        }
        cipher.setKeyText(text.c_str());
        secureZero(text.data(), text.size());
        const std::uint8_t* wrapped = nullptr;
        std::uint32_t count = 0;
        if (const NVStatus status = metadata.getVectorByTag(NVI_METADATA_UINT8, kTagImageKey, wrapped, count);
            status != NV_SUCCESS) {
            return status;
        }
        // Replaces the key text by the content key; the signature is enciphered under the latter,
        // so it can be checked only after this step.
        cipher.unwrapKey(wrapped, count);
        if (cipher.checkSignature(metadata)) {
            return NV_SUCCESS;
        }
        try {
            provider->onWrongKey();
        } catch (const SecurityException&) {
            // The base provider's notice is an exception; the status says it.
        }
        return NV_SECURITY_WRONG_KEY;
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

} // namespace Norvane
