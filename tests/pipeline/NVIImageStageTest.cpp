/*
 * Checks how pipeline stages are reference counted, how a filter passes calls on to the stage
 * before it, and how a manager hands out stages. FakeStage sits at the source end and answers from
 * its own members and constants, so the values seen through a filter or a base class helper are
 * known beforehand. FakeStage and NamedFilter can share one log that each writes on destruction,
 * which makes the order of release visible. The rest covers metadata blobs, background filling and
 * geographic positions on a single stage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIImageStageManager.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

// A minimal stage holding its properties itself; it records its destruction.
class FakeStage : public NVIImageStage {
public:
    // props_ is declared before min_ and max_, so the two copies read an already built pixel;
    // reordering the members would break that. The copies carry the same bands and sample types as
    // props_ and then get the type's lowest and highest values.
    FakeStage(std::vector<std::string>* log, std::string name, NVIPixel props)
        : log_(log), name_(std::move(name)), props_(std::move(props)), min_(props_), max_(props_) {
        min_.setSampleValuesToMin();
        max_.setSampleValuesToMax();
    }
    ~FakeStage() override {
        // Tests that do not look at destruction pass a null log.
        if (log_)
            log_->push_back(name_);
    }

    std::uint32_t getWidth() const override { return 20; }
    std::uint32_t getHeight() const override { return 10; }
    // The 20 by 10 given here has to match getWidth() and getHeight().
    NVStatus getDimsAtMag(double mag, std::uint32_t& w, std::uint32_t& h) const override {
        return computeDimsAtMagnification(20, 10, mag, w, h);
    }
    const NVIPixel& getPixelProps() const override { return props_; }
    const NVIPixel* getBackgroundPixel() const override { return background_.get(); }
    const NVIPixel* getNoDataPixel() const override { return noData_.get(); }
    const NVIPixelLookupTable* getPixelLookupTable() const override { return nullptr; }
    const NVIPixel& getMinDynamicRange() const override { return min_; }
    const NVIPixel& getMaxDynamicRange() const override { return max_; }
    const NVIGeoCoord& getGeoCoord() const override { return geo_; }
    bool isGeoCoordImplicit() const override { return false; }
    const NVIMetadataDatabase& getMetadata() const override { return metadata_; }
    double getMinMagnification() const override { return 0.125; }
    double getMaxMagnification() const override { return 1.0; }
    bool isSelective() const override { return true; }
    NVIModificationFlags getModifications(const NVIScene&) const override { return 0; }
    void setProgressDelegate(NVIProgressDelegate*) override {}
    NVIProgressDelegate* getProgressDelegate() const override { return nullptr; }
    void setInterruptDelegate(NVIInterruptDelegate*) override {}
    NVIInterruptDelegate* getInterruptDelegate() const override { return nullptr; }
    std::uint32_t getStripHeight() const override { return 16; }
    NVStatus setStripHeight(std::uint32_t) override { return 0; }
    // Source and output share the same coordinates in this stage, so the scene passes through
    // unchanged.
    bool getSourceScene(const NVIScene& s, NVIScene& out) const override {
        out = s;
        return true;
    }
    NVStatus setBackgroundPixel(const NVIPixel* p) override {
        // The stage keeps its own copy, so the caller's pixel may go away; null removes the
        // background. The copy is made before reset() deletes the old pixel, so even the stage's
        // own getBackgroundPixel() may be passed in.
        background_.reset(p ? new NVIPixel(*p) : nullptr);
        return 0;
    }
    NVStatus setNoDataPixel(const NVIPixel* p) override {
        noData_.reset(p ? new NVIPixel(*p) : nullptr);
        return 0;
    }
    NVStatus setGeoCoord(const NVIGeoCoord& g) override {
        geo_ = g;
        return 0;
    }
    NVStatus setDynamicRange(const NVIPixel& lo, const NVIPixel& hi) override {
        min_ = lo;
        max_ = hi;
        return 0;
    }
    NVStatus setPrecision(std::uint32_t) override { return 0; }
    NVStatus setPixelLookupTable(const NVIPixelLookupTable*) override { return 0; }
    NVStatus setMetadata(const NVIMetadataDatabase&) override { return 0; }
    NVStatus setColorSpace(NVIColorSpace cs) override { return props_.setColorSpace(cs); }
    NVIMaskSource* getMaskSource() const override { return nullptr; }
    bool hasCapability(std::int32_t) const override { return false; }
    NVIImageStage* getPreviousStage() const override { return nullptr; }
    NVStatus decodeBegin(const NVIPixel&, const NVIScene&) override { return 0; }
    NVStatus decodeStrip(NVISceneBuffer&, const NVIScene&) override { return 0; }
    NVStatus decodeEnd() override { return 0; }

    // Public because setMetadata() ignores its argument; a test adds records here directly.
    NVIMetadataDatabase metadata_;

private:
    // Borrowed, so the log has to outlive the stage.
    std::vector<std::string>* log_;
    std::string name_;
    NVIPixel props_;
    NVIPixel min_;
    NVIPixel max_;
    std::unique_ptr<NVIPixel> background_;
    std::unique_ptr<NVIPixel> noData_;
    NVIGeoCoord geo_;
};

class NamedFilter : public NVIImageFilter {
public:
    NamedFilter(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    // Unlike FakeStage, this needs a non-null log that outlives the filter.
    ~NamedFilter() override { log_->push_back(name_); }

private:
    std::vector<std::string>* log_;
    std::string name_;
};

TEST(ImageStage, ChainReleasedFromTheEndDeletesEveryStage) {
    std::vector<std::string> log;
    auto* reader = new FakeStage(&log, "reader", NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    auto* middle = new NamedFilter(&log, "middle");
    // init() takes a reference: the reader goes from 1 to 2 here and back to 1 with the release
    // below.
    middle->init(reader);
    reader->release(); // the filter holds the only reference now
    auto* last = new NamedFilter(&log, "last");
    last->init(middle);
    middle->release();
    EXPECT_EQ(last->getPreviousStage(), middle);
    // retain() and release() return the count after the change, here 1 to 2, back to 1, and
    // finally 0.
    EXPECT_EQ(last->retain(), 2);
    EXPECT_EQ(last->release(), 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(last->release(), 0);
    // A destructor's own body runs before its base class part is destroyed, so each filter logs
    // its name before the stage it held is let go.
    EXPECT_EQ(log, (std::vector<std::string>{"last", "middle", "reader"}));
}

TEST(ImageStage, FiltersForward) {
    auto* reader = new FakeStage(nullptr, "", NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    NVIImageFilter filter;
    filter.init(reader);
    // The reader stays alive through the filter's reference, which is why it can still be asked
    // for its color space further down.
    reader->release();
    EXPECT_EQ(filter.getBackgroundPixel(), nullptr);
    // FakeStage answers 0, so this value is the filter's own: modifications are not simply
    // forwarded.
    EXPECT_EQ(filter.getModifications(NVIScene(0, 0, 20, 10, 1.0)), NVI_MOD_UNKNOWN);
    EXPECT_EQ(filter.getWidth(), 20u);
    EXPECT_EQ(filter.getNumBands(), 3);
    // 20 x 10 pixels x 3 bands x 1 byte = 600.
    EXPECT_EQ(filter.getUncompressedSizeWithoutAlpha(), 600u);
    EXPECT_EQ(filter.setColorSpace(NVI_CS_GRAYSCALE), NV_SUCCESS);
    EXPECT_EQ(reader->getColorSpace(), NVI_CS_GRAYSCALE); // a plain filter changes its source
    EXPECT_TRUE(filter.hasFullDynamicRange());
    // Magnifications outside the stage's range of 0.125 to 1.0 end at its limits.
    EXPECT_EQ(snapMagnificationToImageLevel(0.01, filter, 0.0), 0.125);
    EXPECT_EQ(snapMagnificationToImageLevel(3.0, filter, 0.0), 1.0);
    // 0.3 lies between the levels 0.25 and 0.5 and goes up to 0.5, although 0.25 is nearer.
    EXPECT_EQ(snapMagnificationToImageLevel(0.3, filter, 0.0), 0.5);

    // Without a previous stage nothing is reached through a null pointer.
    NVIImageFilter lonely;
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(lonely.getDimsAtMag(1.0, w, h), NV_NULL_POINTER);
    // This getter returns a reference and has no status to report, so the missing source shows as
    // a pixel without bands.
    EXPECT_EQ(lonely.getPixelProps().getNumBands(), 0);
    EXPECT_EQ(lonely.decodeBegin(NVIPixel(), NVIScene()), NV_NULL_POINTER);
}

TEST(ImageStage, MetadataBlobsByExactType) {
    FakeStage stage(nullptr, "", NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    const std::uint8_t icc[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(stage.metadata_.addRecord(NVIMetadataRecord(500, NVI_METADATA_UINT8, icc, 5)), NV_SUCCESS);

    std::unique_ptr<NVIOStreamInf> stream;
    ASSERT_EQ(stage.getMetadataBlob("iccprofile", stream), NV_SUCCESS);
    ASSERT_TRUE(stream);
    std::uint8_t read[8] = {};
    // Asking for 8 bytes of a 5-byte blob is a short read, not a failure.
    EXPECT_EQ(stream->read(read, 8), 5u);
    EXPECT_EQ(std::memcmp(read, icc, 5), 0);
    EXPECT_TRUE(stage.hasMetadataBlob("iccprofile"));

    // An unmatched name still succeeds but leaves the stream empty. On the first pass the stream
    // still holds the profile found above, so this also shows that an old result is dropped. The
    // upper-case name shows that case matters.
    for (const char* type : {"ICCPROFILE", "photoshop", "exif", ""}) {
        ASSERT_EQ(stage.getMetadataBlob(type, stream), NV_SUCCESS) << type;
        EXPECT_FALSE(stream) << type;
        EXPECT_FALSE(stage.hasMetadataBlob(type)) << type;
    }
}

TEST(ImageStage, BackgroundPixels) {
    FakeStage cmyka(nullptr, "", NVIPixel(0x10402, 5, NVI_UINT8));
    std::unique_ptr<NVIPixel> bg = cmyka.createBackgroundPixel();
    ASSERT_TRUE(bg);
    // With neither a background nor a no-data pixel set, the default depends on the color space:
    // every sample at its maximum here, but zeros with only the last band at 65535 in the next
    // case.
    EXPECT_TRUE(bg->areSamplesAtTypeMax());

    FakeStage rgba(nullptr, "", NVIPixel(0x10301, 4, NVI_UINT16));
    bg = rgba.createBackgroundPixel();
    const std::uint16_t expected[] = {0, 0, 0, 65535};
    for (std::uint16_t b = 0; b < 4; ++b)
        EXPECT_EQ(bg->getBandValue<std::uint16_t>(b), expected[b]);

    FakeStage rgb(nullptr, "", NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    NVIPixel noData(NVI_CS_RGB, 3, NVI_UINT8);
    noData.setAllSampleValuesFromDouble(9);
    rgb.setNoDataPixel(&noData);
    // The buffer has 4 columns and 4 rows, the scene 3 columns and 8 rows. Column 2 of the last
    // row is therefore filled with 9, while column 3 lies outside the scene and stays 0.
    NVISceneBuffer buffer(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 4);
    // The scene is larger than the buffer: the fill stops at the buffer's edge.
    ASSERT_EQ(rgb.fillBackground(NVIScene(0, 0, 3, 8, 1.0), buffer), NV_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint8_t*>(buffer.getSampleAddr(2, 3, 1)), 9);
    EXPECT_EQ(*static_cast<std::uint8_t*>(buffer.getSampleAddr(3, 3, 1)), 0);

    NVIPixel background(NVI_CS_RGB, 3, NVI_UINT8);
    background.setAllSampleValuesFromDouble(200);
    // The no-data value 9 is still set, so reading 200 below proves that the background pixel
    // takes precedence.
    rgb.setBackgroundPixel(&background);
    ASSERT_EQ(rgb.fillBackground(NVIScene(0, 0, 1, 1, 1.0), buffer), NV_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint8_t*>(buffer.getSampleAddr(0, 0, 2)), 200);
    EXPECT_EQ(rgb.createBackgroundPixel()->getBandValue<std::uint8_t>(0), 200);

    double x = 0, y = 0;
    // With the default coordinates x grows by 1 per column and y falls by 1 per row. The corner is
    // the last pixel, column 19 and row 9, not the outer edge at 20 and 10; the center is half of
    // that, 9.5 and 4.5.
    rgb.getGeoPointOfPosition(NVIImage::Position::LowerRight, x, y);
    EXPECT_EQ(x, 19.0);
    EXPECT_EQ(y, -9.0);
    rgb.getGeoPointOfPosition(NVIImage::Position::Center, x, y);
    EXPECT_EQ(x, 9.5);
    EXPECT_EQ(y, -4.5);
}

class TestManager : public NVIImageStageManager {
public:
    explicit TestManager(NVStatus status) : status_(status) {}
    NVStatus createImageStage(std::uint32_t, NVIImageStage*& stage) override {
        // A failing status comes with a null stage, so nothing is left for the caller to release.
        stage = status_ == 0 ? new FakeStage(nullptr, "", NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)) : nullptr;
        return status_;
    }

private:
    NVStatus status_;
};

TEST(ImageStageManager, CreatesThroughCreateImageStage) {
    auto* failing = new TestManager(50004);
    EXPECT_EQ(failing->getNumImages(), 0u);
    // A non-null start value shows that the call itself writes null; this pointer must never be
    // dereferenced.
    NVIImageStage* stage = reinterpret_cast<NVIImageStage*>(1);
    // Having no overview counts as success with a null stage, and the manager's 50004 does not
    // appear.
    EXPECT_EQ(failing->createOverviewImage(stage), NV_SUCCESS);
    EXPECT_EQ(stage, nullptr);
    // The overload that returns a pointer can only say null; the one with an out parameter passes
    // on the status from createImageStage().
    EXPECT_EQ(failing->createImage(0), nullptr);
    EXPECT_EQ(failing->createImage(0, stage), 50004u);
    failing->release();

    auto* working = new TestManager(0);
    working->setNumImages(3);
    EXPECT_EQ(working->getNumImages(), 3u);
    NVIImageStage* created = working->createImage(1);
    ASSERT_NE(created, nullptr);
    // The count drops to 0 at once, so the caller owned the only reference and the manager kept
    // none.
    EXPECT_EQ(created->release(), 0);
    working->release();
}

} // namespace
} // namespace Norvane
