#pragma once
// Big-endian field readers over a marker-segment body. Running past the end
// throws `ord_segment_too_small`, which each class's segment parser turns into
// its own "too small" error.

#include <bit>
#include <cstdint>

struct ord_segment_too_small {};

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
