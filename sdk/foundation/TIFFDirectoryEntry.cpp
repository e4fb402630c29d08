/*
 * Reads, converts, copies, writes and prints single TIFF directory entries. On reading, read takes
 * the fixed fields, moves the stream to the value if it lies elsewhere, and readValue loads the
 * bytes, swaps them to host order and follows pointer tags into a nested directory. One
 * TIFFReadContext is handed down that whole chain, so nested directories share the same limits. On
 * writing, writeValue must run before writeDirectoryEntry, because it records in fileOffset the
 * position that the entry then refers to. Both writers first check that type, count and value
 * agree.
 */
#include "foundation/TIFFDirectoryEntry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/NVIOStreamInf.h"
#include "foundation/TIFFDirectory.h"
#include "foundation/TIFFReadContext.h"
#include "foundation/TIFFStreamFields.h"
#include "foundation/TIFFTagNames.h"

namespace Norvane {

namespace {

// Copies the bytes out with memcpy, so the byte vector needs no particular alignment for T. There
// is no bounds check: the caller must have shown that offset plus sizeof(T) lies inside the
// vector.
template <typename T>
T unitAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Width of the field that holds either the value itself or its offset. A value of exactly this
// size still counts as inline.
std::uint64_t valueFieldSize(bool bigTIFF)
{
    return bigTIFF ? 8 : 4;
}

// Swaps the value to file order for the lifetime of the guard.
class FileOrder {
public:
    // A null m_entry marks the little-endian case, where neither constructor nor destructor
    // touches the bytes. The swap walks count units without looking at the vector's size, so
    // consistent() has to succeed before a guard is made.
    FileOrder(TIFFDirectoryEntry& entry, bool bigEndian) : m_entry(bigEndian ? &entry : nullptr)
    {
        if (m_entry != nullptr) {
            swapTIFFValueBytes(m_entry->value.data(), m_entry->type, m_entry->count);
        }
    }
    ~FileOrder()
    {
        // Reversing the same units twice restores them, so host order returns on every way out of
        // the scope, including a failed write.
        if (m_entry != nullptr) {
            swapTIFFValueBytes(m_entry->value.data(), m_entry->type, m_entry->count);
        }
    }
    FileOrder(const FileOrder&) = delete;
    FileOrder& operator=(const FileOrder&) = delete;

private:
    TIFFDirectoryEntry* m_entry;
};

// The value bytes must be exactly count x type size before anything relies on
// the count to address them.
bool consistent(const TIFFDirectoryEntry& entry, std::uint64_t& size)
{
    return tiffValueSize(entry.type, entry.count, size) && size == entry.value.size();
}

} // namespace

// Defined here rather than in the header because the header only forward-declares TIFFDirectory,
// and the unique_ptr member needs the complete type to destroy it.
TIFFDirectoryEntry::TIFFDirectoryEntry() = default;

TIFFDirectoryEntry::TIFFDirectoryEntry(std::uint16_t tag_, std::uint16_t type_, std::uint64_t count_,
                                       const void* value_)
    : tag(tag_), type(type_), count(count_)
{
    std::uint64_t size = 0;
    // The max_size test turns a length the vector would reject with std::length_error into the
    // std::bad_alloc that callers are told to expect.
    if (!tiffValueSize(type, count, size) || size > value.max_size()) {
        throw std::bad_alloc();
    }
    if (size != 0) {
        // The new bytes are zero, which is what remains when no source pointer is given. A count
        // of zero or a type of unit size 0 leaves the vector empty.
        value.resize(size);
        if (value_ != nullptr) {
            std::memcpy(value.data(), value_, size);
        }
    }
}

TIFFDirectoryEntry::~TIFFDirectoryEntry() = default;

std::uint64_t TIFFDirectoryEntry::getValueSize() const
{
    std::uint64_t size = 0;
    return tiffValueSize(type, count, size) ? size : std::numeric_limits<std::uint64_t>::max();
}

double TIFFDirectoryEntry::getValueAsDouble(std::uint64_t index) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t unit = tiffTypeSize(type);
    // The unit test comes before the division, since unknown types have size 0. Dividing the byte
    // count gives the whole units present: 5 bytes of SHORT hold 5 / 2 = 2 units, so index 2
    // yields NaN whatever count says. It also keeps index * unit from overflowing.
    if (index >= count || unit == 0 || index >= value.size() / unit) {
        return nan;
    }
    const std::uint64_t at = index * unit;
    switch (type) {
    case TIFF_TYPE_BYTE:
        return unitAt<std::uint8_t>(value, at);
    case TIFF_TYPE_SBYTE:
        return unitAt<std::int8_t>(value, at);
    case TIFF_TYPE_SHORT:
        return unitAt<std::uint16_t>(value, at);
    case TIFF_TYPE_SSHORT:
        return unitAt<std::int16_t>(value, at);
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_IFD:
        return unitAt<std::uint32_t>(value, at);
    case TIFF_TYPE_SLONG:
        return unitAt<std::int32_t>(value, at);
    case TIFF_TYPE_FLOAT:
        return unitAt<float>(value, at);
    case TIFF_TYPE_DOUBLE:
        return unitAt<double>(value, at);
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_IFD8:
        // A double holds integers exactly up to 2^53; larger 64-bit values are rounded here.
        return double(unitAt<std::uint64_t>(value, at));
    case TIFF_TYPE_SLONG8:
        return double(unitAt<std::int64_t>(value, at));
    case TIFF_TYPE_RATIONAL:
        // A zero denominator gives the IEEE quotient (infinity or NaN).
        return double(unitAt<std::uint32_t>(value, at)) / double(unitAt<std::uint32_t>(value, at + 4));
    case TIFF_TYPE_SRATIONAL:
        return double(unitAt<std::int32_t>(value, at)) / double(unitAt<std::int32_t>(value, at + 4));
    default:
        return nan;
    }
}

std::uint64_t TIFFDirectoryEntry::getWrittenSize(bool bigTIFF) const
{
    // Tag and type take 2 bytes each; count and value field take 4 each in classic form (12) and 8
    // each in BigTIFF (20). Three SHORTs need 6 bytes, so they cost 12 + 6 = 18 in a classic block
    // but just 20 in BigTIFF, where they fit the field. Padding added by writeValue is not
    // included.
    const std::uint64_t entrySize = bigTIFF ? 20 : 12;
    const std::uint64_t size = getValueSize();
    if (size <= valueFieldSize(bigTIFF)) {
        return entrySize;
    }
    // Saturates instead of wrapping, so a size that getValueSize already saturated cannot come out
    // as a small number.
    return size > std::numeric_limits<std::uint64_t>::max() - entrySize ? std::numeric_limits<std::uint64_t>::max()
                                                                         : size + entrySize;
}

NVStatus TIFFDirectoryEntry::resize(std::uint64_t newCount)
{
    std::uint64_t size = 0;
    // The size follows the current type and the new count, while the count field stays as it was.
    // Until the caller updates it, a value of a different length fails consistent() and both
    // writers refuse the entry.
    if (!tiffValueSize(type, newCount, size) || size > value.max_size()) {
        return NV_OUT_OF_MEMORY;
    }
    try {
        value.resize(size);
        value.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectoryEntry::copyFrom(const TIFFDirectoryEntry& other)
{
    // Copying onto itself has to stop here, as the steps below assume two separate entries.
    if (&other == this) {
        return NV_SUCCESS;
    }
    try {
        // The nested directory is copied into a local first, so a failure inside it leaves this
        // entry untouched.
        std::unique_ptr<TIFFDirectory> copy;
        if (other.subDirectory) {
            copy = std::make_unique<TIFFDirectory>();
            if (NVStatus st = copy->copyFrom(*other.subDirectory); st != NV_SUCCESS) {
                return st;
            }
        }
        // The byte copy is the last step that can throw. It precedes the plain assignments so that
        // tag, type and count never describe an entry whose bytes could not be allocated.
        value = other.value;
        tag = other.tag;
        type = other.type;
        count = other.count;
        subDirectory = std::move(copy);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectoryEntry::read(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base)
{
    // A fresh context gives this read its own limits, measured from the whole stream. Callers
    // reading several entries under one shared limit pass their context to the other overload.
    TIFFReadContext context;
    if (NVStatus st = context.begin(stream); st != NV_SUCCESS) {
        return st;
    }
    return read(stream, bigEndian, bigTIFF, base, context);
}

NVStatus TIFFDirectoryEntry::read(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base,
                                  TIFFReadContext& context)
{
    std::uint16_t newTag = 0;
    std::uint16_t newType = 0;
    std::uint64_t newCount = 0;
    // The fields go into locals first, so a stream that ends within them leaves the entry's old
    // contents in place. The count is as wide as an offset, 4 or 8 bytes, hence the offset reader.
    if (readTIFFUInt16(stream, bigEndian, newTag) != NV_SUCCESS
        || readTIFFUInt16(stream, bigEndian, newType) != NV_SUCCESS
        || TIFFDirectory::readNextOffset(stream, bigEndian, bigTIFF, newCount) != NV_SUCCESS) {
        return NV_BAD_IFD_READ;
    }
    tag = newTag;
    type = newType;
    count = newCount;
    // The old value and nested directory are dropped before the new value is read, so a later
    // failure cannot leave them paired with the new tag.
    value.clear();
    subDirectory.reset();
    fileOffset = 0;

    std::uint64_t size = 0;
    std::uint64_t field = 0;
    // The position of the value field is noted now because reading the value, and above all a
    // nested directory, moves the stream elsewhere.
    if (!tiffValueSize(type, count, size) || !tellTIFFStream(stream, field)) {
        return NV_BAD_IFD_READ;
    }
    // Three LONGs take 12 bytes, so in a classic entry the field is an offset to follow. One SHORT
    // takes 2 bytes and is read straight from the field, where the stream already stands.
    if (size > valueFieldSize(bigTIFF)) {
        std::uint64_t offset = 0;
        if (TIFFDirectory::readNextOffset(stream, bigEndian, bigTIFF, offset) != NV_SUCCESS || !seekTIFFStream(stream, offset)) {
            return NV_BAD_IFD_READ;
        }
    }
    if (NVStatus st = readValue(stream, bigEndian, bigTIFF, base, context); st != NV_SUCCESS) {
        return st;
    }
    // Counted from the saved position, this skips the unused bytes of a short inline value and
    // also returns from an out-of-line value or a nested directory.
    return seekTIFFStream(stream, field + valueFieldSize(bigTIFF)) ? NV_SUCCESS : NV_BAD_IFD_READ;
}

NVStatus TIFFDirectoryEntry::readValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base)
{
    // Standalone form with limits of its own. The tag, type and count members must be set
    // beforehand, since they decide how many bytes are read and whether a directory follows.
    TIFFReadContext context;
    if (NVStatus st = context.begin(stream); st != NV_SUCCESS) {
        return st;
    }
    return readValue(stream, bigEndian, bigTIFF, base, context);
}

NVStatus TIFFDirectoryEntry::readValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF, std::int32_t base,
                                       TIFFReadContext& context)
{
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    // Sizes come from the file: check them against what the stream holds
    // before allocating anything.
    if (!tiffValueSize(type, count, size) || !tellTIFFStream(stream, position) || !context.holds(position, size)
        || !context.charge(size)) {
        return NV_BAD_IFD_READ;
    }
    try {
        value.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (!readTIFFBytes(stream, value.data(), size)) {
        return NV_BAD_IFD_READ;
    }
    // Done before the pointer is decoded below, which relies on the bytes being in host order.
    if (bigEndian) {
        swapTIFFValueBytes(value.data(), type, count);
    }
    if (!isTIFFPointerTag(tag)) {
        return NV_SUCCESS;
    }

    std::uint64_t offset = 0;
    // A pointer must be exactly one unsigned offset. Any other type or count fails the read,
    // because there would be no single place to follow.
    if ((type == TIFF_TYPE_LONG || type == TIFF_TYPE_IFD) && count == 1) {
        offset = unitAt<std::uint32_t>(value, 0);
    } else if ((type == TIFF_TYPE_LONG8 || type == TIFF_TYPE_IFD8) && count == 1) {
        offset = unitAt<std::uint64_t>(value, 0);
    } else {
        return NV_BAD_IFD_READ;
    }
    // 64-bit signed arithmetic: the base is signed and may point before the
    // offset's origin.
    if (offset > std::uint64_t(std::numeric_limits<std::int64_t>::max()) - std::uint64_t(INT32_MAX)) {
        return NV_BAD_IFD_READ;
    }
    // With offset 100 and base -20 the directory is read at 80; with base -120 the sum is -20 and
    // the read fails.
    const std::int64_t target = std::int64_t(offset) + base;
    if (target < 0) {
        return NV_BAD_IFD_READ;
    }
    try {
        subDirectory = std::make_unique<TIFFDirectory>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    // Passing the same context on is what bounds the nesting depth and the total bytes across all
    // levels, and lets a directory that leads back to itself be refused.
    return subDirectory->read(std::uint64_t(target), stream, bigEndian, bigTIFF, base, context);
}

NVStatus TIFFDirectoryEntry::writeValue(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF,
                                        std::uint32_t alignment)
{
    std::uint64_t size = 0;
    if (!consistent(*this, size)) {
        return NV_BAD_IFD_WRITE;
    }
    // Inline values are left to writeDirectoryEntry, and fileOffset keeps its old content, which
    // is not used for them.
    if (size <= valueFieldSize(bigTIFF)) {
        return NV_SUCCESS;
    }
    if (!tellTIFFStream(stream, fileOffset)) {
        return NV_BAD_IFD_WRITE;
    }
    {
        // The value is swapped in place rather than copied, which saves a second buffer for large
        // values. The inner block ends the swap before the padding is written.
        FileOrder order(*this, bigEndian);
        if (!writeTIFFBytes(stream, value.data(), size)) {
            return NV_BAD_IFD_WRITE;
        }
    }
    // Pads by the value's length, not by the stream position, so values stay aligned only if the
    // first one starts aligned. For size 6 and alignment 4 the remainder is 2 and 4 - 2 = 2 zeros
    // follow. Testing alignment first also avoids a division by zero.
    if (alignment > 1 && size % alignment != 0 && !writeTIFFZeros(stream, alignment - size % alignment)) {
        return NV_BAD_IFD_WRITE;
    }
    return NV_SUCCESS;
}

NVStatus TIFFDirectoryEntry::writeDirectoryEntry(NVIOStreamInf& stream, bool bigEndian, bool bigTIFF) const
{
    std::uint64_t size = 0;
    // A classic entry holds a 32-bit count; a larger one would be cut.
    if (!consistent(*this, size) || (!bigTIFF && count > std::numeric_limits<std::uint32_t>::max())) {
        return NV_BAD_IFD_WRITE;
    }
    if (NVStatus st = writeTIFFUInt16(stream, bigEndian, tag); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = writeTIFFUInt16(stream, bigEndian, type); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = writeTIFFOffset(stream, bigEndian, bigTIFF, count); st != NV_SUCCESS) {
        return st;
    }
    const std::uint64_t field = valueFieldSize(bigTIFF);
    // The value was placed earlier by writeValue. The nested directory is not written by either
    // method: a pointer tag's value goes out as the number it holds.
    if (size > field) {
        return writeTIFFOffset(stream, bigEndian, bigTIFF, fileOffset);
    }
    // A zeroed copy serves two ends: unused field bytes are written as zeros, and the swap leaves
    // the entry itself alone in this const method. A single SHORT 0x0102 in a classic big-endian
    // file becomes 01 02 00 00, with the value at the front of the field.
    std::uint8_t bytes[8] = {};
    if (size != 0) {
        std::memcpy(bytes, value.data(), size);
    }
    if (bigEndian) {
        swapTIFFValueBytes(bytes, type, count);
    }
    return writeTIFFBytes(stream, bytes, field) ? NV_SUCCESS : NV_BAD_IFD_WRITE;
}

void TIFFDirectoryEntry::dump(std::FILE* file, int level, TIFFTagNameFunction tagName) const
{
    for (int i = 0; i < level; ++i) {
        std::fputs("   ", file);
    }
    const char* name = tagName != nullptr ? tagName(tag) : nullptr;
    if (name != nullptr) {
        std::fputs(name, file);
    } else {
        std::fprintf(file, "%d", tag);
    }
    std::fprintf(file, " (%s): count = %llu => { ", tiffTypeName(type), static_cast<unsigned long long>(count));

    const std::uint64_t unit = tiffTypeSize(type);
    // Lists no more units than the vector really holds, even if count claims more; a type of unit
    // size 0 prints an empty list.
    const std::uint64_t n = unit == 0 ? 0 : std::min<std::uint64_t>(count, value.size() / unit);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = i * unit;
        switch (type) {
        case TIFF_TYPE_BYTE:
            std::fprintf(file, "%u, ", unsigned(unitAt<std::uint8_t>(value, at)));
            break;
        case TIFF_TYPE_SHORT:
            std::fprintf(file, "%u, ", unsigned(unitAt<std::uint16_t>(value, at)));
            break;
        case TIFF_TYPE_LONG:
            std::fprintf(file, "%u, ", unsigned(unitAt<std::uint32_t>(value, at)));
            break;
        case TIFF_TYPE_SBYTE:
            std::fprintf(file, "%d, ", int(unitAt<std::int8_t>(value, at)));
            break;
        case TIFF_TYPE_SSHORT:
            std::fprintf(file, "%d, ", int(unitAt<std::int16_t>(value, at)));
            break;
        case TIFF_TYPE_SLONG:
            std::fprintf(file, "%d, ", int(unitAt<std::int32_t>(value, at)));
            break;
        case TIFF_TYPE_LONG8:
            std::fprintf(file, "%llu, ", static_cast<unsigned long long>(unitAt<std::uint64_t>(value, at)));
            break;
        case TIFF_TYPE_SLONG8:
            std::fprintf(file, "%lld, ", static_cast<long long>(unitAt<std::int64_t>(value, at)));
            break;
        case TIFF_TYPE_FLOAT:
            std::fprintf(file, "%f, ", double(unitAt<float>(value, at)));
            break;
        case TIFF_TYPE_DOUBLE:
            std::fprintf(file, "%f, ", unitAt<double>(value, at));
            break;
        case TIFF_TYPE_RATIONAL:
            std::fprintf(file, "%u/%u, ", unsigned(unitAt<std::uint32_t>(value, at)),
                         unsigned(unitAt<std::uint32_t>(value, at + 4)));
            break;
        case TIFF_TYPE_SRATIONAL:
            std::fprintf(file, "%d/%d, ", int(unitAt<std::int32_t>(value, at)),
                         int(unitAt<std::int32_t>(value, at + 4)));
            break;
        case TIFF_TYPE_ASCII: {
            const unsigned char c = value[at];
            // Printable ASCII appears as it is and everything else as a hex escape, so a closing
            // zero byte shows as \x00 and control characters cannot disturb the listing.
            if (c >= 0x20 && c < 0x7F) {
                std::fputc(c, file);
            } else {
                std::fprintf(file, "\\x%02x", unsigned(c));
            }
            break;
        }
        case TIFF_TYPE_UNDEFINED:
            std::fprintf(file, "%02x", unsigned(value[at]));
            break;
        default:
            break;
        }
    }
    std::fputs(" }\n", file);

    if (subDirectory) {
        TIFFTagNameFunction subNames = tagName;
        // The same tag number can mean different things in different directories, so these three
        // switch to their own name table. Other nested directories keep the caller's.
        if (tag == TIFF_TAG_EXIF_IFD) {
            subNames = exifTagName;
        } else if (tag == TIFF_TAG_GPS_IFD) {
            subNames = gpsTagName;
        } else if (tag == TIFF_TAG_INTEROPERABILITY_IFD) {
            subNames = interoperabilityTagName;
        }
        subDirectory->dumpEntries(file, level + 1, subNames);
    }
}

} // namespace Norvane
