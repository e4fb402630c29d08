/*
 * Passes a read through to the previous stage and runs a kernel over each strip on the way.
 * decodeBegin picks one of four paths: plain forwarding without a kernel, in place in the caller's
 * strip, through a buffer of all bands when only some were asked for, or through a sliding buffer
 * with margins. decodeStrip follows that choice from the state left behind, and decodeEnd undoes
 * it. Two flags record separately whether the kernel and the previous stage are in a read, so that
 * each is ended only if it was begun.
 */
#include "filters/NVIPixelTransformFilter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

// Corners are inclusive: a rectangle with x1 equal to x0 is one column wide, and it is empty only
// when x1 is below x0.
bool isEmpty(const NVIGeomRect& rect) { return rect.x1 < rect.x0 || rect.y1 < rect.y0; }

// Rows -2 to 1 against an image of rows 0 to 99 give rows 0 to 1. Callers test the result with
// isEmpty, so the default rectangle returned for no overlap has to count as empty.
NVIGeomRect intersect(const NVIGeomRect& a, const NVIGeomRect& b)
{
    NVIGeomRect c;
    c.x0 = std::max(a.x0, b.x0);
    c.y0 = std::max(a.y0, b.y0);
    c.x1 = std::min(a.x1, b.x1);
    c.y1 = std::min(a.y1, b.y1);
    return isEmpty(c) ? NVIGeomRect{} : c;
}

// The rectangle grown by the margins; false when a corner leaves 32 bits.
bool enlarge(const NVIGeomRect& r, std::int32_t marginX, std::int32_t marginY, NVIGeomRect& e)
{
    // Worked out in 64 bits, since a corner near the 32-bit limits would overflow before it could
    // be checked.
    const std::int64_t x0 = std::int64_t(r.x0) - marginX;
    const std::int64_t y0 = std::int64_t(r.y0) - marginY;
    const std::int64_t x1 = std::int64_t(r.x1) + marginX;
    const std::int64_t y1 = std::int64_t(r.y1) + marginY;
    if (x0 < INT32_MIN || y0 < INT32_MIN || x1 > INT32_MAX || y1 > INT32_MAX) {
        return false;
    }
    e = {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
    return true;
}

// The + 1 comes from the inclusive corners: columns 10 to 19 are 10 wide.
std::uint32_t widthOf(const NVIGeomRect& r) { return std::uint32_t(std::int64_t(r.x1) - r.x0 + 1); }
std::uint32_t heightOf(const NVIGeomRect& r) { return std::uint32_t(std::int64_t(r.y1) - r.y0 + 1); }

} // namespace

// The strip enlarged by the kernel's margins, and which image rows and
// columns it holds.
class NVIPixelTransformFilter::NeighbourhoodState {
public:
    std::unique_ptr<NVISceneBuffer> buffer;
    // The whole image at the magnification of the read, with its first pixel at 0, 0.
    NVIGeomRect image;
    // The image position of what the buffer holds: buffer row 0 is image row loaded.y0. It may
    // reach outside the image, where the rows are filled in rather than read.
    NVIGeomRect loaded;
    std::int32_t marginX = 0;
    std::int32_t marginY = 0;
    double magnification = 1.0;
    // Owned by the previous stage; null means that unread positions become zeros.
    const NVIPixel* noData = nullptr;

    // Buffer rows [first, first + count) to the no-data pixel, or zeros.
    NVStatus fillRows(std::uint32_t first, std::uint32_t count)
    {
        if (count == 0 || first >= buffer->getNumRows()) {
            return NV_SUCCESS;
        }
        // Clipped to the buffer, so a count that runs past the last row is harmless.
        count = std::min(count, buffer->getNumRows() - first);
        try {
            // A window onto the same samples, so filling it fills those rows of the buffer.
            NVISceneBuffer rows(*buffer, 0, first, buffer->getNumCols(), count);
            if (noData) {
                return rows.fill(*noData);
            }
            rows.zeroData();
            return NV_SUCCESS;
        } catch (const NVUtilException& e) {
            return e.status;
        }
    }

    // Buffer rows [first, first + count) become copies of row `from`.
    void copyRow(std::uint32_t from, std::uint32_t first, std::uint32_t count)
    {
        const NVISceneBuffer& b = *buffer;
        for (std::uint16_t band = 0; band < b.getNumBands(); ++band) {
            const std::size_t sample = b.getPixelProps().getSample(band).getNumBytes();
            const std::size_t rowBytes = std::size_t(b.getNumCols()) * sample;
            // The distance between rows follows the total column count, which can exceed the
            // columns in use; only the used columns are copied.
            const std::size_t stride = std::size_t(b.getTotalNumCols()) * sample;
            auto* base = static_cast<unsigned char*>(b.getBandData(band));
            for (std::uint32_t r = first; r < first + count; ++r) {
                // Row `from` must lie outside the rows written, because memcpy does not allow
                // source and destination to overlap. Both callers pass a row directly next to the
                // range.
                std::memcpy(base + r * stride, base + from * stride, rowBytes);
            }
        }
    }

    // In rows [0, rows): columns [first, first + count) take column `from`.
    void copyColumn(std::uint32_t rows, std::uint32_t from, std::uint32_t first, std::uint32_t count)
    {
        const NVISceneBuffer& b = *buffer;
        for (std::uint16_t band = 0; band < b.getNumBands(); ++band) {
            const std::size_t sample = b.getPixelProps().getSample(band).getNumBytes();
            const std::size_t stride = std::size_t(b.getTotalNumCols()) * sample;
            auto* base = static_cast<unsigned char*>(b.getBandData(band));
            // Only the rows of the current strip are touched; the buffer may be taller than the
            // strip.
            for (std::uint32_t r = 0; r < rows; ++r) {
                unsigned char* line = base + r * stride;
                for (std::uint32_t c = first; c < first + count; ++c) {
                    std::memcpy(line + c * sample, line + from * sample, sample);
                }
            }
        }
    }

    // Moves the image rows [row, loaded.y1] to the top of the buffer.
    void keepFrom(std::int32_t row)
    {
        const std::uint32_t skip = std::uint32_t(std::int64_t(row) - loaded.y0);
        const std::uint32_t keep = std::uint32_t(std::int64_t(loaded.y1) - row + 1);
        const NVISceneBuffer& b = *buffer;
        for (std::uint16_t band = 0; band < b.getNumBands(); ++band) {
            const std::size_t sample = b.getPixelProps().getSample(band).getNumBytes();
            const std::size_t rowBytes = std::size_t(b.getNumCols()) * sample;
            const std::size_t stride = std::size_t(b.getTotalNumCols()) * sample;
            auto* base = static_cast<unsigned char*>(b.getBandData(band));
            // Goes from the top down: each source row lies below its destination, so no row is
            // overwritten before it has been moved.
            for (std::uint32_t r = 0; r < keep; ++r) {
                std::memmove(base + r * stride, base + (r + skip) * stride, rowBytes);
            }
        }
        // loaded.y1 stays, since the last row held is still the same one, only higher up in the
        // buffer.
        loaded.y0 = row;
    }
};

NVIPixelTransformFilter* NVIPixelTransformFilter::create() { return new (std::nothrow) NVIPixelTransformFilter(); }

NVIPixelTransformFilter::NVIPixelTransformFilter() = default;

NVIPixelTransformFilter::~NVIPixelTransformFilter()
{
    // A read may still be open here, and the kernel has to be ended before it is deleted.
    if (kernelBegun_ && kernel_) {
        kernel_->end();
    }
    kernel_.reset();
    state_.reset();
    if (maskSource_) {
        maskSource_->release();
    }
}

NVStatus NVIPixelTransformFilter::initialize(NVIImageStage* previous, NVIPixelTransformKernel* kernel)
{
    // Taken before any check, so that the kernel is owned by the filter on every failing return as
    // well.
    kernel_.reset(kernel);
    if (!previous) {
        return NV_NULL_POINTER;
    }
    const NVIDataType type = previous->getDataType();
    if (type != NVI_UINT8 && type != NVI_SINT8 && type != NVI_UINT16 && type != NVI_SINT16) {
        return NVI_UNSUPPORTED_DATA_TYPE;
    }
    if (const NVStatus status = init(previous)) {
        return status;
    }
    try {
        // The filter starts out with the pixel properties, background and no-data pixel of the
        // previous stage; later setter calls change only its own copies.
        if (const NVStatus status = setPixelProps(previous->getPixelProps())) {
            return status;
        }
        if (const NVStatus status = storeBackgroundPixel(previous->getBackgroundPixel())) {
            return status;
        }
        return storeNoDataPixel(previous->getNoDataPixel());
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

NVStatus NVIPixelTransformFilter::setKernel(NVIPixelTransformKernel* kernel, bool keepIdentity)
{
    // Without this test the reset below would delete the very kernel that is being passed in.
    if (kernel == kernel_.get()) {
        return NV_SUCCESS;
    }
    if (kernelBegun_ && kernel_) {
        kernel_->end();
        // If a new kernel is put in during a read, decodeStrip answers NV_BAD_CONTEXT until the
        // next decodeBegin.
        kernelBegun_ = false;
    }
    kernel_.reset();
    // With the identity kernel gone the filter has no kernel, and reads go straight to the
    // previous stage at no cost.
    if (kernel && kernel->isIdentity() && !keepIdentity) {
        delete kernel;
        return NV_SUCCESS;
    }
    kernel_.reset(kernel);
    return NV_SUCCESS;
}

NVStatus NVIPixelTransformFilter::setMaskSource(NVIMaskSource* maskSource)
{
    // Retained before the old one is released: when both are the same object and this filter holds
    // its last reference, the other order would destroy it.
    if (maskSource) {
        maskSource->retain();
    }
    if (maskSource_) {
        maskSource_->release();
    }
    maskSource_ = maskSource;
    return NV_SUCCESS;
}

NVIModificationFlags NVIPixelTransformFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    if (kernel_ && !kernel_->isIdentity()) {
        flags |= NVI_MOD_ALTERED_COLOR;
    }
    return flags;
}

NVStatus NVIPixelTransformFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // Whatever an abandoned read left behind.
    if (kernelBegun_ && kernel_) {
        kernel_->end();
    }
    kernelBegun_ = false;
    state_.reset();
    allBands_.reset();
    selectBands_ = false;
    sourceReadBegun_ = false;
    NVIImageStage* previous = getPreviousStage();
    if (!previous) {
        return NV_NULL_POINTER;
    }
    // The flag follows the status, so decodeEnd does not end a read that failed to begin.
    if (!kernel_) {
        const NVStatus status = previous->readBegin(pixelProps, scene);
        sourceReadBegun_ = status == NV_SUCCESS;
        return status;
    }
    std::int32_t marginX = 0;
    std::int32_t marginY = 0;
    kernel_->getMargins(marginX, marginY);
    // A colour matrix needs every band of a pixel, also when fewer are asked
    // for; window kernels work band by band.
    selectBands_ = marginX == 0 && marginY == 0 && isBandSelection(pixelProps);
    // The kernel is told the layout it will really be given, which is every band when selectBands_
    // is set. It is ended even when its begin fails, so that it can drop what it had set up.
    if (const NVStatus status = kernel_->begin(*previous, scene, selectBands_ ? getPixelProps() : pixelProps)) {
        kernel_->end();
        return status;
    }
    kernelBegun_ = true;
    NVStatus status = NV_SUCCESS;
    if (marginX == 0 && marginY == 0) {
        status = previous->readBegin(selectBands_ ? getPixelProps() : pixelProps, scene);
        sourceReadBegun_ = status == NV_SUCCESS;
    } else {
        status = beginNeighbourhood(pixelProps, scene, marginX, marginY);
    }
    if (status != NV_SUCCESS) {
        // The caller does not end a read whose begin failed.
        kernel_->end();
        kernelBegun_ = false;
        state_.reset();
    }
    return status;
}

NVStatus NVIPixelTransformFilter::beginNeighbourhood(const NVIPixel& pixelProps, const NVIScene& scene,
                                                     std::int32_t marginX, std::int32_t marginY)
{
    NVIImageStage& previous = *getPreviousStage();
    // Kept in a local until the preload has succeeded, so an early return leaves state_ null.
    std::unique_ptr<NeighbourhoodState> state(new (std::nothrow) NeighbourhoodState);
    if (!state) {
        return NV_OUT_OF_MEMORY;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (const NVStatus status = previous.getDimsAtMag(scene.getMagnification(), width, height)) {
        return status;
    }
    // The last column and row, width - 1 and height - 1, have to fit a signed 32-bit corner.
    if (width == 0 || height == 0 || width > std::uint32_t(INT32_MAX) || height > std::uint32_t(INT32_MAX)) {
        return NVI_SCENE_OUT_OF_RANGE;
    }
    state->image = {0, 0, std::int32_t(width - 1), std::int32_t(height - 1)};
    state->marginX = marginX;
    state->marginY = marginY;
    state->magnification = scene.getMagnification();
    state->noData = previous.getNoDataPixel();
    const NVIGeomRect r = scene.getGeomRect();
    NVIGeomRect e;
    if (isEmpty(r) || !enlarge(r, marginX, marginY, e)) {
        return NV_BAD_PARAMETER;
    }
    // Room for one strip with its margins, but no more than the enlarged scene: 100 scene rows,
    // marginY 2 and a strip height of 16 give min(104, 20) = 20 rows. Taller strips make the
    // buffer grow later.
    const std::uint64_t rows =
        std::min<std::uint64_t>(heightOf(e), std::uint64_t(previous.getStripHeight()) + 2 * std::uint64_t(marginY));
    try {
        state->buffer.reset(new (std::nothrow) NVISceneBuffer(pixelProps, widthOf(e), std::uint32_t(rows)));
    } catch (const NVUtilException& ex) {
        return ex.status;
    }
    if (!state->buffer) {
        return NV_OUT_OF_MEMORY;
    }
    // Gives every position a defined value, since parts outside the image are not read.
    if (const NVStatus status = state->fillRows(0, state->buffer->getNumRows())) {
        return status;
    }
    // The marginY rows above the scene and its first marginY rows.
    state->loaded = {e.x0, e.y0, e.x1, std::int32_t(std::int64_t(e.y0) + 2 * std::int64_t(marginY) - 1)};
    // For a scene starting at row 0 with marginY 2, rows -2 to 1 are wanted and rows 0 to 1 are
    // read, into buffer rows 2 and 3. This is a complete read of its own, finished before the main
    // one begins.
    const NVIGeomRect pre = intersect(state->loaded, state->image);
    if (!isEmpty(pre)) {
        try {
            NVISceneBuffer window(*state->buffer, std::uint32_t(pre.x0 - e.x0), std::uint32_t(pre.y0 - e.y0),
                                  widthOf(pre), heightOf(pre));
            if (const NVStatus status = previous.read(window, NVIScene(pre, state->magnification))) {
                return status;
            }
        } catch (const NVUtilException& ex) {
            return ex.status;
        }
    }
    // The main read delivers, for each strip, the rows marginY below it.
    const NVIGeomRect main = intersect({e.x0, std::int32_t(std::int64_t(r.y0) + marginY), e.x1, e.y1}, state->image);
    state_ = std::move(state);
    // The preload may already have taken the last image row. Strips then need nothing more from
    // the previous stage, and sourceReadBegun_ stays false so that decodeEnd leaves it alone.
    if (isEmpty(main)) {
        return NV_SUCCESS;
    }
    const NVStatus status = previous.readBegin(pixelProps, NVIScene(main, scene.getMagnification()));
    sourceReadBegun_ = status == NV_SUCCESS;
    return status;
}

NVStatus NVIPixelTransformFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    if (!previous) {
        return NV_NULL_POINTER;
    }
    if (!kernel_) {
        return previous->readStrip(buffer, stripScene);
    }
    if (!kernelBegun_) {
        return NV_BAD_CONTEXT;
    }
    if (state_) {
        return neighbourhoodStrip(buffer, stripScene);
    }
    const NVIGeomRect r = stripScene.getGeomRect();
    if (isEmpty(r)) {
        return previous->readStrip(buffer, stripScene);
    }
    // The kernel addresses the buffer by the size of the strip, so a smaller buffer would be
    // overrun.
    if (widthOf(r) > buffer.getNumCols() || heightOf(r) > buffer.getNumRows()) {
        return NVI_SCENE_SIZE_DIFFERS;
    }
    if (!selectBands_) {
        if (const NVStatus status = previous->readStrip(buffer, stripScene)) {
            return status;
        }
        // Source and destination are the same buffer here, so a point kernel must cope with
        // rewriting its own input.
        kernel_->apply(r, buffer, r, buffer);
        return NV_SUCCESS;
    }
    try {
        // Reused from strip to strip and replaced only when one is larger. The old buffer is freed
        // first, so the two are not held at once.
        if (!allBands_ || allBands_->getNumCols() < widthOf(r) || allBands_->getNumRows() < heightOf(r)) {
            allBands_.reset();
            allBands_ = std::make_unique<NVISceneBuffer>(getPixelProps(), widthOf(r), heightOf(r));
        }
        // Exactly the size of the strip, even when allBands_ was made for a larger one.
        NVISceneBuffer strip(*allBands_, 0, 0, widthOf(r), heightOf(r));
        if (const NVStatus status = previous->readStrip(strip, stripScene)) {
            return status;
        }
        kernel_->apply(r, strip, r, strip);
        const NVIPixel& wanted = buffer.getPixelProps();
        for (std::uint16_t band = 0; band < wanted.getNumBands(); ++band) {
            // The wanted layout numbers its bands from 0, and getIndex tells which band of the
            // full pixel each one is: a request for the third band alone copies band 2 into band
            // 0.
            if (const NVStatus status = buffer.copyBand(band, strip, wanted.getSample(band).getIndex())) {
                return status;
            }
        }
    } catch (...) {
        return statusFromException();
    }
    return NV_SUCCESS;
}

NVStatus NVIPixelTransformFilter::neighbourhoodStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage& previous = *getPreviousStage();
    NeighbourhoodState& state = *state_;
    const NVIGeomRect r = stripScene.getGeomRect();
    NVIGeomRect e;
    if (isEmpty(r) || !enlarge(r, state.marginX, state.marginY, e)) {
        return NV_BAD_PARAMETER;
    }
    if (widthOf(r) > buffer.getNumCols() || heightOf(r) > buffer.getNumRows()) {
        return NVI_SCENE_SIZE_DIFFERS;
    }
    // Strips span the read's columns and come in order.
    if (e.x0 != state.loaded.x0 || widthOf(e) != state.buffer->getNumCols() || e.y0 < state.loaded.y0) {
        // The buffer only slides downwards, so rows above loaded.y0 are gone and cannot be
        // supplied again.
        return NV_BAD_CONTEXT;
    }
    // 1. Keep the rows this strip shares with the last one.
    if (state.loaded.y0 < e.y0 && e.y0 <= state.loaded.y1) {
        // With marginY 1 and strips of 4 rows, the first strip loads rows -1 to 4. The second
        // needs 3 to 8, so rows 3 and 4 move to buffer rows 0 and 1, and only 5 to 8 are pulled.
        state.keepFrom(e.y0);
    } else if (e.y0 > state.loaded.y1) {
        // Nothing is shared, so loaded becomes an empty range that ends just above the strip, and
        // step 3 then asks for all of its rows. With marginY 0 this is the normal case after the
        // first strip.
        state.loaded.y0 = e.y0;
        state.loaded.y1 = e.y0 - 1;
    }
    // 2. Room for the enlarged strip.
    const std::uint32_t rows = heightOf(e);
    const std::uint32_t had = state.buffer->getNumRows();
    // Happens when the caller's strip is taller than the previous stage's strip height. The rows
    // kept in step 1 have to survive the resize.
    if (had < rows) {
        if (const NVStatus status = state.buffer->resize(state.buffer->getNumCols(), rows)) {
            return status;
        }
        if (const NVStatus status = state.fillRows(had, rows - had)) {
            return status;
        }
    }
    // 3. The new rows from the previous stage.
    const NVIGeomRect fresh = intersect({e.x0, state.loaded.y1 + 1, e.x1, e.y1}, state.image);
    // Empty when the remaining rows all lie below the image or are already in the buffer.
    if (!isEmpty(fresh)) {
        if (!sourceReadBegun_) {
            return NV_BAD_CONTEXT;
        }
        try {
            // Placed by its offset within the enlarged strip, so margin columns and rows outside
            // the image are skipped and keep their place.
            NVISceneBuffer window(*state.buffer, std::uint32_t(fresh.x0 - e.x0), std::uint32_t(fresh.y0 - e.y0),
                                  widthOf(fresh), heightOf(fresh));
            if (const NVStatus status = previous.readStrip(window, NVIScene(fresh, state.magnification))) {
                return status;
            }
        } catch (const NVUtilException& ex) {
            return ex.status;
        }
    }
    // 4. Rows below the image.
    const std::int32_t lastImageRow = std::min(state.image.y1, e.y1);
    if (lastImageRow < e.y1) {
        // With the last image row 99 and a strip of rows 95 to 102, first is 5 and buffer rows 5
        // to 7 are filled. The lower limit 0 covers a strip wholly below the image, where no edge
        // row is at hand and the fill is what remains.
        const std::int64_t first = std::max<std::int64_t>(std::int64_t(lastImageRow) - e.y0 + 1, 0);
        if (const NVStatus status = state.fillRows(std::uint32_t(first), std::uint32_t(rows - first))) {
            return status;
        }
    }
    // 5 and 6. Outside the image, the nearest edge pixel: rows, then
    // columns, so a corner takes the image's corner pixel.
    state.loaded = e;
    const std::uint32_t cols = widthOf(e);
    // With e.y0 at -2, image row 0 sits in buffer row 2 and is copied to rows 0 and 1. The second
    // test makes sure that row 0 is in the strip at all.
    if (e.y0 < 0 && std::int64_t(-e.y0) < rows) {
        state.copyRow(std::uint32_t(-e.y0), 0, std::uint32_t(-e.y0));
    }
    // For image row 99 in a strip from 95 to 102, from is 4 and rows 5 to 7 become copies of it,
    // replacing the fill of step 4.
    if (state.image.y1 < e.y1 && state.image.y1 >= e.y0) {
        const std::uint32_t from = std::uint32_t(state.image.y1 - e.y0);
        state.copyRow(from, from + 1, rows - from - 1);
    }
    // Runs over all rows, including those just copied, which is how the corners get their value.
    if (e.x0 < 0 && std::int64_t(-e.x0) < cols) {
        state.copyColumn(rows, std::uint32_t(-e.x0), 0, std::uint32_t(-e.x0));
    }
    if (state.image.x1 < e.x1 && state.image.x1 >= e.x0) {
        const std::uint32_t from = std::uint32_t(state.image.x1 - e.x0);
        state.copyColumn(rows, from, from + 1, cols - from - 1);
    }
    // 7. The kernel, from the enlarged strip into the caller's.
    kernel_->apply(e, *state.buffer, r, buffer);
    // 8. Alpha as it came.
    const NVIPixel& props = buffer.getPixelProps();
    // The alpha band follows the colour bands, so its index equals their count. It is copied last,
    // over whatever the kernel left there.
    if (props.hasAlpha()) {
        const std::uint16_t alpha = props.getNumBandsWithoutAlpha();
        try {
            // The caller's strip starts marginX columns and marginY rows inside the enlarged one.
            const NVISceneBuffer window(*state.buffer, std::uint32_t(state.marginX), std::uint32_t(state.marginY),
                                        widthOf(r), heightOf(r));
            if (const NVStatus status = buffer.copyBand(alpha, window, alpha)) {
                return status;
            }
        } catch (const NVUtilException& ex) {
            return ex.status;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVIPixelTransformFilter::decodeEnd()
{
    if (kernelBegun_ && kernel_) {
        kernel_->end();
    }
    kernelBegun_ = false;
    state_.reset();
    allBands_.reset();
    selectBands_ = false;
    NVIImageStage* previous = getPreviousStage();
    // Only a read that was begun is ended.
    if (!sourceReadBegun_ || !previous) {
        return NV_SUCCESS;
    }
    // Cleared before the call, so a readEnd that fails is not repeated by a second decodeEnd.
    sourceReadBegun_ = false;
    return previous->readEnd();
}

} // namespace Norvane
