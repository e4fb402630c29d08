#pragma once
// The exception of the locked-image code: a key of forbidden length (4009)
// or a key provider that refuses a wrong key (4012).
#include "foundation/NVUtilException.h"

namespace Norvane {

class KeyProvider;

constexpr NVStatus NV_SECURITY_LOCK_LOCKED = 4002;
constexpr NVStatus NV_SECURITY_LOCK_NO_KEY = 4004;
constexpr NVStatus NV_SECURITY_UNLOCK_NO_KEY = 4005;
constexpr NVStatus NV_SECURITY_WRONG_KEY = 4006;
constexpr NVStatus NV_SECURITY_BAD_PASSWORD = 4008;
constexpr NVStatus NV_SECURITY_INVALID_KEY = 4009;
constexpr NVStatus NV_SECURITY_LOCK_NO_PROVIDER = 4010;
constexpr NVStatus NV_SECURITY_UNLOCK_NO_PROVIDER = 4011;
constexpr NVStatus NV_SECURITY_PROVIDER_WRONG_KEY = 4012;
constexpr NVStatus NV_INTERNAL_ERROR = 4100;
constexpr NVStatus NV_NULL_POINTER_DEREFERENCED = 3001;

class SecurityException : public NVUtilException {
public:
    explicit SecurityException(NVStatus s) : NVUtilException(s) {}
    explicit SecurityException(const KeyProvider&) : NVUtilException(NV_SECURITY_PROVIDER_WRONG_KEY) {}
    SecurityException(const SecurityException&) = default;
};

} // namespace Norvane
