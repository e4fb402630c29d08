#pragma once
// Field types of TIFF directory entries, the byte-order handling of their
// values, and the statuses of the directory reader and writer.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

// Values are kept in host order and reversed only on the way to and from a
// big-endian file; that reversal assumes a little-endian host.
static_assert(std::endian::native == std::endian::little, "TIFF directory code assumes a little-endian host");

constexpr NVStatus NV_BAD_IFD_READ = 50512;
constexpr NVStatus NV_BAD_IFD_WRITE = 50513;

enum TIFFFieldType : std::uint16_t {
    TIFF_TYPE_BYTE = 1,
    TIFF_TYPE_ASCII = 2,
    TIFF_TYPE_SHORT = 3,
    TIFF_TYPE_LONG = 4,
    TIFF_TYPE_RATIONAL = 5,
    TIFF_TYPE_SBYTE = 6,
    TIFF_TYPE_UNDEFINED = 7,
    TIFF_TYPE_SSHORT = 8,
    TIFF_TYPE_SLONG = 9,
    TIFF_TYPE_SRATIONAL = 10,
    TIFF_TYPE_FLOAT = 11,
    TIFF_TYPE_DOUBLE = 12,
    TIFF_TYPE_IFD = 13,
    TIFF_TYPE_LONG8 = 16,
    TIFF_TYPE_SLONG8 = 17,
    TIFF_TYPE_IFD8 = 18,
};

// Tags whose value is the offset of a sub-directory.
constexpr std::uint16_t TIFF_TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TIFF_TAG_GPS_IFD = 34853;
constexpr std::uint16_t TIFF_TAG_INTEROPERABILITY_IFD = 40965;

constexpr bool isTIFFPointerTag(std::uint16_t tag)
{
    return tag == TIFF_TAG_EXIF_IFD || tag == TIFF_TAG_GPS_IFD || tag == TIFF_TAG_INTEROPERABILITY_IFD;
}

// Size in bytes of one value of the type; 0 for codes the table does not list.
std::uint32_t tiffTypeSize(std::uint16_t type);

// "Byte", "ASCII", ... or "UNKNOWN".
const char* tiffTypeName(std::uint16_t type);

// Reverses every unit of `count` values of `type` in place: 2-byte units for
// the 16-bit types, 4-byte units for the 32-bit types and for each half of a
// rational, 8-byte units for the 64-bit types; byte-sized and unlisted types
// are left alone.
void swapTIFFValueBytes(void* values, std::uint16_t type, std::uint64_t count);

// count x type size, or false when the product does not fit 64 bits.
bool tiffValueSize(std::uint16_t type, std::uint64_t count, std::uint64_t& size);

} // namespace Norvane
