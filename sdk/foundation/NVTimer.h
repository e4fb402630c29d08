#pragma once
// A named stopwatch of wall-clock, kernel and user time. All times are kept
// in 100-nanosecond units.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "foundation/NVStatus.h"

namespace Norvane {

// One reading of the three clocks, in 100-nanosecond units.
struct NVTimerClocks {
    std::int64_t wall = 0;
    std::int64_t kernel = 0;
    std::int64_t user = 0;
};

class NVTimer {
public:
    enum State : std::int32_t { kStopped = 0, kRunning = 1, kError = 2 };
    using ClockReader = std::function<NVTimerClocks()>;

    // The wall clock is monotonic, so intervals never jump with the time of
    // day; kernel and user times are those of the whole process.
    static NVTimerClocks readProcessClocks();

    // Copies the name when one is given; NVUtilException(8) when it cannot.
    explicit NVTimer(const char* name = nullptr);
    NVTimer(const char* name, ClockReader clocks);

    // 4 unless stopped.
    NVStatus start();
    // 4 unless running; adds the interval to the totals and counts a cycle.
    NVStatus stop();
    // Zeroes the state, the start readings and the totals; keeps the cycle count.
    void reset();

    double getRealSeconds() const { return static_cast<double>(m_totalWall) * 1e-7; }
    double getKernelSeconds() const { return static_cast<double>(m_totalKernel) * 1e-7; }
    double getUserSeconds() const { return static_cast<double>(m_totalUser) * 1e-7; }
    // Stopped: the total; running: the total plus the current interval; ERROR: 0.
    double getElapsedSeconds() const;

    std::int32_t getState() const { return m_state; }
    std::int32_t getCycles() const { return m_cycles; }
    // Null when the timer has no name.
    const char* getName() const { return m_name ? m_name->c_str() : nullptr; }

    // "stopped", "running", "ERROR"; null for any other value.
    static const char* getStateName(std::int32_t state);

    // "Timer[ name]: %.2f seconds [cycles]\n".
    void print(std::FILE* out = stdout) const;
    // print, then the state and the three totals.
    void printDetailed(std::FILE* out = stdout) const;

private:
    std::int32_t m_state = kStopped;
    std::int32_t m_cycles = 0;
    std::optional<std::string> m_name;
    std::int64_t m_startWall = 0;
    std::int64_t m_startKernel = 0;
    std::int64_t m_startUser = 0;
    std::int64_t m_totalWall = 0;
    std::int64_t m_totalKernel = 0;
    std::int64_t m_totalUser = 0;
    ClockReader m_clocks;
};

} // namespace Norvane
