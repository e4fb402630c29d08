#pragma once
// A large reply on its way to its client: its bytes in memory, booked in the
// cache's account, until the client has taken them, or until what the client
// has not taken yet moves to a file without a name and the room goes back.
// The daemon reads it forward through read() while the reply keeper's writer
// may move it; whichever lets go of it last frees it.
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
    // Takes over the buffer (malloc'ed) and the room it is booked at.
    KeptReply(std::uint8_t* buffer, std::uint64_t size, ImageCache::WorkingMemory memory);
    // Frees the buffer or closes the file, and gives the file's bytes back to
    // the account they were booked in.
    ~KeptReply();
    KeptReply(const KeptReply&) = delete;
    KeptReply& operator=(const KeptReply&) = delete;

    // The daemon's read: up to `max` bytes from `pos`; the bytes copied, or
    // MHD_CONTENT_READER_END_OF_STREAM past the end, or
    // MHD_CONTENT_READER_END_WITH_ERROR where the file cannot be read.
    ssize_t read(std::uint64_t pos, char* out, std::size_t max);

    // The bytes a move would write now: those the client has not taken; 0
    // once moved.
    std::uint64_t bytesToMove() const;
    // Writes what the client has not taken to `fd` (an empty file), then
    // sends the client's further reads there and gives the buffer and its
    // room back; `booked` bytes of `diskAccount` are given back when the reply
    // goes. 0 when moved (the reply owns `fd`), else the cause of the failed
    // write (the caller keeps `fd`; the reply stays in memory). Only one
    // thread moves a reply.
    int moveTo(int fd, std::atomic<std::uint64_t>* diskAccount, std::uint64_t booked);

    bool inMemory() const;
    std::uint64_t getSize() const { return size; }
    std::chrono::steady_clock::time_point getSince() const { return since; }

    // The keeper's marks: handed to its writer (and not back yet), and no
    // further move is tried (no folder took it).
    bool queued = false;
    bool unmovable = false;

private:
    mutable std::mutex mutex;
    // Null once moved.
    std::uint8_t* buffer = nullptr;
    const std::uint64_t size;
    // The file holding the bytes from fileBase on, once moved.
    int fd = -1;
    std::uint64_t fileBase = 0;
    // The bytes the daemon has read so far.
    std::uint64_t taken = 0;
    ImageCache::WorkingMemory memory;
    const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t>* diskAccount = nullptr;
    std::uint64_t diskBooked = 0;
};

} // namespace Norvane
