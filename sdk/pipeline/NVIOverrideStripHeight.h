#pragma once
// Property mixin: the stage keeps its own strip height (16 rows).
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverrideStripHeightData {
protected:
    std::uint32_t stripHeight_ = 16;
};

template <class Base>
class NVIOverrideStripHeight : public Base, public NVIOverrideStripHeightData {
public:
    using Base::Base;

    std::uint32_t getStripHeight() const override { return stripHeight_; }
    NVStatus setStripHeight(std::uint32_t rows) override {
        stripHeight_ = rows;
        return NV_SUCCESS;
    }
};

} // namespace Norvane
