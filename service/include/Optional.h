#pragma once
// An option that may be unset, for the parameter records of the worker.
#include <utility>

#include "foundation/Error.h"
#include "foundation/NVStatus.h"

namespace Norvane {

template <class T>
class Optional {
public:
    Optional() = default;
    Optional(const T& value) : set_(true), value_(value) {}

    bool isSet() const { return set_; }
    explicit operator bool() const { return set_; }

    // Throws Error (1) "value not set" when unset.
    const T& value() const
    {
        if (!set_) {
            throw NV_ERROR(NV_FAILURE).appendf("value not set");
        }
        return value_;
    }

    void set(const T& value)
    {
        value_ = value;
        set_ = true;
    }
    void reset()
    {
        value_ = T();
        set_ = false;
    }

private:
    bool set_ = false;
    T value_{};
};

} // namespace Norvane
