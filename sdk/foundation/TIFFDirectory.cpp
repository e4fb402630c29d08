/*
 * Parses, edits and serialises TIFF directories as lists of owned entries. Reading goes from the
 * header to the directory offset, then entry by entry through addEntry, with one read context
 * passed along. Writing takes two passes, because a directory stands before the data its entries
 * point to: writeDirectory first claims the space, writeValues puts values and sub-directories
 * behind it and records where they went, and a second writeDirectory at the same position fills in
 * the offsets. Failed reads, writes and allocations come back as an NVStatus.
 */
#include "foundation/TIFFDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/NVIOStreamInf.h"
#include "foundation/TIFFReadContext.h"
#include "foundation/TIFFStreamFields.h"
#include "foundation/TIFFTagNames.h"

namespace Norvane {

namespace {

// Leaves the directory in the read context however the read ends.
class OpenDirectory {
public:
    explicit OpenDirectory(TIFFReadContext& context) : m_context(context) {}
    ~OpenDirectory() { m_context.leave(); }
    // A copy would call leave() a second time for a single enter().
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

private:
    TIFFReadContext& m_context;
};

// Plain LONG and LONG8 count as pointers next to the IFD types, since TIFF tags such as the Exif
// pointer commonly use LONG. `wide` picks the 8-byte pair instead of the 4-byte pair.
bool isPointerType(std::uint16_t type, bool wide)
{
    return wide ? (type == TIFF_TYPE_LONG8 || type == TIFF_TYPE_IFD8) : (type == TIFF_TYPE_LONG || type == TIFF_TYPE_IFD);
}

} // namespace

TIFFDirectory::TIFFDirectory() = default;

TIFFDirectory::~TIFFDirectory() = default;

NVStatus TIFFDirectory::addEntry(std::unique_ptr<TIFFDirectoryEntry> entry)
{
    if (!entry) {
        return NV_SUCCESS;
    }
    // Finds the first entry whose tag is not below the new one: with tags 256 and 258 present, 257
    // lands before 258. The binary search needs the list to be in ascending tag order.
    auto at = std::lower_bound(m_entries.begin(), m_entries.end(), entry->tag,
                               [](const std::unique_ptr<TIFFDirectoryEntry>& e, std::uint16_t tag) { return e->tag < tag; });
    // Replacing destroys the old entry, so pointers to it obtained from findEntry or getEntry
    // dangle afterwards.
    if (at != m_entries.end() && (*at)->tag == entry->tag) {
        *at = std::move(entry);
        return NV_SUCCESS;
    }
    try {
        // Only the owning pointers shift, so entry addresses handed out earlier stay valid while
        // the indexes behind this place move up by one. If the vector cannot grow, the list is
        // unchanged and the new entry is freed.
        m_entries.insert(at, std::move(entry));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectory::addEntryCopy(const TIFFDirectoryEntry* entry)
{
    if (entry == nullptr) {
        return NV_SUCCESS;
    }
    std::unique_ptr<TIFFDirectoryEntry> copy;
    try {
        copy = std::make_unique<TIFFDirectoryEntry>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    // The copy is completed before the list is touched, so a failure here leaves an existing entry
    // of the same tag in place.
    if (NVStatus st = copy->copyFrom(*entry); st != NV_SUCCESS) {
        return st;
    }
    return addEntry(std::move(copy));
}

TIFFDirectoryEntry* TIFFDirectory::findEntry(std::uint16_t tag)
{
    for (auto& entry : m_entries) {
        if (entry->tag == tag) {
            return entry.get();
        }
    }
    return nullptr;
}

const TIFFDirectoryEntry* TIFFDirectory::findEntry(std::uint16_t tag) const
{
    // The non-const overload changes nothing itself; the cast only lets both share one search.
    return const_cast<TIFFDirectory*>(this)->findEntry(tag);
}

TIFFDirectoryEntry* TIFFDirectory::getEntry(std::size_t index)
{
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

const TIFFDirectoryEntry* TIFFDirectory::getEntry(std::size_t index) const
{
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

void TIFFDirectory::removeEntry(std::uint16_t tag)
{
    // A tag that is not present is no error; the list just stays as it is.
    auto at = std::find_if(m_entries.begin(), m_entries.end(), [tag](const auto& e) { return e->tag == tag; });
    if (at != m_entries.end()) {
        m_entries.erase(at);
    }
}

NVStatus TIFFDirectory::copyFrom(const TIFFDirectory& other)
{
    // Without this check the loop below would append to the very vector it iterates over.
    if (&other == this) {
        return NV_SUCCESS;
    }
    try {
        // Reserving the full size first means the push_back below does not reallocate.
        m_entries.reserve(m_entries.size() + other.m_entries.size());
        for (const auto& entry : other.m_entries) {
            auto copy = std::make_unique<TIFFDirectoryEntry>();
            // Copies appended before a failure stay in the list.
            if (NVStatus st = copy->copyFrom(*entry); st != NV_SUCCESS) {
                return st;
            }
            m_entries.push_back(std::move(copy));
        }
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectory::readNextOffset(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint64_t& value)
{
    if (bigTIFF) {
        return readTIFFUInt64(stream, bigEndian, value);
    }
    std::uint32_t narrow = 0;
    // In the classic case `value` is assigned only after a successful read, so a failure leaves
    // the caller's variable alone.
    if (NVStatus st = readTIFFUInt32(stream, bigEndian, narrow); st != NV_SUCCESS) {
        return st;
    }
    value = narrow;
    return NV_SUCCESS;
}

NVStatus TIFFDirectory::read(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian, bool bigTIFF,
                             std::int32_t base)
{
    TIFFReadContext context;
    if (NVStatus st = context.begin(stream); st != NV_SUCCESS) {
        return st;
    }
    return read(offset, stream, bigEndian, bigTIFF, base, context);
}

NVStatus TIFFDirectory::read(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian, bool bigTIFF,
                             std::int32_t base, TIFFReadContext& context)
{
    // A refused offset returns before the guard below exists, so leave() is not called for a
    // directory that was not entered.
    if (!context.enter(offset)) {
        return NV_BAD_IFD_READ;
    }
    OpenDirectory open(context);
    if (!seekTIFFStream(stream, offset)) {
        return NV_BAD_IFD_READ;
    }
    std::uint64_t entryCount = 0;
    if (bigTIFF) {
        if (readTIFFUInt64(stream, bigEndian, entryCount) != NV_SUCCESS) {
            return NV_BAD_IFD_READ;
        }
    } else {
        // The entry count takes 2 bytes in classic TIFF and 8 in BigTIFF. A count of 0 skips the
        // loop and succeeds.
        std::uint16_t narrow = 0;
        if (readTIFFUInt16(stream, bigEndian, narrow) != NV_SUCCESS) {
            return NV_BAD_IFD_READ;
        }
        entryCount = narrow;
    }
    // The count is not trusted: the loop ends at the first entry the stream
    // does not hold, and every entry is charged against the read's allowance.
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        if (!context.charge(TIFFReadContext::kEntryCharge)) {
            return NV_BAD_IFD_READ;
        }
        std::unique_ptr<TIFFDirectoryEntry> entry;
        try {
            entry = std::make_unique<TIFFDirectoryEntry>();
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        if (NVStatus st = entry->read(stream, bigEndian, bigTIFF, base, context); st != NV_SUCCESS) {
            return st;
        }
        // Going through addEntry means a tag repeated in the stream keeps its last occurrence, and
        // entries already held are merged with the new ones instead of being cleared.
        if (NVStatus st = addEntry(std::move(entry)); st != NV_SUCCESS) {
            return st;
        }
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectory::readWithNextOffset(std::uint64_t offset, NVIOStreamInf& stream, bool bigEndian,
                                           bool bigTIFF, std::int32_t base, std::uint64_t& nextOffset)
{
    if (NVStatus st = read(offset, stream, bigEndian, bigTIFF, base); st != NV_SUCCESS) {
        return st;
    }
    // This offset lies directly behind the last entry, so the step relies on read() leaving the
    // stream there.
    return readNextOffset(stream, bigEndian, bigTIFF, nextOffset);
}

NVStatus TIFFDirectory::readFromStream(NVIOStreamInf& stream)
{
    TIFFReadContext context;
    if (NVStatus st = context.begin(stream); st != NV_SUCCESS) {
        return st;
    }
    bool bigEndian = false;
    bool bigTIFF = false;
    std::uint64_t first = 0;
    if (NVStatus st = readTIFFHeader(stream, bigEndian, bigTIFF, first); st != NV_SUCCESS) {
        return st;
    }
    // The context begun above is handed on, so the header's directory and whatever its entries
    // read share one allowance.
    return read(first, stream, bigEndian, bigTIFF, 0, context);
}

// The size written depends only on the entry count and the width: a classic directory of 3 entries
// takes 2 + 3 * 12 + 4 = 42 bytes, a BigTIFF one 8 + 3 * 20 + 8 = 76. A second call at the same
// position therefore covers exactly the bytes of the first.
NVStatus TIFFDirectory::writeDirectory(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF,
                                       std::uint64_t nextOffset) const
{
    if (bigTIFF) {
        if (NVStatus st = writeTIFFUInt64(stream, bigEndian, m_entries.size()); st != NV_SUCCESS) {
            return st;
        }
    } else {
        // A classic directory counts its entries in 16 bits; 65536 entries
        // would be written as none.
        if (m_entries.size() > std::numeric_limits<std::uint16_t>::max()) {
            return NV_BAD_IFD_WRITE;
        }
        if (NVStatus st = writeTIFFUInt16(stream, bigEndian, std::uint16_t(m_entries.size())); st != NV_SUCCESS) {
            return st;
        }
    }
    for (const auto& entry : m_entries) {
        if (NVStatus st = entry->writeDirectoryEntry(stream, bigEndian, bigTIFF); st != NV_SUCCESS) {
            return st;
        }
    }
    return writeTIFFOffset(stream, bigEndian, bigTIFF, nextOffset);
}

// Call this with the stream directly behind the directory's first writeDirectory. It is not const
// because it stores offsets in the entries and may narrow pointer types, so the directory must be
// written again afterwards.
NVStatus TIFFDirectory::writeValues(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::uint32_t alignment)
{
    for (auto& entry : m_entries) {
        if (!entry->subDirectory) {
            continue;
        }
        // An entry owning a sub-directory must hold a single pointer, as the offset stored below
        // fills one value. This loop checks the whole level before any of its values are written.
        if (entry->count != 1 || !(isPointerType(entry->type, false) || isPointerType(entry->type, true))) {
            return NV_BAD_IFD_WRITE;
        }
        // A 64-bit pointer does not fit a classic value field: it would go out
        // of line with its old offset before the new one is known. Classic
        // blocks carry it as the 32-bit type of the same kind.
        if (!bigTIFF && isPointerType(entry->type, true)) {
            entry->type = entry->type == TIFF_TYPE_IFD8 ? TIFF_TYPE_IFD : TIFF_TYPE_LONG;
            // The buffer must match the narrower type. Its old content does not matter, since the
            // sub-directory's offset is stored over it below.
            if (NVStatus st = entry->resize(1); st != NV_SUCCESS) {
                return st;
            }
        }
    }
    // The values of this level all go out before its first sub-directory, whose start is taken
    // from the stream position.
    for (auto& entry : m_entries) {
        if (NVStatus st = entry->writeValue(stream, bigEndian, bigTIFF, alignment); st != NV_SUCCESS) {
            return st;
        }
    }
    for (auto& entry : m_entries) {
        if (!entry->subDirectory) {
            continue;
        }
        TIFFDirectory& sub = *entry->subDirectory;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        if (!tellTIFFStream(stream, start)) {
            return NV_BAD_IFD_WRITE;
        }
        // Claims the sub-directory's space at `start`, so that its values and nested directories,
        // written next, land behind it. Offsets in this pass are provisional.
        if (NVStatus st = sub.writeDirectory(stream, bigEndian, bigTIFF, 0); st != NV_SUCCESS) {
            return st;
        }
        if (NVStatus st = sub.writeValues(stream, bigEndian, bigTIFF, alignment); st != NV_SUCCESS) {
            return st;
        }
        if (!tellTIFFStream(stream, end) || !seekTIFFStream(stream, start)) {
            return NV_BAD_IFD_WRITE;
        }
        // Writes the sub-directory over its first pass, now with the offsets that writeValues
        // recorded in its entries.
        if (NVStatus st = sub.writeDirectory(stream, bigEndian, bigTIFF, 0); st != NV_SUCCESS) {
            return st;
        }
        // Returns behind everything the sub-directory wrote; otherwise the next one would
        // overwrite its values.
        if (!seekTIFFStream(stream, end)) {
            return NV_BAD_IFD_WRITE;
        }
        // The offset is stored in the host's byte order and reaches the stream when the caller
        // writes this directory again.
        if (isPointerType(entry->type, true)) {
            std::memcpy(entry->value.data(), &start, 8);
        } else {
            // BigTIFF output may still carry a 4-byte pointer. A start of 2^32 would be cut to 0
            // there, so it is refused.
            if (start > std::numeric_limits<std::uint32_t>::max()) {
                return NV_BAD_IFD_WRITE;
            }
            const auto narrow = std::uint32_t(start);
            std::memcpy(entry->value.data(), &narrow, 4);
        }
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectory::setShort(std::uint16_t tag, int value)
{
    // Keeps the low 16 bits: -1 is stored as 65535 and 65537 as 1.
    const auto low = std::uint16_t(static_cast<unsigned>(value) & 0xFFFFu);
    try {
        return addEntry(std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_SHORT, 1, &low));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

NVStatus TIFFDirectory::setRational(std::uint16_t tag, double x)
{
    constexpr double kMax = 4294967295.0; // 2^32 - 1
    std::uint32_t pair[2] = {0, 1};
    // NaN and values at or below 0 give 0/1; values beyond 32 bits are held at
    // the largest numerator instead of wrapping (or dividing down to a zero
    // denominator).
    if (!(x > 0.0)) {
        pair[0] = 0;
    } else if (x >= kMax) {
        pair[0] = 0xFFFFFFFFu;
    } else if (std::trunc(x) == x) {
        pair[0] = std::uint32_t(x);
    } else if (x < 1.0) {
        // The fraction is scaled to the largest denominator: 0.5 gives 2147483647/4294967295.
        // Values below about 2.3e-10 truncate to a numerator of 0.
        pair[0] = std::uint32_t(std::trunc(x * kMax));
        pair[1] = 0xFFFFFFFFu;
    } else {
        pair[0] = 0xFFFFFFFFu;
        // The numerator is held at its maximum and the denominator derived: 2.5 gives
        // 4294967295/1717986918. As x is below kMax here, the quotient is at least 1 and the
        // denominator cannot become 0.
        pair[1] = std::uint32_t(std::trunc(kMax / x));
    }
    try {
        return addEntry(std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_RATIONAL, 1, pair));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

void TIFFDirectory::dump(std::FILE* file) const
{
    dumpEntries(file, 1, tiffTagName);
}

void TIFFDirectory::dumpEntries(std::FILE* file, int level, TIFFTagNameFunction tagName) const
{
    for (const auto& entry : m_entries) {
        entry->dump(file, level, tagName);
    }
}

NVStatus loadTIFFDirectory(TIFFDirectoryHolder& holder, NVIOStreamInf& stream)
{
    // The old directory goes first, so a failed allocation leaves the holder empty.
    holder.reset();
    try {
        holder = std::make_unique<TIFFDirectory>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return holder->readFromStream(stream);
}

NVStatus writeTIFFDirectory(TIFFDirectoryHolder& holder, NVIOStreamInf& stream, bool bigEndian)
{
    if (!holder) {
        return NV_BAD_CONTEXT;
    }
    // The directory offset is 0 for now; this call only moves the stream past the header, so that
    // the position read next is where the directory starts.
    if (NVStatus st = writeTIFFHeader(stream, bigEndian, false, 0); st != NV_SUCCESS) {
        return st;
    }
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    if (!tellTIFFStream(stream, first)) {
        return NV_BAD_IFD_WRITE;
    }
    // First pass: lays out the values and sub-directories and learns their
    // offsets; second pass: the header and the directory again, with them.
    if (NVStatus st = holder->writeDirectory(stream, bigEndian, false, 0); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = holder->writeValues(stream, bigEndian, false, 1); st != NV_SUCCESS) {
        return st;
    }
    if (!tellTIFFStream(stream, end) || !seekTIFFStream(stream, 0)) {
        return NV_BAD_IFD_WRITE;
    }
    if (NVStatus st = writeTIFFHeader(stream, bigEndian, false, first); st != NV_SUCCESS) {
        return st;
    }
    // The seek to 0 and the header, equal in size to the first one, have brought the stream back
    // to `first`. With an 8-byte header and 3 entries this rewrites bytes 8 to 49, and the values
    // from 50 on stay untouched.
    if (NVStatus st = holder->writeDirectory(stream, bigEndian, false, 0); st != NV_SUCCESS) {
        return st;
    }
    // Leaves the stream at the end of the block, not behind the rewritten directory, so a caller
    // can go on from there.
    return seekTIFFStream(stream, end) ? NV_SUCCESS : NV_BAD_IFD_WRITE;
}

} // namespace Norvane
