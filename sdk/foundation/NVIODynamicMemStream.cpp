/*
 * Implements a seekable byte stream over one heap buffer that grows as it is written. The buffer
 * is obtained, resized and released through a replaceable set of functions, so those functions
 * must stay matched to the buffer they made. Initializing needs a closed stream, while reading and
 * writing need an open one. Closing keeps the contents, so reopening starts again at the first
 * byte. m_size marks the end of the written data, m_capacity the end of the buffer, and the
 * position may lie beyond both after a seek.
 */
#include "foundation/NVIODynamicMemStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Norvane {

void* NVIODynamicMemStream::defaultAllocate(std::size_t size) { return std::malloc(size); }
void NVIODynamicMemStream::defaultRelease(void* data) { std::free(data); }
void* NVIODynamicMemStream::defaultReallocate(void* data, std::size_t size) { return std::realloc(data, size); }

NVIODynamicMemStream::~NVIODynamicMemStream()
{
    close();
    releaseData();
}

// The function pointers stay set, so the stream can allocate again afterwards.
void NVIODynamicMemStream::releaseData()
{
    if (m_data) {
        m_release(m_data);
    }
    m_data = nullptr;
    m_capacity = 0;
    m_size = 0;
}

NVStatus NVIODynamicMemStream::initializeWithAllocator(std::uint32_t initialSize, AllocateFunction allocate,
                                                       ReleaseFunction release, ReallocateFunction reallocate,
                                                       float growth)
{
    if (m_open) {
        return kInvalidState;
    }
    if (!allocate || !release) {
        return kInvalidArguments;
    }
    // The old buffer goes back to the functions that made it.
    releaseData();
    m_allocate = allocate;
    m_release = release;
    m_reallocate = reallocate;
    return initialize(initialSize, growth);
}

NVStatus NVIODynamicMemStream::initialize(std::uint32_t initialSize, float growth)
{
    if (m_open) {
        return kInvalidState;
    }
    // Written as a negated range so that a NaN growth factor is refused too.
    if (!(growth > 1.0f && growth <= 2.0f) || initialSize > kMaxSize) {
        return kInvalidArguments;
    }
    // The new buffer is obtained before the old one is released, so running out of memory leaves
    // the existing contents in place. For size 0 the allocator may return null, which is not an
    // error.
    auto* data = static_cast<std::uint8_t*>(m_allocate(initialSize));
    if (!data && initialSize > 0) {
        return kOutOfMemory;
    }
    releaseData();
    m_data = data;
    m_initialSize = initialSize;
    m_capacity = data ? initialSize : 0;
    m_size = 0;
    m_position = 0;
    m_eof = false;
    m_growth = growth;
    return NV_SUCCESS;
}

// Opening a stream that is already open changes nothing, not even the position.
NVStatus NVIODynamicMemStream::open()
{
    if (!m_open) {
        m_eof = false;
        m_open = true;
        m_position = 0;
    }
    return NV_SUCCESS;
}

NVStatus NVIODynamicMemStream::close()
{
    if (m_open) {
        // Position -1 marks the closed state; makeRoom and readUntil test for it.
        m_position = -1;
        m_open = false;
    }
    return NV_SUCCESS;
}

// Room for count bytes at the position. All sizes are worked out in 64 bits:
// position + count must not wrap round to a small number that seems to fit.
bool NVIODynamicMemStream::makeRoom(std::uint32_t count)
{
    if (m_position < 0) {
        return false;
    }
    const std::uint64_t need = static_cast<std::uint64_t>(m_position) + count;
    if (need > kMaxSize) {
        return false;
    }
    if (need <= m_capacity) {
        return true;
    }
    // The product is at most 2 * 2^31, well inside the range of uint64.
    const float grown = static_cast<float>(m_capacity) * m_growth;
    // Takes the larger of the exact need and the geometric step, so many small writes cause few
    // reallocations. With capacity 100 and growth 1.5, a need of 110 gives 150, while a need of
    // 290 gives 290. From capacity 0 the need alone decides.
    const std::uint64_t geometric = std::min<std::uint64_t>(static_cast<std::uint64_t>(grown), kMaxSize);
    const std::uint64_t capacity = std::max(need, geometric);
    std::uint8_t* data = nullptr;
    if (m_reallocate) {
        data = static_cast<std::uint8_t*>(m_reallocate(m_data, static_cast<std::size_t>(capacity)));
        if (!data) {
            return false;  // the old buffer is still ours and intact
        }
    } else {
        data = static_cast<std::uint8_t*>(m_allocate(static_cast<std::size_t>(capacity)));
        if (!data) {
            return false;
        }
        // Without a reallocate function the old bytes are moved by hand, and the old buffer is
        // released only after the copy.
        if (m_data) {
            std::memcpy(data, m_data, m_capacity);
            m_release(m_data);
        }
    }
    m_data = data;
    m_capacity = static_cast<std::uint32_t>(capacity);
    return true;
}

std::uint32_t NVIODynamicMemStream::read(void* buffer, std::uint32_t count)
{
    m_lastError = NV_FAILURE;
    if (!m_open) {
        return 0;
    }
    // A position past the end is pulled back to the end.
    if (m_position < 0 || static_cast<std::uint32_t>(m_position) >= m_size) {
        m_position = static_cast<std::int32_t>(m_size);
        m_eof = true;
        return 0;
    }
    const std::uint32_t left = m_size - static_cast<std::uint32_t>(m_position);
    const std::uint32_t n = std::min(count, left);
    std::memcpy(buffer, m_data + m_position, n);
    m_position += static_cast<std::int32_t>(n);
    // End of file means that fewer bytes came back than were asked for. With 4 bytes left, reading
    // 4 leaves the flag clear and reading 8 returns 4 and sets it.
    m_eof = n < count;
    return n;
}

std::uint32_t NVIODynamicMemStream::write(const void* buffer, std::uint32_t count)
{
    m_lastError = NV_FAILURE;
    if (!m_open) {
        return 0;
    }
    m_eof = false;
    if (!makeRoom(count)) {
        m_lastError = kOutOfMemory;
        return 0;
    }
    const auto position = static_cast<std::uint32_t>(m_position);
    // A seek may have left a gap after the data. With size 10 and position 15, bytes 10 to 14 are
    // zeroed so that no uninitialized memory becomes readable.
    if (position > m_size) {
        std::memset(m_data + m_size, 0, position - m_size);
    }
    if (count > 0) {
        std::memcpy(m_data + position, buffer, count);
    }
    m_position = static_cast<std::int32_t>(position + count);
    // Overwriting in the middle keeps the size; only writing past the end raises it.
    m_size = std::max(m_size, position + count);
    return count;
}

// Moving past the end is allowed and neither allocates nor changes the size; a later write does
// that. From End with size 10, offset -3 gives position 7.
NVStatus NVIODynamicMemStream::seek(std::int64_t offset, SeekOrigin origin)
{
    if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max()) {
        return kInvalidArguments;
    }
    std::int64_t base = 0;
    switch (origin) {
    case Start:
        base = 0;
        break;
    case Current:
        base = m_position;
        break;
    case End:
        base = m_size;
        break;
    default:
        return NV_FAILURE;
    }
    m_eof = false;
    const std::int64_t target = base + offset;
    if (target < 0) {
        return NV_FAILURE;  // before the start: the position is unchanged
    }
    if (target > kMaxSize) {
        return kInvalidArguments;
    }
    m_position = static_cast<std::int32_t>(target);
    return NV_SUCCESS;
}

std::int64_t NVIODynamicMemStream::tell()
{
    m_lastError = NV_FAILURE;
    // The cast through 32 unsigned bits makes a closed stream's -1 come back as 4294967295.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(m_position));
}

// Returns a copy that includes the delimiter, with nothing appended after it. The copy comes from
// malloc whatever allocator the stream uses, so it must be freed with free. If no delimiter is
// left, the rest is skipped and end of file is set.
char* NVIODynamicMemStream::readUntil(char delimiter)
{
    m_lastError = NV_FAILURE;
    if (!m_open || m_position < 0 || static_cast<std::uint32_t>(m_position) >= m_size) {
        return nullptr;
    }
    const std::uint8_t* start = m_data + m_position;
    const std::uint32_t left = m_size - static_cast<std::uint32_t>(m_position);
    const auto* found = static_cast<const std::uint8_t*>(std::memchr(start, static_cast<unsigned char>(delimiter), left));
    if (!found) {
        m_position = static_cast<std::int32_t>(m_size);
        m_eof = true;
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(found - start) + 1;
    m_position += static_cast<std::int32_t>(length);
    m_eof = false;
    char* text = static_cast<char*>(std::malloc(length));
    if (!text) {
        m_lastError = kOutOfMemory;
        return nullptr;
    }
    std::memcpy(text, start, length);
    return text;
}

NVIOStreamInf* NVIODynamicMemStream::duplicate()
{
    auto* copy = new (std::nothrow) NVIODynamicMemStream;
    if (!copy) {
        m_lastError = kOutOfMemory;
        return nullptr;
    }
    // The functions are handed over before any buffer is made, so the copy's destructor releases
    // its buffer with the matching one.
    copy->m_allocate = m_allocate;
    copy->m_release = m_release;
    copy->m_reallocate = m_reallocate;
    if (m_data && m_capacity > 0) {
        copy->m_data = static_cast<std::uint8_t*>(m_allocate(m_capacity));
        if (!copy->m_data) {
            delete copy;
            return nullptr;
        }
        // Only the written bytes are copied, though the copy gets the full capacity.
        std::memcpy(copy->m_data, m_data, m_size);
        copy->m_capacity = m_capacity;
        copy->m_size = m_size;
    }
    copy->m_initialSize = m_initialSize;
    copy->m_growth = m_growth;
    return copy;
}

// Ownership passes to the caller, who must release the buffer with the function that matches the
// stream's allocator. The size is reset here, so it has to be obtained beforehand.
NVStatus NVIODynamicMemStream::detachBuffer(std::uint8_t*& buffer)
{
    buffer = m_data;
    m_data = nullptr;
    m_capacity = 0;
    m_size = 0;
    return close();
}

} // namespace Norvane
