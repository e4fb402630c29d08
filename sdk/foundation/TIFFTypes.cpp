/*
 * Describes the TIFF field types by size and name and swaps values in place. One table answers
 * both lookups, and tiffValueSize builds on it to turn a type and count into a byte length. The
 * swap goes by its own switch, so a new type has to be added in both places.
 */
#include "foundation/TIFFTypes.h"

#include <iterator>
#include <limits>

namespace Norvane {

namespace {

struct TypeRow {
    std::uint32_t size;
    const char* name;
};

// The type code is the index, so row order matters: Short is 3 and Long8 is 16. Codes 14 and 15
// are gaps of size 0.
constexpr TypeRow kTypes[] = {
    {0, "UNKNOWN"},   {1, "Byte"},  {1, "ASCII"},    {2, "Short"},  {4, "Long"},    {8, "Rational"},
    {1, "SByte"},     {1, "Undefined"}, {2, "SShort"}, {4, "SLong"}, {8, "SRational"}, {4, "Float"},
    {8, "Double"},    {4, "IFD"},   {0, "UNKNOWN"},  {0, "UNKNOWN"}, {8, "Long8"},   {8, "SLong8"},
    {8, "IFD8"},
};

const TypeRow& typeRow(std::uint16_t type)
{
    // Codes past the table share row 0, so lookups never fail.
    return type < std::size(kTypes) ? kTypes[type] : kTypes[0];
}

template <std::size_t N>
void reverseUnits(std::uint8_t* bytes, std::uint64_t units)
{
    for (std::uint64_t i = 0; i < units; ++i, bytes += N) {
        // Swaps from both ends towards the middle: 01 02 03 04 becomes 04 03 02 01.
        for (std::size_t a = 0, b = N - 1; a < b; ++a, --b) {
            const std::uint8_t t = bytes[a];
            bytes[a] = bytes[b];
            bytes[b] = t;
        }
    }
}

} // namespace

std::uint32_t tiffTypeSize(std::uint16_t type)
{
    return typeRow(type).size;
}

const char* tiffTypeName(std::uint16_t type)
{
    return typeRow(type).name;
}

bool tiffValueSize(std::uint16_t type, std::uint64_t count, std::uint64_t& size)
{
    const std::uint64_t unit = tiffTypeSize(type);
    // For Double, a count of 2^61 is refused, as 8 * 2^61 exceeds 64 bits. Unknown types give size
    // 0 and succeed with any count.
    if (unit != 0 && count > std::numeric_limits<std::uint64_t>::max() / unit) {
        size = 0;
        return false;
    }
    size = unit * count;
    return true;
}

void swapTIFFValueBytes(void* values, std::uint16_t type, std::uint64_t count)
{
    auto* bytes = static_cast<std::uint8_t*>(values);
    if (bytes == nullptr) {
        return;
    }
    switch (type) {
    case TIFF_TYPE_SHORT:
    case TIFF_TYPE_SSHORT:
        reverseUnits<2>(bytes, count);
        break;
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_FLOAT:
    case TIFF_TYPE_IFD:
        reverseUnits<4>(bytes, count);
        break;
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL:
        // A rational is two separate 4-byte numbers; reversing all 8 bytes would exchange
        // numerator and denominator.
        reverseUnits<4>(bytes, count * 2);
        break;
    case TIFF_TYPE_DOUBLE:
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_SLONG8:
    case TIFF_TYPE_IFD8:
        reverseUnits<8>(bytes, count);
        break;
    // Single-byte and unknown types have no order to change.
    default:
        break;
    }
}

} // namespace Norvane
