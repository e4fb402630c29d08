/*
 * Reads the coded bit planes of subblocks from a stream, directly or through read-ahead buffers
 * that share that stream. The plane data is a sequence of items, each either a record for one bit
 * plane or a run that passes over several bit planes without data. One reader expects a record's
 * bytes right behind its header, the other expects the bytes first and the items after them.
 * Building the offset table walks the items once and stores record positions, from which single
 * subblocks are read later. Positions are kept inside the plane data throughout, and the active
 * buffer decides whether a read goes to memory or to the stream.
 */
#include "pyrion/coding/QV3FilePlaneReader.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/coding/QV3PlaneItems.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

// The plane data bounds are fixed here and later seeks and reads are checked against them. A key
// number width of 0 stands for key numbers that are not stored, so the other methods need only
// test the width.
QV3FilePlaneReader::QV3FilePlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset,
                                       NVIOStreamInf* stream, bool ownsStream, bool keepsOpen,
                                       std::size_t bufferCount)
    : m_info(info), m_order(planeset.getSubblockOrder()), m_longForm(planeset.getVersionMinor() == 1),
      m_distortionStored(info.distortionStored), m_keyNumberWidth(info.keyNumbersStored ? info.keyNumberWidth : 0),
      m_stream(stream), m_ownsStream(ownsStream), m_keepsOpen(keepsOpen),
      m_dataStart(planeset.getPlaneDataPosition() - 10),
      m_dataEnd(planeset.getPlaneDataPosition() + static_cast<std::int64_t>(planeset.getPlaneDataLength())),
      m_packetHeaderLength(planeset.getPacketType().hasPosition ? planeset.getPacketType().headerLength
                                                                  : planeset.getPacketType().headerSize()),
      m_buffers(bufferCount)
{
}

QV3FilePlaneReader::~QV3FilePlaneReader()
{
    // Without ownership the stream is left as it is, open or not, for whoever passed it in.
    if (m_ownsStream && m_stream != nullptr) {
        m_stream->close();
        delete m_stream;
    }
}

NVStatus QV3FilePlaneReader::ensureOpen() { return m_stream->isOpen() ? NV_SUCCESS : m_stream->open(); }

// Whether the stream is closed depends on the keep-open flag, not on who owns the object.
NVStatus QV3FilePlaneReader::closeIfOwned() { return m_keepsOpen ? NV_SUCCESS : m_stream->close(); }

void QV3FilePlaneReader::setBufferCapacity(std::size_t index, std::size_t capacity)
{
    // A change of capacity drops the buffered bytes; the new block is allocated only when
    // fillBuffer next needs it. Setting the same capacity again keeps the contents.
    if (index < m_buffers.size() && m_buffers[index].capacity != capacity) {
        m_buffers[index] = ReadBuffer();
        m_buffers[index].capacity = capacity;
    }
}

NVStatus QV3FilePlaneReader::handBackBuffer()
{
    if (m_active == nullptr) {
        return NV_SUCCESS;
    }
    // The stream has run ahead of the caller by the unread bytes, so the logical position has to
    // be taken before the buffer is emptied. With endPosition 5000, end 4096 and readPosition 100
    // it is 5000 - 3996 = 1004, and the stream is moved back there.
    const std::int64_t logical = position();
    m_active->readPosition = 0;
    m_active->end = 0;
    // An endPosition of -1 marks contents that match no place in the stream, so the next seekTo
    // has to fill the buffer afresh.
    m_active->endPosition = -1;
    m_active = nullptr;
    return logical < 0 ? PYRION_READ_ERROR : m_stream->seek(logical, NVIOStreamInf::Start);
}

std::int64_t QV3FilePlaneReader::position() const
{
    // endPosition is the stream offset just behind the last buffered byte; subtracting the unread
    // bytes gives the place the caller has reached.
    if (m_active != nullptr && m_active->endPosition >= 0) {
        return m_active->endPosition - static_cast<std::int64_t>(m_active->end - m_active->readPosition);
    }
    return m_stream->tell();
}

// Replaces the buffer's contents with the bytes from the given position on. The position must not
// lie beyond m_dataEnd, which seekTo checks, or the length computed below would be negative. A
// short read still succeeds and shows only as an end smaller than the capacity.
NVStatus QV3FilePlaneReader::fillBuffer(ReadBuffer& buffer, std::int64_t at)
{
    if (buffer.block.size() != buffer.capacity) {
        try {
            buffer.block.assign(buffer.capacity, 0);
        } catch (const std::bad_alloc&) {
            // The capacity is kept, so a later call can try the allocation again.
            buffer = ReadBuffer{{}, 0, 0, buffer.capacity, -1};
            return PYRION_OUT_OF_MEMORY;
        }
    }
    // Marked empty before the seek, so a failure leaves no stale bytes that seekTo could take for
    // a hit.
    buffer.readPosition = 0;
    buffer.end = 0;
    buffer.endPosition = -1;
    NVStatus status = m_stream->seek(at, NVIOStreamInf::Start);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Never past the plane data.
    const auto wanted = static_cast<std::uint32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.capacity), m_dataEnd - at));
    const std::uint32_t got = wanted == 0 ? 0 : m_stream->read(buffer.block.data(), wanted);
    buffer.end = std::min<std::size_t>(got, wanted);
    buffer.endPosition = at + static_cast<std::int64_t>(buffer.end);
    return NV_SUCCESS;
}

// Makes room behind the unread bytes: with capacity 4096 and 6 bytes unread, those 6 move to the
// front and up to 4090 more are read.
NVStatus QV3FilePlaneReader::refillBuffer(ReadBuffer& buffer)
{
    // Keeps the unread bytes and reads on behind them.
    const std::size_t kept = buffer.end - buffer.readPosition;
    std::copy(buffer.block.begin() + static_cast<std::ptrdiff_t>(buffer.readPosition),
              buffer.block.begin() + static_cast<std::ptrdiff_t>(buffer.end), buffer.block.begin());
    buffer.readPosition = 0;
    buffer.end = kept;
    // The buffers share one stream, and another one may have moved it since this buffer was
    // filled, so the position is set again each time.
    NVStatus status = m_stream->seek(buffer.endPosition, NVIOStreamInf::Start);
    if (status != NV_SUCCESS) {
        return status;
    }
    const auto wanted = static_cast<std::uint32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.capacity - kept), m_dataEnd - buffer.endPosition));
    const std::uint32_t got = wanted == 0 ? 0 : m_stream->read(buffer.block.data() + kept, wanted);
    buffer.end += std::min(got, wanted);
    buffer.endPosition += std::min(got, wanted);
    return NV_SUCCESS;
}

// Copies count bytes in as many pieces as the buffer requires. A false result can come after part
// of the bytes has been copied and the position has moved, so the target is then not usable.
bool QV3FilePlaneReader::readBytes(std::uint8_t* to, std::size_t count)
{
    if (m_active == nullptr) {
        return count == 0 || m_stream->read(to, static_cast<std::uint32_t>(count)) == count;
    }
    ReadBuffer& buffer = *m_active;
    while (count != 0) {
        if (buffer.readPosition == buffer.end) {
            // Only a full buffer has more behind it.
            if (buffer.end != buffer.capacity || refillBuffer(buffer) != NV_SUCCESS || buffer.end == 0) {
                return false;
            }
        }
        const std::size_t take = std::min(count, buffer.end - buffer.readPosition);
        std::copy_n(buffer.block.data() + buffer.readPosition, take, to);
        buffer.readPosition += take;
        to += take;
        count -= take;
    }
    return true;
}

// Moves within the active buffer where possible and touches the stream only on a miss. The end of
// the plane data itself is a valid target, as an empty tail may start there.
NVStatus QV3FilePlaneReader::seekTo(std::int64_t position)
{
    if (position < m_dataStart || position > m_dataEnd) {
        return PYRION_READ_ERROR;
    }
    if (m_active == nullptr) {
        return m_stream->seek(position, NVIOStreamInf::Start);
    }
    ReadBuffer& buffer = *m_active;
    // With endPosition 5096 and end 4096 the buffer covers 1000 to 5096, so a seek to 1500 just
    // sets readPosition to 500.
    const std::int64_t bufferStart = buffer.endPosition - static_cast<std::int64_t>(buffer.end);
    if (buffer.endPosition >= 0 && position >= bufferStart && position <= buffer.endPosition) {
        buffer.readPosition = static_cast<std::size_t>(position - bufferStart);
        return NV_SUCCESS;
    }
    return fillBuffer(buffer, position);
}

// Reads the item header at the current position and leaves the position behind it, on the record's
// bytes or on the next item, depending on the layout.
NVStatus QV3FilePlaneReader::readHeader(QV3ItemHeader& header)
{
    const std::int64_t at = position();
    if (at < 0 || at >= m_dataEnd) {
        return PYRION_READ_ERROR;
    }
    NVStatus status = NV_SUCCESS;
    if (m_active == nullptr) {
        status = readItemHeader(*m_stream, m_longForm, header);
    } else {
        ReadBuffer& buffer = *m_active;
        // Tops up the buffer when few bytes are left, so that a header lying across the buffer's
        // edge is parsed whole. A buffer that is not full was already cut short by the end of the
        // data, and refilling it would bring nothing.
        if (buffer.end - buffer.readPosition < 10 && buffer.end == buffer.capacity) {
            status = refillBuffer(buffer);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
        if (buffer.readPosition == buffer.end) {
            return PYRION_FORMAT_ERROR;
        }
        status = readItemHeader(buffer.block.data() + buffer.readPosition, buffer.end - buffer.readPosition,
                                m_longForm, header);
        if (status == NV_SUCCESS) {
            buffer.readPosition += header.size;
        }
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    // A header read straight from the stream is not bounded by the plane data, so its end is
    // checked afterwards.
    return at + header.size <= m_dataEnd ? NV_SUCCESS : PYRION_READ_ERROR;
}

// For a record, header.number is the length of the coded bytes alone. With 100 coded bytes, a
// 4-byte key number and a stored distortion the record takes 106 bytes.
std::uint64_t QV3FilePlaneReader::recordByteCount(const QV3ItemHeader& header) const
{
    return header.number + m_keyNumberWidth + (m_distortionStored ? 2 : 0);
}

NVStatus QV3FilePlaneReader::skipRecordBytes(const QV3ItemHeader& header)
{
    const std::int64_t at = position();
    const std::uint64_t count = recordByteCount(header);
    // Checked before the count is turned into a signed offset, so an oversized length cannot wrap
    // into a backward seek.
    if (at < 0 || count > static_cast<std::uint64_t>(m_dataEnd - at)) {
        return PYRION_READ_ERROR;
    }
    if (m_active == nullptr) {
        return m_stream->seek(static_cast<std::int64_t>(count), NVIOStreamInf::Current);
    }
    return seekTo(at + static_cast<std::int64_t>(count));
}

// Reads the optional distortion, the optional key number and then the coded bytes, in this stored
// order, and fills the record. The position must be on the record's first byte.
NVStatus QV3FilePlaneReader::readRecordBytes(const QV3ItemHeader& header, QV3SubblockBitplane& record)
{
    record.clear();
    // The flags are cleared first, so a record whose reading fails does not claim to hold data.
    record.flags &= static_cast<std::uint8_t>(~(QV3SubblockBitplane::kCoded | QV3SubblockBitplane::kHasData));
    const std::int64_t at = position();
    // The record's bytes must lie inside the plane data before anything is
    // allocated for them.
    if (at < 0 || recordByteCount(header) > static_cast<std::uint64_t>(m_dataEnd - at)) {
        return PYRION_READ_ERROR;
    }
    std::uint8_t field[4];
    std::int16_t distortion = 0;
    if (m_distortionStored) {
        if (!readBytes(field, 2)) {
            return PYRION_READ_ERROR;
        }
        // Big-endian and signed: the bytes 0xFF 0xFE give -2.
        distortion = static_cast<std::int16_t>((field[0] << 8) | field[1]);
    }
    std::uint32_t keyNumber = 0;
    if (m_keyNumberWidth != 0) {
        // Other widths are refused before reading, which also keeps the read within the 4 bytes of
        // field.
        if (m_keyNumberWidth != 1 && m_keyNumberWidth != 2 && m_keyNumberWidth != 4) {
            return PYRION_NOTREACHED;
        }
        if (!readBytes(field, m_keyNumberWidth)) {
            return PYRION_READ_ERROR;
        }
        for (std::uint8_t i = 0; i < m_keyNumberWidth; ++i) {
            keyNumber = (keyNumber << 8) | field[i];
        }
    }
    const auto length = static_cast<std::uint32_t>(header.number);
    std::uint8_t* bytes = nullptr;
    // An empty record allocates nothing and passes a null pointer with length 0.
    if (length != 0) {
        bytes = new (std::nothrow) std::uint8_t[length];
        if (bytes == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        if (!readBytes(bytes, length)) {
            // The record has not received the array yet, so it must be freed here.
            delete[] bytes;
            return PYRION_READ_ERROR;
        }
    }
    record.set(bytes, true, length, distortion, header.raw);
    record.keyNumber = keyNumber;
    // Without a stored distortion the record must not count as coded, so the flag is taken off
    // again after set.
    if (!m_distortionStored) {
        record.flags &= static_cast<std::uint8_t>(~QV3SubblockBitplane::kCoded);
    }
    return NV_SUCCESS;
}

bool QV3FilePlaneReader::selected(std::uint16_t plane, const QV3PlaneSelection* selection) const
{
    return selection == nullptr || selection->bits == nullptr || selection->isSelected(plane);
}

// Maps an image plane to its place among the selected ones by counting the selected planes before
// it. With planes 0, 2 and 5 selected, plane 5 goes to slot 2. Without a bit set the slot is the
// plane number itself.
std::uint32_t QV3FilePlaneReader::slotOf(std::uint16_t plane, const QV3PlaneSelection* selection) const
{
    if (selection == nullptr || selection->bits == nullptr) {
        return plane;
    }
    std::uint32_t ordinal = 0;
    for (std::uint16_t p = 0; p < plane; ++p) {
        ordinal += selection->isSelected(p) ? 1 : 0;
    }
    return ordinal;
}

namespace {

// Checks that a scan covered every position exactly.
NVStatus checkCoverage(const QV3ImageInfo& info, std::uint64_t covered)
{
    // Every plane of a subblock has 32 bit plane positions, so 10 subblocks of 3 planes must add
    // up to 960.
    const std::uint64_t total = info.subblockTotal * info.planeCount * 32;
    return covered == total ? NV_SUCCESS : PYRION_READ_ERROR;
}

QV3RecordKey keyOf(const QV3PlaneDescIter& it)
{
    QV3RecordKey key;
    key.subblockNumber = it.subblockNumber();
    key.band = it.band();
    key.plane = it.plane;
    key.bitplane = it.bitplane;
    return key;
}

} // namespace

NVStatus QV3InterleavedPlaneReader::buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start)
{
    useBuffer(0);
    NVStatus status = scan(store, start);
    // The buffer is handed back even when the scan failed, so the stream ends up at the logical
    // position; the scan's own error takes precedence.
    const NVStatus handed = handBackBuffer();
    return status != NV_SUCCESS ? status : handed;
}

// Walks items and iterator in step: a run advances the iterator by its number, a record by one. If
// the two drifted apart, later records would be stored under wrong keys.
NVStatus QV3InterleavedPlaneReader::scan(QV3FilePlaneStore& store, std::int64_t start)
{
    NVStatus status = seekTo(start);
    if (status != NV_SUCCESS) {
        return status;
    }
    QV3PlaneDescIter it;
    status = it.init(m_info, m_order);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint64_t total = m_info.subblockTotal * m_info.planeCount * 32;
    std::uint64_t covered = 0;
    while (!it.atEnd()) {
        // Taken before the header is read, because the table needs the start of the header as well
        // as that of the bytes behind it.
        const std::int64_t headerPosition = position();
        QV3ItemHeader header;
        status = readHeader(header);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (!header.record) {
            // The difference cannot underflow since covered never passes total, and the test stops
            // a run that would leave the image.
            if (header.number > total - covered) {
                return PYRION_READ_ERROR;
            }
            covered += header.number;
            it.advance(header.number);
            continue;
        }
        status = store.addRecordPosition(keyOf(it), headerPosition, headerPosition + header.size);
        if (status == NV_SUCCESS) {
            status = skipRecordBytes(header);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
        ++covered;
        it.step();
    }
    return checkCoverage(m_info, covered);
}

// Starts at a record found in the table and follows the items to the end of the subblock. The byte
// position is not needed, because here a record's bytes directly follow its header.
NVStatus QV3InterleavedPlaneReader::readSubblock(std::int64_t headerPosition, std::int64_t /*bytePosition*/,
                                                 const QV3RecordKey& key, const QV3PlaneSelection* selection,
                                                 QV3Subblock& subblock)
{
    useBuffer(key.band);
    NVStatus status = seekTo(headerPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint64_t end = std::uint64_t{m_info.planeCount} * 32;
    // Planes and bit planes are counted as one index: plane 1, bit plane 5 is 37, and with 3
    // planes the subblock ends at 96. A run may continue into the next subblock; it then carries
    // the index past the end and finishes the loop.
    std::uint64_t i = std::uint64_t{key.plane} * 32 + key.bitplane;
    while (i < end) {
        QV3ItemHeader header;
        status = readHeader(header);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (!header.record) {
            i += header.number;
            continue;
        }
        const auto plane = static_cast<std::uint16_t>(i / 32);
        const int bitplane = static_cast<int>(i % 32);
        if (selected(plane, selection)) {
            const std::uint32_t slot = slotOf(plane, selection);
            // Keeps a subblock made for fewer planes from being indexed out of range.
            if (slot >= subblock.getPlaneCount()) {
                return PYRION_BAD_ARGUMENT;
            }
            status = readRecordBytes(header, subblock.record(static_cast<std::uint16_t>(slot), bitplane));
        } else {
            // The bytes of an unselected plane must still be passed over, since the next header
            // lies behind them.
            status = skipRecordBytes(header);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
        ++i;
    }
    return NV_SUCCESS;
}

NVStatus QV3InterleavedPlaneReader::locate(const QV3RecordKey&, std::int64_t, std::int64_t, std::uint32_t,
                                           QV3RecordKey&, std::int64_t&, std::int64_t&)
{
    // This layout does not support the search; the output arguments are left untouched.
    return PYRION_STATUS_INVALID;
}

// Reads the offset of the items from the front of the plane data, then scans the items. The record
// bytes begin directly behind this offset field.
NVStatus QV3DataFirstPlaneReader::buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start)
{
    useBuffer(kNoBuffer);
    NVStatus status = seekTo(start);
    if (status != NV_SUCCESS) {
        return status;
    }
    std::uint64_t offset = 0;
    if (m_longForm) {
        if (!readBigEndian64(*m_stream, offset)) {
            return PYRION_READ_ERROR;
        }
    } else {
        std::uint32_t shortOffset = 0;
        if (!readBigEndian32(*m_stream, shortOffset)) {
            return PYRION_READ_ERROR;
        }
        // Counted from the packet start: take off the header actually read.
        if (shortOffset < m_packetHeaderLength) {
            return PYRION_READ_ERROR;
        }
        // The long offset is used relative to m_dataStart as it stands, the short one only after
        // the packet header is removed: 1000 with a header of 32 becomes 968.
        offset = shortOffset - static_cast<std::uint64_t>(m_packetHeaderLength);
    }
    std::int64_t bytePosition = m_stream->tell();
    // The offset is checked against the size of the data before it is converted to a signed value,
    // and the items may not begin before the record bytes do.
    if (bytePosition < 0 || offset > static_cast<std::uint64_t>(m_dataEnd - m_dataStart) ||
        m_dataStart + static_cast<std::int64_t>(offset) < bytePosition) {
        return PYRION_READ_ERROR;
    }
    std::int64_t headerPosition = m_dataStart + static_cast<std::int64_t>(offset);
    // Kept for scan, which uses it as the upper limit of the record bytes.
    m_itemsStart = headerPosition;
    // The items are walked through one large buffer, handed back after.
    setBufferCapacity(0, kScanBufferCapacity);
    useBuffer(0);
    status = scan(store, headerPosition, bytePosition);
    const NVStatus handed = handBackBuffer();
    // Returning to the default capacity also releases the large block. It must follow
    // handBackBuffer, which still needs the buffer's position.
    setBufferCapacity(0, kDefaultBufferCapacity);
    return status != NV_SUCCESS ? status : handed;
}

// Moves two positions through the data: the header position grows with each item, the byte
// position only with records. The bytes themselves are not read, their place follows from the
// lengths in the headers alone.
NVStatus QV3DataFirstPlaneReader::scan(QV3FilePlaneStore& store, std::int64_t headerPosition,
                                       std::int64_t bytePosition)
{
    NVStatus status = seekTo(headerPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    QV3PlaneDescIter it;
    status = it.init(m_info, m_order);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint64_t total = m_info.subblockTotal * m_info.planeCount * 32;
    std::uint64_t covered = 0;
    while (!it.atEnd()) {
        QV3ItemHeader header;
        status = readHeader(header);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (!header.record) {
            if (header.number > total - covered) {
                return PYRION_READ_ERROR;
            }
            covered += header.number;
            it.advance(header.number);
        } else {
            const std::uint64_t count = recordByteCount(header);
            // The record bytes lie between the offset field and the items.
            if (count > static_cast<std::uint64_t>(m_itemsStart - bytePosition)) {
                return PYRION_READ_ERROR;
            }
            status = store.addRecordPosition(keyOf(it), headerPosition, bytePosition);
            if (status != NV_SUCCESS) {
                return status;
            }
            bytePosition += static_cast<std::int64_t>(count);
            ++covered;
            it.step();
        }
        headerPosition += header.size;
    }
    return checkCoverage(m_info, covered);
}

// Works in two passes, first collecting the subblock's headers and then reading the bytes, because
// the two lie in separate regions. Both positions must belong to the same record, or the lengths
// would be applied to the wrong bytes.
NVStatus QV3DataFirstPlaneReader::readSubblock(std::int64_t headerPosition, std::int64_t bytePosition,
                                               const QV3RecordKey& key, const QV3PlaneSelection* selection,
                                               QV3Subblock& subblock)
{
    if (key.band >= m_info.bandCount) {
        return PYRION_BAD_ARGUMENT;
    }
    useBuffer(0);
    NVStatus status = seekTo(headerPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint32_t end = std::uint32_t{m_info.planeCount} * 32;
    std::vector<QV3ItemHeader> headers;
    std::vector<std::uint32_t> positions;
    std::uint64_t i = std::uint64_t{key.plane} * 32 + key.bitplane;
    while (i < end) {
        QV3ItemHeader header;
        status = readHeader(header);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (header.record) {
            // Headers of unselected planes are kept too, since their lengths are needed to step
            // over their bytes.
            headers.push_back(header);
            positions.push_back(static_cast<std::uint32_t>(i));
            ++i;
        } else {
            i += header.number;
        }
    }
    // Buffer 0 serves the headers and buffer band + 1 the bytes of that band, so switching between
    // regions does not discard what either has read ahead.
    useBuffer(std::size_t{key.band} + 1);
    status = seekTo(bytePosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    for (std::size_t r = 0; r < headers.size(); ++r) {
        const auto plane = static_cast<std::uint16_t>(positions[r] / 32);
        if (selected(plane, selection)) {
            const std::uint32_t slot = slotOf(plane, selection);
            if (slot >= subblock.getPlaneCount()) {
                return PYRION_BAD_ARGUMENT;
            }
            status = readRecordBytes(headers[r], subblock.record(static_cast<std::uint16_t>(slot),
                                                                 static_cast<int>(positions[r] % 32)));
        } else {
            status = skipRecordBytes(headers[r]);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

// Walks the items from a known record to a wanted subblock further along the same row, adding up
// record lengths to find the byte position. Success with a default key in found means the subblock
// was not reached, for instance when it lies before the known one or a run passes right over it.
NVStatus QV3DataFirstPlaneReader::locate(const QV3RecordKey& known, std::int64_t headerPosition,
                                         std::int64_t bytePosition, std::uint32_t wanted, QV3RecordKey& found,
                                         std::int64_t& foundHeader, std::int64_t& foundBytes)
{
    found = QV3RecordKey();
    foundHeader = 0;
    foundBytes = 0;
    if (known.band >= m_info.bandCount) {
        return PYRION_BAD_ARGUMENT;
    }
    if (known.subblockNumber == wanted) {
        found = known;
        foundHeader = headerPosition;
        foundBytes = bytePosition;
        return NV_SUCCESS;
    }
    const std::uint32_t columns = m_info.band(known.band).subblockColumns;
    // The walk stops at the end of the known subblock's row: with 5 columns, subblock 13 is in row
    // 2 and the limit is 15.
    const std::uint64_t rowEnd = (std::uint64_t{known.subblockNumber / columns} + 1) * columns;
    const std::uint64_t perSubblock = std::uint64_t{m_info.planeCount} * 32;
    useBuffer(0);
    NVStatus status = seekTo(headerPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    std::uint64_t subblock = known.subblockNumber;
    std::uint64_t within = std::uint64_t{known.plane} * 32 + known.bitplane;
    // A subblock begins with a run (its first bit plane never holds data), so
    // the walk ends on the run that enters the wanted subblock.
    while (subblock <= wanted && subblock < rowEnd) {
        QV3ItemHeader header;
        status = readHeader(header);
        if (status != NV_SUCCESS) {
            return status;
        }
        // Already advanced when a match is reported, so the returned positions are those of the
        // item after the run.
        headerPosition += header.size;
        if (header.record) {
            bytePosition += static_cast<std::int64_t>(recordByteCount(header));
            ++within;
        } else {
            within += header.number;
        }
        // Carries whole subblocks out of the index. With 3 planes a subblock has 96 positions, so
        // a run of 10 from index 90 gives 100, which is the next subblock at plane 0, bit plane 4.
        subblock += within / perSubblock;
        within %= perSubblock;
        if (subblock == wanted && !header.record) {
            found.band = known.band;
            found.subblockNumber = wanted;
            found.plane = static_cast<std::uint16_t>(within / 32);
            found.bitplane = static_cast<std::uint8_t>(within % 32);
            foundHeader = headerPosition;
            foundBytes = bytePosition;
            return NV_SUCCESS;
        }
    }
    return NV_SUCCESS;
}

// Chooses the reader by layout: interleaved items use one buffer per band, data-first items one
// more for the headers, which remains even when buffering is off. An unknown layout gives null,
// and the stream is then neither closed nor deleted, whatever ownsStream says.
QV3FilePlaneReader* createPlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset,
                                      NVIOStreamInf* stream, bool ownsStream, bool keepsOpen, bool buffered)
{
    try {
        switch (planeset.getPlaneLayout()) {
        case 0:
            return new QV3InterleavedPlaneReader(info, planeset, stream, ownsStream, keepsOpen,
                                                 buffered ? info.bandCount : 0);
        case 2:
            return new QV3DataFirstPlaneReader(info, planeset, stream, ownsStream, keepsOpen,
                                               buffered ? std::size_t{info.bandCount} + 1 : 1);
        default: return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Only the presence of the variable counts, so a value of 0 also turns buffering on.
bool qv3UseStreamBuffers() { return std::getenv("QV3_USE_STREAM_BUFFERS") != nullptr; }

} // namespace Norvane
