#pragma once
// An open QV3/QV4 container: its packet database, the member images it
// lists (the contents), the overview image and an index of its metadata
// packets. One container serves every member reader of a file; a lock
// serialises every packet lookup, so those readers may run on different
// threads. The file form opens its stream only while it needs it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/container/QV3MetadataKey.h"
#include "pyrion/container/QV3PacketDB.h"

namespace Norvane {

class QV3Container;
class QV3Packet;

// The metadata packets of a file, in database order.
class QV3MetadataIndex {
public:
    explicit QV3MetadataIndex(QV3Container& container) : m_container(container) {}

    NVStatus build();
    bool hasKey(const QV3MetadataKey& key) const;
    // 1 when the key is not listed, 2009 when its packet cannot be found.
    NVStatus findPacket(const QV3MetadataKey& key, class QV3MetadataPacket*& packet) const;
    // The packet's data; 2002 on a short write.
    NVStatus writeBody(const QV3MetadataKey& key, NVIOStreamInf& stream) const;
    // The georeferencing record (kind 3) of an image; found false and 0 when
    // the image has none.
    NVStatus readGeoInfo(std::int32_t imageNumber, bool& found, class QV3GeoInfo& record,
                         std::uint32_t colorCode) const;
    const std::vector<QV3MetadataKey>& getKeys() const { return m_keys; }

private:
    QV3Container& m_container;
    std::vector<QV3MetadataKey> m_keys;
};

class QV3Container {
public:
    enum MemberKind : std::int32_t { kQV3 = 2, kEmbeddedQV2 = 3, kQV4 = 5 };
    struct ContentsEntry {
        std::int32_t imageNumber;
        std::int32_t kind;
    };

    QV3Container() = default;
    QV3Container(const QV3Container&) = delete;
    QV3Container& operator=(const QV3Container&) = delete;
    virtual ~QV3Container();

    // Runs once (2010 the second time).
    virtual NVStatus open();
    virtual const char* getID() const = 0;
    virtual NVStatus loadPackets() = 0;

    // The one packet that matches; none with status 0 when none or several do.
    NVStatus findPacket(const QV3PacketType& query, QV3Packet*& packet);
    NVStatus findPackets(const QV3PacketType& query, std::vector<QV3Packet*>& packets);

    const std::vector<ContentsEntry>& getContents() const { return m_contents; }
    const QV3MetadataIndex* getMetadataIndex() const { return m_metadataIndex.get(); }
    std::int32_t getOverviewImage() const { return m_overviewImage; }
    QV3Version getVersion() const { return m_database ? m_database->getVersion() : QV3Version(); }
    // 2009 when no entry has the number.
    NVStatus findContentsEntry(std::int32_t imageNumber, ContentsEntry& entry) const;
    // Bytes of subblock tables the image needs with the whole table in memory.
    NVStatus estimateMemory(std::int32_t imageNumber, std::uint64_t& bytes);

protected:
    // The file form opens its stream before a lookup reads a body.
    virtual NVStatus prepareLookup() { return NV_SUCCESS; }

    std::unique_ptr<QV3PacketDB> m_database;

private:
    NVStatus buildContents();

    bool m_opened = false;
    std::mutex m_lock;
    std::vector<ContentsEntry> m_contents;
    std::unique_ptr<QV3MetadataIndex> m_metadataIndex;
    std::int32_t m_overviewImage = -1;
};

class QV3FileSimpleContainer : public QV3Container {
public:
    // The stream stays the caller's; with keepStreamOpen clear it is open
    // only while the container needs it.
    QV3FileSimpleContainer(NVIOStreamInf& stream, bool keepStreamOpen)
        : m_stream(stream), m_keepStreamOpen(keepStreamOpen)
    {
    }

    NVStatus open() override;
    const char* getID() const override { return m_stream.getID(); }
    NVStatus loadPackets() override;

    NVStatus reopenStream();
    NVStatus releaseStream();
    // A new stream on the file at the same position; null on failure.
    NVIOStreamInf* duplicateStream();
    // The body of the image's embedded QV2 packet as a stream of its own,
    // which the caller owns: a QV2 reader reads it like a QV2 file.
    NVStatus openEmbeddedQV2Stream(std::int32_t imageNumber, NVIOStreamInf*& stream);

    bool keepsStreamOpen() const { return m_keepStreamOpen; }
    NVIOStreamInf& getStream() const { return m_stream; }

protected:
    NVStatus prepareLookup() override { return reopenStream(); }

private:
    NVIOStreamInf& m_stream;
    bool m_keepStreamOpen;
};

} // namespace Norvane
