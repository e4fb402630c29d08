/*
 * Checks which stages buildPipeline requests for given options and a fake image, and in which
 * order. JSON options become PipelineParams, a RecordingStages collects one text per requested
 * stage, and an exception is appended as the last entry, so a single list comparison covers
 * stages, order and failure. Where no RecordingStages is alive, the built-in stages are put on the
 * image and the resulting head is examined instead. The default colour profiles are static state
 * that the fixture sets and takes away again.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "GradientTestReader.h"
#include "pipeline/ImageStageRef.h"
#include "filters/NVIPixelTransformFilter.h"
#include "ParameterBag.h"
#include "PipelineParams.h"
#include "RecordingStages.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

using nlohmann::json;
using test::FakeImageStage;
using test::makeImage;
using test::RecordingStages;
using Stages = std::vector<std::string>;

PipelineParams paramsOf(const json& options)
{
    ParameterBag bag;
    bag.update(options);
    PipelineParams params;
    params.init(bag);
    return params;
}

// The stages asked for while building, then the error, if any.
Stages record(RecordingStages& factory, const PipelineParams& params, FakeImageStage& image)
{
    // buildPipeline is not handed the factory. It records simply by being alive, so the caller
    // must construct it before this call and keep it until the list is returned.
    ImageStageRef head;
    head.reset(&image);
    try {
        params.buildPipeline(head);
    } catch (const Error& e) {
        // The error goes behind the stages already recorded, so a test also sees how far the build
        // came before it failed.
        factory.stages.push_back("error " + std::to_string(e.getCode()) + ": " + e.what());
    } catch (const json::exception& e) {
        factory.stages.push_back("json error " + std::to_string(e.id));
    }
    return factory.stages;
}

Stages build(const json& options, FakeImageStage& image)
{
    // A fresh factory for each call keeps the lists of successive builds apart. paramsOf runs
    // before record enters its try block, so an error from init would escape and fail the test;
    // the errors listed below therefore come from building, not from parsing.
    RecordingStages factory;
    return record(factory, paramsOf(options), image);
}

class PipelineBuildWithProfiles : public ::testing::Test {
protected:
    // The profiles are set through a static function and outlast a test, so TearDown has to
    // replace them or tests outside this fixture would see these paths.
    void SetUp() override { PipelineParams::setDefaultColorProfiles("/icc/rgb.icc", "/icc/cmyk.icc"); }
    void TearDown() override { PipelineParams::setDefaultColorProfiles("", ""); }
};

TEST(PipelineBuild, DefaultOptionsOnFullRangeRGBAddNothing)
{
    auto rgb = makeImage(64, 48);
    EXPECT_EQ(build(json::object(), *rgb), Stages{});
    auto gray = makeImage(64, 48, NVI_CS_GRAYSCALE, 1, NVI_UINT16);
    EXPECT_EQ(build(json::object(), *gray), Stages{});
    // The built-in stages add nothing either, so the head stays.
    ImageStageRef head;
    head.reset(rgb.get());
    PipelineParams().buildPipeline(head);
    EXPECT_EQ(head.stage, rgb.get());
}

TEST(PipelineBuild, DynamicRange)
{
    auto u16 = makeImage(8, 8, NVI_CS_RGB, 3, NVI_UINT16);
    // Going from 16 to 8 bits needs a stage even though the image uses its whole range: the full
    // source range is mapped onto the full target range.
    EXPECT_EQ(build({{"datatype", "U8"}}, *u16), Stages{"dynamic-range 0..65535 -> 0..255"});

    // An image that uses part of its range is stretched to the whole range,
    // unless that is switched off.
    NVIPixel low(NVI_CS_RGB, 3, NVI_UINT16);
    NVIPixel high(NVI_CS_RGB, 3, NVI_UINT16);
    low.setSampleValuesFromDouble(100);
    high.setSampleValuesFromDouble(4095);
    u16->setDynamicRange(low, high);
    EXPECT_EQ(build(json::object(), *u16), Stages{"dynamic-range 100..4095 -> 0..65535"});
    EXPECT_EQ(build({{"applydynamicrange", false}}, *u16), Stages{});

    // Overrides: NaN keeps a bound; one pair applies to every band.
    RecordingStages factory;
    // Explicit bounds take effect even with the automatic stretch switched off. The NaN source
    // minimum falls back to the image's own 100, and the NaN output maximum to 65535, the top of
    // the 16-bit output type.
    PipelineParams params = paramsOf({{"applydynamicrange", false}});
    params.setSourceDynamicRange(std::nan(""), 2000);
    params.setOutputDynamicRange(10, std::nan(""));
    EXPECT_EQ(record(factory, params, *u16), Stages{"dynamic-range 100..2000 -> 10..65535"});
}

TEST(PipelineBuild, Alpha)
{
    auto rgba = makeImage(8, 8, NVI_CS_RGB | NVI_CS_ALPHA, 4);
    // A band that may hold real transparency cannot just be cut off, so refusing alpha asks for a
    // mask stage. Once the image states that its alpha is opaque, as below, selecting the three
    // colour bands is enough.
    EXPECT_EQ(build({{"alpha", false}}, *rgba), Stages{"alpha-mask"});
    EXPECT_EQ(build(json::object(), *rgba), Stages{});
    // An alpha band known to be opaque is dropped rather than applied.
    rgba->modifications = NVI_MOD_OPAQUE_ALPHA;
    EXPECT_EQ(build({{"alpha", "no"}}, *rgba), Stages{"band-select-drop-alpha 3"});
    EXPECT_EQ(build(json::object(), *rgba), Stages{"band-select-drop-alpha 3"});
    // An explicit wish for alpha keeps even an opaque band, in contrast to the default above.
    EXPECT_EQ(build({{"alpha", true}}, *rgba), Stages{});

    auto rgb = makeImage(8, 8);
    EXPECT_EQ(build({{"alpha", true}}, *rgb), Stages{"add-alpha mode 3"});
}

TEST_F(PipelineBuildWithProfiles, CMYKGoesThroughRGBAroundFilters)
{
    auto cmyk = makeImage(8, 8, NVI_CS_CMYK, 4);
    const json sepia = {{"filter", {{{"sepia", 1}}}}};
    // The filter has to work on RGB, so one conversion goes before it and another leads back. The
    // first one embeds its target profile, which is why the second finds /icc/rgb.icc as a stream
    // and not as a file.
    EXPECT_EQ(build(sepia, *cmyk), (Stages{
                                        "color-profile file /icc/cmyk.icc -> file /icc/rgb.icc embed",
                                        "pixel-transform sepia value 1 offset 0 gain 1 window 3x3",
                                        "color-profile stream /icc/rgb.icc -> file /icc/cmyk.icc",
                                    }));
    // An embedded profile is the source, and the target on the way back.
    cmyk->iccProfile = "camera-cmyk";
    EXPECT_EQ(build(sepia, *cmyk), (Stages{
                                        "color-profile stream camera-cmyk -> file /icc/rgb.icc embed",
                                        "pixel-transform sepia value 1 offset 0 gain 1 window 3x3",
                                        "color-profile stream /icc/rgb.icc -> stream camera-cmyk embed",
                                    }));
    // Without filters a CMYK image is converted only for a target profile.
    EXPECT_EQ(build(json::object(), *cmyk), Stages{});
    // With embedcolorprofile off the conversion still happens, only the "embed" mark is gone.
    EXPECT_EQ(build({{"colorprofile", "/icc/print-cmyk.icc"}, {"embedcolorprofile", false}}, *cmyk),
              Stages{"color-profile stream camera-cmyk -> file /icc/print-cmyk.icc"});
    // With filters and the default RGB profile as target it stays RGB.
    json toRGB = sepia;
    // This path equals the default RGB profile of the fixture, so the result of the first
    // conversion is already the wanted one and the way back is left out.
    toRGB["colorprofile"] = "/icc/rgb.icc";
    toRGB["colorspace"] = "rgb";
    EXPECT_EQ(build(toRGB, *cmyk), (Stages{
                                       "color-profile stream camera-cmyk -> file /icc/rgb.icc embed",
                                       "pixel-transform sepia value 1 offset 0 gain 1 window 3x3",
                                   }));
}

TEST_F(PipelineBuildWithProfiles, ColorProfilesOfOtherImages)
{
    auto rgb = makeImage(8, 8);
    // No source profile: nothing to convert from.
    EXPECT_EQ(build({{"colorprofile", "/icc/wide.icc"}}, *rgb), Stages{});
    // The same target as above now yields a stage, because the source option supplies the side
    // that the image lacks.
    EXPECT_EQ(build({{"colorprofile", "/icc/wide.icc"}, {"sourcecolorprofile", "/icc/srgb.icc"}}, *rgb),
              Stages{"color-profile file /icc/srgb.icc -> file /icc/wide.icc embed"});
    // The embedded profile wins over the source profile.
    rgb->iccProfile = "camera-rgb";
    // An empty filter array counts as no filtering: the result is one direct conversion, with no
    // detour through the default RGB profile.
    EXPECT_EQ(build({{"colorprofile", "/icc/wide.icc"}, {"sourcecolorprofile", "/icc/srgb.icc"},
                     {"filter", json::array()}},
                    *rgb),
              Stages{"color-profile stream camera-rgb -> file /icc/wide.icc embed"});
}

TEST(PipelineBuild, FilterOperations)
{
    auto rgb = makeImage(8, 8);
    // Ten entries give seven stages. The lone brightness, the lone contrast and the text are
    // skipped without an error. A size given for one side leaves the other at 3, hence 7x3, and
    // 5.9 is cut to 5. An unsharp mask without a value uses 0.1, while a blur carries -1. Since
    // json sorts object keys, the order in which saturate and sepia are written here plays no
    // part.
    const json filters = json::array({
        {{"brightness", 0.1}},                    // without contrast: nothing
        {{"brightness", 0.1}, {"contrast", 1.2}}, // offset 0.1 of 255
        {{"unsharp-mask", 0.8}},
        {{"unsharp-mask", {{"size", 5}}}},
        {{"box-blur", {{"width", 7}}}},
        {{"box-blur", 5.9}},
        {{"saturate", 0.5}, {"sepia", 1}},        // the first key found decides
        {{"hue-rotate", 90}},
        "not an object",
        {{"contrast", 2}},
    });
    EXPECT_EQ(build({{"filter", filters}}, *rgb), (Stages{
                                                      "pixel-transform offset-gain value 0 offset 25.5 gain 1.2 window 3x3",
                                                      "pixel-transform box value 0.8 offset 0 gain 1 window 3x3",
                                                      "pixel-transform box value 0.1 offset 0 gain 1 window 5x5",
                                                      "pixel-transform box value -1 offset 0 gain 1 window 7x3",
                                                      "pixel-transform box value -1 offset 0 gain 1 window 5x5",
                                                      "pixel-transform saturate value 0.5 offset 0 gain 1 window 3x3",
                                                      "pixel-transform hue-rotate value 90 offset 0 gain 1 window 3x3",
                                                  }));
    // A query's filter is a text: no effect.
    EXPECT_EQ(build({{"filter", "[{\"sepia\":1}]"}}, *rgb), Stages{});
    // A number is expected, and nlohmann::json answers the text "1" with type error 302 rather
    // than converting it.
    EXPECT_EQ(build({{"filter", {{{"sepia", "1"}}}}}, *rgb), Stages{"json error 302"});
    // 4 lies between the accepted sizes 3 and 5, so it is refused for being even; 1003 is odd and
    // refused for its size. In both cases no stage is recorded before the error.
    EXPECT_EQ(build({{"filter", {{{"box-blur", 4}}}}}, *rgb),
              Stages{"error 3: could not add a pixel transform filter"});
    EXPECT_EQ(build({{"filter", {{{"box-blur", {{"width", 1003}}}}}}}, *rgb),
              Stages{"error 3: could not add a pixel transform filter"});
    auto f32 = makeImage(8, 8, NVI_CS_RGB, 3, NVI_FLOAT32);
    // The filter itself is the one accepted above; the float samples make it fail, and with a code
    // of its own instead of 3.
    EXPECT_EQ(build({{"filter", {{{"sepia", 1}}}}}, *f32),
              Stages{"error 50001: could not add a pixel transform filter"});
}

TEST(PipelineBuild, StrictColorSpace)
{
    const json strictRGB = {{"strictcolorspace", true}, {"colorspace", "RGB"}};
    auto ms4 = makeImage(8, 8, NVI_CS_MULTISPECTRAL, 4);
    // The first three bands stand in for RGB. With only two bands the last one is repeated, giving
    // [0,1,1], while a single gray band goes through a colour transformer instead.
    EXPECT_EQ(build(strictRGB, *ms4), Stages{"band-select [0,1,2] 3 0x301"});
    auto ms2 = makeImage(8, 8, NVI_CS_MULTISPECTRAL, 2);
    EXPECT_EQ(build(strictRGB, *ms2), Stages{"band-select [0,1,1] 3 0x301"});
    auto gray = makeImage(8, 8, NVI_CS_GRAYSCALE, 1);
    EXPECT_EQ(build(strictRGB, *gray), Stages{"color-transformer 0x301"});

    json twoBands = strictRGB;
    // The length of the map is checked against the three bands that strict RGB demands: two
    // entries are too few and four too many, although the image has all four bands.
    twoBands["bandmap"] = "0,1";
    EXPECT_EQ(build(twoBands, *ms4), Stages{"error 3: bad band too small for colorspace"});
    twoBands["bandmap"] = "0,1,2,3";
    EXPECT_EQ(build(twoBands, *ms4), Stages{"error 3: bad band too large for colorspace"});
    // A band the image lacks is refused before any filter reads it.
    EXPECT_EQ(build({{"bandmap", "0,7"}}, *ms4), Stages{"error 3: could not add a band select filter"});
    // A band map keeps a wanted alpha band.
    auto rgba = makeImage(8, 8, NVI_CS_RGB | NVI_CS_ALPHA, 4);
    // Three entries give four bands: index 3, the alpha band of the image, is appended to the map
    // because alpha was not refused.
    EXPECT_EQ(build({{"bandmap", "2,1,0"}}, *rgba), Stages{"band-select [2,1,0,3] 4 0x10301"});
    // Strict multispectral shapes nothing.
    EXPECT_EQ(build({{"strictcolorspace", true}, {"colorspace", "multispectral"}}, *ms4), Stages{});
}

TEST(PipelineBuild, BuiltInBandSelection)
{
    // A band map and a dropped opaque alpha band both become band selection
    // stages over the image.
    auto rgb = makeImage(8, 8);
    auto rgba = makeImage(8, 8, NVI_CS_RGB | NVI_CS_ALPHA, 4);
    rgba->modifications = NVI_MOD_OPAQUE_ALPHA;
    auto ms4 = makeImage(8, 8, NVI_CS_MULTISPECTRAL, 4);
    struct Case {
        json options;
        FakeImageStage* image;
        NVIColorSpace colorSpace;
        std::uint16_t bands;
    };
    const Case cases[] = {
        {{{"bandmap", "2,1,0"}}, rgb.get(), NVI_CS_RGB, 3},
        {{{"bandmap", "3,0,1"}}, ms4.get(), NVI_CS_MULTISPECTRAL, 3},
        {json::object(), rgba.get(), NVI_CS_RGB, 3},
    };
    for (const Case& c : cases) {
        // No RecordingStages is alive here, so head ends up at a real band selection stage that
        // can be asked for its properties.
        ImageStageRef head;
        head.reset(c.image);
        paramsOf(c.options).buildPipeline(head);
        ASSERT_NE(head.stage, c.image) << c.options.dump();
        // The image directly below the head proves that exactly one stage was added.
        EXPECT_EQ(head.stage->getPreviousStage(), c.image) << c.options.dump();
        EXPECT_EQ(head.stage->getColorSpace(), c.colorSpace) << c.options.dump();
        EXPECT_EQ(head.stage->getNumBands(), c.bands) << c.options.dump();
        EXPECT_NE(head.stage->getModifications(NVIScene(0, 0, 8, 8, 1.0)) & NVI_MOD_REORDERED_BANDS, 0u)
            << c.options.dump();
    }
}

TEST(PipelineBuild, OrientationCropAndFrame)
{
    auto rgb = makeImage(301, 200);
    // Turning by 90 degrees alone would be orientation 6; the mirroring makes it 5. An angle such
    // as 45 passes init and is refused only when the pipeline is built.
    EXPECT_EQ(build({{"rotate", 90}, {"flip-horizontal", true}}, *rgb), Stages{"orientation 5"});
    EXPECT_EQ(build({{"rotate", 45}}, *rgb), Stages{"error 3: invalid orientation"});
    // The offset is half the difference between frame and image: (600 - 301) / 2 is 149 and (400 -
    // 200) / 2 is 100. In the next case the crop leaves 100x50 after the turn, so the 50x60 frame
    // starts at (50 - 100) / 2 = -25 and (60 - 50) / 2 = 5. Crop corners are inclusive: 10 + 100 -
    // 1 is 109.
    EXPECT_EQ(build({{"forwatermark", "600,400"}}, *rgb), Stages{"embedded 600x400 at (149, 100)"});
    // The frame centres the turned image; odd differences truncate toward zero.
    EXPECT_EQ(build({{"rotate", 270}, {"crop", "10,20,100,50"}, {"forwatermark", "50,60"}}, *rgb),
              (Stages{"orientation 8", "crop (10, 20, 109, 69)", "embedded 50x60 at (-25, 5)"}));
    // A width of zero gets through init and is refused when the crop stage is added.
    EXPECT_EQ(build({{"crop", {0, 0, 0, 5}}}, *rgb), Stages{"error 3: could not add a crop filter"});
}

TEST(PipelineBuild, WatermarkWinsOverFrame)
{
    test::TempDirectory dir;
    // The reader has to stay registered while the pipeline is built, because the watermark file is
    // a gradient file.
    test::ScopedGradientReader gradients;
    const std::string mark = dir.path() + "/mark.nvgrad";
    ASSERT_TRUE(test::writeGradientFile(mark, test::GradientSpec()));
    auto rgb = makeImage(301, 200);
    EXPECT_EQ(build({{"watermark", {{"filepath", mark}, {"transparency", 0.25}}}, {"forwatermark", 600}}, *rgb),
              Stages{"watermark opacity 0.25 position 8 margin 0"});
    // No file is written under this name, yet the error speaks of the format and not of a missing
    // file.
    EXPECT_EQ(build({{"watermark", {{"filepath", dir.path() + "/mark.gif"}, {"transparency", 1}}}}, *rgb),
              Stages{"error 3: unsupported image format"});
}

TEST(PipelineBuild, FailuresNameTheStage)
{
    auto u16 = makeImage(8, 8, NVI_CS_RGB, 3, NVI_UINT16);
    // Two options that each need a stage, dynamic range first and orientation second, so that a
    // failure can be placed at either point of the build.
    const PipelineParams toU8 = paramsOf({{"datatype", "U8"}, {"rotate", 90}});
    {
        RecordingStages factory;
        // A stage that cannot be created ends with code 8, one that cannot be set up with code 9.
        // In the second case the failing stage has already been recorded, so its text stands
        // before the error.
        factory.failCreate.insert("dynamic-range");
        EXPECT_EQ(record(factory, toU8, *u16).back(), "error 8: could not create a dynamic range filter");
    }
    {
        RecordingStages factory;
        factory.failSetup.insert("orientation");
        EXPECT_EQ(record(factory, toU8, *u16),
                  (Stages{"dynamic-range 0..65535 -> 0..255", "orientation 6", "error 9: could not add orientation filter"}));
    }
    // Without stand-ins the SDK builds the pixel transform filter.
    ImageStageRef head;
    head.reset(u16.get());
    paramsOf({{"filter", {{{"sepia", 1}}}}}).buildPipeline(head);
    EXPECT_NE(dynamic_cast<NVIPixelTransformFilter*>(head.stage), nullptr);
}

// Profile paths come with requests: a pipe or a device named as a profile is
// refused at once by the built-in stages, never opened (a pipe without a
// writer would hold the request for ever).
TEST(PipelineBuild, ProfilesThatAreNoRegularFilesAreRefused)
{
    test::TempDirectory folder;
    const std::string pipe = folder / "profile.icc";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto rgb = makeImage(8, 8);
    // Both profiles must be given, since without a source there would be no conversion and so no
    // check. The three pairs put the pipe on either side and on both.
    for (const json& options : {json{{"colorprofile", pipe}, {"sourcecolorprofile", "/dev/zero"}},
                                json{{"colorprofile", "/dev/zero"}, {"sourcecolorprofile", pipe}},
                                json{{"colorprofile", pipe}, {"sourcecolorprofile", pipe}}}) {
        SCOPED_TRACE(options.dump());
        ImageStageRef head;
        head.reset(rgb.get());
        try {
            paramsOf(options).buildPipeline(head);
            // Without this line a build that raises no error would pass unnoticed, as the checks
            // sit in the catch block.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 50246);
            EXPECT_STREQ(e.what(), "could not add color profile transformer filter");
        }
    }
}

} // namespace
} // namespace Norvane
