/*
 * Draws one image over another while the other is being read, after fitting the first to the
 * second. initialize() wraps the watermark in filters one by one (alpha, bands or colour space,
 * data type, magnifications), finds its corner with placement() and hands the pipeline to an
 * embedded image that spans the source's full size. A read then runs decodeBegin(), decodeStrip()
 * per strip and decodeEnd(). Two flags record which of the two reads is open, so that decodeEnd()
 * closes just those.
 */
#include "geometry/NVIWatermarkFilter.h"

#include <algorithm>
#include <new>
#include <vector>

#include "filters/NVIAddAlphaFilter.h"
#include "filters/NVIBandSelectFilter.h"
#include "filters/NVIColorTransformer.h"
#include "filters/NVIDynamicRangeFilter.h"
#include "pipeline/NVIEmbeddedImage.h"
#include "geometry/NVIMultiResFilter.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

// Returned by placement() for a position outside 1..9.
constexpr NVStatus kInvalidArgument = 50203;

// Holds one counted reference on the head of the watermark's pipeline.
struct LocalHead {
    NVIImageStage* stage = nullptr;
    // Runs on each return from initialize(), so a step that fails leaves no reference behind.
    ~LocalHead()
    {
        if (stage) {
            stage->release();
        }
    }
    // Makes the filter (which holds its own reference on the old head) the head.
    void replaceWith(NVIImageStage* filter)
    {
        // The filter must already be initialized on the old head, as this may drop the last other
        // reference to it.
        stage->release();
        stage = filter;
    }
};

// The watermark's range mapped onto the source's range and data type, band
// by band (colour band i onto the source's colour band i, or its last one);
// an alpha band spans its whole type.
NVStatus stackDynamicRange(LocalHead& head, const NVIImageStage& source)
{
    NVIDynamicRangeFilter* filter = NVIDynamicRangeFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    NVStatus status = NV_SUCCESS;
    try {
        const NVIPixel& mark = head.stage->getPixelProps();
        const NVIDataType type = source.getDataType();
        NVIPixel outMin(mark.getColorSpace(), mark.getNumBands(), type);
        NVIPixel outMax(mark.getColorSpace(), mark.getNumBands(), type);
        // Both start at the full span of the type, which an alpha band keeps because the loop
        // below stops before it.
        outMin.setSampleValuesToMin();
        outMax.setSampleValuesToMax();
        const NVIPixel& sourceMin = source.getMinDynamicRange();
        const NVIPixel& sourceMax = source.getMaxDynamicRange();
        const std::uint16_t sourceColors = source.getPixelProps().getNumBandsWithoutAlpha();
        // Without a colour band in the source, sourceColors - 1 would wrap to 65535, hence the
        // second test. A three-band watermark over a two-band source takes its ranges from source
        // bands 0, 1 and 1.
        for (std::uint16_t b = 0; b < mark.getNumBandsWithoutAlpha() && sourceColors > 0; ++b) {
            const std::uint16_t from = std::min<std::uint16_t>(b, std::uint16_t(sourceColors - 1));
            if (from < sourceMin.getNumBands() && from < sourceMax.getNumBands()) {
                outMin.getSample(b).setValueFromDouble(sourceMin.getSample(from).getValueAsDouble());
                outMax.getSample(b).setValueFromDouble(sourceMax.getSample(from).getValueAsDouble());
            }
        }
        status = filter->initialize(head.stage, &head.stage->getMinDynamicRange(), &head.stage->getMaxDynamicRange(),
                                    &outMin, &outMax);
    } catch (const NVUtilException& e) {
        status = e.status;
    }
    if (status != NV_SUCCESS) {
        filter->release();
        return status;
    }
    head.replaceWith(filter);
    return NV_SUCCESS;
}

// The watermark is read at the magnification of each read of the image: a
// watermark that offers fewer magnifications (a small image has few levels)
// is resampled to every magnification the image offers.
NVStatus widenMagnifications(LocalHead& head, const NVIImageStage& source)
{
    const double low = source.getMinMagnification();
    const double high = source.getMaxMagnification();
    const bool anyMagnification = source.hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION);
    // Nothing is added when the watermark already covers low..high and, for a source readable at
    // any magnification, can be read at any too. A watermark offering 0.25 to 1 under a source
    // offering 0.015625 to 1 fails the first test and gets the filter.
    if (head.stage->getMinMagnification() <= low && head.stage->getMaxMagnification() >= high &&
        (!anyMagnification || head.stage->hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION))) {
        return NV_SUCCESS;
    }
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    const NVStatus status =
        filter->initialize(head.stage, 1.0, std::min(low, head.stage->getMinMagnification()),
                           std::max(high, head.stage->getMaxMagnification()));
    if (status != NV_SUCCESS) {
        filter->release();
        return status;
    }
    // Bilinear where the data type has the kernel; nearest neighbour otherwise.
    filter->setResampleMethod(2);
    head.replaceWith(filter);
    return NV_SUCCESS;
}

} // namespace

NVIWatermarkFilter* NVIWatermarkFilter::create() { return new (std::nothrow) NVIWatermarkFilter(); }

NVIWatermarkFilter::NVIWatermarkFilter() = default;

NVIWatermarkFilter::~NVIWatermarkFilter()
{
    if (embedded_) {
        embedded_->release();
    }
}

// Works in 64 bits, since the differences can leave the 32-bit range. For a 1000 wide image, a 200
// wide mark and a margin of 10, left is 10, centre (1000 - 200) / 2 = 400 and right 1000 - 200 -
// 10 = 790. The centred values ignore the margin. A mark larger than the image gives negative
// values: 300 over 100 is centred at -100.
NVStatus NVIWatermarkFilter::placement(std::int32_t position, std::int32_t margin, std::int32_t width,
                                       std::int32_t height, std::int32_t markWidth, std::int32_t markHeight,
                                       std::int32_t& column, std::int32_t& row)
{
    const std::int64_t left = margin;
    const std::int64_t centre = (std::int64_t(width) - markWidth) / 2;
    const std::int64_t right = std::int64_t(width) - markWidth - margin;
    const std::int64_t top = margin;
    const std::int64_t middle = (std::int64_t(height) - markHeight) / 2;
    const std::int64_t bottom = std::int64_t(height) - markHeight - margin;
    std::int64_t x = 0;
    std::int64_t y = 0;
    switch (position) {
    case 1: x = left, y = top; break;
    case 2: x = centre, y = top; break;
    case 3: x = right, y = top; break;
    case 4: x = left, y = bottom; break;
    case 5: x = centre, y = bottom; break;
    case 6: x = right, y = bottom; break;
    case 7: x = left, y = middle; break;
    case 8: x = centre, y = middle; break;
    case 9: x = right, y = middle; break;
    default: return kInvalidArgument;
    }
    // Results out of range stop at the ends of int32 instead of wrapping to a place inside the
    // image.
    column = static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX));
    row = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX));
    return NV_SUCCESS;
}

NVStatus NVIWatermarkFilter::initialize(NVIImageStage* source, NVIImageStage* watermark, std::int32_t position,
                                        std::int32_t margin)
{
    return initialize(source, watermark, 1.0f, position, margin);
}

NVStatus NVIWatermarkFilter::initialize(NVIImageStage* source, NVIImageStage* watermark, float opacity,
                                        std::int32_t position, std::int32_t margin)
{
    if (!source || !watermark) {
        return NV_NULL_POINTER;
    }
    // The caller keeps its own reference on the watermark; the one taken here belongs to head and
    // moves along as filters are stacked.
    LocalHead head;
    watermark->retain();
    head.stage = watermark;
    const NVIPixel& props = source->getPixelProps();

    // An opaque alpha band when the source has one and the watermark not.
    if (const NVStatus status = pushAddAlphaFilter(head.stage, props, 1)) {
        return status;
    }
    // A source with bands beyond its colours is matched by band number, not by colour: a watermark
    // with one band is spread out, others stay as they are and must pass the compatibility check
    // below.
    if (props.hasNonColorBands()) {
        const NVIPixel& mark = head.stage->getPixelProps();
        if (mark.getNumBandsWithoutAlpha() == 1) {
            // A one-band watermark goes into every band of the source.
            std::vector<std::uint16_t> bandMap;
            try {
                bandMap.assign(props.getNumBands(), 0);
            } catch (const std::bad_alloc&) {
                return NV_OUT_OF_MEMORY;
            }
            // Entries name watermark bands. A grey mark with alpha (bands 0 and 1) on a source of
            // four bands plus alpha gives 0, 0, 0, 0, 1: alpha comes from the mark's last band and
            // not from its grey.
            if (mark.hasAlpha() && props.hasAlpha() && !bandMap.empty()) {
                bandMap.back() = std::uint16_t(mark.getNumBands() - 1);
            }
            NVIBandSelectFilter* select = NVIBandSelectFilter::create();
            if (!select) {
                return NV_OUT_OF_MEMORY;
            }
            if (const NVStatus status = select->initialize(head.stage, bandMap.data(), props.getNumBands(),
                                                           props.getColorSpace())) {
                select->release();
                return status;
            }
            head.replaceWith(select);
        }
    } else if (const NVStatus status = pushColorTransformer(head.stage, props.getColorSpace())) {
        return status;
    }
    // Comes after the band step, because the ranges are paired with the final bands. Equal data
    // types skip it, and the watermark's values then pass without being mapped to the source's
    // range.
    if (head.stage->getDataType() != source->getDataType()) {
        if (const NVStatus status = stackDynamicRange(head, *source)) {
            return status;
        }
    }
    if (const NVStatus status = widenMagnifications(head, *source)) {
        return status;
    }
    // The source is attached only once the watermark's pipeline stands, so a failure in the steps
    // above happens before this filter's own source is changed.
    if (const NVStatus status = init(source)) {
        return status;
    }
    if (const NVStatus status = props.checkCompatibleIgnoringAlpha(head.stage->getPixelProps())) {
        return status;
    }
    const auto width = static_cast<std::int32_t>(std::min<std::uint32_t>(source->getWidth(), INT32_MAX));
    const auto height = static_cast<std::int32_t>(std::min<std::uint32_t>(source->getHeight(), INT32_MAX));
    const auto markWidth = static_cast<std::int32_t>(std::min<std::uint32_t>(head.stage->getWidth(), INT32_MAX));
    const auto markHeight = static_cast<std::int32_t>(std::min<std::uint32_t>(head.stage->getHeight(), INT32_MAX));
    std::int32_t column = 0;
    std::int32_t row = 0;
    if (const NVStatus status = placement(position, margin, width, height, markWidth, markHeight, column, row)) {
        return status;
    }
    if (embedded_) {
        embedded_->release();
    }
    embedded_ = NVIEmbeddedImage::create();
    if (!embedded_) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = embedded_->initialize(head.stage, std::uint32_t(width), std::uint32_t(height),
                                                      double(column), double(row), nullptr, nullptr, 0)) {
        return status;
    }
    if (const NVStatus status = embedded_->setOpacity(opacity)) {
        return status;
    }
    // The strip already holds the source's pixels when the embedded image is read into it, so no
    // background may be painted around the watermark.
    return embedded_->setFillBackground(false);
}

NVIModificationFlags NVIWatermarkFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    return (previous ? previous->getModifications(scene) : 0) | NVI_MOD_WATERMARKED;
}

NVStatus NVIWatermarkFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // Cleared first, so that decodeEnd() after a failed begin does not end a read that was not
    // opened.
    sourceReading_ = false;
    embeddedReading_ = false;
    if (!embedded_) {
        return NV_BAD_CONTEXT;
    }
    NVIImageStage* previous = getPreviousStage();
    if (const NVStatus status = previous->readBegin(pixelProps, scene)) {
        return status;
    }
    sourceReading_ = true;
    // The embedded image is read in the same strips as this filter, so it gets the strip height
    // before its read begins.
    NVStatus status = embedded_->setStripHeight(getStripHeight());
    if (status == NV_SUCCESS) {
        status = embedded_->readBegin(pixelProps, scene);
    }
    if (status != NV_SUCCESS) {
        // Nothing ends a read whose begin failed: end the source's here.
        previous->readEnd();
        sourceReading_ = false;
        return status;
    }
    embeddedReading_ = true;
    return NV_SUCCESS;
}

NVStatus NVIWatermarkFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!sourceReading_ || !embeddedReading_) {
        return NV_BAD_CONTEXT;
    }
    // The order matters: a watermark drawn first would be overwritten by the source's strip.
    if (const NVStatus status = getPreviousStage()->readStrip(buffer, stripScene)) {
        return status;
    }
    return embedded_->readStrip(buffer, stripScene);
}

NVStatus NVIWatermarkFilter::decodeEnd()
{
    NVStatus status = NV_SUCCESS;
    // Both reads are ended even when the first end fails, and the first failure is the one
    // returned. Each flag is cleared with its read, so a second call ends nothing twice.
    if (sourceReading_) {
        status = getPreviousStage()->readEnd();
        sourceReading_ = false;
    }
    if (embeddedReading_) {
        const NVStatus embeddedStatus = embedded_->readEnd();
        embeddedReading_ = false;
        if (status == NV_SUCCESS) {
            status = embeddedStatus;
        }
    }
    return status;
}

} // namespace Norvane
