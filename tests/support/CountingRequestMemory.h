#pragma once
#include <algorithm>
#include <cstdint>

#include "pipeline/RequestMemory.h"

namespace Norvane::test {

// A request's memory that books whatever it is asked up to its limit, and
// keeps the most it held at once.
class CountingRequestMemory final : public RequestMemory {
public:
    explicit CountingRequestMemory(std::uint64_t limit) : limit(limit) {}
    NVStatus grow(std::uint64_t bytes, NVIInterruptDelegate*) override
    {
        if (bytes > limit - held)
            return NV_OUT_OF_MEMORY;
        held += bytes;
        most = std::max(most, held);
        return NV_SUCCESS;
    }
    void shrink(std::uint64_t bytes) override { held -= bytes; }
    std::uint64_t getLimit() const override { return limit; }

    std::uint64_t limit;
    std::uint64_t held = 0;
    std::uint64_t most = 0;
};

} // namespace Norvane::test
