#include "ReplyKeeper.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/Error.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVStatus.h"

namespace Norvane {

namespace {

// A file without a name in the folder, readable by this process alone; -1
// with the cause in `cause` where none can be made.
int openUnlinkedTemporary(const std::string& folder, int& cause)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    cause = errno;
    if (cause != EOPNOTSUPP && cause != EISDIR && cause != EINVAL) {
        return -1;
    }
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = folder + "/imbrix-reply-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        cause = errno;
        return -1;
    }
    ::unlink(pattern.c_str());
    return fd;
}

// The folder lies on a file system held in memory.
bool inMemoryFileSystem(const std::string& folder)
{
    struct statfs about {};
    if (::statfs(folder.c_str(), &about) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(about.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

} // namespace

// What the daemon holds of a kept reply, and its place in the keeper's list.
struct ReplyKeeper::Handle {
    ReplyKeeper* keeper;
    std::shared_ptr<KeptReply> reply;
    std::list<std::shared_ptr<KeptReply>>::iterator where;
};

std::vector<std::string> ReplyKeeper::defaultFolders()
{
    std::vector<std::string> found;
    const char* fromEnvironment = std::getenv("TMPDIR");
    if (fromEnvironment && fromEnvironment[0] == '/') {
        found.emplace_back(fromEnvironment);
    }
    for (const char* folder : {"/var/tmp", "/tmp"}) {
        if (found.empty() || found.front() != folder) {
            found.emplace_back(folder);
        }
    }
    return found;
}

ReplyKeeper::ReplyKeeper(std::vector<std::string> folders) : folders(std::move(folders)) {}

ReplyKeeper::~ReplyKeeper() { stop(); }

void ReplyKeeper::start()
{
    if (writer.joinable()) {
        return;
    }
    // Past a file size limit (ulimit -f) a write fails with EFBIG rather
    // than the process being ended.
    std::signal(SIGXFSZ, SIG_IGN);
    {
        const std::lock_guard lock(mutex);
        stopping = false;
    }
    writer = std::thread([this] { runWriter(); });
}

void ReplyKeeper::stop()
{
    if (!writer.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        for (const std::shared_ptr<KeptReply>& reply : toMove) {
            reply->queued = false;
        }
        toMove.clear();
    }
    changed.notify_all();
    writer.join();
}

MHD_Response* ReplyKeeper::makeResponse(std::uint8_t* buffer, std::uint32_t size, ImageCache::WorkingMemory& memory)
{
    std::unique_ptr<Handle> handle;
    try {
        auto reply = std::make_shared<KeptReply>(buffer, size, std::move(memory));
        buffer = nullptr;
        handle.reset(new Handle{this, std::move(reply), {}});
        const std::lock_guard lock(mutex);
        handle->where = replies.insert(replies.end(), handle->reply);
    } catch (const std::bad_alloc&) {
        std::free(buffer);
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create the response");
    }
    // Read in blocks into the daemon's own buffer, so that the bytes can
    // move to a file while the client takes them.
    MHD_Response* response =
        MHD_create_response_from_callback(size, KeptReply::kDaemonBlock, &readReply, handle.get(), &freeHandle);
    if (!response) {
        freeHandle(handle.release());
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create the response");
    }
    handle.release();
    return response;
}

ssize_t ReplyKeeper::readReply(void* handle, std::uint64_t pos, char* buffer, std::size_t max)
{
    return static_cast<Handle*>(handle)->reply->read(pos, buffer, max);
}

void ReplyKeeper::freeHandle(void* data)
{
    auto* handle = static_cast<Handle*>(data);
    // A move of it under way or queued stops: nobody reads it again.
    handle->reply->release();
    {
        const std::lock_guard lock(handle->keeper->mutex);
        handle->keeper->replies.erase(handle->where);
    }
    delete handle;
}

void ReplyKeeper::moveDue(bool roomWanted)
{
    const auto now = std::chrono::steady_clock::now();
    bool handed = false;
    {
        const std::lock_guard lock(mutex);
        if (stopping || !writer.joinable()) {
            return;
        }
        for (const std::shared_ptr<KeptReply>& reply : replies) {
            // Asked of every reply, so that its pace is followed while
            // nobody waits.
            if (reply->isDue(now, kReplyHold) && roomWanted && !reply->queued && !reply->unmovable) {
                reply->queued = true;
                toMove.push_back(reply);
                handed = true;
            }
        }
    }
    if (handed) {
        changed.notify_all();
    }
}

void ReplyKeeper::waitForWriter()
{
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return (toMove.empty() && !busy) || stopping; });
}

std::size_t ReplyKeeper::getNumKept() const
{
    const std::lock_guard lock(mutex);
    return replies.size();
}

std::size_t ReplyKeeper::getNumInMemory() const
{
    const std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const std::shared_ptr<KeptReply>& reply : replies) {
        count += reply->inMemory() ? 1 : 0;
    }
    return count;
}

void ReplyKeeper::runWriter()
{
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !toMove.empty(); });
        if (stopping) {
            return;
        }
        std::shared_ptr<KeptReply> reply = std::move(toMove.front());
        toMove.pop_front();
        busy = true;
        lock.unlock();
        try {
            move(reply);
        } catch (...) {
            // Out of memory for a message: the reply stays in memory.
        }
        lock.lock();
        reply->queued = false;
        busy = false;
        // The last reference may be this one: let it go without the lock.
        lock.unlock();
        reply.reset();
        changed.notify_all();
        lock.lock();
    }
}

void ReplyKeeper::move(const std::shared_ptr<KeptReply>& reply)
{
    const std::uint64_t bytes = reply->bytesToMove();
    if (bytes == 0) {
        return;
    }
    // Booked before it is written: past the bound the reply stays in memory
    // for now, and is tried again once other files have gone.
    std::uint64_t used = diskBytes.load(std::memory_order_relaxed);
    do {
        if (used + bytes > diskBound) {
            return;
        }
    } while (!diskBytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));

    std::string causes;
    for (const std::string& folder : folders) {
        int cause = 0;
        if (inMemoryFileSystem(folder)) {
            causes += (causes.empty() ? "" : "; ") + folder + ": a file system in memory";
            continue;
        }
        const int fd = openUnlinkedTemporary(folder, cause);
        if (fd >= 0) {
            cause = reply->moveTo(fd, &diskBytes, bytes);
            if (cause == 0) {
                return;
            }
            ::close(fd);
            if (cause == ECANCELED) {
                // Let go meanwhile: it goes with its memory.
                diskBytes.fetch_sub(bytes, std::memory_order_relaxed);
                return;
            }
        }
        causes += (causes.empty() ? "" : "; ") + folder + ": " + std::strerror(cause);
    }
    diskBytes.fetch_sub(bytes, std::memory_order_relaxed);
    {
        const std::lock_guard lock(mutex);
        reply->unmovable = true;
    }
    NVLogHandle().warning("could not move a reply of %llu bytes to a temporary file (%s); it stays in memory",
                          static_cast<unsigned long long>(reply->getSize()),
                          causes.empty() ? "no temporary folder" : causes.c_str());
}

} // namespace Norvane
