#include "DecodeBase.h"

#include <algorithm>
#include <atomic>
#include <new>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "NVIInterruptDelegate.h"
#include "PyrionStatus.h"
#include "QV3FilePlaneStore.h"
#include "QV3ImageInfo.h"
#include "QV3Subblock.h"

namespace Norvane {

void DecodeBase::StripCache::clearSubblock(std::uint32_t number, std::int32_t w, std::int32_t h, std::uint32_t s)
{
    for (std::int32_t* plane : planes) {
        std::int32_t* at = plane + static_cast<std::size_t>(s) * (number - first);
        for (std::int32_t r = 0; r < h; ++r) {
            std::fill_n(at + static_cast<std::size_t>(r) * width, w, 0);
        }
    }
}

DecodeBase::DecodeBase(const QV3ImageInfo& info, QV3FilePlaneStoreClient& client, NVIInterruptDelegate* interrupt,
                       std::int32_t threadCount)
    : m_info(info), m_client(client), m_interrupt(interrupt),
      m_threadCount(threadCount > 0 ? threadCount : static_cast<std::int32_t>(tbb::info::default_concurrency())),
      m_subblockSize(info.subblockSizeS), m_bandCount(info.bandCount), m_planeCount(client.getPlaneCount()),
      m_colorTransform(QV3ColorTransformSupport::createTransformer(info, true, client.getSelection())),
      m_strips(info.bandCount)
{
}

DecodeBase::~DecodeBase() = default;

void DecodeBase::releaseStrips()
{
    for (StripCache& strip : m_strips) {
        strip = StripCache();
    }
}

NVStatus DecodeBase::decodeInto(std::uint32_t band, StripCache& strip, QV3Subblock& subblock)
{
    const std::int32_t offset = static_cast<std::int32_t>((subblock.getSubblockNumber() - strip.first) * m_subblockSize);
    const auto stride = static_cast<std::int32_t>(strip.width);
    NVStatus status = subblock.decode(strip.planes.data(), stride, offset, true);
    if (status != NV_SUCCESS) {
        return status;
    }
    if (m_colorTransform && m_planeCount >= 3) {
        m_colorTransform->apply(strip.planes[0], strip.planes[1], strip.planes[2], stride, offset, subblock.getWidth(),
                                subblock.getHeight());
    }
    (void)band;
    return m_interrupt != nullptr ? m_interrupt->checkInterrupt() : NV_SUCCESS;
}

NVStatus DecodeBase::loadStrip(std::uint32_t band, StripCache& strip)
{
    if (!m_client.hasSubblockInRange(band, strip.first, strip.last)) {
        std::fill(strip.samples.begin(), strip.samples.end(), 0);
        return NV_SUCCESS;
    }
    if (strip.first == strip.last || m_threadCount <= 1) {
        QV3Subblock subblock;
        NVStatus status = subblock.setPlaneCount(m_planeCount);
        for (std::uint32_t n = strip.first; status == NV_SUCCESS && n <= strip.last; ++n) {
            subblock.setPosition(static_cast<std::uint8_t>(band), n, m_info);
            if (!m_client.hasSubblock(band, n)) {
                strip.clearSubblock(n, subblock.getWidth(), subblock.getHeight(), m_subblockSize);
                continue;
            }
            status = m_client.readSubblock(band, n, subblock, true);
            if (status == NV_SUCCESS) {
                status = decodeInto(band, strip, subblock);
            }
        }
        return status;
    }

    // The first failure of any stage is kept; later ones do not replace it.
    std::atomic<NVStatus> failure{NV_SUCCESS};
    auto fail = [&failure](NVStatus status) {
        NVStatus expected = NV_SUCCESS;
        failure.compare_exchange_strong(expected, status);
    };
    std::uint32_t next = strip.first;
    auto reader = [&](tbb::flow_control& control) -> QV3Subblock* {
        while (next <= strip.last && failure.load() == NV_SUCCESS) {
            std::unique_ptr<QV3Subblock> subblock(new (std::nothrow) QV3Subblock);
            if (!subblock) {
                fail(PYRION_OUT_OF_MEMORY);
                break;
            }
            NVStatus status = subblock->setPlaneCount(m_planeCount);
            if (status != NV_SUCCESS) {
                fail(status);
                break;
            }
            const std::uint32_t n = next++;
            subblock->setPosition(static_cast<std::uint8_t>(band), n, m_info);
            if (!m_client.hasSubblock(band, n)) {
                strip.clearSubblock(n, subblock->getWidth(), subblock->getHeight(), m_subblockSize);
                continue;
            }
            status = m_client.readSubblock(band, n, *subblock, true);
            if (status != NV_SUCCESS) {
                fail(status);
                break;
            }
            return subblock.release();
        }
        control.stop();
        return nullptr;
    };
    auto decoder = [&](QV3Subblock* raw) {
        std::unique_ptr<QV3Subblock> subblock(raw);
        if (subblock && failure.load() == NV_SUCCESS) {
            const NVStatus status = decodeInto(band, strip, *subblock);
            if (status != NV_SUCCESS) {
                fail(status);
            }
        }
    };
    try {
        tbb::parallel_pipeline(static_cast<std::size_t>(m_threadCount),
                               tbb::make_filter<void, QV3Subblock*>(tbb::filter_mode::serial_in_order, reader) &
                                   tbb::make_filter<QV3Subblock*, void>(tbb::filter_mode::parallel, decoder));
    } catch (const std::bad_alloc&) {
        fail(PYRION_OUT_OF_MEMORY);
    }
    return failure.load();
}

NVStatus DecodeBase::decodeSubblockRow(std::int32_t** out, std::uint32_t band, std::int32_t y, std::int32_t x0,
                                       std::int32_t x1)
{
    if (band >= m_bandCount) {
        return NV_SUCCESS;
    }
    const QV3BandInfo& info = m_info.band(band);
    if (x0 < 0 || y < 0 || x1 < x0 || x1 >= info.width || y >= info.height) {
        return PYRION_BAD_ARGUMENT;
    }
    const std::uint32_t s = m_subblockSize;
    const std::uint32_t r = static_cast<std::uint32_t>(y) / s;
    const std::uint32_t c0 = static_cast<std::uint32_t>(x0) / s;
    const std::uint32_t c1 = static_cast<std::uint32_t>(x1) / s;
    const std::uint32_t first = m_info.subblockIndex(band, r, c0);
    const std::uint32_t last = m_info.subblockIndex(band, r, c1);
    StripCache& strip = m_strips[band];
    if (!strip.valid || first < strip.first || strip.last < last) {
        const std::uint32_t width = std::min<std::uint32_t>((c1 + 1) * s, static_cast<std::uint32_t>(info.width)) - c0 * s;
        // Marked invalid until the whole strip is decoded, so that a failed
        // strip is never served as if it held the rows.
        strip.valid = false;
        try {
            if (strip.width != width || strip.samples.size() != std::size_t{m_planeCount} * s * width) {
                strip.samples.assign(std::size_t{m_planeCount} * s * width, 0);
            }
            strip.planes.resize(m_planeCount);
        } catch (const std::bad_alloc&) {
            strip = StripCache();
            return PYRION_OUT_OF_MEMORY;
        }
        for (std::uint16_t p = 0; p < m_planeCount; ++p) {
            strip.planes[p] = strip.samples.data() + std::size_t{p} * s * width;
        }
        strip.first = first;
        strip.last = last;
        strip.width = width;
        const NVStatus status = loadStrip(band, strip);
        if (status != NV_SUCCESS) {
            return status;
        }
        strip.valid = true;
    }
    std::uint32_t heldRow = 0;
    std::uint32_t firstColumn = 0;
    m_info.subblockPosition(band, strip.first, heldRow, firstColumn);
    for (std::uint16_t p = 0; p < m_planeCount; ++p) {
        out[p] = strip.planes[p] + static_cast<std::size_t>(static_cast<std::uint32_t>(y) - heldRow * s) * strip.width +
                 (static_cast<std::uint32_t>(x0) - firstColumn * s);
    }
    return NV_SUCCESS;
}

} // namespace Norvane
