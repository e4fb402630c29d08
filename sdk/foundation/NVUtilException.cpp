/*
 * Maps the exception being handled to a status by rethrowing it and catching it by type.
 */
#include "foundation/NVUtilException.h"

#include <new>

namespace Norvane {

NVStatus statusFromException(NVStatus outOfMemory)
{
    try {
        // Outside a catch block there is nothing to rethrow and std::terminate is called.
        throw;
    } catch (const NVUtilException& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

NVStatus statusFromException(NVStatus outOfMemory, NVStatus otherwise)
{
    try {
        return statusFromException(outOfMemory);
    } catch (...) {
        return otherwise;
    }
}

} // namespace Norvane
