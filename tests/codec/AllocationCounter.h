#pragma once
// Counts the heap allocations the test binary makes through operator new, so
// that a test can bound the work of a decode by what it allocates rather than
// by how long it takes.
#include <cstdint>

namespace codec_test {

// Calls of any form of operator new (scalar, array, nothrow) so far, on
// every thread.
std::uint64_t allocationCount();
// The largest single allocation since the last reset (bytes).
std::uint64_t largestAllocation();
void resetLargestAllocation();

} // namespace codec_test
