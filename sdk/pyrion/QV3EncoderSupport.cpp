#include "QV3EncoderSupport.h"

#include <mutex>

#include <tbb/info.h>

#include "NVIInterruptDelegate.h"
#include "NVIProgressDelegate.h"

namespace Norvane {

NVStatus QV3ProgressCounter::advance()
{
    if (m_interrupt != nullptr) {
        const NVStatus status = m_interrupt->checkInterrupt();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    if (m_progress == nullptr) {
        return NV_SUCCESS;
    }
    const std::int32_t was = m_countdown--;
    m_total += m_step;
    if (was == 1) {
        m_countdown = m_interval + 1;
        return m_progress->reportProgress(static_cast<float>(m_total));
    }
    return NV_SUCCESS;
}

std::int32_t defaultEncoderThreadCount()
{
    static std::once_flag once;
    static std::int32_t count = 1;
    std::call_once(once, [] { count = static_cast<std::int32_t>(tbb::info::default_concurrency()); });
    return count;
}

} // namespace Norvane
