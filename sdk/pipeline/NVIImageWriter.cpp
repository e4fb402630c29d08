#include "pipeline/NVIImageWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include <sys/mman.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"

namespace Norvane {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Strip memory of many megabytes is asked for in whole huge pages where the
// system offers them: a 100 MB strip buffer otherwise takes 25,000 page
// faults on its first fill, which cost more than the fill itself.
unsigned char* allocateStrip(std::size_t bytes) {
    void* data = nullptr;
    if (bytes >= 4 * kHugePage) {
        if (posix_memalign(&data, kHugePage, bytes) != 0)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(data, bytes, MADV_HUGEPAGE);
#endif
        return static_cast<unsigned char*>(data);
    }
    return static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
}

} // namespace

void NVIImageWriter::BandBuffers::Release::operator()(unsigned char* data) const { std::free(data); }

NVIImageWriter::BandBuffers::BandBuffers(const NVIPixel& pixelProps)
    : pixelProps_(pixelProps), numBands_(pixelProps.getNumBands()) {
    try {
        buffers_.resize(numBands_);
        bandPointers_.assign(numBands_, nullptr);
    } catch (const std::bad_alloc&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
}

NVIImageWriter::BandBuffers::~BandBuffers() = default;

bool NVIImageWriter::BandBuffers::reserve(std::uint64_t samples) {
    reallocated_ = 0;
    bool allHaveData = true;
    for (std::uint16_t band = 0; band < numBands_; ++band) {
        Buffer& buffer = buffers_[band];
        buffer.reallocated = false;
        const std::uint64_t sampleBytes = pixelProps_.getSample(band).getNumBytes();
        const bool fits = sampleBytes == 0 || samples <= std::numeric_limits<std::size_t>::max() / sampleBytes;
        const std::size_t bytes = fits ? static_cast<std::size_t>(samples * sampleBytes) : 0;
        if (!fits || bytes > buffer.capacity) {
            buffer.data.reset();
            buffer.capacity = 0;
            buffer.size = 0;
            if (fits)
                buffer.data.reset(allocateStrip(bytes));
            if (buffer.data) {
                buffer.capacity = bytes;
                buffer.reallocated = true;
                reallocated_ = 1;
            }
        }
        if (buffer.data)
            buffer.size = bytes;
        bandPointers_[band] = buffer.data.get();
        allHaveData = allHaveData && buffer.data;
    }
    return allHaveData;
}

void NVIImageWriter::BandBuffers::fill(unsigned char value) {
    // A big strip's first fill touches each of its pages for the first time,
    // which one thread pays for slowly; the scheduler's threads share it.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (Buffer& buffer : buffers_) {
        if (!buffer.data)
            continue;
        unsigned char* data = buffer.data.get();
        if (buffer.size < 8 * kChunk) {
            std::memset(data, value, buffer.size);
            continue;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buffer.size, kChunk),
                          [data, value](const tbb::blocked_range<std::size_t>& r) {
                              std::memset(data + r.begin(), value, r.size());
                          });
    }
}

NVIImageWriter::NVIImageWriter() = default;

NVIImageWriter::~NVIImageWriter() {
    if (source_)
        source_->release();
}

NVStatus NVIImageWriter::init(NVIImageStage* source) {
    if (!source)
        return NV_NULL_POINTER;
    source->retain();
    if (source_)
        source_->release();
    source_ = source;
    stripHeight_ = getDefaultStripHeight();
    return NV_SUCCESS;
}

std::uint32_t NVIImageWriter::getDefaultStripHeight() { return source_ ? source_->getStripHeight() : 0; }

NVStatus NVIImageWriter::setEncodingApplication(const char*, const char*, const char*) { return NV_SUCCESS; }

NVStatus NVIImageWriter::setStripHeight(std::uint32_t rows) {
    stripHeight_ = rows;
    return source_ ? source_->setStripHeight(rows) : NV_NULL_POINTER;
}

NVStatus NVIImageWriter::abortWithStatus(NVStatus status) {
    writeEnd();
    abortWrite();
    return status;
}

NVStatus NVIImageWriter::checkAndReport(float fraction) {
    if (interruptDelegate_) {
        if (const NVStatus status = interruptDelegate_->checkInterrupt())
            return status;
    }
    if (progressDelegate_)
        return progressDelegate_->reportProgress(fraction);
    return NV_SUCCESS;
}

NVStatus NVIImageWriter::updateProgress(const NVIScene& scene, const NVIScene& stripScene) {
    const double fraction = (stripScene.getUpperLeftY() - scene.getUpperLeftY()) / scene.getHeight();
    return checkAndReport(static_cast<float>(fraction));
}

namespace {

std::uint64_t pixelBytes(const NVIPixel& pixelProps) {
    std::uint64_t bytes = 0;
    for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b)
        bytes += pixelProps.getSample(b).getNumBytes();
    return bytes;
}

std::uint64_t stripBytes(const NVIPixel& pixelProps, const NVIScene& strip) {
    // Below 2^31 columns and rows and 2^16 bands of 8 bytes: no wrap.
    return std::uint64_t(std::max(strip.getNumCols(), 0)) * std::uint64_t(std::max(strip.getNumRows(), 0)) *
           pixelBytes(pixelProps);
}

// A strip written on the helper thread: its status and, when it failed, the
// failure's details, which live in the helper's own status record.
struct StripWrite {
    NVStatus status = NV_SUCCESS;
    StatusData::Copy details;
};

} // namespace

// A big strip's interleaving, compression and file writes would leave every
// decoding thread idle between strips, so such a strip is written on a
// helper thread while the next is read. Below kOverlapBytes a hand-off costs
// more than it saves. The second strip is memory too: the two stay within
// the strip budget, in strips of half the height where the caller's strips
// fill it (a scene over 4 GiB would otherwise hold 1 GiB of strips).
bool NVIImageWriter::overlapsStrips(const NVIPixel& pixelProps, const NVIScene& firstStrip, std::uint32_t numStrips) {
    const std::uint64_t bytes = stripBytes(pixelProps, firstStrip);
    return numStrips > 1 && bytes >= kOverlapBytes && bytes <= kStripBudget / 2;
}

std::uint32_t NVIImageWriter::getOverlapStripHeight(const NVIPixel& pixelProps, const NVIScene& scene,
                                                    std::uint32_t stripHeight) {
    const std::uint64_t rows = std::uint64_t(std::max(scene.getNumRows(), 0));
    const std::uint64_t rowBytes = std::uint64_t(std::max(scene.getNumCols(), 0)) * pixelBytes(pixelProps);
    if (stripHeight == 0 || rows <= stripHeight || rowBytes == 0)
        return stripHeight;
    const std::uint64_t bytes = rowBytes * stripHeight;
    if (bytes < kOverlapBytes || bytes <= kStripBudget / 2)
        return stripHeight;
    std::uint64_t fit = kStripBudget / 2 / rowBytes;
    fit -= fit % 2;
    if (fit < 2 || fit * rowBytes < kOverlapBytes)
        return stripHeight;
    return static_cast<std::uint32_t>(fit);
}

NVStatus NVIImageWriter::write(const NVIScene& scene) {
    if (!source_)
        return NV_NULL_POINTER;
    const NVIPixel& pixelProps = source_->getPixelProps();
    if (const NVStatus status = writeBegin(scene))
        return status;

    NVStatus status = checkAndReport(0.0f);
    if (status == NV_SUCCESS)
        status = source_->setStripHeight(getOverlapStripHeight(pixelProps, scene, stripHeight_));
    if (status == NV_SUCCESS)
        status = source_->readBegin(pixelProps, scene);
    if (status != NV_SUCCESS)
        return abortWithStatus(status);

    // The strip memory. Its failure ends the read and discards the output
    // like any other, so no stage is left reading and no partial file stays.
    // Big strips get a second set, so that one strip is written while the
    // next is read; the strips are still written one at a time, in order.
    const std::uint32_t numStrips = source_->getNumStrips();
    bool overlap = overlapsStrips(pixelProps, source_->getStripScene(0), numStrips);
    std::unique_ptr<BandBuffers> buffers[2];
    std::optional<NVISceneBuffer> wrapped[2];
    try {
        buffers[0] = std::make_unique<BandBuffers>(pixelProps);
        if (overlap)
            buffers[1] = std::make_unique<BandBuffers>(pixelProps);
    } catch (...) {
        status = statusFromException();
    }

    // The strip on the helper thread. Finishing it comes before anything
    // that follows it in the sequential order: its failure wins over a later
    // strip's, and its progress is reported after it is written.
    std::future<StripWrite> pending;
    NVIScene pendingStrip;
    auto finishPending = [&]() -> NVStatus {
        if (!pending.valid())
            return NV_SUCCESS;
        StripWrite done = pending.get();
        if (done.status != NV_SUCCESS) {
            StatusData::restore(done.details);
            return done.status;
        }
        return updateProgress(scene, pendingStrip);
    };

    for (std::uint32_t i = 0; status == NV_SUCCESS && i < numStrips; ++i) {
        const NVIScene strip = source_->getStripScene(i);
        const std::uint32_t cols = static_cast<std::uint32_t>(std::max(strip.getNumCols(), 0));
        const std::uint32_t rows = static_cast<std::uint32_t>(std::max(strip.getNumRows(), 0));
        std::size_t slot = overlap ? (i & 1u) : 0;
        bool reserved = buffers[slot]->reserve(std::uint64_t(cols) * rows);
        if (!reserved && slot == 1) {
            // No memory for a second strip: finish the one being written and
            // go on one strip at a time.
            status = finishPending();
            wrapped[1].reset();
            buffers[1].reset();
            overlap = false;
            slot = 0;
            if (status != NV_SUCCESS)
                break;
            reserved = buffers[0]->reserve(std::uint64_t(cols) * rows);
        }
        if (!reserved) {
            status = NVI_ALLOCATION_FAILURE;
            break;
        }
        if (!source_->getBackgroundPixel())
            buffers[slot]->fill(0);
        try {
            wrapped[slot].emplace(pixelProps, cols, rows, buffers[slot]->getBandPointers());
            status = source_->readStrip(*wrapped[slot], strip);
        } catch (const NVUtilException& e) {
            status = e.status;
        }
        if (pending.valid()) {
            const StatusData::Copy readFailure = status != NV_SUCCESS ? StatusData::copy() : StatusData::Copy();
            const NVStatus previous = finishPending();
            if (previous != NV_SUCCESS)
                status = previous;
            else if (status != NV_SUCCESS)
                StatusData::restore(readFailure);
        }
        if (status != NV_SUCCESS)
            break;
        if (overlap && i + 1 < numStrips) {
            NVISceneBuffer* buffer = &*wrapped[slot];
            try {
                pending = std::async(std::launch::async, [this, buffer, strip]() {
                    StripWrite done;
                    try {
                        done.status = writeStrip(*buffer, strip);
                    } catch (const NVUtilException& e) {
                        done.status = e.status;
                    } catch (...) {
                        done.status = statusFromException();
                    }
                    if (done.status != NV_SUCCESS)
                        done.details = StatusData::copy();
                    return done;
                });
                pendingStrip = strip;
                continue;
            } catch (const std::system_error&) {
                // No thread to be had: this strip is written here.
            }
        }
        try {
            status = writeStrip(*wrapped[slot], strip);
            if (status == NV_SUCCESS)
                status = updateProgress(scene, strip);
        } catch (const NVUtilException& e) {
            status = e.status;
        }
    }
    if (pending.valid()) {
        const NVStatus previous = finishPending();
        if (previous != NV_SUCCESS)
            status = previous;
    }
    wrapped[0].reset();
    wrapped[1].reset();
    buffers[0].reset();
    buffers[1].reset();
    if (status != NV_SUCCESS) {
        // A stop heard while the read ends is the answer (the caller asked
        // for it); otherwise the failure stands with the details it left,
        // which ending the read and the write must not write over.
        const StatusData::Copy details = StatusData::copy();
        const NVStatus end = source_->readEnd();
        if (end == NVI_INTERRUPTED)
            return abortWithStatus(end);
        abortWithStatus(status);
        StatusData::restore(details);
        return status;
    }
    status = source_->readEnd();
    if (status == NV_SUCCESS)
        status = checkAndReport(1.0f);
    if (status != NV_SUCCESS)
        return abortWithStatus(status);
    return writeEnd();
}

} // namespace Norvane
