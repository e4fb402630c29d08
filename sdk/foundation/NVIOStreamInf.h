#pragma once
// The byte stream every reader, writer and container goes through. Counts are
// 32-bit, positions and offsets 64-bit. A stream is used by one thread at a
// time; streams that share a source share its position.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf {
public:
    enum SeekOrigin : std::int32_t {
        Start = 2,
        Current = 3,
        End = 4,
    };

    static constexpr NVStatus kNotInitialized = 145003;   // "stream not initialized"
    static constexpr NVStatus kUnsupported = 145010;      // "operation unsupported"
    static constexpr NVStatus kInvalidArguments = 145011; // "invalid arguments"
    static constexpr NVStatus kInvalidState = 145012;     // "stream in invalid state"
    static constexpr NVStatus kOutOfMemory = 145013;      // "out of memory"

    NVIOStreamInf() = default;
    NVIOStreamInf(const NVIOStreamInf&) = delete;
    NVIOStreamInf& operator=(const NVIOStreamInf&) = delete;
    virtual ~NVIOStreamInf() = default;

    // The last read (or, for some streams, a seek) reached the end.
    virtual bool isEOF() = 0;
    virtual bool isOpen() = 0;
    // Makes an initialised stream usable, positioned at its start.
    virtual NVStatus open() = 0;
    // Ends use; the initialisation stays, so the stream can be opened again.
    virtual NVStatus close() = 0;
    // Bytes transferred; fewer than asked at the end or on error.
    virtual std::uint32_t read(void* buffer, std::uint32_t count) = 0;
    virtual std::uint32_t write(const void* buffer, std::uint32_t count) = 0;
    // Any origin but Start, Current and End is refused.
    virtual NVStatus seek(std::int64_t offset, SeekOrigin origin) = 0;
    // The position; -1 when it cannot be told.
    virtual std::int64_t tell() = 0;
    // A new, unopened stream of the same class on the same source, owned by
    // the caller; null when none can be made.
    virtual NVIOStreamInf* duplicate() = 0;
    // The error behind the last short read or write.
    virtual NVStatus getLastError() = 0;
    virtual const char* getID() = 0;
    // The bytes up to and including the delimiter, without terminator, in a
    // buffer the caller frees with free(); null at the end or on failure (the
    // bytes read so far are consumed).
    virtual char* readUntil(char delimiter);
};

} // namespace Norvane
