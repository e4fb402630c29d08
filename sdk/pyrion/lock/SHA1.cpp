/*
 * Computes SHA-1 digests incrementally. sha1Init must come first, then any number of sha1Update
 * calls, which gather bytes into 64-byte blocks and fold each full one into the state, and finally
 * sha1Final, which pads and writes the digest. The context's bit count also tells how full the
 * buffer is, so no separate fill index is kept. A finished context needs sha1Init before it is
 * used again.
 */
#include "pyrion/lock/SHA1.h"

#include <algorithm>
#include <cstring>

#include "pyrion/lock/SecureZero.h"

namespace Norvane {

namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the callers use 1, 5 and 30.
inline std::uint32_t rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void transform(std::uint32_t state[5], const std::uint8_t block[64])
{
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled big-endian whatever the host order: bytes 01 02 03 04 give
        // 0x01020304.
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f;
        std::uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    // Adding to the previous state, modulo 2^32, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The schedule starts with the message words themselves, which may be key bytes.
    secureZero(w, sizeof w);
}

} // namespace

void sha1Init(SHA1Context& context)
{
    context.state[0] = 0x67452301u;
    context.state[1] = 0xEFCDAB89u;
    context.state[2] = 0x98BADCFEu;
    context.state[3] = 0x10325476u;
    context.state[4] = 0xC3D2E1F0u;
    context.countLow = 0;
    context.countHigh = 0;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void sha1Update(SHA1Context& context, const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Bits to bytes, modulo the block size: after 70 bytes the count is 560, so 6 bytes are
    // waiting.
    std::size_t used = (context.countLow >> 3) & 63;
    const std::uint64_t bits =
        ((std::uint64_t{context.countHigh} << 32) | context.countLow) + (std::uint64_t{length} << 3);
    context.countLow = static_cast<std::uint32_t>(bits);
    context.countHigh = static_cast<std::uint32_t>(bits >> 32);
    // With 6 bytes waiting and 100 arriving, 58 complete a block and 42 stay buffered. A length of
    // zero never touches data.
    while (length > 0) {
        const std::size_t take = std::min<std::size_t>(64 - used, length);
        std::memcpy(context.buffer + used, bytes, take);
        used += take;
        bytes += take;
        length -= take;
        if (used == 64) {
            transform(context.state, context.buffer);
            used = 0;
        }
    }
}

void sha1Final(SHA1Context& context, std::uint8_t digest[kSHA1DigestSize])
{
    // Saved before padding, because the padding goes through sha1Update and raises the count.
    std::uint8_t lengthBytes[8];
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = static_cast<std::uint8_t>(context.countHigh >> (24 - 8 * i));
        lengthBytes[4 + i] = static_cast<std::uint8_t>(context.countLow >> (24 - 8 * i));
    }
    const std::uint8_t one = 0x80;
    const std::uint8_t zero = 0;
    sha1Update(context, &one, 1);
    // Stops at 56 to leave 8 bytes for the length. A 3-byte message gets 0x80 and 52 zeros; a
    // 60-byte one runs over into a second block.
    while (((context.countLow >> 3) & 63) != 56) {
        sha1Update(context, &zero, 1);
    }
    sha1Update(context, lengthBytes, 8);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (24 - 8 * j));
        }
    }
    secureZero(&context, sizeof context);
}

SHA1Digest computeSHA1(const void* data, std::size_t length)
{
    SHA1Context context;
    sha1Init(context);
    sha1Update(context, data, length);
    SHA1Digest digest;
    sha1Final(context, digest.data());
    return digest;
}

} // namespace Norvane
