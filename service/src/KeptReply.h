#pragma once
// A large reply on its way to its client: its bytes in memory, booked in the
// cache's account, until the client has taken them, or until what the client
// has not taken yet moves to a file without a name and the room goes back.
// The daemon reads it forward through read() while the reply keeper's writer
// may move it; whichever lets go of it last frees it.
//
// The bytes the daemon has taken are not needed again: as it reads on, their
// pages go back to the system and their room to the account, every
// kGiveBackStep, and the rest with the last byte, so that a request waiting
// for room is admitted while the reply is still on its way rather than once
// the daemon lets go of the response.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ImageCache.h"

namespace Norvane {

class KeptReply {
public:
    // How much the daemon takes before the pages and room of what it took
    // go back.
    static constexpr std::uint64_t kGiveBackStep = 1024 * 1024;
    // The block the daemon reads the reply into, which its response holds
    // until the daemon lets it go: it stays booked until then, also once
    // the reply's own bytes are gone or moved (the block is read into from
    // the file).
    static constexpr std::uint64_t kDaemonBlock = 64 * 1024;

    // Takes over the buffer (malloc'ed) and the room it is booked at (at
    // least kDaemonBlock, which every kept reply is).
    KeptReply(std::uint8_t* buffer, std::uint64_t size, ImageCache::WorkingMemory memory);
    // Frees the buffer or closes the file, and gives the file's bytes back to
    // the account they were booked in.
    ~KeptReply();
    KeptReply(const KeptReply&) = delete;
    KeptReply& operator=(const KeptReply&) = delete;

    // The daemon's read: up to `max` bytes from `pos`; the bytes copied, or
    // MHD_CONTENT_READER_END_OF_STREAM past the end, or
    // MHD_CONTENT_READER_END_WITH_ERROR where the file cannot be read or the
    // bytes asked for were given back (the daemon reads forward only).
    ssize_t read(std::uint64_t pos, char* out, std::size_t max);

    // The bytes a move would write now: those the client has not taken; 0
    // once moved, and once the daemon has let the reply go.
    std::uint64_t bytesToMove() const;
    // The daemon has let the reply go (sent, or its connection closed): it
    // is never read again, so a move of it is not begun and one under way
    // stops. Any thread.
    void release() { released.store(true, std::memory_order_relaxed); }
    // Writes what the client has not taken to `fd` (an empty file), then
    // sends the client's further reads there and gives the buffer and its
    // room back; `booked` bytes of `diskAccount` are given back when the reply
    // goes. 0 when moved (the reply owns `fd`), else the cause of the failed
    // write, or ECANCELED where the daemon let the reply go before the move
    // was done (the caller keeps `fd`; the reply stays in memory). Only one
    // thread moves a reply.
    int moveTo(int fd, std::atomic<std::uint64_t>* diskAccount, std::uint64_t booked);

    bool inMemory() const;
    std::uint64_t getSize() const { return size; }

    // Whether the reply should move at `now`: it is in memory, has waited
    // at least `hold`, and at the pace its client took it over the last
    // hold (or longer, where nobody asked meanwhile) the rest would not be
    // taken within another hold. A client that reads on at that pace has
    // the reply gone about as soon as a move would free its room, and a
    // move would only copy it to disk and back. Each call that finds the
    // last hold over starts the next; called by one thread.
    bool isDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration hold);

    // The keeper's marks: handed to its writer (and not back yet), and no
    // further move is tried (no folder took it).
    bool queued = false;
    bool unmovable = false;

private:
    // With the lock held: gives the pages of the bytes taken back to the
    // system and their room to the account; with `all`, the whole buffer
    // (into `freed`, to be freed without the lock, after which the room
    // beyond the daemon's block goes back: see keepBlockOnly).
    void giveBackTaken(bool all, std::uint8_t*& freed);
    // Once the buffer is gone (freed or moved, so that nothing else touches
    // the room): keeps only the daemon's block booked.
    void keepBlockOnly();

    mutable std::mutex mutex;
    // Null once moved, or once the daemon has taken every byte.
    std::uint8_t* buffer = nullptr;
    const std::uint64_t size;
    // The file holding the bytes from fileBase on, once moved.
    int fd = -1;
    std::uint64_t fileBase = 0;
    // The bytes the daemon has read so far.
    std::uint64_t taken = 0;
    // The whole pages of the buffer given back so far: [dropBegin, dropEnd)
    // from its start (the partial pages at either end stay until it goes).
    std::uint64_t dropBegin = 0;
    std::uint64_t dropEnd = 0;
    // The writer is copying the buffer out: nothing of it goes back meanwhile.
    bool moving = false;
    // The system refused to take pages back: the rest stays until the last
    // byte is taken.
    bool dropFailed = false;
    ImageCache::WorkingMemory memory;
    const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // The client's pace: the bytes taken by the start of the hold now
    // running, and those taken over the last hold (of `paceSpan`).
    std::chrono::steady_clock::time_point paceStart = since;
    std::uint64_t paceTaken = 0;
    std::uint64_t paceBytes = 0;
    std::chrono::steady_clock::duration paceSpan{0};
    std::atomic<bool> released{false};
    std::atomic<std::uint64_t>* diskAccount = nullptr;
    std::uint64_t diskBooked = 0;
};

} // namespace Norvane
