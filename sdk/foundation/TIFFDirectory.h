#pragma once
// A TIFF image file directory: its entries in ascending tag order, at most
// one per tag. Reads classic TIFF and BigTIFF; writes either width.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/TIFFDirectoryEntry.h"
#include "foundation/TIFFTypes.h"

namespace Norvane {

class NVIOStreamInf;
class TIFFReadContext;

class TIFFDirectory {
public:
    TIFFDirectory();
    ~TIFFDirectory();

    TIFFDirectory(const TIFFDirectory&) = delete;
    TIFFDirectory& operator=(const TIFFDirectory&) = delete;

    // Takes the entry and puts it at its tag's place, replacing an entry of the
    // same tag.
    NVStatus addEntry(std::unique_ptr<TIFFDirectoryEntry> entry);
    // Adds a deep copy; a null entry adds nothing.
    NVStatus addEntryCopy(const TIFFDirectoryEntry* entry);

    TIFFDirectoryEntry* findEntry(std::uint16_t tag);
    const TIFFDirectoryEntry* findEntry(std::uint16_t tag) const;
    TIFFDirectoryEntry* getEntry(std::size_t index);
    const TIFFDirectoryEntry* getEntry(std::size_t index) const;
    std::size_t getEntryCount() const { return m_entries.size(); }
    void removeEntry(std::uint16_t tag);

    // Appends deep copies of `other`'s entries.
    NVStatus copyFrom(const TIFFDirectory& other);

    // Reads the directory at `offset` (from the start of the stream). On
    // failure the entries read so far stay.
    NVStatus read(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base);
    NVStatus read(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base,
                  TIFFReadContext& context);
    // The same, then the next-directory offset that follows the entries.
    NVStatus readWithNextOffset(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian, bool bigTIFF,
                                std::int32_t base, std::uint64_t& nextOffset);
    // The header, then the first directory; the chain is not followed.
    NVStatus readFromStream(NVIOStreamInf& stream);

    // A 4-byte (BigTIFF 8-byte) unsigned field, widened.
    static NVStatus readNextOffset(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t& value);

    // The entry count, the entries and the next-directory offset.
    NVStatus writeDirectory(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t nextOffset) const;
    // The out-of-line values, then each sub-directory with its own values.
    // Sets the offsets that the next writeDirectory puts into the entries.
    NVStatus writeValues(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint32_t alignment);

    // Replace the tag by a Rational (or Short) of count 1.
    NVStatus setRational(std::uint16_t tag, double value);
    NVStatus setShort(std::uint16_t tag, int value);

    void dump(std::FILE* file) const;
    void dumpEntries(std::FILE* file, int level, TIFFTagNameFunction tagName) const;

private:
    std::vector<std::unique_ptr<TIFFDirectoryEntry>> m_entries;
};

// Owns one directory or none.
using TIFFDirectoryHolder = std::unique_ptr<TIFFDirectory>;

// Replaces what the holder held by the first directory of the block in the
// stream. On failure the holder keeps what was read.
NVStatus loadTIFFDirectory(TIFFDirectoryHolder& holder, NVIOStreamInf& stream);

// Writes the held directory as a classic TIFF block; the stream must stand at
// position 0, since the offsets written are stream positions.
NVStatus writeTIFFDirectory(TIFFDirectoryHolder& holder, NVIOStreamInf& stream, bool bigEndian);

} // namespace Norvane
