#include "QV3FilePlaneReader.h"

#include <new>
#include <vector>

#include "PyrionStatus.h"
#include "QV3ByteOrder.h"
#include "QV3FilePlaneStore.h"
#include "QV3PlaneItems.h"
#include "QV3PlanesetPacket.h"
#include "QV3Subblock.h"

namespace Norvane {

QV3FilePlaneReader::QV3FilePlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset,
                                       NVIOStreamInf* stream, bool ownsStream, bool keepsOpen)
    : m_info(info), m_order(planeset.getSubblockOrder()), m_longForm(planeset.getVersionMinor() == 1),
      m_distortionStored(info.distortionStored), m_keyNumberWidth(info.keyNumbersStored ? info.keyNumberWidth : 0),
      m_stream(stream), m_ownsStream(ownsStream), m_keepsOpen(keepsOpen),
      m_dataStart(planeset.getPlaneDataPosition() - 10),
      m_dataEnd(planeset.getPlaneDataPosition() + static_cast<std::int64_t>(planeset.getPlaneDataLength())),
      m_packetHeaderLength(planeset.getPacketType().hasPosition ? planeset.getPacketType().headerLength
                                                                  : planeset.getPacketType().headerSize())
{
}

QV3FilePlaneReader::~QV3FilePlaneReader()
{
    if (m_ownsStream && m_stream != nullptr) {
        m_stream->close();
        delete m_stream;
    }
}

NVStatus QV3FilePlaneReader::ensureOpen() { return m_stream->isOpen() ? NV_SUCCESS : m_stream->open(); }

NVStatus QV3FilePlaneReader::closeIfOwned() { return m_keepsOpen ? NV_SUCCESS : m_stream->close(); }

NVStatus QV3FilePlaneReader::seekTo(std::int64_t position)
{
    if (position < m_dataStart || position > m_dataEnd) {
        return PYRION_READ_ERROR;
    }
    return m_stream->seek(position, NVIOStreamInf::Start);
}

NVStatus QV3FilePlaneReader::readHeader(QV3ItemHeader& header)
{
    const std::int64_t position = m_stream->tell();
    if (position < 0 || position >= m_dataEnd) {
        return PYRION_READ_ERROR;
    }
    const NVStatus status = readItemHeader(*m_stream, m_longForm, header);
    if (status != NV_SUCCESS) {
        return status;
    }
    return position + header.size <= m_dataEnd ? NV_SUCCESS : PYRION_READ_ERROR;
}

std::uint64_t QV3FilePlaneReader::recordByteCount(const QV3ItemHeader& header) const
{
    return header.number + m_keyNumberWidth + (m_distortionStored ? 2 : 0);
}

NVStatus QV3FilePlaneReader::skipRecordBytes(const QV3ItemHeader& header)
{
    const std::int64_t position = m_stream->tell();
    const std::uint64_t count = recordByteCount(header);
    if (position < 0 || count > static_cast<std::uint64_t>(m_dataEnd - position)) {
        return PYRION_READ_ERROR;
    }
    return m_stream->seek(static_cast<std::int64_t>(count), NVIOStreamInf::Current);
}

NVStatus QV3FilePlaneReader::readRecordBytes(const QV3ItemHeader& header, QV3SubblockBitplane& record)
{
    record.clear();
    record.flags &= static_cast<std::uint8_t>(~(QV3SubblockBitplane::kCoded | QV3SubblockBitplane::kHasData));
    const std::int64_t position = m_stream->tell();
    // The record's bytes must lie inside the plane data before anything is
    // allocated for them.
    if (position < 0 || recordByteCount(header) > static_cast<std::uint64_t>(m_dataEnd - position)) {
        return PYRION_READ_ERROR;
    }
    std::int16_t distortion = 0;
    if (m_distortionStored) {
        std::uint16_t value = 0;
        if (!readBigEndian16(*m_stream, value)) {
            return PYRION_READ_ERROR;
        }
        distortion = static_cast<std::int16_t>(value);
    }
    std::uint32_t keyNumber = 0;
    if (m_keyNumberWidth != 0) {
        if (m_keyNumberWidth != 1 && m_keyNumberWidth != 2 && m_keyNumberWidth != 4) {
            return PYRION_NOTREACHED;
        }
        if (!readBigEndianVarWidth(*m_stream, m_keyNumberWidth, keyNumber)) {
            return PYRION_READ_ERROR;
        }
    }
    const auto length = static_cast<std::uint32_t>(header.number);
    std::uint8_t* bytes = nullptr;
    if (length != 0) {
        bytes = new (std::nothrow) std::uint8_t[length];
        if (bytes == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        if (m_stream->read(bytes, length) != length) {
            delete[] bytes;
            return PYRION_READ_ERROR;
        }
    }
    record.set(bytes, true, length, distortion, header.raw);
    record.keyNumber = keyNumber;
    if (!m_distortionStored) {
        record.flags &= static_cast<std::uint8_t>(~QV3SubblockBitplane::kCoded);
    }
    return NV_SUCCESS;
}

bool QV3FilePlaneReader::selected(std::uint16_t plane, const QV3PlaneSelection* selection) const
{
    return selection == nullptr || selection->bits == nullptr || selection->isSelected(plane);
}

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
        const std::int64_t headerPosition = m_stream->tell();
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

NVStatus QV3InterleavedPlaneReader::readSubblock(std::int64_t headerPosition, std::int64_t /*bytePosition*/,
                                                 const QV3RecordKey& key, const QV3PlaneSelection* selection,
                                                 QV3Subblock& subblock)
{
    NVStatus status = seekTo(headerPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint64_t end = std::uint64_t{m_info.planeCount} * 32;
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
            if (slot >= subblock.getPlaneCount()) {
                return PYRION_BAD_ARGUMENT;
            }
            status = readRecordBytes(header, subblock.record(static_cast<std::uint16_t>(slot), bitplane));
        } else {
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
    return PYRION_STATUS_INVALID;
}

NVStatus QV3DataFirstPlaneReader::buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start)
{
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
        offset = shortOffset - static_cast<std::uint64_t>(m_packetHeaderLength);
    }
    std::int64_t bytePosition = m_stream->tell();
    if (bytePosition < 0 || offset > static_cast<std::uint64_t>(m_dataEnd - m_dataStart) ||
        m_dataStart + static_cast<std::int64_t>(offset) < bytePosition) {
        return PYRION_READ_ERROR;
    }
    std::int64_t headerPosition = m_dataStart + static_cast<std::int64_t>(offset);
    m_itemsStart = headerPosition;
    status = seekTo(headerPosition);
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

NVStatus QV3DataFirstPlaneReader::readSubblock(std::int64_t headerPosition, std::int64_t bytePosition,
                                               const QV3RecordKey& key, const QV3PlaneSelection* selection,
                                               QV3Subblock& subblock)
{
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
            headers.push_back(header);
            positions.push_back(static_cast<std::uint32_t>(i));
            ++i;
        } else {
            i += header.number;
        }
    }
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
    const std::uint64_t rowEnd = (std::uint64_t{known.subblockNumber / columns} + 1) * columns;
    const std::uint64_t perSubblock = std::uint64_t{m_info.planeCount} * 32;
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
        headerPosition += header.size;
        if (header.record) {
            bytePosition += static_cast<std::int64_t>(recordByteCount(header));
            ++within;
        } else {
            within += header.number;
        }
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

QV3FilePlaneReader* createPlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset,
                                      NVIOStreamInf* stream, bool ownsStream, bool keepsOpen)
{
    switch (planeset.getPlaneLayout()) {
    case 0: return new (std::nothrow) QV3InterleavedPlaneReader(info, planeset, stream, ownsStream, keepsOpen);
    case 2: return new (std::nothrow) QV3DataFirstPlaneReader(info, planeset, stream, ownsStream, keepsOpen);
    default: return nullptr;
    }
}

} // namespace Norvane
