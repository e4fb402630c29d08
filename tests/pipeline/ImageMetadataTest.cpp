/*
 * Sends image properties through tagged metadata records and back, and pins the encoding of single
 * records. The round-trip tests build a source reader, write its properties into a database, let a
 * second reader rebuild them and compare the two sides through one helper. The other tests put
 * single records in place, often with an odd type, count or value, and check the status or the
 * default that reading gives. Statuses are compared as plain numbers, 0 being success, so a
 * changed code shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using test::TestImageReader;

// Values are assigned from band 0 upwards until either the values or the bands run out. Surplus
// values are ignored, and bands without a value keep what the NVIPixel constructor gave them, so a
// call without values describes just a format.
NVIPixel pixelOf(NVIColorSpace cs, std::uint16_t bands, NVIDataType type, std::vector<double> values = {}) {
    NVIPixel pixel(cs, bands, type);
    for (std::uint16_t b = 0; b < values.size() && b < bands; ++b)
        pixel.getSample(b).setValueFromDouble(values[b]);
    return pixel;
}

// Reading through double lets pixels of different sample types be compared with one vector
// comparison, which also fails when the band counts differ.
std::vector<double> valuesOf(const NVIPixel& pixel) {
    std::vector<double> values;
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b)
        values.push_back(pixel.getSample(b).getValueAsDouble());
    return values;
}

// Collects the bits in use per band, which can be fewer than the data type holds: 12 in a 16-bit
// sample, for example.
std::vector<std::uint32_t> precisionsOf(const NVIPixel& pixel) {
    std::vector<std::uint32_t> bits;
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b)
        bits.push_back(pixel.getSample(b).getPrecision());
    return bits;
}

// Writes the source's properties into metadata, gives that metadata to a
// fresh reader that knows only its band count, and rebuilds the properties.
void expectRoundTrip(TestImageReader& source, const NVIPixel& start) {
    // An ASSERT that fails in here returns from this helper alone; the test that called it goes on
    // with its next statement.
    NVIMetadataDatabase written;
    ASSERT_EQ(NVIMetadataWriteHelper(written).writeImageProperties(source), 0u);
    // The start pixel has the right band count but, in most callers, another colour space or data
    // type than the source. Where they differ, equality further down can come only from the
    // records.
    TestImageReader rebuilt(source.getWidth(), source.getHeight(), start);
    ASSERT_EQ(rebuilt.setMetadata(written), 0u);
    NVIMetadataDatabase& own = *rebuilt.getMetadataDatabase();
    // The reader's own database is both the input and the place that is tidied up: the records
    // turned into properties must be gone from it afterwards, which the last loop checks tag by
    // tag.
    ASSERT_EQ(rebuilt.setPropertiesFromMetadata(own, start, true, true), 0u);

    const NVIPixel& props = rebuilt.getPixelProps();
    EXPECT_EQ(props.getColorSpace(), source.getPixelProps().getColorSpace());
    EXPECT_EQ(props.getDataType(), source.getPixelProps().getDataType());
    EXPECT_EQ(precisionsOf(props), precisionsOf(source.getPixelProps()));
    EXPECT_EQ(valuesOf(rebuilt.getMinDynamicRange()), valuesOf(source.getMinDynamicRange()));
    EXPECT_EQ(valuesOf(rebuilt.getMaxDynamicRange()), valuesOf(source.getMaxDynamicRange()));
    // Both sides must have a background or both must lack one. This is an ASSERT because the
    // rebuilt pointer is dereferenced next.
    ASSERT_EQ(rebuilt.getBackgroundPixel() != nullptr, source.getBackgroundPixel() != nullptr);
    if (source.getBackgroundPixel()) {
        EXPECT_EQ(valuesOf(*rebuilt.getBackgroundPixel()), valuesOf(*source.getBackgroundPixel()));
    }
    ASSERT_EQ(rebuilt.getPixelLookupTable() != nullptr, source.getPixelLookupTable() != nullptr);
    if (const NVIPixelLookupTable* table = source.getPixelLookupTable()) {
        const NVIPixelLookupTable* back = rebuilt.getPixelLookupTable();
        // Equal sizes have to be established before the memcmp below, which takes its length from
        // the source table and would otherwise read past a shorter rebuilt one.
        ASSERT_EQ(back->getTableSize(), table->getTableSize());
        EXPECT_EQ(back->getNumBands(), 3);
        // Three one-byte values per entry: a table of 256 entries compares 768 bytes.
        EXPECT_EQ(std::memcmp(back->getTable(), table->getTable(), 3u * table->getTableSize()), 0);
    }
    EXPECT_EQ(rebuilt.isGeoCoordImplicit(), source.isGeoCoordImplicit());
    // Placement equality allows small differences in origin and resolution, so this is not a
    // bit-for-bit comparison.
    EXPECT_TRUE(rebuilt.getGeoCoord() == source.getGeoCoord());
    // The rebuilt properties no longer sit in the reader's own metadata.
    for (std::int32_t tag : {113, 114, 116, 133, 130, 107, 108, 104, 103, 119, 120, 124, 126, 127, 137})
        EXPECT_FALSE(own.hasRecordByTag(tag)) << tag;
}

// The plain case: full precision and full range are expressed by leaving their records out, while
// a black background still has to be written even though its values are all zero.
TEST(ImageMetadataTest, RoundTripOfRgb8WithBackgroundAndPlacement) {
    TestImageReader source(640, 480, pixelOf(NVI_CS_RGB, 3, NVI_UINT8));
    const NVIPixel black = pixelOf(NVI_CS_RGB, 3, NVI_UINT8, {0, 0, 0});
    ASSERT_EQ(source.setBackgroundPixel(&black), 0u);
    NVIGeoCoord geo(500000.0, 4200000.0, 30.0, -30.0, 0.0, 0.0, "PROJCS[\"test\"]");
    ASSERT_EQ(source.setGeoCoord(geo), 0u);

    NVIMetadataDatabase written;
    ASSERT_EQ(NVIMetadataWriteHelper(written).writeImageProperties(source), 0u);
    const std::uint8_t* values = nullptr;
    std::uint32_t count = 0;
    // The three zeros come back as an 8-bit vector, the type of the bands, with one value per
    // band.
    ASSERT_EQ(NVIMetadataReadHelper(written).getUInt8VectorByName("IMAGE::NO_DATA_VALUE", values, count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(written.hasRecordByTag(130)); // full precision
    EXPECT_FALSE(written.hasRecordByTag(107)); // full dynamic range
    // The sign of the Y resolution is not stored: -30 is written as 30. Reading turns a positive
    // value negative again, so the round trip below still ends at -30.
    double yResolution = 0.0;
    ASSERT_EQ(NVIMetadataReadHelper(written).getFloat64ByTag(127, yResolution), 0u);
    EXPECT_EQ(yResolution, 30.0);

    expectRoundTrip(source, NVIPixel(NVI_CS_MULTISPECTRAL, 3, NVI_UINT8));
}

// Precision and range are narrower than the data type here, so both need records. The round trip
// starts from 8-bit multispectral, which means that grey, 16 bits, 12 used bits and the range must
// be recovered from metadata.
TEST(ImageMetadataTest, RoundTripOf12BitGray16) {
    TestImageReader source(100, 50, pixelOf(NVI_CS_GRAYSCALE, 1, NVI_UINT16));
    ASSERT_EQ(source.setPrecision(12), 0u);
    // 4095 is 2^12 - 1, the largest value that 12 bits hold, so the range agrees with the
    // precision set above.
    ASSERT_EQ(source.setDynamicRange(pixelOf(NVI_CS_GRAYSCALE, 1, NVI_UINT16, {0}),
                                     pixelOf(NVI_CS_GRAYSCALE, 1, NVI_UINT16, {4095})),
              0u);
    NVIMetadataDatabase written;
    NVIMetadataWriteHelper helper(written);
    ASSERT_EQ(helper.writeImageProperties(source), 0u);
    std::uint32_t word = 0;
    // The colour scheme and the data type are 32-bit words, 3 for greyscale and 2 for NVI_UINT16,
    // whereas the precision under 130 is read as a 16-bit value.
    ASSERT_EQ(helper.getUInt32ByTag(116, word), 0u);
    EXPECT_EQ(word, 3u);
    ASSERT_EQ(helper.getUInt32ByTag(133, word), 0u);
    EXPECT_EQ(word, 2u);
    std::uint16_t bits = 0;
    ASSERT_EQ(helper.getUInt16ByTag(130, bits), 0u);
    EXPECT_EQ(bits, 12u);
    // An implicit placement is a default rather than a property of the image, so no origin record
    // is written and the rebuilt reader must report it as implicit too.
    EXPECT_TRUE(source.isGeoCoordImplicit());
    EXPECT_FALSE(written.hasRecordByTag(124));

    expectRoundTrip(source, NVIPixel(NVI_CS_MULTISPECTRAL, 1, NVI_UINT8));
}

// Four different values, alpha included, make a lost or swapped band visible in the comparison of
// the backgrounds.
TEST(ImageMetadataTest, RoundTripOfRgbaWithBackground) {
    TestImageReader source(10, 10, pixelOf(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8));
    const NVIPixel background = pixelOf(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, {10, 20, 30, 0});
    ASSERT_EQ(source.setBackgroundPixel(&background), 0u);
    expectRoundTrip(source, NVIPixel(NVI_CS_MULTISPECTRAL, 4, NVI_UINT8));
}

TEST(ImageMetadataTest, RoundTripOfPaletteWithItsTable) {
    TestImageReader source(16, 16, pixelOf(NVI_CS_PALETTE, 1, NVI_UINT8));
    NVIPixelLookupTable table(pixelOf(NVI_CS_RGB, 3, NVI_UINT8), 256);
    // Red rises while green falls and blue stays at 7, so entry 10 is (10, 245, 7). A mix-up of
    // bands or of entries would change the bytes compared in the round trip.
    for (std::uint32_t entry = 0; entry < 256; ++entry)
        table.setEntry(entry, pixelOf(NVI_CS_RGB, 3, NVI_UINT8, {double(entry), double(255 - entry), 7}));
    ASSERT_EQ(source.setPixelLookupTable(&table), 0u);

    NVIMetadataDatabase written;
    ASSERT_EQ(NVIMetadataWriteHelper(written).writeImageProperties(source), 0u);
    const NVIMetadataRecord* record = nullptr;
    ASSERT_EQ(written.getRecordByTag(104, record), 0u);
    // The table is a two-dimensional record with the three bands as first dimension and the 256
    // entries as second, 3 * 256 = 768 values together.
    ASSERT_EQ(record->getNumDims(), 2u);
    EXPECT_EQ(record->getDims()[0], 3u);
    EXPECT_EQ(record->getDims()[1], 256u);
    EXPECT_EQ(record->getNumValues(), 768u);

    // A palette colour space has no colour-scheme word; the reader's own stays.
    expectRoundTrip(source, NVIPixel(NVI_CS_PALETTE, 1, NVI_UINT8));

    // A table with 16-bit bands is refused with 50003, although its 16 entries are far fewer than
    // the 256 accepted above.
    NVIPixelLookupTable wide(pixelOf(NVI_CS_RGB, 3, NVI_UINT16), 16);
    EXPECT_EQ(NVIMetadataWriteHelper(written).setPixelLookupTable(wide), 50003u);
}

// Checks how the stored words of tags 116 and 133 map to a colour space and a data type. The two
// are applied independently: in the second case the type changes to NVI_UINT16 while the unknown
// scheme leaves the space alone.
TEST(ImageMetadataTest, PixelPropsWords) {
    struct Case {
        std::uint32_t scheme;
        std::uint32_t dataType;
        NVIColorSpace expectedSpace;
        NVIDataType expectedType;
    } cases[] = {
        {13, 0, NVI_CS_RGB | NVI_CS_ALPHA, NVI_UINT8},
        {7, 2, NVI_CS_MULTISPECTRAL, NVI_UINT16}, // 7 is no word: the pixel's space stays
        {0x7FFF, 13, NVI_CS_MULTISPECTRAL, NVI_SINT16},
        {14, 16, NVI_CS_RGB | NVI_CS_PREMULTIPLIED, NVI_FLOAT64},
    };
    for (const Case& c : cases) {
        // A new database per case keeps a word of the previous case from being read again.
        NVIMetadataDatabase db;
        NVIMetadataWriteHelper helper(db);
        ASSERT_EQ(helper.setUInt32ByTag(116, c.scheme), 0u);
        ASSERT_EQ(helper.setUInt32ByTag(133, c.dataType), 0u);
        NVIPixel pixel(NVI_CS_MULTISPECTRAL, 4, NVI_SINT16);
        ASSERT_EQ(helper.getPixelProps(pixel), 0u);
        EXPECT_EQ(pixel.getColorSpace(), c.expectedSpace) << c.scheme;
        EXPECT_EQ(pixel.getDataType(), c.expectedType) << c.dataType;
        // The words never alter the band count. Four bands stay four even for the RGB
        // premultiplied scheme.
        EXPECT_EQ(pixel.getNumBands(), 4);
    }
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    // The same tag holding a double is reported as 50021 instead of being converted, even though
    // 0.0 is a whole number.
    ASSERT_EQ(helper.setFloat64ByTag(116, 0.0), 0u);
    NVIPixel pixel(NVI_CS_RGB, 3, NVI_UINT8);
    EXPECT_EQ(helper.getPixelProps(pixel), 50021u);
}

// The arguments are the width of the range, maximum - minimum + 1, and its midpoint. The maximum
// is therefore midpoint + (width - 1) / 2: 127.5 + 127.5 = 255 needs 8 bits, while 128 + 128 = 256
// needs 9. A maximum of 0 still counts as 1 bit.
TEST(ImageMetadataTest, PrecisionFromDynamicRange) {
    EXPECT_EQ(bitsForDynamicRange(256.0, 127.5), 8u);
    EXPECT_EQ(bitsForDynamicRange(257.0, 128.0), 9u);
    EXPECT_EQ(bitsForDynamicRange(4096.0, 2047.5), 12u);
    EXPECT_EQ(bitsForDynamicRange(1.0, 0.0), 1u);

    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setDynamicRange(pixelOf(NVI_CS_RGB, 3, NVI_UINT8, {0, 0, 0}),
                                     pixelOf(NVI_CS_RGB, 3, NVI_UINT8, {255, 255, 255})),
              0u);
    const NVIMetadataRecord* window = nullptr;
    ASSERT_EQ(db.getRecordByTag(107, window), 0u);
    // Three equal bands collapse into a single value that stands for them all. For 0 to 255 that
    // is a width of 256 under 107 and a midpoint of 127.5 under 108.
    EXPECT_TRUE(window->isScalar());
    double value = 0.0;
    ASSERT_EQ(helper.getFloat64ByTag(107, value), 0u);
    EXPECT_EQ(value, 256.0);
    ASSERT_EQ(helper.getFloat64ByTag(108, value), 0u);
    EXPECT_EQ(value, 127.5);
    // The same two records are read into 8-bit and 16-bit pixels. The 16-bit turn shows that the
    // precision really follows the range: it must be 8, not the 16 bits of the type.
    for (NVIDataType type : {NVI_UINT8, NVI_UINT16}) {
        NVIPixel pixel(NVI_CS_RGB, 3, type);
        ASSERT_EQ(helper.getPixelProps(pixel), 0u);
        EXPECT_EQ(precisionsOf(pixel), (std::vector<std::uint32_t>{8, 8, 8}));
        // The copies bring the band count and type that getDynamicRange fills; their values are
        // overwritten with the range.
        NVIPixel minimum(pixel);
        NVIPixel maximum(pixel);
        ASSERT_EQ(helper.getDynamicRange(minimum, maximum), 0u);
        EXPECT_EQ(valuesOf(minimum), (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(valuesOf(maximum), (std::vector<double>{255, 255, 255}));
    }

    // Per band when the bands differ; a count that is neither 1 nor the
    // band count is refused.
    ASSERT_EQ(helper.setDynamicRange(pixelOf(NVI_CS_RGB, 3, NVI_UINT16, {0, 0, 0}),
                                     pixelOf(NVI_CS_RGB, 3, NVI_UINT16, {255, 4095, 1})),
              0u);
    // The maxima 255, 4095 and 1 give widths 256, 4096 and 2, and so 8, 12 and 1 bits.
    NVIPixel pixel(NVI_CS_RGB, 3, NVI_UINT16);
    ASSERT_EQ(helper.getPixelProps(pixel), 0u);
    EXPECT_EQ(precisionsOf(pixel), (std::vector<std::uint32_t>{8, 12, 1}));
    // Three stored values fit neither one shared value nor four bands, hence 50029.
    NVIPixel four(NVI_CS_MULTISPECTRAL, 4, NVI_UINT16);
    EXPECT_EQ(helper.getPixelProps(four), 50029u);
    // Minimum and maximum pixels of different shape, three RGB bands against two multispectral
    // ones, are answered with status 3.
    NVIPixel other(NVI_CS_MULTISPECTRAL, 2, NVI_UINT16);
    EXPECT_EQ(helper.getDynamicRange(pixel, other), 3u);
}

// Background and no-data values are looked up by tag and matched against the type of the bands.
// The pixels passed in are reused from call to call, so later expectations build on what earlier
// calls left in them.
TEST(ImageMetadataTest, BackgroundAndNoDataRecords) {
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    // The vector takes the type of the bands, so 16-bit bands are read back with the 16-bit
    // getter.
    ASSERT_EQ(helper.setBackgroundPixel(pixelOf(NVI_CS_RGB, 3, NVI_UINT16, {1, 2, 3})), 0u);
    const std::uint16_t* values = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(helper.getUInt16VectorByName("IMAGE::DEFAULT_DATA_VALUE", values, count), 0u);
    EXPECT_EQ(std::vector<std::uint16_t>(values, values + count), (std::vector<std::uint16_t>{1, 2, 3}));

    NVIMetadataDatabase only103;
    NVIMetadataWriteHelper helper103(only103);
    const std::uint8_t two[] = {5, 6};
    ASSERT_EQ(helper103.setUInt8VectorByTag(103, two, 2), 0u);
    NVIPixel wide = pixelOf(NVI_CS_RGB, 3, NVI_UINT16, {9, 9, 9});
    // Record 103 can serve 8-bit bands. For 16-bit bands it counts as absent, and the call gives
    // 50503, the status IntegerAccess expects for a tag without a record.
    EXPECT_EQ(helper103.getBackgroundPixel(wide), 50503u);
    // Two values fill two of three bands; the third keeps its value.
    NVIPixel narrow = pixelOf(NVI_CS_RGB, 3, NVI_UINT8, {9, 9, 9});
    ASSERT_EQ(helper103.getBackgroundPixel(narrow), 0u);
    EXPECT_EQ(valuesOf(narrow), (std::vector<double>{5, 6, 9}));
    // A record of another type than the bands is not read past its end.
    const std::uint8_t three[] = {1, 2, 3};
    // Three 8-bit values occupy 3 bytes, while three 16-bit bands would take 6. The mismatch under
    // 119 is an error, 50021, and not a reason to fall back to 103.
    ASSERT_EQ(helper103.setUInt8VectorByTag(119, three, 3), 0u);
    EXPECT_EQ(helper103.getBackgroundPixel(wide), 50021u);
    // A single value fills just the first band: {5, 6, 9} from the call above becomes {4, 6, 9}.
    ASSERT_EQ(helper103.setUInt8ByTag(120, 4), 0u);
    ASSERT_EQ(helper103.getNoDataPixel(narrow), 0u);
    EXPECT_EQ(valuesOf(narrow), (std::vector<double>{4, 6, 9}));
    // Storing text under 120 takes the place of the number, and the read now fails on the type
    // instead of finding the old value.
    ASSERT_EQ(helper103.setStringByTag(120, "x"), 0u);
    EXPECT_EQ(helper103.getNoDataPixel(narrow), 50021u);
}

TEST(ImageMetadataTest, GeoCoordRecords) {
    struct Case {
        double stored;
        // Y resolutions come out negative whatever the stored sign, and a stored 0 is replaced by
        // -1.
        double read;
    } yCases[] = {{0.5, -0.5}, {-0.5, -0.5}, {0.0, -1.0}};
    for (const Case& c : yCases) {
        NVIMetadataDatabase db;
        NVIMetadataWriteHelper helper(db);
        const double origin[] = {1.0, 2.0};
        ASSERT_EQ(helper.setFloat64VectorByTag(124, origin, 2), 0u);
        // A zero X resolution is likewise replaced, by 1, so that reading does not yield pixels
        // without width.
        ASSERT_EQ(helper.setFloat64ByTag(126, 0.0), 0u);
        ASSERT_EQ(helper.setFloat64ByTag(127, c.stored), 0u);
        ASSERT_EQ(helper.setFloat64ByTag(129, 0.25), 0u); // without 135: no rotation
        NVIGeoCoord geo;
        bool found = false;
        ASSERT_EQ(geo.readMetadata(db, found), 0u);
        EXPECT_TRUE(found);
        EXPECT_EQ(geo.getYRes(), c.read);
        EXPECT_EQ(geo.getXRes(), 1.0);
        EXPECT_EQ(geo.getXRot(), 0.0);
    }
    NVIMetadataDatabase db;
    NVIGeoCoord geo;
    // Starting from true proves that the call clears the flag itself. Metadata without a placement
    // is a success with found set to false.
    bool found = true;
    ASSERT_EQ(geo.readMetadata(db, found), 0u);
    EXPECT_FALSE(found);
    // The origin is exactly a pair; a third value gives 50028.
    const double three[] = {1.0, 2.0, 3.0};
    ASSERT_EQ(NVIMetadataWriteHelper(db).setFloat64VectorByTag(124, three, 3), 0u);
    EXPECT_EQ(geo.readMetadata(db, found), 50028u);

    // A placement without rotation or coordinate system leaves none of an
    // earlier one behind.
    NVIMetadataDatabase out;
    // The first write creates the rotation and coordinate-system records that the second write,
    // into the same database, has to remove.
    ASSERT_EQ(NVIGeoCoord(0, 0, 1, -1, 0.5, 0.25, "GEOGCS[\"x\"]").writeMetadata(out), 0u);
    EXPECT_TRUE(out.hasRecordByTag(129) && out.hasRecordByTag(135) && out.hasRecordByTag(137));
    ASSERT_EQ(NVIGeoCoord(0, 0, 1, -1, 0, 0).writeMetadata(out), 0u);
    EXPECT_FALSE(out.hasRecordByTag(129) || out.hasRecordByTag(135) || out.hasRecordByTag(137));
}

// Integer getters widen integer types but do not accept a double. The steps share one database,
// and the expected statuses depend on their order.
TEST(ImageMetadataTest, IntegerAccess) {
    NVIMetadataDatabase db;
    NVIMetadataWriteHelper helper(db);
    ASSERT_EQ(helper.setDimensions(640, 480), 0u);
    std::int32_t value = 0;
    ASSERT_EQ(helper.getIntByTag(113, value), 0u);
    EXPECT_EQ(value, 640);
    // A negative 16-bit value must keep its sign when it is widened to 32 bits.
    ASSERT_EQ(helper.setSInt16ByName("IMAGE::Z_RESOLUTION", -3), 0u);
    ASSERT_EQ(helper.getIntByName("IMAGE::Z_RESOLUTION", value), 0u);
    EXPECT_EQ(value, -3);
    // Changes the type of the width record. From here on 640.0 is refused with 50021 despite being
    // whole, while the height under 114 stays readable.
    ASSERT_EQ(helper.setFloat64ByTag(113, 640.0), 0u);
    EXPECT_EQ(helper.getIntByTag(113, value), 50021u);
    EXPECT_EQ(helper.getIntByTag(114, value), 0u);
    // Tag 115 was never written: 50503 means no record, as distinct from 50021 for a record of the
    // wrong type.
    EXPECT_EQ(helper.getIntByTag(115, value), 50503u);
    std::uint32_t width = 0, height = 0;
    EXPECT_EQ(helper.getDimensions(width, height), 50021u);
    // Width and height go, the width even though it now has an unexpected type. Of the three
    // records the Z resolution remains.
    EXPECT_EQ(helper.removeImageProperties(), 0u);
    EXPECT_EQ(db.getRecordCount(), 1u);
}

} // namespace
} // namespace Norvane
