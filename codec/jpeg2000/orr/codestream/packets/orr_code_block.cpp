/*
 * Manages the storage behind the work record that a thread reuses from one code-block to the next.
 * Byte and pass data start in arrays inside the object and move to the heap once a request exceeds
 * their capacity, while sample buffers are on the heap from the start. Growth replaces the public
 * pointers, so copies of them taken before a reserve call may dangle.
 */
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/threads/orr_thread.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

orr_code_block::orr_code_block()
    : byte_buffer(internal_bytes_ + 1), pass_lengths(internal_lengths_), pass_slopes(internal_slopes_),
      start_clock(std::clock())
{
    std::memset(internal_lengths_, 0, sizeof(internal_lengths_));
    std::memset(internal_slopes_, 0, sizeof(internal_slopes_));
    internal_bytes_[0] = 0;
}

orr_code_block::~orr_code_block()
{
    delete[] pass_allocation_;
    delete[] byte_allocation_;
    for (reserved& r : reserved_)
        delete[] r.allocation;
}

void orr_code_block::reserve_sample_buffer(int index, int n)
{
    reserved& r = reserved_[index];
    if (r.capacity >= n)
        return;
    if (n < 0 || n > INT_MAX - 31)
        throw std::bad_alloc();
    // Freed and cleared before allocating, so a failed allocation leaves an empty buffer and no
    // dangling pointer.
    delete[] r.allocation;
    r.allocation = nullptr;
    r.start = nullptr;
    r.capacity = 0;
    // Alignment can skip up to 15 entries, and 16 more are spare. An address 16 past a 64-byte
    // boundary skips 48 bytes, or 12 entries.
    r.allocation = new std::int32_t[static_cast<std::size_t>(n) + 31];
    auto address = reinterpret_cast<std::uintptr_t>(r.allocation);
    r.start = r.allocation + ((64 - (address & 63)) & 63) / sizeof(std::int32_t);
    r.capacity = n + 16;
}

void orr_code_block::reserve_byte_buffer(int n, bool keep)
{
    if (byte_capacity >= n)
        return;
    if (n < 0 || n == INT_MAX)
        throw std::bad_alloc();
    auto* allocation = new std::uint8_t[static_cast<std::size_t>(n) + 1];
    // The old buffer, internal or allocated, has its spare byte in front, so the copy starts one
    // byte early and takes one more than the capacity.
    if (keep)
        std::memcpy(allocation, byte_buffer - 1, static_cast<std::size_t>(byte_capacity) + 1);
    else
        allocation[0] = 0;
    delete[] byte_allocation_;
    byte_allocation_ = allocation;
    byte_buffer = allocation + 1;
    byte_capacity = n;
}

void orr_code_block::reserve_pass_arrays(int n, bool keep)
{
    if (pass_capacity >= n)
        return;
    if (n < 0 || n >= (1 << 30))
        throw std::bad_alloc();
    std::size_t count = static_cast<std::size_t>(n);
    auto* allocation = new std::uint8_t[count * (sizeof(std::int32_t) + sizeof(std::uint16_t))];
    auto* lengths = reinterpret_cast<std::int32_t*>(allocation);
    // With the wider lengths first, the slopes need no padding: for n = 100 they start at byte 400
    // of 600.
    auto* slopes = reinterpret_cast<std::uint16_t*>(allocation + count * sizeof(std::int32_t));
    if (keep) {
        std::memcpy(lengths, pass_lengths, static_cast<std::size_t>(pass_capacity) * sizeof(std::int32_t));
        std::memcpy(slopes, pass_slopes, static_cast<std::size_t>(pass_capacity) * sizeof(std::uint16_t));
    }
    delete[] pass_allocation_;
    pass_allocation_ = allocation;
    pass_lengths = lengths;
    pass_slopes = slopes;
    pass_capacity = n;
}

orr_code_block* orr_thread_env::get_block()
{
    if (!block_)
        block_ = { new orr_code_block(), [](orr_code_block* block) { delete block; } };
    return block_.get();
}
