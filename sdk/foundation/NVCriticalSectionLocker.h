#pragma once
// Holds an NVCriticalSection for the life of the scope, when it is initialised.
#include "foundation/NVCriticalSection.h"

namespace Norvane {

class NVCriticalSectionLocker {
public:
    explicit NVCriticalSectionLocker(NVCriticalSection& section)
        : m_section(section), m_entered(section.enter() == NV_SUCCESS)
    {
    }
    ~NVCriticalSectionLocker()
    {
        if (m_entered) {
            m_section.leave();
        }
    }
    NVCriticalSectionLocker(const NVCriticalSectionLocker&) = delete;
    NVCriticalSectionLocker& operator=(const NVCriticalSectionLocker&) = delete;

private:
    NVCriticalSection& m_section;
    bool m_entered;
};

} // namespace Norvane
