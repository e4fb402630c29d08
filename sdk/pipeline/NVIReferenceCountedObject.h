#pragma once
// Base of every shared pipeline object: a new object holds one reference,
// owned by its creator; the release that takes the count to zero deletes it.
#include <atomic>
#include <cstdint>

namespace Norvane {

class NVIReferenceCountedObject {
public:
    NVIReferenceCountedObject() = default;
    NVIReferenceCountedObject(const NVIReferenceCountedObject&) = delete;
    NVIReferenceCountedObject& operator=(const NVIReferenceCountedObject&) = delete;
    virtual ~NVIReferenceCountedObject() = default;

    // The new count.
    virtual std::int32_t retain();
    // The new count; at zero or below the object has deleted itself and must
    // not be used again.
    virtual std::int32_t release();

private:
    std::atomic<std::int32_t> count_{1};
};

} // namespace Norvane
