#pragma once
// Supplies the password of a locked image. The password is kept as UTF-8
// bytes in a 256-byte buffer that is wiped when the delegate goes.
#include <array>
#include <cstdint>

#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class PyrionPasswordDelegate {
public:
    static constexpr std::size_t kBufferSize = 256;

    // Makes the key provider through which the lock code asks this delegate
    // for the password; throws NVUtilException(8) when out of memory.
    PyrionPasswordDelegate();
    PyrionPasswordDelegate(const PyrionPasswordDelegate&) = delete;
    PyrionPasswordDelegate& operator=(const PyrionPasswordDelegate&) = delete;
    virtual ~PyrionPasswordDelegate();

    // Told that the password did not unlock the image.
    virtual NVStatus reportIncorrectPassword() = 0;
    // Fills the buffer (setPassword) before the password is read; non-zero
    // stops the unlocking.
    virtual NVStatus requestPassword() = 0;

    // The password held; empty before one was set.
    const char* getPassword() const { return reinterpret_cast<const char*>(m_password.data()); }
    // The password provider of this delegate, registered while the delegate
    // is installed in a reader.
    const KeyProviderRef& getKeyProvider() const { return m_provider; }

    class EncryptImp;

protected:
    // 3 for a password that would not fit with its terminating zero; the
    // buffer is left as it was then.
    NVStatus setPassword(const char* password);

private:
    std::array<std::uint8_t, kBufferSize> m_password;
    KeyProviderRef m_provider;
};

class PyrionSimplePasswordDelegate : public PyrionPasswordDelegate {
public:
    PyrionSimplePasswordDelegate() = default;
    NVStatus initialize(const char* password) { return setPassword(password); }
    NVStatus reportIncorrectPassword() override { return NV_FAILURE; }
    NVStatus requestPassword() override { return NV_SUCCESS; }
};

} // namespace Norvane
