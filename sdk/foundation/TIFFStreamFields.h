#pragma once
// Reading and writing the fixed-size fields of a TIFF block (header, 16- and
// 64-bit numbers, offsets) in the file's byte order, and the plain byte
// transfers the directory code builds on. Read failures give NV_BAD_IFD_READ,
// write failures NV_BAD_IFD_WRITE.
#include <cstdint>

#include "foundation/TIFFTypes.h"

namespace Norvane {

class NVIOStreamInf;

// Reads "II"/"MM", the version and the first-directory offset.
NVStatus readTIFFHeader(NVIOStreamInf& stream, bool& bigEndian, bool& bigTIFF, std::uint64_t& firstOffset);
NVStatus readTIFFUInt16(NVIOStreamInf& stream, bool bigEndian, std::uint16_t& value);
NVStatus readTIFFUInt32(NVIOStreamInf& stream, bool bigEndian, std::uint32_t& value);
NVStatus readTIFFUInt64(NVIOStreamInf& stream, bool bigEndian, std::uint64_t& value);

NVStatus writeTIFFHeader(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t firstOffset);
// A 4-byte (BigTIFF 8-byte) unsigned field; a classic field refuses values
// above 32 bits rather than writing their low half.
NVStatus writeTIFFOffset(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t value);
NVStatus writeTIFFUInt16(NVIOStreamInf& stream, bool bigEndian, std::uint16_t value);
NVStatus writeTIFFUInt64(NVIOStreamInf& stream, bool bigEndian, std::uint64_t value);

// Byte transfers of any length (the stream counts in 32 bits); true when all
// bytes moved.
bool readTIFFBytes(NVIOStreamInf& stream, void* buffer, std::uint64_t size);
bool writeTIFFBytes(NVIOStreamInf& stream, const void* buffer, std::uint64_t size);
bool writeTIFFZeros(NVIOStreamInf& stream, std::uint64_t size);
bool seekTIFFStream(NVIOStreamInf& stream, std::uint64_t position);
bool tellTIFFStream(NVIOStreamInf& stream, std::uint64_t& position);

} // namespace Norvane
