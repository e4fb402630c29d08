#include "foundation/NVMutex.h"

#include <cerrno>

namespace Norvane {

namespace {

constexpr NVStatus kMutexLockError = 3021;
constexpr NVStatus kMutexUnlockError = 3022;

// EOWNERDEAD: the previous owner ended while holding the mutex; the caller
// owns it now, and marking it consistent keeps it usable.
bool acquired(pthread_mutex_t* handle, int rc)
{
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(handle);
        return true;
    }
    return rc == 0;
}

} // namespace

NVMutex::NVMutex()
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return;
    }
    // Recursive mutexes also refuse an unlock by a thread that does not own them.
    const bool configured = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
    m_valid = configured && pthread_mutex_init(&m_handle, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
}

NVMutex::~NVMutex()
{
    if (m_valid) {
        pthread_mutex_destroy(&m_handle);
    }
}

NVStatus NVMutex::lock()
{
    if (!m_valid || !acquired(&m_handle, pthread_mutex_lock(&m_handle))) {
        return kMutexLockError;
    }
    return NV_SUCCESS;
}

NVStatus NVMutex::unlock()
{
    if (!m_valid || pthread_mutex_unlock(&m_handle) != 0) {
        return kMutexUnlockError;
    }
    return NV_SUCCESS;
}

NVStatus NVMutex::tryLock(bool* gotIt)
{
    if (gotIt) {
        *gotIt = false;
    }
    if (!m_valid) {
        return kMutexLockError;
    }
    const int rc = pthread_mutex_trylock(&m_handle);
    if (rc == EBUSY) {
        return NV_SUCCESS;
    }
    if (!acquired(&m_handle, rc)) {
        return kMutexLockError;
    }
    if (gotIt) {
        *gotIt = true;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
