/*
 * Checks the description of an image and the two records that carry it, the header packet and the
 * geographic record, against sizes, codes and bytes worked out by hand. description fills a
 * QV3ImageInfo whose band table exists once computeBandLayout has run, so the tests that look at
 * bands or write packets call it first. Packets pass through memory streams: writeHeader gives the
 * bytes of a packet, readHeader parses them into a new one, and headerBody builds bodies field by
 * field, including ones that must be refused. Round trips compare both the parsed values and the
 * bytes written again.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3ImageInfo.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

QV3ImageInfo description(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t s)
{
    // Sets the fields without working out the bands, so that a test can change some of them before
    // it calls computeBandLayout.
    QV3ImageInfo info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = s;
    info.planeCount = 3;
    info.bitPlanes = 32;
    info.sampleType = 5;
    info.valueMaximum = 255;
    info.sourceColorCode = 10;
    info.storedColorCode = 8;
    info.colorTransform = 10;
    info.filterByte = 4;
    return info;
}

// The body of a header packet: flags, then the fixed fields as given.
Bytes headerBody(std::uint64_t flags, std::uint32_t width, std::uint32_t height, std::uint8_t bitPlanes,
                 std::uint16_t s, std::uint8_t sampleByte)
{
    // The body is 40 bytes long: 8 of flags and 32 of fixed fields. Nothing is checked here, so
    // that a test can pass values a reader has to refuse. Optional parts announced by the flags
    // are not added; the test appends them.
    auto stream = streamOf();
    writeUInt64BE(*stream, flags);
    writeBigEndian32(*stream, width);
    writeBigEndian32(*stream, height);
    writeByte(*stream, 1);
    writeBigEndian16(*stream, 1);
    writeByte(*stream, bitPlanes);
    writeBigEndian16(*stream, s);
    writeByte(*stream, sampleByte);
    writeBigEndian32(*stream, 0);
    writeBigEndian32(*stream, 255);
    const std::uint8_t tail[] = {1, 1, 1, 0, 0, 0, 0, 0, 4};
    stream->write(tail, sizeof tail);
    return bytesOf(*stream);
}

NVStatus readHeader(const Bytes& body, std::uint8_t minor, std::unique_ptr<QV3HeaderPacket>& packet)
{
    // The packet is replaced before reading, so after a failure the caller holds a new, partly
    // read packet and not the previous one. The body size is passed as the limit for the read.
    packet = std::make_unique<QV3HeaderPacket>(QV3PacketType(1, 0, 0, 1, 0, minor));
    auto stream = streamOf(body);
    return packet->read(*stream, body.size());
}

Bytes writeHeader(QV3HeaderPacket& packet)
{
    auto stream = streamOf();
    EXPECT_EQ(packet.write(*stream), NV_SUCCESS);
    return bytesOf(*stream);
}

} // namespace

TEST(QV3ImageInfo, BandTableOfEvenAndOddSizes)
{
    QV3ImageInfo info = description(100, 60, 2, 32);
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    // One low band and four more per level: 1 + 4 x 2 = 9. Bands 0 to 4 are a quarter of the
    // image's width and height, and bands 5 to 8 are half.
    ASSERT_EQ(info.bandCount, 9);
    for (int k = 0; k <= 4; ++k) {
        EXPECT_EQ(info.band(k).width, 25);
        EXPECT_EQ(info.band(k).height, 15);
        EXPECT_EQ(info.band(k).subblockRows * info.band(k).subblockColumns, 1u);
    }
    for (int k = 5; k <= 8; ++k) {
        EXPECT_EQ(info.band(k).width, 50);
        EXPECT_EQ(info.band(k).height, 30);
        EXPECT_EQ(info.band(k).subblockRows, 1u);
        EXPECT_EQ(info.band(k).subblockColumns, 2u);
    }
    std::int32_t w = 0;
    std::int32_t h = 0;
    info.subblockSize(5, 1, w, h);
    // With subblocks of 32, a band 50 wide has two columns, and the second takes the remaining 50
    // - 32 = 18.
    EXPECT_EQ(w, 18);
    EXPECT_EQ(h, 30);
    // Five bands of one subblock and four of two: 5 + 8 = 13.
    EXPECT_EQ(info.subblockTotal, 13u);
    EXPECT_EQ(info.region.x1, 99);
    EXPECT_EQ(info.region.y1, 59);

    QV3ImageInfo odd = description(101, 61, 1, 32);
    ASSERT_EQ(odd.computeBandLayout(), NV_SUCCESS);
    // Odd sizes are split with the larger half on the low side: 101 into 51 and 50, 61 into 31 and
    // 30. Band 1 has the size of the low band.
    const std::int32_t sizes[5][2] = {{51, 31}, {51, 31}, {50, 31}, {51, 30}, {50, 30}};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(odd.band(k).width, sizes[k][0]) << k;
        EXPECT_EQ(odd.band(k).height, sizes[k][1]) << k;
    }

    QV3ImageInfo flat = description(10, 7, 0, 4);
    ASSERT_EQ(flat.computeBandLayout(), NV_SUCCESS);
    EXPECT_EQ(flat.bandCount, 1);
    EXPECT_EQ(flat.band(0).width, 10);
    // Without levels the single band is the image itself: 10 x 7 in subblocks of 4 makes 3 columns
    // and 2 rows.
    EXPECT_EQ(flat.subblockTotal, 6u);

    QV3ImageInfo deep = description(100, 60, 63, 32);
    EXPECT_EQ(deep.computeBandLayout(), PYRION_BAD_LEVEL_COUNT);
}

TEST(QV3ImageInfo, SmallValueMaps)
{
    struct Range {
        std::int32_t minimum;
        std::int32_t maximum;
        std::uint8_t bits;
    };
    // The bits follow the size of the values and not the width of the range: 5..5 needs 3 bits
    // although it holds one value. A negative minimum adds a sign bit, so -1..255 needs 8 + 1 = 9.
    for (const Range& r : {Range{0, 255, 8}, Range{-1, 255, 9}, Range{0, 0, 0}, Range{-32768, 32767, 16},
                           Range{5, 5, 3}, Range{INT32_MIN, INT32_MAX, 32}}) {
        QV3ImageInfo info;
        info.valueMinimum = r.minimum;
        info.valueMaximum = r.maximum;
        EXPECT_EQ(info.valueRangeBits(), r.bits) << r.minimum << " " << r.maximum;
    }
    // The two directions are not simple inverses: colour space 0x10303 gives code 72, while code 4
    // also leads to 0x10303.
    EXPECT_EQ(qv3ColorCodeFromColorSpace(0x10303), 72u);
    EXPECT_EQ(qv3ColorSpaceFromColorCode(4), 0x10303u);
    EXPECT_EQ(qv3ColorBandCount(140), 5u);
    EXPECT_EQ(qv3ColorBase(74), 10u);
    EXPECT_EQ(qv3ColorSpaceFromColorCode(2), 0u);
    EXPECT_EQ(qv3SampleTypeFromPrecision(16), 7u);
    EXPECT_EQ(qv3SampleTypeBytes(3), 3u);
    EXPECT_EQ(qv3SampleTypeFromDataType(7), 13u);
    EXPECT_EQ(qv3DataTypeFromSampleType(14), 0u);
    // The smaller side decides, and it is halved until it is no larger than 4: a side of 4 needs
    // no level, 5 needs one, and 4096 needs ten, since 4096 / 2^10 = 4.
    EXPECT_EQ(defaultLevelCount(4, 100), 0);
    EXPECT_EQ(defaultLevelCount(5, 100), 1);
    EXPECT_EQ(defaultLevelCount(4096, 4096), 10);
    EXPECT_TRUE(rangeFitsIn32Bits(1.0, 0.0, 1e6, false));
    EXPECT_FALSE(rangeFitsIn32Bits(1.0, 0.0, 1e9, false));
    EXPECT_FALSE(rangeFitsIn32Bits(NAN, 0.0, 1.0, false));
}

TEST(QV3ImageInfo, LevelRectangles)
{
    QV3ImageInfo info = description(101, 61, 3, 32);
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    QV3Rect r;
    ASSERT_EQ(info.getLevelRect(1, false, false, r), NV_SUCCESS);
    // Level 1 halves the size and rounds up, 101 to 51 and 61 to 31, and the rectangle ends on the
    // last index. Level -1 doubles the size instead: 202 x 122.
    EXPECT_EQ(r.x1, 50);
    EXPECT_EQ(r.y1, 30);
    ASSERT_EQ(info.getLevelRect(-1, false, false, r), NV_SUCCESS);
    EXPECT_EQ(r.x1, 201);
    EXPECT_EQ(r.y1, 121);
    ASSERT_EQ(info.mapRectToLevel(2, QV3Rect{5, 6, 20, 9}, false, r), NV_SUCCESS);
    EXPECT_EQ(r.x0, 1);
    EXPECT_EQ(r.y0, 1);
    // Level 2 divides by 4. The 16 columns 5..20 become the 4 columns 1..4, so the end is not
    // simply 20 / 4 = 5; the 4 rows 6..9 become the single row 1.
    EXPECT_EQ(r.x1, 4);
    EXPECT_EQ(r.y1, 1);
    QV3ImageInfo huge = description(0x7FFFFFFF, 61, 3, 32);
    ASSERT_EQ(huge.computeBandLayout(), NV_SUCCESS);
    // Four times a width of 0x7FFFFFFF does not fit in 32 bits, which has to be reported instead
    // of wrapping.
    EXPECT_EQ(huge.getLevelRect(-2, false, false, r), PYRION_INTEGER_OVERFLOW);
}

TEST(QV3HeaderPacket, BodiesRoundTripByteForByte)
{
    QV3ImageInfo plain = description(640, 480, 4, 64);
    QV3ImageInfo region = description(300, 200, 2, 32);
    region.region = {10, 20, 110, 150};
    region.regionLevel = 1;
    region.regionSet = true;
    region.distortionStored = true;
    region.keyNumbersStored = true;
    region.keyNumberWidth = 2;
    QV3ImageInfo floating = description(64, 64, 1, 32);
    floating.sampleType = 13;
    floating.planeCount = 2;
    floating.keyNumbersStored = true;
    floating.keyNumberWidth = 4;
    QV3PlaneRange ranges[2];
    ranges[0].scale = 0.5f;
    ranges[0].offset = -3.0f;
    ranges[1].scale = 2.0f;
    ranges[1].offset = 7.25f;
    // No count is passed with the ranges, so planeCount must already match the array of two.
    ASSERT_EQ(floating.setPlaneRanges(ranges, false), NV_SUCCESS);
    QV3ImageInfo oneByteKeys = description(33, 17, 1, 16);
    oneByteKeys.keyNumbersStored = true;
    oneByteKeys.keyNumberWidth = 1;

    for (QV3ImageInfo* info : {&plain, &region, &floating, &oneByteKeys}) {
        ASSERT_EQ(info->computeBandLayout(), NV_SUCCESS);
        const QV3PacketType type = QV3HeaderPacket::makeType(1, *info);
        // The description with plane ranges is the one that needs minor version 1; the other three
        // are written as version 0.
        EXPECT_EQ(type.versionMinor, info == &floating ? 1 : 0);
        QV3HeaderPacket packet(type);
        packet.setImageInfo(info, false);
        const Bytes first = writeHeader(packet);

        std::unique_ptr<QV3HeaderPacket> read;
        ASSERT_EQ(readHeader(first, type.versionMinor, read), NV_SUCCESS);
        QV3ImageInfo expected(*info);
        // The packet read back carries image number 1, which the source description was not given,
        // so the expected copy is adjusted before the comparison.
        expected.imageNumber = 1;
        EXPECT_TRUE(*read->getImageInfo() == expected);
        // Writing the parsed packet again also catches a field that the comparison of the
        // descriptions might leave out.
        EXPECT_EQ(writeHeader(*read), first);
    }
    EXPECT_EQ(floating.getPlaneRanges()[1].offset, 7.25f);
}

TEST(QV3HeaderPacket, VersionZeroStoresThePrecision)
{
    std::unique_ptr<QV3HeaderPacket> packet;
    // In minor version 0 the sample byte is a precision in bits, so 16 becomes sample type 7, and
    // writing must turn it back into 16. In minor version 1 the byte is the type itself, so 7 is
    // taken as it stands.
    const Bytes body = headerBody(0x2, 20, 10, 32, 8, 16);
    ASSERT_EQ(readHeader(body, 0, packet), NV_SUCCESS);
    EXPECT_EQ(packet->getImageInfo()->sampleType, 7u);
    EXPECT_FALSE(packet->getImageInfo()->regionSet);
    EXPECT_EQ(writeHeader(*packet), body);
    ASSERT_EQ(readHeader(headerBody(0x2, 20, 10, 32, 8, 7), 1, packet), NV_SUCCESS);
    EXPECT_EQ(packet->getImageInfo()->sampleType, 7u);
}

TEST(QV3HeaderPacket, RefusesBadFields)
{
    struct Case {
        Bytes body;
        NVStatus status;
    };
    // Starting from a valid body, the cases change one thing at a time: the bit plane count, a
    // subblock size of 0, flag bits that give a version error, and sizes that are 0 or too large
    // for a signed 32-bit integer. The last has valid single fields, but subblocks of size 1 make
    // about 2^30 x 2^30 of them in a band.
    const Case cases[] = {
        {headerBody(0x2, 20, 10, 31, 8, 5), PYRION_CORRUPT_FILE},
        {headerBody(0x2, 20, 10, 32, 0, 5), PYRION_CORRUPT_FILE},
        {headerBody(0x42, 20, 10, 32, 8, 5), PYRION_BAD_VERSION},
        {headerBody(0x20002, 20, 10, 32, 8, 5), PYRION_BAD_VERSION},
        {headerBody(0x2, 0, 10, 32, 8, 5), PYRION_CORRUPT_FILE},
        {headerBody(0x2, 0x80000000u, 10, 32, 8, 5), PYRION_CORRUPT_FILE},
        {headerBody(0x2, 20, 0xFFFFFFFFu, 32, 8, 5), PYRION_CORRUPT_FILE},
        {[] {
             Bytes b = headerBody(0x2, 20, 10, 32, 8, 5);
             // Leaves 39 of the 40 bytes, so the last fixed field is missing.
             b.pop_back();
             return b;
         }(),
         PYRION_READ_ERROR},
        // Plane ranges announced, then a NaN scale.
        {[] {
             Bytes b = headerBody(0x40002, 20, 10, 32, 8, 13);
             // 0x7FC00000 is a NaN in float32; the four zero bytes after it are the float 0.
             append(b, {0x7F, 0xC0, 0, 0, 0, 0, 0, 0});
             return b;
         }(),
         PYRION_CORRUPT_FILE},
        // A band of more subblocks than 32-bit numbers address.
        {headerBody(0x2, 0x7FFFFFFF, 0x7FFFFFFF, 32, 1, 5), PYRION_CORRUPT_FILE},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QV3HeaderPacket> packet;
        EXPECT_EQ(readHeader(c.body, 1, packet), c.status);
    }
    // A region or plane ranges announced by the flags but lying past the
    // declared body, in the bytes of the next packet, are not taken.
    for (const std::uint64_t flags : {0x8002ull, 0x40002ull}) {
        const Bytes body = headerBody(flags, 20, 10, 32, 8, 13);
        Bytes file = body;
        // Bytes of 0x01 make small positive integers and tiny finite floats, so the second read
        // below is not refused for the values themselves.
        append(file, Bytes(40, 0x01));
        auto stream = streamOf(file);
        QV3HeaderPacket packet(QV3PacketType(1, 0, 0, 1, 0, 1));
        EXPECT_EQ(packet.read(*stream, body.size()), PYRION_READ_ERROR) << std::hex << flags;
        // The same body running to the end of the stream reads them.
        stream->seek(0, NVIOStreamInf::Start);
        // The largest 64-bit length sets no limit short of the end of the stream. The stream was
        // rewound first because the failed read had moved it.
        EXPECT_EQ(packet.read(*stream, ~0ull), NV_SUCCESS) << std::hex << flags;
    }
}

TEST(QV3HeaderPacket, TheOptionFlagStopsTheWrite)
{
    QV3ImageInfo info = description(20, 10, 1, 8);
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    QV3HeaderPacket packet(QV3HeaderPacket::makeType(0, info));
    packet.setImageInfo(&info, false);
    packet.setFlag17(true);
    auto stream = streamOf();
    EXPECT_EQ(packet.write(*stream), PYRION_NOTREACHED);
    // The write fails after the flags and the fixed fields, so those 40 bytes are already in the
    // stream; a caller cannot take a failed write for an untouched stream.
    EXPECT_EQ(stream->getSize(), 8u + 32u);
}

TEST(QV3GeoInfo, RecordsRoundTripAndRefuseWhatTheyCannotHold)
{
    QV3GeoInfo geo;
    geo.hasGeo = 1;
    // The coordinates and steps are sums of powers of two, which a double holds exactly, so the
    // tests can compare them for equality. x1 and y1 are 99 and 49 steps from the origin, the last
    // pixel of a 100 x 50 image.
    geo.x0 = 500000.5;
    geo.y0 = 4200000.25;
    geo.xRes = 0.5;
    geo.yRes = -0.5;
    geo.x1 = geo.x0 + 99 * 0.5;
    geo.y1 = geo.y0 - 49 * 0.5;
    geo.hasExtraValue = 1;
    geo.extraValue = -17;
    NVIPixel noData(NVI_CS_RGB, 3, NVI_UINT16);
    noData.setBandValues<std::uint16_t>(std::array<std::uint16_t, 3>{1, 65535, 300}.data());
    NVIPixel background(NVI_CS_RGB, 3, NVI_UINT16);
    background.setAllBandValues<std::uint16_t>(7);
    ASSERT_EQ(geo.setNoDataPixel(&noData), NV_SUCCESS);
    ASSERT_EQ(geo.setBackgroundPixel(&background), NV_SUCCESS);

    auto stream = streamOf();
    ASSERT_EQ(geo.write(*stream), NV_SUCCESS);
    const Bytes first = bytesOf(*stream);
    // Writing leaves the position at the end, so the stream has to be rewound before the record
    // can be read back.
    stream->seek(0, NVIOStreamInf::Start);
    QV3GeoInfo read;
    ASSERT_EQ(read.read(*stream, 10), NV_SUCCESS);
    ASSERT_NE(read.getNoDataPixel(), nullptr);
    EXPECT_TRUE(*read.getNoDataPixel() == noData);
    EXPECT_TRUE(*read.getBackgroundPixel() == background);
    EXPECT_EQ(read.extraValue, -17);
    auto again = streamOf();
    ASSERT_EQ(read.write(*again), NV_SUCCESS);
    // Equal bytes after reading and writing again show that both pixels, the coordinates and the
    // extra value survive the trip.
    EXPECT_EQ(bytesOf(*again), first);

    NVIGeoCoord coord;
    read.toGeoCoord(100, 50, coord);
    EXPECT_EQ(coord.getXRot(), 0.0);
    EXPECT_EQ(coord.getYRot(), 0.0);
    EXPECT_EQ(coord.getX(), geo.x0);

    // A pixel of 32-bit samples cannot be stored, and is refused on reading
    // rather than skipped with the rest of the record misread.
    QV3GeoInfo floating;
    NVIPixel floatPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32);
    // Setting a float pixel succeeds; the refusal comes when the record is written.
    ASSERT_EQ(floating.setNoDataPixel(&floatPixel), NV_SUCCESS);
    EXPECT_EQ(floating.write(*streamOf()), PYRION_WRITE_ERROR);
    // The temporary streams live until the end of the full expression, so they last through the
    // read. The third record breaks off after two bytes and gives a read error, unlike the format
    // errors of the first two.
    EXPECT_EQ(QV3GeoInfo().read(*streamOf({0x04, 0x00, 0x01, 0x0D, 0, 0, 0, 0}), 1), PYRION_FORMAT_ERROR);
    EXPECT_EQ(QV3GeoInfo().read(*streamOf({0x10}), 1), PYRION_FORMAT_ERROR);
    EXPECT_EQ(QV3GeoInfo().read(*streamOf({0x01, 0x00}), 1), PYRION_READ_ERROR);
}
