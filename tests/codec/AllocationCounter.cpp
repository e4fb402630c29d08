/*
 * Forwards the global operator new and delete forms to three helpers that keep relaxed atomic
 * counters around malloc, posix_memalign and free. A plain request updates the call count and the
 * largest size before it allocates; the block's usable size then joins the bytes in use and may
 * raise the peak. Release subtracts that same usable size before freeing, so the two sides
 * balance. A separate countdown, spent by the calloc wrapper, picks the one call that returns
 * null.
 */
#include "AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

// Every replaceable form is replaced, all over malloc and free, so that
// memory never crosses from one allocator family to another (the sanitizers
// report that). The over-aligned forms (the codec's chunks of code buffers)
// count in the bytes in use, not among the calls, which bound work that
// allocates one block at a time.

namespace {

// Constant-initialised, so an operator new called during another file's static initialisation
// already finds valid counters.
std::atomic<std::uint64_t> allocations{ 0 };
std::atomic<std::uint64_t> largest{ 0 };
std::atomic<int> calloc_countdown{ 0 };
// Blocks' usable sizes, as the allocator reports them (the sanitizers' too).
std::atomic<std::int64_t> in_use{ 0 };
std::atomic<std::int64_t> peak_in_use{ 0 };

void count_in_use(void* p) noexcept
{
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = in_use.fetch_add(size, std::memory_order_relaxed) + size;
    // A failed exchange reloads top, so the loop ends once another thread has stored a higher
    // peak. With a peak of 120 and 100 bytes in use, a 48-byte block gives 148 and raises the peak
    // to 148.
    std::int64_t top = peak_in_use.load(std::memory_order_relaxed);
    while (now > top && !peak_in_use.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

void* allocate(std::size_t n) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // Raised before malloc is called, with the size asked for, so a request that fails is recorded
    // too.
    std::uint64_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which the throwing forms would turn into bad_alloc; asking for
    // one byte avoids that.
    void* p = std::malloc(n ? n : 1);
    if (p)
        count_in_use(p);
    return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) noexcept
{
    void* p = nullptr;
    // posix_memalign refuses alignments below the size of a pointer, so a request for 4 becomes 8
    // on a 64-bit machine.
    const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (posix_memalign(&p, a, n ? n : 1) != 0)
        return nullptr;
    count_in_use(p);
    return p;
}

void release(void* p) noexcept
{
    // The size has to be read while the block is still allocated. Deleting null is allowed and
    // changes no counter.
    if (p)
        in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

} // namespace

std::uint64_t codec_test::allocationCount()
{
    return allocations.load(std::memory_order_relaxed);
}

std::int64_t codec_test::bytesInUse()
{
    return in_use.load(std::memory_order_relaxed);
}

std::int64_t codec_test::peakBytesInUse()
{
    return peak_in_use.load(std::memory_order_relaxed);
}

void codec_test::resetPeakBytesInUse()
{
    // Starts from the live bytes, not 0, since blocks still held count towards the next peak.
    peak_in_use.store(in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::uint64_t codec_test::largestAllocation()
{
    return largest.load(std::memory_order_relaxed);
}

void codec_test::resetLargestAllocation()
{
    largest.store(0, std::memory_order_relaxed);
}

void codec_test::failCallocCall(int n)
{
    calloc_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

// The linker sends the binary's own calls of calloc here (--wrap=calloc).
extern "C" void* __real_calloc(std::size_t count, std::size_t size);
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size)
{
    // The exchange never takes the countdown below 0, and left keeps the value before the
    // decrement. After failCallocCall(3) three calls see 3, 2 and 1; the third returns null and
    // later ones see 0 and pass.
    int left = calloc_countdown.load(std::memory_order_relaxed);
    while (left > 0 && !calloc_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left == 1)
        return nullptr;
    return __real_calloc(count, size);
}

void* operator new(std::size_t n)
{
    if (void* p = allocate(n))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n)
{
    if (void* p = allocate(n))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete[](void* p) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}

void* operator new(std::size_t n, std::align_val_t a)
{
    if (void* p = allocate_aligned(n, a))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n, std::align_val_t a)
{
    if (void* p = allocate_aligned(n, a))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocate_aligned(n, a);
}

void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocate_aligned(n, a);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    // Blocks from posix_memalign are freed with free, so the aligned forms share release with the
    // plain ones.
    release(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}

void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
