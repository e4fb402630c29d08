#pragma once
// Property mixin: the stage keeps its own placement and whether it is the
// implicit one.
#include <memory>

#include "pipeline/NVIGeoCoord.h"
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

template <class Base>
class NVIOverrideGeoCoord : public Base, public NVIOverrideGeoCoordData {
public:
    using Base::Base;

    const NVIGeoCoord& getGeoCoord() const override { return geoCoordOrDefault(); }
    bool isGeoCoordImplicit() const override { return geoCoordImplicit_; }
    virtual NVStatus setGeoCoord(const NVIGeoCoord& geoCoord) { return storeGeoCoord(geoCoord); }
};

} // namespace Norvane
