/*
 * Moves numbers and raw bytes between a stream and memory for the TIFF code. Numbers of each width
 * go through readNumber and writeNumber, which apply the byte order and rest on readTIFFBytes and
 * writeTIFFBytes; these cut long transfers into pieces the stream's 32-bit count can express. The
 * header functions build on the same helpers and settle the byte order and format that later calls
 * take as arguments. No state is kept here beyond the stream's own position.
 */
#include "foundation/TIFFStreamFields.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

namespace {

constexpr std::uint64_t kChunk = 1u << 20;

inline std::uint16_t swapped(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }

// Serves both directions, since swapping is its own inverse. Only big-endian data is swapped, so
// the in-memory side is taken to be little-endian.
template <typename T>
T fromFile(T value, bool bigEndian)
{
    return bigEndian ? swapped(value) : value;
}

template <typename T>
NVStatus readNumber(NVIOStreamInf& stream, bool bigEndian, T& value)
{
    // Reading into a local leaves the caller's value unchanged when the stream ends early.
    T raw{};
    if (!readTIFFBytes(stream, &raw, sizeof raw)) {
        return NV_BAD_IFD_READ;
    }
    value = fromFile(raw, bigEndian);
    return NV_SUCCESS;
}

template <typename T>
NVStatus writeNumber(NVIOStreamInf& stream, bool bigEndian, T value)
{
    const T raw = fromFile(value, bigEndian);
    return writeTIFFBytes(stream, &raw, sizeof raw) ? NV_SUCCESS : NV_BAD_IFD_WRITE;
}

} // namespace

// A short read counts as failure, though the buffer may by then be partly filled and the stream
// moved on. Size 0 succeeds without touching the stream or the buffer, so a null buffer is fine in
// that case.
bool readTIFFBytes(NVIOStreamInf& stream, void* buffer, std::uint64_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        // The cap makes the narrowing to 32 bits lossless. A transfer of 2.5 MiB runs as pieces of
        // 1, 1 and 0.5 MiB.
        const auto piece = static_cast<std::uint32_t>(std::min(size, kChunk));
        if (stream.read(bytes, piece) != piece) {
            return false;
        }
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool writeTIFFBytes(NVIOStreamInf& stream, const void* buffer, std::uint64_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min(size, kChunk));
        if (stream.write(bytes, piece) != piece) {
            return false;
        }
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool writeTIFFZeros(NVIOStreamInf& stream, std::uint64_t size)
{
    // One small static block is written repeatedly, so padding of any length needs no allocation:
    // 100 zeros go out as 64 and then 36.
    static const std::uint8_t zeros[64] = {};
    while (size > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, sizeof zeros));
        if (stream.write(zeros, piece) != piece) {
            return false;
        }
        size -= piece;
    }
    return true;
}

bool seekTIFFStream(NVIOStreamInf& stream, std::uint64_t position)
{
    // The stream seeks by a signed 64-bit number; a larger position would turn negative in the
    // cast.
    if (position > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    return stream.seek(std::int64_t(position), NVIOStreamInf::SeekOrigin::Start) == NV_SUCCESS;
}

bool tellTIFFStream(NVIOStreamInf& stream, std::uint64_t& position)
{
    const std::int64_t at = stream.tell();
    // A negative position is the stream's failure sign. The output is then left untouched.
    if (at < 0) {
        return false;
    }
    position = std::uint64_t(at);
    return true;
}

NVStatus readTIFFUInt16(NVIOStreamInf& stream, bool bigEndian, std::uint16_t& value)
{
    return readNumber(stream, bigEndian, value);
}

NVStatus readTIFFUInt32(NVIOStreamInf& stream, bool bigEndian, std::uint32_t& value)
{
    return readNumber(stream, bigEndian, value);
}

NVStatus readTIFFUInt64(NVIOStreamInf& stream, bool bigEndian, std::uint64_t& value)
{
    return readNumber(stream, bigEndian, value);
}

NVStatus readTIFFHeader(NVIOStreamInf& stream, bool& bigEndian, bool& bigTIFF, std::uint64_t& firstOffset)
{
    char mark[2];
    if (!readTIFFBytes(stream, mark, sizeof mark)) {
        return NV_BAD_IFD_READ;
    }
    // The mark reads the same in either byte order, so it can be tested before the order is known.
    // Anything else returns NV_FAILURE, which lets a caller tell data without a TIFF mark from a
    // damaged header.
    if (mark[0] == 'I' && mark[1] == 'I') {
        bigEndian = false;
    } else if (mark[0] == 'M' && mark[1] == 'M') {
        bigEndian = true;
    } else {
        return NV_FAILURE;
    }
    std::uint16_t version = 0;
    if (NVStatus st = readTIFFUInt16(stream, bigEndian, version); st != NV_SUCCESS) {
        return st;
    }
    if (version != 42 && version != 43) {
        return NV_BAD_IFD_READ;
    }
    // Version 43 selects BigTIFF, whose header is 16 bytes: mark, version, offset size, reserved
    // word and an 8-byte offset. The classic one is 8 bytes and ends in a 4-byte offset. The
    // outputs may already be partly set when a later field fails.
    bigTIFF = version == 43;
    if (bigTIFF) {
        std::uint16_t offsetSize = 0;
        std::uint16_t reserved = 0;
        // The || chain stops at the first failed read, so the two words are judged only once both
        // have arrived.
        if (readTIFFUInt16(stream, bigEndian, offsetSize) != NV_SUCCESS
            || readTIFFUInt16(stream, bigEndian, reserved) != NV_SUCCESS || offsetSize != 8 || reserved != 0) {
            return NV_BAD_IFD_READ;
        }
        return readTIFFUInt64(stream, bigEndian, firstOffset);
    }
    std::uint32_t offset = 0;
    if (NVStatus st = readTIFFUInt32(stream, bigEndian, offset); st != NV_SUCCESS) {
        return st;
    }
    firstOffset = offset;
    return NV_SUCCESS;
}

NVStatus writeTIFFHeader(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t firstOffset)
{
    const char* mark = bigEndian ? "MM" : "II";
    if (!writeTIFFBytes(stream, mark, 2)) {
        return NV_BAD_IFD_WRITE;
    }
    if (NVStatus st = writeTIFFUInt16(stream, bigEndian, bigTIFF ? 43 : 42); st != NV_SUCCESS) {
        return st;
    }
    if (bigTIFF) {
        if (NVStatus st = writeTIFFUInt16(stream, bigEndian, 8); st != NV_SUCCESS) {
            return st;
        }
        if (NVStatus st = writeTIFFUInt16(stream, bigEndian, 0); st != NV_SUCCESS) {
            return st;
        }
    }
    // In classic form a first offset above 32 bits fails here, after the mark and version have
    // already been written.
    return writeTIFFOffset(stream, bigEndian, bigTIFF, firstOffset);
}

NVStatus writeTIFFOffset(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t value)
{
    if (bigTIFF) {
        return writeTIFFUInt64(stream, bigEndian, value);
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return NV_BAD_IFD_WRITE;
    }
    return writeNumber(stream, bigEndian, std::uint32_t(value));
}

NVStatus writeTIFFUInt16(NVIOStreamInf& stream, bool bigEndian, std::uint16_t value)
{
    return writeNumber(stream, bigEndian, value);
}

NVStatus writeTIFFUInt64(NVIOStreamInf& stream, bool bigEndian, std::uint64_t value)
{
    return writeNumber(stream, bigEndian, value);
}

} // namespace Norvane
