#pragma once
// A process mutex: recursive, unnamed, not owned when created. A mutex whose
// owner thread ended without unlocking counts as acquired by the next locker.
#include <pthread.h>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVMutex {
public:
    NVMutex();
    ~NVMutex();
    NVMutex(const NVMutex&) = delete;
    NVMutex& operator=(const NVMutex&) = delete;

    // Waits without time-out: 3021 when the wait fails, else 0. The owner may
    // lock again and must unlock as often.
    NVStatus lock();
    // 3022 when the caller does not own the mutex, else 0.
    NVStatus unlock();
    // Does not wait: 3021 when the attempt fails, else 0. `acquired` (when
    // given) tells whether the caller now holds the mutex and must unlock it.
    NVStatus tryLock(bool* acquired = nullptr);

private:
    pthread_mutex_t m_handle;
    bool m_valid = false;
};

} // namespace Norvane
