/*
 * Counts frees with one atomic addition, whose old value shows which call crossed the threshold.
 */
#include "foundation/FreedMemoryCounter.h"

namespace Norvane {

bool FreedMemoryCounter::noteFreed(std::int64_t bytes)
{
    if (bytes <= 0) {
        return false;
    }
    const std::int64_t before = freed_.fetch_add(bytes, std::memory_order_acq_rel);
    const std::int64_t limit = threshold();
    // With limit 100, 90 + 20 crosses; 110 + 20 does not.
    return before < limit && before + bytes >= limit;
}

} // namespace Norvane
