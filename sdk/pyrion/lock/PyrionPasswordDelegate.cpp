#include "pyrion/lock/PyrionPasswordDelegate.h"

#include <cstring>
#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/readers/PyrionImageReaderInterface.h"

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

// The password provider that asks its delegate: a refused request ends the
// key request with the delegate's status, and a wrong password is reported
// to the delegate (which does not stop the lock code from asking again).
class PyrionPasswordDelegate::EncryptImp : public KeyProviderPwd {
public:
    explicit EncryptImp(PyrionPasswordDelegate& delegate) : m_delegate(delegate) {}
    std::string getPassword(std::uint32_t) override
    {
        if (const NVStatus status = m_delegate.requestPassword()) {
            throw NVUtilException(status);
        }
        return m_delegate.getPassword();
    }
    void onWrongKey() override { m_delegate.reportIncorrectPassword(); }

private:
    PyrionPasswordDelegate& m_delegate;
};

PyrionPasswordDelegate::PyrionPasswordDelegate()
{
    m_password.fill(0);
    auto* provider = new (std::nothrow) EncryptImp(*this);
    if (!provider) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    m_provider = KeyProviderRef(provider);
}

PyrionPasswordDelegate::~PyrionPasswordDelegate()
{
    const KeyProviderRef provider = m_provider;
    try {
        unregisterKeyProvider(provider);
    } catch (const NVUtilException&) {
    }
    wipe(m_password.data(), m_password.size());
}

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
    std::unique_ptr<PyrionSimplePasswordDelegate> delegate;
    try {
        delegate.reset(new (std::nothrow) PyrionSimplePasswordDelegate());
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (!delegate) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = delegate->initialize(password)) {
        return status;
    }
    m_ownedDelegate = std::move(delegate);
    m_delegate = m_ownedDelegate.get();
    // The lock code finds the password through the process-wide registry.
    registerKeyProvider(m_delegate->getKeyProvider());
    return NV_SUCCESS;
}

void PyrionImageReaderInterface::setPasswordDelegate(PyrionPasswordDelegate* delegate)
{
    m_delegate = delegate;
    if (delegate) {
        registerKeyProvider(delegate->getKeyProvider());
    }
}

} // namespace Norvane
