/*
 * Writes plane data as a two-byte plane header, a record count and a row of items, where an item
 * is either one coded record or one run of empty bit planes. A caller runs begin, then writeRecord
 * and the skip methods in walk order, then finish; skips only add to m_pendingRun, which the next
 * record or finish turns into a single item. The interleaved writer sends headers and bytes to one
 * stream, while the data-first writer gathers headers in a scratch stream and appends them in
 * finish. Both reserve space in begin and seek back to fill it, so the output must be seekable.
 */
#include "pyrion/coding/QV3FilePlaneWriter.h"

#include <new>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/coding/QV3PlaneItems.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

namespace {

// writeItemHeader answers only true or false, so the reason is taken from the stream. The generic
// error covers a stream that reports none, as when the number is too large to encode and nothing
// was written.
NVStatus headerWriteFailure(NVIOStreamInf& stream)
{
    const NVStatus status = stream.getLastError();
    return status != NV_SUCCESS ? status : PYRION_WRITE_ERROR;
}

} // namespace

// Both streams are held by reference and must stay alive while the writer uses them. Passing one
// stream twice makes headers and bytes alternate in it.
QV3FilePlaneWriter::QV3FilePlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored,
                                       std::uint8_t keyNumberWidth, NVIOStreamInf& headers, NVIOStreamInf& bytes)
    : QV3PlaneWriter(0, 0, 0, 1), m_order(order), m_layout(layout), m_distortionStored(distortionStored),
      m_keyNumberWidth(keyNumberWidth), m_headers(headers), m_bytes(bytes)
{
}

NVStatus QV3FilePlaneWriter::writePlaneHeader()
{
    if (!writeByte(m_bytes, m_order) || !writeByte(m_bytes, m_layout)) {
        return PYRION_WRITE_ERROR;
    }
    // Kept as the place finish seeks back to; the plane header's first byte lies two before it.
    m_afterHeader = m_bytes.tell();
    return m_afterHeader < 0 ? PYRION_WRITE_ERROR : NV_SUCCESS;
}

NVStatus QV3FilePlaneWriter::flushCount()
{
    // A run of zero is never written, since the parser of item headers rejects one.
    if (m_pendingRun == 0) {
        return NV_SUCCESS;
    }
    if (!writeItemHeader(m_headers, false, false, m_pendingRun)) {
        return headerWriteFailure(m_headers);
    }
    // Cleared only after a successful write, so a failed flush keeps the run.
    m_pendingRun = 0;
    return NV_SUCCESS;
}

NVStatus QV3FilePlaneWriter::writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& plain)
{
    // Rate control may write a record in more than one pass, so the cipher
    // works on a copy.
    QV3SubblockBitplane locked;
    // Points at the caller's record or at the copy; the copy is declared outside the branch
    // because it is read until the end of the method.
    const QV3SubblockBitplane* source = &plain;
    if (m_lock != nullptr) {
        if (locked.copyFrom(plain) != NV_SUCCESS) {
            return PYRION_OUT_OF_MEMORY;
        }
        // Enciphering comes before any output, so a failure here leaves both streams and the
        // pending run as they were.
        const NVStatus status = m_lock->encipherSubblock(key, locked);
        if (status != NV_SUCCESS) {
            return status;
        }
        source = &locked;
    }
    const QV3SubblockBitplane& record = *source;
    // The empty bit planes before this record must come out first, because items carry no position
    // and are told apart by order alone.
    NVStatus status = flushCount();
    if (status != NV_SUCCESS) {
        return status;
    }
    // The number in the header is the length of the record bytes alone. The distortion and key
    // number below come on top of it, so a reader has to know whether and how wide they are
    // stored.
    if (!writeItemHeader(m_headers, true, record.isRaw(), record.length)) {
        return headerWriteFailure(m_headers);
    }
    if (m_distortionStored && !writeBigEndian16(m_bytes, static_cast<std::uint16_t>(record.distortion))) {
        return PYRION_WRITE_ERROR;
    }
    // A width of 0 stores no key number; otherwise it takes 1, 2 or 4 bytes, high byte first.
    switch (m_keyNumberWidth) {
    case 0: break;
    case 1:
    case 2:
    case 4:
        if (!writeBigEndianVarWidth(m_bytes, m_keyNumberWidth, record.keyNumber)) {
            return PYRION_WRITE_ERROR;
        }
        break;
    default: return PYRION_WRITE_ERROR;
    }
    if (record.length != 0 && m_bytes.write(record.bytes, record.length) != record.length) {
        return PYRION_WRITE_ERROR;
    }
    // Counts records only, not runs, and only once the whole record is out.
    ++m_records;
    return NV_SUCCESS;
}

NVStatus QV3InterleavedPlaneWriter::begin()
{
    NVStatus status = writePlaneHeader();
    if (status != NV_SUCCESS) {
        return status;
    }
    m_records = 0;
    // Skips reported before begin are dropped here and do not leak into the new plane.
    m_pendingRun = 0;
    // Holds eight bytes for the record count, which is known only in finish.
    return writeUInt64BE(m_bytes, 0) ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

NVStatus QV3InterleavedPlaneWriter::finish()
{
    // Empty bit planes after the last record are still pending here. Three skips, a record and two
    // skips give the items run 3, record, run 2, and a count of 1.
    NVStatus status = flushCount();
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t end = m_bytes.tell();
    // The last seek puts the stream back behind the plane, so that whatever is written next does
    // not overwrite the items.
    if (end < 0 || m_bytes.seek(m_afterHeader, NVIOStreamInf::Start) != NV_SUCCESS ||
        !writeUInt64BE(m_bytes, m_records) || m_bytes.seek(end, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    return NV_SUCCESS;
}

QV3InterleavedPlaneWriter* QV3InterleavedPlaneWriter::create(std::uint8_t order, NVIOStreamInf& stream,
                                                              bool distortionStored, std::uint8_t keyNumberWidth,
                                                              NVLock* lock)
{
    auto* writer = new (std::nothrow) QV3InterleavedPlaneWriter(order, stream, distortionStored, keyNumberWidth);
    if (writer != nullptr) {
        writer->setLock(lock);
    }
    return writer;
}

// Headers go to the scratch stream, everything else of a record straight to the output. The
// scratch position at construction marks where this writer's headers start.
QV3DataFirstPlaneWriter::QV3DataFirstPlaneWriter(std::uint8_t order, NVIOStreamInf& stream, NVIOStreamInf& scratch,
                                                 bool distortionStored, std::uint8_t keyNumberWidth)
    : QV3FilePlaneWriter(order, 2, distortionStored, keyNumberWidth, scratch, stream), m_scratchStart(scratch.tell())
{
}

// The base takes its reference to the scratch stream before the member
// takes ownership of it; the stream itself does not move.
QV3DataFirstPlaneWriter::QV3DataFirstPlaneWriter(std::uint8_t order, NVIOStreamInf& stream,
                                                 std::unique_ptr<NVIOStreamInf>&& scratch, bool distortionStored,
                                                 std::uint8_t keyNumberWidth)
    : QV3FilePlaneWriter(order, 2, distortionStored, keyNumberWidth, *scratch, stream),
      m_ownedScratch(std::move(scratch)), m_scratchStart(m_ownedScratch->tell())
{
}

QV3DataFirstPlaneWriter::~QV3DataFirstPlaneWriter()
{
    // An owned scratch stream is closed before its pointer deletes it. A borrowed one is rewound
    // instead, unless its start position could not be read.
    if (m_ownedScratch) {
        m_ownedScratch->close();
    } else if (m_scratchStart >= 0) {
        m_headers.seek(m_scratchStart, NVIOStreamInf::Start);
    }
}

QV3DataFirstPlaneWriter* QV3DataFirstPlaneWriter::create(std::uint8_t order, NVIOStreamInf& stream,
                                                         NVIOStreamInf* scratch, bool distortionStored,
                                                         std::uint8_t keyNumberWidth, NVLock* lock)
{
    QV3DataFirstPlaneWriter* writer = nullptr;
    if (scratch != nullptr) {
        writer = new (std::nothrow) QV3DataFirstPlaneWriter(order, stream, *scratch, distortionStored, keyNumberWidth);
    } else {
        std::unique_ptr<NVIOStreamInf> owned(openDynamicMemStream());
        if (!owned) {
            return nullptr;
        }
        // If this allocation fails, the constructor never runs and the local pointer still frees
        // the memory stream.
        writer = new (std::nothrow)
            QV3DataFirstPlaneWriter(order, stream, std::move(owned), distortionStored, keyNumberWidth);
    }
    if (writer != nullptr) {
        writer->setLock(lock);
    }
    return writer;
}

NVStatus QV3DataFirstPlaneWriter::begin()
{
    NVStatus status = writePlaneHeader();
    if (status != NV_SUCCESS) {
        return status;
    }
    m_records = 0;
    m_pendingRun = 0;
    // Sixteen bytes for two 64-bit fields, the record count and the offset of the first item;
    // finish overwrites them all.
    static constexpr std::uint8_t kPlaceholder[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF,
                                                      0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
    return m_bytes.write(kPlaceholder, 16) == 16 ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

NVStatus QV3DataFirstPlaneWriter::finish()
{
    NVStatus status = flushCount();
    if (status != NV_SUCCESS) {
        return status;
    }
    // All record bytes are out by now, so the first item header will land at this position.
    const std::int64_t itemsAt = m_bytes.tell();
    const std::int64_t scratchEnd = m_headers.tell();
    if (itemsAt < 0 || scratchEnd < m_scratchStart || m_scratchStart < 0) {
        return PYRION_WRITE_ERROR;
    }
    // The distance from the plane header's first byte to the first item.
    const std::uint64_t offset = static_cast<std::uint64_t>(itemsAt + 2 - m_afterHeader);
    if (m_headers.seek(m_scratchStart, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    // The copy's own status tells more than a generic write error.
    status = copyStreamBytes(m_bytes, m_headers, static_cast<std::uint64_t>(scratchEnd - m_scratchStart));
    if (status != NV_SUCCESS) {
        return status;
    }
    if (m_headers.seek(scratchEnd, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    const std::int64_t end = m_bytes.tell();
    // Count and offset are written back to back, filling exactly the space reserved in begin.
    if (end < 0 || m_bytes.seek(m_afterHeader, NVIOStreamInf::Start) != NV_SUCCESS ||
        !writeUInt64BE(m_bytes, m_records) || !writeUInt64BE(m_bytes, offset) ||
        m_bytes.seek(end, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
