#pragma once
// One entry of a TIFF image file directory: tag, field type, count and the
// value bytes in host byte order. Entries of the EXIF, GPS and
// Interoperability pointer tags that were read from a stream own the
// directory they point to.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/TIFFTypes.h"

namespace Norvane {

class NVIOStreamInf;
class TIFFDirectory;
class TIFFReadContext;

using TIFFTagNameFunction = const char* (*)(std::uint16_t tag);

class TIFFDirectoryEntry {
public:
    TIFFDirectoryEntry();
    // Allocates count x type size value bytes and copies them from `value`
    // when it is given (the caller fills them otherwise). Throws
    // std::bad_alloc when they cannot be had.
    TIFFDirectoryEntry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, const void* value);
    ~TIFFDirectoryEntry();

    TIFFDirectoryEntry(const TIFFDirectoryEntry&) = delete;
    TIFFDirectoryEntry& operator=(const TIFFDirectoryEntry&) = delete;

    // The element at `index` converted to double; NaN past the count and for
    // ASCII, Undefined and unlisted types.
    double getValueAsDouble(std::uint64_t index) const;

    // count x type size, saturated at the largest 64-bit number.
    std::uint64_t getValueSize() const;

    // Bytes the entry takes in a block: the entry itself plus its value when
    // the value does not fit the entry's value field.
    std::uint64_t getWrittenSize(bool bigTIFF) const;

    // Reallocates the value to hold `count` units, keeping what fits; the
    // caller sets `count`. 8 when the bytes cannot be had.
    NVStatus resize(std::uint64_t count);

    // Replaces everything by deep copies of `other`'s fields.
    NVStatus copyFrom(const TIFFDirectoryEntry& other);

    // Reads the entry at the stream's position (tag, type, count, value field)
    // and leaves the stream at the next entry.
    NVStatus read(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base);
    NVStatus read(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base, TIFFReadContext& context);

    // Reads the value bytes from the stream's position; for a pointer tag also
    // the sub-directory it points to (at that offset plus `base`).
    NVStatus readValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base);
    NVStatus readValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base,
                       TIFFReadContext& context);

    // Writes an out-of-line value at the stream's position and remembers that
    // position in `fileOffset`; nothing for a value that fits the value field.
    NVStatus writeValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint32_t alignment);

    // Writes the entry itself; an out-of-line value is referenced by
    // `fileOffset`.
    NVStatus writeDirectoryEntry(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF) const;

    void dump(std::FILE* file, int level, TIFFTagNameFunction tagName) const;

    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> value;
    std::unique_ptr<TIFFDirectory> subDirectory;
    std::uint64_t fileOffset = 0;
};

} // namespace Norvane
