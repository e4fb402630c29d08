/*
 * Assembles and splits integers by shifting, so the result does not depend on the byte order of
 * the host. Doubles travel as their 64-bit pattern, copied with memcpy, and share the same decode
 * and encode steps; the buffer versions do for bytes in memory what the stream versions do for a
 * stream.
 */
#pragma once
// Big-endian numbers on a byte stream, all-or-nothing: a read or write that
// moves fewer bytes than the value needs reports false. Shared by the stored
// R*-tree and the tile-index file.
#include <cstdint>
#include <cstring>

#include "foundation/NVIOStreamInf.h"

namespace Norvane::BigEndianIO {

inline bool readBytes(NVIOStreamInf& stream, void* buffer, std::uint32_t count)
{
    return stream.read(buffer, count) == count;
}

// The first byte ends up most significant: 0x01, 0x02 gives 0x0102, or 258. A count above 8 would
// shift the leading bytes out.
inline std::uint64_t decode(const std::uint8_t* bytes, unsigned count)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Fills from the last byte backwards, taking the lowest eight bits each time.
inline void encode(std::uint64_t value, std::uint8_t* bytes, unsigned count)
{
    for (unsigned i = count; i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// On a short read value keeps what it held.
template <class T>
bool readUnsigned(NVIOStreamInf& stream, T& value)
{
    std::uint8_t bytes[sizeof(T)];
    if (!readBytes(stream, bytes, sizeof(T)))
        return false;
    value = static_cast<T>(decode(bytes, sizeof(T)));
    return true;
}

inline bool readFloat64(NVIOStreamInf& stream, double& value)
{
    std::uint64_t bits = 0;
    if (!readUnsigned(stream, bits))
        return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

inline double float64At(const std::uint8_t* bytes)
{
    const std::uint64_t bits = decode(bytes, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <class T>
bool writeUnsigned(NVIOStreamInf& stream, T value)
{
    std::uint8_t bytes[sizeof(T)];
    encode(value, bytes, sizeof(T));
    return stream.write(bytes, sizeof(T)) == sizeof(T);
}

inline void putFloat64(double value, std::uint8_t* bytes)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    encode(bits, bytes, 8);
}

inline bool writeFloat64(NVIOStreamInf& stream, double value)
{
    std::uint8_t bytes[8];
    putFloat64(value, bytes);
    return stream.write(bytes, 8) == 8;
}

} // namespace Norvane::BigEndianIO
