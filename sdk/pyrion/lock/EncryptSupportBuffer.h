#pragma once
// Reference-counted byte buffers in which key providers hand out keys. The
// count changes by atomic adds, so copies may be released on any thread;
// the last release wipes the bytes before freeing them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/NVUtilException.h"
#include "pyrion/lock/SecureZero.h"

namespace Norvane {

template <typename T>
class EncryptSupportSharedBuffer {
public:
    EncryptSupportSharedBuffer() = default;
    EncryptSupportSharedBuffer(const EncryptSupportSharedBuffer& other) : m_data(other.m_data), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->fetch_add(1, std::memory_order_relaxed);
        }
    }
    EncryptSupportSharedBuffer& operator=(const EncryptSupportSharedBuffer& other)
    {
        if (this != &other) {
            if (other.m_count != nullptr) {
                other.m_count->fetch_add(1, std::memory_order_relaxed);
            }
            release();
            m_data = other.m_data;
            m_count = other.m_count;
            m_wipeBytes = other.m_wipeBytes;
        }
        return *this;
    }
    virtual ~EncryptSupportSharedBuffer() { release(); }

    // Takes ownership of bytes from new[] (null empties the buffer). Throws
    // NVUtilException(8) when the count cannot be allocated; the bytes are
    // then freed.
    void reset(T* bytes, std::size_t wipeBytes = 0)
    {
        release();
        if (bytes == nullptr) {
            return;
        }
        m_count = new (std::nothrow) std::atomic<std::uint32_t>(1);
        if (m_count == nullptr) {
            secureZero(bytes, wipeBytes);
            delete[] bytes;
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
        m_data = bytes;
        m_wipeBytes = wipeBytes;
    }
    // n new zeroed elements, or null when out of memory.
    virtual T* allocate(std::size_t n)
    {
        T* bytes = new (std::nothrow) T[n]();
        if (bytes == nullptr) {
            return nullptr;
        }
        reset(bytes, n * sizeof(T));
        return bytes;
    }

    T* get() const { return m_data; }

protected:
    void release()
    {
        if (m_count != nullptr && m_count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            secureZero(m_data, m_wipeBytes);
            delete[] m_data;
            delete m_count;
        }
        m_data = nullptr;
        m_count = nullptr;
        m_wipeBytes = 0;
    }

    T* m_data = nullptr;
    std::atomic<std::uint32_t>* m_count = nullptr;
    std::size_t m_wipeBytes = 0;
};

template <typename T>
class EncryptSupportSizeAwareBuffer : public EncryptSupportSharedBuffer<T> {
public:
    T* allocate(std::size_t n) override
    {
        T* bytes = EncryptSupportSharedBuffer<T>::allocate(n);
        m_size = bytes == nullptr ? 0 : n;
        return bytes;
    }
    std::size_t size() const { return this->m_data == nullptr ? 0 : m_size; }

private:
    std::size_t m_size = 0;
};

} // namespace Norvane
