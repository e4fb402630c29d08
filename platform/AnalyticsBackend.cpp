/*
 * Keeps one process-wide atomic pointer to the backend in use, with null standing for a recorder
 * built on first need.
 */
#include "AnalyticsBackend.h"

#include <atomic>

#include "AnalyticsRecorder.h"

namespace Norvane {
namespace {

AnalyticsBackend& defaultBackend()
{
    static AnalyticsRecorder recorder;
    return recorder;
}

std::atomic<AnalyticsBackend*> installed{nullptr};

} // namespace

AnalyticsBackend& AnalyticsBackend::current()
{
    AnalyticsBackend* backend = installed.load(std::memory_order_acquire);
    return backend ? *backend : defaultBackend();
}

AnalyticsBackend* AnalyticsBackend::install(AnalyticsBackend* backend)
{
    AnalyticsBackend* previous = installed.exchange(backend, std::memory_order_acq_rel);
    // Never null, so a caller can pass the result back to install() to restore the earlier
    // backend.
    return previous ? previous : &defaultBackend();
}

} // namespace Norvane
