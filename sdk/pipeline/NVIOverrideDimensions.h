#pragma once
// Property mixin: the stage keeps its own width and height (0 by 0).
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverrideDimensionsData {
public:
    NVStatus setDimensions(std::uint32_t width, std::uint32_t height) {
        width_ = width;
        height_ = height;
        return NV_SUCCESS;
    }

protected:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

template <class Base>
class NVIOverrideDimensions : public Base, public NVIOverrideDimensionsData {
public:
    using Base::Base;

    std::uint32_t getWidth() const override { return width_; }
    std::uint32_t getHeight() const override { return height_; }
};

} // namespace Norvane
