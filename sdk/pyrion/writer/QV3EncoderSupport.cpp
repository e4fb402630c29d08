/*
 * Serves the encoder's passes with a counter that checks for interruption and thins out progress
 * reports, a default thread count, and a plane writer chosen by layout number.
 */
#include "pyrion/writer/QV3EncoderSupport.h"

#include <memory>
#include <mutex>

#include <tbb/info.h>

#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/container/QV3PacketWriter.h"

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
    // The countdown is read before it drops. It starts at 1, so the first step reports; with an
    // interval of 4 it restarts at 5, which puts the next reports at steps 6 and 11.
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

namespace Norvane {

QV3PlaneWriter* QV3FilePacketWriter::createPlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored,
                                                       std::uint8_t keyNumberWidth, NVLock* lock)
{
    // Layout 2 also takes the temporary stream. Layouts other than 0 and 2 give null, which the
    // caller has to test.
    switch (layout) {
    case 0: return QV3InterleavedPlaneWriter::create(order, *m_stream, distortionStored, keyNumberWidth, lock);
    case 2:
        return QV3DataFirstPlaneWriter::create(order, *m_stream, m_tempStream, distortionStored, keyNumberWidth, lock);
    default: return nullptr;
    }
}

} // namespace Norvane
