#pragma once
// A recursive in-process lock that must be initialised before use.
#include <pthread.h>

#include <atomic>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVCriticalSection {
public:
    NVCriticalSection() = default;
    ~NVCriticalSection();
    NVCriticalSection(const NVCriticalSection&) = delete;
    NVCriticalSection& operator=(const NVCriticalSection&) = delete;

    // 3010 when already initialised (or the system object cannot be made).
    NVStatus initialize();
    // 3010 when not initialised.
    NVStatus enter();
    // 3010 when not initialised; 4 when the caller has not entered it.
    NVStatus leave();

    bool isInitialized() const { return m_initialized.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_initialized{false};
    pthread_mutex_t m_section;
};

} // namespace Norvane
