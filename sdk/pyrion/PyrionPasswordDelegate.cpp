#include "PyrionPasswordDelegate.h"

#include <cstring>
#include <new>

#include "PyrionImageReaderInterface.h"

namespace Norvane {

namespace {

// Stores that the compiler may not drop although the memory dies next.
void wipe(void* data, std::size_t size)
{
    volatile auto* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

} // namespace

PyrionPasswordDelegate::~PyrionPasswordDelegate() { wipe(m_password.data(), m_password.size()); }

NVStatus PyrionPasswordDelegate::setPassword(const char* password)
{
    if (!password) {
        return NV_BAD_PARAMETER;
    }
    const std::size_t length = std::strlen(password);
    if (length >= kBufferSize) {
        return NV_BAD_PARAMETER;
    }
    wipe(m_password.data(), m_password.size());
    std::memcpy(m_password.data(), password, length);
    return NV_SUCCESS;
}

// PyrionImageReaderInterface

PyrionImageReaderInterface::PyrionImageReaderInterface() = default;
PyrionImageReaderInterface::~PyrionImageReaderInterface() = default;

NVStatus PyrionImageReaderInterface::setPassword(const char* password)
{
    std::unique_ptr<PyrionSimplePasswordDelegate> delegate(new (std::nothrow) PyrionSimplePasswordDelegate());
    if (!delegate) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = delegate->initialize(password)) {
        return status;
    }
    m_ownedDelegate = std::move(delegate);
    m_delegate = m_ownedDelegate.get();
    return NV_SUCCESS;
}

void PyrionImageReaderInterface::setPasswordDelegate(PyrionPasswordDelegate* delegate) { m_delegate = delegate; }

} // namespace Norvane
