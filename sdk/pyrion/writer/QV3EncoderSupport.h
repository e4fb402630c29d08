#pragma once
// Small pieces of the encoder: progress reports over all passes, the data
// the plane writers need beside the coded records, and the thread count.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIInterruptDelegate;
class NVIProgressDelegate;

// Turns coded subblocks into progress reports and interrupt checks: the
// first step is reported, then every (interval + 1)th.
class QV3ProgressCounter {
public:
    QV3ProgressCounter(NVIProgressDelegate* progress, NVIInterruptDelegate* interrupt)
        : m_progress(progress), m_interrupt(interrupt)
    {
    }
    void setStep(double step)
    {
        m_step = step;
        m_total = 0.0;
    }
    void setInterval(std::int32_t interval)
    {
        m_interval = interval;
        m_countdown = 1;
    }
    NVStatus advance();

private:
    NVIProgressDelegate* m_progress;
    NVIInterruptDelegate* m_interrupt;
    double m_step = 0.0;
    double m_total = 0.0;
    std::int32_t m_interval = 0;
    std::int32_t m_countdown = 1;
};

// The scheduler's default thread count, taken once per process.
std::int32_t defaultEncoderThreadCount();

} // namespace Norvane
