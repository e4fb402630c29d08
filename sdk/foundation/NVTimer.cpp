/*
 * Measures wall, kernel and user time by reading three clocks at start and again at stop, and
 * adding the differences to running totals. A timer can go through many start and stop cycles, and
 * m_state decides which call is allowed next. The clock reader can be replaced by the caller, and
 * the printing methods only read the totals and the state.
 */
#include "foundation/NVTimer.h"

#include <sys/resource.h>

#include <chrono>
#include <new>

#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000; // 100-ns units

std::int64_t toTicks(const timeval& t)
{
    // One microsecond is ten ticks: 2 s and 500000 us give 20000000 + 5000000 = 25000000.
    return static_cast<std::int64_t>(t.tv_sec) * kTicksPerSecond + static_cast<std::int64_t>(t.tv_usec) * 10;
}

} // namespace

NVTimerClocks NVTimer::readProcessClocks()
{
    NVTimerClocks clocks;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    clocks.wall = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(now)
                      .count();
    rusage usage{};
    // If the call fails, kernel and user time stay 0 while the wall time is still valid.
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        clocks.kernel = toTicks(usage.ru_stime);
        clocks.user = toTicks(usage.ru_utime);
    }
    return clocks;
}

NVTimer::NVTimer(const char* name) : NVTimer(name, &NVTimer::readProcessClocks) {}

NVTimer::NVTimer(const char* name, ClockReader clocks) : m_clocks(std::move(clocks))
{
    // Calling an empty std::function would throw, so a missing reader becomes the default one.
    if (!m_clocks) {
        m_clocks = &NVTimer::readProcessClocks;
    }
    if (name) {
        try {
            m_name.emplace(name);
        } catch (const std::bad_alloc&) {
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
    }
}

NVStatus NVTimer::start()
{
    if (m_state != kStopped) {
        return NV_BAD_CONTEXT;
    }
    // Set before the clocks are read: if the reader throws, the timer stays in kError, and start
    // and stop both return NV_BAD_CONTEXT until reset is called.
    m_state = kError;
    const NVTimerClocks now = m_clocks();
    m_startWall = now.wall;
    m_startKernel = now.kernel;
    m_startUser = now.user;
    m_state = kRunning;
    return NV_SUCCESS;
}

NVStatus NVTimer::stop()
{
    if (m_state != kRunning) {
        return NV_BAD_CONTEXT;
    }
    m_state = kError;
    const NVTimerClocks now = m_clocks();
    // Totals add up over cycles: intervals of 15000000 and 5000000 ticks give 20000000, which is
    // 2.0 seconds.
    m_totalWall += now.wall - m_startWall;
    m_totalKernel += now.kernel - m_startKernel;
    m_totalUser += now.user - m_startUser;
    ++m_cycles;
    m_state = kStopped;
    return NV_SUCCESS;
}

void NVTimer::reset()
{
    m_state = kStopped;
    m_startWall = m_startKernel = m_startUser = 0;
    m_totalWall = m_totalKernel = m_totalUser = 0;
}

double NVTimer::getElapsedSeconds() const
{
    switch (m_state) {
    case kStopped:
        return static_cast<double>(m_totalWall) * 1e-7;
    case kRunning:
        // Reads the clock without touching the state or the totals, so a running timer can be
        // queried repeatedly.
        return static_cast<double>(m_totalWall + m_clocks().wall - m_startWall) * 1e-7;
    default:
        return 0.0;
    }
}

const char* NVTimer::getStateName(std::int32_t state)
{
    switch (state) {
    case kStopped:
        return "stopped";
    case kRunning:
        return "running";
    case kError:
        return "ERROR";
    default:
        return nullptr;
    }
}

void NVTimer::print(std::FILE* out) const
{
    if (!out) {
        return;
    }
    std::fputs("Timer", out);
    if (m_name) {
        std::fprintf(out, " %s", m_name->c_str());
    }
    std::fprintf(out, ": %.2f seconds [%d]\n", getElapsedSeconds(), static_cast<int>(m_cycles));
}

void NVTimer::printDetailed(std::FILE* out) const
{
    if (!out) {
        return;
    }
    print(out);
    const char* stateName = getStateName(m_state);
    std::fprintf(out, "  status: %s\n", stateName ? stateName : "");
    // These are totals of finished cycles only. Three seconds into a cycle that follows 2 seconds
    // of finished ones, print shows 5.00 while real shows 2.00.
    std::fprintf(out, "  real=%.2f  sys=%.2f  user=%.2f\n", getRealSeconds(), getKernelSeconds(), getUserSeconds());
}

} // namespace Norvane
