/*
 * Converts packet headers between their big-endian wire form and an in-memory key, and compares
 * keys with wildcards. Two leading bytes carry the type code, the flags of the optional fields and
 * the width codes that tell read how many bytes the other fields take. write derives those codes
 * from the field values and leaves a placeholder length, whose position goes to patchLength once
 * the body size is known.
 */
#include "pyrion/container/QV3PacketType.h"

#include <new>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

namespace {

// Width in bytes of a kind or index value, and its 2-bit code.
std::uint32_t fieldWidth(std::uint32_t value)
{
    // Zero takes no bytes at all, 200 takes one, 300 two and 70000 four. Three is never returned,
    // as no width code stands for it.
    if (value == 0) {
        return 0;
    }
    if (value < 256) {
        return 1;
    }
    return value < 65536 ? 2 : 4;
}

std::uint32_t widthCode(std::uint32_t width)
{
    switch (width) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    default: return 3;
    }
}

constexpr std::uint32_t kWidthFromCode[4] = {0, 1, 2, 4};
// The same 2-bit code reads differently here: code 0 is a one-byte length, but an absent kind or
// index in the table above.
constexpr std::uint32_t kLengthWidthFromCode[4] = {1, 2, 4, 8};

bool fieldMatches(std::uint32_t a, std::uint32_t b)
{
    return a == b || a == QV3PacketType::kAny || b == QV3PacketType::kAny;
}

} // namespace

QV3PacketType::QV3PacketType(std::int32_t type_, std::uint32_t kind_, std::uint32_t index_, std::uint32_t imageNumber_,
                             std::uint8_t versionMajor_, std::uint8_t versionMinor_)
    : type(type_), versionMajor(versionMajor_), versionMinor(versionMinor_), kind(kind_), index(index_),
      imageNumber(imageNumber_)
{
}

QV3PacketType* QV3PacketType::clone() const
{
    auto* copy = new (std::nothrow) QV3PacketType(type, kind, index, imageNumber, versionMajor, versionMinor);
    if (copy != nullptr && hasPosition) {
        copy->hasPosition = true;
        copy->headerPosition = headerPosition;
        copy->headerLength = headerLength;
    }
    return copy;
}

// Symmetric but not transitive: a key with kind kAny can match kinds 0 and 1, which do not match
// each other. It therefore cannot stand in for equality when keys are grouped or sorted.
bool QV3PacketType::keysMatch(const QV3PacketType& a, const QV3PacketType& b)
{
    return (a.type == b.type || a.type == -1 || b.type == -1) && fieldMatches(a.kind, b.kind) &&
           fieldMatches(a.index, b.index) && fieldMatches(a.imageNumber, b.imageNumber);
}

bool QV3PacketType::matches(const DBObjectType& other) const
{
    const auto* packetType = dynamic_cast<const QV3PacketType*>(&other);
    return packetType != nullptr && keysMatch(*this, *packetType);
}

NVStatus QV3PacketType::read(NVIOStreamInf& stream, std::uint64_t& bodyLength)
{
    hasPosition = true;
    headerPosition = stream.tell();
    if (headerPosition < 0) {
        return PYRION_READ_ERROR;
    }
    std::uint8_t first = 0;
    if (!readByte(stream, first)) {
        return PYRION_READ_ERROR;
    }
    type = first & 0x0F;
    if (type == 0) {
        return PYRION_CORRUPT_FILE;
    }
    // Only the type nibble and the version flag 0x40 may be set. With another bit set the header
    // is still parsed to its end, so bodyLength and headerLength are filled in before
    // PYRION_BAD_VERSION is returned.
    const bool forbiddenBits = (first & 0xB0) != 0;
    std::uint8_t second = 0;
    if (!readByte(stream, second)) {
        return PYRION_READ_ERROR;
    }
    if (!readBigEndianVarWidth(stream, kWidthFromCode[(second >> 6) & 3], kind) ||
        !readBigEndianVarWidth(stream, kWidthFromCode[(second >> 4) & 3], index)) {
        return PYRION_READ_ERROR;
    }
    extraId = 0;
    if ((second & 0x08) != 0 && !readBigEndian32(stream, extraId)) {
        return PYRION_READ_ERROR;
    }
    // A key made by newType comes in with wildcards, so a field that the header omits has to be
    // set to 0 here.
    imageNumber = 0;
    if ((second & 0x04) != 0 && !readBigEndian32(stream, imageNumber)) {
        return PYRION_READ_ERROR;
    }
    versionMajor = 0;
    versionMinor = 0;
    if ((first & 0x40) != 0 && (!readByte(stream, versionMajor) || !readByte(stream, versionMinor))) {
        return PYRION_READ_ERROR;
    }
    if (!readPacketLength(stream, kLengthWidthFromCode[second & 3], bodyLength)) {
        return PYRION_READ_ERROR;
    }
    const std::int64_t end = stream.tell();
    if (end < 0) {
        return PYRION_READ_ERROR;
    }
    headerLength = end - headerPosition;
    return forbiddenBits ? PYRION_BAD_VERSION : NV_SUCCESS;
}

NVStatus QV3PacketType::write(NVIOStreamInf& stream, std::int64_t& lengthPosition) const
{
    const bool hasVersion = versionMajor != 0 || versionMinor != 0;
    const std::uint32_t kindWidth = fieldWidth(kind);
    const std::uint32_t indexWidth = fieldWidth(index);
    const std::uint8_t first = static_cast<std::uint8_t>((type & 0x0F) | (hasVersion ? 0x40 : 0));
    // Kind 300 and index 1 without optional fields give 0x80 | 0x10 | 0x03 = 0x93. The low bits
    // are fixed at 3, an 8-byte length, so that patchLength can store the final size without
    // moving the body.
    const std::uint8_t second = static_cast<std::uint8_t>((widthCode(kindWidth) << 6) | (widthCode(indexWidth) << 4) |
                                                          (extraId != 0 ? 0x08 : 0) | (imageNumber != 0 ? 0x04 : 0) |
                                                          0x03);
    if (!writeByte(stream, first) || !writeByte(stream, second) || !writeBigEndianVarWidth(stream, kindWidth, kind) ||
        !writeBigEndianVarWidth(stream, indexWidth, index)) {
        return PYRION_WRITE_ERROR;
    }
    if ((extraId != 0 && !writeBigEndian32(stream, extraId)) ||
        (imageNumber != 0 && !writeBigEndian32(stream, imageNumber))) {
        return PYRION_WRITE_ERROR;
    }
    if (hasVersion && (!writeByte(stream, versionMajor) || !writeByte(stream, versionMinor))) {
        return PYRION_WRITE_ERROR;
    }
    lengthPosition = stream.tell();
    if (lengthPosition < 0) {
        return PYRION_WRITE_ERROR;
    }
    // Until the body is written the length reads as a harmless 4 GiB - 1.
    return writeUInt64BE(stream, 0x00000000FFFFFFFFull) ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

NVStatus QV3PacketType::patchLength(NVIOStreamInf& stream, std::int64_t lengthPosition, std::uint64_t bodyLength)
{
    // The position is kept and restored so that the next packet follows the body instead of
    // overwriting it.
    const std::int64_t here = stream.tell();
    if (here < 0) {
        return PYRION_IO_ERROR;
    }
    // A seek writes what the stream buffers: its failure is a failed write.
    if (stream.seek(lengthPosition, NVIOStreamInf::Start) != NV_SUCCESS || !writeUInt64BE(stream, bodyLength) ||
        stream.seek(here, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    return NV_SUCCESS;
}

// Has to mirror write field by field. Version 0.1 with all other optional fields 0 gives 2 + 2 + 8
// = 12.
std::uint32_t QV3PacketType::headerSize() const
{
    return 2 + fieldWidth(kind) + fieldWidth(index) + (imageNumber != 0 ? 4 : 0) + (extraId != 0 ? 4 : 0) +
           ((versionMajor != 0 || versionMinor != 0) ? 2 : 0) + 8;
}

} // namespace Norvane
