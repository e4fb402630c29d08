#pragma once
// Property mixin: the stage keeps its own pixel description, dynamic range,
// background and no-data pixels.
#include <memory>
#include <type_traits>

#include "pipeline/NVIImageStage.h"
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

// The setters override a stage's; over a plain image, which has no setters,
// they are new virtual functions (a separate layer, so that each class marks
// every function it overrides).
template <class Base, bool = std::is_base_of_v<NVIImageStage, Base>>
class NVIOverridePixelPropsSetters : public Base, public NVIOverridePixelPropsData {
public:
    using Base::Base;

    NVStatus setBackgroundPixel(const NVIPixel* pixel) override { return storeBackgroundPixel(pixel); }
    NVStatus setNoDataPixel(const NVIPixel* pixel) override { return storeNoDataPixel(pixel); }
    NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) override {
        return storeDynamicRange(minimum, maximum);
    }
    NVStatus setPrecision(std::uint32_t bits) override { return applyPrecision(bits); }
    NVStatus setColorSpace(NVIColorSpace colorSpace) override { return applyColorSpace(colorSpace); }
};

template <class Base>
class NVIOverridePixelPropsSetters<Base, false> : public Base, public NVIOverridePixelPropsData {
public:
    using Base::Base;

    virtual NVStatus setBackgroundPixel(const NVIPixel* pixel) { return storeBackgroundPixel(pixel); }
    virtual NVStatus setNoDataPixel(const NVIPixel* pixel) { return storeNoDataPixel(pixel); }
    virtual NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) {
        return storeDynamicRange(minimum, maximum);
    }
    virtual NVStatus setPrecision(std::uint32_t bits) { return applyPrecision(bits); }
    virtual NVStatus setColorSpace(NVIColorSpace colorSpace) { return applyColorSpace(colorSpace); }
};

template <class Base>
class NVIOverridePixelProps : public NVIOverridePixelPropsSetters<Base> {
public:
    using NVIOverridePixelPropsSetters<Base>::NVIOverridePixelPropsSetters;

    // Views owned by the stage; a setter may replace them.
    const NVIPixel& getPixelProps() const override {
        return this->pixelProps_ ? *this->pixelProps_ : this->emptyPixel();
    }
    const NVIPixel* getBackgroundPixel() const override { return this->backgroundPixel_.get(); }
    const NVIPixel* getNoDataPixel() const override { return this->noDataPixel_.get(); }
    const NVIPixel& getMinDynamicRange() const override {
        return this->minDynamicRange_ ? *this->minDynamicRange_ : this->emptyPixel();
    }
    const NVIPixel& getMaxDynamicRange() const override {
        return this->maxDynamicRange_ ? *this->maxDynamicRange_ : this->emptyPixel();
    }
};

} // namespace Norvane
