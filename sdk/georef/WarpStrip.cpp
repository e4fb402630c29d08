/*
 * Runs one output strip of a warp through GDAL's kernel and supplies what that needs. The exact
 * transformer maps the outline of an output scene to the source, and the bounds of the mapped
 * points, widened by the filter margin, become the window to read. The source buffer handed to the
 * strip warp must have just that window's size. The warp then fills its target, builds a validity
 * mask from alpha or no-data, and lets the kernel map pixels with the approximating transformer.
 * Window offsets and extra sizes pass from the first step to the kernel unchanged.
 */
#include "georef/WarpStrip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <cpl_string.h>
#include <gdalwarper.h>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

// Pixels of kernel filter on each side of a mapped point.
bool marginOfMethod(std::int32_t method, std::int32_t& margin)
{
    // Bilinear interpolation reads 2 x 2 source pixels and bicubic 4 x 4, hence 1 and 2 on each
    // side. A false result is how an unsupported method is noticed.
    switch (method) {
    case NV_WARP_NEAREST:
        margin = 0;
        return true;
    case NV_WARP_BILINEAR:
        margin = 1;
        return true;
    case NV_WARP_BICUBIC:
        margin = 2;
        return true;
    default:
        return false;
    }
}

// A window bound moved into [0, size - 1]; what was cut off, up to the
// margin, no longer counts as extra filter pixels.
std::int64_t clampWithMargin(double bound, std::uint32_t size, std::int32_t margin, double& extra)
{
    // Bounds are inclusive pixel indices: a size of 100 allows 0 to 99.
    const double last = double(size) - 1.0;
    // Non-finite or far-off bounds end at the edges too.
    const double clamped = std::isnan(bound) ? 0.0 : std::clamp(bound, 0.0, last);
    const double cut = std::fabs(clamped - (std::isnan(bound) ? 0.0 : bound));
    // With a margin of 2, a bound of -1 takes 1 from extra and a bound of -5 takes 2. The rest of
    // that cut was mapped area, not filter margin.
    extra -= std::min(cut, double(margin));
    return static_cast<std::int64_t>(clamped);
}

GDALResampleAlg gdalResampling(std::int32_t method)
{
    switch (method) {
    case NV_WARP_BILINEAR:
        return GRA_Bilinear;
    case NV_WARP_BICUBIC:
        return GRA_Cubic;
    // Unknown codes fall back to nearest neighbour here; computeSourceWindow is the step that
    // rejects them.
    default:
        return GRA_NearestNeighbour;
    }
}

// The bytes are taken over without conversion, so T must be the type the sample holds. Copying
// them puts no demand on the alignment of the address.
template <class T>
T sampleOf(const NVISample& sample)
{
    T value;
    std::memcpy(&value, sample.getValueAddr(), sizeof value);
    return value;
}

template <class T>
void markInvalidPixels(const NVISceneBuffer& source, const NVIPixel* noData, std::uint32_t* bits, T alphaThreshold)
{
    const std::uint32_t cols = source.getNumCols();
    const std::uint32_t rows = source.getNumRows();
    // Buffer rows may be longer than the visible columns, so pixels are indexed with the stride
    // while mask bits are packed by cols.
    const std::size_t stride = source.getTotalNumCols();
    const std::uint16_t bands = source.getNumBands();
    // Pixel 70 is bit 6 of word 2.
    auto clear = [bits](std::size_t i) { bits[i >> 5] &= ~(std::uint32_t(1) << (i & 31)); };

    if (source.getPixelProps().hasAlpha() && bands > 0) {
        const T* alpha = static_cast<const T*>(source.getBandData(std::uint16_t(bands - 1)));
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < cols; ++c)
                if (alpha[r * stride + c] <= alphaThreshold)
                    clear(std::size_t(r) * cols + c);
        // Alpha takes precedence: when the buffer has it, the no-data pixel is not consulted.
        return;
    }
    if (!noData)
        return;
    std::vector<T> values(bands);
    std::vector<const T*> data(bands);
    for (std::uint16_t b = 0; b < bands; ++b) {
        // The no-data pixel is addressed by sample index, which need not equal the band's position
        // in the buffer.
        const std::uint16_t index = source.getSampleIndexOfBand(b);
        // A band the no-data pixel does not describe never matches.
        if (index >= noData->getNumBands())
            return;
        values[b] = sampleOf<T>(noData->getSample(index));
        data[b] = static_cast<const T*>(source.getBandData(b));
    }
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < cols; ++c) {
            // A pixel is invalid only if every band matches, so one differing band keeps it.
            // Starting from false without bands keeps such pixels valid.
            bool all = bands > 0;
            for (std::uint16_t b = 0; b < bands && all; ++b)
                all = data[b][r * stride + c] == values[b];
            if (all)
                clear(std::size_t(r) * cols + c);
        }
}

// The option list is allocated by GDAL's string list functions and has to be released by
// CSLDestroy.
struct CSLFree {
    void operator()(char** list) const { CSLDestroy(list); }
};

} // namespace

void toGDALGeoTransform(const NVIGeoCoord& g, double m, double gt[6])
{
    // The corner lies half an output pixel before the centre. For x = 100, a resolution of 2 and
    // no rotation, magnification 1 gives 99, and magnification 0.5 gives 98 with a pixel width of
    // 4. m must not be 0.
    gt[0] = g.getX() - (g.getXRes() + g.getXRot()) / (2.0 * m);
    gt[1] = g.getXRes() / m;
    gt[2] = g.getXRot() / m;
    gt[3] = g.getY() - (g.getYRes() + g.getYRot()) / (2.0 * m);
    gt[4] = g.getYRot() / m;
    gt[5] = g.getYRes() / m;
}

bool boundsOfTransformedPoints(const double* x, const double* y, const int* success, std::uint32_t n,
                               PointBounds& bounds)
{
    // Cleared first so that a reused struct does not carry over an old count, which decides
    // whether a point seeds the box or extends it.
    bounds = PointBounds();
    double sumX = 0.0;
    double sumY = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!success[i] || !std::isfinite(x[i]) || !std::isfinite(y[i]))
            continue;
        if (bounds.count == 0) {
            bounds.minX = bounds.maxX = x[i];
            bounds.minY = bounds.maxY = y[i];
        } else {
            bounds.minX = std::min(bounds.minX, x[i]);
            bounds.maxX = std::max(bounds.maxX, x[i]);
            bounds.minY = std::min(bounds.minY, y[i]);
            bounds.maxY = std::max(bounds.maxY, y[i]);
        }
        sumX += x[i];
        sumY += y[i];
        ++bounds.count;
    }
    // Leaving here also keeps the means from being divided by zero.
    if (bounds.count == 0)
        return false;
    bounds.meanX = sumX / bounds.count;
    bounds.meanY = sumY / bounds.count;
    return true;
}

NVStatus computeSourceWindow(const NVIScene& outputScene, const WarpTransformers& transformers,
                             std::int32_t method, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                             double sourceMagnification, SourceWindow& window)
{
    window = SourceWindow();
    std::int32_t margin = 0;
    if (!marginOfMethod(method, margin))
        return NV_WARP_UNSUPPORTED_RESAMPLER;
    if (!transformers.exact || !transformers.exactFunction)
        return NV_WARP_TRANSFORMER_ERROR;

    // Upper-left and lower-right pixel indices are inclusive, so the outline runs through the
    // centres of the outermost pixels.
    const double firstCol = outputScene.getUpperLeftCol();
    const double lastCol = outputScene.getUpperRightCol();
    const double firstRow = outputScene.getUpperLeftRow();
    const double lastRow = outputScene.getLowerLeftRow();
    const std::uint32_t cols = std::uint32_t(std::max(outputScene.getNumCols(), 1));
    const std::uint32_t rows = std::uint32_t(std::max(outputScene.getNumRows(), 1));
    // About one step for each 512 pixels, and at least 3: 2048 columns give 4 steps, 2049 give 5.
    const std::uint32_t nx = std::max<std::uint32_t>(3, (cols + 511) / 512);
    const std::uint32_t ny = std::max<std::uint32_t>(3, (rows + 511) / 512);
    // Each loop below adds two points for every step and two more for its end. With nx = 4 and ny
    // = 3 that is 10 + 8 = 18 points, the same as (4 + 3) * 2 + 4.
    const std::uint32_t n = (nx + ny) * 2 + 4;

    std::vector<double> x, y, z;
    std::vector<int> success;
    try {
        // Reserving the full count means the push_backs after this block do not reallocate, so no
        // allocation failure can escape the catch.
        x.reserve(n);
        y.reserve(n);
        z.assign(n, 0.0);
        success.assign(n, 0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint32_t i = 0; i <= nx; ++i) {
        // Adding 0.5 moves from a pixel's index to its centre, as GDAL counts coordinates from the
        // pixel's outer corner.
        const double px = double(i) / nx * (lastCol - firstCol) + firstCol + 0.5;
        x.push_back(px);
        y.push_back(firstRow + 0.5);
        x.push_back(px);
        y.push_back(lastRow + 0.5);
    }
    for (std::uint32_t i = 0; i <= ny; ++i) {
        const double py = double(i) / ny * (lastRow - firstRow) + firstRow + 0.5;
        x.push_back(firstCol + 0.5);
        y.push_back(py);
        x.push_back(lastCol + 0.5);
        y.push_back(py);
    }
    // TRUE asks for output to source. The arrays are overwritten, so from here on x and y are
    // source coordinates.
    if (!transformers.exactFunction(transformers.exact, TRUE, int(n), x.data(), y.data(), z.data(),
                                    success.data()))
        return NV_WARP_TRANSFORMER_ERROR;

    PointBounds bounds;
    if (!boundsOfTransformedPoints(x.data(), y.data(), success.data(), n, bounds)) {
        window.empty = true;
        return NV_SUCCESS;
    }
    // A window wholly off the source shows nothing of it: fill, read nothing.
    if (std::ceil(bounds.maxX) + margin < 0.0 || std::floor(bounds.minX) - margin > double(sourceWidth) - 1.0 ||
        std::ceil(bounds.maxY) + margin < 0.0 || std::floor(bounds.minY) - margin > double(sourceHeight) - 1.0) {
        window.empty = true;
        return NV_SUCCESS;
    }
    // Both sides start with a full margin; clampWithMargin takes off whatever the source edge cuts
    // away.
    window.extraX = 2.0 * margin;
    window.extraY = 2.0 * margin;
    // For bicubic and a source 1000 wide, a minX of 0.4 becomes -2 and is clamped to 0, which
    // lowers extraX from 4 to 2. A maxX of 500.2 becomes 503 and loses nothing.
    const std::int64_t c0 = clampWithMargin(std::floor(bounds.minX) - margin, sourceWidth, margin, window.extraX);
    const std::int64_t r0 = clampWithMargin(std::floor(bounds.minY) - margin, sourceHeight, margin, window.extraY);
    const std::int64_t c1 = clampWithMargin(std::ceil(bounds.maxX) + margin, sourceWidth, margin, window.extraX);
    const std::int64_t r1 = clampWithMargin(std::ceil(bounds.maxY) + margin, sourceHeight, margin, window.extraY);
    window.extraX = std::max(window.extraX, 0.0);
    window.extraY = std::max(window.extraY, 0.0);
    // Both ends are inclusive, hence the added 1: columns 0 to 503 are 504 columns.
    window.scene = NVIScene(double(c0), double(r0), double(c1 - c0 + 1), double(r1 - r0 + 1), sourceMagnification);
    return NV_SUCCESS;
}

// Each supported type maps to the GDAL type of the same width and kind, because the kernel works
// directly on the buffers' memory. The output is left untouched when the result is false.
bool warpWorkingType(std::uint32_t dataType, GDALDataType& type)
{
    switch (dataType) {
    case NVI_UINT8:
        type = GDT_Byte;
        return true;
    case NVI_UINT16:
        type = GDT_UInt16;
        return true;
    case NVI_SINT16:
        type = GDT_Int16;
        return true;
    case NVI_UINT32:
        type = GDT_UInt32;
        return true;
    case NVI_SINT32:
        type = GDT_Int32;
        return true;
    case NVI_FLOAT32:
        type = GDT_Float32;
        return true;
    case NVI_FLOAT64:
        type = GDT_Float64;
        return true;
    default:
        return false;
    }
}

NVStatus buildSourceValidityMask(const NVISceneBuffer& source, const NVIPixel* noData,
                                 std::unique_ptr<std::uint32_t[]>& mask)
{
    const std::uint64_t pixels = source.getNumPixels();
    // Leaves room for at least one bit more than there are pixels: 64 pixels get 3 words, and 0
    // pixels still get 1.
    const std::size_t words = std::size_t((pixels + 32) / 32);
    mask.reset(new (std::nothrow) std::uint32_t[words]);
    if (!mask)
        return NV_WARP_OUT_OF_MEMORY;
    // Every pixel starts as valid, and markInvalidPixels only clears bits. Without alpha and
    // without a no-data pixel the mask stays fully set.
    std::memset(mask.get(), 0xFF, words * sizeof(std::uint32_t));
    switch (source.getPixelProps().getDataType()) {
    case NVI_UINT8:
        // The threshold itself is invalid: an alpha of 127 clears the bit and 128 keeps it. For
        // signed types the threshold is 0, so only positive alpha counts.
        markInvalidPixels<std::uint8_t>(source, noData, mask.get(), 127);
        return NV_SUCCESS;
    case NVI_UINT16:
        markInvalidPixels<std::uint16_t>(source, noData, mask.get(), 32767);
        return NV_SUCCESS;
    case NVI_SINT16:
        markInvalidPixels<std::int16_t>(source, noData, mask.get(), 0);
        return NV_SUCCESS;
    case NVI_UINT32:
        markInvalidPixels<std::uint32_t>(source, noData, mask.get(), 2147483647u);
        return NV_SUCCESS;
    case NVI_SINT32:
        markInvalidPixels<std::int32_t>(source, noData, mask.get(), 0);
        return NV_SUCCESS;
    case NVI_FLOAT32:
        markInvalidPixels<float>(source, noData, mask.get(), 0.5f);
        return NV_SUCCESS;
    case NVI_FLOAT64:
        markInvalidPixels<double>(source, noData, mask.get(), 0.5);
        return NV_SUCCESS;
    default:
        // The mask is dropped so that a caller cannot mistake the untouched, fully set one for a
        // result.
        mask.reset();
        return NV_WARP_UNSUPPORTED_DATA_TYPE;
    }
}

NVStatus warpStrip(const StripWarp& warp, const NVIScene& stripScene, NVISceneBuffer& destination)
{
    if (!warp.window || !warp.source || !warp.transformers)
        return NV_NULL_POINTER;
    GDALDataType workingType = GDT_Unknown;
    if (!warpWorkingType(destination.getPixelProps().getDataType(), workingType))
        return NV_WARP_UNSUPPORTED_DATA_TYPE;
    // A strip without pixels is a success and leaves the destination as it was.
    if (stripScene.getNumCols() <= 0 || stripScene.getNumRows() <= 0)
        return NV_SUCCESS;
    const std::uint32_t cols = std::uint32_t(stripScene.getNumCols());
    const std::uint32_t rows = std::uint32_t(stripScene.getNumRows());
    if (destination.getNumCols() < cols || destination.getNumRows() < rows)
        return NVI_SCENE_SIZE_DIFFERS;
    const SourceWindow& window = *warp.window;
    const NVISceneBuffer& source = *warp.source;
    // The kernel is given sizes but no row stride, so source rows must follow each other without
    // padding. The size must also match the window, since the offsets passed below come from it.
    if (source.getTotalNumCols() != source.getNumCols() ||
        source.getNumCols() != std::uint32_t(std::max(window.scene.getNumCols(), 0)) ||
        source.getNumRows() != std::uint32_t(std::max(window.scene.getNumRows(), 0)))
        return NVI_SCENE_SIZE_DIFFERS;

    try {
        NVISceneBuffer view(destination, 0, 0, cols, rows);
        // The target has the same stride rule. A strip 256 wide in a buffer with 300 columns per
        // row is not contiguous and goes through the temporary buffer.
        const bool direct = view.getTotalNumCols() == cols;
        NVISceneBuffer temporary;
        if (!direct) {
            if (const NVStatus status = temporary.initialize(destination.getPixelProps(), cols, rows))
                return status;
        }
        NVISceneBuffer& target = direct ? view : temporary;
        // Filling has to come before the warp, because pixels the kernel does not write keep what
        // is there now.
        if (warp.fillPixel) {
            if (const NVStatus status = target.fill(*warp.fillPixel))
                return status;
        } else {
            target.zeroData();
        }

        std::unique_ptr<std::uint32_t[]> validity;
        // With neither alpha nor no-data the mask would be fully set, so none is built, and the
        // kernel treats a null mask as all valid.
        if (warp.useMask && (source.getPixelProps().hasAlpha() || warp.sourceNoData)) {
            if (const NVStatus status = buildSourceValidityMask(source, warp.sourceNoData, validity))
                return status;
        }

        const std::uint16_t bands = destination.getNumBands();
        std::vector<GByte*> sourceBands(bands);
        std::vector<GByte*> targetBands(bands);
        for (std::uint16_t b = 0; b < bands; ++b) {
            sourceBands[b] = static_cast<GByte*>(source.getBandData(b));
            targetBands[b] = static_cast<GByte*>(target.getBandData(b));
        }
        // Tells the kernel that source arrays have one element beyond their end. The mask provides
        // it through the word count in buildSourceValidityMask.
        std::unique_ptr<char*, CSLFree> options(CSLSetNameValue(nullptr, "EXTRA_ELTS", "1"));

        GDALWarpKernel kernel;
        kernel.papszWarpOptions = options.get();
        kernel.eResample = gdalResampling(warp.method);
        kernel.eWorkingDataType = workingType;
        kernel.nBands = bands;
        kernel.nSrcXSize = int(source.getNumCols());
        kernel.nSrcYSize = int(source.getNumRows());
        // These columns and rows are present only for the filter, so the kernel must not count
        // them when it derives its scale from source and target sizes.
        kernel.dfSrcXExtraSize = window.extraX;
        kernel.dfSrcYExtraSize = window.extraY;
        kernel.papabySrcImage = sourceBands.data();
        kernel.panUnifiedSrcValid = validity.get();
        // The transformers work in coordinates of the whole images. The kernel adds the target
        // offsets before mapping and subtracts the source offsets afterwards to index the window.
        kernel.nSrcXOff = window.scene.getUpperLeftCol();
        kernel.nSrcYOff = window.scene.getUpperLeftRow();
        kernel.nDstXSize = int(cols);
        kernel.nDstYSize = int(rows);
        kernel.papabyDstImage = targetBands.data();
        kernel.nDstXOff = stripScene.getUpperLeftCol();
        kernel.nDstYOff = stripScene.getUpperLeftRow();
        kernel.pfnTransformer = warp.transformers->approximatingFunction;
        kernel.pTransformerArg = warp.transformers->approximating;
        kernel.pfnProgress = GDALDummyProgress;
        kernel.pProgress = nullptr;
        kernel.dfProgressBase = 0.0;
        kernel.dfProgressScale = 1.0;
        const CPLErr result = kernel.PerformWarp();
        // The kernel does not own what it was given.
        kernel.papszWarpOptions = nullptr;
        kernel.papabySrcImage = nullptr;
        kernel.papabyDstImage = nullptr;
        kernel.panUnifiedSrcValid = nullptr;
        if (result != CE_None)
            return NV_WARP_KERNEL_FAILURE;
        // The temporary buffer now holds fill and warped pixels together, so copying it whole
        // through the view completes the strip.
        if (!direct)
            return view.importData(temporary);
        return NV_SUCCESS;
    } catch (...) {
        // Allocation failures and exceptions from the buffers end here as a status, so none leaves
        // the function.
        return statusFromException();
    }
}

} // namespace Norvane
