#pragma once
// Bytes the program holds on the heap right now, for tests that compare what
// an object holds with what it says it holds. Under AddressSanitizer freed
// blocks sit in quarantine for a while, so its own count of live bytes is
// used instead of the allocator's figures.
#include <cstddef>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace NorvaneTest {

inline std::size_t liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace NorvaneTest
