/*
 * Warps the previous stage's image onto an output grid. initialize takes over the upstream
 * properties and moves the metadata's areas of interest to the output. For a read, decodeBegin
 * readies transformers for the scene's magnification and tries to stage the whole source window in
 * memory; decodeStrip then maps each strip to its own source window, takes those pixels from the
 * staged block or from the previous stage, and warps them; decodeEnd frees the block. decodeStrip
 * refuses to run without the transformers decodeBegin makes. The scene queries build and destroy
 * transformers of their own, so the cached set stays untouched.
 */
#include "georef/NVIBaseWarpFilter.h"

#include <new>
#include <thread>
#include <vector>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVGDALDatasetGuard.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "georef/RPCCoefficientRecords.h"

namespace Norvane {

namespace {

// A strip whose source window would need more memory than this is warped in
// parts (a strongly curved mapping can fold a whole source level into one
// output strip).
constexpr std::uint64_t kMaxSourceWindowBytes = std::uint64_t(256) << 20;

// One working type for every band, and one the kernel has.
NVStatus checkWarpableProps(const NVIPixel& props)
{
    // Only the existence of a working type matters here; the type found is discarded.
    const NVIDataType type = props.getDataType();
    GDALDataType workingType = GDT_Unknown;
    if (type == NVI_DATATYPE_UNKNOWN || !warpWorkingType(type, workingType))
        return NV_WARP_UNSUPPORTED_DATA_TYPE;
    return NV_SUCCESS;
}

} // namespace

// The order of the steps matters: the no-data default is built from pixelProps_, and both the
// areas of interest and the RPC removal edit metadata_, so the properties and the metadata must be
// stored first. Any exception on the way is turned into a status.
NVStatus NVIBaseWarpFilter::initialize(NVIImageStage* previous, const NVIGeoCoord& outputGeoCoord,
                                       std::uint32_t width, std::uint32_t height, std::int32_t resampleMethod,
                                       bool maskFlag, double levelBias)
{
    if (!previous)
        return NV_NULL_POINTER;
    if (const NVStatus status = checkGDALData())
        return status;
    try {
        resampleMethod_ = resampleMethod;
        maskFlag_ = maskFlag;
        levelBias_ = levelBias;
        outputGeoCoord_ = outputGeoCoord;
        if (const NVStatus status = init(previous))
            return status;

        const NVIPixel& props = previous->getPixelProps();
        // GDAL's kernel has no working type for signed bytes; refusing them
        // here keeps a request from failing only at its first strip.
        if (const NVStatus status = checkWarpableProps(props))
            return status;
        if (const NVStatus status = setPixelProps(props))
            return status;
        if (const NVStatus status = storeDynamicRange(previous->getMinDynamicRange(), previous->getMaxDynamicRange()))
            return status;
        if (const NVStatus status = storeMetadata(&previous->getMetadata()))
            return status;
        if (const NVStatus status = setDimensions(width, height))
            return status;
        if (const NVStatus status = storeGeoCoord(outputGeoCoord))
            return status;
        if (const NVStatus status = storeBackgroundPixel(previous->getBackgroundPixel()))
            return status;
        if (const NVIPixel* noData = previous->getNoDataPixel()) {
            if (const NVStatus status = storeNoDataPixel(noData))
                return status;
        } else {
            // With no upstream no-data pixel, the lowest sample values of the pixel type stand in,
            // so warpPart still has a fill when there is no background pixel.
            NVIPixel minimum(*pixelProps_);
            minimum.setSampleValuesToMin();
            if (const NVStatus status = storeNoDataPixel(&minimum))
                return status;
        }
        if (const NVStatus status = carryAreasOfInterest())
            return status;
        // RPC coefficients tie ground positions to pixels of the unwarped image, so they no longer
        // hold on the output grid.
        removeRPCRecords(*metadata_);
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException();
    }
}

// Rewrites each area of interest in metadata_ from source to output coordinates, keeping its
// magnification, method and weight. Transformers are made at the first area found, so an image
// without areas never pays for them.
NVStatus NVIBaseWarpFilter::carryAreasOfInterest()
{
    WarpTransformers transformers;
    double sourceMagnification = 0.0;
    bool created = false;
    NVStatus status = NV_SUCCESS;
    NVIMetadataWriteHelper helper(*metadata_);
    // The counter is wider than the 16-bit index it is cast to; a 16-bit counter would wrap after
    // 0xFFFF and the loop could not end. Areas are expected to be numbered without gaps, since the
    // first index that cannot be read ends the loop, with status still at success.
    for (std::uint32_t index = 0; index <= 0xFFFF; ++index) {
        const double* xs = nullptr;
        const double* ys = nullptr;
        std::uint32_t count = 0;
        double magnification = 0.0;
        std::int32_t method = NVI_AOI_METHOD_UNKNOWN;
        double weight = 0.0;
        if (helper.getAOI(std::uint16_t(index), xs, ys, count, magnification, method, weight) != NV_SUCCESS)
            break;
        if (!created) {
            status = createTransformers(1.0, transformers, sourceMagnification);
            if (status != NV_SUCCESS)
                break;
            created = true;
        }
        // The record's storage goes when the area is rewritten.
        std::vector<double> x(xs, xs + count);
        std::vector<double> y(ys, ys + count);
        std::vector<double> z(count, 0.0);
        std::vector<int> success(count, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            x[i] += 0.5;
            y[i] += 0.5;
        }
        {
            NVGDALDatasetGuard quiet;
            // FALSE is GDAL's bDstToSrc argument, so the points go from source to output, the
            // opposite direction to the one used to find a strip's source window. The break leaves
            // the loop, not the function, so the transformers are still destroyed below.
            if (count > 0 && !transformers.exactFunction(transformers.exact, FALSE, int(count), x.data(), y.data(),
                                                         z.data(), success.data())) {
                status = NV_WARP_TRANSFORMER_ERROR;
                break;
            }
        }
        status = helper.setAOI(std::uint16_t(index), x.data(), y.data(), count, magnification, method, weight);
        if (status != NV_SUCCESS)
            break;
    }
    if (created)
        destroyTransformers(transformers);
    return status;
}

NVStatus NVIBaseWarpFilter::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    // Written as a negated range test so that a NaN magnification, for which both comparisons are
    // false, is rejected too.
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    return computeDimsAtMagnification(width_, height_, magnification, width, height);
}

NVStatus NVIBaseWarpFilter::computeSourceScene(const NVIScene& scene, const WarpTransformers& transformers,
                                               double sourceMagnification, SourceWindow& window) const
{
    const NVIImageStage* previous = getPreviousStage();
    if (!previous)
        return NV_NULL_POINTER;
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    if (const NVStatus status = previous->getDimsAtMag(sourceMagnification, sourceWidth, sourceHeight))
        return status;
    // A source level without pixels is reported as an empty window with success, which makes
    // warpPart fill the strip instead of failing the read.
    if (sourceWidth == 0 || sourceHeight == 0) {
        window = SourceWindow();
        window.empty = true;
        return NV_SUCCESS;
    }
    NVGDALDatasetGuard quiet;
    return computeSourceWindow(scene, transformers, resampleMethod_, sourceWidth, sourceHeight, sourceMagnification,
                               window);
}

// Works on transformers of its own because the queries that call it are const and may come at any
// time, even between the strips of a read at another magnification.
NVStatus NVIBaseWarpFilter::sourceSceneFor(const NVIScene& scene, NVIScene& sourceScene) const
{
    WarpTransformers transformers;
    double sourceMagnification = 0.0;
    NVStatus status = createTransformers(scene.getMagnification(), transformers, sourceMagnification);
    if (status != NV_SUCCESS)
        return status;
    SourceWindow window;
    status = computeSourceScene(scene, transformers, sourceMagnification, window);
    // Destroyed before the status is looked at, so that the failure path releases them as well.
    destroyTransformers(transformers);
    if (status != NV_SUCCESS)
        return status;
    // A scene that misses the source has no source scene to hand back; the failure sends both
    // callers to their fallback.
    if (window.empty)
        return NV_FAILURE;
    sourceScene = window.scene;
    return NV_SUCCESS;
}

NVIModificationFlags NVIBaseWarpFilter::getModifications(const NVIScene& scene) const
{
    NVIScene sourceScene;
    const NVIImageStage* previous = getPreviousStage();
    if (!previous || sourceSceneFor(scene, sourceScene) != NV_SUCCESS)
        return NVI_MOD_REPROJECTED;
    // Upstream opaque alpha is not passed on, because output pixels that the source does not cover
    // receive the fill. The other upstream flags are kept.
    return (previous->getModifications(sourceScene) & ~NVI_MOD_OPAQUE_ALPHA) | NVI_MOD_REPROJECTED;
}

bool NVIBaseWarpFilter::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const
{
    NVIScene mapped;
    const NVIImageStage* previous = getPreviousStage();
    if (!previous || sourceSceneFor(scene, mapped) != NV_SUCCESS)
        return false;
    return previous->getSourceScene(mapped, sourceScene);
}

bool NVIBaseWarpFilter::hasCapability(std::int32_t capability) const
{
    if (capability == NVI_CAPABILITY_ANY_MAGNIFICATION)
        return true;
    return NVIImageFilter::hasCapability(capability);
}

NVStatus NVIBaseWarpFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // Drops pixels left from an earlier read before anything can fail, so a strip cannot pick up
    // stale data. The transformers must come next, since stageSource computes its window with
    // them.
    staged_.reset();
    if (const NVStatus status = makeTransformersFor(scene))
        return status;
    return stageSource(pixelProps, scene);
}

NVStatus NVIBaseWarpFilter::makeTransformersFor(const NVIScene& scene)
{
    // GDAL's transformers hold coordinate operations bound to the thread
    // that made them; a read on another thread makes its own.
    if (transformers_.exact && scene.getMagnification() == cachedMagnification_ &&
        transformerThread_ == std::this_thread::get_id())
        return NV_SUCCESS;
    destroyTransformers(transformers_);
    // Cleared before the attempt, so a failed creation does not leave the old magnification behind
    // as if it still matched.
    cachedMagnification_ = 0.0;
    const NVStatus status = createTransformers(scene.getMagnification(), transformers_, sourceMagnification_);
    if (status != NV_SUCCESS)
        return status;
    cachedMagnification_ = scene.getMagnification();
    transformerThread_ = std::this_thread::get_id();
    return NV_SUCCESS;
}

NVStatus NVIBaseWarpFilter::stageSource(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // A source that is decoded forward (JPEG, PNG) would decode again from
    // its top for every strip's window; one read of the whole window avoids
    // that whenever it fits the limit.
    NVIImageStage* previous = getPreviousStage();
    if (!previous || scene.getNumCols() <= 0 || scene.getNumRows() <= 0)
        return NV_SUCCESS;
    SourceWindow window;
    if (computeSourceScene(scene, transformers_, sourceMagnification_, window) != NV_SUCCESS || window.empty)
        return NV_SUCCESS; // the strips find out for themselves
    // Multiplied in 64 bits: 40000 by 40000 pixels of 3 bytes make 4,800,000,000, more than 32
    // bits can hold.
    const std::uint64_t bytes = std::uint64_t(window.scene.getNumCols()) * std::uint64_t(window.scene.getNumRows()) *
                                pixelProps.getNumBytes();
    if (bytes > stagingLimit_)
        return NV_SUCCESS;
    try {
        auto staged = std::make_unique<NVISceneBuffer>(pixelProps, std::uint32_t(window.scene.getNumCols()),
                                                       std::uint32_t(window.scene.getNumRows()));
        // A failed read ends decodeBegin with its status, unlike a lack of memory, which only
        // means no staging. staged_ is set after the read succeeds, so copyFromStaged never sees a
        // partly filled block.
        if (const NVStatus status = previous->read(*staged, window.scene))
            return status;
        staged_ = std::move(staged);
        stagedScene_ = window.scene;
        return NV_SUCCESS;
    } catch (const NVUtilException&) {
        return NV_SUCCESS; // no memory for it: strip by strip
    } catch (const std::bad_alloc&) {
        return NV_SUCCESS;
    }
}

// Returns false whenever the staged block cannot serve the window, and the caller then reads from
// the previous stage. The window must lie wholly inside the block at the same magnification and
// pixel type; a partial overlap is not used.
bool NVIBaseWarpFilter::copyFromStaged(NVISceneBuffer& source, const NVIScene& window) const
{
    if (!staged_ || window.getMagnification() != stagedScene_.getMagnification())
        return false;
    const std::int64_t col = std::int64_t(window.getUpperLeftCol()) - stagedScene_.getUpperLeftCol();
    const std::int64_t row = std::int64_t(window.getUpperLeftRow()) - stagedScene_.getUpperLeftRow();
    // With a block starting at column 100 and 500 wide, a window at column 350 has offset 250: 200
    // columns end at 450 and fit, 300 columns end at 550 and do not.
    if (col < 0 || row < 0 || col + window.getNumCols() > stagedScene_.getNumCols() ||
        row + window.getNumRows() > stagedScene_.getNumRows())
        return false;
    if (source.getPixelProps() != staged_->getPixelProps())
        return false;
    const NVISceneBuffer part(*staged_, std::uint32_t(col), std::uint32_t(row), std::uint32_t(window.getNumCols()),
                              std::uint32_t(window.getNumRows()));
    return source.importData(part) == NV_SUCCESS;
}

NVStatus NVIBaseWarpFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!transformers_.exact || !getPreviousStage())
        return NV_BAD_CONTEXT;
    if (stripScene.getNumCols() <= 0 || stripScene.getNumRows() <= 0)
        return NV_SUCCESS;
    // The buffer may be larger than the strip; the strip then fills its upper-left corner.
    if (buffer.getNumCols() < std::uint32_t(stripScene.getNumCols()) ||
        buffer.getNumRows() < std::uint32_t(stripScene.getNumRows()))
        return NVI_SCENE_SIZE_DIFFERS;
    return warpPart(buffer, stripScene);
}

// Warps one rectangle into the upper-left corner of buffer, calling itself on halves while the
// source window is too large. Each half computes its window afresh, so it may turn out small or
// even empty.
NVStatus NVIBaseWarpFilter::warpPart(NVISceneBuffer& buffer, const NVIScene& part)
{
    NVIImageStage* previous = getPreviousStage();
    SourceWindow window;
    if (const NVStatus status = computeSourceScene(part, transformers_, sourceMagnification_, window))
        return status;
    const NVIPixel* fill = getBackgroundPixel() ? getBackgroundPixel() : getNoDataPixel();
    const std::uint32_t cols = std::uint32_t(part.getNumCols());
    const std::uint32_t rows = std::uint32_t(part.getNumRows());
    try {
        if (window.empty) {
            // Nothing of the part maps onto the source: fill, read nothing.
            NVISceneBuffer view(buffer, 0, 0, cols, rows);
            if (fill)
                return view.fill(*fill);
            view.zeroData();
            return NV_SUCCESS;
        }
        const std::uint64_t windowBytes = std::uint64_t(window.scene.getNumCols()) *
                                          std::uint64_t(window.scene.getNumRows()) *
                                          buffer.getPixelProps().getNumBytes();
        // The limit is 268,435,456 bytes, so a 20000 by 20000 window of one-byte pixels
        // (400,000,000) is split. A single output pixel cannot be divided and is warped whatever
        // its window, which ends the recursion.
        if (windowBytes > kMaxSourceWindowBytes && (rows > 1 || cols > 1)) {
            const double x = part.getUpperLeftCol();
            const double y = part.getUpperLeftRow();
            const double m = part.getMagnification();
            if (rows > 1) {
                // Rows are halved first, columns only once a single row is left. Five rows give 2
                // and 3, with the lower part starting at y + 2; the remainder goes to the second
                // half, so neither is empty. Both halves are views that write into the caller's
                // buffer.
                const std::uint32_t top = rows / 2;
                NVISceneBuffer upper(buffer, 0, 0, cols, top);
                NVISceneBuffer lower(buffer, 0, top, cols, rows - top);
                if (const NVStatus status = warpPart(upper, NVIScene(x, y, cols, top, m)))
                    return status;
                return warpPart(lower, NVIScene(x, y + top, cols, rows - top, m));
            }
            const std::uint32_t left = cols / 2;
            NVISceneBuffer west(buffer, 0, 0, left, rows);
            NVISceneBuffer east(buffer, left, 0, cols - left, rows);
            if (const NVStatus status = warpPart(west, NVIScene(x, y, left, rows, m)))
                return status;
            return warpPart(east, NVIScene(x + left, y, cols - left, rows, m));
        }

        NVISceneBuffer source;
        if (const NVStatus status = source.initialize(buffer.getPixelProps(), std::uint32_t(window.scene.getNumCols()),
                                                      std::uint32_t(window.scene.getNumRows())))
            return status;
        if (!copyFromStaged(source, window.scene)) {
            if (const NVStatus status = previous->read(source, window.scene))
                return status;
        }
        StripWarp warp;
        warp.window = &window;
        warp.source = &source;
        warp.sourceNoData = previous->getNoDataPixel();
        warp.transformers = &transformers_;
        warp.method = resampleMethod_;
        warp.useMask = maskFlag_;
        warp.fillPixel = fill;
        // Taken after the source pixels are in, so the upstream read runs outside this guard.
        NVGDALDatasetGuard quiet;
        return warpStrip(warp, part, buffer);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus NVIBaseWarpFilter::decodeEnd()
{
    // Only the pixels are released; the transformers stay for a later read at the same
    // magnification on the same thread.
    staged_.reset();
    return NV_SUCCESS;
}

} // namespace Norvane
