/*
 * Keeps a minimum and a maximum magnification in a plain data class and answers the base's two
 * virtual getters from it, so the storage and its setter do not depend on the base.
 */
#pragma once
// Property mixin: the stage keeps its own magnification range (1.0 to 1.0).
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverrideMagnificationData {
public:
    // Both bounds are stored as given, without being compared.
    NVStatus setMagnification(double minimum, double maximum) {
        minMagnification_ = minimum;
        maxMagnification_ = maximum;
        return NV_SUCCESS;
    }

protected:
    double minMagnification_ = 1.0;
    double maxMagnification_ = 1.0;
};

template <class Base>
class NVIOverrideMagnification : public Base, public NVIOverrideMagnificationData {
public:
    using Base::Base;

    double getMinMagnification() const override { return minMagnification_; }
    double getMaxMagnification() const override { return maxMagnification_; }
};

} // namespace Norvane
