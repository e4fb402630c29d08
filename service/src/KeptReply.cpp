#include "KeptReply.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <microhttpd.h>

namespace Norvane {

namespace {

// The most one write takes, so that a move whose reply is let go meanwhile
// stops within a piece.
constexpr std::uint64_t kWritePiece = 1024 * 1024;

// 0 once every byte is written, else the write's cause (EFBIG past a file
// size limit, ENOSPC on a full disk), or ECANCELED once `stop` is set.
int writeAll(int fd, const std::uint8_t* data, std::uint64_t size, const std::atomic<bool>& stop)
{
    while (size > 0) {
        if (stop.load(std::memory_order_relaxed)) {
            return ECANCELED;
        }
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(std::min(size, kWritePiece)));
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
    std::uint8_t* freed = nullptr;
    const ssize_t result = [&]() -> ssize_t {
        const std::lock_guard lock(mutex);
        if (pos >= size) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - pos));
        if (buffer) {
            if (pos < dropEnd) {
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            std::memcpy(out, buffer + pos, n);
        } else {
            // The daemon reads forward only: what lies before the file was
            // read.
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
        if (buffer && !moving && (taken == size || taken - dropEnd >= kGiveBackStep)) {
            giveBackTaken(taken == size, freed);
        }
        return static_cast<ssize_t>(n);
    }();
    // The last byte taken: the buffer and its room go now, not once the
    // daemon lets go of the response.
    if (freed) {
        std::free(freed);
        keepBlockOnly();
    }
    return result;
}

void KeptReply::keepBlockOnly()
{
    // The buffer is gone: no other thread touches the room any more (a move
    // finds no buffer, and the daemon reads no further), and the reply is
    // not destroyed while the daemon or the mover holds it.
    memory.shrinkTo(kDaemonBlock);
}

void KeptReply::giveBackTaken(bool all, std::uint8_t*& freed)
{
    if (all) {
        freed = std::exchange(buffer, nullptr);
        return;
    }
    if (dropFailed) {
        return;
    }
    // Only whole pages inside the buffer: the allocator's own records lie
    // just before and after it.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    if (dropEnd == 0) {
        dropBegin = ((start + page - 1) & ~(page - 1)) - start;
        dropEnd = dropBegin;
    }
    const std::uint64_t end = ((start + taken) & ~(page - 1)) - start;
    if (end <= dropEnd) {
        return;
    }
    if (::madvise(buffer + dropEnd, end - dropEnd, MADV_DONTNEED) != 0) {
        dropFailed = true;
        return;
    }
    dropEnd = end;
    memory.shrinkTo(std::max(size - (dropEnd - dropBegin), kDaemonBlock));
}

std::uint64_t KeptReply::bytesToMove() const
{
    const std::lock_guard lock(mutex);
    return buffer && !released.load(std::memory_order_relaxed) ? size - taken : 0;
}

bool KeptReply::isDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration hold)
{
    const std::lock_guard lock(mutex);
    if (!buffer || moving || now - since < hold) {
        return false;
    }
    if (now - paceStart >= hold) {
        paceBytes = taken - paceTaken;
        paceSpan = now - paceStart;
        paceStart = now;
        paceTaken = taken;
    }
    // rest / (paceBytes / paceSpan) > hold, without dividing by a pace of 0.
    const double rest = static_cast<double>(size - taken);
    return rest * static_cast<double>(paceSpan.count()) >
           static_cast<double>(paceBytes) * static_cast<double>(hold.count());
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
        moving = true;
    }
    // Written without the lock, so the daemon goes on sending meanwhile;
    // only the mover frees the buffer.
    if (const int cause = writeAll(file, buffer + base, size - base, released); cause != 0) {
        const std::lock_guard lock(mutex);
        moving = false;
        return cause;
    }
    std::uint8_t* freed = nullptr;
    {
        const std::lock_guard lock(mutex);
        moving = false;
        fd = file;
        fileBase = base;
        freed = std::exchange(buffer, nullptr);
        diskAccount = account;
        diskBooked = booked;
    }
    std::free(freed);
    keepBlockOnly();
    return 0;
}

} // namespace Norvane
