#include "QV3EncoderSupport.h"

#include <memory>
#include <mutex>

#include <tbb/info.h>

#include "NVIInterruptDelegate.h"
#include "NVIODynamicMemStream.h"
#include "NVIProgressDelegate.h"
#include "QV3FilePlaneWriter.h"
#include "QV3PacketWriter.h"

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

namespace Norvane {

namespace {

// A data-first writer over a memory stream of its own.
class OwningDataFirstPlaneWriter : public QV3DataFirstPlaneWriter {
public:
    OwningDataFirstPlaneWriter(std::uint8_t order, NVIOStreamInf& stream, std::unique_ptr<NVIODynamicMemStream> scratch,
                               bool distortionStored, std::uint8_t keyNumberWidth)
        : QV3DataFirstPlaneWriter(order, stream, *scratch, distortionStored, keyNumberWidth),
          m_scratch(std::move(scratch))
    {
    }

private:
    std::unique_ptr<NVIODynamicMemStream> m_scratch;
};

} // namespace

QV3PlaneWriter* QV3FilePacketWriter::createPlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored,
                                                       std::uint8_t keyNumberWidth, NVLock* lock)
{
    try {
        std::unique_ptr<QV3FilePlaneWriter> writer;
        if (layout == 0) {
            writer = std::make_unique<QV3InterleavedPlaneWriter>(order, *m_stream, distortionStored, keyNumberWidth);
        } else if (layout != 2) {
            return nullptr;
        } else if (m_tempStream != nullptr) {
            writer = std::make_unique<QV3DataFirstPlaneWriter>(order, *m_stream, *m_tempStream, distortionStored,
                                                               keyNumberWidth);
        } else {
            auto scratch = std::make_unique<NVIODynamicMemStream>();
            scratch->initialize(4096, 1.6f);
            if (scratch->open() != NV_SUCCESS) {
                return nullptr;
            }
            writer = std::make_unique<OwningDataFirstPlaneWriter>(order, *m_stream, std::move(scratch),
                                                                  distortionStored, keyNumberWidth);
        }
        writer->setLock(lock);
        return writer.release();
    } catch (...) {
        return nullptr;
    }
}

} // namespace Norvane
