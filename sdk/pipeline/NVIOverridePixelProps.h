#pragma once
// Property mixin: the stage keeps its own pixel description, dynamic range,
// background and no-data pixels.
#include <memory>

#include "pipeline/NVIPixel.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverridePixelPropsData {
public:
    // A copy of the pixel, then the dynamic range reset to the full range of
    // its types. 8 when out of memory; copies that cannot allocate their
    // samples throw NVUtilException(8), here and in every setter.
    NVStatus setPixelProps(const NVIPixel& pixel);
    // Minimum and maximum at every sample's type minimum and maximum.
    NVStatus resetDynamicRange();

protected:
    // A background or no-data pixel without the props' alpha (or with alpha
    // the props lack) is stored as the props with its colour values.
    NVStatus storeBackgroundPixel(const NVIPixel* pixel);
    NVStatus storeNoDataPixel(const NVIPixel* pixel);
    NVStatus storeDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum);
    // Only the low 8 bits count; 0 changes nothing. The props only.
    NVStatus applyPrecision(std::uint32_t bits);
    // All five pixels change, or none does.
    NVStatus applyColorSpace(NVIColorSpace colorSpace);
    static const NVIPixel& emptyPixel();

    std::unique_ptr<NVIPixel> pixelProps_;
    std::unique_ptr<NVIPixel> minDynamicRange_;
    std::unique_ptr<NVIPixel> maxDynamicRange_;
    std::unique_ptr<NVIPixel> backgroundPixel_;
    std::unique_ptr<NVIPixel> noDataPixel_;

private:
    NVStatus storeMatchingProps(const NVIPixel* pixel, std::unique_ptr<NVIPixel>& slot);
};

template <class Base>
class NVIOverridePixelProps : public Base, public NVIOverridePixelPropsData {
public:
    using Base::Base;

    // Views owned by the stage; a setter may replace them.
    const NVIPixel& getPixelProps() const override { return pixelProps_ ? *pixelProps_ : emptyPixel(); }
    const NVIPixel* getBackgroundPixel() const override { return backgroundPixel_.get(); }
    const NVIPixel* getNoDataPixel() const override { return noDataPixel_.get(); }
    const NVIPixel& getMinDynamicRange() const override {
        return minDynamicRange_ ? *minDynamicRange_ : emptyPixel();
    }
    const NVIPixel& getMaxDynamicRange() const override {
        return maxDynamicRange_ ? *maxDynamicRange_ : emptyPixel();
    }
    virtual NVStatus setBackgroundPixel(const NVIPixel* pixel) { return storeBackgroundPixel(pixel); }
    virtual NVStatus setNoDataPixel(const NVIPixel* pixel) { return storeNoDataPixel(pixel); }
    virtual NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) {
        return storeDynamicRange(minimum, maximum);
    }
    virtual NVStatus setPrecision(std::uint32_t bits) { return applyPrecision(bits); }
    virtual NVStatus setColorSpace(NVIColorSpace colorSpace) { return applyColorSpace(colorSpace); }
};

} // namespace Norvane
