/*
 * Adds an alpha band to a source that has none and fills it strip by strip. initialize extends the
 * source's pixel properties, dynamic range, background and no-data pixels, and setAlphaMode then
 * settles the mode and prepares keyPixel_, which later serves either as the fill value or as the
 * colour to match. decodeBegin decides for the whole read whether strips pass through and what the
 * source is asked for. decodeStrip follows that decision, and decodeEnd closes the source read
 * only if one was opened. The alpha band is found by its sample index, which equals the source's
 * band count.
 */
#include "filters/NVIAddAlphaFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/AlphaPixel.h"
#include "filters/EdgeAwareAlpha.h"
#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "filters/SampleTypeDispatch.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;

// These modes compare pixels from a plain strip read, while 7 and 8 go through the bordered
// edge-aware reader, so decodeBegin opens the source differently for the two groups.
bool isKeyMode(std::int32_t mode) { return mode == 3 || mode == 4 || mode == 9 || mode == 10; }
bool isEdgeAwareMode(std::int32_t mode) { return mode == 7 || mode == 8; }

// The value used for transparent. Floating-point alpha starts at 0 instead of the type's lowest
// number, while a signed 8-bit band starts at -128, not 0.
template <class T>
T minimumOf()
{
    return std::is_floating_point_v<T> ? T(0) : std::numeric_limits<T>::lowest();
}

template <class T>
T maximumOf()
{
    return std::is_floating_point_v<T> ? T(1) : std::numeric_limits<T>::max();
}

// Per row, sample j = minimum + j x (maximum - minimum) / W in single
// precision, truncated toward zero.
template <class T>
void writeRamp(T* alpha, std::size_t stride, std::uint32_t cols, std::uint32_t rows)
{
    const float low = static_cast<float>(minimumOf<T>());
    const float span = static_cast<float>(maximumOf<T>()) - low;
    // A value depends only on its column, so it is computed once and written down all rows. With
    // cols = 0 the loop never runs and the division by cols is not reached.
    for (std::uint32_t c = 0; c < cols; ++c) {
        // The divisor is cols, not cols - 1, so the ramp stops one step before the maximum: four
        // columns of 8-bit unsigned alpha give 0, 63, 127 and 191.
        const float v = low + static_cast<float>(c) * span / static_cast<float>(cols);
        T value;
        if constexpr (std::is_floating_point_v<T>) {
            value = static_cast<T>(v);
        } else {
            // Single precision rounds a 32-bit maximum up (2147483647 becomes 2147483648).
            // Clamping in double, which holds 32-bit limits exactly, keeps the integer cast in
            // range.
            value = static_cast<T>(std::clamp(std::trunc(double(v)), double(minimumOf<T>()), double(maximumOf<T>())));
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            alpha[r * stride + c] = value;
        }
    }
}

// A sample equals its key; a NaN key (the usual no-data value of
// floating-point rasters) is matched by NaN samples, as in mosaic merging.
template <class T>
bool sameAsKey(T value, T key)
{
    if constexpr (std::is_floating_point_v<T>) {
        return value == key || (std::isnan(value) && std::isnan(key));
    } else {
        return value == key;
    }
}

// Alpha = minimum where every band lies in its key range, else maximum.
// With t = 0 a band matches its key exactly; with t > 0 the range is
// key +- t, cut at the type's ends.
template <class T>
NVStatus keyAlpha(const std::vector<void*>& planes, std::size_t stride, T* alpha, std::size_t alphaStride,
                  const NVIPixel& key, double tolerance, std::uint32_t cols, std::uint32_t rows)
{
    const std::size_t bands = planes.size();
    // The key is compared band for band with the planes, so it must have the source's band count,
    // without the added alpha.
    if (key.getNumBands() != bands) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const double lowest = double(minimumOf<T>());
    const double highest = double(maximumOf<T>());
    std::vector<double> low(bands);
    std::vector<double> high(bands);
    std::vector<T> exact(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        // Each key sample is copied out below as the same T, so a key with mixed band types is
        // refused.
        if (key.getSample(std::uint16_t(b)).getDataType() != key.getSample(0).getDataType()) {
            return NVI_DATA_TYPE_IMPEDANCE;
        }
        std::memcpy(&exact[b], key.getSample(std::uint16_t(b)).getValueAddr(), sizeof(T));
        const double k = double(exact[b]);
        // Comparing the distance to the type's end with the tolerance gives the cut range. An
        // 8-bit unsigned key of 250 with tolerance 10 accepts 240 to 255, and a key of 1 with
        // tolerance 3 accepts 0 to 4. The caller passes a tolerance above 0 only for integer
        // types, so the 0 to 1 limits of floating-point types never narrow a match.
        low[b] = k - lowest < tolerance ? lowest : k - tolerance;
        high[b] = highest - k < tolerance ? highest : k + tolerance;
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            // The band loop stops at the first band that differs, so one mismatch is enough to
            // make the pixel opaque.
            bool match = true;
            for (std::size_t b = 0; b < bands && match; ++b) {
                const T v = static_cast<const T*>(planes[b])[r * stride + c];
                // The exact comparison stays in T, which lets a NaN key match; a range test would
                // reject every NaN sample.
                match = tolerance > 0 ? (double(v) >= low[b] && double(v) <= high[b]) : sameAsKey(v, exact[b]);
            }
            alpha[r * alphaStride + c] = match ? minimumOf<T>() : maximumOf<T>();
        }
    }
    return NV_SUCCESS;
}

} // namespace

NVIAddAlphaFilter* NVIAddAlphaFilter::create() { return new (std::nothrow) NVIAddAlphaFilter(); }

NVIAddAlphaFilter::NVIAddAlphaFilter() = default;

// Gives back the reference that setMaskSource took. The destructor is defined here because the
// header only declares EdgeAwareBorderState, and border_ needs the full type to destroy it.
NVIAddAlphaFilter::~NVIAddAlphaFilter()
{
    if (maskSource_) {
        maskSource_->release();
    }
}

bool NVIAddAlphaFilter::sourceHasAlpha() const
{
    const NVIImageStage* previous = getPreviousStage();
    return previous && previous->getPixelProps().hasAlpha();
}

NVStatus NVIAddAlphaFilter::initialize(NVIImageStage* source)
{
    if (!source) {
        return NV_NULL_POINTER;
    }
    // The source is attached first, since setAlphaMode at the end looks up its key pixels through
    // getPreviousStage.
    if (const NVStatus status = init(source)) {
        return status;
    }
    const auto props = makePixelWithAlpha(source->getPixelProps());
    const auto minimum = makePixelWithAlpha(source->getMinDynamicRange());
    const auto maximum = makePixelWithAlpha(source->getMaxDynamicRange());
    if (!props || !minimum || !maximum) {
        return NV_OUT_OF_MEMORY;
    }
    try {
        if (const NVStatus status = setPixelProps(*props)) {
            return status;
        }
        // Only a band added here gets the type's full range; alpha that the source already had
        // keeps its own range. The added band is the last one, hence the - 1 and the guard against
        // a pixel without bands.
        if (!source->getPixelProps().hasAlpha() && minimum->getNumBands() > 0 && maximum->getNumBands() > 0) {
            minimum->getSample(std::uint16_t(minimum->getNumBands() - 1)).setValueToTypeMin();
            maximum->getSample(std::uint16_t(maximum->getNumBands() - 1)).setValueToTypeMax();
        }
        if (const NVStatus status = storeDynamicRange(*minimum, *maximum)) {
            return status;
        }
        // The added alpha of the background and no-data pixels is 0.
        if (const NVIPixel* background = source->getBackgroundPixel()) {
            const auto withAlpha = makePixelWithAlpha(*background);
            if (!withAlpha) {
                return NV_OUT_OF_MEMORY;
            }
            if (const NVStatus status = storeBackgroundPixel(withAlpha.get())) {
                return status;
            }
        }
        if (const NVIPixel* noData = source->getNoDataPixel()) {
            const auto withAlpha = makePixelWithAlpha(*noData);
            if (!withAlpha) {
                return NV_OUT_OF_MEMORY;
            }
            if (const NVStatus status = storeNoDataPixel(withAlpha.get())) {
                return status;
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // The mask source is in place before a caller can choose mode 5 or 6, which fall back to 1
    // without one.
    setMaskSource(source->getMaskSource());
    return setAlphaMode(1);
}

// The mode is not looked at again here. A mode 5 that fell back to 1 stays 1 until setAlphaMode is
// called once more, and clearing the mask under mode 5 or 6 makes the next computed strip fail.
NVStatus NVIAddAlphaFilter::setMaskSource(NVIMaskSource* maskSource)
{
    if (maskSource == maskSource_) {
        return NV_SUCCESS;
    }
    // The new source is retained before the old one is released, so it survives even if the old
    // one held the last reference to it.
    if (maskSource) {
        maskSource->retain();
    }
    if (maskSource_) {
        maskSource_->release();
    }
    maskSource_ = maskSource;
    return NV_SUCCESS;
}

NVStatus NVIAddAlphaFilter::setTolerance(double tolerance)
{
    // Stored as given and read at each strip, so a change needs no new call to setAlphaMode.
    // decodeKeyStrip drops the fraction and raises negatives to 0 for modes 9 and 10; modes 7 and
    // 8 pass it on unchanged.
    tolerance_ = tolerance;
    return NV_SUCCESS;
}

NVStatus NVIAddAlphaFilter::setAlphaMode(std::int32_t mode)
{
    // The old key is dropped first, so after a failure keyPixel_ is empty and decodeStrip refuses
    // to compute alpha with a stale one.
    keyPixel_.reset();
    edgeAware_ = false;
    mode_ = mode;
    const NVIImageStage* source = getPreviousStage();
    try {
        // key stays null both for modes that need no key and for key modes that fell back. Mode 9
        // without a no-data pixel therefore becomes mode 1 and gets an opaque fill pixel below.
        const NVIPixel* key = nullptr;
        if (mode == 5 || mode == 6) {
            if (!maskSource_) {
                mode_ = 1;
            }
        } else if (mode == 3 || mode == 7 || mode == 9) {
            key = source ? source->getNoDataPixel() : nullptr;
            if (!key) {
                mode_ = 1;
            }
        } else if (mode == 4 || mode == 8 || mode == 10) {
            key = source ? source->getBackgroundPixel() : nullptr;
            if (!key) {
                mode_ = 1;
            }
        } else if (mode != 1 && mode != 2 && mode != 11) {
            return NV_FAILURE;
        }
        // A key copies the source's pixel and so has no alpha band, as keyAlpha's band count check
        // requires. A fill pixel is built from this filter's own properties, which include the
        // alpha band.
        if (key) {
            keyPixel_.reset(new (std::nothrow) NVIPixel(*key));
            edgeAware_ = isEdgeAwareMode(mode_);
        } else {
            keyPixel_.reset(new (std::nothrow) NVIPixel(getPixelProps()));
            if (keyPixel_) {
                // Modes 1, 5 and 6 all need the opaque value. Mode 11 does not use the pixel's
                // values, but decodeStrip still requires the pixel to exist.
                if (mode_ == 2) {
                    keyPixel_->setSampleValuesToMin();
                } else {
                    keyPixel_->setSampleValuesToMax();
                }
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return keyPixel_ ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

NVIModificationFlags NVIAddAlphaFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    if (sourceHasAlpha()) {
        return flags;
    }
    // mode_ is the mode after any fallback, so a mode 3 that found no no-data pixel reports opaque
    // alpha. An interpreted alpha reported upstream takes precedence, and mode 11 changes no flag.
    if (mode_ == 1) {
        if (!(flags & NVI_MOD_INTERPRETED_ALPHA)) {
            flags |= NVI_MOD_OPAQUE_ALPHA;
        }
    } else if (mode_ >= 2 && mode_ <= 10) {
        flags = (flags & ~NVI_MOD_OPAQUE_ALPHA) | NVI_MOD_INTERPRETED_ALPHA;
    }
    return flags;
}

NVStatus NVIAddAlphaFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    NVIImageStage* previous = getPreviousStage();
    // Cleared before anything can fail, so decodeEnd after a failed begin does not end a read that
    // was never opened.
    sourceReading_ = false;
    // Sample indices count from 0, so a source with bands 0, 1 and 2 gives the added alpha index
    // 3.
    const std::uint16_t alphaIndex = previous->getPixelProps().getNumBands();
    bool alphaRequested = false;
    for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
        alphaRequested = alphaRequested || pixelProps.getSample(b).getIndex() == alphaIndex;
    }
    passThrough_ = sourceHasAlpha() || !alphaRequested;
    NVStatus status = NV_SUCCESS;
    if (passThrough_) {
        status = previous->readBegin(pixelProps, scene);
        sourceReading_ = status == NV_SUCCESS;
        return status;
    }
    // A match needs every source band, so all are requested even when the caller wants only some;
    // decodeKeyStrip keeps the extra ones in scratch memory.
    if (isKeyMode(mode_)) {
        status = previous->readBegin(previous->getPixelProps(), scene);
        sourceReading_ = status == NV_SUCCESS;
        return status;
    }
    if (isEdgeAwareMode(mode_)) {
        // A new border state for each read keeps anything held from an earlier scene out of this
        // one.
        border_.reset(new (std::nothrow) EdgeAwareBorderState);
        if (!border_) {
            return NV_OUT_OF_MEMORY;
        }
        status = beginEdgeAwareRead(*border_, *previous, scene, getStripHeight(), sourceReading_);
        return status;
    }
    // The colour bands asked for, without the alpha band.
    try {
        std::vector<std::uint16_t> positions;
        for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
            // Positions count within the request, not within the source. For a request of bands 2,
            // 3, 0 on a three-band source, band 3 is the alpha and positions becomes 0, 2.
            if (pixelProps.getSample(b).getIndex() != alphaIndex) {
                positions.push_back(b);
            }
        }
        // sourceReading_ stays false, so decodeEnd leaves the source alone. decodeConstantStrip
        // likewise skips readStrip when the buffer has no colour band.
        if (positions.empty()) {
            // Only the alpha band: nothing to read.
            return NV_SUCCESS;
        }
        const NVIPixel colors(pixelProps, positions.data(), static_cast<std::uint16_t>(positions.size()));
        status = previous->readBegin(colors, scene);
    } catch (...) {
        return statusFromException();
    }
    sourceReading_ = status == NV_SUCCESS;
    return status;
}

NVStatus NVIAddAlphaFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    // Tested before keyPixel_, so a read that needs no computed alpha works even when setAlphaMode
    // has failed.
    if (passThrough_) {
        return getPreviousStage()->readStrip(buffer, stripScene);
    }
    if (!keyPixel_) {
        return NV_FAILURE;
    }
    try {
        if (isKeyMode(mode_) || isEdgeAwareMode(mode_)) {
            return decodeKeyStrip(buffer, stripScene);
        }
        return decodeConstantStrip(buffer, stripScene);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus NVIAddAlphaFilter::decodeConstantStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    const std::uint16_t alphaIndex = previous->getPixelProps().getNumBands();
    // The caller may place the alpha band anywhere in its buffer, so it is looked up by sample
    // index instead of being taken as the last band.
    const std::int32_t alphaBand = buffer.getBandOfSampleIndex(alphaIndex);
    if (alphaBand < 0) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    // A negative strip size counts as 0, and the result is capped at the buffer: a strip of 100
    // columns into a buffer of 80 handles 80.
    const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0)),
                                              buffer.getNumCols());
    const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)),
                                              buffer.getNumRows());
    const bool masked = mode_ == 5 || mode_ == 6;
    NVIRunMask mask;
    if (masked) {
        if (!maskSource_) {
            return NV_FAILURE;
        }
        if (const NVStatus status = maskSource_->getSceneMask(stripScene, mask)) {
            return status;
        }
    }
    // The colour bands: a view sharing the caller's memory.
    std::vector<std::uint16_t> positions;
    std::vector<void*> data;
    for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
        if (std::int32_t(b) != alphaBand) {
            positions.push_back(b);
            data.push_back(buffer.getBandData(b));
        }
    }
    if (!positions.empty()) {
        const NVIPixel colorProps(buffer.getPixelProps(), positions.data(), std::uint16_t(positions.size()));
        // The view takes the caller's full row length as its stride, so each row lands in the
        // right place even when the strip is narrower than the buffer.
        NVISceneBuffer colors(colorProps, cols, rows, data.data(), buffer.getTotalNumCols());
        // Mode 6 cannot read straight into the caller's memory, because colours outside the mask
        // must not remain there. The strip goes to a separate buffer, the view is filled with
        // no-data (or zero without such a pixel), and then only the masked pixels are copied over
        // it.
        if (mode_ == 6) {
            NVISceneBuffer read(colorProps, cols, rows);
            if (const NVStatus status = previous->readStrip(read, stripScene)) {
                return status;
            }
            if (const NVIPixel* noData = previous->getNoDataPixel()) {
                if (const NVStatus status = colors.fill(*noData)) {
                    return status;
                }
            } else {
                colors.zeroData();
            }
            if (const NVStatus status = colors.importDataMasked(&mask, read, false, 1.0f)) {
                return status;
            }
        } else if (const NVStatus status = previous->readStrip(colors, stripScene)) {
            return status;
        }
    }

    const auto band = static_cast<std::uint16_t>(alphaBand);
    // Limiting the fill to the strip's area leaves the rest of a larger buffer untouched.
    NVISceneBuffer alpha(buffer, 0, 0, cols, rows);
    switch (mode_) {
    case 1:
    case 2:
        return alpha.fillBand(*keyPixel_, band);
    case 5:
    case 6: {
        // keyPixel_ holds the opaque value in these modes. The band is first made transparent
        // everywhere and then opaque where the mask is set; the reverse order would erase the
        // mask.
        NVIPixel transparent(*keyPixel_);
        transparent.setSampleValuesToMin();
        if (const NVStatus status = alpha.fillBand(transparent, band)) {
            return status;
        }
        return alpha.fillBandMasked(mask, *keyPixel_, band);
    }
    case 11: {
        const NVIDataType type = buffer.getPixelProps().getSample(band).getDataType();
        const bool known = withSampleType(type, [&](auto sample) {
            using T = decltype(sample);
            writeRamp<T>(static_cast<T*>(buffer.getBandData(band)), buffer.getTotalNumCols(), cols, rows);
        });
        return known ? NV_SUCCESS : kUnsupportedDataType;
    }
    default:
        return NV_FAILURE;
    }
}

NVStatus NVIAddAlphaFilter::decodeKeyStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    const NVIPixel& sourceProps = previous->getPixelProps();
    const std::uint16_t sourceBands = sourceProps.getNumBands();
    const std::int32_t alphaBand = buffer.getBandOfSampleIndex(sourceBands);
    if (alphaBand < 0) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0)),
                                              buffer.getNumCols());
    const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)),
                                              buffer.getNumRows());
    const NVIDataType type = sourceProps.getDataType();
    const std::size_t stride = buffer.getTotalNumCols();
    const std::uint32_t sampleBytes = getDataTypeNumBytes(type);
    if (sampleBytes == 0) {
        return kUnsupportedDataType;
    }
    // Source bands the caller carries are read straight into its bands; the
    // others into scratch bands of the same layout.
    std::vector<void*> planes(sourceBands, nullptr);
    // Counts the bands that need scratch space. If the caller wants only band 1 and the alpha of a
    // three-band source, band 1 goes to its buffer and bands 0 and 2 take scratch slots 0 and 1.
    std::uint16_t scratchBands = 0;
    for (std::uint16_t s = 0; s < sourceBands; ++s) {
        const std::int32_t band = buffer.getBandOfSampleIndex(s);
        // The source writes its own type, so a caller's band of another type cannot receive the
        // data directly.
        if (band >= 0 && band != alphaBand &&
            buffer.getPixelProps().getSample(std::uint16_t(band)).getDataType() == type) {
            planes[s] = buffer.getBandData(std::uint16_t(band));
        } else {
            ++scratchBands;
        }
    }
    // Scratch planes share the caller's stride, so a single row step serves all planes. With a
    // stride of 100, 10 rows and 2-byte samples, each takes 2000 bytes.
    const std::size_t bandBytes = stride * rows * sampleBytes;
    std::unique_ptr<unsigned char[]> scratch;
    if (scratchBands > 0) {
        scratch.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(bandBytes * scratchBands, 1)]);
        if (!scratch) {
            return NV_OUT_OF_MEMORY;
        }
        std::size_t next = 0;
        // A pointer that is still null marks a band the caller does not supply.
        for (void*& plane : planes) {
            if (!plane) {
                plane = scratch.get() + bandBytes * next++;
            }
        }
    }
    NVISceneBuffer source(sourceProps, cols, rows, planes.data(), static_cast<std::uint32_t>(stride));
    if (edgeAware_) {
        // border_ is created by decodeBegin, so it is missing if no read has been begun in mode 7
        // or 8.
        if (!border_) {
            return NV_BAD_CONTEXT;
        }
        if (const NVStatus status = fetchEdgeAwareStrip(*border_, *previous, stripScene)) {
            return status;
        }
        const std::uint32_t margin = EdgeAwareBorderState::kMargin;
        // The border buffer carries kMargin extra pixels at the top and left, which the view
        // skips. The colours are copied from this interior, while the detection gets the whole
        // border state.
        NVISceneBuffer interior(*border_->buffer, margin, margin, cols, rows);
        for (std::uint16_t s = 0; s < sourceBands; ++s) {
            if (const NVStatus status = source.copyBand(s, interior, s)) {
                return status;
            }
        }
        return detectEdgeAwareAlpha(*border_, stripScene, *keyPixel_, tolerance_,
                                    buffer.getBandData(std::uint16_t(alphaBand)), stride);
    }
    if (const NVStatus status = previous->readStrip(source, stripScene)) {
        return status;
    }
    double tolerance = 0.0;
    // Only integer types get a tolerance: 3.9 becomes 3 and -2 becomes 0, which means an exact
    // match. Floating-point sources match exactly even in modes 9 and 10.
    if ((mode_ == 9 || mode_ == 10) && isIntegerDataType(type)) {
        tolerance = std::max(std::trunc(tolerance_), 0.0);
    }
    // keyAlpha writes the alpha as the source's type T, so a band of another type would be filled
    // with samples of the wrong size or format.
    if (buffer.getPixelProps().getSample(std::uint16_t(alphaBand)).getDataType() != type) {
        return NVI_DATA_TYPE_IMPEDANCE;
    }
    // This value remains if withSampleType does not know the type and so never runs the function.
    NVStatus status = kUnsupportedDataType;
    withSampleType(type, [&](auto sample) {
        using T = decltype(sample);
        status = keyAlpha<T>(planes, stride, static_cast<T*>(buffer.getBandData(std::uint16_t(alphaBand))), stride,
                             *keyPixel_, tolerance, cols, rows);
    });
    return status;
}

NVStatus NVIAddAlphaFilter::decodeEnd()
{
    if (!sourceReading_) {
        return NV_SUCCESS;
    }
    // The flag is cleared before the call, so a second decodeEnd does nothing even if readEnd
    // fails.
    sourceReading_ = false;
    return getPreviousStage()->readEnd();
}

NVStatus pushAddAlphaFilter(NVIImageStage*& head, const NVIPixel& requestedPixel, std::int32_t mode)
{
    if (!head) {
        return NV_NULL_POINTER;
    }
    if (!requestedPixel.hasAlpha() || head->getPixelProps().hasAlpha()) {
        return NV_SUCCESS;
    }
    NVIAddAlphaFilter* filter = NVIAddAlphaFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    NVStatus status = filter->initialize(head);
    // initialize leaves the filter in mode 1; the requested mode can be set only now that the
    // source is attached to supply its key pixels or mask.
    if (status == NV_SUCCESS) {
        status = filter->setAlphaMode(mode);
    }
    if (status != NV_SUCCESS) {
        filter->release();
        return status;
    }
    // The filter holds its own reference on the old head.
    head->release();
    head = filter;
    return NV_SUCCESS;
}

} // namespace Norvane
