/*
 * Serves reads and writes from one block of memory whose size is fixed by initialize, which works
 * only on a closed stream. open then puts the position at 0, read and write move it on, and close
 * parks it. m_ownsData decides whether the block is freed when it is replaced or the stream
 * destroyed.
 */
#include "foundation/NVIOMemStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Norvane {

NVIOMemStream::~NVIOMemStream()
{
    close();
    releaseData();
}

void NVIOMemStream::releaseData()
{
    if (m_ownsData) {
        std::free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_ownsData = false;
}

NVStatus NVIOMemStream::initialize(std::uint64_t size)
{
    if (m_open) {
        return kInvalidState;
    }
    // malloc(0) may give null; one spare byte keeps "no buffer" distinct.
    auto* data = static_cast<std::uint8_t*>(size < SIZE_MAX ? std::malloc(static_cast<std::size_t>(size) + 1) : nullptr);
    // SIZE_MAX also ends here, as adding the spare byte would wrap to 0.
    if (!data) {
        return kOutOfMemory;
    }
    // Only now is the old buffer dropped, so a failed allocation leaves the stream as it was.
    releaseData();
    m_data = data;
    m_size = size;
    m_ownsData = true;
    m_position = 0;
    m_eof = size == 0;
    return NV_SUCCESS;
}

NVStatus NVIOMemStream::initialize(void* buffer, std::uint64_t size)
{
    if (m_open) {
        return kInvalidState;
    }
    if (!buffer) {
        return initialize(size);
    }
    releaseData();
    m_data = static_cast<std::uint8_t*>(buffer);
    m_size = size;
    m_position = 0;
    m_eof = size == 0;
    return NV_SUCCESS;
}

NVStatus NVIOMemStream::open()
{
    // Opening an open stream keeps its position.
    if (!m_open) {
        m_open = true;
        m_position = 0;
    }
    return NV_SUCCESS;
}

NVStatus NVIOMemStream::close()
{
    if (m_open) {
        m_open = false;
        m_position = kClosedPosition;
    }
    return NV_SUCCESS;
}

// The closed position alone would not stop transfers once buffers pass 4 GiB,
// so transfers also need the stream open; the size test is written so that it
// cannot overflow.
std::uint32_t NVIOMemStream::read(void* buffer, std::uint32_t count)
{
    if (!m_open || !m_data || m_position >= m_size) {
        m_eof = true;
        return 0;
    }
    const std::uint64_t left = m_size - m_position;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, left));
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    // With 10 bytes and position 8, a read of 4 delivers 2 and sets the flag; a read of 2 delivers
    // the same and leaves it clear until the next one.
    m_eof = count > left;
    return n;
}

std::uint32_t NVIOMemStream::write(const void* buffer, std::uint32_t count)
{
    if (!m_open || !m_data || m_position >= m_size) {
        m_eof = true;
        return 0;
    }
    const std::uint64_t left = m_size - m_position;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, left));
    std::memcpy(m_data + m_position, buffer, n);
    m_position += n;
    m_eof = count > left;
    return n;
}

NVStatus NVIOMemStream::seek(std::int64_t offset, SeekOrigin origin)
{
    switch (origin) {
    case Start:
        m_position = static_cast<std::uint64_t>(offset);
        break;
    case Current:
        // Unsigned wraparound makes negative offsets work: 10 plus -4 gives 6.
        m_position += static_cast<std::uint64_t>(offset);
        break;
    case End:
        m_position = m_size + static_cast<std::uint64_t>(offset);
        break;
    default:
        return NV_BAD_PARAMETER;
    }
    m_eof = m_position > m_size;
    return NV_SUCCESS;
}

NVIOStreamInf* NVIOMemStream::duplicate()
{
    if (!m_data || m_size == 0) {
        return nullptr;
    }
    auto* copy = new (std::nothrow) NVIOMemStream;
    if (copy) {
        // The copy borrows this buffer, so it sees later changes and must not be used after this
        // stream releases it.
        copy->initialize(m_data, m_size);
    }
    return copy;
}

} // namespace Norvane
