/*
 * Places a source stage on a canvas of another size, filling what the source does not cover with
 * background and cropping what falls outside. After initialize, a read runs decodeBegin, then
 * decodeStrip once for each strip from the top down, then decodeEnd. decodeBegin maps the scene
 * onto the source and counts the strips before its first and last rows; decodeStrip counts these
 * down to open and close the source's own read at the right strips. pushEmbeddedImage puts such a
 * stage on a pipeline only when the requested scene leaves the image.
 */
#include "pipeline/NVIEmbeddedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "pipeline/AlphaPixel.h"
#include "pipeline/NVINavigator.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kInvalidArgument = 50203; // "invalid argument"

std::int64_t clampInt64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

// A whole number of the double range into int64 without overflow.
std::int64_t toInt64(double v) {
    // The negated comparison also catches NaN, whose cast to an integer would be undefined.
    if (!(v > -9.0e18))
        return std::int64_t(-9000000000000000000);
    if (v >= 9.0e18)
        return std::int64_t(9000000000000000000);
    return static_cast<std::int64_t>(v);
}

// True when every alpha sample of the buffer's window is transparent (the
// type's minimum; 0 or less for floating types, as compositing clamps it).
// A buffer without alpha is opaque.
bool isTransparent(const NVISceneBuffer& buffer) {
    const NVIPixel& props = buffer.getPixelProps();
    if (!props.hasAlpha() || buffer.getNumBands() == 0)
        return false;
    // Alpha is taken to be the last band.
    const std::uint16_t band = std::uint16_t(buffer.getNumBands() - 1);
    // Rows are stepped by the total column count, not the window's, because a window is a part of
    // a wider buffer. The first sample that is not transparent ends the scan.
    const auto all = [&]<class T>(T, auto transparent) {
        const T* row = static_cast<const T*>(buffer.getBandData(band));
        for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r, row += buffer.getTotalNumCols())
            for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c)
                if (!transparent(row[c]))
                    return false;
        return true;
    };
    const auto atMin = [](auto v) { return v == std::numeric_limits<decltype(v)>::lowest(); };
    const auto notAbove0 = [](auto v) { return v <= 0; };
    switch (props.getSample(band).getDataType()) {
    case NVI_UINT8: return all(std::uint8_t(), atMin);
    case NVI_SINT8: return all(std::int8_t(), atMin);
    case NVI_UINT16: return all(std::uint16_t(), atMin);
    case NVI_SINT16: return all(std::int16_t(), atMin);
    case NVI_UINT32: return all(std::uint32_t(), atMin);
    case NVI_SINT32: return all(std::int32_t(), atMin);
    case NVI_FLOAT32: return all(float(), notAbove0);
    case NVI_FLOAT64: return all(double(), notAbove0);
    default: return false;
    }
}

} // namespace

NVIEmbeddedImage* NVIEmbeddedImage::create() { return new (std::nothrow) NVIEmbeddedImage(); }

NVIEmbeddedImage::~NVIEmbeddedImage() = default;

// Rounds half up to whole pixels at the given magnification: offset 5 at 0.5 gives 3, offset -5
// gives -2. Mapping, strip counting and window placement all use this one rounding, so they agree
// on where the source lies.
std::int64_t NVIEmbeddedImage::offsetAt(double magnification, double offset) {
    return toInt64(std::floor(magnification * offset + 0.5));
}

// Links the source, then takes over its properties, adding an alpha band when asked and the source
// has none. The offsets are the position of the source's upper-left corner on the canvas, in
// pixels at magnification 1; negative ones crop. A null background or noData means the source's
// own.
NVStatus NVIEmbeddedImage::initialize(NVIImageStage* source, std::uint32_t width, std::uint32_t height,
                                      double xOffset, double yOffset, const NVIPixel* background,
                                      const NVIPixel* noData, std::int32_t alphaMode) {
    if (!source)
        return NV_NULL_POINTER;
    NVStatus status = init(source);
    if (status != NV_SUCCESS)
        return status;
    xOffset_ = xOffset;
    yOffset_ = yOffset;
    const NVIPixel& props = source->getPixelProps();
    // A source that already has alpha keeps it, and the requested mode is dropped.
    alphaMode_ = props.hasAlpha() ? ALPHA_NONE : alphaMode;

    if (background) {
        status = background->checkCompatible(props, true);
        if (status != NV_SUCCESS)
            return status;
    } else {
        background = source->getBackgroundPixel();
    }
    if (noData) {
        status = noData->checkCompatible(props, true);
        if (status != NV_SUCCESS)
            return status;
    } else {
        noData = source->getNoDataPixel();
    }

    try {
        if (!props.hasAlpha() && alphaMode_ != ALPHA_NONE) {
            // The added alpha is 0 in every pixel made here, so the
            // background is transparent.
            const auto withAlpha = makePixelWithAlpha(props);
            // The range limits, background and no-data pixel get the extra band too, so that their
            // band counts match the new pixel properties.
            const auto minimum = makePixelWithAlpha(source->getMinDynamicRange());
            const auto maximum = makePixelWithAlpha(source->getMaxDynamicRange());
            std::unique_ptr<NVIPixel> bg = background ? makePixelWithAlpha(*background) : nullptr;
            std::unique_ptr<NVIPixel> nd = noData ? makePixelWithAlpha(*noData) : nullptr;
            // A missing background or no-data pixel is allowed; only one that was given and could
            // not be extended counts as out of memory.
            if (!withAlpha || !minimum || !maximum || (background && !bg) || (noData && !nd))
                return NV_OUT_OF_MEMORY;
            status = setPixelProps(*withAlpha);
            if (status == NV_SUCCESS)
                status = setBackgroundPixel(bg.get());
            if (status == NV_SUCCESS)
                status = setNoDataPixel(nd.get());
            if (status == NV_SUCCESS)
                status = setDynamicRange(*minimum, *maximum);
        } else {
            status = setPixelProps(props);
            if (status == NV_SUCCESS)
                status = setBackgroundPixel(background);
            if (status == NV_SUCCESS)
                status = setNoDataPixel(noData);
            if (status == NV_SUCCESS)
                status = setDynamicRange(source->getMinDynamicRange(), source->getMaxDynamicRange());
        }
        if (status != NV_SUCCESS)
            return status;
        status = setDimensions(width, height);
        if (status != NV_SUCCESS)
            return status;
        NVIGeoCoord geo(source->getGeoCoord());
        // Moves the georeference from the source's first pixel to the canvas's. With x 100,
        // resolution 2 and offset 10 the canvas starts at x 80; with y 500, resolution -2 and
        // offset 10 it starts at y 520.
        geo.setX(geo.getX() - geo.getXRes() * xOffset);
        geo.setY(geo.getY() - geo.getYRes() * yOffset);
        status = setGeoCoord(geo);
        if (status != NV_SUCCESS)
            return status;
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // Turned on at the end of each successful initialize, so setFillBackground(false) has to come
    // after it.
    fillBackground_ = true;
    return NV_SUCCESS;
}

// The rectangle is in source pixels with both corners included. x0 = -10 and x1 = 109 give a
// canvas 120 wide with the source at column 10.
NVStatus NVIEmbeddedImage::initializeWithRect(NVIImageStage* source, const NVIGeomRect& rect,
                                              const NVIPixel* background, const NVIPixel* noData,
                                              std::int32_t alphaMode) {
    const std::int64_t width = std::int64_t(rect.x1) - rect.x0 + 1;
    const std::int64_t height = std::int64_t(rect.y1) - rect.y0 + 1;
    // An empty or inverted rectangle has no canvas.
    if (width <= 0 || height <= 0)
        return NVI_INVALID_ARGUMENT;
    return initialize(source, std::uint32_t(width), std::uint32_t(height), -double(rect.x0), -double(rect.y0),
                      background, noData, alphaMode);
}

NVStatus NVIEmbeddedImage::setFillBackground(bool flag) {
    fillBackground_ = flag;
    return NV_SUCCESS;
}

NVStatus NVIEmbeddedImage::setMergeMode(std::int32_t mode, double tolerance) {
    mergeMode_ = mode;
    tolerance_ = tolerance;
    return NV_SUCCESS;
}

NVStatus NVIEmbeddedImage::setOpacity(float opacity) {
    // Written as a negation so that NaN is refused too; 0 is refused and 1 is accepted.
    if (!(opacity > 0.0f && opacity <= 1.0f))
        return kInvalidArgument;
    opacity_ = opacity;
    return NV_SUCCESS;
}

// The size comes from the canvas, not from the source, so stages above see the canvas's
// dimensions.
NVStatus NVIEmbeddedImage::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const {
    return computeDimsAtMagnification(getWidth(), getHeight(), magnification, width, height);
}

// Clips the scene to the canvas, shifts it by the rounded offset and clips it to the source, all
// at the scene's magnification. With a 100 by 100 source at (50, 50) on a 200 by 200 canvas, a
// scene of columns and rows 0 to 99 maps to source columns and rows 0 to 49. False means that
// nothing of the source is to be read, whether for lack of overlap or because a size could not be
// had.
bool NVIEmbeddedImage::mapSceneToSource(const NVIScene& scene, NVIScene& sourceScene) const {
    const NVIImageStage* source = getPreviousStage();
    if (!source)
        return false;
    const double m = scene.getMagnification();
    std::uint32_t cw = 0;
    std::uint32_t ch = 0;
    if (getDimsAtMag(m, cw, ch) != NV_SUCCESS)
        return false;
    const std::int64_t c0 = clampInt64(scene.getUpperLeftCol(), 0, cw);
    const std::int64_t r0 = clampInt64(scene.getUpperLeftRow(), 0, ch);
    // Lower-right corners are inclusive; adding 1 makes the ranges half-open, so an empty one
    // shows as start >= end. The sum is formed in 64 bits so that it cannot overflow.
    const std::int64_t c1 = clampInt64(std::int64_t(scene.getLowerRightCol()) + 1, 0, cw);
    const std::int64_t r1 = clampInt64(std::int64_t(scene.getLowerRightRow()) + 1, 0, ch);
    if (c0 >= c1 || r0 >= r1)
        return false;
    const std::int64_t dx = offsetAt(m, xOffset_);
    const std::int64_t dy = offsetAt(m, yOffset_);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (source->getDimsAtMag(m, w, h) != NV_SUCCESS)
        return false;
    const std::int64_t s0 = clampInt64(c0 - dx, 0, w);
    const std::int64_t t0 = clampInt64(r0 - dy, 0, h);
    const std::int64_t s1 = clampInt64(c1 - dx, 0, w);
    const std::int64_t t1 = clampInt64(r1 - dy, 0, h);
    if (s0 >= s1 || t0 >= t1)
        return false;
    sourceScene = NVIScene(double(s0), double(t0), double(s1 - s0), double(t1 - t0), m);
    return true;
}

// Maps one step down and hands the result to the previous stage, which goes on in its own
// coordinates.
bool NVIEmbeddedImage::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    NVIScene mapped;
    if (!mapSceneToSource(scene, mapped))
        return false;
    return getPreviousStage()->getSourceScene(mapped, sourceScene);
}

// Joins the source's own flags with those this canvas causes. The source's rectangle f, the
// canvas's p and the scene's o are compared side by side, so a cut or a margin counts only where
// the scene reaches it.
NVIModificationFlags NVIEmbeddedImage::getModifications(const NVIScene& scene) const {
    const NVIImageStage* source = getPreviousStage();
    NVIModificationFlags flags = 0;
    const double m = scene.getMagnification();
    const double dx = double(offsetAt(m, xOffset_));
    const double dy = double(offsetAt(m, yOffset_));
    NVIGeomRect f{};
    if (source) {
        NVINavigator navigator(*source);
        navigator.moveBy(dx, dy, NVINavigator::kFitNone);
        f = navigator.getGeomRect();
        // The source is asked in its own coordinates, so the scene is shifted back by the offset
        // and clipped to the image first.
        navigator.setScene(NVIScene(scene.getUpperLeftX() - dx, scene.getUpperLeftY() - dy, scene.getWidth(),
                                    scene.getHeight(), m),
                           NVINavigator::kFitNone);
        navigator.clipToImage();
        flags = source->getModifications(navigator);
    }
    const NVIGeomRect p = NVIScene(0.0, 0.0, getWidth(), getHeight(), 1.0).getGeomRect();
    const NVIGeomRect o = scene.getGeomRect();
    if ((f.x0 < p.x0 && o.x0 < p.x0) || (f.y0 < p.y0 && o.y0 < p.y0) || (f.x1 > p.x1 && o.x1 > p.x1) ||
        (f.y1 > p.y1 && o.y1 > p.y1))
        flags |= NVI_MOD_CROPPED;
    if ((p.x0 < f.x0 && o.x0 < f.x0) || (p.y0 < f.y0 && o.y0 < f.y0) || (p.x1 > f.x1 && o.x1 > f.x1) ||
        (p.y1 > f.y1 && o.y1 > f.y1)) {
        flags |= NVI_MOD_EMBEDDED;
        // The scene shows canvas beyond the source, so the source's word that alpha is opaque no
        // longer covers all of it.
        flags &= ~NVI_MOD_OPAQUE_ALPHA;
    }
    return flags;
}

// Prepares the state that decodeStrip uses: the source's scene, the layout to read it in and the
// two strip counters. The source's readBegin is not called here but at the first strip that meets
// the source. A scene without overlap is no error: active_ stays false and the strips hold
// background only.
NVStatus NVIEmbeddedImage::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    NVIImageStage* source = getPreviousStage();
    if (!source)
        return NV_NULL_POINTER;
    requestedScene_ = scene;
    sourceReading_ = false;
    active_ = mapSceneToSource(scene, sourceScene_);
    if (!active_)
        return NV_SUCCESS;
    if (sourceScene_.getNumRows() <= 0 || sourceScene_.getNumCols() <= 0) {
        active_ = false;
        return NV_SUCCESS;
    }

    sourceLayout_.reset();
    const NVIPixel& sourceProps = source->getPixelProps();
    const bool sourceAlpha = sourceProps.hasAlpha();
    const bool requestAlpha = pixelProps.hasAlpha();
    // These cases need the source in a scratch buffer first, to be merged by alpha, mask or
    // no-data. Otherwise sourceLayout_ stays null and the source reads straight into the caller's
    // window.
    if (sourceAlpha || requestAlpha || source->getMaskSource() || (getNoDataPixel() && mergeMode_ != 2)) {
        // The source's bands of the requested samples; the source's own alpha
        // comes along for the merge, the alpha this filter adds does not.
        try {
            std::vector<std::uint16_t> positions;
            std::uint16_t count = pixelProps.getNumBands();
            // The last requested band is the alpha added here, which the source cannot deliver. An
            // RGBA request on an RGB source reads bands 0, 1, 2; an RGB request on an RGBA source
            // reads 0, 1, 2, 3.
            if (requestAlpha && !sourceAlpha && count > 0)
                --count;
            for (std::uint16_t i = 0; i < count; ++i)
                positions.push_back(pixelProps.getSample(i).getIndex());
            if (sourceAlpha && !requestAlpha)
                positions.push_back(std::uint16_t(sourceProps.getNumBands() - 1));
            sourceLayout_.reset(new (std::nothrow)
                                    NVIPixel(sourceProps, positions.data(), std::uint16_t(positions.size())));
        } catch (const NVUtilException&) {
            sourceLayout_.reset();
        } catch (const std::bad_alloc&) {
            sourceLayout_.reset();
        }
        if (!sourceLayout_)
            return NV_OUT_OF_MEMORY;
    }

    // g is the number of output rows above the source's first one, and e the row just past its
    // last. A negative g means that the scene starts inside the source, so its rows begin in strip
    // 0.
    std::int64_t g = offsetAt(scene.getMagnification(), yOffset_) - scene.getUpperLeftRow();
    const std::int64_t n = sourceScene_.getNumRows();
    std::int64_t e;
    if (g < 0) {
        g = 0;
        e = n;
    } else {
        e = g + n;
    }
    // At least 1, as it is a divisor below.
    const std::int64_t stripHeight = std::max<std::uint32_t>(getStripHeight(), 1);
    // With the source at row 300, 500 source rows and strips of 128, g is 300 and e is 800: the
    // first strip with source rows is 300 / 128 = 2 and the last is 799 / 128 = 6.
    stripsToFirst_ = std::int32_t(std::min<std::int64_t>(g / stripHeight, 0x7FFFFFFF));
    stripsToLast_ = std::int32_t(std::min<std::int64_t>((e - 1) / stripHeight, 0x7FFFFFFF));
    return NV_SUCCESS;
}

// Puts one strip of the source into the window, directly or through a scratch buffer. The strip is
// in source coordinates, and the source's readBegin must have been called with the same layout.
NVStatus NVIEmbeddedImage::readSourceStrip(NVISceneBuffer& window, const NVIPixel& readLayout,
                                           const NVIScene& strip) {
    NVIImageStage* source = getPreviousStage();
    if (!sourceLayout_)
        return source->readStrip(window, strip);
    try {
        NVISceneBuffer scratch(readLayout, window.getNumCols(), window.getNumRows());
        const NVStatus status = source->readStrip(scratch, strip);
        if (status != NV_SUCCESS)
            return status;
        // Over a window that holds only this stage's own transparent
        // background (the canvas around an image) a source with alpha of the
        // same kind comes out as it is at full opacity. Compositing would
        // form its colours in premultiplied integers and divide them again,
        // which changes them by up to 1/alpha where alpha is low: the pixels
        // are copied instead, as a read without the canvas gives them.
        const NVIPixel& props = window.getPixelProps();
        // isTransparent stands last because it may scan the whole window; the cheaper tests spare
        // that work when the copy is ruled out anyway.
        if (fillBackground_ && opacity_ == 1.0f && !source->getMaskSource() && readLayout.hasAlpha() &&
            props.hasAlpha() &&
            readLayout.getNumBands() == props.getNumBands() &&
            colorSpaceIsPremultiplied(readLayout.getColorSpace()) == colorSpaceIsPremultiplied(props.getColorSpace()) &&
            isTransparent(window))
            return window.importData(scratch);
        return window.mergeFrom(mergeMode_, scratch, source->getNoDataPixel(), getNoDataPixel(),
                                source->getMaskSource(), strip, tolerance_, true, opacity_);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

// Fills the strip with background, then lays the source's part over it. It relies on being called
// once for each strip in order, because the counters step down by one on each call.
NVStatus NVIEmbeddedImage::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    NVIImageStage* source = getPreviousStage();
    if (!source)
        return NV_NULL_POINTER;
    const NVIPixel& readLayout = sourceLayout_ ? *sourceLayout_ : buffer.getPixelProps();
    if (fillBackground_) {
        const NVStatus status = fillBackground(stripScene, buffer);
        if (status != NV_SUCCESS)
            return status;
    }
    if (!active_)
        return NV_SUCCESS;
    // The old values are tested. With counters 2 and 6, calls 0 and 1 return early, call 2 sees f
    // = 0 and opens the source, call 6 sees l = 0 and closes it, and call 7 sees l = -1 and leaves
    // the background alone.
    const std::int32_t f = stripsToFirst_--;
    const std::int32_t l = stripsToLast_--;
    if (f >= 1 || l < 0)
        return NV_SUCCESS;

    NVIScene s;
    if (!mapSceneToSource(stripScene, s))
        return NVI_INVALID_SCENE;
    const std::int64_t stripHeight = std::max<std::uint32_t>(getStripHeight(), 1);
    if (f == 0) {
        // If the source fills this whole strip, one read of the full source scene stays aligned
        // with the output strips. Otherwise only the short piece is opened now and the rest is
        // opened below.
        const NVStatus status = source->readBegin(readLayout, s.getNumRows() == stripHeight ? sourceScene_ : s);
        if (status != NV_SUCCESS)
            return status;
        sourceReading_ = true;
    }

    const double m = stripScene.getMagnification();
    const std::int64_t cols = s.getNumCols();
    const std::int64_t rows = s.getNumRows();
    // Where the source's part starts in this strip: source column 0 at offset 50, in a strip that
    // starts at column 20, gives 30.
    std::int64_t colOffset = s.getUpperLeftCol() + offsetAt(m, xOffset_) - stripScene.getUpperLeftCol();
    // Rounding can put the window one column past the scene's edge, so it is moved back by one;
    // the rows are treated alike.
    if (colOffset + cols > stripScene.getNumCols())
        colOffset -= 1;
    std::int64_t rowOffset = s.getUpperLeftRow() + offsetAt(m, yOffset_) - stripScene.getUpperLeftRow();
    if (rowOffset + rows > stripScene.getNumRows())
        rowOffset -= 1;
    NVStatus status = NV_SUCCESS;
    // The window must lie inside the caller's buffer whatever the rounding
    // of the scenes did.
    if (colOffset < 0 || rowOffset < 0 || colOffset + cols > std::int64_t(buffer.getNumCols()) ||
        rowOffset + rows > std::int64_t(buffer.getNumRows()))
        status = NVI_INVALID_SCENE;
    if (status == NV_SUCCESS) {
        NVISceneBuffer window(buffer, std::uint32_t(colOffset), std::uint32_t(rowOffset), std::uint32_t(cols),
                              std::uint32_t(rows));
        status = readSourceStrip(window, readLayout, s);
        // The whole footprint is made opaque whatever alpha the merge left there, while the canvas
        // around it keeps its background's alpha.
        if (status == NV_SUCCESS && alphaMode_ == ALPHA_ADD_OPAQUE_FOOTPRINT && getPixelProps().hasAlpha() &&
            buffer.getPixelProps().hasAlpha()) {
            try {
                NVIPixel opaque(getPixelProps());
                opaque.setSampleValuesToMax();
                status = window.fillBand(opaque, std::uint16_t(window.getNumBands() - 1));
            } catch (const NVUtilException& e) {
                status = e.status;
            }
        }
    }

    // A failed strip still passes through the closing steps below, so that the source's read is
    // ended at its last strip. The strip's own error takes precedence in the result.
    NVStatus endStatus = NV_SUCCESS;
    // Tested first, so a source that begins and ends within one strip is closed and not opened
    // again.
    if (l == 0) {
        endStatus = source->readEnd();
        sourceReading_ = false;
    } else if (f == 0 && rows < stripHeight) {
        // The source began mid-strip: from the next strip on, each output
        // strip maps onto exactly one source strip.
        endStatus = source->readEnd();
        sourceReading_ = false;
        if (endStatus == NV_SUCCESS) {
            // Continues below the rows already read. In the example of row 300 and strips of 128,
            // the first piece has 84 rows, and the remaining 416 fill strips 3 to 5 and 32 rows of
            // strip 6.
            const NVIScene rest(sourceScene_.getUpperLeftX(), sourceScene_.getUpperLeftY() + double(rows),
                                sourceScene_.getWidth(), sourceScene_.getHeight() - double(rows),
                                sourceScene_.getMagnification());
            endStatus = source->readBegin(readLayout, rest);
            // Set only when the new read did begin, so that decodeEnd does not end one that failed
            // to start.
            sourceReading_ = endStatus == NV_SUCCESS;
        }
    }
    return status != NV_SUCCESS ? status : endStatus;
}

// Ends the source's read if it is still open, as when the caller stops before the source's last
// strip or a strip failed. After a complete read sourceReading_ is already false and the source is
// not ended twice.
NVStatus NVIEmbeddedImage::decodeEnd() {
    sourceLayout_.reset();
    NVIImageStage* source = getPreviousStage();
    if (active_ && sourceReading_ && source) {
        sourceReading_ = false;
        return source->readEnd();
    }
    return NV_SUCCESS;
}

// Makes sure that the scene lies inside the head stage's image, adding a canvas if it does not. On
// success head may be a new stage and scene is then in its coordinates; on an error both are left
// as they were.
NVStatus pushEmbeddedImage(NVIImageStage*& head, NVIScene& scene, const NVIPixel* background) {
    if (!head)
        return NV_NULL_POINTER;
    const double m = scene.getMagnification();
    // The negated test refuses NaN as well as zero and negative values; all three would spoil the
    // divisions below.
    if (!(m > 0.0) || !std::isfinite(m))
        return NVI_INVALID_SCENE;
    // The scene's integer corners, taken in double precision so that a
    // scene beyond the int32 range is refused rather than saturated.
    const double firstCol = std::floor(scene.getUpperLeftX() + 0.5);
    const double firstRow = std::floor(scene.getUpperLeftY() + 0.5);
    const double endCol = std::floor(scene.getUpperLeftX() + scene.getWidth() + 0.5);
    const double endRow = std::floor(scene.getUpperLeftY() + scene.getHeight() + 0.5);
    // Floor and ceil widen the scene to whole pixels at magnification 1, so the canvas covers
    // every pixel it touches.
    const double c0 = std::floor(firstCol / m);
    const double r0 = std::floor(firstRow / m);
    const double c1 = std::ceil(endCol / m);
    const double r1 = std::ceil(endRow / m);
    const double lo = -2147483648.0;
    const double hi = 2147483647.0;
    if (!(c0 >= lo && r0 >= lo && c1 <= hi && r1 <= hi))
        return NVI_INVALID_SCENE;
    const double width = head->getWidth();
    const double height = head->getHeight();
    if (c0 >= 0.0 && r0 >= 0.0 && c1 <= width && r1 <= height)
        return NV_SUCCESS;

    // The canvas spans both the image and the scene. For a 100 by 80 image and a scene at (-10,
    // -5) of 130 by 90 at magnification 1, left is -10 and top is -5, the canvas is 130 by 90 and
    // the image sits at (10, 5).
    const double left = std::min(c0, 0.0);
    const double top = std::min(r0, 0.0);
    const double canvasWidth = std::max(c1, width) - left;
    const double canvasHeight = std::max(r1, height) - top;
    // Checked before the casts, because converting a double beyond the uint32 range is undefined.
    if (canvasWidth > 4294967295.0 || canvasHeight > 4294967295.0)
        return NVI_INVALID_SCENE;
    NVIEmbeddedImage* embedded = NVIEmbeddedImage::create();
    if (!embedded)
        return NV_OUT_OF_MEMORY;
    const NVStatus status =
        embedded->initialize(head, std::uint32_t(canvasWidth), std::uint32_t(canvasHeight), -left, -top,
                             background ? background : head->getBackgroundPixel(), head->getNoDataPixel(),
                             NVIEmbeddedImage::ALPHA_NONE);
    if (status != NV_SUCCESS) {
        embedded->release();
        return status;
    }
    // left and top are in pixels at magnification 1, so they are scaled by m. In the example above
    // the scene moves from (-10, -5) to (0, 0).
    scene.set(scene.getUpperLeftX() - m * left, scene.getUpperLeftY() - m * top, scene.getWidth(), scene.getHeight(),
              m);
    // The caller's reference on the old head is given up only after initialize succeeded, and the
    // slot takes over the new stage's reference.
    head->release();
    head = embedded;
    return NV_SUCCESS;
}

} // namespace Norvane
