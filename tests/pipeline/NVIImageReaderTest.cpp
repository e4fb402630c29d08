/*
 * Exercises the services a reader inherits, using a test reader with predictable samples and
 * failures that can be planted. It covers defaults, sizes and clipping, delivery of selected
 * bands, the notes attached to failing reads, property setters, start-up from another image and
 * world files. A strip read runs from readBegin through readStrip to readEnd, and readEnd still
 * follows when a strip has failed. The last test stacks the property mixins over a filter and over
 * a bare image to show which values are held and which are forwarded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../foundation/TestTempFolder.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "foundation/StatusData.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using test::TestImageReader;

// A pixel format with no particular values, matching the readers built in most tests here.
NVIPixel rgb8() { return NVIPixel(NVI_CS_RGB, 3, NVI_UINT8); }

TEST(NVIImageReaderTest, FreshReaderDefaults) {
    // Overrides just what a concrete reader has to supply, so the values checked below are those
    // of the base class and not of a richer test reader.
    class Bare : public NVIImageReader {
    public:
        Bare() : NVIImageReader(false) {}
        const char* getSourceName() const override { return "bare"; }
        NVStatus decodeBegin(const NVIPixel&, const NVIScene&) override { return 0; }
        NVStatus decodeStrip(NVISceneBuffer&, const NVIScene&) override { return 0; }
        NVStatus decodeEnd() override { return 0; }
    };
    auto* reader = new Bare;
    EXPECT_EQ(reader->getStripHeight(), 16u);
    EXPECT_TRUE(reader->isSelective());
    EXPECT_EQ(reader->getMinMagnification(), 1.0);
    EXPECT_EQ(reader->getMaxMagnification(), 1.0);
    EXPECT_EQ(reader->getWidth(), 0u);
    EXPECT_EQ(reader->getHeight(), 0u);
    EXPECT_EQ(reader->getBackgroundPixel(), nullptr);
    EXPECT_EQ(reader->getNoDataPixel(), nullptr);
    EXPECT_EQ(reader->getPixelLookupTable(), nullptr);
    EXPECT_EQ(reader->getMetadataDatabase(), nullptr);
    EXPECT_FALSE(reader->hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION));
    EXPECT_EQ(reader->getPreviousStage(), nullptr);
    // The metadata database does not exist until init has run, even without an earlier stage to
    // copy from. Code that needs getMetadata must therefore call init first.
    ASSERT_EQ(reader->init(nullptr), 0u);
    ASSERT_NE(reader->getMetadataDatabase(), nullptr);
    EXPECT_EQ(reader->getMetadata().getRecordCount(), 0u);
    // The reader was created with new and is given up through release, which returns 0 here
    // because nobody else holds it.
    EXPECT_EQ(reader->release(), 0);
}

TEST(NVIImageReaderTest, SizesAndModifications) {
    TestImageReader reader(1001, 1001, rgb8());
    reader.setMagnificationRange(0.125, 1.0);
    std::uint32_t w = 0, h = 0;
    // Sizes are rounded, not cut off: 1001 * 0.5 = 500.5 becomes 501.
    ASSERT_EQ(reader.getDimsAtMag(0.5, w, h), 0u);
    EXPECT_EQ(w, 501u);
    EXPECT_EQ(h, 501u);
    // Both sides of the range 0.125 to 1 are refused, with the same status.
    EXPECT_EQ(reader.getDimsAtMag(2.0, w, h), 50015u);
    EXPECT_EQ(reader.getDimsAtMag(0.0625, w, h), 50015u);

    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 1001, 1001, 1.0)), 0u);
    // 0x10 marks a magnification other than 1, and 0x4 a scene smaller than the whole image at
    // that magnification. 501 by 501 is the whole image at 0.5, so just 0x10 is set; 100 by 100
    // sets both, 0x14.
    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 501, 501, 0.5)), 0x10u);
    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 100, 100, 0.5)), 0x14u);
    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 100, 1001, 1.0)), 0x4u);
    // Outside the range nothing can be said about the size.
    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 1, 1, 4.0)), 0u);

    NVIScene clipped;
    // Columns -10 to 19 lose the ten before the image, leaving 20 from 0. Rows 990 to 1019 end at
    // the last row, 1000, leaving 11.
    EXPECT_TRUE(reader.getSourceScene(NVIScene(-10, 990, 30, 30, 1.0), clipped));
    EXPECT_EQ(clipped, NVIScene(0, 990, 20, 11, 1.0));
    // A scene that starts at column 2000 has no overlap with 1001 columns, which the result false
    // reports.
    EXPECT_FALSE(reader.getSourceScene(NVIScene(2000, 0, 30, 30, 1.0), clipped));
}

TEST(NVIImageReaderTest, BandSelectionOnTheReadersBehalf) {
    TestImageReader reader(12, 40, rgb8());
    // Indices refer to the reader's bands, so the requested pixel has one band taken from band 2
    // of the source.
    const std::uint16_t blueOnly[] = {2};
    const NVIPixel blue(reader.getPixelProps(), blueOnly, 1);
    ASSERT_TRUE(reader.isBandSelection(blue));
    std::unique_ptr<NVISceneBuffer> buffer;
    // The scene starts away from the corner at (1, 3), which is why the expected samples are
    // offset by one column and three rows.
    ASSERT_EQ(test::readScene(reader, NVIScene(1, 3, 10, 33, 1.0), buffer, &blue), 0u);
    ASSERT_EQ(buffer->getNumBands(), 1);
    // Checks rows 0, 8, 16, 24 and 32, the last being the final row of the scene.
    for (std::uint32_t r = 0; r < 33; r += 8)
        for (std::uint32_t c = 0; c < 10; ++c)
            ASSERT_EQ(test::sampleAt(*buffer, c, r, 0), test::defaultSample(2, c + 1, r + 3)) << c << "," << r;

    // Reordered bands come back in the requested order.
    const std::uint16_t reversed[] = {2, 1, 0};
    const NVIPixel bgr(reader.getPixelProps(), reversed, 3);
    ASSERT_EQ(test::readScene(reader, NVIScene(0, 0, 4, 4, 1.0), buffer, &bgr), 0u);
    EXPECT_EQ(test::sampleAt(*buffer, 3, 2, 0), test::defaultSample(2, 3, 2));
    EXPECT_EQ(test::sampleAt(*buffer, 3, 2, 2), test::defaultSample(0, 3, 2));

    // A selection of a band the reader lacks fails before any decoding.
    const NVISample missing[] = {NVISample(5, NVI_COLOR_GRAY, NVI_UINT8)};
    const NVIPixel bad(missing, 1, NVI_CS_GRAYSCALE);
    std::vector<std::string> log;
    // The log is attached after the successful reads, so an empty log means that the refused
    // request never reached the decoder.
    reader.setCallLog(&log);
    EXPECT_EQ(test::readScene(reader, NVIScene(0, 0, 4, 4, 1.0), buffer, &bad), 50018u);
    EXPECT_TRUE(log.empty());
}

TEST(NVIImageReaderTest, FailingReadsNameTheSource) {
    TestImageReader reader(8, 40, rgb8());
    reader.setSourceName("/data/in/scan 7.tif");
    // The failure is planted in the second strip, so that the first one can show that the read was
    // working before it.
    reader.failStrip(1, 50006);
    const NVIScene scene(0, 0, 8, 40, 1.0);
    ASSERT_EQ(reader.readBegin(rgb8(), scene), 0u);
    NVISceneBuffer buffer(rgb8(), 8, 16);
    ASSERT_EQ(reader.readStrip(buffer, reader.getStripScene(0)), 0u);
    const NVStatus status = reader.readStrip(buffer, reader.getStripScene(1));
    ASSERT_EQ(status, 50006u);
    const std::string message = getStatusMessage(status);
    const std::string tail = " (/data/in/scan 7.tif)";
    // Guards the subtraction below: sizes are unsigned, and a message shorter than the tail would
    // wrap to a huge offset.
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    // A failed strip does not close the read. readEnd is still due and succeeds, and the same
    // reader can then be used for another begin.
    EXPECT_EQ(reader.readEnd(), 0u);

    // The failed check of a begin carries the note too.
    const NVStatus begin = reader.readBegin(rgb8(), NVIScene(0, 0, 9, 40, 1.0));
    ASSERT_EQ(begin, 50014u);
    EXPECT_NE(std::string(getStatusMessage(begin)).find(tail), std::string::npos);
}

// A decoder's own reason, left as "<source>: <reason>" for the status it
// fails with, stays; any other note (another file's, another status's)
// gives way to the source's name.
TEST(NVIImageReaderTest, FailingReadsKeepTheDecodersReason) {
    const std::string name = "/data/in/scan 7.tif";
    struct Case {
        NVStatus noteStatus;
        std::string note;
        std::string shown;
    };
    // A note is kept when two things hold: its status is the one the read fails with, and it
    // starts with this source's name followed by a reason. The second case breaks the name, the
    // third the status, and the fourth has no reason, so the name is shown once and not twice.
    const Case cases[] = {
        {50006, name + ": the strip's bytes are short", name + ": the strip's bytes are short"},
        {50006, "/data/in/other.tif: the strip's bytes are short", name},
        {50005, name + ": the strip's bytes are short", name},
        {50006, name, name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        TestImageReader reader(8, 16, rgb8());
        reader.setSourceName(name.c_str());
        reader.failStrip(0, 50006);
        ASSERT_EQ(reader.readBegin(rgb8(), NVIScene(0, 0, 8, 16, 1.0)), 0u);
        NVISceneBuffer buffer(rgb8(), 8, 16);
        // Plays the part of a decoder that explains its failure. It has to come right before the
        // failing read, since the note is matched with that read's status.
        StatusData::setNote(c.noteStatus, c.note);
        ASSERT_EQ(reader.readStrip(buffer, reader.getStripScene(0)), 50006u);
        const std::string message = getStatusMessage(50006);
        const std::string tail = " (" + c.shown + ")";
        ASSERT_GE(message.size(), tail.size());
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
        EXPECT_EQ(reader.readEnd(), 0u);
    }
}

TEST(NVIImageReaderTest, PixelSetters) {
    TestImageReader reader(4, 4, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT16));
    // The background is given with three bands to a reader with four. It is adapted to the
    // reader's format, the colours keeping 1000 and the added alpha becoming 0.
    NVIPixel gray(NVI_CS_RGB, 3, NVI_UINT16);
    gray.setSampleValuesFromDouble(1000);
    ASSERT_EQ(reader.setBackgroundPixel(&gray), 0u);
    const NVIPixel* background = reader.getBackgroundPixel();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->getNumBands(), 4);
    EXPECT_EQ(background->getSample(1).getValueAsDouble(), 1000.0);
    EXPECT_EQ(background->getSample(3).getValueAsDouble(), 0.0);
    ASSERT_EQ(reader.setBackgroundPixel(nullptr), 0u);
    EXPECT_EQ(reader.getBackgroundPixel(), nullptr);

    // Zero stands for the full depth of the type, 16 bits here.
    ASSERT_EQ(reader.setPrecision(0), 0u);
    EXPECT_EQ(reader.getPixelProps().getSample(0).getPrecision(), 16u);
    // 0x10C is 268; its low byte 0x0C is 12.
    ASSERT_EQ(reader.setPrecision(0x10C), 0u); // only the low 8 bits count
    for (std::uint16_t b = 0; b < 4; ++b)
        EXPECT_EQ(reader.getPixelProps().getSample(b).getPrecision(), 12u);
    // The pixels of the dynamic range keep 16 bits: the precision applies to the image's pixel
    // properties and is not copied to them.
    EXPECT_EQ(reader.getMaxDynamicRange().getSample(0).getPrecision(), 16u);

    // A colour space the bands cannot carry changes nothing at all.
    const NVIPixel before = reader.getPixelProps();
    // CMYK with alpha needs five bands and the reader has four. The comparison with the copy taken
    // before shows that the call checks first and changes afterwards.
    EXPECT_NE(reader.setColorSpace(NVI_CS_CMYK | NVI_CS_ALPHA), 0u);
    EXPECT_TRUE(reader.getPixelProps() == before);
    // Multispectral with alpha fits four bands. The new space must reach the range pixels too, or
    // they would no longer describe the same bands as the image.
    ASSERT_EQ(reader.setColorSpace(NVI_CS_MULTISPECTRAL | NVI_CS_ALPHA), 0u);
    EXPECT_EQ(reader.getPixelProps().getColorSpace(), NVI_CS_MULTISPECTRAL | NVI_CS_ALPHA);
    EXPECT_EQ(reader.getMinDynamicRange().getColorSpace(), NVI_CS_MULTISPECTRAL | NVI_CS_ALPHA);
}

TEST(NVIImageReaderTest, MetadataSetterAndInitFromAnImage) {
    TestImageReader source(30, 20, rgb8());
    source.setMagnificationRange(0.25, 2.0);
    ASSERT_EQ(source.setGeoCoord(NVIGeoCoord(100, 200, 2, -2, 0, 0)), 0u);
    // A comment plus width and height: three records, of which two repeat properties that the
    // reader has anyway.
    NVIMetadataDatabase extra;
    ASSERT_EQ(NVIMetadataWriteHelper(extra).setComment("kept"), 0u);
    ASSERT_EQ(NVIMetadataWriteHelper(extra).setDimensions(30, 20), 0u);
    ASSERT_EQ(source.setMetadata(extra), 0u);
    // Passes the reader its own database. The records must survive being source and target at
    // once, as the count of three confirms.
    ASSERT_EQ(source.setMetadata(source.getMetadata()), 0u);
    EXPECT_EQ(source.getMetadata().getRecordCount(), 3u);

    // Size, colour space and data type differ from the source on purpose, so that what init takes
    // over can be told from what the constructor set.
    TestImageReader copy(1, 1, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16));
    ASSERT_EQ(copy.init(&source), 0u);
    EXPECT_EQ(copy.getWidth(), 30u);
    EXPECT_EQ(copy.getPixelProps().getColorSpace(), NVI_CS_RGB);
    EXPECT_EQ(copy.getMaxMagnification(), 2.0);
    EXPECT_FALSE(copy.isGeoCoordImplicit());
    EXPECT_EQ(copy.getGeoCoord().getX(), 100.0);
    // The property records duplicate the properties and are dropped.
    EXPECT_EQ(copy.getMetadata().getRecordCount(), 1u);
    // Tag 700 is the comment, the one record that says something the properties do not.
    EXPECT_TRUE(copy.getMetadata().hasRecordByTag(700));
}

TEST(NVIImageReaderTest, WorldFiles) {
    test::TestTempFolder folder;
    const std::string image = folder / "scene.tif";
    {
        std::ofstream(folder / "scene.tfw") << "2.0\n0.0\n0.0\n-2.0\n1000.0\n5000.0\n";
    }
    TestImageReader reader(10, 10, rgb8()); // does not use world files
    ASSERT_FALSE(reader.getUseWorldFile());
    ASSERT_TRUE(reader.isGeoCoordImplicit());
    bool found = true;
    // With true as last argument the reader's own setting is respected, and as that is off, the
    // existing file is not used. With false, in the next call, the file is read regardless of the
    // setting.
    ASSERT_EQ(reader.readWorldFile(NVFileSpec(image.c_str(), NVFileSpec::kUTF8), found, true), 0u);
    EXPECT_FALSE(found);
    EXPECT_TRUE(reader.isGeoCoordImplicit());

    ASSERT_EQ(reader.readWorldFile(NVFileSpec(image.c_str(), NVFileSpec::kUTF8), found, false), 0u);
    EXPECT_TRUE(found);
    // A placement found in a world file counts as explicit from now on.
    EXPECT_FALSE(reader.isGeoCoordImplicit());
    EXPECT_EQ(reader.getGeoCoord().getX(), 1000.0);
    EXPECT_EQ(reader.getGeoCoord().getYRes(), -2.0);

    const std::string missing = folder / "other.png";
    // Finding no file is a success and leaves the earlier placement in force; it does not fall
    // back to the implicit one.
    ASSERT_EQ(reader.readWorldFile(NVFileSpec(missing.c_str(), NVFileSpec::kUTF8), found, false), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(reader.getGeoCoord().getX(), 1000.0);

    // One number short of the six a world file needs, so the read fails with 50006.
    const char five[] = "1 0 0 -1 7";
    NVIOStreamInf* stream = nullptr;
    // The stream is created for the caller, who has to close and delete it, as the end of the test
    // does.
    ASSERT_EQ(openMemStreamCopy(stream, five, sizeof five - 1), 0u);
    EXPECT_EQ(reader.readWorldFile(*stream, found, false), 50006u);
    EXPECT_FALSE(found);
    closeAndDeleteStream(stream);
}

} // namespace
} // namespace Norvane

namespace Norvane {
namespace {

// A filter that owns its size and forwards everything else; and a plain
// image description built from the same mixins.
class CroppingFilter : public NVIOverrideDimensions<NVIImageFilter> {};

// The four mixins hold size, pixel format, placement and metadata. What is written out below are
// the answers they do not give, for an image that exists at magnification 1 alone and has no
// lookup table.
class Description
    : public NVIOverrideDimensions<NVIOverridePixelProps<NVIOverrideGeoCoord<NVIOverrideMetadata<NVIImage>>>> {
public:
    // Derives the size from the dimensions held by the mixin, so it follows setDimensions without
    // further bookkeeping.
    NVStatus getDimsAtMag(double m, std::uint32_t& w, std::uint32_t& h) const override {
        return computeDimsAtMagnification(getWidth(), getHeight(), m, w, h);
    }
    const NVIPixelLookupTable* getPixelLookupTable() const override { return nullptr; }
    double getMinMagnification() const override { return 1.0; }
    double getMaxMagnification() const override { return 1.0; }
    bool isSelective() const override { return false; }
    NVIModificationFlags getModifications(const NVIScene&) const override { return 0; }
};

TEST(PropertyMixinTest, StackOverFiltersAndPlainImages) {
    auto* reader = new test::TestImageReader(40, 30, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    auto* filter = new CroppingFilter;
    // The filter takes its own hold on the reader in init. That lets the test release its share
    // right after, while the reader pointer stays usable below for as long as the filter lives.
    ASSERT_EQ(filter->init(reader), 0u);
    reader->release();
    test::TestPipeline pipeline(filter);
    // The size now comes from the filter, 10 by 5, and no longer from the reader's 40 by 30.
    filter->setDimensions(10, 5);
    EXPECT_EQ(filter->getWidth(), 10u);
    EXPECT_EQ(filter->getPixelProps().getColorSpace(), NVI_CS_RGB); // forwarded
    // Setters pass through as well: the strip height set on the filter is found on the reader.
    ASSERT_EQ(filter->setStripHeight(7), 0u);
    EXPECT_EQ(reader->getStripHeight(), 7u);

    Description description;
    description.setDimensions(3, 2);
    ASSERT_EQ(description.setPixelProps(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16)), 0u);
    // Setting the pixel format alone also gives a matching full range, without a call to set one.
    EXPECT_TRUE(description.hasFullDynamicRange());
    ASSERT_EQ(description.setMetadata(NVIMetadataDatabase()), 0u);
    ASSERT_EQ(description.setGeoCoord(NVIGeoCoord(5, 6, 1, -1, 0, 0)), 0u);
    NVIMetadataDatabase db;
    // The helper works from the image interface, so an image that cannot be decoded can still be
    // described. Its placement was set explicitly, hence the origin record under 124.
    ASSERT_EQ(NVIMetadataWriteHelper(db).writeImageProperties(description), 0u);
    EXPECT_TRUE(db.hasRecordByTag(124));
    // 3 columns * 2 rows * 1 band * 2 bytes = 12.
    EXPECT_EQ(description.getUncompressedSize(), 12u);
}

} // namespace
} // namespace Norvane
