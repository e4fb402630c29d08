#pragma once
// Property mixin: the stage keeps its own placement and whether it is the
// implicit one.
#include <memory>
#include <type_traits>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIImage;

class NVIOverrideGeoCoordData {
public:
    // The implicit placement of an image of the image's current height: the
    // lower-left pixel at world (0, 0), one world unit per pixel, y growing
    // upwards; marked implicit. 8 when out of memory.
    NVStatus setDefaultGeoCoord(const NVIImage& image);

protected:
    // A copy, marked explicit; 8 when out of memory.
    NVStatus storeGeoCoord(const NVIGeoCoord& geoCoord);
    const NVIGeoCoord& geoCoordOrDefault() const;

    std::unique_ptr<NVIGeoCoord> geoCoord_;
    bool geoCoordImplicit_ = false;
};

// The setter overrides a stage's; over a plain image, which has no setters,
// it is a new virtual function (a separate layer, so that each class marks
// every function it overrides).
template <class Base, bool = std::is_base_of_v<NVIImageStage, Base>>
class NVIOverrideGeoCoordSetter : public Base, public NVIOverrideGeoCoordData {
public:
    using Base::Base;

    NVStatus setGeoCoord(const NVIGeoCoord& geoCoord) override { return storeGeoCoord(geoCoord); }
};

template <class Base>
class NVIOverrideGeoCoordSetter<Base, false> : public Base, public NVIOverrideGeoCoordData {
public:
    using Base::Base;

    virtual NVStatus setGeoCoord(const NVIGeoCoord& geoCoord) { return storeGeoCoord(geoCoord); }
};

template <class Base>
class NVIOverrideGeoCoord : public NVIOverrideGeoCoordSetter<Base> {
public:
    using NVIOverrideGeoCoordSetter<Base>::NVIOverrideGeoCoordSetter;

    const NVIGeoCoord& getGeoCoord() const override { return this->geoCoordOrDefault(); }
    bool isGeoCoordImplicit() const override { return this->geoCoordImplicit_; }
};

} // namespace Norvane
