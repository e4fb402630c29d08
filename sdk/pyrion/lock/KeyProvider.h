#pragma once
// Key providers: objects that know one key type and turn what they know (for
// the password type, a password from the user) into key material, and the
// process-wide registry in which the readers' password delegates put them.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "pyrion/lock/EncryptSupportBuffer.h"

namespace Norvane {

constexpr std::int32_t kKeyTypePassword = 1;
// A lock record that needs no key.
constexpr std::int32_t kKeyTypeNone = 5;

// Every key request says why the key is wanted.
constexpr std::uint32_t kKeyModeWrite = 1;
constexpr std::uint32_t kKeyModeRead = 2;

using KeyBuffer = EncryptSupportSizeAwareBuffer<unsigned char>;

class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    virtual std::string getKeyText(std::uint32_t mode) = 0;
    // The bytes of getKeyText; an empty buffer means the provider has none.
    virtual KeyBuffer getKey(const char* description, std::uint32_t mode);
    virtual std::int32_t getKeyType() const = 0;
    // Called when a key this provider offered does not match the image;
    // throws SecurityException(4012).
    virtual void onWrongKey();
};

// The password type. Key bytes are SHA-1 of the password (20 bytes, no salt:
// the format fixes this); the key text is deriveKeyText of the password.
class KeyProviderPwd : public KeyProvider {
public:
    std::string getKeyText(std::uint32_t mode) override;
    KeyBuffer getKey(const char* description, std::uint32_t mode) override;
    std::int32_t getKeyType() const override { return kKeyTypePassword; }

    // The password as UTF-8 bytes; empty when there is none.
    virtual std::string getPassword(std::uint32_t mode) = 0;
    virtual std::string getPasswordFor(const char* /*description*/, std::uint32_t mode) { return getPassword(mode); }
};

// Asks for the password on a pair of text streams (neither owned).
class KeyProviderPwdIStream : public KeyProviderPwd {
public:
    static constexpr std::size_t kMaxPasswordLength = 99;

    KeyProviderPwdIStream(std::istream& input, std::ostream& output) : m_input(input), m_output(output) {}

    std::string getPassword(std::uint32_t mode) override;
    // Throws NVUtilException(4100) when the prompt cannot be written or a
    // line of at most 99 characters cannot be read.
    std::string getPasswordFor(const char* description, std::uint32_t mode) override;
    void onWrongKey() override;

private:
    std::istream& m_input;
    std::ostream& m_output;
};

// A counted reference to a provider; the last one deletes it.
class KeyProviderRef {
public:
    KeyProviderRef() = default;
    // Takes ownership of a bare provider. Throws NVUtilException(8) when the
    // count cannot be allocated (the provider is then deleted).
    explicit KeyProviderRef(KeyProvider* provider);
    KeyProviderRef(const KeyProviderRef& other);
    KeyProviderRef& operator=(const KeyProviderRef& other);
    ~KeyProviderRef() { release(); }

    KeyProvider* get() const { return m_provider; }
    KeyProvider* operator->() const { return m_provider; }
    explicit operator bool() const { return m_provider != nullptr; }
    void release();

private:
    KeyProvider* m_provider = nullptr;
    std::atomic<std::uint32_t>* m_count = nullptr;
};

// The registry holds one provider per key type and serialises its callers
// with a lock of its own. Register or unregister an empty reference: 3001.
void registerKeyProvider(const KeyProviderRef& provider);
// Erases the entry only when it still holds this very provider.
void unregisterKeyProvider(const KeyProviderRef& provider);
// A new reference to the provider of the type, or an empty one.
KeyProviderRef findKeyProvider(std::int32_t keyType);

// The key text of a key type: for the password type the 40 upper-case
// hexadecimal digits of SHA-1 over the text followed by the format's fixed
// 75-character string. Other types have no key text (empty).
std::string deriveKeyText(const std::string& text, std::int32_t keyType);

} // namespace Norvane
