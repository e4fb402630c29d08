#include "KeptReply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <microhttpd.h>

namespace Norvane {

namespace {

// 0 once every byte is written, else the write's cause (EFBIG past a file
// size limit, ENOSPC on a full disk).
int writeAll(int fd, const std::uint8_t* data, std::uint64_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 30)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        data += n;
        size -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

KeptReply::KeptReply(std::uint8_t* buffer, std::uint64_t size, ImageCache::WorkingMemory memory)
    : buffer(buffer), size(size), memory(std::move(memory))
{
}

KeptReply::~KeptReply()
{
    std::free(buffer);
    if (fd >= 0) {
        ::close(fd);
    }
    if (diskAccount) {
        diskAccount->fetch_sub(diskBooked, std::memory_order_relaxed);
    }
}

ssize_t KeptReply::read(std::uint64_t pos, char* out, std::size_t max)
{
    const std::lock_guard lock(mutex);
    if (pos >= size) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - pos));
    if (buffer) {
        std::memcpy(out, buffer + pos, n);
    } else {
        // The daemon reads forward only: what lies before the file was read.
        if (pos < fileBase) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(pos - fileBase));
        if (got <= 0) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        n = static_cast<std::size_t>(got);
    }
    taken = std::max(taken, pos + n);
    return static_cast<ssize_t>(n);
}

std::uint64_t KeptReply::bytesToMove() const
{
    const std::lock_guard lock(mutex);
    return buffer ? size - taken : 0;
}

bool KeptReply::inMemory() const
{
    const std::lock_guard lock(mutex);
    return buffer != nullptr;
}

int KeptReply::moveTo(int file, std::atomic<std::uint64_t>* account, std::uint64_t booked)
{
    std::uint64_t base = 0;
    {
        const std::lock_guard lock(mutex);
        if (!buffer) {
            return EALREADY;
        }
        base = taken;
    }
    // Written without the lock, so the daemon goes on sending meanwhile;
    // only the mover frees the buffer.
    if (const int cause = writeAll(file, buffer + base, size - base); cause != 0) {
        return cause;
    }
    std::uint8_t* freed = nullptr;
    ImageCache::WorkingMemory room;
    {
        const std::lock_guard lock(mutex);
        fd = file;
        fileBase = base;
        freed = std::exchange(buffer, nullptr);
        room = std::move(memory);
        diskAccount = account;
        diskBooked = booked;
    }
    std::free(freed);
    return 0;
}

} // namespace Norvane
