#include "pipeline/NVIImageWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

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
                buffer.data.reset(new (std::nothrow) unsigned char[bytes]);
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
    for (Buffer& buffer : buffers_) {
        if (buffer.data)
            std::memset(buffer.data.get(), value, buffer.size);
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

NVStatus NVIImageWriter::write(const NVIScene& scene) {
    if (!source_)
        return NV_NULL_POINTER;
    const NVIPixel& pixelProps = source_->getPixelProps();
    if (const NVStatus status = writeBegin(scene))
        return status;

    NVStatus status = checkAndReport(0.0f);
    if (status == NV_SUCCESS)
        status = source_->setStripHeight(stripHeight_);
    if (status == NV_SUCCESS)
        status = source_->readBegin(pixelProps, scene);
    if (status != NV_SUCCESS)
        return abortWithStatus(status);

    // The strip memory. Its failure ends the read and discards the output
    // like any other, so no stage is left reading and no partial file stays.
    std::unique_ptr<BandBuffers> buffers;
    try {
        buffers = std::make_unique<BandBuffers>(pixelProps);
    } catch (...) {
        status = statusFromException();
    }
    for (std::uint32_t i = 0; status == NV_SUCCESS && i < source_->getNumStrips(); ++i) {
        const NVIScene strip = source_->getStripScene(i);
        const std::uint32_t cols = static_cast<std::uint32_t>(std::max(strip.getNumCols(), 0));
        const std::uint32_t rows = static_cast<std::uint32_t>(std::max(strip.getNumRows(), 0));
        if (!buffers->reserve(std::uint64_t(cols) * rows)) {
            status = NVI_ALLOCATION_FAILURE;
            break;
        }
        if (!source_->getBackgroundPixel())
            buffers->fill(0);
        try {
            NVISceneBuffer buffer(pixelProps, cols, rows, buffers->getBandPointers());
            status = source_->readStrip(buffer, strip);
            if (status == NV_SUCCESS)
                status = writeStrip(buffer, strip);
            if (status == NV_SUCCESS)
                status = updateProgress(scene, strip);
        } catch (const NVUtilException& e) {
            status = e.status;
        }
    }
    buffers.reset();
    if (status != NV_SUCCESS) {
        source_->readEnd();
        return abortWithStatus(status);
    }
    status = source_->readEnd();
    if (status == NV_SUCCESS)
        status = checkAndReport(1.0f);
    if (status != NV_SUCCESS)
        return abortWithStatus(status);
    return writeEnd();
}

} // namespace Norvane
