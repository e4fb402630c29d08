#pragma once
// Readers of the plane data of one plane-set packet: a scan that registers
// where every subblock's records begin, and the reading of one subblock's
// records from such a point. Every read stays inside the plane data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class QV3FilePlaneStore;
class QV3PlanesetPacket;
class QV3Subblock;

// The position of one bit-plane record; all ones is unset.
struct QV3RecordKey {
    std::uint32_t subblockNumber = 0xFFFFFFFFu;
    std::uint16_t plane = 0xFFFF;
    std::uint8_t band = 0xFF;
    std::uint8_t bitplane = 0xFF;
};

// The last point a forward walk reached, so that lookups along one
// subblock row go on from there.
struct QV3LocationCache {
    bool valid = false;
    QV3RecordKey key;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::int64_t headerPosition = 0;
    std::int64_t bytePosition = 0;
};

class QV3FilePlaneReader {
public:
    // The plane data is the plane-set body from its plane header on:
    // [planeDataStart, planeDataEnd) of the stream.
    // Reads go through `bufferCount` read buffers (see useBuffer), or
    // straight to the stream without any.
    QV3FilePlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset, NVIOStreamInf* stream,
                       bool ownsStream, bool keepsOpen, std::size_t bufferCount = 0);
    virtual ~QV3FilePlaneReader();

    virtual NVStatus buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start) = 0;
    // Reads the subblock's records from the item at the positions, which
    // belongs to the key's plane and bit plane. Records of planes the
    // selection leaves out are skipped; the others fill the subblock's planes
    // in order.
    virtual NVStatus readSubblock(std::int64_t headerPosition, std::int64_t bytePosition, const QV3RecordKey& key,
                                  const QV3PlaneSelection* selection, QV3Subblock& subblock) = 0;
    virtual NVStatus locate(const QV3RecordKey& known, std::int64_t headerPosition, std::int64_t bytePosition,
                            std::uint32_t wanted, QV3RecordKey& found, std::int64_t& foundHeader,
                            std::int64_t& foundBytes) = 0;

    NVStatus ensureOpen();
    NVStatus closeIfOwned();
    QV3LocationCache* getLocationCache() { return m_cache.get(); }
    void setLocationCache(QV3LocationCache* cache) { m_cache.reset(cache); }

    std::size_t bufferCount() const { return m_buffers.size(); }
    // The length of the plane data in bytes.
    std::uint64_t dataLength() const
    {
        return m_dataEnd > m_dataStart ? static_cast<std::uint64_t>(m_dataEnd - m_dataStart) : 0;
    }

protected:
    static constexpr std::size_t kDefaultBufferCapacity = 4096;
    static constexpr std::size_t kScanBufferCapacity = 0x40000;
    static constexpr std::size_t kNoBuffer = ~std::size_t{0};

    // A window of the plane data read ahead from the stream. The stream is
    // shared by every buffer: each fill seeks it first.
    struct ReadBuffer {
        std::vector<std::uint8_t> block;
        std::size_t readPosition = 0;
        std::size_t end = 0;
        std::size_t capacity = kDefaultBufferCapacity;
        std::int64_t endPosition = -1; // stream position of block[end]; -1 none
    };

    // Later reads and seeks go through buffer `index`, or straight to the
    // stream when the reader has no such buffer.
    void useBuffer(std::size_t index) { m_active = index < m_buffers.size() ? &m_buffers[index] : nullptr; }
    void setBufferCapacity(std::size_t index, std::size_t capacity);
    // Empties the active buffer and leaves the stream at its logical position.
    NVStatus handBackBuffer();
    std::int64_t position() const;
    bool readBytes(std::uint8_t* to, std::size_t count);
    NVStatus fillBuffer(ReadBuffer& buffer, std::int64_t position);
    NVStatus refillBuffer(ReadBuffer& buffer);

    NVStatus seekTo(std::int64_t position);
    NVStatus readHeader(struct QV3ItemHeader& header);
    // Reads or skips the bytes of a record whose header was just read.
    NVStatus readRecordBytes(const struct QV3ItemHeader& header, class QV3SubblockBitplane& record);
    NVStatus skipRecordBytes(const struct QV3ItemHeader& header);
    std::uint64_t recordByteCount(const struct QV3ItemHeader& header) const;
    std::uint32_t slotOf(std::uint16_t plane, const QV3PlaneSelection* selection) const;
    bool selected(std::uint16_t plane, const QV3PlaneSelection* selection) const;

    const QV3ImageInfo& m_info;
    std::uint32_t m_order;
    bool m_longForm;
    bool m_distortionStored;
    std::uint8_t m_keyNumberWidth;
    NVIOStreamInf* m_stream;
    bool m_ownsStream;
    bool m_keepsOpen;
    std::int64_t m_dataStart;
    std::int64_t m_dataEnd;
    std::int64_t m_packetHeaderLength;
    std::unique_ptr<QV3LocationCache> m_cache;
    std::vector<ReadBuffer> m_buffers;
    ReadBuffer* m_active = nullptr;
};

class QV3InterleavedPlaneReader : public QV3FilePlaneReader {
public:
    using QV3FilePlaneReader::QV3FilePlaneReader;
    NVStatus buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start) override;
    NVStatus readSubblock(std::int64_t headerPosition, std::int64_t bytePosition, const QV3RecordKey& key,
                          const QV3PlaneSelection* selection, QV3Subblock& subblock) override;
    // Only the data-first layout can be walked from a known point (2015).
    NVStatus locate(const QV3RecordKey&, std::int64_t, std::int64_t, std::uint32_t, QV3RecordKey&, std::int64_t&,
                    std::int64_t&) override;

private:
    NVStatus scan(QV3FilePlaneStore& store, std::int64_t start);
};

class QV3DataFirstPlaneReader : public QV3FilePlaneReader {
public:
    using QV3FilePlaneReader::QV3FilePlaneReader;
    NVStatus buildOffsetTable(QV3FilePlaneStore& store, std::int64_t start) override;
    NVStatus readSubblock(std::int64_t headerPosition, std::int64_t bytePosition, const QV3RecordKey& key,
                          const QV3PlaneSelection* selection, QV3Subblock& subblock) override;
    NVStatus locate(const QV3RecordKey& known, std::int64_t headerPosition, std::int64_t bytePosition,
                    std::uint32_t wanted, QV3RecordKey& found, std::int64_t& foundHeader,
                    std::int64_t& foundBytes) override;

private:
    NVStatus scan(QV3FilePlaneStore& store, std::int64_t headerPosition, std::int64_t bytePosition);

    // Where the items begin: the record bytes must end there.
    std::int64_t m_itemsStart = 0;
};

// Layout 0 interleaved, 2 data-first; null for any other layout or without
// memory. Buffered, the interleaved reader reads each band through its own
// buffer, the data-first reader its items through one and each band's
// record bytes through another; unbuffered, only the data-first items are
// read through a buffer.
QV3FilePlaneReader* createPlaneReader(const QV3ImageInfo& info, const QV3PlanesetPacket& planeset,
                                      NVIOStreamInf* stream, bool ownsStream, bool keepsOpen, bool buffered = false);

// Whether the plane sources read through buffers: QV3_USE_STREAM_BUFFERS set
// to any value.
bool qv3UseStreamBuffers();

} // namespace Norvane
