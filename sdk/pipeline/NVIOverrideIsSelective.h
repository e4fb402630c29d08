#pragma once
// Property mixin: the stage states itself whether reading a region is
// cheaper than reading the whole image (true).

namespace Norvane {

class NVIOverrideIsSelectiveData {
public:
    void setIsSelective(bool selective) { selective_ = selective; }

protected:
    bool selective_ = true;
};

template <class Base>
class NVIOverrideIsSelective : public Base, public NVIOverrideIsSelectiveData {
public:
    using Base::Base;

    bool isSelective() const override { return selective_; }
};

} // namespace Norvane
