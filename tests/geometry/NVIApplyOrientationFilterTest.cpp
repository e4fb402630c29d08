/*
 * Checks that a filter turns or mirrors its source into the upright image, and that it does so
 * without reading the source more often than needed. Small hand-written grids and a formula for
 * the source position give the expected pixels, while the source's call log shows how many reads
 * began and whether they moved forward. The push helpers replace the head of a stage chain with
 * the filter, or leave it alone when there is nothing to turn. Later tests cover the EXIF block,
 * which has to change along with the pixels, and a reduced read through a second filter on top.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "foundation/ExifAccessors.h"
#include "geometry/NVIApplyOrientationFilter.h"
#include "FakeSource.h"
#include "geometry/NVIMultiResFilter.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/TIFFDirectory.h"
#include "foundation/TIFFDirectoryEntry.h"
#include "foundation/TIFFTypes.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using Grid = std::vector<std::vector<int>>;

// Source 3 x 2:  1 2 3
//                4 5 6
double numbered(std::uint16_t band, std::uint32_t col, std::uint32_t row) {
    // The 3 is the width of the small source: column 2 of row 1 gives 1 * 3 + 2 + 1 = 6 in band 0
    // and 16 in band 1, so a mixed-up band shows as well as a misplaced pixel.
    return double(row * 3 + col + 1 + 10 * band);
}

struct OrientationCase {
    std::int32_t orientation;
    Grid upright;  // rows of the output, band 0
};

// Orientation 1 is missing because no filter is pushed for it. From 5 on the axes are swapped, so
// the grids have three rows of two: for 6 the first output row is 4 1, the source's left column
// read from the bottom up.
const OrientationCase kCases[] = {
    {2, {{3, 2, 1}, {6, 5, 4}}},
    {3, {{6, 5, 4}, {3, 2, 1}}},
    {4, {{4, 5, 6}, {1, 2, 3}}},
    {5, {{1, 4}, {2, 5}, {3, 6}}},
    {6, {{4, 1}, {5, 2}, {6, 3}}},
    {7, {{6, 3}, {5, 2}, {4, 1}}},
    {8, {{3, 6}, {2, 5}, {1, 4}}},
};

// Only the head is released, which lets go of the whole chain. `source` is a borrowed pointer into
// that chain and must not be used once the head is gone.
struct Filtered {
    test::TestImageReader* source = nullptr;
    NVIImageStage* head = nullptr;
    ~Filtered() {
        if (head)
            head->release();
    }
};

// On success the head is the new filter and owns the way to the source. A failed ASSERT here
// leaves only this helper, not the test that called it.
void makeFiltered(Filtered& f, std::int32_t orientation, NVIDataType type) {
    f.source = new test::TestImageReader(3, 2, NVIPixel(NVI_CS_MULTISPECTRAL, 2, type), numbered);
    f.head = f.source;
    ASSERT_EQ(pushApplyOrientationFilter(f.head, orientation), NV_SUCCESS);
}

TEST(ApplyOrientationFilter, EveryOrientationEveryStripHeightAndSubScene) {
    // Covers samples of 1, 2, 4 and 8 bytes, integer and floating point, since moving pixels
    // depends on their size.
    const NVIDataType types[] = {NVI_UINT8, NVI_SINT16, NVI_UINT32, NVI_FLOAT32, NVI_FLOAT64};
    for (const OrientationCase& c : kCases) {
        for (NVIDataType type : types) {
            SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " type " << type);
            Filtered f;
            makeFiltered(f, c.orientation, type);
            // Stops the test if no filter was pushed; otherwise the unturned source would be read
            // below.
            ASSERT_NE(f.head, f.source);
            const std::uint32_t rows = std::uint32_t(c.upright.size());
            const std::uint32_t cols = std::uint32_t(c.upright[0].size());
            ASSERT_EQ(f.head->getWidth(), cols);
            ASSERT_EQ(f.head->getHeight(), rows);
            // Strip heights run from one row to the whole image, so a scene is read both in pieces
            // and in one go. A 3 x 2 output has 6 column ranges times 3 row ranges, that is 18
            // sub-scenes for each height.
            for (std::uint32_t strip = 1; strip <= rows; ++strip) {
                ASSERT_EQ(f.head->setStripHeight(strip), NV_SUCCESS);
                // Every sub-scene of the output.
                for (std::uint32_t y = 0; y < rows; ++y)
                    for (std::uint32_t x = 0; x < cols; ++x)
                        for (std::uint32_t h = 1; y + h <= rows; ++h)
                            for (std::uint32_t w = 1; x + w <= cols; ++w) {
                                std::unique_ptr<NVISceneBuffer> out;
                                ASSERT_EQ(geometry_test::readScene(*f.head, f.head->getPixelProps(),
                                                                   NVIScene(x, y, w, h, 1.0), out),
                                          NV_SUCCESS);
                                for (std::uint32_t r = 0; r < h; ++r)
                                    for (std::uint32_t q = 0; q < w; ++q)
                                        for (std::uint16_t band = 0; band < 2; ++band)
                                            ASSERT_EQ(test::sampleAt(*out, q, r, band),
                                                      c.upright[y + r][x + q] + 10 * band)
                                                << "scene " << x << "," << y << " " << w << "x" << h << " strip "
                                                << strip;
                            }
            }
        }
    }
}

TEST(ApplyOrientationFilter, InitializeRefusesOrientationsWithoutAFlip) {
    // This test keeps its own reference throughout; refused filters and unchanged heads must leave
    // it intact for the release at the end.
    auto* source = new test::TestImageReader(3, 2, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    for (std::int32_t orientation : {1, 0, 9, -1}) {
        NVIApplyOrientationFilter* filter = NVIApplyOrientationFilter::create();
        ASSERT_NE(filter, nullptr);
        // Orientation 1 is a valid value that needs no turning, so it gets a status of its own; 0,
        // 9 and -1 lie outside the range 1 to 8.
        EXPECT_EQ(filter->initialize(source, orientation), orientation == 1 ? NV_FAILURE : NV_BAD_PARAMETER);
        filter->release();
        // The push helper leaves the head alone for all of them.
        NVIImageStage* head = source;
        // Unlike initialize, the helper reports success here, so callers can pass on whatever
        // orientation they found.
        EXPECT_EQ(pushApplyOrientationFilter(head, orientation), NV_SUCCESS);
        EXPECT_EQ(head, source);
    }
    source->release();
}

TEST(ApplyOrientationFilter, QuarterTurnOfALargeImage) {
    Filtered f;
    f.source = new test::TestImageReader(4000, 3000, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16),
                                         [](std::uint16_t, std::uint32_t c, std::uint32_t r) {
                                             // The largest value is 3999 * 7 + 2999 * 3 = 36990,
                                             // which fits 16 bits. Steps of 7 along columns and 3
                                             // along rows make swapped axes visible.
                                             return double((c * 7 + r * 3) % 60000);
                                         });
    f.head = f.source;
    ASSERT_EQ(pushApplyOrientationFilter(f.head, 6), NV_SUCCESS);
    EXPECT_EQ(f.head->getWidth(), 3000u);
    EXPECT_EQ(f.head->getHeight(), 4000u);
    // Until a strip height is set, the filter offers the whole turned image as one strip.
    EXPECT_EQ(f.head->getStripHeight(), 4000u);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(*f.head, NVIScene(0, 0, 2, 2, 1.0), out), NV_SUCCESS);
    // For orientation 6 output (x, y) is source column y, row 2999 - x. Going right in the output
    // therefore climbs the source's rows, and going down moves along its columns.
    EXPECT_EQ(test::sampleAt(*out, 0, 0, 0), f.source->sample(0, 0, 2999));
    EXPECT_EQ(test::sampleAt(*out, 1, 0, 0), f.source->sample(0, 0, 2998));
    EXPECT_EQ(test::sampleAt(*out, 0, 1, 0), f.source->sample(0, 1, 2999));
    // The mask ignores other modification bits the filter may report.
    EXPECT_EQ(f.head->getModifications(NVIScene(0, 0, 3000, 4000, 1.0)) & NVI_MOD_REPROJECTED, NVI_MOD_REPROJECTED);
    // A band of several megabytes read strip by strip is staged whole.
    ASSERT_EQ(f.head->setStripHeight(64), NV_SUCCESS);
    ASSERT_EQ(geometry_test::readScene(*f.head, f.head->getPixelProps(), NVIScene(0, 100, 3000, 500, 1.0), out),
              NV_SUCCESS);
    // 500 rows in strips of 64 make 8 strips, the last of 52 rows. Rows 63 and 64 lie on both
    // sides of the first strip boundary, and 499 is the end of the short last strip.
    for (std::uint32_t y : {0u, 63u, 64u, 499u})
        for (std::uint32_t x : {0u, 1u, 1500u, 2999u})
            ASSERT_EQ(test::sampleAt(*out, x, y, 0), f.source->sample(0, 100 + y, 2999 - x)) << x << "," << y;
}

TEST(ApplyOrientationFilter, SourceFailureIsReturned) {
    Filtered f;
    makeFiltered(f, 3, NVI_UINT8);
    // The status is an arbitrary number, so getting it back shows that the filter passes on the
    // source's own failure and not one it made up.
    f.source->failStrip(0, 50014);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(test::readScene(*f.head, NVIScene(0, 0, 3, 2, 1.0), out), 50014);
}

// A reader that carries an EXIF block with the given orientation.
class ExifReader : public test::TestImageReader {
public:
    // A negative orientation means that no EXIF block is built and the base class answers the
    // request.
    ExifReader(int orientation) : TestImageReader(3, 2, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)), orientation_(orientation) {}
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override {
        if (std::strcmp(type, "exif") != 0 || orientation_ < 0)
            return TestImageReader::getMetadataBlob(type, stream);
        TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
        holder->setShort(TIFF_TAG_ORIENTATION, orientation_);
        const std::uint32_t width = 3;
        const std::uint32_t height = 2;
        // The entry has no value of its own; its content is the sub-directory attached next, which
        // holds the pixel dimensions of the unturned 3 x 2 image.
        auto pointer = std::make_unique<TIFFDirectoryEntry>(TIFF_TAG_EXIF_IFD, TIFF_TYPE_LONG, 1, nullptr);
        pointer->subDirectory = std::make_unique<TIFFDirectory>();
        pointer->subDirectory->addEntry(
            std::make_unique<TIFFDirectoryEntry>(EXIF_TAG_PIXEL_X_DIMENSION, TIFF_TYPE_LONG, 1, &width));
        pointer->subDirectory->addEntry(
            std::make_unique<TIFFDirectoryEntry>(EXIF_TAG_PIXEL_Y_DIMENSION, TIFF_TYPE_LONG, 1, &height));
        holder->addEntry(std::move(pointer));
        stream.reset(openDynamicMemStream());
        if (!stream)
            return NV_OUT_OF_MEMORY;
        NVStatus status = writeTIFFDirectory(holder, *stream, false);
        // Rewound so that whoever takes the stream reads the block from its first byte. A failed
        // write is returned before any seek.
        return status != NV_SUCCESS ? status : stream->seek(0, NVIOStreamInf::Start);
    }

private:
    int orientation_;
};

// The orientation and the EXIF pixel width and height of the stage's blob.
struct BlobFacts {
    // The defaults match none of the values the tests expect, so a missing or unreadable blob
    // cannot pass for a correct one.
    int orientation = -2;
    double pixelX = -1;
    double pixelY = -1;
};

BlobFacts factsOfBlob(const NVIImageStage& stage) {
    BlobFacts facts;
    std::unique_ptr<NVIOStreamInf> blob;
    if (stage.getMetadataBlob("exif", blob) != NV_SUCCESS || !blob)
        return facts;
    TIFFDirectoryHolder holder;
    const NVStatus status = loadTIFFDirectory(holder, *blob);
    // Closed before the status is looked at, so both outcomes close it; the facts below come from
    // the loaded directory, not from the stream.
    blob->close();
    if (status != NV_SUCCESS)
        return facts;
    facts.orientation = getExifOrientation(holder);
    const TIFFDirectoryEntry* pointer = holder->findEntry(TIFF_TAG_EXIF_IFD);
    if (pointer && pointer->subDirectory) {
        if (const TIFFDirectoryEntry* x = pointer->subDirectory->findEntry(EXIF_TAG_PIXEL_X_DIMENSION))
            facts.pixelX = x->getValueAsDouble(0);
        if (const TIFFDirectoryEntry* y = pointer->subDirectory->findEntry(EXIF_TAG_PIXEL_Y_DIMENSION))
            facts.pixelY = y->getValueAsDouble(0);
    }
    return facts;
}

TEST(ApplyOrientationFilter, ExifPushTurnsAndRewritesTheBlob) {
    {
        // Orientation 6 turns the 3 x 2 image into a 2 x 3 one. The blob must follow: its
        // orientation becomes 1, as a viewer would otherwise turn the upright pixels again, and
        // its width and height trade places.
        NVIImageStage* head = new ExifReader(6);
        const BlobFacts before = factsOfBlob(*head);
        ASSERT_EQ(before.orientation, 6);
        ASSERT_EQ(before.pixelX, 3);
        ASSERT_EQ(before.pixelY, 2);
        ASSERT_EQ(pushExifOrientationFilter(head), NV_SUCCESS);
        auto* filter = dynamic_cast<NVIApplyOrientationFilter*>(head);
        ASSERT_NE(filter, nullptr);
        // Orientation 6 is a swap of the axes combined with mirrored output columns, the same
        // decomposition expectedSample relies on.
        EXPECT_TRUE(filter->getTranspose() && filter->getFlipColumns() && !filter->getFlipRows());
        EXPECT_EQ(head->getWidth(), 2u);
        const BlobFacts after = factsOfBlob(*head);
        EXPECT_EQ(after.orientation, 1);
        EXPECT_EQ(after.pixelX, 2);
        EXPECT_EQ(after.pixelY, 3);
        head->release();
    }
    // Without an EXIF block, or with one that already says upright, the push succeeds and the head
    // stays the reader itself.
    for (int orientation : {-1, 1}) {
        NVIImageStage* head = new ExifReader(orientation);
        NVIImageStage* const reader = head;
        EXPECT_EQ(pushExifOrientationFilter(head), NV_SUCCESS);
        EXPECT_EQ(head, reader);
        head->release();
    }
}

// The source reads a read of the filter causes, from the source's call log:
// how many reads began, and whether within each read every strip started at
// or below where the one before it ended (a forward decode).
struct SourceReads {
    int begun = 0;
    bool forward = true;
};

// `next` is the row just past the previous strip and starts again at 0 with each decodeBegin.
// After "decodeStrip 0 8" and "decodeStrip 8 8" it is 16, so a strip at row 4 counts as going
// back, while one at row 20 only skips rows and is still forward.
SourceReads countReads(const std::vector<std::string>& log) {
    SourceReads reads;
    long next = 0;
    for (const std::string& entry : log) {
        if (entry == "decodeBegin") {
            ++reads.begun;
            next = 0;
        } else if (entry.rfind("decodeStrip ", 0) == 0) {
            long row = 0;
            long rows = 0;
            std::sscanf(entry.c_str(), "decodeStrip %ld %ld", &row, &rows);
            // Once false it stays false, so a single step back anywhere in the log is enough.
            reads.forward = reads.forward && row >= next;
            next = row + rows;
        }
    }
    return reads;
}

// Output pixel (x, y) of a w x h filter comes from this source pixel.
double expectedSample(const test::TestImageReader& source, const NVIApplyOrientationFilter& filter, std::uint32_t w,
                      std::uint32_t h, std::uint32_t x, std::uint32_t y) {
    // Flips are undone in output coordinates first, and only then are the axes swapped. With
    // orientation 6 on a 3 x 2 source the output is 2 x 3: pixel (0, 0) gives a = 1 and b = 0,
    // which is source column 0, row 1.
    const std::uint32_t a = filter.getFlipColumns() ? w - 1 - x : x;
    const std::uint32_t b = filter.getFlipRows() ? h - 1 - y : y;
    return filter.getTranspose() ? source.sample(0, b, a) : source.sample(0, a, b);
}

TEST(ApplyOrientationFilter, EachReadReadsItsSourceOnceForward) {
    const std::uint32_t sourceWidth = 41;
    const std::uint32_t sourceHeight = 29;
    struct Read {
        std::uint32_t stripHeight;
        std::uint64_t stagingLimit;
    };
    // Rows of the whole upright image are 41 (transposed) or 29 samples wide;
    // a limit of 300 bytes stages a few of them at a time.
    const Read reads[] = {{1, NVIApplyOrientationFilter::kDefaultStagingLimit},
                          {4, NVIApplyOrientationFilter::kDefaultStagingLimit},
                          {1000, NVIApplyOrientationFilter::kDefaultStagingLimit},
                          {4, 300}};
    for (std::int32_t orientation = 2; orientation <= 8; ++orientation) {
        for (const Read& read : reads) {
            SCOPED_TRACE(testing::Message() << "orientation " << orientation << " strip " << read.stripHeight
                                            << " limit " << read.stagingLimit);
            // Declared before `f`, so it is destroyed after the source that was given its address.
            std::vector<std::string> log;
            Filtered f;
            f.source = new test::TestImageReader(sourceWidth, sourceHeight, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8),
                                                 [](std::uint16_t, std::uint32_t c, std::uint32_t r) {
                                                     // The modulo keeps values at 250 or below, within an
                                                     // 8-bit sample.
                                                     return double((c * 7 + r * 13) % 251);
                                                 });
            f.source->setCallLog(&log);
            f.head = f.source;
            ASSERT_EQ(pushApplyOrientationFilter(f.head, orientation), NV_SUCCESS);
            // The cast holds because orientations 2 to 8 all push a filter.
            auto* filter = static_cast<NVIApplyOrientationFilter*>(f.head);
            filter->setStagingLimit(read.stagingLimit);
            ASSERT_EQ(f.head->setStripHeight(read.stripHeight), NV_SUCCESS);
            const std::uint32_t w = f.head->getWidth();
            const std::uint32_t h = f.head->getHeight();
            // The second scene leaves 3 columns on the left and 4 on the right, 5 rows above and 4
            // below. The unequal margins expose a flip that mixes up the scene's offset with its
            // far edge.
            for (const NVIScene& scene : {NVIScene(0, 0, w, h, 1.0), NVIScene(3, 5, w - 7, h - 9, 1.0)}) {
                // Drops the calls of the setup and of the previous scene, so that the count
                // belongs to this read alone.
                log.clear();
                std::unique_ptr<NVISceneBuffer> out;
                ASSERT_EQ(geometry_test::readScene(*f.head, f.head->getPixelProps(), scene, out), NV_SUCCESS);
                const SourceReads counted = countReads(log);
                // Mirrored columns map each strip onto the same source rows:
                // one source read per strip, moving down the source. Every
                // other orientation reads its source once, or once per band
                // of whole strips that fits the staging limit.
                const std::uint64_t rows = std::uint64_t(scene.getNumRows());
                const std::uint64_t strips = (rows + read.stripHeight - 1) / read.stripHeight;
                // The staging limit is turned into whole strips, at least one. With 300 bytes and
                // strips of 4, a turned scene 29 wide and 41 high fits 10 rows, so 2 strips or 8
                // rows, and needs 6 source reads. An unturned one 41 wide and 29 high fits 7 rows,
                // so 1 strip, and needs 8.
                const std::uint64_t band =
                    std::max<std::uint64_t>(read.stagingLimit / std::uint64_t(scene.getNumCols()) / read.stripHeight, 1) *
                    read.stripHeight;
                // A scene that fits in one strip needs one source read in any orientation, so it
                // is counted as unstaged; this is the case for the strip height of 1000.
                const bool staged = (filter->getTranspose() || filter->getFlipRows()) && strips > 1;
                EXPECT_EQ(std::uint64_t(counted.begun), staged ? (rows + band - 1) / band : strips);
                EXPECT_TRUE(counted.forward);
                // expectedSample works on the whole upright image, so the scene's upper-left
                // corner is added to each position.
                for (std::int32_t y = 0; y < scene.getNumRows(); ++y)
                    for (std::int32_t x = 0; x < scene.getNumCols(); ++x)
                        ASSERT_EQ(test::sampleAt(*out, x, y, 0),
                                  expectedSample(*f.source, *filter, w, h, x + scene.getUpperLeftCol(),
                                                 y + scene.getUpperLeftRow()))
                            << x << "," << y;
            }
        }
    }
}

// A source that decodes only forward and whole scenes, as a JPEG file does.
class ForwardReader : public test::TestImageReader {
public:
    ForwardReader(std::uint32_t width, std::uint32_t height)
        : TestImageReader(width, height, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)) {
        // Decoding itself is inherited; the flag is what tells the stages above that picking out
        // parts of this source is not cheap.
        setIsSelective(false);
    }
};

// A reduced read of a turned image through the multi-resolution filter, as
// a thumbnail asks for it: the source is decoded once, forward.
TEST(ApplyOrientationFilter, ThumbnailOfATurnedImageReadsTheSourceOnce) {
    std::vector<std::string> log;
    Filtered f;
    // 400 x 300 turned is 300 x 400, and at 0.1 that gives the 30 x 40 scene read below.
    f.source = new ForwardReader(400, 300);
    f.source->setCallLog(&log);
    f.head = f.source;
    ASSERT_EQ(pushApplyOrientationFilter(f.head, 6), NV_SUCCESS);
    NVIMultiResFilter* multiRes = NVIMultiResFilter::create();
    ASSERT_NE(multiRes, nullptr);
    ASSERT_EQ(multiRes->initialize(f.head, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
    ASSERT_EQ(multiRes->setResampleMethod(2), NV_SUCCESS);
    // The multi-resolution filter keeps its own hold on the stage below, so the old head's
    // reference is given back here, and releasing the new head at scope end frees the chain.
    f.head->release();
    f.head = multiRes;
    // 40 rows in strips of 8 are 5 strips. Rows of the turned image are columns of the source, so
    // each strip draws on source rows from top to bottom; without staging in the turning filter
    // the source would be decoded again for each of them.
    ASSERT_EQ(f.head->setStripHeight(8), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(geometry_test::readScene(*f.head, f.head->getPixelProps(), NVIScene(0, 0, 30, 40, 0.1), out),
              NV_SUCCESS);
    const SourceReads counted = countReads(log);
    // One decodeBegin for all the strips is the point of the test: a source that only decodes
    // forward would have to start over for a second one.
    EXPECT_EQ(counted.begun, 1);
    EXPECT_TRUE(counted.forward);
}

} // namespace
} // namespace Norvane
