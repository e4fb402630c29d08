/*
 * Maps samples linearly, band by band, from a source range onto an output range while strips are
 * read. initialize settles the four bound pixels, then setUp derives the stage's pixel properties,
 * dynamic range, background and NoData with the same mapping the strips get. setUp also computes
 * flags_; when it is 0, decodeBegin and decodeStrip hand reads straight to the previous stage.
 * Otherwise decodeBegin prepares a request in the source's data type, decodeStrip reads into a
 * temporary buffer of that form and rescales it, and decodeEnd drops the request.
 */
#include "filters/NVIDynamicRangeFilter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "filters/DynamicRangeRescale.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;
constexpr NVStatus kInvalidDynamicRange = 50217;
// An absolute difference in sample units: bounds of 255 and 255.000001 count as equal, 255 and
// 255.1 do not.
constexpr double kTolerance = 1e-5;

bool isSupportedType(NVIDataType type)
{
    switch (type) {
    case NVI_UINT8:
    case NVI_SINT8:
    case NVI_UINT16:
    case NVI_SINT16:
    case NVI_FLOAT32:
    case NVI_FLOAT64:
        return true;
    default:
        return false;
    }
}

// Bounds are compared as doubles so that source and output bounds of different data types can be
// set against each other.
double valueOf(const NVIPixel& pixel, std::uint16_t band) { return pixel.getSample(band).getValueAsDouble(); }

} // namespace

NVIDynamicRangeFilter* NVIDynamicRangeFilter::create() { return new (std::nothrow) NVIDynamicRangeFilter(); }

NVIDynamicRangeFilter::NVIDynamicRangeFilter() = default;

NVIDynamicRangeFilter::~NVIDynamicRangeFilter() = default;

NVStatus NVIDynamicRangeFilter::initialize(NVIImageStage* source, const NVIPixel* sourceMin,
                                           const NVIPixel* sourceMax, const NVIPixel* outputMin,
                                           const NVIPixel* outputMax)
{
    if (!source || !outputMin || !outputMax) {
        return NV_NULL_POINTER;
    }
    // Has to come before setUp, which reaches the source through getPreviousStage().
    if (const NVStatus status = init(source)) {
        return status;
    }
    try {
        // Each source bound falls back on its own: a given minimum of 100 with a null maximum
        // pairs 100 with the source's own maximum.
        sourceMin_ = sourceMin ? *sourceMin : source->getMinDynamicRange();
        sourceMax_ = sourceMax ? *sourceMax : source->getMaxDynamicRange();
        outputMin_ = *outputMin;
        outputMax_ = *outputMax;
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (!isSupportedType(source->getDataType())) {
        return kUnsupportedDataType;
    }
    // Every band is looked up by position in all four pixels: a pixel with
    // fewer bands than the source would be read beyond its end.
    const std::uint16_t bands = source->getNumBands();
    if (sourceMin_.getNumBands() != bands || sourceMax_.getNumBands() != bands || outputMin_.getNumBands() != bands ||
        outputMax_.getNumBands() != bands) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    return setUp();
}

NVStatus NVIDynamicRangeFilter::setUp()
{
    for (std::uint16_t b = 0; b < outputMin_.getNumBands(); ++b) {
        // Written so that NaN bounds are refused too.
        if (!(valueOf(outputMin_, b) < valueOf(outputMax_, b))) {
            return kInvalidDynamicRange;
        }
    }
    for (std::uint16_t b = 0; b < sourceMin_.getNumBands(); ++b) {
        // A degenerate source range means the data type's whole range.
        if (!(valueOf(sourceMin_, b) < valueOf(sourceMax_, b))) {
            // Replaced for this band alone. UINT8 bounds of 7 and 7 become 0 and 255; a NaN bound
            // fails the comparison as well and ends up here.
            sourceMin_.getSample(b).setValueToTypeMin();
            sourceMax_.getSample(b).setValueToTypeMax();
        }
    }
    // The output minimum is the template for this stage's type and bands. It must be set before
    // the pixels below are built from getPixelProps().
    if (const NVStatus status = setPixelProps(outputMin_)) {
        return status;
    }
    NVIImageStage* previous = getPreviousStage();
    try {
        NVIPixel minimum(getPixelProps());
        NVIPixel maximum(getPixelProps());
        // The range the source reports need not equal the source bounds, so it is mapped like a
        // sample. With bounds 0 to 1000 going onto 0 to 255, a reported maximum of 500 lands
        // halfway up the output range, not at 255.
        if (const NVStatus status = mapPixel(previous->getMinDynamicRange(), minimum)) {
            return status;
        }
        if (const NVStatus status = mapPixel(previous->getMaxDynamicRange(), maximum)) {
            return status;
        }
        if (const NVStatus status = storeDynamicRange(minimum, maximum)) {
            return status;
        }
        if (const NVIPixel* background = previous->getBackgroundPixel()) {
            NVIPixel mapped(getPixelProps());
            if (const NVStatus status = mapPixel(*background, mapped)) {
                return status;
            }
            if (const NVStatus status = storeBackgroundPixel(&mapped)) {
                return status;
            }
        }
        // NoData goes through the samples' own mapping so that the reported value follows the
        // pixels that hold it.
        if (const NVIPixel* noData = previous->getNoDataPixel()) {
            NVIPixel mapped(getPixelProps());
            if (const NVStatus status = mapPixel(*noData, mapped)) {
                return status;
            }
            if (const NVStatus status = storeNoDataPixel(&mapped)) {
                return status;
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // Zero makes the decode methods bypass conversion. UINT8 0 to 255 onto the same type and
    // bounds leaves it zero; onto UINT16 0 to 65535 both flags are raised.
    flags_ = 0;
    for (std::uint16_t b = 0; b < getPixelProps().getNumBands(); ++b) {
        if (sourceMax_.getSample(b).getDataType() != outputMax_.getSample(b).getDataType()) {
            flags_ |= NVI_MOD_CHANGED_DATATYPE;
        }
        if (std::fabs(valueOf(sourceMax_, b) - valueOf(outputMax_, b)) > kTolerance ||
            std::fabs(valueOf(sourceMin_, b) - valueOf(outputMin_, b)) > kTolerance) {
            flags_ |= NVI_MOD_ALTERED_COLOR;
        }
    }
    return NV_SUCCESS;
}

// Strides count samples from one row to the next: decodeStrip passes the buffers' total column
// counts, mapPixel passes 1.
NVStatus NVIDynamicRangeFilter::rescaleBand(const void* in, NVIDataType inType, std::uint32_t inStride, void* out,
                                            const NVISample& outSample, std::uint32_t outStride, std::uint32_t cols,
                                            std::uint32_t rows) const
{
    // Each output band uses the bounds of the source band it shows, so a
    // strip of a subset of bands still maps each band by its own range.
    const std::uint16_t index = outSample.getIndex();
    // The index is the band's number in the image, not its place in the request: a strip of band 2
    // alone has it at position 0 but needs bounds 2. Testing one pixel is enough because
    // initialize made all four band counts equal.
    if (index >= sourceMin_.getNumBands()) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    return rescaleDynamicRangeBand(in, inType, inStride, out, outSample.getDataType(), outStride, cols, rows,
                                   valueOf(sourceMin_, index), valueOf(sourceMax_, index), valueOf(outputMin_, index),
                                   valueOf(outputMax_, index));
}

// Treats each sample as a band of one row and one column, so single pixels and strips share the
// same arithmetic. out must already carry the output type; surplus bands of in are ignored.
NVStatus NVIDynamicRangeFilter::mapPixel(const NVIPixel& in, NVIPixel& out) const
{
    if (in.getNumBands() < out.getNumBands()) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    for (std::uint16_t b = 0; b < out.getNumBands(); ++b) {
        const NVISample& inSample = in.getSample(b);
        NVISample& outSample = out.getSample(b);
        if (const NVStatus status = rescaleBand(inSample.getValueAddr(), inSample.getDataType(), 1,
                                                outSample.getValueAddr(), outSample, 1, 1, 1)) {
            return status;
        }
    }
    return NV_SUCCESS;
}

NVIModificationFlags NVIDynamicRangeFilter::getModifications(const NVIScene& scene) const
{
    // Before initialize there may be no previous stage, and then just this filter's own flags
    // count.
    const NVIImageStage* previous = getPreviousStage();
    return (previous ? previous->getModifications(scene) : 0) | flags_;
}

NVStatus NVIDynamicRangeFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    NVIImageStage* previous = getPreviousStage();
    if (flags_ == 0) {
        return previous->readBegin(pixelProps, scene);
    }
    // The source is asked for the same bands in its own data type.
    requestedSourceProps_.reset();
    // Keeping the requested indices lets decodeStrip pair source and destination bands by
    // position. A failure here or in building the pixel leaves requestedSourceProps_ null, which
    // decodeStrip answers with NV_BAD_CONTEXT.
    if (const NVStatus status = pixelProps.getSampleIndices(requestedBands_)) {
        return status;
    }
    try {
        requestedSourceProps_.reset(
            new (std::nothrow) NVIPixel(previous->getPixelProps(), requestedBands_.get(), pixelProps.getNumBands()));
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (!requestedSourceProps_) {
        return NV_OUT_OF_MEMORY;
    }
    return previous->readBegin(*requestedSourceProps_, scene);
}

NVStatus NVIDynamicRangeFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    if (flags_ == 0) {
        return previous->readStrip(buffer, stripScene);
    }
    if (!requestedSourceProps_) {
        return NV_BAD_CONTEXT;
    }
    // The loop below uses one band position for both buffers, so their counts must agree.
    if (buffer.getNumBands() != requestedSourceProps_->getNumBands()) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    // A negative extent becomes 0; cast directly, -1 would turn into 4294967295 columns.
    const auto cols = static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0));
    const auto rows = static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0));
    try {
        NVISceneBuffer source(*requestedSourceProps_, cols, rows);
        if (const NVStatus status = previous->readStrip(source, stripScene)) {
            return status;
        }
        // Conversion stops at the smaller of strip and buffer: a strip 512 columns wide going into
        // a 500-column buffer fills 500 per row. Row strides still come from each buffer's total
        // width.
        const std::uint32_t doneCols = std::min(cols, buffer.getNumCols());
        const std::uint32_t doneRows = std::min(rows, buffer.getNumRows());
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
            if (const NVStatus status =
                    rescaleBand(source.getBandData(b), source.getPixelProps().getSample(b).getDataType(),
                                source.getTotalNumCols(), buffer.getBandData(b), buffer.getPixelProps().getSample(b),
                                buffer.getTotalNumCols(), doneCols, doneRows)) {
                return status;
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NV_SUCCESS;
}

NVStatus NVIDynamicRangeFilter::decodeEnd()
{
    // Released before forwarding, so the request is gone even when readEnd fails.
    requestedBands_.reset();
    requestedSourceProps_.reset();
    return getPreviousStage()->readEnd();
}

} // namespace Norvane
