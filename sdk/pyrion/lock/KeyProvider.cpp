/*
 * Turns passwords into key material and keeps the process-wide table of providers by key type. A
 * password becomes either 40 hexadecimal digits through deriveKeyText or 20 raw digest bytes
 * through KeyProviderPwd::getKey. KeyProviderRef counts the references to a provider, so one that
 * findKeyProvider handed out lives on after it is unregistered. The registry's mutex guards the
 * map alone: getKeyType is called before it is taken, and a displaced provider is released after
 * it is dropped.
 */
#include "pyrion/lock/KeyProvider.h"

#include <cstring>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>

#include "pyrion/lock/SHA1.h"
#include "pyrion/lock/SecureZero.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

namespace {

// Fixed by the format (the QV2 key text); a public constant, not a secret.
constexpr char kPasswordSalt[] = "Qz7 mWp.Rt4-KvBn 2Lx Hc9Yu Je3 Pq,;oZ 81gh kMr5 Tn6w fiv7c Ud0s bxg Zo4yaQl";
static_assert(sizeof kPasswordSalt == 76, "the password salt is 75 characters");

// The bytes are overwritten before clear, since clear resets the length and can leave them in the
// string's storage.
void wipe(std::string& text)
{
    secureZero(text.data(), text.size());
    text.clear();
}

KeyBuffer bufferOf(const void* bytes, std::size_t n)
{
    KeyBuffer buffer;
    // Zero bytes give a buffer with a null pointer and size 0, which is how a provider says it has
    // no key.
    if (n == 0) {
        return buffer;
    }
    unsigned char* target = buffer.allocate(n);
    if (target == nullptr) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    std::memcpy(target, bytes, n);
    return buffer;
}

struct Registry {
    std::mutex mutex;
    std::map<std::int32_t, KeyProviderRef> providers;
};

Registry& registry()
{
    // Created on first use and never destroyed, so providers unregistered
    // during static destruction still find it.
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

KeyBuffer KeyProvider::getKey(const char* /*description*/, std::uint32_t mode)
{
    std::string text = getKeyText(mode);
    KeyBuffer key;
    try {
        key = bufferOf(text.data(), text.size());
    } catch (...) {
        wipe(text);
        throw;
    }
    wipe(text);
    return key;
}

void KeyProvider::onWrongKey() { throw SecurityException(*this); }

std::string KeyProviderPwd::getKeyText(std::uint32_t mode)
{
    std::string password = getPassword(mode);
    // An empty password means no key and is not hashed, because its digest would be 40 digits long
    // and pass for a real key text.
    if (password.empty()) {
        return {};
    }
    std::string text;
    try {
        text = deriveKeyText(password, kKeyTypePassword);
    } catch (...) {
        wipe(password);
        throw;
    }
    wipe(password);
    return text;
}

KeyBuffer KeyProviderPwd::getKey(const char* description, std::uint32_t mode)
{
    std::string password = getPasswordFor(description, mode);
    if (password.empty()) {
        return {};
    }
    // The digest covers the password alone, so these 20 bytes are not the bytes of getKeyText,
    // unlike in the base class.
    SHA1Digest digest = computeSHA1(password.data(), password.size());
    wipe(password);
    KeyBuffer key;
    try {
        key = bufferOf(digest.data(), digest.size());
    } catch (...) {
        secureZero(digest.data(), digest.size());
        throw;
    }
    secureZero(digest.data(), digest.size());
    return key;
}

std::string KeyProviderPwdIStream::getPassword(std::uint32_t mode) { return getPasswordFor("This Pyrion image", mode); }

std::string KeyProviderPwdIStream::getPasswordFor(const char* description, std::uint32_t mode)
{
    if (mode == kKeyModeWrite || mode == kKeyModeRead) {
        m_output << '\n' << "Enter password for " << (description != nullptr ? description : "") << ' ';
    } else {
        m_output << "Internal Error";
    }
    m_output.flush();
    if (m_output.good()) {
        char line[kMaxPasswordLength + 1] = {};
        m_input.getline(line, sizeof line);
        // A line longer than 99 characters sets the fail bit, and input that ends before a newline
        // sets the end-of-file bit; good() refuses both. An empty line passes and gives an empty
        // password.
        if (m_input.good()) {
            std::string password(line);
            secureZero(line, sizeof line);
            return password;
        }
        secureZero(line, sizeof line);
    }
    throw NVUtilException(NV_INTERNAL_ERROR);
}

void KeyProviderPwdIStream::onWrongKey()
{
    m_output << "Incorrect password" << '\n';
    m_output.flush();
}

KeyProviderRef::KeyProviderRef(KeyProvider* provider)
{
    if (provider == nullptr) {
        return;
    }
    m_count = new (std::nothrow) std::atomic<std::uint32_t>(1);
    if (m_count == nullptr) {
        // The caller gave up ownership with the call, and no destructor runs for an object whose
        // constructor throws, so the provider is deleted here.
        delete provider;
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    m_provider = provider;
}

KeyProviderRef::KeyProviderRef(const KeyProviderRef& other) : m_provider(other.m_provider), m_count(other.m_count)
{
    if (m_count != nullptr) {
        m_count->fetch_add(1, std::memory_order_relaxed);
    }
}

KeyProviderRef& KeyProviderRef::operator=(const KeyProviderRef& other)
{
    if (this != &other) {
        if (other.m_count != nullptr) {
            other.m_count->fetch_add(1, std::memory_order_relaxed);
        }
        release();
        m_provider = other.m_provider;
        m_count = other.m_count;
    }
    return *this;
}

void KeyProviderRef::release()
{
    // The thread that takes the count from 1 to 0 deletes both objects; acquire-release order
    // makes the other holders' earlier writes visible to it. The pointers are then cleared, so a
    // second call, such as the destructor's, does nothing.
    if (m_count != nullptr && m_count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete m_provider;
        delete m_count;
    }
    m_provider = nullptr;
    m_count = nullptr;
}

void registerKeyProvider(const KeyProviderRef& provider)
{
    if (!provider) {
        throw NVUtilException(NV_NULL_POINTER_DEREFERENCED);
    }
    const std::int32_t type = provider->getKeyType();
    KeyProviderRef previous;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        KeyProviderRef& entry = r.providers[type];
        // Holds the old provider across the assignment below, so that its count cannot reach zero
        // while the lock is held.
        previous = entry;
        entry = provider;
    }
    // The old provider may be deleted here, outside the registry's lock.
    previous.release();
}

void unregisterKeyProvider(const KeyProviderRef& provider)
{
    if (!provider) {
        throw NVUtilException(NV_NULL_POINTER_DEREFERENCED);
    }
    const std::int32_t type = provider->getKeyType();
    KeyProviderRef removed;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.providers.find(type);
        // A provider that a later registration has replaced must not remove its successor, so
        // identity is compared as well as type.
        if (it != r.providers.end() && it->second.get() == provider.get()) {
            removed = it->second;
            r.providers.erase(it);
        }
    }
    removed.release();
}

KeyProviderRef findKeyProvider(std::int32_t keyType)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.providers.find(keyType);
    // The reference is copied under the lock, so the count is raised before another thread can
    // erase the entry.
    return it == r.providers.end() ? KeyProviderRef() : it->second;
}

std::string deriveKeyText(const std::string& text, std::int32_t keyType)
{
    if (keyType != kKeyTypePassword) {
        return {};
    }
    SHA1Context context;
    sha1Init(context);
    sha1Update(context, text.data(), text.size());
    sha1Update(context, kPasswordSalt, sizeof kPasswordSalt - 1);
    std::uint8_t digest[kSHA1DigestSize];
    sha1Final(context, digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result(2 * kSHA1DigestSize, '0');
    for (std::size_t i = 0; i < kSHA1DigestSize; ++i) {
        // High half first: a digest byte 0x3F becomes '3' and 'F'. The 40 digits stay within the
        // 72 bytes a cipher key may have.
        result[2 * i] = kHex[digest[i] >> 4];
        result[2 * i + 1] = kHex[digest[i] & 15];
    }
    secureZero(digest, sizeof digest);
    return result;
}

} // namespace Norvane
