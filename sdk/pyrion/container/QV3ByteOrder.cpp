/*
 * Turns the big-endian bytes of a stream into integers and floats and back, and works out how long
 * a packet body really is. Multi-byte reads go through one shift loop and multi-byte writes
 * through its mirror image, so the result does not depend on the host's byte order. Floats travel
 * as the integer with the same bits. For a body, readWholeBody asks resolveBodyLength, which asks
 * remainingStreamBytes, so a declared length is held against the stream before memory is allocated
 * for it.
 */
#include "pyrion/container/QV3ByteOrder.h"

#include <cstring>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

namespace {

bool readBytes(NVIOStreamInf& stream, std::uint8_t* bytes, std::uint32_t count)
{
    return count == 0 || stream.read(bytes, count) == count;
}

bool readUnsigned(NVIOStreamInf& stream, std::uint32_t width, std::uint64_t& value)
{
    std::uint8_t bytes[8];
    // The width is tested before the read because bytes has room for 8. value is assigned only
    // once the whole number has arrived, so a failed call leaves the caller's variable as it was.
    if (width > 8 || !readBytes(stream, bytes, width)) {
        return false;
    }
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        // Most significant byte first: for the two bytes 0x12 0x34, v goes from 0 to 0x12 to
        // 0x1234.
        v = (v << 8) | bytes[i];
    }
    value = v;
    return true;
}

bool writeUnsigned(NVIOStreamInf& stream, std::uint32_t width, std::uint64_t value)
{
    std::uint8_t bytes[8];
    for (std::uint32_t i = 0; i < width; ++i) {
        // The first byte takes the top bits: at width 4 the shifts are 24, 16, 8 and 0. Bits above
        // the width are dropped, so 0x12345 written at width 2 gives 0x23 0x45.
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
    return width == 0 || stream.write(bytes, width) == width;
}

} // namespace

bool readBigEndianVarWidth(NVIOStreamInf& stream, std::uint32_t width, std::uint32_t& value)
{
    if (width != 0 && width != 1 && width != 2 && width != 4) {
        return false;
    }
    std::uint64_t v = 0;
    if (!readUnsigned(stream, width, v)) {
        return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool readPacketLength(NVIOStreamInf& stream, std::uint32_t width, std::uint64_t& value)
{
    // Unlike readBigEndianVarWidth, this refuses width 0, so a length has to be present, and
    // accepts width 8 because the result has 64 bits.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        return false;
    }
    return readUnsigned(stream, width, value);
}

bool readBigEndian32(NVIOStreamInf& stream, std::uint32_t& value) { return readBigEndianVarWidth(stream, 4, value); }

bool readBigEndian16(NVIOStreamInf& stream, std::uint16_t& value)
{
    std::uint64_t v = 0;
    if (!readUnsigned(stream, 2, v)) {
        return false;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

bool readBigEndian64(NVIOStreamInf& stream, std::uint64_t& value) { return readUnsigned(stream, 8, value); }

bool readByte(NVIOStreamInf& stream, std::uint8_t& value) { return stream.read(&value, 1) == 1; }

bool readFloat32BE(NVIOStreamInf& stream, float& value)
{
    std::uint32_t bits = 0;
    if (!readBigEndian32(stream, bits)) {
        return false;
    }
    // memcpy keeps the bit pattern, where a cast would convert the number: 0x3F800000 becomes
    // 1.0f, not 1065353216.
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool readFloat64BE(NVIOStreamInf& stream, double& value)
{
    std::uint64_t bits = 0;
    if (!readBigEndian64(stream, bits)) {
        return false;
    }
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool writeBigEndianVarWidth(NVIOStreamInf& stream, std::uint32_t width, std::uint32_t value)
{
    if (width != 0 && width != 1 && width != 2 && width != 4) {
        return false;
    }
    return writeUnsigned(stream, width, value);
}

bool writeBigEndian32(NVIOStreamInf& stream, std::uint32_t value) { return writeUnsigned(stream, 4, value); }
bool writeBigEndian16(NVIOStreamInf& stream, std::uint16_t value) { return writeUnsigned(stream, 2, value); }
bool writeByte(NVIOStreamInf& stream, std::uint8_t value) { return stream.write(&value, 1) == 1; }

bool writeFloat32BE(NVIOStreamInf& stream, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return writeBigEndian32(stream, bits);
}

std::int64_t remainingStreamBytes(NVIOStreamInf& stream)
{
    const std::int64_t position = stream.tell();
    if (position < 0 || stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return -1;
    }
    const std::int64_t end = stream.tell();
    // The seek back is the first operand, so it runs even when end is unusable. A negative end is
    // below position and is caught by the second one.
    if (stream.seek(position, NVIOStreamInf::Start) != NV_SUCCESS || end < position) {
        return -1;
    }
    return end - position;
}

NVStatus resolveBodyLength(NVIOStreamInf& stream, std::uint64_t declared, std::uint64_t& length)
{
    const std::int64_t remaining = remainingStreamBytes(stream);
    if (remaining < 0) {
        return PYRION_READ_ERROR;
    }
    // Tested before the range check, which the all-ones value could never pass. With 900 bytes
    // left, kLengthToEnd gives 900, a declared 900 is accepted and 901 is refused.
    if (declared == kLengthToEnd) {
        length = static_cast<std::uint64_t>(remaining);
        return NV_SUCCESS;
    }
    if (declared > static_cast<std::uint64_t>(remaining)) {
        return PYRION_READ_ERROR;
    }
    length = declared;
    return NV_SUCCESS;
}

NVStatus readWholeBody(NVIOStreamInf& stream, std::uint64_t declared, std::vector<std::uint8_t>& bytes)
{
    std::uint64_t length = 0;
    const NVStatus status = resolveBodyLength(stream, declared, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    // The count passed to the stream below is 32 bits wide; a longer length would be cut by the
    // cast.
    if (length > 0xFFFFFFFFu) {
        return PYRION_CORRUPT_FILE;
    }
    try {
        bytes.resize(length);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const auto count = static_cast<std::uint32_t>(length);
    // bytes already has its new size here, so its contents must not be used after a short read.
    if (count != 0 && stream.read(bytes.data(), count) != count) {
        return PYRION_READ_ERROR;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
