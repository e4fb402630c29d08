#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketWriter.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

const Bytes kFileHeader = {0x70, 0x79, 0x72, 0x6E, 0x03, 0x04, 0x00, 0x61};

// A packet header with a one-byte length, then the body.
Bytes packet(std::uint8_t type, std::uint32_t image, const Bytes& body)
{
    Bytes bytes = {type, static_cast<std::uint8_t>(image != 0 ? 0x04 : 0x00)};
    if (image != 0) {
        append(bytes, {0, 0, 0, static_cast<std::uint8_t>(image)});
    }
    bytes.push_back(static_cast<std::uint8_t>(body.size()));
    append(bytes, body);
    return bytes;
}

Bytes metadataBody(const Bytes& data)
{
    // Sized once: g++ 12 misreads the bounds of an insert after a short
    // initializer list.
    Bytes body(4 + data.size(), 0);
    body[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), body.begin() + 4);
    return body;
}

std::unique_ptr<QV3MetadataPacket> metadataPacket(std::uint32_t kind, std::uint32_t image, const Bytes& data)
{
    auto packet = std::make_unique<QV3MetadataPacket>(QV3PacketType(2, kind, 0, image, 0, 0));
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(data.size() + 1));
    std::copy(data.begin(), data.end(), bytes);
    packet->setData(bytes, static_cast<std::uint32_t>(data.size()));
    return packet;
}

} // namespace

TEST(QV3PacketDB, LoadsHeadersOnlyAndFindsPacketsByQuery)
{
    Bytes file = kFileHeader;
    append(file, packet(2, 1, metadataBody({1, 2, 3})));
    append(file, packet(1, 1, {9, 9}));
    append(file, packet(1, 1, {8, 8}));
    append(file, packet(3, 0, {7}));
    append(file, packet(2, 2, metadataBody({4})));
    auto stream = streamOf(file);
    QV3PacketDB db;
    ASSERT_EQ(db.load(*stream), NV_SUCCESS);
    ASSERT_EQ(db.size(), 5u);
    EXPECT_EQ(db.getVersion().memberKind(), 5);

    // Two image headers of image 1: a single lookup finds none, a list both.
    DBObject* object = nullptr;
    EXPECT_EQ(db.findObject(QV3PacketType(1, QV3PacketType::kAny, QV3PacketType::kAny, 1, 255, 255), object),
              NV_SUCCESS);
    EXPECT_EQ(object, nullptr);
    std::vector<DBObjectProxy*> found;
    db.findAll(QV3PacketType(1, QV3PacketType::kAny, QV3PacketType::kAny, 1, 255, 255), found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], db.at(1));
    EXPECT_EQ(found[1], db.at(2));

    // A type without a class loads as a proxy whose object cannot be made.
    EXPECT_EQ(db.at(3)->getObject(object), PYRION_BAD_CONTEXT);

    ASSERT_EQ(db.findObject(QV3PacketType(2, QV3PacketType::kAny, QV3PacketType::kAny, 2, 255, 255), object),
              NV_SUCCESS);
    auto* metadata = dynamic_cast<QV3MetadataPacket*>(object);
    ASSERT_NE(metadata, nullptr);
    ASSERT_EQ(metadata->getLength(), 1u);
    EXPECT_EQ(metadata->getData()[0], 4);

    std::vector<DBObject*> all;
    EXPECT_EQ(db.findObjects(QV3PacketType(2, QV3PacketType::kAny, QV3PacketType::kAny, QV3PacketType::kAny, 255, 255),
                             all),
              NV_SUCCESS);
    EXPECT_EQ(all.size(), 2u);
}

TEST(QV3PacketDB, EdgesOfTheLoad)
{
    {
        QV3PacketDB db;
        EXPECT_EQ(db.load(*streamOf(kFileHeader)), NV_SUCCESS);
        EXPECT_EQ(db.size(), 0u);
    }
    {
        // A body "to the end" ends the load.
        Bytes file = kFileHeader;
        append(file, packet(2, 0, metadataBody({5})));
        append(file, {0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 6, 7});
        auto stream = streamOf(file);
        QV3PacketDB db;
        ASSERT_EQ(db.load(*stream), NV_SUCCESS);
        ASSERT_EQ(db.size(), 2u);
        DBObject* object = nullptr;
        ASSERT_EQ(db.at(1)->getObject(object), NV_SUCCESS);
        EXPECT_EQ(static_cast<QV3MetadataPacket*>(object)->getLength(), 2u);
    }
    {
        // Type 0 in the middle stops the load; what came before stays.
        Bytes file = kFileHeader;
        append(file, packet(2, 0, metadataBody({5})));
        append(file, packet(1, 0, {1}));
        append(file, packet(0, 0, {1}));
        append(file, packet(1, 0, {1}));
        QV3PacketDB db;
        EXPECT_EQ(db.load(*streamOf(file)), PYRION_CORRUPT_FILE);
        EXPECT_EQ(db.size(), 2u);
    }
    {
        // A body that ends beyond the stream is refused before anything uses it.
        Bytes file = kFileHeader;
        append(file, {0x02, 0x02, 0x7F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 1, 5});
        QV3PacketDB db;
        EXPECT_EQ(db.load(*streamOf(file)), PYRION_CORRUPT_FILE);
        EXPECT_EQ(db.size(), 0u);
    }
    {
        QV3PacketDB db;
        EXPECT_EQ(db.load(*streamOf({0x70, 0x79, 0x72, 0x6E, 0x03, 0x00, 0x1A, 0x70})), PYRION_BAD_VERSION);
    }
    {
        // A table of contents that describes nothing, not even its own packet:
        // the scan goes on after it instead of reading it again.
        Bytes file = kFileHeader;
        append(file, {0x46, 0x00, 0x01, 0x00, 0x04, 0, 0, 0, 1});
        append(file, packet(2, 0, metadataBody({5})));
        QV3PacketDB db;
        ASSERT_EQ(db.load(*streamOf(file)), NV_SUCCESS);
        EXPECT_EQ(db.size(), 2u);
    }
}

TEST(QV3PacketDB, ReadsEachBodyOnce)
{
    Bytes file = kFileHeader;
    append(file, packet(2, 0, metadataBody({1, 2})));
    CountingStream stream;
    stream.initialize(64, 2.0f);
    stream.open();
    stream.write(file.data(), static_cast<std::uint32_t>(file.size()));
    stream.seek(0, NVIOStreamInf::Start);
    QV3PacketDB db;
    ASSERT_EQ(db.load(stream), NV_SUCCESS);
    const int afterLoad = stream.reads;
    DBObject* first = nullptr;
    DBObject* second = nullptr;
    ASSERT_EQ(db.at(0)->getObject(first), NV_SUCCESS);
    const int afterFirst = stream.reads;
    EXPECT_GT(afterFirst, afterLoad);
    ASSERT_EQ(db.at(0)->getObject(second), NV_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(stream.reads, afterFirst);
}

TEST(QV3PacketDB, SavedTableOfContentsLoadsEveryPacketOnce)
{
    // A database of objects in memory, saved with a version-1 contents packet
    // first, whose table then describes every packet.
    QV3PacketDB source;
    auto* contents = new QV3ContentsPacket(QV3PacketType(6, 0, 0, 0, 1, 0), &source);
    contents->setOverviewImage(3);
    source.addObject(contents);
    source.addObject(metadataPacket(4, 1, {1, 2, 3}).release());
    source.addObject(metadataPacket(5, 1, {4}).release());
    auto stream = streamOf();
    ASSERT_EQ(source.save(*stream), NV_SUCCESS);

    // A packet appended after the saved ones is found by the direct scan.
    auto extra = metadataPacket(7, 1, {5, 5});
    ASSERT_EQ(QV3PacketWriter::writePacket(*stream, *extra), NV_SUCCESS);

    stream->seek(0, NVIOStreamInf::Start);
    QV3PacketDB loaded;
    ASSERT_EQ(loaded.load(*stream), NV_SUCCESS);
    ASSERT_EQ(loaded.size(), 4u);
    const std::uint32_t kinds[] = {0, 4, 5, 7};
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(static_cast<const QV3PacketType*>(loaded.at(i)->getType())->kind, kinds[i]);
    }
    DBObject* object = nullptr;
    ASSERT_EQ(loaded.at(0)->getObject(object), NV_SUCCESS);
    auto* readContents = dynamic_cast<QV3ContentsPacket*>(object);
    ASSERT_NE(readContents, nullptr);
    EXPECT_EQ(readContents->getOverviewImage(), 3);
    // Its own header and the two metadata headers; the appended one is not listed.
    EXPECT_EQ(readContents->getTable().size(), 12u + 15u + 15u);
    ASSERT_EQ(loaded.at(3)->getObject(object), NV_SUCCESS);
    EXPECT_TRUE(static_cast<QV3Packet*>(object)->equals(*extra));
    ASSERT_EQ(loaded.at(1)->getObject(object), NV_SUCCESS);
    EXPECT_TRUE(static_cast<QV3Packet*>(object)->equals(*metadataPacket(4, 1, {1, 2, 3})));

    // Saved again, the table lists all four; a further load and save
    // reproduces that file byte for byte.
    auto again = streamOf();
    ASSERT_EQ(loaded.save(*again), NV_SUCCESS);
    again->seek(0, NVIOStreamInf::Start);
    QV3PacketDB reloaded;
    ASSERT_EQ(reloaded.load(*again), NV_SUCCESS);
    ASSERT_EQ(reloaded.size(), 4u);
    ASSERT_EQ(reloaded.at(0)->getObject(object), NV_SUCCESS);
    EXPECT_EQ(static_cast<QV3ContentsPacket*>(object)->getTable().size(), 12u + 3 * 15u);
    auto third = streamOf();
    ASSERT_EQ(reloaded.save(*third), NV_SUCCESS);
    EXPECT_EQ(bytesOf(*third), bytesOf(*again));
}

TEST(QV3PacketDB, TableEntriesBeyondTheFileAreRefused)
{
    QV3PacketDB source;
    source.addObject(new QV3ContentsPacket(QV3PacketType(6, 0, 0, 0, 1, 0), &source));
    source.addObject(metadataPacket(4, 1, {1, 2, 3}).release());
    auto stream = streamOf();
    ASSERT_EQ(source.save(*stream), NV_SUCCESS);
    Bytes file = bytesOf(*stream);
    // The metadata entry's length in the table is the last byte of the table.
    const std::size_t tableEnd = 8 + 12 + 4 + 12 + 15;
    ASSERT_EQ(file[tableEnd - 1], 7);
    file[tableEnd - 1] = 200;
    QV3PacketDB loaded;
    EXPECT_EQ(loaded.load(*streamOf(file)), PYRION_CORRUPT_FILE);
}
