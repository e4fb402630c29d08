/*
 * Drops a source's alpha band and uses it as a mask: where alpha lies below a threshold, the
 * colour bands receive the no-data value, or zero if there is none. initialize picks the threshold
 * and presents the source's pixels without their last band. decodeBegin builds
 * sourceRequestPixel_, the requested bands followed by alpha, and decodeStrip depends on that
 * layout, so it must come after a successful decodeBegin. Each strip is read into a temporary
 * buffer, its alpha becomes a byte mask, and the colour bands are copied through it. A source
 * without alpha passes straight through.
 */
#include "filters/NVIAlphaMaskFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "filters/SampleTypeDispatch.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;

// The alpha value below which a pixel is masked: the middle of the type's
// range, and 1 when the bands have no common type.
double thresholdFor(NVIDataType type)
{
    switch (type) {
    case NVI_UINT8:
        return 127.5;
    case NVI_UINT16:
        return 32767.5;
    case NVI_UINT32:
        return 2147483647.5;
    case NVI_SINT8:
    case NVI_SINT16:
    case NVI_SINT32:
        return 0.0;
    case NVI_FLOAT32:
    case NVI_FLOAT64:
        return 0.5;
    default:
        return 1.0;
    }
}

// The threshold in the alpha band's own type: integer thresholds are
// truncated toward zero (127, not 127.5), so the comparison stays in the
// type's own (unsigned where it is unsigned) arithmetic.
template <typename T>
T thresholdAs(double threshold)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(threshold);
    } else {
        const double t = std::trunc(threshold);
        const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
        const double hi = static_cast<double>(std::numeric_limits<T>::max());
        // The clamp keeps the cast defined when the threshold lies outside T's range; 32767 for an
        // 8-bit unsigned alpha would become 255.
        return static_cast<T>(std::clamp(t, lo, hi));
    }
}

// Writes 1 for a masked pixel and 0 for a kept one. The test is strict, so with an 8-bit threshold
// of 127 an alpha of 126 is masked and 127 is kept. The alpha rows advance by stride, but the mask
// is packed without padding.
template <typename T>
void markMasked(const void* alpha, std::uint32_t stride, std::uint32_t cols, std::uint32_t rows, T threshold,
                std::uint8_t* mask)
{
    const T* row = static_cast<const T*>(alpha);
    for (std::uint32_t r = 0; r < rows; ++r, row += stride) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            *mask++ = row[c] < threshold ? 1 : 0;
        }
    }
}

// Reads the mask in the packed order markMasked wrote it, so both must be given the same cols and
// rows. Source and destination must both hold samples of type T.
template <typename T>
void applyMask(const void* source, std::uint32_t sourceStride, void* destination, std::uint32_t destinationStride,
               std::uint32_t cols, std::uint32_t rows, const std::uint8_t* mask, const void* fillValue)
{
    T fill;
    // The fill arrives as an untyped address, so its bytes are copied into a T instead of being
    // read through a cast pointer.
    std::memcpy(&fill, fillValue, sizeof fill);
    const T* s = static_cast<const T*>(source);
    T* d = static_cast<T*>(destination);
    for (std::uint32_t r = 0; r < rows; ++r, s += sourceStride, d += destinationStride) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            d[c] = *mask++ ? fill : s[c];
        }
    }
}

// The pixel's bands at the positions.
NVIPixel firstBands(const NVIPixel& pixel, const std::vector<std::uint16_t>& positions)
{
    return NVIPixel(pixel, positions.data(), static_cast<std::uint16_t>(positions.size()));
}

} // namespace

NVIAlphaMaskFilter* NVIAlphaMaskFilter::create() { return new (std::nothrow) NVIAlphaMaskFilter(); }

NVIAlphaMaskFilter::NVIAlphaMaskFilter() = default;

NVIAlphaMaskFilter::~NVIAlphaMaskFilter() = default;

NVStatus NVIAlphaMaskFilter::initialize(NVIImageStage* source, const NVIPixel* fillPixel)
{
    if (!source) {
        return NV_NULL_POINTER;
    }
    alphaThreshold_ = thresholdFor(source->getDataType());
    if (const NVStatus status = init(source)) {
        return status;
    }
    try {
        const NVIPixel& props = source->getPixelProps();
        hasAlpha_ = props.hasAlpha();
        const std::uint16_t bands = props.getNumBands();
        // Alpha is taken to be the last band. A four-band source with alpha keeps positions 0, 1
        // and 2; one without alpha keeps them all.
        const std::uint16_t kept = hasAlpha_ && bands > 0 ? static_cast<std::uint16_t>(bands - 1) : bands;
        std::vector<std::uint16_t> positions(kept);
        for (std::uint16_t b = 0; b < kept; ++b) {
            positions[b] = b;
        }
        if (const NVStatus status = setPixelProps(firstBands(props, positions))) {
            return status;
        }
        // A given fill pixel replaces both the background and the no-data pixel. Storing it as
        // no-data is what makes it take effect, since fillValue looks there for the value of
        // masked pixels.
        if (fillPixel) {
            const NVIPixel fill = firstBands(*fillPixel, positions);
            if (const NVStatus status = storeBackgroundPixel(&fill)) {
                return status;
            }
            if (const NVStatus status = storeNoDataPixel(&fill)) {
                return status;
            }
        } else {
            if (const NVIPixel* background = source->getBackgroundPixel()) {
                const NVIPixel reduced = firstBands(*background, positions);
                if (const NVStatus status = storeBackgroundPixel(&reduced)) {
                    return status;
                }
            }
            if (const NVIPixel* noData = source->getNoDataPixel()) {
                const NVIPixel reduced = firstBands(*noData, positions);
                if (const NVStatus status = storeNoDataPixel(&reduced)) {
                    return status;
                }
            }
        }
        return storeDynamicRange(firstBands(source->getMinDynamicRange(), positions),
                                 firstBands(source->getMaxDynamicRange(), positions));
    } catch (...) {
        return statusFromException();
    }
}

NVIModificationFlags NVIAlphaMaskFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    // The output has no alpha band, but its pixels now depend on the source's alpha, so the stage
    // reports masking and withdraws any claim of opaque alpha.
    if (hasAlpha_) {
        flags = (flags & ~NVI_MOD_OPAQUE_ALPHA) | NVI_MOD_MASKED | NVI_MOD_INTERPRETED_ALPHA;
    }
    return flags;
}

NVStatus NVIAlphaMaskFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    NVIImageStage* previous = getPreviousStage();
    if (!hasAlpha_) {
        return previous->readBegin(pixelProps, scene);
    }
    // Cleared before the checks, so that after a refused request decodeStrip returns
    // NV_BAD_CONTEXT instead of using the previous read's layout.
    sourceRequestPixel_.reset();
    const NVIPixel& sourceProps = previous->getPixelProps();
    if (sourceProps.getNumBands() == 0) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const std::uint16_t alphaPosition = static_cast<std::uint16_t>(sourceProps.getNumBands() - 1);
    const std::uint16_t requested = pixelProps.getNumBands();
    // One entry more than requested leaves room for the alpha band, which also keeps the array
    // non-empty for a request without bands.
    std::unique_ptr<std::uint16_t[]> positions(new (std::nothrow) std::uint16_t[std::size_t(requested) + 1]);
    if (!positions) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint16_t b = 0; b < requested; ++b) {
        const std::uint16_t index = pixelProps.getSample(b).getIndex();
        // Only colour bands can be asked for: the alpha band is not ours.
        if (index >= alphaPosition) {
            return NVI_NUM_BANDS_IMPEDANCE;
        }
        // A sample index doubles as the band's position in the source pixel. A request for bands 2
        // and 0 of a four-band source gives positions 2, 0, 3, with alpha at the end.
        positions[b] = index;
    }
    positions[requested] = alphaPosition;
    try {
        sourceRequestPixel_.reset(new (std::nothrow)
                                      NVIPixel(sourceProps, positions.get(), static_cast<std::uint16_t>(requested + 1)));
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (!sourceRequestPixel_) {
        return NV_OUT_OF_MEMORY;
    }
    // decodeStrip derives the number of colour bands and the place of the alpha from this count,
    // so a pixel with fewer bands than asked for must not be kept.
    if (sourceRequestPixel_->getNumBands() != requested + 1) {
        sourceRequestPixel_.reset();
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    return previous->readBegin(*sourceRequestPixel_, scene);
}

NVStatus NVIAlphaMaskFilter::fillValue(const NVISample& outSample, NVISample& fill) const
{
    // Zero unless the filter has a no-data value for the band.
    const NVIPixel* noData = getNoDataPixel();
    // The index is the band's number in the source, not its place in the request, so a request for
    // band 2 alone still finds band 2's value. A band beyond the no-data pixel leaves fill as the
    // caller made it.
    const std::uint16_t index = outSample.getIndex();
    if (!noData || index >= noData->getNumBands()) {
        return NV_SUCCESS;
    }
    const NVISample& value = noData->getSample(index);
    // Equal types are copied raw, which avoids a round trip through double.
    if (value.getDataType() == fill.getDataType()) {
        fill.setValueRaw(value.getValueAddr());
        return NV_SUCCESS;
    }
    return fill.setValueFromDouble(value.getValueAsDouble());
}

NVStatus NVIAlphaMaskFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    if (!hasAlpha_) {
        return previous->readStrip(buffer, stripScene);
    }
    if (!sourceRequestPixel_ || sourceRequestPixel_->getNumBands() == 0) {
        return NV_BAD_CONTEXT;
    }
    const std::uint16_t colourBands = static_cast<std::uint16_t>(sourceRequestPixel_->getNumBands() - 1);
    // Band b of the caller's buffer is paired with band b of the request, so the counts must agree
    // exactly.
    if (buffer.getNumBands() != colourBands) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const auto cols = static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0));
    const auto rows = static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0));
    try {
        // The strip needs a buffer of its own because the caller's has no place for the alpha
        // band.
        NVISceneBuffer source(*sourceRequestPixel_, cols, rows);
        if (const NVStatus status = previous->readStrip(source, stripScene)) {
            return status;
        }
        // The source is read at the full strip size, but only the part that fits the caller's
        // buffer is masked and copied.
        const std::uint32_t doneCols = std::min(cols, buffer.getNumCols());
        const std::uint32_t doneRows = std::min(rows, buffer.getNumRows());
        // The extra byte keeps the allocation non-empty for an empty strip.
        std::unique_ptr<std::uint8_t[]> mask(new (std::nothrow) std::uint8_t[std::size_t(doneCols) * doneRows + 1]);
        if (!mask) {
            return NV_OUT_OF_MEMORY;
        }
        // The alpha is read in its own band's type, so a source whose alpha
        // type differs from its colour bands' is still read correctly.
        const NVIDataType alphaType = source.getPixelProps().getSample(colourBands).getDataType();
        const bool alphaKnown = withSampleType(alphaType, [&](auto sample) {
            using T = decltype(sample);
            markMasked<T>(source.getBandData(colourBands), source.getTotalNumCols(), doneCols, doneRows,
                          thresholdAs<T>(alphaThreshold_), mask.get());
        });
        if (!alphaKnown) {
            return kUnsupportedDataType;
        }
        for (std::uint16_t b = 0; b < colourBands; ++b) {
            const NVISample& outSample = buffer.getPixelProps().getSample(b);
            const NVIDataType type = source.getPixelProps().getSample(b).getDataType();
            // Samples are copied without conversion, so both sides must have the same type.
            if (outSample.getDataType() != type) {
                return kUnsupportedDataType;
            }
            NVISample fill(outSample.getIndex(), outSample.getColor(), type);
            // This call with an empty function only asks whether the type is supported. It comes
            // before the fill value is set, and it is why the result of the later call can be
            // ignored.
            if (!withSampleType(type, [](auto) {})) {
                return kUnsupportedDataType;
            }
            if (const NVStatus status = fillValue(outSample, fill)) {
                return status;
            }
            withSampleType(type, [&](auto sample) {
                using T = decltype(sample);
                // The same mask serves every colour band, so a pixel is replaced in all of them or
                // in none.
                applyMask<T>(source.getBandData(b), source.getTotalNumCols(), buffer.getBandData(b),
                             buffer.getTotalNumCols(), doneCols, doneRows, mask.get(), fill.getValueAddr());
            });
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NV_SUCCESS;
}

NVStatus pushAlphaMaskFilter(NVIImageStage*& head, const NVIPixel& requestedPixel, const NVIPixel* fillPixel)
{
    if (!head) {
        return NV_NULL_POINTER;
    }
    // The filter is needed only when the head has alpha that the request does not want. In the
    // other cases the head stays as it is and the call succeeds.
    if (requestedPixel.hasAlpha() || !head->getPixelProps().hasAlpha()) {
        return NV_SUCCESS;
    }
    NVIAlphaMaskFilter* filter = NVIAlphaMaskFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    // On failure only the new filter is released; head still points to the old stage, and the
    // caller keeps its reference.
    if (const NVStatus status = filter->initialize(head, fillPixel)) {
        filter->release();
        return status;
    }
    // The filter retained the head; the caller's reference passes to it.
    head->release();
    head = filter;
    return NV_SUCCESS;
}

} // namespace Norvane
