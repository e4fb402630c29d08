#pragma once
// Helpers around the byte streams: opening, sizing, copying, comparing and
// formatted or big-endian writing.
#include <cstdarg>
#include <cstdint>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIOStreamInf.h"

namespace Norvane {

// A new file stream, initialised and opened; null when either step fails.
NVIOFileStream* openFileStream(const NVFileSpec& fileSpec, const char* mode);
NVIOFileStream* openFileStreamFromPath(const char* nativePath, const char* mode);

// A new growing memory stream of 4096 bytes and growth 1.6, opened.
NVIODynamicMemStream* openDynamicMemStream();

// A new memory stream owning a copy of the bytes, opened and at position 0.
// On failure the out stream is null.
NVStatus openMemStreamCopy(NVIOStreamInf*& stream, const void* bytes, std::uint32_t count);

// Closes and deletes the stream and nulls the pointer; the close status.
NVStatus closeAndDeleteStream(NVIOStreamInf*& stream);
template <class Stream>
NVStatus closeAndDeleteStream(Stream*& stream)
{
    NVIOStreamInf* base = stream;
    const NVStatus status = closeAndDeleteStream(base);
    stream = nullptr;
    return status;
}

// A duplicate that, when the stream is open, is opened and positioned where
// the stream is; null on failure.
NVIOStreamInf* duplicateStreamAtPosition(NVIOStreamInf& stream);

// The stream's length by seeking to its end and back; -1 when a step fails.
std::int64_t getStreamSize(NVIOStreamInf& stream);

// Copies the rest of the source in 64 KiB pieces; 1 when a write comes up short.
NVStatus copyStream(NVIOStreamInf& destination, NVIOStreamInf& source);

// Copies count bytes, or up to the source's end when it has fewer, retrying
// partial writes while the destination reports EAGAIN (11) or EINTR (4).
NVStatus copyStreamBytes(NVIOStreamInf& destination, NVIOStreamInf& source, std::uint64_t count);

// Compares two streams from their starts; 0 equal, 1 different or failed.
// Both positions are restored.
NVStatus compareStreams(NVIOStreamInf& first, NVIOStreamInf& second);

// Copies the whole stream into a new file (mode "wb"); the stream's position
// is restored and no partial file is left behind.
NVStatus copyStreamToFile(NVIOStreamInf& stream, const NVFileSpec& target);

// printf into the stream: the number of bytes written, or -1 when formatting
// needs more than 32 MiB or the write comes up short.
std::int32_t streamPrintf(NVIOStreamInf& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::int32_t streamVPrintf(NVIOStreamInf& stream, const char* format, va_list args);

// The 8 bytes of the value, most significant first, in one write; true when
// all 8 were written. A double is written as its IEEE 754 bit pattern.
bool writeUInt64BE(NVIOStreamInf& stream, std::uint64_t value);
bool writeFloat64BE(NVIOStreamInf& stream, double value);

} // namespace Norvane
