#pragma once
#include <cstdint>

// The unit in which a code-stream keeps all compressed bytes: a link to the
// next buffer of a chain and 56 payload bytes, one cache line in all.
struct alignas(64) ord_code_buffer {
    static constexpr int PAYLOAD_BYTES = 56;
    ord_code_buffer* next;
    uint8_t buf[PAYLOAD_BYTES];
};
static_assert(sizeof(ord_code_buffer) == 64);

// Buffers travel between servers and the pool in groups of this many,
// chained through `next`.
constexpr int ORD_BUFFERS_PER_GROUP = 31;
// Memory statistics count in units of one group.
constexpr int ORD_GROUP_BYTES = ORD_BUFFERS_PER_GROUP * 64;
