/*
 * Replaces a base's delegate accessors with two pointers of the stage's own, null until set, so
 * setting a delegate here does not pass it on to the base.
 */
#pragma once
// Property mixin: the stage keeps its own progress and interrupt delegates
// (not owned).

namespace Norvane {

class NVIInterruptDelegate;
class NVIProgressDelegate;

class NVIOverrideDelegatesData {
protected:
    NVIProgressDelegate* progressDelegate_ = nullptr;
    NVIInterruptDelegate* interruptDelegate_ = nullptr;
};

// Base must declare all four accessors virtual with these signatures, or override fails to
// compile.
template <class Base>
class NVIOverrideDelegates : public Base, public NVIOverrideDelegatesData {
public:
    using Base::Base;

    void setProgressDelegate(NVIProgressDelegate* delegate) override { progressDelegate_ = delegate; }
    NVIProgressDelegate* getProgressDelegate() const override { return progressDelegate_; }
    void setInterruptDelegate(NVIInterruptDelegate* delegate) override { interruptDelegate_ = delegate; }
    NVIInterruptDelegate* getInterruptDelegate() const override { return interruptDelegate_; }
};

} // namespace Norvane
