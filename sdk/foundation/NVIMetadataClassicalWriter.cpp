/*
 * Serialises a sorted copy of the database as a metadata block. write() puts out the optional
 * start bytes and the header, then sends the start marker, the records and the end marker through
 * writeRecord, which lays out each one by way of BlockOutput. Bytes go to the stream in that order
 * and are not taken back, so the first failure ends the write where it stands. Type codes and
 * field order must match what the classic reader accepts.
 */
#include "foundation/NVIMetadataClassicalWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "foundation/MetadataTagTable.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVIOStreamInf.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kCouldNotWrite = 50509;
// Given to a record whose value type has no classic code; no reader accepts it.
constexpr std::int32_t kNoClassicCode = 11;
constexpr std::size_t kPiece = 65536;

// Inverse of the reader's valueTypeOfClassicCode. The two tables must change together, or values
// would be read back as another type.
std::int32_t classicCodeOf(NVIMetadataValueType type)
{
    switch (type) {
    case NVI_METADATA_UINT8: return 1;
    case NVI_METADATA_UINT16: return 2;
    case NVI_METADATA_UINT32: return 3;
    case NVI_METADATA_ASCII: return 5;
    case NVI_METADATA_FLOAT32: return 6;
    case NVI_METADATA_FLOAT64: return 7;
    case NVI_METADATA_SINT8: return 8;
    case NVI_METADATA_SINT16: return 9;
    case NVI_METADATA_SINT32: return 10;
    default: return kNoClassicCode;
    }
}

class BlockOutput {
public:
    explicit BlockOutput(NVIOStreamInf& stream) : m_stream(stream) {}

    NVStatus bytes(const void* data, std::size_t count)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        // A count of 0 writes nothing and succeeds. Pieces keep each length within the 32 bits
        // that write() takes.
        while (count > 0) {
            const auto piece = static_cast<std::uint32_t>(std::min(count, kPiece));
            if (m_stream.write(p, piece) != piece) {
                return kCouldNotWrite;
            }
            p += piece;
            count -= piece;
        }
        return NV_SUCCESS;
    }

    NVStatus i32(std::int32_t value)
    {
        // Shifting the unsigned form gives the two's-complement bytes, highest first: -2 becomes
        // FF FF FF FE.
        const auto v = static_cast<std::uint32_t>(value);
        const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        return bytes(b, 4);
    }

    // Fixed-size values to big-endian, a piece at a time.
    NVStatus values(const unsigned char* data, std::size_t count, std::size_t valueSize)
    {
        if (valueSize == 1) {
            return bytes(data, count);
        }
        std::vector<unsigned char> piece;
        // Whole values only, so that none is split between two pieces: 8192 values of 8 bytes, or
        // 16384 of 4.
        const std::size_t perPiece = kPiece / valueSize;
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(perPiece, count - done);
            // The bytes are reversed in a copy, because the data belongs to the record and must
            // not change.
            piece.assign(data + done * valueSize, data + (done + n) * valueSize);
            for (std::size_t at = 0; at < piece.size(); at += valueSize) {
                std::reverse(piece.begin() + static_cast<std::ptrdiff_t>(at),
                             piece.begin() + static_cast<std::ptrdiff_t>(at + valueSize));
            }
            if (NVStatus st = bytes(piece.data(), piece.size()); st != NV_SUCCESS) {
                return st;
            }
            done += n;
        }
        return NV_SUCCESS;
    }

private:
    NVIOStreamInf& m_stream;
};

// Writes length, name with its NUL, type code, value count, number of dimensions, dimensions and
// values, the order in which the reader's readRecord takes them.
NVStatus writeRecord(BlockOutput& out, const NVIMetadataRecord& record)
{
    constexpr std::size_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    const char* name = record.getTagName();
    const std::size_t nameLength = std::strlen(name);
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    const void* data = record.getArrayData(numDims, dims);
    const std::uint32_t count = record.getNumValues();

    // Every field is a signed 32-bit number in the block; a record too big for
    // them cannot be stored.
    bool fits = count <= kInt32Max && nameLength + 12 + 4 * std::size_t{numDims} <= kInt32Max;
    for (std::uint32_t i = 0; i < numDims; ++i) {
        fits = fits && dims[i] <= kInt32Max;
    }
    // Decided before the first byte goes out, so a record that does not fit leaves nothing of
    // itself in the stream.
    if (!fits) {
        return kCouldNotWrite;
    }

    const std::int32_t code = classicCodeOf(record.getDataType());
    // Counts the name without its NUL, 12 bytes for code, count and number of dimensions, and 4
    // per dimension, but not the values. A name of 10 characters with 2 dimensions gives 10 + 12 +
    // 8 = 30.
    const auto length = static_cast<std::int32_t>(nameLength + 12 + 4 * std::size_t{numDims});
    NVStatus st = out.i32(length);
    if (st == NV_SUCCESS) st = out.bytes(name, nameLength + 1);
    if (st == NV_SUCCESS) st = out.i32(code);
    if (st == NV_SUCCESS) st = out.i32(static_cast<std::int32_t>(count));
    if (st == NV_SUCCESS) st = out.i32(static_cast<std::int32_t>(numDims));
    for (std::uint32_t i = 0; st == NV_SUCCESS && i < numDims; ++i) {
        st = out.i32(static_cast<std::int32_t>(dims[i]));
    }
    if (st != NV_SUCCESS) {
        return st;
    }
    if (code == kNoClassicCode) {
        return kCouldNotWrite;
    }
    // ASCII data is an array of pointers, so each text is written on its own; its NUL is where the
    // reader splits them.
    if (record.getDataType() == NVI_METADATA_ASCII) {
        const auto* strings = static_cast<const char* const*>(data);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (NVStatus s = out.bytes(strings[i], std::strlen(strings[i]) + 1); s != NV_SUCCESS) {
                return s;
            }
        }
        return NV_SUCCESS;
    }
    return out.values(static_cast<const unsigned char*>(data), count, metadataValueSize(record.getDataType()));
}

// A marker is an ordinary record holding the UINT16 value 1, so the reader can parse it without a
// special layout.
NVStatus writeMarkerRecord(BlockOutput& out, std::int32_t tag)
{
    const std::uint16_t one = 1;
    return writeRecord(out, NVIMetadataRecord(tag, NVI_METADATA_UINT16, &one));
}

} // namespace

NVStatus NVIMetadataClassicalWriter::write()
{
    try {
        // The copy lets the removal and the sort leave the caller's database as it was. Its
        // constructor throws when memory runs out, which the catch below turns into a status.
        NVIMetadataDatabase sorted(m_database);
        // Presence is tested first because removing an absent record gives 50503, which would end
        // the write.
        if (!(m_flags & kKeepInputName) && sorted.hasRecordByTag(NVI_TAG_INPUT_NAME)) {
            if (NVStatus st = sorted.removeRecordByTag(NVI_TAG_INPUT_NAME); st != NV_SUCCESS) {
                return st;
            }
        }
        sorted.sortRecords();

        BlockOutput out(m_stream);
        static constexpr unsigned char kStart[] = {0xFF, 0xD1};
        static constexpr unsigned char kEnd[] = {0xFF, 0xD2};
        static constexpr unsigned char kEndMark4[] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Version 1 and reserved 0, each as 16 big-endian bits.
        static constexpr unsigned char kHeader[] = {0x00, 0x01, 0x00, 0x00};

        if ((m_flags & kFramed) && out.bytes(kStart, 2) != NV_SUCCESS) {
            return NV_FAILURE;
        }
        if (NVStatus st = out.bytes(kHeader, 4); st != NV_SUCCESS) {
            return st;
        }
        if (NVStatus st = writeMarkerRecord(out, NVI_TAG_SOM); st != NV_SUCCESS) {
            return st;
        }
        for (std::uint32_t i = 0; i < sorted.getRecordCount(); ++i) {
            const NVIMetadataRecord* record = nullptr;
            // The status needs no test: i is below the record count, so the pointer is set.
            sorted.getRecordByIndex(i, record);
            if (NVStatus st = writeRecord(out, *record); st != NV_SUCCESS) {
                return st;
            }
        }
        if (NVStatus st = writeMarkerRecord(out, NVI_TAG_EOM); st != NV_SUCCESS) {
            return st;
        }
        // Framing takes precedence: with both flags set the block ends in FF D2 and the four FF
        // bytes are not written.
        if (m_flags & kFramed) {
            if (out.bytes(kEnd, 2) != NV_SUCCESS) {
                return NV_FAILURE;
            }
        } else if (m_flags & kEndMark) {
            if (NVStatus st = out.bytes(kEndMark4, 4); st != NV_SUCCESS) {
                return st;
            }
        }
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException();
    }
}

} // namespace Norvane
