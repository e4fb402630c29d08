#pragma once
// Holds an NVMutex for the life of the scope; a null mutex is allowed and
// does nothing.
#include "foundation/NVMutex.h"

namespace Norvane {

class NVMutexLocker {
public:
    explicit NVMutexLocker(NVMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex) {
            m_mutex->lock();
        }
    }
    ~NVMutexLocker()
    {
        if (m_mutex) {
            m_mutex->unlock();
        }
    }
    NVMutexLocker(const NVMutexLocker&) = delete;
    NVMutexLocker& operator=(const NVMutexLocker&) = delete;

private:
    NVMutex* m_mutex;
};

} // namespace Norvane
