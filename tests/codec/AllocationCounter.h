#pragma once
// Counts the heap allocations the test binary makes through operator new, so
// that a test can bound the work of a decode by what it allocates rather than
// by how long it takes; and makes a chosen calloc call fail, as when memory
// runs out.
#include <cstdint>

namespace codec_test {

// Calls of any form of operator new (scalar, array, nothrow) so far, on
// every thread.
std::uint64_t allocationCount();
// Bytes of the blocks operator new has handed out and delete not taken
// back, on every thread (calloc's and malloc's own callers are not seen).
std::int64_t bytesInUse();
// The most bytesInUse() has been since the last reset (which sets it to the
// present figure).
std::int64_t peakBytesInUse();
void resetPeakBytesInUse();
// The largest single allocation since the last reset (bytes).
std::uint64_t largestAllocation();
void resetLargestAllocation();
// Makes the `n`-th call of calloc from now (1: the next) return null, once;
// 0 makes none fail. Only calls from the code linked into the binary are
// seen (the test binary wraps calloc at link time), the C++ library's not.
void failCallocCall(int n);

} // namespace codec_test
