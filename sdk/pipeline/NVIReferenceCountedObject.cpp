#include "pipeline/NVIReferenceCountedObject.h"

namespace Norvane {

std::int32_t NVIReferenceCountedObject::retain() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::int32_t NVIReferenceCountedObject::release() {
    // Acquire-release so that every use before another thread's last release
    // happens before the deletion.
    const std::int32_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count <= 0)
        delete this;
    return count;
}

} // namespace Norvane
