#include "geometry/NVIMultiResFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "pipeline/NVIImageWriter.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/RequestInterruptScope.h"
#include "pipeline/RequestMemory.h"

namespace Norvane {

namespace {

constexpr NVStatus kInvalidArgument = 50203;   // "invalid argument"
constexpr NVStatus kInvalidOrEmptyScene = 50232; // "invalid or empty scene specified"

// A whole number of the double range into int32, its nearest end beyond.
std::int32_t clampToInt32(double v) {
    if (!(v > -2147483648.0))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

double clampInto(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

NVIGeomRect wholeWindow(const NVISceneBuffer& buffer) {
    return NVIGeomRect{0, 0, std::int32_t(buffer.getNumCols()) - 1, std::int32_t(buffer.getNumRows()) - 1};
}

std::atomic<std::uint64_t> stripLimit{NVIMultiResFilter::kDefaultMaxMemory / 4};
std::atomic<std::uint64_t> stripsBooked{0};
std::atomic<std::uint64_t> stripsPeak{0};

// What one read's strips may take when the rows they must hold at once are
// fewer: a quarter of the account, within the write loop's strip budget.
std::uint64_t readShare() { return std::min(NVIImageWriter::kStripBudget, stripLimit.load() / 4); }

} // namespace

void NVIMultiResFilter::setMaxMemory(std::uint64_t maxMemory) { stripLimit.store(maxMemory / 4); }

std::uint64_t NVIMultiResFilter::getMemoryLimit() { return stripLimit.load(); }

std::uint64_t NVIMultiResFilter::getBookedMemory() { return stripsBooked.load(); }

std::uint64_t NVIMultiResFilter::getPeakBookedMemory() { return stripsPeak.load(); }

void NVIMultiResFilter::resetPeakBookedMemory() { stripsPeak.store(stripsBooked.load()); }

NVIMultiResFilter* NVIMultiResFilter::create() { return new (std::nothrow) NVIMultiResFilter(); }

NVIMultiResFilter::~NVIMultiResFilter() { freeStrips(); }

void NVIMultiResFilter::setScale(double scaleX, double scaleY) {
    scaleX_ = scaleX;
    scaleY_ = scaleY;
}

NVStatus NVIMultiResFilter::setCenterSampling(bool flag) {
    if (resampler_)
        return NV_BAD_CONTEXT;
    centerSampling_ = flag;
    return NV_SUCCESS;
}

NVStatus NVIMultiResFilter::initialize(NVIImageStage* source, double scale, double minMagnification,
                                       double maxMagnification) {
    if (!source)
        return NV_NULL_POINTER;
    NVStatus status = init(source);
    if (status != NV_SUCCESS)
        return status;
    status = setStripHeight(source->getStripHeight());
    if (status != NV_SUCCESS)
        return status;
    if (scaleX_ == 0.0 || scaleY_ == 0.0)
        scaleX_ = scaleY_ = scale;
    // A scale must give a positive size: zero, negative and non-finite
    // scales would make every later dimension meaningless.
    if (!(scaleX_ > 0.0 && scaleY_ > 0.0 && std::isfinite(scaleX_) && std::isfinite(scaleY_)))
        return kInvalidArgument;
    levelSnapBias_ = DEFAULT_LEVEL_SNAP_BIAS;

    const double width = std::ceil(source->getWidth() * scaleX_);
    const double height = std::ceil(source->getHeight() * scaleY_);
    if (width > 4294967295.0 || height > 4294967295.0)
        return NVI_INTEGER_OVERFLOW;
    status = setDimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (status != NV_SUCCESS)
        return status;

    try {
        status = setGeoCoord(source->getGeoCoord().getAtMagnification(scaleX_, scaleY_));
    } catch (const NVUtilException& e) {
        status = e.status;
    }
    if (status != NV_SUCCESS)
        return status;

    const double k = std::sqrt(scaleY_ * scaleX_);
    status = setMagnification(std::min(source->getMinMagnification() * k, minMagnification),
                              std::max(source->getMaxMagnification() * k, maxMagnification));
    if (status != NV_SUCCESS)
        return status;
    return setResampleMethod(NVIResampler::NEAREST_NEIGHBOR);
}

NVStatus NVIMultiResFilter::initializeDefault(NVIImageStage* source) {
    if (!source)
        return NV_NULL_POINTER;
    const double side = std::min(source->getWidth(), source->getHeight());
    const double minimum = std::pow(2.0, std::floor((std::log(32.0) - std::log(side)) / std::log(2.0)));
    return initialize(source, 1.0, minimum, 512.0);
}

NVStatus NVIMultiResFilter::setResampleMethod(std::int32_t method) {
    resampler_.reset();
    const NVIImageStage* source = getPreviousStage();
    if (!source)
        return kInvalidArgument;
    resampler_ = makeResampler(source->getDataType(), method, centerSampling_);
    return resampler_ ? NV_SUCCESS : kInvalidArgument;
}

NVStatus NVIMultiResFilter::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const {
    if (magnification < getMinMagnification() || magnification > getMaxMagnification())
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    return computeDimsAtMagnification(getWidth(), getHeight(), magnification, width, height);
}

bool NVIMultiResFilter::computeSourceScene(const NVIScene& scene, std::int32_t& readMode, double& ratioX,
                                           double& ratioY, NVIScene& sourceScene) const {
    const NVIImageStage* source = getPreviousStage();
    if (!source)
        return false;
    const double m = scene.getMagnification();
    NVIGeomRect r = scene.getGeomRect();
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (getDimsAtMag(m, w, h) != NV_SUCCESS)
        return false;
    r.x0 = std::max(r.x0, 0);
    r.y0 = std::max(r.y0, 0);
    r.x1 = std::int32_t(std::min<std::int64_t>(r.x1, std::int64_t(w) - 1));
    r.y1 = std::int32_t(std::min<std::int64_t>(r.y1, std::int64_t(h) - 1));
    if (r.x0 > r.x1 || r.y0 > r.y1)
        return false;

    double s = std::sqrt((m * scaleY_) * (m * scaleX_));
    if (!source->hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION))
        s = snapMagnificationToImageLevel(s, *source, levelSnapBias_);
    else
        s = std::max(std::min(s, source->getMaxMagnification()), source->getMinMagnification());
    if (!(s > 0.0) || !std::isfinite(s))
        return false;
    const double rx = s / (m * scaleX_);
    const double ry = s / (m * scaleY_);

    std::uint32_t sw = 0;
    std::uint32_t sh = 0;
    if (source->getDimsAtMag(s, sw, sh) != NV_SUCCESS || sw == 0 || sh == 0)
        return false;
    const double lastCol = double(sw) - 1.0;
    const double lastRow = double(sh) - 1.0;
    const double sx0 = clampInto(std::floor(r.x0 * rx), 0.0, lastCol);
    const double sy0 = clampInto(std::floor(r.y0 * ry), 0.0, lastRow);
    const double sx1 = clampInto(std::floor((r.x1 + 1.0) * rx + 0.5) - 1.0, 0.0, lastCol);
    const double sy1 = clampInto(std::floor((r.y1 + 1.0) * ry + 0.5) - 1.0, 0.0, lastRow);

    if (source->getMinMagnification() == source->getMaxMagnification() && rx * ry > 16.0 && source->isSelective())
        readMode = READ_ROW_BY_ROW;
    else if (sx1 - sx0 == double(r.x1 - r.x0) && sy1 - sy0 == double(r.y1 - r.y0))
        readMode = READ_DIRECT;
    else
        readMode = READ_RESAMPLE;
    ratioX = rx;
    ratioY = ry;
    sourceScene = NVIScene(NVIGeomRect{std::int32_t(sx0), std::int32_t(sy0), std::int32_t(sx1), std::int32_t(sy1)}, s);
    return true;
}

NVIModificationFlags NVIMultiResFilter::getModifications(const NVIScene& scene) const {
    const NVIImageStage* source = getPreviousStage();
    NVIModificationFlags flags = source ? source->getModifications(scene) : 0;
    std::int32_t mode = 0;
    double rx = 0.0;
    double ry = 0.0;
    NVIScene mapped;
    if (computeSourceScene(scene, mode, rx, ry, mapped) &&
        !(mode == READ_DIRECT && mapped.getMagnification() == 1.0))
        flags |= NVI_MOD_SCALED;
    return flags;
}

bool NVIMultiResFilter::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    std::int32_t mode = 0;
    double rx = 0.0;
    double ry = 0.0;
    NVIScene mapped;
    if (!computeSourceScene(scene, mode, rx, ry, mapped))
        return false;
    return NVIImageFilter::getSourceScene(mapped, sourceScene);
}

bool NVIMultiResFilter::hasCapability(std::int32_t capability) const {
    if (capability == NVI_CAPABILITY_ANY_MAGNIFICATION)
        return true;
    return NVIImageFilter::hasCapability(capability);
}

void NVIMultiResFilter::freeStrips() {
    olderStrip_.reset();
    newerStrip_.reset();
    if (bookedBytes_ != 0)
        stripsBooked.fetch_sub(bookedBytes_);
    bookedBytes_ = 0;
    requestBooking_.giveBack();
}

std::uint64_t NVIMultiResFilter::stripCap() {
    const RequestMemory* memory = RequestMemory::current();
    return memory != nullptr ? memory->getLimit() : stripLimit.load();
}

NVStatus NVIMultiResFilter::bookStrips(std::uint64_t bytes) {
    const std::uint64_t limit = stripCap();
    const std::uint64_t want = bookedBytes_ + bytes;
    if (bytes > limit || want > limit) {
        StatusData::setNote(NV_OUT_OF_MEMORY, "the multi-resolution filter's source strips need " +
                                                  std::to_string(want) + " bytes, more than the " +
                                                  std::to_string(limit) + " that maxmemory gives them");
        return NV_OUT_OF_MEMORY;
    }
    std::uint64_t now = stripsBooked.load();
    if (RequestMemory::current() != nullptr) {
        // A request's strips take their room in its memory, with every
        // other request's memory, waiting their turn (or stopping the
        // request's run to wait for it) rather than being refused.
        NVIInterruptDelegate* interrupt = getInterruptDelegate();
        const NVStatus status =
            requestBooking_.add(bytes, interrupt != nullptr ? interrupt : RequestInterruptScope::current());
        if (status != NV_SUCCESS)
            return status;
        now = stripsBooked.fetch_add(bytes);
    } else {
        do {
            if (now + bytes > limit) {
                StatusData::setNote(NV_OUT_OF_MEMORY, "the multi-resolution filter's source strips of " +
                                                          std::to_string(bytes) +
                                                          " bytes wait for memory that other reads hold");
                return NV_OUT_OF_MEMORY;
            }
        } while (!stripsBooked.compare_exchange_weak(now, now + bytes));
    }
    bookedBytes_ += bytes;
    std::uint64_t high = stripsPeak.load();
    while (now + bytes > high && !stripsPeak.compare_exchange_weak(high, now + bytes)) {
    }
    return NV_SUCCESS;
}

NVStatus NVIMultiResFilter::checkInterrupt() const {
    if (NVIInterruptDelegate* interrupt = getInterruptDelegate()) {
        if (const NVStatus status = interrupt->checkInterrupt())
            return status;
    }
    return RequestInterruptScope::check();
}

NVStatus NVIMultiResFilter::makeStrip(std::unique_ptr<SourceStrip>& strip, const NVIPixel& props,
                                      std::uint32_t cols, std::uint32_t rows) {
    strip.reset();
    if (const NVStatus status = bookStrips(std::uint64_t(cols) * rows * props.getNumBytes()))
        return status;
    try {
        strip.reset(new (std::nothrow) SourceStrip());
        if (!strip)
            return NV_OUT_OF_MEMORY;
        strip->buffer.reset(new (std::nothrow) NVISceneBuffer(props, cols, rows));
        if (!strip->buffer)
            return NV_OUT_OF_MEMORY;
    } catch (const NVUtilException& e) {
        strip.reset();
        return e.status == NV_SUCCESS ? NV_OUT_OF_MEMORY : e.status;
    }
    return NV_SUCCESS;
}

NVStatus NVIMultiResFilter::readSourceStrip(SourceStrip& strip, std::uint32_t index) {
    // A strong reduction reads many strips for one output row: each is a
    // place to stop.
    if (const NVStatus status = checkInterrupt())
        return status;
    NVIImageStage* source = getPreviousStage();
    strip.scene = source->getStripScene(index);
    // The strips of the read lie inside the source and span the buffer's
    // columns: a source that writes all of them leaves no prefill to see.
    if (source->writesWholeStrips()) {
    } else if (const NVIPixel* noData = source->getNoDataPixel()) {
        const NVStatus status = strip.buffer->fill(*noData);
        if (status != NV_SUCCESS)
            return status;
    } else {
        strip.buffer->zeroData();
    }
    return source->readStrip(*strip.buffer, strip.scene);
}

double NVIMultiResFilter::rowPosition() const {
    return rowOrigin_ + double(outputRow_) * ratioY_;
}

NVIScene NVIMultiResFilter::rowBlockScene() const {
    // The rows around the position the kernel samples for the next output
    // row (its start plus the centre shift), not around its start: at strong
    // reductions the two lie several rows apart. Rows past the source's last
    // row are not there to read; the resampler repeats the last row for them.
    const double row = std::min(rowPosition(), double(sourceRows_) - 1.0);
    const NVIScene oneRow(sampledLeft_, row, sampledWidth_, 1.0, sourceScene_.getMagnification());
    return resampler_->getSourceScene(*getPreviousStage(), oneRow);
}

double NVIMultiResFilter::xStartIn(const SourceStrip& strip) const {
    return (sourceScene_.getUpperLeftX() - strip.scene.getUpperLeftX()) + xOffset_;
}

double NVIMultiResFilter::yStartIn(const SourceStrip& strip) const {
    return rowPosition() - strip.scene.getUpperLeftY();
}

NVIResampler::RowOrigin NVIMultiResFilter::rowOriginIn(const SourceStrip& strip) const {
    return NVIResampler::RowOrigin{rowOrigin_, outputRow_, strip.scene.getUpperLeftY()};
}

NVStatus NVIMultiResFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    NVIImageStage* source = getPreviousStage();
    if (!source)
        return NV_NULL_POINTER;
    std::int32_t mode = 0;
    if (!computeSourceScene(scene, mode, ratioX_, ratioY_, sourceScene_))
        return kInvalidOrEmptyScene;
    // A source of one resolution that is read whole for a strong reduction
    // may lack the room that needs now (other reads hold it): it is read row
    // by row then, as a selective one is.
    if (mode != READ_ROW_BY_ROW && source->getMinMagnification() == source->getMaxMagnification() &&
        ratioX_ * ratioY_ > 16.0 && !source->claimWholeRead())
        mode = READ_ROW_BY_ROW;
    readMode_ = mode;
    xOffset_ = scene.getUpperLeftX() * ratioX_ - sourceScene_.getUpperLeftCol();
    yOffset_ = scene.getUpperLeftY() * ratioY_ - sourceScene_.getUpperLeftRow();
    outputRow_ = 0;
    rowOrigin_ = 0.0;
    freeStrips();
    sourceStripsRead_ = 0;
    outputStrips_ = 0;
    std::uint32_t sw = 0;
    sourceRows_ = 0;
    source->getDimsAtMag(sourceScene_.getMagnification(), sw, sourceRows_);

    if (readMode_ == READ_DIRECT) {
        const NVStatus status = source->setStripHeight(getStripHeight());
        if (status != NV_SUCCESS)
            return status;
        return source->readBegin(pixelProps, sourceScene_);
    }
    // Every other mode resamples; a filter whose resampler could not be made
    // cannot serve it.
    if (!resampler_)
        return NV_BAD_CONTEXT;
    const std::int32_t span = resampler_->getRowsAfter() - resampler_->getRowsBefore();

    // The source rows and columns the kernel reads are found from the
    // positions it samples. The centre shift and nearest neighbour's rounding
    // can move them past the source scene: above and left of it when
    // enlarging, one row or column beyond its end.
    const double firstX = sourceScene_.getUpperLeftX() + xOffset_ + resampler_->getPositionShift(ratioX_);
    const double firstY = sourceScene_.getUpperLeftY() + yOffset_ + resampler_->getPositionShift(ratioY_);
    rowOrigin_ = firstY;
    const double lastX = firstX + (scene.getNumCols() - 1) * ratioX_;
    const double lastY = firstY + (scene.getNumRows() - 1) * ratioY_;
    const double left = std::min(sourceScene_.getUpperLeftX(), std::floor(firstX));
    const double top = std::min(sourceScene_.getUpperLeftY(), std::floor(firstY));
    const double right = std::max(sourceScene_.getLowerRightX(), std::floor(lastX) + 1.0);
    const double bottom = std::max(sourceScene_.getLowerRightY(), std::floor(lastY) + 1.0);
    const NVIScene widened(left, top, right - left, bottom - top, sourceScene_.getMagnification());
    sampledLeft_ = left;
    sampledWidth_ = right - left;

    if (readMode_ == READ_ROW_BY_ROW) {
        const NVIScene block = rowBlockScene();
        return makeStrip(olderStrip_, pixelProps, std::uint32_t(std::max(block.getNumCols(), 1)),
                         std::uint32_t(span + 2));
    }

    const NVIScene needed = resampler_->getSourceScene(*source, widened);
    const std::uint32_t cols = std::uint32_t(std::max(needed.getNumCols(), 1));
    // Room for one output row's whole step and its kernel in each strip, as
    // far as the read's share allows: a strong reduction is read in bands of
    // rows, the window sliding over as many as one output row steps over.
    // Each strip holds at least the rows the kernel spans.
    const std::uint64_t rowBytes = std::uint64_t(cols) * std::max<std::uint32_t>(pixelProps.getNumBytes(), 1);
    const std::uint64_t leastRows = std::uint64_t(std::max(2, span + 2));
    const std::uint64_t shareRows = std::max(leastRows, readShare() / 2 / rowBytes);
    const std::int32_t rows = std::max(2, clampToInt32(std::ceil(ratioY_) + double(span) + 1.0));
    sourceStripHeight_ = std::uint32_t(std::min<std::uint64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint32_t(rows), getStripHeight()), shareRows),
        std::numeric_limits<std::int32_t>::max()));
    // Strips that could never fit are refused, with their cause, before
    // the source's read starts.
    if (2 * rowBytes * sourceStripHeight_ > stripCap())
        return bookStrips(2 * rowBytes * sourceStripHeight_);
    NVStatus status = source->setStripHeight(sourceStripHeight_);
    if (status != NV_SUCCESS)
        return status;
    status = source->readBegin(pixelProps, needed);
    if (status != NV_SUCCESS)
        return status;
    sourceNumStrips_ = source->getNumStrips();
    status = makeStrip(olderStrip_, pixelProps, cols, std::max(std::uint32_t(source->getStripScene(0).getNumRows()), 1u));
    if (status == NV_SUCCESS)
        status = readSourceStrip(*olderStrip_, 0);
    if (status == NV_SUCCESS) {
        sourceStripsRead_ = 1;
        if (sourceNumStrips_ == 1) {
            readMode_ = READ_SINGLE_STRIP;
            return NV_SUCCESS;
        }
        status = makeStrip(newerStrip_, pixelProps, cols,
                           std::max(std::uint32_t(source->getStripScene(1).getNumRows()), 1u));
    }
    if (status == NV_SUCCESS)
        status = readSourceStrip(*newerStrip_, 1);
    if (status == NV_SUCCESS) {
        sourceStripsRead_ = 2;
        return NV_SUCCESS;
    }
    // readEnd is not called after a failed readBegin: end the source's read
    // here so that the chain below is idle again. A stop heard there is the
    // answer (the caller asked for it; a job ends as canceled); otherwise the
    // failure stands with the details it left, which ending the read must
    // not write over.
    freeStrips();
    const StatusData::Copy details = StatusData::copy();
    const NVStatus end = source->readEnd();
    if (end == NVI_INTERRUPTED)
        return end;
    StatusData::restore(details);
    return status;
}

NVStatus NVIMultiResFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    // The resampler reports a row table it cannot allocate by exception; a
    // stage answers with a status.
    try {
        return decodeStripByMode(buffer, stripScene);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

NVStatus NVIMultiResFilter::decodeStripByMode(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    NVIImageStage* source = getPreviousStage();
    if (!source)
        return NV_NULL_POINTER;
    ++outputStrips_;
    switch (readMode_) {
    case READ_DIRECT: {
        const NVStatus status = source->readStrip(buffer, source->getStripScene(std::uint32_t(sourceStripsRead_)));
        ++sourceStripsRead_;
        return status;
    }
    case READ_SINGLE_STRIP: {
        if (!olderStrip_)
            return NV_BAD_CONTEXT;
        const std::int32_t n = stripScene.getNumRows();
        const std::int32_t cols = stripScene.getNumCols();
        if (n <= 0 || cols <= 0)
            return NV_SUCCESS;
        const SourceStrip& strip = *olderStrip_;
        const NVIResampler::RowOrigin origin = rowOriginIn(strip);
        NVISceneBuffer window(*strip.buffer, 0, 0, strip.buffer->getNumCols(),
                              std::uint32_t(std::max(strip.scene.getNumRows(), 1)));
        const NVStatus status =
            resampler_->resample(buffer, NVIGeomRect{0, 0, cols - 1, n - 1}, window, wholeWindow(window),
                                 xStartIn(strip), yStartIn(strip), ratioX_, ratioY_, &origin);
        outputRow_ += n;
        return status;
    }
    case READ_ROW_BY_ROW: return decodeRowByRow(buffer, stripScene);
    case READ_RESAMPLE: return decodeResampled(buffer, stripScene);
    default: return NV_BAD_CONTEXT;
    }
}

NVStatus NVIMultiResFilter::decodeRowByRow(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    if (!olderStrip_ || !resampler_)
        return NV_BAD_CONTEXT;
    NVIImageStage* source = getPreviousStage();
    const std::int32_t n = stripScene.getNumRows();
    const std::int32_t cols = stripScene.getNumCols();
    SourceStrip& strip = *olderStrip_;
    for (std::int32_t i = 0; i < n; ++i) {
        strip.scene = rowBlockScene();
        const std::int32_t blockCols = strip.scene.getNumCols();
        const std::int32_t blockRows = strip.scene.getNumRows();
        if (blockCols <= 0 || blockRows <= 0 || std::uint32_t(blockCols) > strip.buffer->getNumCols() ||
            std::uint32_t(blockRows) > strip.buffer->getNumRows())
            return kInvalidOrEmptyScene;
        NVISceneBuffer window(*strip.buffer, 0, 0, std::uint32_t(blockCols), std::uint32_t(blockRows));
        const NVIResampler::RowOrigin origin = rowOriginIn(strip);
        NVStatus status = source->read(window, strip.scene);
        if (status != NV_SUCCESS)
            return status;
        status = resampler_->resample(buffer, NVIGeomRect{0, i, cols - 1, i}, window, wholeWindow(window),
                                      xStartIn(strip), yStartIn(strip), ratioX_, ratioY_, &origin);
        if (status != NV_SUCCESS)
            return status;
        ++outputRow_;
    }
    return NV_SUCCESS;
}

NVStatus NVIMultiResFilter::decodeResampled(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    if (!olderStrip_ || !newerStrip_ || !resampler_)
        return NV_BAD_CONTEXT;
    const std::int32_t n = stripScene.getNumRows();
    const std::int32_t cols = stripScene.getNumCols();
    if (n <= 0 || cols <= 0)
        return NV_SUCCESS;
    const std::int32_t rowsBefore = resampler_->getRowsBefore();
    const std::int32_t rowsAfter = resampler_->getRowsAfter();
    const bool lastOutputStrip = std::uint32_t(outputStrips_) >= getNumStrips();
    std::int32_t e = 0;
    while (e < n) {
        // The older strip is done with once the next row's kernel starts in
        // the newer one; then the next source strip takes its buffer. One
        // output row may step over many strips (a strong reduction read in
        // bands, a ratio that is not a whole number), so the window moves on
        // until the kernel starts in its older strip again.
        while (std::uint32_t(sourceStripsRead_) < sourceNumStrips_ &&
               std::floor(rowPosition()) + rowsBefore >= newerStrip_->scene.getUpperLeftRow()) {
            std::swap(olderStrip_, newerStrip_);
            const NVStatus readStatus = readSourceStrip(*newerStrip_, std::uint32_t(sourceStripsRead_));
            ++sourceStripsRead_;
            if (readStatus != NV_SUCCESS)
                return readStatus;
        }
        const bool stripsRemain = std::uint32_t(sourceStripsRead_) < sourceNumStrips_;
        const double newerTop = newerStrip_->scene.getUpperLeftRow();
        const std::int32_t newerRows = newerStrip_->scene.getNumRows();
        // The read's last strip with every source row at hand: all its rows
        // are resampled now (the resampler repeats the last source row below
        // the source), so no row is left unwritten.
        const bool complete = lastOutputStrip && !stripsRemain;
        std::int32_t t = n - 1;
        if (!complete) {
            // Output rows whose kernel lies within the two strips: those
            // sampled above limit. The last rows of a whole strip still need
            // the strip after it. Positions are those the kernel samples.
            double limit = newerTop + newerRows;
            if (std::uint32_t(newerRows) == sourceStripHeight_ && stripsRemain)
                limit -= rowsAfter;
            t = clampToInt32(e + std::ceil((limit - rowPosition()) / ratioY_) - 1.0);
            t = t >= n ? n - 1 : std::max(t, e);
        }

        const std::uint32_t upperRows = std::uint32_t(std::max(olderStrip_->scene.getNumRows(), 1));
        const std::uint32_t lowerRows = std::uint32_t(std::max(newerRows, 1));
        NVISceneBuffer upper(*olderStrip_->buffer, 0, 0, olderStrip_->buffer->getNumCols(), upperRows);
        NVISceneBuffer lower(*newerStrip_->buffer, 0, 0, newerStrip_->buffer->getNumCols(), lowerRows);
        const NVIResampler::RowOrigin origin = rowOriginIn(*olderStrip_);
        const NVIGeomRect srcRect{0, 0, std::int32_t(upper.getNumCols()) - 1,
                                  std::int32_t(upperRows + lowerRows) - 1};
        const NVStatus status = resampler_->resampleTwoBuffers(buffer, NVIGeomRect{0, e, cols - 1, t}, upper, lower,
                                                               srcRect, xStartIn(*olderStrip_),
                                                               yStartIn(*olderStrip_), ratioX_, ratioY_, &origin);
        if (status != NV_SUCCESS)
            return status;
        outputRow_ += t - e + 1;
        if (complete)
            break;
        e = t + 1;
    }
    return NV_SUCCESS;
}

NVStatus NVIMultiResFilter::decodeEnd() {
    freeStrips();
    NVIImageStage* source = getPreviousStage();
    if (readMode_ == READ_ROW_BY_ROW || !source)
        return NV_SUCCESS;
    return source->readEnd();
}

} // namespace Norvane
