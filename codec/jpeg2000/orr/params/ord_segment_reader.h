#pragma once
// Big-endian field readers over a marker-segment body. Running past the end
// throws `ord_segment_too_small`, which each class's segment parser turns into
// its own "too small" error.

#include <bit>
#include <cstdint>
#include <type_traits>

#include "orr/params/ord_param_report.h"

struct ord_segment_too_small {};

// Reads a whole marker-segment body with `read(bp, end)`: running past the end
// is the error `too_small`, bytes left over after it the "not consumed" error
// of the segment `name`. A `read` that returns false passes the segment by,
// unchecked; the result is whether the segment was taken.
template <typename Read>
bool ord_read_segment_body(const std::uint8_t* bytes, int num_bytes, Read&& read, const char* name,
                           const char* too_small)
{
    const std::uint8_t* bp = bytes;
    const std::uint8_t* end = bytes + num_bytes;
    try {
        if constexpr (std::is_void_v<decltype(read(bp, end))>)
            read(bp, end);
        else if (!read(bp, end))
            return false;
    } catch (const ord_segment_too_small&) {
        ord_core_error(too_small);
    }
    if (bp != end)
        ord_core_error("Malformed ", name, " marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
    return true;
}

inline std::uint32_t ord_read_big(const std::uint8_t*& bp, const std::uint8_t* end, int num_bytes)
{
    if (end - bp < num_bytes)
        throw ord_segment_too_small{};
    std::uint32_t v = 0;
    for (int i = 0; i < num_bytes; ++i)
        v = (v << 8) | *bp++;
    return v;
}

inline float ord_read_float(const std::uint8_t*& bp, const std::uint8_t* end)
{
    return std::bit_cast<float>(ord_read_big(bp, end, 4));
}

inline double ord_read_double(const std::uint8_t*& bp, const std::uint8_t* end)
{
    std::uint64_t hi = ord_read_big(bp, end, 4);
    std::uint64_t lo = ord_read_big(bp, end, 4);
    return std::bit_cast<double>((hi << 32) | lo);
}

inline std::int32_t ord_read_signed(const std::uint8_t*& bp, const std::uint8_t* end, int num_bytes)
{
    std::uint32_t v = ord_read_big(bp, end, num_bytes);
    int shift = 32 - 8 * num_bytes;
    return static_cast<std::int32_t>(v << shift) >> shift;
}

// `count` 2-bit codes packed four to a byte from the most significant bits
// down; a partly used last byte is skipped whole.
template <typename F> void ord_read_packed_codes(const std::uint8_t*& bp, const std::uint8_t* end, int count, F&& put)
{
    unsigned byte = 0;
    for (int i = 0; i < count; ++i) {
        if ((i & 3) == 0)
            byte = ord_read_big(bp, end, 1);
        put(i, static_cast<int>((byte >> (6 - 2 * (i & 3))) & 3));
    }
}

// Splitting codes of ADS and DFS segments in the attributes' terms: segment
// code 1 splits both ways, 2 horizontally, 3 vertically.
constexpr int ORD_SPLIT_FROM_SEGMENT[4] = {0, 3, 1, 2};
