/*
 * Supplies the parts of an image description that can be computed from its virtual getters:
 * metadata blobs, byte sizes, background pixels, scene fills and named points. Nothing is cached,
 * so each call reflects what the concrete image answers at that moment. Exceptions from building
 * pixels and buffer windows in the fill methods are turned into status codes.
 */
#include "pipeline/NVIImage.h"

#include <algorithm>
#include <new>

#include <cstring>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr std::int32_t kIccProfileTag = 500;       // "ICC::Profile"
constexpr std::int32_t kPhotoshopResourcesTag = 501; // "PShop::ImageResources"

// The tag of a blob type, compared exactly; 0 for any other type.
std::int32_t blobTag(const char* type) {
    if (!type)
        return 0;
    if (std::strcmp(type, "photoshop") == 0)
        return kPhotoshopResourcesTag;
    if (std::strcmp(type, "iccprofile") == 0)
        return kIccProfileTag;
    return 0;
}

} // namespace

NVStatus NVIImage::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const {
    // Cleared first, so a caller never mistakes an old stream for the result; success alone does
    // not mean that a stream was created.
    stream.reset();
    const std::int32_t tag = blobTag(type);
    const NVIMetadataRecord* record = nullptr;
    if (tag == 0 || getMetadata().getRecordByTag(tag, record) != NV_SUCCESS || !record)
        return NV_SUCCESS;
    // Text records hold string pointers, not the block's bytes.
    if (record->getDataType() == NVI_METADATA_ASCII)
        return NV_SUCCESS;
    const std::size_t bytes = record->getDataSize();
    // The stream length is 32 bits wide. Without this test the cast below would cut a size of
    // 0x100000001 down to 1.
    if (bytes > 0xFFFFFFFFu)
        return NV_OUT_OF_MEMORY;
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    const void* data = record->getArrayData(numDims, dims);
    NVIOStreamInf* created = nullptr;
    const NVStatus status = openMemStreamCopy(created, bytes ? data : nullptr, static_cast<std::uint32_t>(bytes));
    // Takes ownership before the status is returned, so a stream handed back along with an error
    // is not leaked.
    stream.reset(created);
    return status;
}

bool NVIImage::hasMetadataBlob(const char* type) const {
    // Tests only that the record exists. A text record gives true here, although getMetadataBlob
    // delivers no stream for it.
    const std::int32_t tag = blobTag(type);
    return tag != 0 && getMetadata().hasRecordByTag(tag);
}

std::uint64_t NVIImage::getUncompressedSizeWithoutAlpha() const {
    // Widened before multiplying: 70000 x 70000 pixels is 4,900,000,000, which no longer fits in
    // 32 bits.
    return std::uint64_t(getWidth()) * getHeight() * getPixelProps().getNumBytesWithoutAlpha();
}

std::uint64_t NVIImage::getUncompressedSize() const {
    return std::uint64_t(getWidth()) * getHeight() * getPixelProps().getNumBytes();
}

bool NVIImage::hasFullDynamicRange() const {
    return getMinDynamicRange().areSamplesAtTypeMin() && getMaxDynamicRange().areSamplesAtTypeMax();
}

std::unique_ptr<NVIPixel> NVIImage::createBackgroundPixel() const {
    if (const NVIPixel* background = getBackgroundPixel())
        return std::unique_ptr<NVIPixel>(new (std::nothrow) NVIPixel(*background));
    std::unique_ptr<NVIPixel> pixel(new (std::nothrow) NVIPixel(getPixelProps()));
    if (!pixel)
        return nullptr;
    const NVIColorSpace base = pixel->getColorSpaceWithoutAlpha();
    // In ink colour spaces the maximum is full ink, so the default is dark there as the minimum is
    // in RGB. The alpha flags are left out of the comparison, so CMYK with alpha is caught too.
    if (base == NVI_CS_CMY || base == NVI_CS_CMYK)
        pixel->setSampleValuesToMax();
    else
        pixel->setSampleValuesToMin();
    // Alpha is the last band and is set after the colour fill, which covered it too. An 8-bit RGB
    // pixel with alpha becomes 0, 0, 0, 255.
    if (pixel->hasAlpha() && pixel->getNumBands() > 0)
        pixel->getSample(pixel->getNumBands() - 1).setValueToTypeMax();
    return pixel;
}

NVStatus NVIImage::fillScene(const NVIScene& scene, NVISceneBuffer& buffer, const NVIPixel& pixel) {
    // Never past the buffer's window, whatever the scene says.
    const auto cols = static_cast<std::uint32_t>(std::clamp<std::int64_t>(scene.getNumCols(), 0, buffer.getNumCols()));
    const auto rows = static_cast<std::uint32_t>(std::clamp<std::int64_t>(scene.getNumRows(), 0, buffer.getNumRows()));
    try {
        NVISceneBuffer window(buffer, 0, 0, cols, rows);
        return window.fill(pixel);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

NVStatus NVIImage::fillBackground(const NVIScene& scene, NVISceneBuffer& buffer) const {
    // The first pixel found wins. Unlike createBackgroundPixel, this tries the no-data pixel
    // second, and its last resort is the minimum in all bands, ink and alpha included.
    if (const NVIPixel* background = getBackgroundPixel())
        return fillScene(scene, buffer, *background);
    if (const NVIPixel* noData = getNoDataPixel())
        return fillScene(scene, buffer, *noData);
    try {
        NVIPixel minimum(getPixelProps());
        minimum.setSampleValuesToMin();
        return fillScene(scene, buffer, minimum);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

void NVIImage::getGeoPointOfPosition(Position position, double& x, double& y) const {
    // Relies on the enumerators running row by row, three to a row. CenterRight is 5, so 5 % 3 = 2
    // selects the last column and 5 / 3 = 1 the middle row; in a 101 x 51 image that is column
    // 100, row 25.
    const auto index = static_cast<int>(position);
    // Positions are pixel indices, so the last column is width - 1; an empty image uses 0 instead
    // of -1.
    const double lastCol = getWidth() > 0 ? getWidth() - 1.0 : 0.0;
    const double lastRow = getHeight() > 0 ? getHeight() - 1.0 : 0.0;
    const double col = lastCol * (index % 3) / 2.0;
    const double row = lastRow * (index / 3) / 2.0;
    getGeoCoord().pixelToGeo(col, row, 1.0, x, y);
}

double snapMagnificationToImageLevel(double magnification, const NVIImage& image, double bias) {
    const double snapped = snapMagnificationToLevel(magnification, bias);
    // Snapping may leave the image's range, so the result is limited afterwards: a level of 0.25
    // with a minimum of 0.5 gives 0.5. A limit is returned as it is, without being snapped again.
    if (snapped < image.getMinMagnification())
        return image.getMinMagnification();
    return std::min(snapped, image.getMaxMagnification());
}

} // namespace Norvane
