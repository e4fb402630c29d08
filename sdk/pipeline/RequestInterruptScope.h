#pragma once
// The interrupt of the request that the calling thread works for, where no
// stage carries one: a file is opened (its boxes walked, its metadata
// parsed) before any stage of the request exists, and a decoder asks it
// besides its stage's own delegate. Set for the length of a scope on the
// thread that runs the request (or the job); null outside any scope.
#include "pipeline/NVIInterruptDelegate.h"

namespace Norvane {

class RequestInterruptScope {
public:
    explicit RequestInterruptScope(NVIInterruptDelegate* interrupt) : previous(current_) { current_ = interrupt; }
    ~RequestInterruptScope() { current_ = previous; }
    RequestInterruptScope(const RequestInterruptScope&) = delete;
    RequestInterruptScope& operator=(const RequestInterruptScope&) = delete;

    static NVIInterruptDelegate* current() { return current_; }
    // The current request's answer; 0 outside any scope.
    static NVStatus check() { return current_ ? current_->checkInterrupt() : NV_SUCCESS; }

private:
    NVIInterruptDelegate* previous;
    static inline thread_local NVIInterruptDelegate* current_ = nullptr;
};

} // namespace Norvane
