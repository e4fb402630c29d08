/*
 * Presents a range of a parent stream as a stream of its own by translating positions and cutting
 * reads and writes at the range's end. initialize() sets the parent and range, and open() must
 * follow to place the parent at the range's start. Each transfer asks the parent where it stands,
 * so moving the parent elsewhere also moves this stream.
 */
#include "foundation/NVIOSubStream.h"

#include <new>

namespace Norvane {

NVIOSubStream::~NVIOSubStream() { releaseParent(); }

NVStatus NVIOSubStream::releaseParent()
{
    if (m_parent) {
        m_parent->close();
        if (m_ownsParent) {
            delete m_parent;
        }
    }
    m_parent = nullptr;
    m_ownsParent = false;
    m_start = 0;
    m_end = 0;
    return NV_SUCCESS;
}

NVStatus NVIOSubStream::initialize(NVIOStreamInf* parent, std::int64_t start, std::int64_t end, bool ownsParent)
{
    if (m_parent) {
        m_parent->close();
        // Giving the same parent again only closes it, so the range can be changed without
        // deleting the stream still in use.
        if (m_ownsParent && m_parent != parent) {
            delete m_parent;
        }
    }
    m_parent = parent;
    m_eof = false;
    m_start = start;
    m_end = end;
    if (end < start) {
        // With a reversed range the caller keeps responsibility for deleting the parent, even if
        // this object owned it before.
        m_ownsParent = false;
        return NV_FAILURE;
    }
    m_ownsParent = ownsParent;
    return NV_SUCCESS;
}

bool NVIOSubStream::isOpen() { return m_parent && m_parent->isOpen(); }

NVStatus NVIOSubStream::open()
{
    m_eof = false;
    if (!m_parent) {
        return kNotInitialized;
    }
    if (!m_parent->isOpen()) {
        if (NVStatus status = m_parent->open(); status != NV_SUCCESS) {
            return status;
        }
    }
    return m_parent->seek(m_start, Start);
}

NVStatus NVIOSubStream::close() { return m_parent ? m_parent->close() : NV_SUCCESS; }

std::uint32_t NVIOSubStream::read(void* buffer, std::uint32_t count)
{
    const std::int64_t p = m_parent ? m_parent->tell() : -1;
    if (p < 0) {
        m_eof = false;
        return 0;
    }
    // Written as count > end - p so that nothing can overflow.
    if (p >= m_end || static_cast<std::int64_t>(count) > m_end - p) {
        m_eof = true;
        if (p >= m_end) {
            return 0;
        }
        return m_parent->read(buffer, static_cast<std::uint32_t>(m_end - p));
    }
    // A request ending exactly at the range's end comes here: with 10 bytes left, a full read of
    // 10 leaves EOF false, while asking for 11 sets it.
    const std::uint32_t got = m_parent->read(buffer, count);
    m_eof = got < count;
    return got;
}

std::uint32_t NVIOSubStream::write(const void* buffer, std::uint32_t count)
{
    m_eof = false;
    const std::int64_t p = m_parent ? m_parent->tell() : -1;
    if (p < 0 || p >= m_end) {
        return 0;
    }
    // Writing cannot enlarge the range: with 10 bytes of room, a count of 20 passes on only 10.
    const std::int64_t room = m_end - p;
    const auto n = room < static_cast<std::int64_t>(count) ? static_cast<std::uint32_t>(room) : count;
    return m_parent->write(buffer, n);
}

NVStatus NVIOSubStream::seek(std::int64_t offset, SeekOrigin origin)
{
    if (!m_parent) {
        return kNotInitialized;
    }
    std::int64_t base = 0;
    switch (origin) {
    case Start:
        base = m_start;
        break;
    case Current:
        base = m_parent->tell();
        if (base < 0) {
            return m_parent->getLastError();
        }
        break;
    case End:
        base = m_end;
        break;
    default:
        return NV_FAILURE;
    }
    m_eof = false;
    std::int64_t target = 0;
    // For the range 100 to 200, End with -10 goes to 190 and End with 0 to 200, but End with 1 is
    // refused and the parent does not move.
    if (__builtin_add_overflow(base, offset, &target) || target < m_start || target > m_end) {
        return kInvalidArguments;
    }
    return m_parent->seek(target, Start);
}

std::int64_t NVIOSubStream::tell()
{
    if (!m_parent) {
        return -1;
    }
    const std::int64_t p = m_parent->tell();
    return p < 0 ? p : p - m_start;
}

NVIOStreamInf* NVIOSubStream::duplicate()
{
    auto* copy = new (std::nothrow) NVIOSubStream;
    if (!copy) {
        return nullptr;
    }
    if (copy->initialize(m_parent, m_start, m_end, false) != NV_SUCCESS) {
        // Clearing the pointer first keeps the copy's destructor from closing the parent this
        // stream still uses.
        copy->m_parent = nullptr;  // not owned: nothing to release
        delete copy;
        return nullptr;
    }
    return copy;
}

} // namespace Norvane
