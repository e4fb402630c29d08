#pragma once
// Small system services shared by the SDK: atomic counters and pointer
// publication, hexadecimal text, sleeping, the system tick count, thread
// identity and the last system error.
#include <atomic>
#include <cstdint>

namespace Norvane {

// Full-barrier atomic counter steps; both return the new value and wrap
// around at the ends of the int32 range.
inline std::int32_t atomicIncrement(std::int32_t* value)
{
    const std::int32_t old = std::atomic_ref<std::int32_t>(*value).fetch_add(1, std::memory_order_seq_cst);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + 1u);
}

inline std::int32_t atomicDecrement(std::int32_t* value)
{
    const std::int32_t old = std::atomic_ref<std::int32_t>(*value).fetch_sub(1, std::memory_order_seq_cst);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) - 1u);
}

// Replaces *target by `desired` when it still equals `expected`; true when it
// did. Readers of a pointer published this way must load it atomically too.
template <typename T>
bool atomicCompareExchangePointer(T** target, T* expected, T* desired)
{
    return std::atomic_ref<T*>(*target).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

// Two upper-case hexadecimal digits per byte of [begin, end) into `out`
// (2 x count characters, no terminator); nothing when end < begin.
void hexEncode(const std::uint8_t* begin, const std::uint8_t* end, char* out);

void sleepMilliseconds(std::uint32_t milliseconds);

// Milliseconds since the system started, wrapping at 2^32.
std::uint32_t getTickCount();

std::uint32_t getCurrentThreadId();
std::uint32_t getLastSystemError();

// Kept for call sites that state an invariant; checks nothing.
inline void assertCondition(bool) {}

} // namespace Norvane
