#pragma once
// Big-endian transfers over a byte stream, as every number of the container
// is stored. Each is true only when all of its bytes were transferred; width 0
// transfers nothing and yields 0.
#include <cstdint>
#include <vector>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

bool readBigEndianVarWidth(NVIOStreamInf& stream, std::uint32_t width, std::uint32_t& value);
// Widths 1, 2 and 4 are zero-extended.
bool readPacketLength(NVIOStreamInf& stream, std::uint32_t width, std::uint64_t& value);
bool readBigEndian32(NVIOStreamInf& stream, std::uint32_t& value);
bool readBigEndian16(NVIOStreamInf& stream, std::uint16_t& value);
bool readBigEndian64(NVIOStreamInf& stream, std::uint64_t& value);
bool readByte(NVIOStreamInf& stream, std::uint8_t& value);
bool readFloat32BE(NVIOStreamInf& stream, float& value);
bool readFloat64BE(NVIOStreamInf& stream, double& value);

bool writeBigEndianVarWidth(NVIOStreamInf& stream, std::uint32_t width, std::uint32_t value);
bool writeBigEndian32(NVIOStreamInf& stream, std::uint32_t value);
bool writeBigEndian16(NVIOStreamInf& stream, std::uint16_t value);
bool writeByte(NVIOStreamInf& stream, std::uint8_t value);
bool writeFloat32BE(NVIOStreamInf& stream, float value);

// A body length whose 8 bytes are all ones: the body runs to the end of the
// stream.
constexpr std::uint64_t kLengthToEnd = ~std::uint64_t{0};

// The number of bytes between the stream's position and its end, found by
// seeking to the end and back; -1 when a step fails.
std::int64_t remainingStreamBytes(NVIOStreamInf& stream);

// The real length of a body that starts at the stream's position: a length
// "to the end" becomes the bytes left; any other length must not run past
// the end of the stream. 2001 otherwise.
NVStatus resolveBodyLength(NVIOStreamInf& stream, std::uint64_t declared, std::uint64_t& length);

// The whole body that starts at the stream's position, its length resolved as
// above; bodies of 4 GiB or more are refused (2028), 8 when out of memory.
NVStatus readWholeBody(NVIOStreamInf& stream, std::uint64_t declared, std::vector<std::uint8_t>& bytes);

} // namespace Norvane
