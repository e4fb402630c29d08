#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ExifAccessors.h"
#include "NVIApplyOrientationFilter.h"
#include "NVIODynamicMemStream.h"
#include "NVIOStreamFunctions.h"
#include "TIFFDirectory.h"
#include "TIFFDirectoryEntry.h"
#include "TIFFTypes.h"
#include "TestPipeline.h"

namespace Norvane {
namespace {

using Grid = std::vector<std::vector<int>>;

// Source 3 x 2:  1 2 3
//                4 5 6
double numbered(std::uint16_t band, std::uint32_t col, std::uint32_t row) {
    return double(row * 3 + col + 1 + 10 * band);
}

struct OrientationCase {
    std::int32_t orientation;
    Grid upright;  // rows of the output, band 0
};

const OrientationCase kCases[] = {
    {2, {{3, 2, 1}, {6, 5, 4}}},
    {3, {{6, 5, 4}, {3, 2, 1}}},
    {4, {{4, 5, 6}, {1, 2, 3}}},
    {5, {{1, 4}, {2, 5}, {3, 6}}},
    {6, {{4, 1}, {5, 2}, {6, 3}}},
    {7, {{6, 3}, {5, 2}, {4, 1}}},
    {8, {{3, 6}, {2, 5}, {1, 4}}},
};

struct Filtered {
    test::TestImageReader* source = nullptr;
    NVIImageStage* head = nullptr;
    ~Filtered() {
        if (head)
            head->release();
    }
};

void makeFiltered(Filtered& f, std::int32_t orientation, NVIDataType type) {
    f.source = new test::TestImageReader(3, 2, NVIPixel(NVI_CS_MULTISPECTRAL, 2, type), numbered);
    f.head = f.source;
    ASSERT_EQ(pushApplyOrientationFilter(f.head, orientation), NV_SUCCESS);
}

TEST(ApplyOrientationFilter, EveryOrientationEveryStripHeightAndSubScene) {
    const NVIDataType types[] = {NVI_UINT8, NVI_SINT16, NVI_UINT32, NVI_FLOAT32, NVI_FLOAT64};
    for (const OrientationCase& c : kCases) {
        for (NVIDataType type : types) {
            SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " type " << type);
            Filtered f;
            makeFiltered(f, c.orientation, type);
            ASSERT_NE(f.head, f.source);
            const std::uint32_t rows = std::uint32_t(c.upright.size());
            const std::uint32_t cols = std::uint32_t(c.upright[0].size());
            ASSERT_EQ(f.head->getWidth(), cols);
            ASSERT_EQ(f.head->getHeight(), rows);
            for (std::uint32_t strip = 1; strip <= rows; ++strip) {
                ASSERT_EQ(f.head->setStripHeight(strip), NV_SUCCESS);
                // Every sub-scene of the output.
                for (std::uint32_t y = 0; y < rows; ++y)
                    for (std::uint32_t x = 0; x < cols; ++x)
                        for (std::uint32_t h = 1; y + h <= rows; ++h)
                            for (std::uint32_t w = 1; x + w <= cols; ++w) {
                                std::unique_ptr<NVISceneBuffer> out;
                                ASSERT_EQ(test::readScene(*f.head, NVIScene(x, y, w, h, 1.0), out), NV_SUCCESS);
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
    auto* source = new test::TestImageReader(3, 2, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    for (std::int32_t orientation : {1, 0, 9, -1}) {
        NVIApplyOrientationFilter* filter = NVIApplyOrientationFilter::create();
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->initialize(source, orientation), orientation == 1 ? NV_FAILURE : NV_BAD_PARAMETER);
        filter->release();
        // The push helper leaves the head alone for all of them.
        NVIImageStage* head = source;
        EXPECT_EQ(pushApplyOrientationFilter(head, orientation), NV_SUCCESS);
        EXPECT_EQ(head, source);
    }
    source->release();
}

TEST(ApplyOrientationFilter, QuarterTurnOfALargeImage) {
    Filtered f;
    f.source = new test::TestImageReader(4000, 3000, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16),
                                         [](std::uint16_t, std::uint32_t c, std::uint32_t r) {
                                             return double((c * 7 + r * 3) % 60000);
                                         });
    f.head = f.source;
    ASSERT_EQ(pushApplyOrientationFilter(f.head, 6), NV_SUCCESS);
    EXPECT_EQ(f.head->getWidth(), 3000u);
    EXPECT_EQ(f.head->getHeight(), 4000u);
    EXPECT_EQ(f.head->getStripHeight(), 4000u);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(*f.head, NVIScene(0, 0, 2, 2, 1.0), out), NV_SUCCESS);
    EXPECT_EQ(test::sampleAt(*out, 0, 0, 0), f.source->sample(0, 0, 2999));
    EXPECT_EQ(test::sampleAt(*out, 1, 0, 0), f.source->sample(0, 0, 2998));
    EXPECT_EQ(test::sampleAt(*out, 0, 1, 0), f.source->sample(0, 1, 2999));
    EXPECT_EQ(f.head->getModifications(NVIScene(0, 0, 3000, 4000, 1.0)) & NVI_MOD_REPROJECTED, NVI_MOD_REPROJECTED);
}

TEST(ApplyOrientationFilter, SourceFailureIsReturned) {
    Filtered f;
    makeFiltered(f, 3, NVI_UINT8);
    f.source->failStrip(0, 50014);
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(test::readScene(*f.head, NVIScene(0, 0, 3, 2, 1.0), out), 50014);
}

// A reader that carries an EXIF block with the given orientation.
class ExifReader : public test::TestImageReader {
public:
    ExifReader(int orientation) : TestImageReader(3, 2, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)), orientation_(orientation) {}
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override {
        if (std::strcmp(type, "exif") != 0 || orientation_ < 0)
            return TestImageReader::getMetadataBlob(type, stream);
        TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
        holder->setShort(TIFF_TAG_ORIENTATION, orientation_);
        const std::uint32_t width = 3;
        const std::uint32_t height = 2;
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
        return status != NV_SUCCESS ? status : stream->seek(0, NVIOStreamInf::Start);
    }

private:
    int orientation_;
};

// The orientation and the EXIF pixel width and height of the stage's blob.
struct BlobFacts {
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
        NVIImageStage* head = new ExifReader(6);
        const BlobFacts before = factsOfBlob(*head);
        ASSERT_EQ(before.orientation, 6);
        ASSERT_EQ(before.pixelX, 3);
        ASSERT_EQ(before.pixelY, 2);
        ASSERT_EQ(pushExifOrientationFilter(head), NV_SUCCESS);
        auto* filter = dynamic_cast<NVIApplyOrientationFilter*>(head);
        ASSERT_NE(filter, nullptr);
        EXPECT_TRUE(filter->getTranspose() && filter->getFlipColumns() && !filter->getFlipRows());
        EXPECT_EQ(head->getWidth(), 2u);
        const BlobFacts after = factsOfBlob(*head);
        EXPECT_EQ(after.orientation, 1);
        EXPECT_EQ(after.pixelX, 2);
        EXPECT_EQ(after.pixelY, 3);
        head->release();
    }
    for (int orientation : {-1, 1}) {
        NVIImageStage* head = new ExifReader(orientation);
        NVIImageStage* const reader = head;
        EXPECT_EQ(pushExifOrientationFilter(head), NV_SUCCESS);
        EXPECT_EQ(head, reader);
        head->release();
    }
}

} // namespace
} // namespace Norvane
