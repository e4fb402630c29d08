/*
 * Opens a container and answers queries about its packets, member images and metadata. open()
 * creates the packet database, has the derived class fill it through loadPackets(), then builds
 * the contents list and the metadata index from it. Lookups by packet type pass through findPacket
 * and findPackets, which take the lock, run prepareLookup() and then ask the database. The
 * metadata index keeps only keys and goes back to the container for a packet. The file form opens
 * its stream in prepareLookup() and closes it in releaseStream(), unless it is told to keep it
 * open.
 */
#include "pyrion/container/QV3Container.h"

#include <new>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOSubStream.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3QV2Packet.h"

namespace Norvane {

namespace {

constexpr std::uint32_t kAny = QV3PacketType::kAny;

// Selects by packet type and image number, with kAny for the two fields between them.
QV3PacketType query(std::int32_t type, std::uint32_t image)
{
    return QV3PacketType(type, kAny, kAny, image, 0, 0);
}

} // namespace

// QV3MetadataIndex

NVStatus QV3MetadataIndex::build()
{
    // Keys are appended without clearing m_keys first, so this is meant to run once, from
    // QV3Container::open(). The database must be loaded by then, and the container's lock must be
    // free because findPackets takes it.
    std::vector<QV3Packet*> packets;
    // This form of test relies on NV_SUCCESS being 0: a non-zero status enters the branch and is
    // passed on. The same form is used throughout the file.
    if (const NVStatus status =
            m_container.findPackets(QV3PacketType(QV3PacketDB::kMetadata, kAny, kAny, kAny, 0, 0), packets)) {
        return status;
    }
    try {
        for (QV3Packet* packet : packets) {
            const QV3PacketType& type = packet->getPacketType();
            m_keys.emplace_back(static_cast<std::int32_t>(type.kind), static_cast<std::int32_t>(type.index),
                                static_cast<std::int32_t>(type.imageNumber));
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

bool QV3MetadataIndex::hasKey(const QV3MetadataKey& key) const
{
    for (const QV3MetadataKey& k : m_keys) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

NVStatus QV3MetadataIndex::findPacket(const QV3MetadataKey& key, QV3MetadataPacket*& packet) const
{
    // An unlisted key is answered without a database lookup. A listed one can still end in
    // PYRION_BAD_ARGUMENT: when the container finds no single match, when the packet is of another
    // class, or when its version is not 0.0.
    packet = nullptr;
    if (!hasKey(key)) {
        return NV_FAILURE;
    }
    QV3Packet* found = nullptr;
    if (const NVStatus status = m_container.findPacket(QV3MetadataPacket::makeType(key), found)) {
        return status;
    }
    packet = dynamic_cast<QV3MetadataPacket*>(found);
    if (!packet || packet->getVersionMajor() != 0 || packet->getVersionMinor() != 0) {
        packet = nullptr;
        return PYRION_BAD_ARGUMENT;
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataIndex::writeBody(const QV3MetadataKey& key, NVIOStreamInf& stream) const
{
    QV3MetadataPacket* packet = nullptr;
    if (const NVStatus status = findPacket(key, packet)) {
        return status;
    }
    const std::uint32_t length = packet->getLength();
    // A body of length 0 writes nothing and succeeds, even without a data pointer.
    if (length > 0 && (!packet->getData() || stream.write(packet->getData(), length) != length)) {
        return PYRION_WRITE_ERROR;
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataIndex::readGeoInfo(std::int32_t imageNumber, bool& found, QV3GeoInfo& record,
                                       std::uint32_t colorCode) const
{
    // The record is parsed from a copy: the body is written to a memory stream, which is rewound
    // and handed to record.read(). found becomes true only after a complete parse, so with any
    // other status the record may be partly filled.
    found = false;
    const QV3MetadataKey key(QV3MetadataKey::kGeoInfo, 0, imageNumber);
    if (!hasKey(key)) {
        return NV_SUCCESS;
    }
    NVIODynamicMemStream memory;
    if (memory.initialize(4096, 2.0f) != NV_SUCCESS || memory.open() != NV_SUCCESS) {
        return PYRION_IO_ERROR;
    }
    if (const NVStatus status = writeBody(key, memory)) {
        return status;
    }
    // Writing left the position at the end of the body, and the parse has to start at its first
    // byte.
    if (const NVStatus status = memory.seek(0, NVIOStreamInf::Start)) {
        return status;
    }
    if (const NVStatus status = record.read(memory, colorCode)) {
        return status;
    }
    found = true;
    return NV_SUCCESS;
}

// QV3Container

QV3Container::~QV3Container() = default;

NVStatus QV3Container::open()
{
    if (m_opened) {
        return PYRION_BAD_CONTEXT;
    }
    // Set before any work is done, so an open() that failed halfway cannot be repeated on the same
    // object either.
    m_opened = true;
    m_database.reset(new (std::nothrow) QV3PacketDB());
    if (!m_database) {
        return PYRION_OUT_OF_MEMORY;
    }
    if (const NVStatus status = loadPackets()) {
        return status;
    }
    if (const NVStatus status = buildContents()) {
        return status;
    }
    // Comes last because build() calls findPackets(), which needs the database.
    m_metadataIndex.reset(new (std::nothrow) QV3MetadataIndex(*this));
    if (!m_metadataIndex) {
        return PYRION_OUT_OF_MEMORY;
    }
    return m_metadataIndex->build();
}

NVStatus QV3Container::buildContents()
{
    // Header packets get their member kind from the database version, so it is the same for all of
    // them; an embedded QV2 packet brings its own kind.
    const std::int32_t headerKind = m_database->getVersion().memberKind();
    try {
        for (std::size_t i = 0; i < m_database->size(); ++i) {
            const auto* type = dynamic_cast<const QV3PacketType*>(m_database->at(i)->getType());
            if (!type) {
                continue;
            }
            std::int32_t kind = 0;
            if (type->type == QV3PacketDB::kHeader) {
                kind = headerKind;
            } else if (type->type == QV3PacketDB::kEmbeddedQV2) {
                kind = kEmbeddedQV2;
            } else {
                continue;
            }
            const auto image = static_cast<std::int32_t>(type->imageNumber);
            ContentsEntry existing{};
            // The first packet of an image decides its kind. If a header packet for image 2 comes
            // before an embedded QV2 packet for image 2, the list keeps one entry, with the
            // header's kind.
            if (findContentsEntry(image, existing) == NV_SUCCESS) {
                continue;
            }
            m_contents.push_back({image, kind});
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    QV3Packet* contents = nullptr;
    m_overviewImage = -1;
    // The contents packet is optional here: when the lookup fails or yields nothing, the overview
    // image stays -1 and opening goes on.
    if (findPacket(QV3PacketType(QV3PacketDB::kContents, kAny, kAny, 0, 0, 0), contents) == NV_SUCCESS) {
        if (auto* packet = dynamic_cast<QV3ContentsPacket*>(contents)) {
            m_overviewImage = packet->getOverviewImage();
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3Container::findPacket(const QV3PacketType& type, QV3Packet*& packet)
{
    // Success with a null packet is a normal outcome, so callers have to test the pointer as well
    // as the status.
    packet = nullptr;
    // m_lock is not recursive. prepareLookup() and the database run while it is held, so they must
    // not call findPacket or findPackets on this container.
    const std::lock_guard lock(m_lock);
    if (!m_database) {
        return PYRION_BAD_CONTEXT;
    }
    if (const NVStatus status = prepareLookup()) {
        return status;
    }
    DBObject* object = nullptr;
    if (const NVStatus status = m_database->findObject(type, object)) {
        return status;
    }
    packet = dynamic_cast<QV3Packet*>(object);
    return NV_SUCCESS;
}

NVStatus QV3Container::findPackets(const QV3PacketType& type, std::vector<QV3Packet*>& packets)
{
    packets.clear();
    const std::lock_guard lock(m_lock);
    if (!m_database) {
        return PYRION_BAD_CONTEXT;
    }
    if (const NVStatus status = prepareLookup()) {
        return status;
    }
    std::vector<DBObject*> objects;
    if (const NVStatus status = m_database->findObjects(type, objects)) {
        return status;
    }
    try {
        for (DBObject* object : objects) {
            // Objects that are not packets are skipped, and an empty list still counts as success.
            if (auto* packet = dynamic_cast<QV3Packet*>(object)) {
                packets.push_back(packet);
            }
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus QV3Container::findContentsEntry(std::int32_t imageNumber, ContentsEntry& entry) const
{
    for (const ContentsEntry& e : m_contents) {
        if (e.imageNumber == imageNumber) {
            entry = e;
            return NV_SUCCESS;
        }
    }
    return PYRION_BAD_ARGUMENT;
}

NVStatus QV3Container::estimateMemory(std::int32_t imageNumber, std::uint64_t& bytes)
{
    bytes = 0;
    QV3Packet* header = nullptr;
    QV3Packet* planeset = nullptr;
    const auto image = static_cast<std::uint32_t>(imageNumber);
    if (const NVStatus status = findPacket(query(QV3PacketDB::kHeader, image), header)) {
        return status;
    }
    if (const NVStatus status = findPacket(query(QV3PacketDB::kPlaneset, image), planeset)) {
        return status;
    }
    auto* headerPacket = dynamic_cast<QV3HeaderPacket*>(header);
    auto* planesetPacket = dynamic_cast<QV3PlanesetPacket*>(planeset);
    if (!headerPacket || !headerPacket->getImageInfo() || !planesetPacket) {
        return PYRION_BAD_CONTEXT;
    }
    const QV3ImageInfo& info = *headerPacket->getImageInfo();
    const std::uint64_t planes = info.planeCount;
    const std::uint64_t cells = static_cast<std::uint64_t>(info.bitPlanes) * planes * info.subblockTotal;
    // Eight bytes per cell, plus 3.4 bytes per planeset record divided by the plane count, plus a
    // fixed 11814. With 10 bit planes, 3 planes, 1000 subblocks and 30000 records: 30000 cells
    // give 240000, the records add 34000, and the result is 285814. With 0 planes the record term
    // is left out to avoid dividing by zero.
    const double records = static_cast<double>(planesetPacket->getRecordCount());
    const double estimate = 8.0 * static_cast<double>(cells) + (planes > 0 ? 3.4 * records / static_cast<double>(planes) : 0.0);
    // Estimates beyond 2^63 only need to stay above every threshold.
    bytes = estimate >= 9.0e18 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(estimate) + 11814;
    return NV_SUCCESS;
}

// QV3FileSimpleContainer

NVStatus QV3FileSimpleContainer::open()
{
    // The stream must be open before the base class calls loadPackets(), and it is released only
    // after the contents and the index have been built, since their lookups may need it too.
    if (const NVStatus status = reopenStream()) {
        return status;
    }
    if (const NVStatus status = QV3Container::open()) {
        return status;
    }
    if (m_stream.tell() < 0) {
        return PYRION_READ_ERROR;
    }
    return releaseStream();
}

NVStatus QV3FileSimpleContainer::loadPackets()
{
    // The stream may have been open already and stand anywhere, so loading first returns to byte
    // 0.
    if (const NVStatus status = m_stream.seek(0, NVIOStreamInf::Start)) {
        return status;
    }
    return m_database->load(m_stream);
}

NVStatus QV3FileSimpleContainer::reopenStream()
{
    // A stream that is already open is left alone, position included, so this can be called before
    // each use.
    return m_stream.isOpen() ? NV_SUCCESS : m_stream.open();
}

NVStatus QV3FileSimpleContainer::releaseStream()
{
    if (m_keepStreamOpen || !m_stream.isOpen()) {
        return NV_SUCCESS;
    }
    return m_stream.close() == NV_SUCCESS ? NV_SUCCESS : PYRION_IO_ERROR;
}

NVIOStreamInf* QV3FileSimpleContainer::duplicateStream()
{
    // The duplicate is taken from an open stream at its current position. The container's stream
    // stays open afterwards, and closing it is left to the caller through releaseStream().
    if (reopenStream() != NV_SUCCESS) {
        return nullptr;
    }
    return duplicateStreamAtPosition(m_stream);
}

NVStatus QV3FileSimpleContainer::openEmbeddedQV2Stream(std::int32_t imageNumber, NVIOStreamInf*& stream)
{
    stream = nullptr;
    QV3Packet* packet = nullptr;
    const NVStatus lookup =
        findPacket(QV3PacketType(QV3PacketDB::kEmbeddedQV2, 0, 0, static_cast<std::uint32_t>(imageNumber), 0, 0),
                   packet);
    // Done before either status is examined, so that a failed lookup releases the stream too. If
    // both failed, the lookup's status is the one returned.
    const NVStatus release = releaseStream();
    if (lookup != NV_SUCCESS) {
        return lookup;
    }
    if (release != NV_SUCCESS) {
        return release;
    }
    // Null both when the lookup succeeded without a match and when the packet is of another class.
    auto* qv2 = dynamic_cast<QV3QV2Packet*>(packet);
    if (!qv2) {
        return PYRION_CORRUPT_FILE;
    }
    std::unique_ptr<NVIOStreamInf> duplicate(duplicateStream());
    releaseStream();
    if (!duplicate) {
        return NV_FAILURE;
    }
    std::unique_ptr<NVIOSubStream> window(new (std::nothrow) NVIOSubStream());
    if (!window) {
        return PYRION_OUT_OF_MEMORY;
    }
    if (const NVStatus status = window->initialize(duplicate.get(), qv2->getBodyStart(), qv2->getBodyEnd(), true)) {
        return status;
    }
    // Both pointers are given up only when nothing can fail any more: the window then holds the
    // duplicate, and the caller owns the window.
    duplicate.release();
    stream = window.release();
    return NV_SUCCESS;
}

} // namespace Norvane
