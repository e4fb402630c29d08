/*
 * Passes byte counts to one process-wide handler, which runs on the thread that reports them.
 */
#include "orr/orr_freed_memory.h"

#include <atomic>

namespace {
std::atomic<orr_freed_memory_handler> freed_memory_handler{nullptr};
} // namespace

void orr_set_freed_memory_handler(orr_freed_memory_handler handler)
{
    freed_memory_handler.store(handler, std::memory_order_release);
}

void ord_note_freed_memory(std::int64_t bytes)
{
    // Loading once means the pointer tested is the pointer called, even if another thread replaces
    // it meanwhile.
    if (const orr_freed_memory_handler handler = freed_memory_handler.load(std::memory_order_acquire))
        handler(bytes);
}
