/*
 * Feeds hand-written bytes to the packet classes of the container and checks what they parse, what
 * they write back, and which status they give for short, overlong or wrong-version bodies. The
 * first tests work on single packet bodies, mostly through two helpers over memory streams. The
 * later ones go through whole files: metadata actions are queued with delegates, applied to a
 * packet writer or to a loaded database, and the outcome is read back as pairs of key and payload.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3MetadataSupport.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/coding/QV3PlaneWriter.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3QV2Packet.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/container/QV3UnknownPacket.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// Reads the body into a packet of the key, then writes it back.
template <class Packet>
NVStatus readBody(Packet& packet, const Bytes& body, std::uint64_t length)
{
    // This stream dies on return, so a packet that is written later must have taken in its bytes
    // during read. The length is passed apart from the body so that a test can claim more or less
    // than the bytes hold.
    auto stream = streamOf(body);
    return packet.read(*stream, length);
}

// A failed write marks the test as failed, but whatever reached the stream is still returned.
template <class Packet>
Bytes writeBody(Packet& packet)
{
    auto stream = streamOf();
    EXPECT_EQ(packet.write(*stream), NV_SUCCESS);
    return bytesOf(*stream);
}

// Writes the plane header the way a plane writer begins, and a count at the end.
class HeaderOnlyPlaneWriter : public QV3PlaneWriter {
public:
    HeaderOnlyPlaneWriter(NVIOStreamInf& stream, std::uint8_t order, std::uint8_t layout, std::uint64_t count)
        : QV3PlaneWriter(0, 0, 0, 1), m_stream(stream), m_order(order), m_layout(layout), m_count(count)
    {
    }
    NVStatus begin() override
    {
        // Two single bytes and an eight-byte big-endian count make the 10-byte header in front of
        // the plane data. The && chain stops at the first failed write.
        return writeByte(m_stream, m_order) && writeByte(m_stream, m_layout) && writeUInt64BE(m_stream, m_count)
                   ? NV_SUCCESS
                   : PYRION_WRITE_ERROR;
    }
    // Records and skips leave no trace: the count in the header is the one given to the
    // constructor.
    NVStatus writeRecord(const QV3BitplaneKey&, const QV3SubblockBitplane&) override { return NV_SUCCESS; }
    void skipRecord() override {}
    void skipRecords(std::uint32_t) override {}
    NVStatus finish() override { return NV_SUCCESS; }

private:
    NVIOStreamInf& m_stream;
    std::uint8_t m_order;
    std::uint8_t m_layout;
    std::uint64_t m_count;
};

// Supplies the plane data, which the base class does not: its own writePlaneData answers
// PYRION_NOTREACHED. The stream given here has to be the one later passed to write, or header and
// data would land in different places.
class PlanesetWithData : public QV3PlanesetPacket {
public:
    PlanesetWithData(NVIOStreamInf& stream, Bytes data)
        : QV3PlanesetPacket(QV3PacketType(4, 0, 0, 1, 0, 1)), m_stream(stream), m_data(std::move(data))
    {
    }
    // The position goes unused because the bytes are written at the current place of the stream. A
    // short write counts as a failure.
    NVStatus writePlaneData(std::int64_t) override
    {
        return m_stream.write(m_data.data(), static_cast<std::uint32_t>(m_data.size())) == m_data.size()
                   ? NV_SUCCESS
                   : PYRION_WRITE_ERROR;
    }

private:
    NVIOStreamInf& m_stream;
    Bytes m_data;
};

} // namespace

TEST(QV3PlanesetPacket, ReadsThePlaneHeaderAndRoundTrips)
{
    // Order 1, layout 2, the count 0x1000 = 4096 in eight bytes, then the plane data. The data
    // therefore starts at offset 10, and 13 - 10 leaves 3 bytes.
    const Bytes body = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0xAA, 0xBB, 0xCC};
    QV3PlanesetPacket packet(QV3PacketType(4, 0, 0, 1, 0, 1));
    auto stream = streamOf(body);
    ASSERT_EQ(packet.read(*stream, body.size()), NV_SUCCESS);
    EXPECT_EQ(packet.getSubblockOrder(), 1);
    EXPECT_EQ(packet.getPlaneLayout(), 2);
    EXPECT_EQ(packet.getRecordCount(), 4096u);
    EXPECT_EQ(packet.getPlaneDataPosition(), 10);
    EXPECT_EQ(packet.getPlaneDataLength(), 3u);

    auto out = streamOf();
    PlanesetWithData writer(*out, {0xAA, 0xBB, 0xCC});
    HeaderOnlyPlaneWriter planeWriter(*out, 1, 2, 4096);
    // The header comes from this plane writer and the data from the override. Equality with body
    // shows that they go out in that order.
    writer.setPlaneWriter(&planeWriter);
    ASSERT_EQ(writer.write(*out), NV_SUCCESS);
    EXPECT_EQ(bytesOf(*out), body);
    EXPECT_EQ(QV3PlanesetPacket(QV3PacketType(4, 0, 0, 1, 0, 1)).writePlaneData(0), PYRION_NOTREACHED);

    // Version 0.1 was accepted above; a higher minor or major number is refused although the body
    // is the same.
    for (auto [major, minor] : {std::pair{0, 2}, std::pair{1, 0}}) {
        QV3PlanesetPacket other(QV3PacketType(4, 0, 0, 1, static_cast<std::uint8_t>(major),
                                              static_cast<std::uint8_t>(minor)));
        EXPECT_EQ(readBody(other, body, body.size()), PYRION_BAD_VERSION);
    }
    QV3PlanesetPacket shortBody(QV3PacketType(4, 0, 0, 1, 0, 0));
    // Four bytes cannot hold the 10-byte header.
    EXPECT_EQ(readBody(shortBody, {1, 2, 0, 0}, 4), PYRION_READ_ERROR);
}

TEST(QV3SecurityPacket, KeepsItsBodyAndChecksTheLeadingBytes)
{
    // A scale lock (first level 0, 5 levels) with its one short-form key
    // record: length 20, key type 1, a digest, and a reserved byte.
    Bytes body = {0x01, 0x01, 0x02, 0x00, 0x05, 0x00, 0x14, 0x00, 0x00, 0x01};
    for (int i = 0; i < 20; ++i) {
        body.push_back(static_cast<std::uint8_t>(0xD0 + i));
    }
    body.push_back(0x42);
    QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 1, 0, 0));
    ASSERT_EQ(readBody(packet, body, body.size()), NV_SUCCESS);
    EXPECT_EQ(packet.getLockKind(), 2);
    EXPECT_TRUE(packet.isShortForm());
    // The three leading bytes are not counted as part of the lock: 31 bytes in all leave 28.
    EXPECT_EQ(packet.getLockByteCount(), body.size() - 3);
    EXPECT_EQ(writeBody(packet), body);
    // The copy comes as a raw pointer, so the unique_ptr takes over deleting it.
    std::unique_ptr<QV3SecurityPacket> copy(packet.clone());
    EXPECT_TRUE(copy->equals(packet));

    Bytes imageLock = {0x01, 0x01, 0x01, 0x00, 0x14, 0x00, 0x00, 0x01};
    // Two length bytes, three for the key type, a 20-byte digest and the reserved byte make 26,
    // behind the three leading bytes. The filler extends the eight bytes above to 29.
    imageLock.resize(3 + 26, 0x07);
    struct Case {
        Bytes body;
        std::uint64_t length;
        NVStatus status;
    };
    // The first two rows carry 4 and 0 as the lock kind; the next two alter the second and the
    // first byte. A bad value gives the corrupt-file status, while a missing third byte is a read
    // error.
    const Case cases[] = {
        {{0x01, 0x01, 0x04}, 3, PYRION_CORRUPT_FILE},
        {{0x01, 0x01, 0x00}, 3, PYRION_CORRUPT_FILE},
        {{0x01, 0x02, 0x01}, 3, PYRION_CORRUPT_FILE},
        {{0x02, 0x01, 0x01}, 3, PYRION_CORRUPT_FILE},
        {{0x01, 0x01}, 2, PYRION_READ_ERROR},
        // A length beyond the stream is refused before anything is allocated.
        {{0x01, 0x01, 0x01}, 0xFFFFFFF0ull, PYRION_READ_ERROR},
        {imageLock, kLengthToEnd, NV_SUCCESS},
        // A lock whose fields or key records are cut short.
        {{0x01, 0x01, 0x01, 0x07}, kLengthToEnd, PYRION_FORMAT_ERROR},
    };
    for (const Case& c : cases) {
        // A fresh packet for each case keeps one failed read from affecting the next.
        QV3SecurityPacket other(QV3PacketType(5, 0, 0, 1, 0, 0));
        EXPECT_EQ(readBody(other, c.body, c.length), c.status);
    }
}

TEST(QV3ContentsPacket, VersionZeroBodies)
{
    QV3ContentsPacket packet(QV3PacketType(6, 0, 0, 0, 0, 0), nullptr);
    // Before any read, -1 says that no overview image is known.
    EXPECT_EQ(packet.getOverviewImage(), -1);
    const Bytes body = {0x00, 0x00, 0x00, 0x03};
    ASSERT_EQ(readBody(packet, body, 4), NV_SUCCESS);
    EXPECT_EQ(packet.getOverviewImage(), 3);
    EXPECT_EQ(writeBody(packet), body);

    QV3ContentsPacket eight(QV3PacketType(6, 0, 0, 0, 0, 0), nullptr);
    // A version 0 body is exactly four bytes: eight are refused although the first four would be
    // valid.
    EXPECT_EQ(readBody(eight, {0, 0, 0, 3, 0, 0, 0, 0}, 8), PYRION_READ_ERROR);
    QV3ContentsPacket future(QV3PacketType(6, 0, 0, 0, 2, 0), nullptr);
    // The same four bytes that version 0 accepts are refused once the major version is 2.
    EXPECT_EQ(readBody(future, body, 4), PYRION_BAD_VERSION);
    QV3ContentsPacket tiny(QV3PacketType(6, 0, 0, 0, 1, 0), nullptr);
    // Major version 1 ends in a read error and not a version error: two bytes are too few.
    EXPECT_EQ(readBody(tiny, {0, 0}, 2), PYRION_READ_ERROR);
}

TEST(QV3OtherPackets, EmbeddedQV2AndOpaqueBodies)
{
    Bytes file(7000, 0x55);
    auto stream = streamOf(file);
    // Starting away from 0 shows that the reported range is absolute: it runs from 1000 to 1000 +
    // 5000 = 6000.
    stream->seek(1000, NVIOStreamInf::Start);
    QV3QV2Packet qv2(QV3PacketType(7, 0, 0, 2, 0, 0));
    ASSERT_EQ(qv2.read(*stream, 5000), NV_SUCCESS);
    EXPECT_EQ(qv2.getBodyStart(), 1000);
    EXPECT_EQ(qv2.getBodyEnd(), 6000);
    // Unlike the opaque packet below, this one does not write its body back.
    EXPECT_EQ(qv2.write(*streamOf()), PYRION_NOTREACHED);
    stream->seek(1000, NVIOStreamInf::Start);
    // From 1000, a length of 6001 would end at 7001, one byte past the 7000 in the stream.
    EXPECT_EQ(qv2.read(*stream, 6001), PYRION_READ_ERROR);

    QV3UnknownPacket opaque(QV3PacketType(0, 0, 0, 0, 0, 0));
    const Bytes body = {1, 2, 3, 4, 5};
    // kLengthToEnd takes what the stream holds, here five bytes. The explicit length of 6 at the
    // end of the test is one too many.
    ASSERT_EQ(readBody(opaque, body, kLengthToEnd), NV_SUCCESS);
    EXPECT_EQ(opaque.getBytes(), body);
    EXPECT_EQ(writeBody(opaque), body);
    EXPECT_EQ(readBody(opaque, body, 6), PYRION_READ_ERROR);
}

TEST(QV3MetadataPacket, BodiesRoundTripAndLengthsAreChecked)
{
    // A four-byte big-endian length of 3, followed by that many payload bytes.
    const Bytes body = {0, 0, 0, 3, 'x', 'm', 'p'};
    QV3MetadataPacket packet(QV3PacketType(2, 4, 0, 1, 0, 0));
    ASSERT_EQ(readBody(packet, body, body.size()), NV_SUCCESS);
    EXPECT_EQ(packet.getLength(), 3u);
    EXPECT_EQ(writeBody(packet), body);
    std::int64_t position = -1;
    std::int64_t length = -1;
    ASSERT_TRUE(packet.getBodyRange(position, length));
    // The range includes the length field, 4 + 3 = 7, whereas getLength counts the payload alone.
    EXPECT_EQ(length, 7);
    EXPECT_EQ(packet.getKey(), QV3MetadataKey(4, 0, 1));

    QV3MetadataPacket empty(QV3PacketType(2, 4, 0, 1, 0, 0));
    // Nothing was read, so there is no range to report, yet the packet can still be written as a
    // zero length without payload.
    EXPECT_FALSE(empty.getBodyRange(position, length));
    EXPECT_EQ(writeBody(empty), (Bytes{0, 0, 0, 0}));

    // The data length must fit inside the body, even when the stream goes on.
    QV3MetadataPacket overlong(QV3PacketType(2, 4, 0, 1, 0, 0));
    // Seven body bytes less the four of the length field leave three, so a data length of 4 is one
    // too many. The two 9s lie beyond the body and must not be borrowed.
    EXPECT_EQ(readBody(overlong, {0, 0, 0, 4, 1, 2, 3, 9, 9}, 7), PYRION_READ_ERROR);
    // Here the stream itself is the limit: almost 4 GiB are announced and one byte is present.
    EXPECT_EQ(readBody(overlong, {0xFF, 0xFF, 0xFF, 0xF0, 1}, kLengthToEnd), PYRION_READ_ERROR);
}

namespace {

class BytesAdder : public QV3MetadataAdderDelegate {
public:
    explicit BytesAdder(Bytes bytes) : m_bytes(std::move(bytes)) {}
    NVStatus writePayload(const QV3MetadataKey&, NVIOStreamInf& stream) override
    {
        const auto n = static_cast<std::uint32_t>(m_bytes.size());
        // An empty payload succeeds without touching the stream; otherwise a short write is a
        // failure. The whole || expression is the condition of the ?: operator.
        return n == 0 || stream.write(m_bytes.data(), n) == n ? NV_SUCCESS : PYRION_WRITE_ERROR;
    }

private:
    Bytes m_bytes;
};

// Appends a suffix to the old data.
class SuffixModifier : public QV3MetadataModifierDelegate {
public:
    NVStatus modifyPayload(const QV3MetadataKey&, NVIOStreamInf& source, NVIOStreamInf& target) override
    {
        // copyStream takes the target first. The mark is added only after a good copy, and a
        // failure in either step comes out as PYRION_WRITE_ERROR.
        const NVStatus status = copyStream(target, source);
        return status == NV_SUCCESS && writeByte(target, '!') ? NV_SUCCESS : PYRION_WRITE_ERROR;
    }
};

// The metadata packets of a file: key and data, in file order.
std::vector<std::pair<QV3MetadataKey, Bytes>> metadataOf(NVIOStreamInf& stream)
{
    // After writing, the stream stands behind the data, so it is rewound before loading.
    stream.seek(0, NVIOStreamInf::Start);
    QV3PacketDB db;
    EXPECT_EQ(db.load(stream), NV_SUCCESS);
    std::vector<DBObject*> objects;
    EXPECT_EQ(db.findObjects(QV3PacketType(2, QV3PacketType::kAny, QV3PacketType::kAny, QV3PacketType::kAny, 255, 255),
                             objects),
              NV_SUCCESS);
    std::vector<std::pair<QV3MetadataKey, Bytes>> result;
    for (DBObject* object : objects) {
        // The search asked for type 2 alone, which is what the cast relies on. Payloads are copied
        // because the database that supplied them ends with this function.
        auto* packet = static_cast<QV3MetadataPacket*>(object);
        result.emplace_back(packet->getKey(), Bytes(packet->getData(), packet->getData() + packet->getLength()));
    }
    return result;
}

} // namespace

TEST(QV3MetadataSupport, QueuedAddsAreWrittenInOrder)
{
    QV3MetadataSupport support;
    // Without a source database there are no keys to load, and that counts as success.
    EXPECT_EQ(support.loadKeys(), NV_SUCCESS);
    EXPECT_TRUE(support.getExistingKeys().empty());
    // The support is given the addresses of these delegates, so they are declared where they
    // outlive applyActions.
    BytesAdder geo({1, 2, 3});
    BytesAdder xmp({'<', 'x', '/', '>'});
    BytesAdder empty({});
    ASSERT_EQ(support.addMetadata(QV3MetadataKey(3, 0, 1), &geo), NV_SUCCESS);
    // A key can be queued only once; the refused add leaves the queue at one action.
    EXPECT_EQ(support.addMetadata(QV3MetadataKey(3, 0, 1), &xmp), PYRION_BAD_ARGUMENT);
    EXPECT_EQ(support.queuedActionCount(), 1u);
    ASSERT_EQ(support.addMetadata(QV3MetadataKey(4, 0, 1), &xmp), NV_SUCCESS);
    ASSERT_EQ(support.addMetadata(QV3MetadataKey(5, 2, 1), &empty), NV_SUCCESS);

    auto stream = streamOf();
    QV3FilePacketWriter writer(*stream, QV3Version::qv4Version(), true);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    ASSERT_EQ(support.applyActions(writer), NV_SUCCESS);
    EXPECT_EQ(support.queuedActionCount(), 0u);
    const auto written = metadataOf(*stream);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].first, QV3MetadataKey(3, 0, 1));
    EXPECT_EQ(written[0].second, (Bytes{1, 2, 3}));
    EXPECT_EQ(written[1].second, (Bytes{'<', 'x', '/', '>'}));
    EXPECT_EQ(written[2].first, QV3MetadataKey(5, 2, 1));
    EXPECT_TRUE(written[2].second.empty());
    // The empty payload's body is just its zero length.
    const Bytes file = bytesOf(*stream);
    // This looks at the right bytes because the empty packet was queued last and so ends the file.
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0, 0, 0, 0}));
}

TEST(QV3MetadataSupport, EditsOfAnExistingFile)
{
    // An existing file with three metadata packets.
    auto original = streamOf();
    {
        QV3MetadataSupport support;
        BytesAdder a({'a'});
        BytesAdder b({'b', 'b'});
        BytesAdder c({'c'});
        support.addMetadata(QV3MetadataKey(4, 0, 1), &a);
        support.addMetadata(QV3MetadataKey(5, 0, 1), &b);
        support.addMetadata(QV3MetadataKey(6, 0, 1), &c);
        QV3FilePacketWriter writer(*original, QV3Version::qv4Version(), true);
        ASSERT_EQ(writer.begin(), NV_SUCCESS);
        ASSERT_EQ(support.applyActions(writer), NV_SUCCESS);
    }
    original->seek(0, NVIOStreamInf::Start);
    // Declared after the stream and therefore destroyed before it, so the database never outlasts
    // the bytes it was loaded from.
    QV3PacketDB source;
    ASSERT_EQ(source.load(*original), NV_SUCCESS);

    SuffixModifier suffix;
    BytesAdder added({'n', 'e', 'w'});
    // A failing ASSERT returns from the enclosing function, here the lambda, which therefore has
    // to return void. The test that called it carries on.
    auto edit = [&](QV3MetadataSupport& support) {
        ASSERT_EQ(support.loadKeys(), NV_SUCCESS);
        ASSERT_EQ(support.getExistingKeys().size(), 3u);
        // An existing packet can be modified only once it is queued to be kept, so this call fails
        // before copyAllMetadata and succeeds after it. In the same way key 4 cannot be copied
        // twice, nor key 6 removed twice.
        EXPECT_EQ(support.modifyMetadata(QV3MetadataKey(5, 0, 1), &suffix), PYRION_BAD_ARGUMENT);
        ASSERT_EQ(support.copyAllMetadata(false), NV_SUCCESS);
        EXPECT_EQ(support.copyMetadata(QV3MetadataKey(4, 0, 1)), PYRION_BAD_ARGUMENT);
        ASSERT_EQ(support.modifyMetadata(QV3MetadataKey(5, 0, 1), &suffix), NV_SUCCESS);
        ASSERT_EQ(support.removeMetadata(QV3MetadataKey(6, 0, 1)), NV_SUCCESS);
        EXPECT_EQ(support.removeMetadata(QV3MetadataKey(6, 0, 1)), PYRION_BAD_ARGUMENT);
        ASSERT_EQ(support.addMetadata(QV3MetadataKey(7, 0, 1), &added), NV_SUCCESS);
    };
    // Key 4 is unchanged, key 5 has gained its mark, key 6 is gone and key 7 is new. Both ways of
    // applying the edits must end here.
    const std::vector<std::pair<QV3MetadataKey, Bytes>> expected = {
        {QV3MetadataKey(4, 0, 1), {'a'}}, {QV3MetadataKey(5, 0, 1), {'b', 'b', '!'}}, {QV3MetadataKey(7, 0, 1), {'n', 'e', 'w'}}};

    // Rewritten into a new file through a packet writer.
    {
        // This pass must leave source as it is, because the next block starts from the same
        // database. A change left behind would show there, for instance as a second mark on key 5.
        QV3MetadataSupport support(&source);
        edit(support);
        auto rewritten = streamOf();
        QV3FilePacketWriter writer(*rewritten, QV3Version::qv4Version(), true);
        ASSERT_EQ(writer.begin(), NV_SUCCESS);
        ASSERT_EQ(support.applyActions(writer), NV_SUCCESS);
        auto found = metadataOf(*rewritten);
        // Packet order is not part of the check, so the result is sorted by kind. The kinds 4, 5
        // and 7 differ, which makes the order unique.
        std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first.getKind() < y.first.getKind(); });
        EXPECT_EQ(found, expected);
    }
    // Applied to the loaded database itself, which is then saved.
    {
        // Packets that stay are only marked: copies would duplicate them.
        QV3MetadataSupport inPlace(&source);
        ASSERT_EQ(inPlace.loadKeys(), NV_SUCCESS);
        ASSERT_EQ(inPlace.copyAllMetadata(true), NV_SUCCESS);
        ASSERT_EQ(inPlace.modifyMetadata(QV3MetadataKey(5, 0, 1), &suffix), NV_SUCCESS);
        ASSERT_EQ(inPlace.removeMetadata(QV3MetadataKey(6, 0, 1)), NV_SUCCESS);
        ASSERT_EQ(inPlace.addMetadata(QV3MetadataKey(7, 0, 1), &added), NV_SUCCESS);
        // The queue is carried out on source itself, and no file exists until save, so applying
        // has to come first.
        ASSERT_EQ(inPlace.applyActionsToDatabase(&source), NV_SUCCESS);
        auto saved = streamOf();
        ASSERT_EQ(source.save(*saved), NV_SUCCESS);
        auto found = metadataOf(*saved);
        std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first.getKind() < y.first.getKind(); });
        EXPECT_EQ(found, expected);
    }
}
