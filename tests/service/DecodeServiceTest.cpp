/*
 * Tests DecodeService from its arithmetic up to whole requests: tables for strip heights,
 * magnification ranges and working memory, then reprojection on a fake stage, then decodes into a
 * memory stream and into files, and at the end several threads sharing one cache. The decodes
 * write raw dumps, so their output can be compared byte by byte with samples computed or read from
 * the source. The fixtures' helpers turn a thrown Error into a return value, in which code -1
 * stands for no error. A decode on an ImageStageRef empties it, whether it succeeds or fails, so
 * it has to be set again before the next one.
 */
#include <gtest/gtest.h>

#include <cpl_conv.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "georef/CoordinateSystemHelpers.h"
#include "DecodeService.h"
#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "pipeline/ImageStageRef.h"
#include "georef/NVIGDALWarpFilter.h"
#include "GradientTestReader.h"
#include "ImageCache.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVISceneBuffer.h"
#include "OutputParams.h"
#include "PipelineParams.h"
#include "RawDumpWriter.h"
#include "SceneParams.h"
#include "georef/RPCCoefficientRecords.h"
#include "ScopedTestState.h"
#include "ScriptedServiceCalls.h"
#include "TestPipeline.h"
#include "foundation/URI.h"

namespace Norvane {
namespace {

// Without progress the height comes from a budget of 512 MiB: rows of 3 x 4096 = 12288 bytes fit
// 43690 times. An image of 1000 rows caps that at 2000, while one of 100000 rows leaves it as it
// is. With progress the rows are divided by eight, rounding up, and an odd result goes up to the
// next even number.
TEST(DecodeServiceStrips, StripHeightTable)
{
    struct Case {
        std::uint32_t bytesPerPixel, columns, rows;
        bool progress;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {3, 4096, 1000, true, 126},   // 1007 / 8 = 125, made even
        {3, 4096, 1000, false, 2000}, // 43690 rows fit: capped at twice the rows
        {3, 4096, 100000, false, 43690},
        {1, 64, 64, true, 8},         // eight strips: progress in eighths
        {1, 64, 17, true, 4},         // 24 / 8 = 3, made even
        {1, 64, 1, true, 2},          // never fewer than 2 rows
        {1, 64, 1, false, 2},         // nor more than twice the rows
        {8, 1u << 26, 10, false, 2},  // 512 MiB hold less than one row
        {0, 64, 64, false, 0},        // no bytes, columns or rows: no strip height
        {3, 0, 64, false, 0},
        {3, 64, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytesPerPixel << " B x " << c.columns << " x " << c.rows
                                        << (c.progress ? " progress" : ""));
        EXPECT_EQ(DecodeService::getStripHeight(c.bytesPerPixel, c.columns, c.rows, c.progress), c.expected);
    }
}

TEST(DecodeServiceMultiRes, DecisionTable)
{
    // lo and hi bound what the head can read. Inside that range a power of two needs no filter,
    // and other values need one unless the head takes any magnification. An aspect other than 1
    // needs the filter even at a native level.
    struct Case {
        double magnification, lo, hi;
        bool anyMagnification;
        double aspect;
        bool needed;
    };
    const double lo = 1.0 / 64;
    const Case cases[] = {
        {1.0, lo, 1.0, false, 1.0, false},    // native level
        {0.25, lo, 1.0, false, 1.0, false},   // native power of two
        {0.3, lo, 1.0, false, 1.0, true},     // between levels
        {0.3, lo, 1.0, true, 1.0, false},     // the head reads any magnification
        {2.0, lo, 1.0, true, 1.0, true},      // above the range
        {1.0 / 128, lo, 1.0, true, 1.0, true}, // below the range
        {1.0, lo, 1.0, false, 2.0, true},     // a geographic scene's aspect
        {0.5, lo, 1.0, false, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.magnification << " aspect " << c.aspect);
        EXPECT_EQ(DecodeService::needsMultiResFilter(c.magnification, c.lo, c.hi, c.anyMagnification, c.aspect),
                  c.needed);
    }
}

TEST(DecodeServiceMultiRes, RangeWidensToTheLevelsAroundTheMagnification)
{
    double lower = 0.0;
    double upper = 0.0;
    // 0.3 lies between the levels 0.25 and 0.5, and the range reaches one level further on both
    // sides, to 0.125 and 1. In the same way 3.0 lies between 2 and 4, which gives the upper bound
    // 8. A given range that is already wider stays as it is, as the second call shows.
    DecodeService::getMultiResRange(0.3, 0.5, 0.5, lower, upper);
    EXPECT_EQ(lower, 0.125);
    EXPECT_EQ(upper, 1.0);
    DecodeService::getMultiResRange(0.3, 1.0 / 64, 4.0, lower, upper);
    EXPECT_EQ(lower, 1.0 / 64);
    EXPECT_EQ(upper, 4.0);
    DecodeService::getMultiResRange(3.0, 1.0 / 64, 1.0, lower, upper);
    EXPECT_EQ(lower, 1.0 / 64);
    EXPECT_EQ(upper, 8.0);
}

// Holds a fake 100 by 50 image in WGS 84 as the head of a pipeline. source is a plain pointer to
// the stage whose reference went to head, so a test can change its coordinate system or metadata
// and can tell whether something was stacked on top of it.
class DecodeReprojection : public testing::Test {
protected:
    void SetUp() override
    {
        auto image = test::makeImage(100, 50);
        image->geo.setWKT(kBuiltinWGS84WKT);
        source = image.get();
        head.stage = image.release();
    }

    // The error pushReprojection throws, or code -1 when it throws none.
    Error reproject(const char* crs, double inverseAspect = 1.0, bool snap = false)
    {
        try {
            DecodeService::pushReprojection(head, crs, ResampleMethod::BICUBIC, inverseAspect, snap, true);
        } catch (const Error& e) {
            return e;
        }
        return NV_ERROR(-1);
    }

    test::FakeImageStage* source = nullptr;
    ImageStageRef head;
};

// Sets GDAL's GDAL_DATA option to the folder in which GDAL finds gdalvrt.xsd, for as long as the
// object lives. The destructor puts the earlier value back; an empty old_ stands for no earlier
// value, and the null then clears the option.
class GDALDataForTest {
public:
    GDALDataForTest()
    {
        // The value is copied because GDAL owns the returned text, and setting the option below
        // may invalidate it.
        if (const char* old = CPLGetConfigOption("GDAL_DATA", nullptr)) {
            old_ = old;
        }
        const char* file = CPLFindFile("gdal", "gdalvrt.xsd");
        std::string dir = file ? std::string(file) : std::string();
        // Cuts the file name off at the last slash. If no file was found the text is empty, rfind
        // returns npos and the result stays empty.
        dir = dir.substr(0, dir.rfind('/'));
        CPLSetConfigOption("GDAL_DATA", dir.c_str());
    }
    ~GDALDataForTest() { CPLSetConfigOption("GDAL_DATA", old_.empty() ? nullptr : old_.c_str()); }

private:
    std::string old_;
};

TEST_F(DecodeReprojection, SourceWithoutCoordinateSystemFails)
{
    source->geo.setWKT(nullptr);
    const Error e = reproject("EPSG:4326");
    EXPECT_EQ(e.getCode(), 51109);
    EXPECT_STREQ(e.what(), "the source crs is not set");
}

TEST_F(DecodeReprojection, UnknownDestinationFails)
{
    // The last name is the path of an existing file, which has to be refused with the same error
    // as an unknown name.
    for (const char* crs : {"EPSG:99999", "no such system", "/etc/passwd"}) {
        SCOPED_TRACE(crs);
        const Error e = reproject(crs);
        EXPECT_EQ(e.getCode(), 51110);
        EXPECT_STREQ(e.what(), "the destination crs is not supported");
    }
}

TEST_F(DecodeReprojection, SameSystemAddsNoWarp)
{
    // While this object lives, the calls that guess a grid and create warp stages go to scripted
    // replacements, which note each call. An empty list therefore shows that no grid was even
    // guessed.
    test::ScriptedServiceCalls factory;
    EXPECT_EQ(reproject("EPSG:4326").getCode(), -1);
    EXPECT_TRUE(factory.calls.empty());
    EXPECT_EQ(head.stage, source);
}

TEST_F(DecodeReprojection, OtherSystemIsWarpedThroughAWarpFilter)
{
    // The real warp filter in the first half needs GDAL's data files; the second half runs on
    // scripted calls.
    const GDALDataForTest gdalData;
    {
        // Without stand-ins a GDAL warp filter is stacked onto the guessed grid.
        ASSERT_EQ(reproject("EPSG:3857").getCode(), -1);
        auto* warp = dynamic_cast<NVIGDALWarpFilter*>(head.stage);
        ASSERT_NE(warp, nullptr);
        // The warp must sit directly on the source, not on some stage in between.
        EXPECT_EQ(warp->getPreviousStage(), source);
        std::int32_t code = 0;
        bool matches = false;
        ASSERT_EQ(wktToEPSGCode(warp->getGeoCoord().getWKT(), code, matches), 0);
        EXPECT_EQ(code, 3857);
        EXPECT_GT(warp->getWidth(), 0u);
        // reproject passes BICUBIC, which reaches the warp filter as 3.
        EXPECT_EQ(warp->getResampleMethod(), 3);
        // Takes the warp off again, so that the scripted calls below start from the bare source.
        head.reset(source);
    }
    test::ScriptedServiceCalls factory;
    // The log fixes the order: the grid is guessed first, with the aspect and the snapping handed
    // in here, and the warp is created after it.
    EXPECT_EQ(reproject("EPSG:3857", 0.5, true).getCode(), -1);
    EXPECT_EQ(factory.calls, (std::vector<std::string>{"guess 0.500000 snap", "warp 10x20 3"}));
    std::int32_t code = 0;
    bool matches = false;
    ASSERT_EQ(wktToEPSGCode(factory.destinationWkt.c_str(), code, matches), 0);
    EXPECT_EQ(code, 3857);

    // Two failures share one message but differ in code. A warp that is not created gives 8, while
    // a failing status is passed on unchanged, here 51234.
    factory.calls.clear();
    factory.warpCreated = false;
    Error e = reproject("EPSG:3857");
    EXPECT_EQ(e.getCode(), 8);
    EXPECT_STREQ(e.what(), "could not add warp filter");
    factory.warpCreated = true;
    factory.warpStatus = 51234;
    e = reproject("EPSG:3857");
    EXPECT_EQ(e.getCode(), 51234);
    EXPECT_STREQ(e.what(), "could not add warp filter");
}

TEST_F(DecodeReprojection, RPCImagesNeedTheWarpFilter)
{
    const GDALDataForTest gdalData;
    // Without coefficients the head stays as it is.
    DecodeService::pushRPCWarpFilter(head, ResampleMethod::NEAREST);
    EXPECT_EQ(head.stage, source);

    // Builds one KEY=value text for each known RPC key, with as many ones as the key has values: a
    // count of 3 gives "1 1 1". The numbers are complete enough to be stored, but form no usable
    // model.
    std::vector<std::string> items;
    for (const RPCKeyInfo& key : kRPCKeys) {
        std::string value = "1";
        for (std::uint32_t i = 1; i < key.count; ++i) {
            value += " 1";
        }
        items.push_back(std::string(key.key) + "=" + value);
    }
    // The pointers are taken in a second loop, once items has stopped growing. A push_back that
    // reallocates would move the strings and could leave earlier pointers dangling.
    std::vector<const char*> list;
    for (const std::string& item : items) {
        list.push_back(item.c_str());
    }
    // GDAL's string lists end with a null pointer.
    list.push_back(nullptr);
    ASSERT_EQ(writeRPCRecordsFromGDALMetadata(source->metadata, list.data()), 0);
    ASSERT_TRUE(hasRPCCoefficients(source->metadata));
    // A model whose corners do not project fails cleanly.
    try {
        DecodeService::pushRPCWarpFilter(head, ResampleMethod::NEAREST);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 51111);
        EXPECT_STREQ(e.what(), "could not add rpc warp filter");
    }
    // The failed attempt must not leave a half-built stage on the head.
    EXPECT_EQ(head.stage, source);
    // Not in WGS 84: no RPC warp.
    source->geo.setWKT(nullptr);
    DecodeService::pushRPCWarpFilter(head, ResampleMethod::NEAREST);
    EXPECT_EQ(head.stage, source);
}

TEST_F(DecodeReprojection, RPCWarpFailureIsReported)
{
    test::ScriptedServiceCalls factory;
    // The source has no coefficients here, yet the scripted call is reached and its status
    // reported. The test for coefficients therefore lies behind the replaced call, not in front of
    // it.
    factory.rpcStatus = 51200;
    try {
        DecodeService::pushRPCWarpFilter(head, ResampleMethod::NEAREST);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 51200);
        EXPECT_STREQ(e.what(), "could not add rpc warp filter");
    }
    EXPECT_EQ(factory.calls, std::vector<std::string>{"rpc 1"});
}

} // namespace
} // namespace Norvane

// End to end: the core over a generated reader, and the file form over the
// gradient test reader in the image cache, writing raw dumps.
namespace Norvane {
namespace {

// The raw dump of a stage's scene, band-interleaved, as the dump writer
// writes it.
std::vector<unsigned char> expectedDump(NVIImageStage& stage, const NVIScene& scene)
{
    std::unique_ptr<NVISceneBuffer> buffer;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is
    // recorded with EXPECT.
    EXPECT_EQ(test::readScene(stage, scene, buffer), 0);
    std::vector<unsigned char> bytes;
    for (std::uint32_t r = 0; r < buffer->getNumRows(); ++r) {
        for (std::uint32_t c = 0; c < buffer->getNumCols(); ++c) {
            for (std::uint16_t b = 0; b < buffer->getNumBands(); ++b) {
                // One byte per sample is enough, as the readers compared here deliver 8-bit
                // pixels.
                bytes.push_back(static_cast<unsigned char>(test::sampleAt(*buffer, c, r, b)));
            }
        }
    }
    return bytes;
}

// Records the hook and hands out the test's delegates.
class RecordingDelegate : public DecodeService::Delegate {
public:
    void updatePipelineParams(NVIImageStage&, PipelineParams& params) override
    {
        ++hookCalls;
        // Notes the setting as it stands when the hook runs, so a test can compare it with the
        // request's own parameters after the decode.
        strictInHook = params.getStrictColorSpace();
    }
    NVIProgressDelegate* getProgressDelegate() override { return progress; }
    NVIInterruptDelegate* getInterruptDelegate() override { return interrupt; }

    int hookCalls = 0;
    bool strictInHook = false;
    // Both delegates are borrowed from the test. Null, the default, means a decode without
    // progress reports or interruption.
    NVIProgressDelegate* progress = nullptr;
    NVIInterruptDelegate* interrupt = nullptr;
};

// Runs the core over a generated 40 by 30 RGB reader into a memory stream. A test that decodes
// more than once must give the reader back to head each time, and take a fresh stream where it
// compares the bytes of a later run.
class DecodeCore : public testing::Test {
protected:
    void SetUp() override
    {
        reader = new test::TestImageReader(40, 30, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        reader->setMagnificationRange(1.0 / 64, 1.0);
        // The test keeps the reader alive to compare with; the head takes
        // a reference of its own.
        head.reset(reader);
        freshStream();
    }

    void freshStream()
    {
        stream = std::make_unique<NVIODynamicMemStream>();
        ASSERT_EQ(stream->initialize(4096, 1.6f), 0);
        ASSERT_EQ(stream->open(), 0);
    }
    // Gives back the reference that came with new. If head is still set, its own reference lasts
    // until the fixture is destroyed.
    void TearDown() override { reader->release(); }

    // The error the core throws, or code -1.
    Error decode(const ParameterBag& bag, DecodeService::Delegate& delegate)
    {
        PipelineParams pipeline;
        pipeline.init(bag);
        const auto scene = SceneParams::create(bag);
        const auto output = OutputParams::create(bag);
        try {
            DecodeService::decode("test:image", head, pipeline, *scene, *output, *stream, delegate);
        } catch (const Error& e) {
            // Checked on both ways out: a finished request, failed or not, must not hold on to the
            // stage.
            EXPECT_EQ(head.stage, nullptr);
            return e;
        }
        EXPECT_EQ(head.stage, nullptr);
        return NV_ERROR(-1);
    }

    std::vector<unsigned char> written() const
    {
        return std::vector<unsigned char>(stream->getData(), stream->getData() + stream->getSize());
    }

    test::TestImageReader* reader = nullptr;
    ImageStageRef head;
    std::unique_ptr<NVIODynamicMemStream> stream;
    test::ScopedRawDumpWriter writers;
};

TEST_F(DecodeCore, WritesTheSceneWithoutChangingTheRequest)
{
    ParameterBag bag;
    // With a magnification and no scene, the whole image is decoded, here 40 by 30 pixels at 1.
    bag.insert("mag", 1);
    PipelineParams pipeline;
    pipeline.init(bag);
    const auto scene = SceneParams::create(bag);
    const auto output = OutputParams::create(bag);
    RecordingDelegate delegate;
    DecodeService::decode("test:image", head, pipeline, *scene, *output, *stream, delegate);
    EXPECT_EQ(head.stage, nullptr);
    // The JPEG format made the service's copy strict; the request's own
    // parameters stay as they were.
    EXPECT_EQ(delegate.hookCalls, 1);
    EXPECT_TRUE(delegate.strictInHook);
    EXPECT_FALSE(pipeline.getStrictColorSpace());
    EXPECT_EQ(written(), expectedDump(*reader, NVIScene(0, 0, 40, 30, 1.0)));
    // No progress delegate: one strip of the whole scene.
    EXPECT_EQ(writers.stats.stripHeights, std::vector<std::uint32_t>{60});
    EXPECT_EQ(test::RawDumpStats::live, 0);
}

TEST_F(DecodeCore, ProgressInEighths)
{
    test::RecordingProgress progress;
    RecordingDelegate delegate;
    delegate.progress = &progress;
    ParameterBag bag;
    bag.insert("mag", 1);
    ASSERT_EQ(decode(bag, delegate).getCode(), -1);
    // 37 / 8 gives 4 rows, which is already even. That makes seven strips of 4 rows and a last one
    // of 2.
    EXPECT_EQ(writers.stats.stripHeights, std::vector<std::uint32_t>{4});
    // Two reports of 0 come before the first strip is done, then one follows at the end of each of
    // the eight strips, the last at 30 / 30 = 1.
    const std::vector<float> expected = {0.0f, 0.0f, 4 / 30.0f, 8 / 30.0f, 12 / 30.0f, 16 / 30.0f,
                                         20 / 30.0f, 24 / 30.0f, 28 / 30.0f, 1.0f};
    EXPECT_EQ(progress.fractions, expected);
}

TEST_F(DecodeCore, MagnificationsAndScenesOutsideTheImage)
{
    RecordingDelegate delegate;
    {
        // A native level is read by the reader itself.
        ParameterBag bag;
        bag.insert("mag", 0.5);
        ASSERT_EQ(decode(bag, delegate).getCode(), -1);
        EXPECT_EQ(written(), expectedDump(*reader, NVIScene(0, 0, 20, 15, 0.5)));
    }
    {
        // Between levels a multi-resolution stage resamples.
        head.reset(reader);
        freshStream();
        ParameterBag bag;
        bag.insert("mag", 0.3);
        ASSERT_EQ(decode(bag, delegate).getCode(), -1);
        // 0.3 of 40 by 30 is 12 by 9 pixels in three bands, 324 bytes. Only the size is compared,
        // since the resampled values match no level of the reader.
        EXPECT_EQ(written().size(), 12u * 9u * 3u);
    }
    {
        // A scene reaching past the image's edges is embedded in a canvas.
        head.reset(reader);
        freshStream();
        ParameterBag bag;
        // The scene starts two columns left of the image and one row above it. Of its 4 by 3
        // pixels, columns 2 and 3 of rows 1 and 2 show the image's first 2 by 2 pixels, and the
        // rest is zero.
        bag.insert("scene", "-2,-1,4,3,1.0");
        ASSERT_EQ(decode(bag, delegate).getCode(), -1);
        const std::vector<unsigned char> bytes = written();
        ASSERT_EQ(bytes.size(), 4u * 3u * 3u);
        const std::vector<unsigned char> inside = expectedDump(*reader, NVIScene(0, 0, 2, 2, 1.0));
        for (std::uint32_t r = 0; r < 3; ++r) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                for (std::uint32_t b = 0; b < 3; ++b) {
                    // Moves a canvas position back into the image by the scene's offset: row 2,
                    // column 3, band 1 reads inside[(1 * 2 + 1) * 3 + 1], which is byte 10.
                    const unsigned char expected = (r >= 1 && c >= 2) ? inside[((r - 1) * 2 + (c - 2)) * 3 + b] : 0;
                    EXPECT_EQ(bytes[(r * 4 + c) * 3 + b], expected) << r << " " << c << " " << b;
                }
            }
        }
    }
}

TEST_F(DecodeCore, FailuresReleaseTheHead)
{
    struct Case {
        const char* name;
        // Plants the fault of one case, in the reader, the writer or the delegate, just before its
        // decode.
        std::function<void(RecordingDelegate&, test::ScriptedInterrupt&)> arrange;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"reader strip", [this](auto&, auto&) { reader->failStrip(0, 50101); }, 50101, "could not decode scene"},
        {"writer strip", [this](auto&, auto&) { writers.failStrip(0, 50005); }, 50005, "could not decode scene"},
        {"interrupt", [](auto& d, auto& i) { d.interrupt = &i; }, 50031, "could not decode scene"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        head.reset(reader);
        // No strip has this number, so the writer's failure from an earlier case is switched off.
        writers.failStrip(UINT32_MAX, 0);
        RecordingDelegate delegate;
        // Created for each case, but it has an effect only where arrange hands it to the delegate.
        test::ScriptedInterrupt interrupt(0);
        c.arrange(delegate, interrupt);
        ParameterBag bag;
        bag.insert("mag", 1);
        const Error e = decode(bag, delegate);
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_STREQ(e.what(), c.message);
        // A failure in the middle of a scene must still end the read, or the reader could not
        // serve another one.
        EXPECT_FALSE(reader->isReading());
        EXPECT_EQ(test::RawDumpStats::live, 0);
    }
    // A format the pipeline cannot serve fails before anything is written.
    head.reset(reader);
    RecordingDelegate delegate;
    ParameterBag bag;
    bag.insert("mag", 1);
    bag.insert("outputformat", "pyrion");
    const Error e = decode(bag, delegate);
    EXPECT_NE(e.getCode(), -1);
    // The loop above wrote to this same stream, so its failures at the first strip must have left
    // it empty as well.
    EXPECT_TRUE(written().empty());
}

// Decodes a 16 by 16 gradient file to a path, through a cache shared by the decodes of one test.
// Input and output lie in one temporary folder, so the list of names shows stray or missing files.
class DecodeFile : public testing::Test {
protected:
    void SetUp() override
    {
        test::GradientSpec spec;
        spec.width = 16;
        spec.height = 16;
        image = folder / "in.nvgrad";
        ASSERT_TRUE(test::writeGradientFile(image, spec));
    }

    Error decodeTo(const std::string& path)
    {
        ParameterBag bag;
        bag.insert("mag", 1);
        PipelineParams pipeline;
        pipeline.init(bag);
        const auto scene = SceneParams::create(bag);
        const auto output = OutputParams::create(bag);
        DecodeService::Delegate delegate;
        try {
            DecodeService::decode(cache, URI(NVFileSpec(image.c_str(), NVFileSpec::kUTF8)), pipeline, *scene,
                                  *output, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), delegate);
        } catch (const Error& e) {
            return e;
        }
        return NV_ERROR(-1);
    }

    std::vector<std::string> names() const { return folder.names(); }

    // Computes the expected file without the reader: 16 x 16 pixels in three bands, row by row,
    // 768 bytes.
    std::string gradientDump() const
    {
        std::string bytes;
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 16; ++x) {
                for (std::uint16_t b = 0; b < 3; ++b) {
                    bytes.push_back(char(test::gradientValue(test::GradientSpec(), x, y, b)));
                }
            }
        }
        return bytes;
    }

    test::TempDirectory folder;
    std::string image;
    test::ScopedGradientReader gradient;
    test::ScopedRawDumpWriter writers;
    // Declared last and so destroyed first: the cached readers go while the gradient reader is
    // still registered and the folder still exists.
    ImageCache cache{4, 1 << 30};
};

TEST_F(DecodeFile, WritesTheFileAndNothingElse)
{
    folder.writeFile("out.raw", "an earlier output");
    ASSERT_EQ(decodeTo(folder / "out.raw").getCode(), -1);
    EXPECT_EQ(test::readWholeFile(folder / "out.raw"), gradientDump());
    // The full list of names also proves that no temporary file remains beside the output.
    EXPECT_EQ(names(), (std::vector<std::string>{"in.nvgrad", "out.raw"}));
}

TEST_F(DecodeFile, FailuresLeaveNoOutput)
{
    const Error open = decodeTo(folder / "missing/out.raw");
    EXPECT_NE(open.getCode(), 0);
    EXPECT_EQ(std::string(open.what()),
              "could not open: '" + (folder / "missing/out.raw") + "': no such file or directory");

    // An empty path is refused with a message that gives no reason after the quotes.
    const Error empty = decodeTo("");
    EXPECT_EQ(empty.getCode(), 3);
    EXPECT_STREQ(empty.what(), "could not open: ''");

    // This failure comes after the target was accepted, so the output already begun has to be
    // cleaned up.
    writers.failStrip(0, 50005);
    Error write = decodeTo(folder / "out.raw");
    EXPECT_EQ(write.getCode(), 50005);
    EXPECT_STREQ(write.what(), "could not decode scene");
    EXPECT_EQ(names(), std::vector<std::string>{"in.nvgrad"});

    // A file that was there before is left as it was.
    folder.writeFile("out.raw", "an earlier output");
    write = decodeTo(folder / "out.raw");
    EXPECT_EQ(write.getCode(), 50005);
    EXPECT_EQ(test::readWholeFile(folder / "out.raw"), "an earlier output");
    EXPECT_EQ(names(), (std::vector<std::string>{"in.nvgrad", "out.raw"}));

    // After every failure the cached reader is idle again: one copy serves all.
    EXPECT_EQ(cache.getNumReaders(), 1);
}

// The output is renamed into place: a link keeps pointing at the new file,
// an existing file keeps its permissions, and what is no regular file is
// refused before anything is written, never replaced.
TEST_F(DecodeFile, TheTargetIsARegularFileLinksAreFollowed)
{
    folder.writeFile("private.raw", "an earlier output");
    ASSERT_EQ(::chmod((folder / "private.raw").c_str(), 0600), 0);
    // The link's target is relative and resolves from the folder of the link, not from the working
    // directory of the test.
    ASSERT_EQ(::symlink("private.raw", (folder / "link.raw").c_str()), 0);
    ASSERT_EQ(decodeTo(folder / "link.raw").getCode(), -1);
    struct stat info {};
    // lstat looks at the link itself, to show that it was not replaced by a file, while stat below
    // follows it to the target.
    ASSERT_EQ(::lstat((folder / "link.raw").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat((folder / "private.raw").c_str(), &info), 0);
    // 0600 is narrower than what a new file usually gets, so the mode shows that the permissions
    // were carried over.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readWholeFile(folder / "private.raw"), gradientDump());

    // Opening a pipe for writing waits until someone reads it. The kind of target must be known
    // before that, or this test would hang.
    ASSERT_EQ(::mkfifo((folder / "pipe.raw").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder / "folder.raw").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nothing.raw", (folder / "dangling.raw").c_str()), 0);
    const std::pair<const char*, const char*> refusals[] = {
        {"pipe.raw", "not a regular file"},
        {"folder.raw", "not a regular file"},
        {"dangling.raw", "a link to a missing file"},
    };
    for (const auto& [name, reason] : refusals) {
        SCOPED_TRACE(name);
        const Error refused = decodeTo(folder / name);
        EXPECT_EQ(refused.getCode(), 3);
        EXPECT_EQ(std::string(refused.what()), "could not open: '" + (folder / name) + "': " + reason);
    }
    // A refusal must leave the pipe and the folder what they were.
    ASSERT_EQ(::lstat((folder / "pipe.raw").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(::lstat((folder / "folder.raw").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling.raw", "folder.raw", "in.nvgrad", "link.raw", "pipe.raw",
                                                 "private.raw"}));
}

TEST_F(DecodeFile, FailureToCloseLeavesNoOutput)
{
    // The 768 bytes stay in the file's buffer until it is closed; a file
    // size limit of 100 bytes then makes closing fail.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with an error that the service can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, because a lowered hard limit could not be raised again
    // without privileges.
    limited.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Limit and signal handler apply to the whole process, so both are restored before the checks,
    // whose messages may themselves go to a file.
    const Error close = decodeTo(folder / "out.raw");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(close.getCode(), -1);
    EXPECT_EQ(std::string(close.what()), "could not close: '" + (folder / "out.raw") + "': file too large");
    EXPECT_EQ(names(), std::vector<std::string>{"in.nvgrad"});
}

// What writing a scene holds beside its readers: its strips, two where they
// overlap, and the scene again where the output stays in memory.
TEST(DecodeServiceStrips, WorkingBytesTable)
{
    struct Case {
        std::uint32_t bytes, columns, rows, stripHeight;
        bool kept;
        std::uint64_t want;
    };
    // A strip is counted with no more rows than the scene has: 100 rows shrink to 50 in the first
    // case, 2048 to 1024 in the fourth. The second case has several strips but counts one, 3 x 100
    // x 10 = 3000 bytes, as strips this small do not overlap. In the last case the kept output
    // alone exceeds 64 bits, and the sum stops at the largest value instead of wrapping round.
    const Case cases[] = {
        {3, 100, 50, 100, false, 15000},       // one strip of the whole scene
        {3, 100, 50, 10, true, 3000 + 15000},  // a strip and the kept output
        {4, 1024, 4096, 1024, false, 8u << 20},          // strips of 4 MiB overlap
        {4, 1024, 1024, 2048, false, 4u << 20},          // one strip: nothing to overlap
        {65535, 0xFFFFFFFF, 0xFFFFFFFF, 2, true, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeService::getWorkingBytes(c.bytes, c.columns, c.rows, c.stripHeight, c.kept), c.want)
            << c.columns << " x " << c.rows << " in strips of " << c.stripHeight;
    }
}

// Requests rendering at once each reserve their strips and the output they
// keep in memory in the cache's account: where the limit leaves no room, a
// request waits for others to finish, so the requests' working memory never
// passes the limit by more than one request's own need, two requests render
// at once where the limit leaves room for two (the first two to book wait
// for each other before they render), and every request is answered in
// full.
TEST(DecodeWorkingMemory, RequestsAtOnceWaitForRoomWithinTheLimit)
{
    // Holds the first two bookings until both are made: they fit together.
    struct Pair {
        // Guards booked and together while the threads run. The final check reads together without
        // it, after all threads have been joined.
        std::mutex mutex;
        std::condition_variable changed;
        int booked = 0;
        bool together = true;
    };
    class KeptOutput : public DecodeService::Delegate {
    public:
        explicit KeptOutput(Pair& pair) : pair(pair) {}
        std::uint64_t getMaxOutputBytes() override { return 1 << 30; }
        ImageCache::WorkingMemory reserveWorkingMemory(ImageCache& cache, std::uint64_t bytes) override
        {
            // The room is booked before the mutex is taken. A request that waits for room in the
            // cache while holding the mutex would keep the others from reporting their bookings.
            ImageCache::WorkingMemory room = Delegate::reserveWorkingMemory(cache, bytes);
            std::unique_lock lock(pair.mutex);
            // The first booking waits until the second wakes it, and the second finds the
            // condition already met. Later bookings skip the wait. Both keep their room meanwhile,
            // so the count reaches two only if the limit admits two at once; after 30 seconds the
            // test fails instead of hanging.
            if (++pair.booked <= 2) {
                pair.changed.notify_all();
                if (!pair.changed.wait_for(lock, std::chrono::seconds(30), [this] { return pair.booked >= 2; })) {
                    pair.together = false;
                }
            }
            // Ownership of the room passes to the caller, which gives it back by destroying the
            // object.
            return room;
        }

    private:
        Pair& pair;
    };
    test::TempDirectory folder;
    test::ScopedGradientReader gradient;
    test::ScopedRawDumpWriter writers;
    test::GradientSpec spec;
    spec.width = 128;
    spec.height = 128;
    spec.readerMemory = 16384;
    const std::string image = folder / "in.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(image, spec));
    constexpr int kThreads = 8;
    // 256 is twice the 128 rows, the strip height without progress. The need is one strip of 3 x
    // 128 x 128 = 49152 bytes and the kept output of the same size, together 98304.
    const std::uint64_t need = DecodeService::getWorkingBytes(3, 128, 128, 256, true);
    // 8 x 16384 bytes for one reader per thread and 2 x 98304 for two requests make 327680 bytes,
    // so the other six threads have to wait for room.
    const std::uint64_t limit = kThreads * spec.readerMemory + 2 * need;
    ImageCache cache(64, limit);

    Pair pair;
    std::atomic<int> answered{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < kThreads; ++t) {
        // Parameters, stream and delegate belong to a single request. The threads share the cache,
        // the pair and the counter, which outlive them because of the joins below.
        requests.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                ParameterBag bag;
                bag.insert("mag", 1);
                PipelineParams pipeline;
                pipeline.init(bag);
                const auto scene = SceneParams::create(bag);
                const auto output = OutputParams::create(bag);
                NVIODynamicMemStream stream;
                if (stream.initialize(4096, 2.0f) != NV_SUCCESS || stream.open() != NV_SUCCESS) {
                    return;
                }
                KeptOutput delegate(pair);
                try {
                    DecodeService::decode(cache, URI(NVFileSpec(image.c_str(), NVFileSpec::kUTF8)), pipeline,
                                          *scene, *output, stream, delegate);
                } catch (const Error&) {
                    // An exception that left the thread's function would end the whole process.
                    // Returning early leaves the count of answers short instead, and the check
                    // after the joins reports it.
                    return;
                }
                if (stream.getSize() == 128 * 128 * 3) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& request : requests) {
        request.join();
    }
    EXPECT_EQ(answered, kThreads * 3);
    EXPECT_TRUE(pair.together) << "two requests could not hold their room at once";
    EXPECT_LE(cache.takePeakWorkingMemory(), limit + need);
    // Once the requests are done, their reservations must have been given back in full.
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
}

} // namespace
} // namespace Norvane
