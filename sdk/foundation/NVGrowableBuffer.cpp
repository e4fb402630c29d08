/*
 * Keeps one heap block and a size in use: a request within capacity only changes the size, while a
 * larger one goes through realloc, which carries the old bytes over.
 */
#include "foundation/NVGrowableBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace Norvane {

NVGrowableBuffer::NVGrowableBuffer() { resize(0); }

NVGrowableBuffer::NVGrowableBuffer(std::uint64_t size) { resize(size); }

NVGrowableBuffer::~NVGrowableBuffer() { std::free(m_data); }

bool NVGrowableBuffer::resize(std::uint64_t size)
{
    m_size = size;
    // With a capacity of 100, resize(40) keeps the block and resize(101) reallocates; the bytes
    // gained are left unset.
    if (size > m_capacity) {
        m_reallocated = true;
        void* grown = size <= std::numeric_limits<std::size_t>::max() ? std::realloc(m_data, size) : nullptr;
        if (grown) {
            m_data = static_cast<std::uint8_t*>(grown);
            m_capacity = size;
        } else {
            std::free(m_data);
            m_data = nullptr;
            m_capacity = 0;
            m_size = 0;
        }
    } else {
        m_reallocated = false;
    }
    return m_data != nullptr;
}

void NVGrowableBuffer::fill(std::uint8_t value)
{
    if (m_data) {
        std::memset(m_data, value, m_size);
    }
}

} // namespace Norvane
