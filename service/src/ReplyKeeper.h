#pragma once
// The large replies of the server on their way to their clients (see
// KeptReply), and the writer that moves those not taken within kReplyHold,
// and not being taken fast enough to be gone within another, to files while
// requests wait for room, so that a slow or stalled client does not hold
// room that others need.
//
// The files go to the first of the temporary folders that takes them
// ($TMPDIR when absolute, /var/tmp, /tmp): a folder on a memory file system
// (tmpfs, ramfs) is passed over, since a file there saves no memory, and so
// is one where the file cannot be made or written (full, read-only, a file
// size limit). The files take at most the disk bound ("maxmemory") together.
// A reply that no folder takes, or that would pass the bound, stays in memory
// and booked until sent, as before; the worker goes on. The writing is done
// by a thread of its own, so that the keeper's other rounds go on meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "ImageCache.h"
#include "KeptReply.h"

namespace Norvane {

class ReplyKeeper {
public:
    // How long a large reply may wait for its client before it gives its
    // room back to requests waiting for some, moved to a file.
    static constexpr std::chrono::milliseconds kReplyHold{1000};
    // Replies at least this large are kept here; smaller ones go out from
    // memory as they are.
    static constexpr std::uint64_t kMovableReplyBytes = 1024 * 1024;

    // $TMPDIR (when absolute), /var/tmp, /tmp.
    static std::vector<std::string> defaultFolders();

    explicit ReplyKeeper(std::vector<std::string> folders = defaultFolders());
    // Stops the writer. Every response made here must be gone by then.
    ~ReplyKeeper();
    ReplyKeeper(const ReplyKeeper&) = delete;
    ReplyKeeper& operator=(const ReplyKeeper&) = delete;

    // The bytes the files may take together.
    void setDiskBound(std::uint64_t bytes) { diskBound = bytes; }
    // Starts the writer, and has a file size limit make writes fail rather
    // than end the process (SIGXFSZ ignored).
    void start();
    // Stops the writer once its move in hand is done.
    void stop();

    // A response that sends the reply from here; takes over the buffer
    // (malloc'ed) and the room. Throws Error (out of memory).
    MHD_Response* makeResponse(std::uint8_t* buffer, std::uint32_t size, ImageCache::WorkingMemory& memory);
    // Follows the pace at which each reply is taken and, where room is
    // wanted, hands to the writer the replies in memory for longer than
    // kReplyHold that their clients would not take within another hold at
    // that pace (KeptReply::isDue), oldest first; returns at once. Called
    // by one thread, every round of the keeper, so that the pace is that of
    // the last hold.
    void moveDue(bool roomWanted = true);
    // Waits until the writer has nothing in hand (for tests).
    void waitForWriter();

    // Replies kept now, those of them still in memory, and the bytes their
    // files take.
    std::size_t getNumKept() const;
    std::size_t getNumInMemory() const;
    std::uint64_t getDiskBytes() const { return diskBytes.load(std::memory_order_relaxed); }

private:
    struct Handle;
    static ssize_t readReply(void* handle, std::uint64_t pos, char* buffer, std::size_t max);
    static void freeHandle(void* handle);
    void runWriter();
    // Moves one reply to the first folder that takes it, within the bound.
    void move(const std::shared_ptr<KeptReply>& reply);

    const std::vector<std::string> folders;
    std::uint64_t diskBound = 0;
    std::atomic<std::uint64_t> diskBytes{0};

    mutable std::mutex mutex;
    std::list<std::shared_ptr<KeptReply>> replies;
    std::deque<std::shared_ptr<KeptReply>> toMove;
    std::condition_variable changed;
    bool busy = false;
    bool stopping = false;
    std::thread writer;
};

} // namespace Norvane
