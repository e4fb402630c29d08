/*
 * Checks the bytes of packet headers and of the file version header on memory streams. Expected
 * bytes are spelled out by hand, or a header is written, rewound and read back field by field. A
 * packet header goes out with a placeholder in its length field and reports where that field lies,
 * so a writer emits the header, then the body, and patches the length last. Short or altered input
 * tells the error codes of the read side apart.
 */
#include <gtest/gtest.h>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/container/QV3QV2Packet.h"
#include "pyrion/container/QV3Version.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// The length is not patched here, so the bytes returned still end in the placeholder.
Bytes written(const QV3PacketType& type)
{
    auto stream = streamOf();
    std::int64_t lengthPosition = -1;
    EXPECT_EQ(type.write(*stream, lengthPosition), NV_SUCCESS);
    return bytesOf(*stream);
}

} // namespace

TEST(QV3PacketType, WrittenHeadersMatchTheFormatExamples)
{
    const Bytes placeholder = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // The low two bits of 0x43 select the eight-byte length and its 0x40 bit a one-byte kind, so
    // the size is 1 + 1 + 1 + 8 = 11.
    Bytes metadata = {0x02, 0x43, 0x04};
    append(metadata, placeholder);
    const QV3PacketType metadataType(2, 4, 0, 0, 0, 0);
    EXPECT_EQ(written(metadataType), metadata);
    EXPECT_EQ(metadataType.headerSize(), 11u);

    // The 0x40 bit in 0x41 announces the two version bytes, the 0x04 bit in 0x07 a four-byte image
    // number: 2 + 4 + 2 + 8 = 16.
    Bytes header = {0x41, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    append(header, placeholder);
    const QV3PacketType headerType(1, 0, 0, 1, 0, 1);
    EXPECT_EQ(written(headerType), header);
    EXPECT_EQ(headerType.headerSize(), 16u);
}

TEST(QV3PacketType, FieldWidthsFollowTheValuesAndReadBack)
{
    struct Case {
        std::uint32_t kind;
        std::uint32_t index;
        std::uint32_t extraId;
        std::uint32_t expectedSize;
    };
    // Kind and index take one, two or four bytes by value, and an extra id takes four even when
    // small. Two fixed bytes and the eight-byte length are in each size, so index 70000 with extra
    // id 5 gives 2 + 4 + 4 + 8 = 18.
    const Case cases[] = {{255, 0, 0, 11}, {256, 0, 0, 12}, {65536, 0, 0, 14}, {0, 70000, 5, 18}, {3, 65535, 0, 13}};
    for (const Case& c : cases) {
        QV3PacketType type(2, c.kind, c.index, 9, 1, 2);
        type.extraId = c.extraId;
        auto stream = streamOf();
        std::int64_t lengthPosition = 0;
        ASSERT_EQ(type.write(*stream, lengthPosition), NV_SUCCESS);
        ASSERT_EQ(type.patchLength(*stream, lengthPosition, 1234), NV_SUCCESS);
        // Patching overwrites the placeholder in place; the stream must not grow.
        EXPECT_EQ(stream->getSize(), type.headerSize() + 0u);
        EXPECT_EQ(type.headerSize(), c.expectedSize + 6) << c.kind; // image number and version
        stream->seek(0, NVIOStreamInf::Start);
        QV3PacketType read(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(read.read(*stream, length), NV_SUCCESS);
        EXPECT_EQ(length, 1234u);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.index, c.index);
        EXPECT_EQ(read.extraId, c.extraId);
        EXPECT_EQ(read.imageNumber, 9u);
        EXPECT_EQ(read.versionMajor, 1);
        EXPECT_EQ(read.versionMinor, 2);
        EXPECT_TRUE(read.hasPosition);
        EXPECT_EQ(read.headerLength, static_cast<std::int64_t>(type.headerSize()));
    }
}

TEST(QV3PacketType, ReadsLengthsOfEveryWidth)
{
    struct Case {
        Bytes bytes;
        std::uint64_t length;
    };
    // The low two bits of the second byte choose a length of 1, 2, 4 or 8 bytes, high byte first.
    // Eight bytes of 0xFF are the marker for a body that runs to the end.
    const Case cases[] = {
        {{0x01, 0x00, 0x2A}, 42},
        {{0x01, 0x01, 0x01, 0x00}, 256},
        {{0x01, 0x02, 0x00, 0x01, 0x00, 0x00}, 65536},
        {{0x01, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kLengthToEnd},
    };
    for (const Case& c : cases) {
        auto stream = streamOf(c.bytes);
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(type.read(*stream, length), NV_SUCCESS);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(type.headerLength, static_cast<std::int64_t>(c.bytes.size()));
    }
}

TEST(QV3PacketType, RefusesTypeZeroAndForbiddenBits)
{
    QV3PacketType type(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    EXPECT_EQ(type.read(*streamOf({0x00, 0x00, 0x05}), length), PYRION_CORRUPT_FILE);

    // The forbidden bits are reported after the whole header was read.
    auto stream = streamOf({0x81, 0x04, 0x00, 0x00, 0x00, 0x07, 0x10, 0xAA});
    EXPECT_EQ(type.read(*stream, length), PYRION_BAD_VERSION);
    // Two fixed bytes, four of image number and one of length are consumed; 0xAA already belongs
    // to the body.
    EXPECT_EQ(stream->tell(), 7);
    EXPECT_EQ(type.imageNumber, 7u);
    EXPECT_EQ(length, 0x10u);

    // The flags promise eight length bytes but two follow, which is a read error and not a corrupt
    // file.
    EXPECT_EQ(type.read(*streamOf({0x01, 0x03, 0x00, 0x00}), length), PYRION_READ_ERROR);
}

TEST(QV3PacketType, WildcardsMatchEveryValueButVersionIsIgnored)
{
    const QV3PacketType query(1, QV3PacketType::kAny, QV3PacketType::kAny, 7, 255, 255);
    EXPECT_TRUE(query.matches(QV3PacketType(1, 0, 0, 7, 0, 1)));
    EXPECT_TRUE(query.matches(QV3PacketType(1, 0, 0, 7, 0, 0)));
    EXPECT_FALSE(query.matches(QV3PacketType(1, 0, 0, 8, 0, 0)));
    EXPECT_FALSE(query.matches(QV3PacketType(2, 0, 0, 7, 0, 0)));
    EXPECT_TRUE(QV3PacketType(1, 0, 0, QV3PacketType::kAny, 0, 0).matches(QV3PacketType(1, 0, 0, 3, 0, 0)));
    EXPECT_TRUE(QV3PacketType(-1, 4, 0, 3, 0, 0).matches(QV3PacketType(2, 4, 0, 3, 0, 0)));

    QV3PacketType positioned(1, 0, 0, 7, 0, 1);
    positioned.extraId = 5;
    positioned.hasPosition = true;
    positioned.headerPosition = 100;
    positioned.headerLength = 16;
    std::unique_ptr<QV3PacketType> copy(positioned.clone());
    // A clone keeps the position and version but drops the extra id.
    EXPECT_EQ(copy->extraId, 0u);
    EXPECT_EQ(copy->headerPosition, 100);
    EXPECT_EQ(copy->versionMinor, 1);
}

TEST(QV3PacketType, PlaceholderStaysWhenTheBodyFails)
{
    auto stream = streamOf();
    QV3QV2Packet packet(QV3PacketType(7, 0, 0, 0, 0, 0));
    // The header is already in the stream when the body fails, and the length is then never
    // patched.
    EXPECT_EQ(QV3PacketWriter::writePacket(*stream, packet), PYRION_NOTREACHED);
    const Bytes expected = {0x07, 0x03, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(*stream), expected);
}

TEST(QV3Version, AcceptsOnlyTheKnownVersions)
{
    struct Case {
        QV3Version version;
        bool accepted;
        std::int32_t memberKind;
    };
    // The member kind does not follow acceptance: 3.0.26 with letter p is refused and still has
    // kind 2.
    const Case cases[] = {
        {{3, 0, 26, 'o'}, true, 2},  {{3, 0, 26, 'p'}, false, 2}, {{3, 0, 26, 'q'}, true, 2},
        {{3, 0, 26, 'u'}, true, 2},  {{3, 0, 26, 'v'}, false, 2}, {{3, 0, 27, 'q'}, false, 2},
        {{3, 4, 0, 'a'}, true, 5},   {{3, 4, 0, 'b'}, false, 0},  {{3, 4, 1, 'a'}, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.version.isAccepted(), c.accepted) << int(c.version.revision) << c.version.letter;
        EXPECT_EQ(c.version.memberKind(), c.memberKind);
        auto stream = streamOf();
        // Writing does not check the version, so refused ones can be written here to test the
        // reader.
        ASSERT_EQ(c.version.writeFileHeader(*stream), NV_SUCCESS);
        stream->seek(0, NVIOStreamInf::Start);
        QV3Version read;
        EXPECT_EQ(read.readFileHeader(*stream), c.accepted ? NV_SUCCESS : PYRION_BAD_VERSION);
    }
    auto stream = streamOf();
    QV3Version::qv4Version().writeFileHeader(*stream);
    EXPECT_EQ(bytesOf(*stream), (Bytes{0x70, 0x79, 0x72, 0x6E, 0x03, 0x04, 0x00, 0x61}));
    EXPECT_TRUE(QV3Version::alphaVersion() < QV3Version::qv4Version());

    QV3Version version;
    EXPECT_EQ(version.readFileHeader(*streamOf({0x70, 0x79, 0x72})), PYRION_READ_ERROR);
    EXPECT_EQ(version.readFileHeader(*streamOf({0x70, 0x79, 0x72, 0x6F, 3, 4, 0, 0x61})), PYRION_BAD_VERSION);
}
