/*
 * Keeps a stage's pixel description consistent with the pixels that depend on it. Setting the
 * props rebuilds the dynamic range from them, background and no-data pixels are shaped to the
 * props' alpha when they are stored, and a colour space change goes through all of them together.
 * The props should therefore be set first, since a pixel stored earlier is not reshaped
 * afterwards.
 */
#include "pipeline/NVIOverridePixelProps.h"

#include <new>

namespace Norvane {

namespace {

// Returns null when the pixel object cannot be allocated, so each caller tests the result before
// using it.
std::unique_ptr<NVIPixel> copyOf(const NVIPixel& pixel) {
    return std::unique_ptr<NVIPixel>(new (std::nothrow) NVIPixel(pixel));
}

} // namespace

const NVIPixel& NVIOverridePixelPropsData::emptyPixel() {
    static const NVIPixel empty;
    return empty;
}

NVStatus NVIOverridePixelPropsData::setPixelProps(const NVIPixel& pixel) {
    // The copy is complete before the old props are freed, so passing the stage's own props works.
    pixelProps_ = copyOf(pixel);
    if (!pixelProps_)
        return NV_OUT_OF_MEMORY;
    return resetDynamicRange();
}

NVStatus NVIOverridePixelPropsData::resetDynamicRange() {
    minDynamicRange_.reset();
    maxDynamicRange_.reset();
    // Without props the range becomes two pixels with no bands, not null pointers.
    const NVIPixel& props = pixelProps_ ? *pixelProps_ : emptyPixel();
    std::unique_ptr<NVIPixel> minimum = copyOf(props);
    std::unique_ptr<NVIPixel> maximum = copyOf(props);
    if (!minimum || !maximum)
        return NV_OUT_OF_MEMORY;
    minimum->setSampleValuesToMin();
    maximum->setSampleValuesToMax();
    minDynamicRange_ = std::move(minimum);
    maxDynamicRange_ = std::move(maximum);
    return NV_SUCCESS;
}

NVStatus NVIOverridePixelPropsData::storeMatchingProps(const NVIPixel* pixel, std::unique_ptr<NVIPixel>& slot) {
    slot.reset();
    if (!pixel)
        return NV_SUCCESS;
    // With no props to compare against, the pixel is kept exactly as given.
    if (!pixelProps_ || pixel->hasAlpha() == pixelProps_->hasAlpha()) {
        slot = copyOf(*pixel);
    } else {
        // Starting from the props gives the slot their band layout. For RGB props with alpha and
        // an RGB pixel, the three colours come from the pixel and the alpha value stays that of
        // the props.
        slot = copyOf(*pixelProps_);
        if (slot)
            slot->copyColorValues(*pixel);
    }
    return slot ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

NVStatus NVIOverridePixelPropsData::storeBackgroundPixel(const NVIPixel* pixel) {
    return storeMatchingProps(pixel, backgroundPixel_);
}

NVStatus NVIOverridePixelPropsData::storeNoDataPixel(const NVIPixel* pixel) {
    return storeMatchingProps(pixel, noDataPixel_);
}

NVStatus NVIOverridePixelPropsData::storeDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) {
    minDynamicRange_.reset();
    maxDynamicRange_.reset();
    // Both copies must exist before either is stored, so a null result never leaves half a range.
    std::unique_ptr<NVIPixel> newMinimum = copyOf(minimum);
    std::unique_ptr<NVIPixel> newMaximum = copyOf(maximum);
    if (!newMinimum || !newMaximum)
        return NV_OUT_OF_MEMORY;
    minDynamicRange_ = std::move(newMinimum);
    maxDynamicRange_ = std::move(newMaximum);
    return NV_SUCCESS;
}

NVStatus NVIOverridePixelPropsData::applyPrecision(std::uint32_t bits) {
    // For example, 0x10C sets a precision of 12, while 0x100 masks to 0 and leaves the samples
    // alone.
    bits &= 0xFF;
    if (bits == 0 || !pixelProps_)
        return NV_SUCCESS;
    for (std::uint16_t b = 0; b < pixelProps_->getNumBands(); ++b)
        pixelProps_->getSample(b).setPrecision(bits);
    return NV_SUCCESS;
}

NVStatus NVIOverridePixelPropsData::applyColorSpace(NVIColorSpace colorSpace) {
    if (!pixelProps_ || !minDynamicRange_ || !maxDynamicRange_)
        return NV_NULL_POINTER;
    // Re-coloured copies replace the pixels only when every one succeeded, so
    // the props never disagree with their dynamic range or background.
    std::unique_ptr<NVIPixel>* const slots[] = {&pixelProps_, &minDynamicRange_, &maxDynamicRange_,
                                                &backgroundPixel_, &noDataPixel_};
    std::unique_ptr<NVIPixel> changed[5];
    for (std::size_t i = 0; i < 5; ++i) {
        // The background and no-data pixels are optional; an empty slot stays empty.
        if (!*slots[i])
            continue;
        changed[i] = copyOf(**slots[i]);
        if (!changed[i])
            return NV_OUT_OF_MEMORY;
        // setColorSpace() can recolour some samples before it fails, which is why it runs on the
        // copy.
        if (const NVStatus status = changed[i]->setColorSpace(colorSpace))
            return status;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (changed[i])
            *slots[i] = std::move(changed[i]);
    }
    return NV_SUCCESS;
}

} // namespace Norvane
