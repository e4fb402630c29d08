#pragma once
// SHA-1 (FIPS 180-1), the digest that password keys and key records rest on.
#include <array>
#include <cstddef>
#include <cstdint>

namespace Norvane {

constexpr std::size_t kSHA1DigestSize = 20;
using SHA1Digest = std::array<std::uint8_t, kSHA1DigestSize>;

struct SHA1Context {
    std::uint32_t state[5];
    std::uint32_t countLow;  // message length in bits, low word
    std::uint32_t countHigh; // and high word
    std::uint8_t buffer[64];
};

void sha1Init(SHA1Context& context);
void sha1Update(SHA1Context& context, const void* data, std::size_t length);
// Writes the 20-byte digest and wipes the context.
void sha1Final(SHA1Context& context, std::uint8_t digest[kSHA1DigestSize]);

SHA1Digest computeSHA1(const void* data, std::size_t length);

} // namespace Norvane
