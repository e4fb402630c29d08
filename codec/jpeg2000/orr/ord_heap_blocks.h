#pragma once
// What the heap takes for a block of `bytes`: the C library's allocator adds
// a size word and rounds up to 16 bytes, at least 32. Structures made of
// many small blocks (a few counters per component of thousands, the tables
// of a decoding stage) are booked at this figure, which for a block of 16
// bytes is twice its size.
#include <cstdint>

constexpr std::int64_t ord_heap_block_bytes(std::int64_t bytes)
{
    return bytes <= 0 ? 0 : bytes + 8 <= 32 ? 32 : (bytes + 8 + 15) / 16 * 16;
}
