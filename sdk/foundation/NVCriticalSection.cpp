/*
 * Wraps a recursive pthread mutex that exists only after initialize succeeds. Every call first
 * looks at the initialised flag, so entering or leaving too early returns a status and does not
 * touch an unmade mutex. Each enter needs its own leave by the same thread.
 */
#include "foundation/NVCriticalSection.h"

namespace Norvane {

namespace {

constexpr NVStatus kCriticalSectionInitFailure = 3010;

} // namespace

NVCriticalSection::~NVCriticalSection()
{
    if (isInitialized()) {
        pthread_mutex_destroy(&m_section);
    }
}

NVStatus NVCriticalSection::initialize()
{
    if (isInitialized()) {
        return kCriticalSectionInitFailure;
    }
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return kCriticalSectionInitFailure;
    }
    const bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(&m_section, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) {
        return kCriticalSectionInitFailure;
    }
    // Set last: the release store pairs with the acquire load in isInitialized, so a thread that
    // sees true also sees the finished mutex.
    m_initialized.store(true, std::memory_order_release);
    return NV_SUCCESS;
}

NVStatus NVCriticalSection::enter()
{
    if (!isInitialized()) {
        return kCriticalSectionInitFailure;
    }
    pthread_mutex_lock(&m_section);
    return NV_SUCCESS;
}

NVStatus NVCriticalSection::leave()
{
    if (!isInitialized()) {
        return kCriticalSectionInitFailure;
    }
    // A recursive mutex refuses a release by a thread that does not hold it,
    // which would otherwise corrupt the lock.
    if (pthread_mutex_unlock(&m_section) != 0) {
        return NV_BAD_CONTEXT;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
