/*
 * Allocates, resizes and frees the single C-heap block that forms a run list, so malloc, realloc
 * and free must stay a matched set.
 */
#include "pipeline/NVIRunList.h"

#include <cstdlib>

namespace Norvane {

NVIRunList* NVIRunList::allocate(std::uint32_t capacity) {
    void* block = std::malloc(blockSize(capacity));
    if (!block)
        return nullptr;
    auto* list = static_cast<NVIRunList*>(block);
    list->count_ = 0;
    return list;
}

NVIRunList* NVIRunList::reallocate(NVIRunList* list, std::uint32_t capacity) {
    return static_cast<NVIRunList*>(std::realloc(list, blockSize(capacity)));
}

void NVIRunList::destroy(NVIRunList* list) { std::free(list); }

} // namespace Norvane
