/*
 * Parses a metadata block from a stream and stores its records in the database. read() checks the
 * header, then calls readRecord until it reports the end. readRecord pulls its fields through
 * BlockInput, validates type and dimensions, and has readValues load the values before it replaces
 * the record of that name. The stream position is the shared state: fields must be consumed
 * strictly in block order, and a failure returns at once with the stream left where it stopped.
 */
#include "foundation/NVIMetadataClassicalReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/MetadataTagTable.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kCouldNotRead = 50508;
constexpr NVStatus kCorrupt = 50510;
constexpr NVStatus kVersionUnsupported = 50511;

constexpr std::int32_t kMaxDims = 10;
// Values are read in pieces of this size, so memory grows only with bytes
// that actually arrived, also on streams whose size cannot be told.
constexpr std::uint64_t kPiece = 65536;

// Code 4 and codes outside this table give 0, which readRecord refuses as corrupt.
NVIMetadataValueType valueTypeOfClassicCode(std::int32_t code)
{
    switch (code) {
    case 1: return NVI_METADATA_UINT8;
    case 2: return NVI_METADATA_UINT16;
    case 3: return NVI_METADATA_UINT32;
    case 5: return NVI_METADATA_ASCII;
    case 6: return NVI_METADATA_FLOAT32;
    case 7: return NVI_METADATA_FLOAT64;
    case 8: return NVI_METADATA_SINT8;
    case 9: return NVI_METADATA_SINT16;
    case 10: return NVI_METADATA_SINT32;
    default: return 0;
    }
}

// Releases text with free instead of delete, also when a failure returns from the middle of a
// record.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

class BlockInput {
public:
    explicit BlockInput(NVIOStreamInf& stream) : m_stream(stream)
    {
        const std::int64_t size = getStreamSize(stream);
        const std::int64_t here = stream.tell();
        // m_end stays -1 unless size and position are both known and consistent. The checks
        // against the end then drop out, and only a short read stops an excessive count.
        if (size >= 0 && here >= 0 && size >= here) {
            m_end = size;
        }
    }

    // Bytes left before the end of the stream, or -1 when that cannot be told.
    std::int64_t remaining() const
    {
        if (m_end < 0) {
            return -1;
        }
        const std::int64_t here = m_stream.tell();
        // A position past the end counts as nothing left; a negative difference would be taken for
        // unknown.
        return here < 0 ? -1 : std::max<std::int64_t>(0, m_end - here);
    }

    // True when the stream cannot hold `bytes` more bytes.
    bool cannotHold(std::uint64_t bytes) const
    {
        const std::int64_t left = remaining();
        return left >= 0 && bytes > static_cast<std::uint64_t>(left);
    }

    NVStatus exact(void* buffer, std::uint32_t count)
    {
        return m_stream.read(buffer, count) == count ? NV_SUCCESS : kCouldNotRead;
    }

    NVStatus u16(std::uint16_t& value)
    {
        unsigned char b[2];
        if (NVStatus st = exact(b, 2); st != NV_SUCCESS) {
            return st;
        }
        value = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
        return NV_SUCCESS;
    }

    NVStatus i32(std::int32_t& value)
    {
        unsigned char b[4];
        if (NVStatus st = exact(b, 4); st != NV_SUCCESS) {
            return st;
        }
        // Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more
        // shifted by 24 does not fit a signed int. FF FF FF FE gives -2.
        value = static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
        return NV_SUCCESS;
    }

    // One NUL-terminated text; on failure the stream's own code when it has
    // one of 2 or more.
    NVStatus text(MallocText& out)
    {
        out.reset(m_stream.readUntil('\0'));
        if (!out) {
            const NVStatus err = m_stream.getLastError();
            return err >= 2 ? err : kCouldNotRead;
        }
        return NV_SUCCESS;
    }

    NVStatus bytes(std::vector<unsigned char>& out, std::uint64_t total)
    {
        // Refuses an impossible total before allocating. For 150000 bytes the loop below reads
        // pieces of 65536, 65536 and 18928.
        if (cannotHold(total)) {
            return kCouldNotRead;
        }
        std::uint64_t got = 0;
        while (got < total) {
            const std::uint64_t piece = std::min(kPiece, total - got);
            out.resize(got + piece);
            if (NVStatus st = exact(out.data() + got, static_cast<std::uint32_t>(piece)); st != NV_SUCCESS) {
                return st;
            }
            got += piece;
        }
        return NV_SUCCESS;
    }

private:
    NVIOStreamInf& m_stream;
    std::int64_t m_end = -1;
};

// Big-endian values to host order, in place.
void swapFromBigEndian(std::vector<unsigned char>& data, std::size_t valueSize)
{
    if (valueSize < 2) {
        return;
    }
    // With a value size of 4, the bytes 00 00 01 02 become 02 01 00 00.
    for (std::size_t at = 0; at + valueSize <= data.size(); at += valueSize) {
        std::reverse(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + valueSize));
    }
}

// The values of one record: strings and refs for ASCII, bytes for the other types. refs points
// into strings, so strings must not change once refs is filled.
struct RecordValues {
    std::vector<unsigned char> bytes;
    std::vector<std::string> strings;
    std::vector<const char*> refs;

    const void* data(NVIMetadataValueType type) const
    {
        if (type == NVI_METADATA_ASCII) {
            return refs.data();
        }
        return bytes.data();
    }
};

NVStatus readValues(BlockInput& in, NVIMetadataValueType type, std::uint32_t count, RecordValues& values)
{
    if (type == NVI_METADATA_ASCII) {
        // Every string takes at least its NUL.
        if (in.cannotHold(count)) {
            return kCouldNotRead;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            MallocText s;
            if (NVStatus st = in.text(s); st != NV_SUCCESS) {
                return st;
            }
            values.strings.emplace_back(s.get());
        }
        // Pointers are taken only after the last string is in place. Growth of the vector moves
        // the strings, and a short string may keep its characters inside the object, so an earlier
        // c_str() could dangle.
        values.refs.reserve(values.strings.size());
        for (const std::string& s : values.strings) {
            values.refs.push_back(s.c_str());
        }
        return NV_SUCCESS;
    }
    const std::size_t size = metadataValueSize(type);
    // Multiplied in 64 bits, because 2147483647 values of 8 bytes would overflow 32.
    if (NVStatus st = in.bytes(values.bytes, std::uint64_t{count} * size); st != NV_SUCCESS) {
        return st;
    }
    swapFromBigEndian(values.bytes, size);
    return NV_SUCCESS;
}

// Reads one record. `done` is set at the end of the block.
NVStatus readRecord(BlockInput& in, NVIMetadataDatabase& database, bool& done)
{
    std::int32_t length = 0;  // not needed: every field says its own size
    if (NVStatus st = in.i32(length); st != NV_SUCCESS) {
        return st;
    }
    MallocText name;
    if (NVStatus st = in.text(name); st != NV_SUCCESS) {
        return st;
    }
    // An empty name ends the block right here; no type code, count or dimensions are read after
    // it.
    if (name.get()[0] == '\0') {
        done = true;
        return NV_SUCCESS;
    }

    std::int32_t code = 0, count = 0, numDims = 0;
    for (std::int32_t* field : {&code, &count, &numDims}) {
        if (NVStatus st = in.i32(*field); st != NV_SUCCESS) {
            return st;
        }
    }
    const NVIMetadataValueType type = valueTypeOfClassicCode(code);
    // Bounds the index into dims, which has room for 10 lengths.
    if (numDims < 0 || numDims > kMaxDims) {
        return kCorrupt;
    }

    std::uint32_t dims[kMaxDims];
    // Starts at 1, so a record without dimensions must have a count of exactly 1. A count of 0 or
    // less is refused on either path: no length of 1 or more fits it, and it never equals the
    // product.
    std::int32_t product = 1;
    for (std::int32_t i = 0; i < numDims; ++i) {
        std::int32_t len = 0;
        if (NVStatus st = in.i32(len); st != NV_SUCCESS) {
            return st;
        }
        // Dividing instead of multiplying keeps the product within int32.
        if (len < 1 || len > count / product) {
            return kCorrupt;
        }
        dims[i] = static_cast<std::uint32_t>(len);
        product *= len;
    }
    // Lengths 3 and 2 with a count of 12 pass each division but describe only 6 values.
    if (product != count) {
        return kCorrupt;
    }
    if (type == 0) {
        return kCorrupt;
    }

    RecordValues values;
    try {
        if (NVStatus st = readValues(in, type, static_cast<std::uint32_t>(count), values); st != NV_SUCCESS) {
            return st;
        }
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }

    // Marker records are parsed like the others, values included, so that the stream moves past
    // them, but they are not stored.
    const bool isSom = std::strcmp(name.get(), getMetadataTagName(NVI_TAG_SOM)) == 0;
    const bool isEom = std::strcmp(name.get(), getMetadataTagName(NVI_TAG_EOM)) == 0;
    if (!isSom && !isEom) {
        try {
            // Built before the old record is removed, so a constructor that throws leaves the old
            // one in place.
            const NVIMetadataRecord record(name.get(), type, values.data(type), static_cast<std::uint32_t>(numDims),
                                           dims);
            // The status is ignored because an absent name is the usual case. Without the removal,
            // addRecord would refuse a repeated name with 50504.
            database.removeRecordByName(name.get());
            if (NVStatus st = database.addRecord(record); st != NV_SUCCESS) {
                return st;
            }
        } catch (...) {
            return statusFromException();
        }
    }
    done = isEom;
    return NV_SUCCESS;
}

} // namespace

NVStatus NVIMetadataClassicalReader::read()
{
    BlockInput in(m_stream);
    std::uint16_t version = 0, reserved = 0;
    if (NVStatus st = in.u16(version); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = in.u16(reserved); st != NV_SUCCESS) {
        return st;
    }
    // Compared as a signed number: 1 passes, 2 gives 50511. The reserved field is read only to
    // move past it.
    if (static_cast<std::int16_t>(version) > 1) {
        return kVersionUnsupported;
    }
    for (bool done = false; !done;) {
        if (NVStatus st = readRecord(in, m_database, done); st != NV_SUCCESS) {
            return st;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
