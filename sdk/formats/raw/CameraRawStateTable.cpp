/*
 * Hands out reference-counted development states keyed by the UTF-8 bytes of the file path.
 * Lookup, creation and counting happen under one mutex, and each successful acquire has to be
 * paired with one release.
 */
#include "formats/raw/CameraRawStateTable.h"

#include <new>

#include "formats/raw/CameraRawState.h"
#include "foundation/NVFileSpec.h"

namespace Norvane {

CameraRawStateTable& CameraRawStateTable::instance()
{
    // Never destroyed: readers released during process exit still find it.
    static CameraRawStateTable* table = new CameraRawStateTable();
    return *table;
}

CameraRawImageReader::State* CameraRawStateTable::acquire(const NVFileSpec& file)
{
    const char* path = file.getUTF8String();
    try {
        const std::string key(path ? path : "");
        const std::lock_guard guard(mutex_);
        auto found = states_.find(key);
        if (found == states_.end()) {
            auto state = std::make_unique<CameraRawImageReader::State>(file);
            found = states_.emplace(key, state.get()).first;
            // Ownership is given up only once the map holds the pointer; if emplace throws, the
            // unique_ptr still frees the new state.
            state.release();
        }
        ++found->second->useCount;
        return found->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CameraRawStateTable::release(CameraRawImageReader::State* state)
{
    if (!state) {
        return;
    }
    {
        const std::lock_guard guard(mutex_);
        if (--state->useCount > 0) {
            return;
        }
        const char* path = state->file.getUTF8String();
        states_.erase(path ? path : "");
    }
    // The state is out of the map with no users left, so freeing its image need not hold up
    // readers of other paths.
    delete state;
}

std::size_t CameraRawStateTable::size() const
{
    const std::lock_guard guard(mutex_);
    return states_.size();
}

} // namespace Norvane
