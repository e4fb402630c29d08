/*
 * Offers helpers that open, duplicate, measure, copy, compare and print to streams through the
 * common stream interface. The opening helpers hand the caller a stream that is ready for use, or
 * null or an error status with nothing left to free. Functions that must move a stream to do their
 * work note its position first and seek back afterwards, so they need streams that can tell and
 * seek; the two copy loops start at the current positions and leave both streams where they end.
 */
#include "foundation/NVIOStreamFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Norvane {

namespace {

constexpr std::uint32_t kPieceSize = 65536;
constexpr std::size_t kFirstFormatSize = 1024;
constexpr std::size_t kMaxFormatSize = 33554432;  // 32 MiB
// Writes that make no progress while the destination says "try again" are
// retried this many times before the copy gives up.
constexpr int kMaxStalledWrites = 1000;

// NVIOFileStream::getLastError passes errno on as a status, so these two compare with it directly.
constexpr NVStatus kTryAgain = 11;    // EAGAIN
constexpr NVStatus kInterrupted = 4;  // EINTR

// A failure whose error query says "no error" is still a failure.
NVStatus failure(NVStatus status) { return status == NV_SUCCESS ? NV_FAILURE : status; }

} // namespace

NVIOFileStream* openFileStream(const NVFileSpec& fileSpec, const char* mode)
{
    auto* stream = new (std::nothrow) NVIOFileStream;
    if (!stream) {
        return nullptr;
    }
    if (stream->initialize(fileSpec, mode) != NV_SUCCESS || stream->open() != NV_SUCCESS) {
        delete stream;
        return nullptr;
    }
    return stream;
}

NVIOFileStream* openFileStreamFromPath(const char* nativePath, const char* mode)
{
    if (!nativePath) {
        return nullptr;
    }
    try {
        return openFileStream(NVFileSpec(nativePath, NVFileSpec::kNative), mode);
    } catch (...) {
        return nullptr;
    }
}

NVIODynamicMemStream* openDynamicMemStream()
{
    auto* stream = new (std::nothrow) NVIODynamicMemStream;
    if (!stream) {
        return nullptr;
    }
    if (stream->initialize(4096, 1.6f) != NV_SUCCESS || stream->open() != NV_SUCCESS) {
        delete stream;
        return nullptr;
    }
    return stream;
}

NVStatus openMemStreamCopy(NVIOStreamInf*& out, const void* bytes, std::uint32_t count)
{
    out = nullptr;
    if (!bytes && count > 0) {
        return NVIOStreamInf::kInvalidArguments;
    }
    std::unique_ptr<NVIOMemStream> stream(new (std::nothrow) NVIOMemStream);
    if (!stream) {
        return NV_OUT_OF_MEMORY;
    }
    if (NVStatus status = stream->initialize(count); status != NV_SUCCESS) {
        return status;
    }
    if (NVStatus status = stream->open(); status != NV_SUCCESS) {
        return status;
    }
    if (count > 0 && stream->write(bytes, count) != count) {
        return failure(stream->getLastError());
    }
    // The write left the position at the end; go back so that the caller reads from the first
    // byte.
    if (NVStatus status = stream->seek(0, NVIOStreamInf::Start); status != NV_SUCCESS) {
        return status;
    }
    out = stream.release();
    return NV_SUCCESS;
}

NVStatus closeAndDeleteStream(NVIOStreamInf*& stream)
{
    if (!stream) {
        return NV_SUCCESS;
    }
    // The stream is deleted and the pointer cleared even when close fails, so the status is all
    // the caller has left.
    const NVStatus status = stream->close();
    delete stream;
    stream = nullptr;
    return status;
}

NVIOStreamInf* duplicateStreamAtPosition(NVIOStreamInf& stream)
{
    // A closed stream gives a closed copy; an open one gives an open copy at the same position,
    // which duplicate alone does not promise.
    if (!stream.isOpen()) {
        return stream.duplicate();
    }
    const std::int64_t position = stream.tell();
    if (position < 0) {
        return nullptr;
    }
    NVIOStreamInf* copy = stream.duplicate();
    if (!copy) {
        return nullptr;
    }
    if (copy->open() != NV_SUCCESS || copy->seek(position, NVIOStreamInf::Start) != NV_SUCCESS) {
        delete copy;
        return nullptr;
    }
    return copy;
}

std::int64_t getStreamSize(NVIOStreamInf& stream)
{
    const std::int64_t position = stream.tell();
    if (position < 0 || stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return -1;
    }
    const std::int64_t size = stream.tell();
    // The seek back stands first in the test so that it runs even when the size could not be told.
    if (stream.seek(position, NVIOStreamInf::Start) != NV_SUCCESS || size < 0) {
        return -1;
    }
    return size;
}

NVStatus copyStream(NVIOStreamInf& destination, NVIOStreamInf& source)
{
    std::vector<std::uint8_t> piece(kPieceSize);
    for (;;) {
        const std::uint32_t got = source.read(piece.data(), kPieceSize);
        if (got == 0) {
            return NV_SUCCESS;
        }
        if (destination.write(piece.data(), got) != got) {
            return NV_FAILURE;
        }
    }
}

NVStatus copyStreamBytes(NVIOStreamInf& destination, NVIOStreamInf& source, std::uint64_t count)
{
    std::vector<std::uint8_t> piece(kPieceSize);
    std::uint64_t copied = 0;
    while (copied < count) {
        // A count of 100000 is read as 65536 and then 34464 bytes.
        const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPieceSize, count - copied));
        const std::uint32_t got = source.read(piece.data(), want);
        // A short read is an error only away from the end of the source. A source that ends early
        // is no failure: what it had is copied and the result is success, so count is an upper
        // limit.
        if (got < want && !source.isEOF()) {
            return failure(source.getLastError());
        }
        if (got == 0) {
            return NV_SUCCESS;
        }
        std::uint32_t done = 0;
        int stalled = 0;
        while (done < got) {
            const std::uint32_t put = destination.write(piece.data() + done, got - done);
            done += put;
            if (done == got) {
                break;
            }
            // A short write goes on with the rest of the piece if the destination names a passing
            // condition.
            const NVStatus error = destination.getLastError();
            if (error != kTryAgain && error != kInterrupted) {
                return failure(error);
            }
            // Any progress resets the count, so only an unbroken run of empty writes, the 1001st
            // in a row, ends the copy.
            stalled = put > 0 ? 0 : stalled + 1;
            if (stalled > kMaxStalledWrites) {
                return error;
            }
        }
        copied += got;
    }
    return NV_SUCCESS;
}

NVStatus compareStreams(NVIOStreamInf& first, NVIOStreamInf& second)
{
    const std::int64_t firstPosition = first.tell();
    const std::int64_t secondPosition = second.tell();
    if (firstPosition < 0 || secondPosition < 0) {
        return NV_FAILURE;
    }
    NVStatus result = NV_FAILURE;
    if (first.seek(0, NVIOStreamInf::Start) == NV_SUCCESS && second.seek(0, NVIOStreamInf::Start) == NV_SUCCESS) {
        std::vector<std::uint8_t> a(kPieceSize);
        std::vector<std::uint8_t> b(kPieceSize);
        for (;;) {
            const std::uint32_t gotA = first.read(a.data(), kPieceSize);
            const std::uint32_t gotB = second.read(b.data(), kPieceSize);
            // The counts are compared first, so memcmp looks only at bytes both reads delivered.
            // Streams that deliver the same data in pieces of different length count as different.
            if (gotA != gotB || std::memcmp(a.data(), b.data(), gotA) != 0) {
                break;
            }
            if (gotA == 0) {
                result = NV_SUCCESS;
                break;
            }
        }
    }
    first.seek(firstPosition, NVIOStreamInf::Start);
    second.seek(secondPosition, NVIOStreamInf::Start);
    return result;
}

NVStatus copyStreamToFile(NVIOStreamInf& stream, const NVFileSpec& target)
{
    const std::int64_t position = stream.tell();
    if (position < 0) {
        return NV_FAILURE;
    }
    NVIOFileStream file;
    NVStatus status = file.initialize(target, "wb");
    if (status == NV_SUCCESS) {
        status = file.open();
    }
    // Returns before the clean-up below, so a target that could not be opened is not deleted.
    if (status != NV_SUCCESS) {
        return status;
    }
    status = stream.seek(0, NVIOStreamInf::Start);
    if (status == NV_SUCCESS) {
        status = copyStream(file, stream);
    }
    // Buffered bytes may leave stdio only here, so the result of closing counts as much as that of
    // the copy.
    const NVStatus closed = file.close();
    if (status == NV_SUCCESS) {
        status = closed;
    }
    stream.seek(position, NVIOStreamInf::Start);
    if (status != NV_SUCCESS) {
        target.deleteFile();
    }
    return status;
}

std::int32_t streamVPrintf(NVIOStreamInf& stream, const char* format, va_list args)
{
    // The buffer doubles from 1024 bytes to 32 MiB, at most 16 attempts. A text of 1023 characters
    // fits the first one with its terminator; 1024 characters need the second.
    for (std::size_t size = kFirstFormatSize; size <= kMaxFormatSize; size *= 2) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (!buffer) {
            return -1;
        }
        va_list attempt;
        va_copy(attempt, args);  // each attempt consumes its own copy of the arguments
        const int length = std::vsnprintf(buffer.get(), size, format, attempt);
        va_end(attempt);
        if (length < 0 || static_cast<std::size_t>(length) + 1 > size) {
            continue;
        }
        if (length == 0) {
            return 0;
        }
        const auto count = static_cast<std::uint32_t>(length);
        return stream.write(buffer.get(), count) < count ? -1 : length;
    }
    return -1;
}

std::int32_t streamPrintf(NVIOStreamInf& stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::int32_t result = streamVPrintf(stream, format, args);
    va_end(args);
    return result;
}

bool writeUInt64BE(NVIOStreamInf& stream, std::uint64_t value)
{
    std::uint8_t bytes[8];
    // Filled from the last byte back, which gives the same order on every host: 0x0102 ends in the
    // bytes 01 02.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return stream.write(bytes, sizeof bytes) == sizeof bytes;
}

bool writeFloat64BE(NVIOStreamInf& stream, double value)
{
    std::uint64_t bits = 0;
    // Copies the bit pattern without converting the number; with IEEE 754 doubles 1.0 is written
    // as 3F F0 and six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    return writeUInt64BE(stream, bits);
}

} // namespace Norvane
