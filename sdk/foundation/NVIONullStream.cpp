/*
 * Keeps only a position: read and write both go through advance, which moves it by the requested
 * count while the stream is open. Closing keeps the count, so a reopened stream goes on from
 * there.
 */
#include "foundation/NVIONullStream.h"

#include <new>

namespace Norvane {

NVStatus NVIONullStream::open()
{
    m_open = true;
    return NV_SUCCESS;
}

NVStatus NVIONullStream::close()
{
    m_open = false;
    return NV_SUCCESS;
}

std::uint32_t NVIONullStream::advance(std::uint32_t count)
{
    std::int64_t next = 0;
    // A count that would pass the 64-bit limit is refused whole, leaving the position unchanged.
    if (!m_open || __builtin_add_overflow(m_count, static_cast<std::int64_t>(count), &next)) {
        return 0;
    }
    m_count = next;
    return count;
}

std::uint32_t NVIONullStream::read(void* /*buffer*/, std::uint32_t count) { return advance(count); }

std::uint32_t NVIONullStream::write(const void* /*buffer*/, std::uint32_t count) { return advance(count); }

NVStatus NVIONullStream::seek(std::int64_t offset, SeekOrigin origin)
{
    if (!m_open) {
        return NV_FAILURE;
    }
    std::int64_t target = 0;
    if (origin == Start) {
        target = offset;
    } else if (origin != Current || __builtin_add_overflow(m_count, offset, &target)) {
        return NV_FAILURE;
    }
    m_count = target;
    return NV_SUCCESS;
}

NVIOStreamInf* NVIONullStream::duplicate() { return new (std::nothrow) NVIONullStream; }

char* NVIONullStream::readUntil(char /*delimiter*/) { return nullptr; }

} // namespace Norvane
