/*
 * Checks PipelineParams on its own, without building a pipeline: how init turns a bag of JSON
 * options into fields, what the parameters answer about a given image, and how the update
 * functions fit data type and colour space to what an output format allows. initOf and afterUpdate
 * turn a result or an exception into text, so good and bad outcomes are compared in the same way.
 * The images are fakes that only supply properties such as colour space, band count and data type.
 */
#include "PipelineParams.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "ParameterBag.h"

namespace Norvane {
namespace {

using nlohmann::json;
using test::makeImage;

// The outcome of init as text: "ok" or the error.
std::string initOf(PipelineParams& params, const json& options)
{
    // The parameters come in by reference, so a test can read the fields after a successful init,
    // or call it again to see what a second bag changes.
    ParameterBag bag;
    bag.update(options);
    try {
        params.init(bag);
        return "ok";
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    } catch (const json::exception& e) {
        return "json error " + std::to_string(e.id);
    }
}

TEST(PipelineParams, EmptyBagKeepsTheDefaults)
{
    PipelineParams params;
    // A failed init would make the checks of the fields below meaningless, hence ASSERT.
    ASSERT_EQ(initOf(params, json::object()), "ok");
    EXPECT_EQ(params.getDataTypeField(), NVI_DATATYPE_UNKNOWN);
    EXPECT_EQ(params.getColorSpaceField(), NVI_CS_UNKNOWN);
    EXPECT_TRUE(params.getApplyDynamicRange());
    EXPECT_TRUE(params.getEmbedColorProfile());
    EXPECT_EQ(params.getAlpha(), PipelineParams::ALPHA_SAME);
    EXPECT_EQ(params.getResample(), ResampleMethod::BILINEAR);
    EXPECT_TRUE(params.getFilter().is_null());
    // Unset values show in two ways: a null pointer for the crs and the watermark, and an option
    // object with isSet() for the crop, whose value() throws when nothing was set.
    EXPECT_EQ(params.getCrs(), nullptr);
    EXPECT_EQ(params.getWatermark(), nullptr);
    EXPECT_FALSE(params.getCrop().isSet());
    EXPECT_TRUE(params.getCacheReader());
    // 1 stands for an image that is neither turned nor mirrored.
    EXPECT_EQ(params.getOrientation(), 1);
    try {
        params.getCrop().value();
        FAIL() << "an unset option has no value";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 1);
        EXPECT_STREQ(e.what(), "value not set");
    }
}

TEST(PipelineParams, InitReadsEveryKey)
{
    PipelineParams params;
    // The values mix the accepted forms on purpose: words and numbers for booleans, a rotation as
    // text, "Yes" with a capital letter, and a band map whose trailing comma adds no band.
    ASSERT_EQ(initOf(params, {{"datatype", "u16"},
                              {"applydynamicrange", "no"},
                              {"colorspace", "cmyk"},
                              {"strictcolorspace", true},
                              {"colorprofile", "/p/target.icc"},
                              {"sourcecolorprofile", "/p/source.icc"},
                              {"embedcolorprofile", false},
                              {"alpha", "Yes"},
                              {"resample", "bicubic"},
                              {"bandmap", "2,1,"},
                              {"crs", "EPSG:4326"},
                              {"flip-horizontal", 1},
                              {"rotate", "90"},
                              {"filter", {{{"sepia", 1}}}},
                              {"watermark", {{"filepath", "/w.png"}, {"transparency", 0.5}}},
                              {"forwatermark", "600,400"},
                              {"crop", "10,20,100,50"},
                              {"cache-reader", "false"}}),
              "ok");
    EXPECT_EQ(params.getDataTypeField(), NVI_UINT16);
    EXPECT_FALSE(params.getApplyDynamicRange());
    EXPECT_EQ(params.getColorSpaceField(), NVI_CS_CMYK);
    EXPECT_TRUE(params.getStrictColorSpace());
    EXPECT_EQ(params.getColorProfile(), "/p/target.icc");
    EXPECT_EQ(params.getSourceColorProfile(), "/p/source.icc");
    EXPECT_FALSE(params.getEmbedColorProfile());
    EXPECT_EQ(params.getAlpha(), PipelineParams::ALPHA_TRUE);
    EXPECT_EQ(params.getResample(), ResampleMethod::BICUBIC);
    EXPECT_EQ(params.getBandMap(), (Int16List{2, 1}));
    EXPECT_STREQ(params.getCrs(), "EPSG:4326");
    // The rotation alone would give 6; flip-horizontal turns it into the mirrored 5.
    EXPECT_EQ(params.getOrientation(), 5);
    EXPECT_TRUE(params.getFilter().is_array());
    ASSERT_NE(params.getWatermark(), nullptr);
    EXPECT_EQ(params.getWatermark()->filePath, "/w.png");
    // 0.5 has an exact float representation, so comparing for equality is sound here.
    EXPECT_EQ(params.getWatermark()->transparency, 0.5f);
    EXPECT_EQ(params.getForWatermark().value(), (NVIGeomDim{600, 400}));
    // The option holds x, y, width and height, the rectangle its inclusive corners: 10 + 100 - 1 =
    // 109 and 20 + 50 - 1 = 69.
    EXPECT_EQ(params.getCrop().value(), (NVIGeomRect{10, 20, 109, 69}));
    EXPECT_FALSE(params.getCacheReader());

    // A later bag without the keys keeps them, except "filter".
    ASSERT_EQ(initOf(params, {{"rotate", 180}}), "ok");
    EXPECT_EQ(params.getDataTypeField(), NVI_UINT16);
    // 180 degrees alone is orientation 3. It is 4 because the flip from the first bag is still in
    // force.
    EXPECT_EQ(params.getOrientation(), 4);
    EXPECT_TRUE(params.getFilter().is_null());
}

struct InitCase {
    const char* what;
    json options;
    // The exact text that initOf returns, including the offending value as json prints it.
    std::string expected;
};

TEST(PipelineParams, InitRefusesWrongForms)
{
    // Messages quote the value as compact json with sorted keys, so the crop object starts with
    // "width" although x was written first. A missing member is named with its parent, as in
    // crop.height. 90.0 is refused for being a float, even though it is a whole number. The last
    // crop fails because its right edge, 2147483647 + 2 - 1, does not fit into 32 bits.
    const InitCase cases[] = {
        {"datatype as number", {{"datatype", 3}}, "error 3: could not parse datatype : 3"},
        {"colorspace unknown", {{"colorspace", "lab"}}, "error 3: could not parse colorspace : \"lab\""},
        {"alpha maybe", {{"alpha", "maybe"}}, "error 3: could not parse alpha : \"maybe\""},
        {"alpha number", {{"alpha", 1}}, "error 3: could not parse alpha : 1"},
        {"bandmap semicolon", {{"bandmap", "2;1"}}, "error 3: could not parse bandmap : \"2;1\""},
        {"rotate float", {{"rotate", 90.0}}, "error 3: could not parse rotate : 90.0"},
        {"watermark text", {{"watermark", "x"}}, "error 3: could not parse watermark : \"x\""},
        {"watermark without transparency", {{"watermark", {{"filepath", "/w.png"}}}},
         "error 3: could not parse watermark.transparency : {\"filepath\":\"/w.png\"}"},
        {"watermark path number", {{"watermark", {{"filepath", 1}, {"transparency", 1}}}}, "json error 302"},
        {"forwatermark zero", {{"forwatermark", "0,5"}}, "error 3: width must be greater than zero (0)"},
        {"crop three numbers", {{"crop", "1,2,3"}}, "error 3: could not parse crop : \"1,2,3\""},
        {"crop object without height", {{"crop", {{"x", 0}, {"y", 0}, {"width", 5}}}},
         "error 3: could not parse crop.height : {\"width\":5,\"x\":0,\"y\":0}"},
        {"crop beyond 32 bits", {{"crop", {2147483647, 0, 2, 1}}},
         "error 3: could not parse crop : [2147483647,0,2,1]"},
    };
    for (const auto& c : cases) {
        // Each case gets new parameters, since fields set by one init would otherwise carry over
        // to the next.
        PipelineParams params;
        EXPECT_EQ(initOf(params, c.options), c.expected) << c.what;
    }
    // Array and object forms give what the text forms give.
    PipelineParams params;
    ASSERT_EQ(initOf(params, {{"bandmap", {2, 1, 0}}, {"alpha", false}, {"crop", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}}}), "ok");
    EXPECT_EQ(params.getBandMap(), (Int16List{2, 1, 0}));
    EXPECT_EQ(params.getAlpha(), PipelineParams::ALPHA_FALSE);
    EXPECT_EQ(params.getCrop().value(), (NVIGeomRect{10, 20, 109, 69}));
    // "same" is a value of its own: it takes back the earlier false, which leaving out the key
    // would not do.
    ASSERT_EQ(initOf(params, {{"alpha", "same"}}), "ok");
    EXPECT_EQ(params.getAlpha(), PipelineParams::ALPHA_SAME);
}

TEST(PipelineParams, QueriesOnTheImage)
{
    auto rgba = makeImage(10, 10, NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8);
    // The declared colour space and the band count disagree here; with three bands the image is
    // treated as RGB.
    auto grayAsRgb = makeImage(10, 10, NVI_CS_GRAYSCALE, 3, NVI_UINT16);
    PipelineParams params;
    EXPECT_EQ(params.getDataType(*grayAsRgb), NVI_UINT16);
    EXPECT_EQ(params.getColorSpace(*grayAsRgb), NVI_CS_RGB);
    // An alpha band counts until the image states it is opaque.
    EXPECT_TRUE(params.wantsAlpha(*rgba));
    EXPECT_EQ(params.getOutputColorSpace(*rgba), NVI_CS_RGB | NVI_CS_ALPHA);
    EXPECT_EQ(params.getOutputNumBands(*rgba), 4);
    // Stating that alpha is opaque is enough to drop it from the output: the colour space loses
    // its alpha flag and the band count goes from 4 to 3, without any option being changed.
    rgba->modifications = NVI_MOD_OPAQUE_ALPHA;
    EXPECT_FALSE(PipelineParams::hasNonOpaqueAlpha(rgba.get()));
    EXPECT_EQ(params.getOutputColorSpace(*rgba), NVI_CS_RGB);
    EXPECT_EQ(params.getOutputNumBands(*rgba), 3);
    EXPECT_FALSE(PipelineParams::hasNonOpaqueAlpha(nullptr));

    params.setAlpha(PipelineParams::ALPHA_TRUE);
    EXPECT_EQ(params.getOutputColorSpace(*grayAsRgb), NVI_CS_RGB | NVI_CS_ALPHA);
    params.setStrictColorSpace(true);
    params.setColorSpace(NVI_CS_CMYK);
    // Strict CMYK has four bands, and the alpha asked for above adds the fifth, although the image
    // has none.
    EXPECT_EQ(params.getOutputNumBands(*grayAsRgb), 5);
    params.setBandMap({0, 0});
    // The band map now decides instead of the colour space: two entries plus alpha make three.
    // Naming the same band twice counts as two.
    EXPECT_EQ(params.getOutputNumBands(*grayAsRgb), 3);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No ranges at all, or bounds that are all NaN, count as no range. A single bound that is a
    // number is enough, whichever band it belongs to.
    EXPECT_FALSE(PipelineParams::hasDynamicRange(*rgba, {}));
    EXPECT_FALSE(PipelineParams::hasDynamicRange(*rgba, {{nan, nan}}));
    // For this image with three colour bands and alpha, the list may have one entry, three or
    // four; the two entries tried below match none of these.
    EXPECT_TRUE(PipelineParams::hasDynamicRange(*rgba, {{nan, nan}, {nan, nan}, {nan, 7}}));
    EXPECT_TRUE(PipelineParams::hasDynamicRange(*rgba, {{nan, nan}, {nan, nan}, {nan, nan}, {0, nan}}));
    try {
        PipelineParams::hasDynamicRange(*rgba, {{0, 1}, {0, 1}});
        FAIL() << "two ranges for four bands";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 4);
        EXPECT_STREQ(e.what(), "wrong number of bands for the dynamic range");
    }

    // Quarter turns from 0 to 270 have an orientation. Anything else gives 0, including -90, which
    // is not taken as 270.
    const std::pair<std::int32_t, std::int32_t> rotations[] = {{0, 1}, {90, 6}, {180, 3}, {270, 8}, {45, 0}, {-90, 0}};
    for (const auto& [degrees, orientation] : rotations) {
        params.setRotate(degrees);
        params.setFlipHorizontal(false);
        EXPECT_EQ(params.getOrientation(), orientation) << degrees;
    }
}

// The data type or colour space after an update, or the error.
template <class Update>
std::string afterUpdate(PipelineParams params, Update update, bool colorSpace)
{
    // The parameters were passed by value, so an update works on a copy and the same starting set
    // serves many checks.
    try {
        update(params);
        return std::to_string(colorSpace ? params.getColorSpaceField() : params.getDataTypeField());
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    }
}

TEST(PipelineParams, UpdateRules)
{
    const std::vector<NVIDataType> jpegTypes = {NVI_UINT8};
    const std::vector<NVIDataType> pngTypes = {NVI_UINT8, NVI_UINT16};
    const std::vector<NVIColorSpace> jpegSpaces = {NVI_CS_RGB, NVI_CS_CMYK, NVI_CS_GRAYSCALE};
    const std::vector<NVIColorSpace> pngSpaces = {NVI_CS_RGB, NVI_CS_GRAYSCALE};
    auto f32 = makeImage(4, 4, NVI_CS_RGB, 3, NVI_FLOAT32);
    auto s16 = makeImage(4, 4, NVI_CS_GRAYSCALE, 1, NVI_SINT16);
    auto s8 = makeImage(4, 4, NVI_CS_GRAYSCALE, 1, NVI_SINT8);
    auto cmyk = makeImage(4, 4, NVI_CS_CMYK, 4, NVI_UINT8);
    auto ms4 = makeImage(4, 4, NVI_CS_MULTISPECTRAL, 4, NVI_UINT8);
    auto ms2 = makeImage(4, 4, NVI_CS_MULTISPECTRAL, 2, NVI_UINT8);

    auto dataType = [](const NVIImage& image, const std::vector<NVIDataType>& allowed) {
        // The image is captured by reference and must outlive the lambda, while the list is copied
        // because some calls pass a temporary one.
        return [&image, allowed](PipelineParams& p) { p.updateDataType(image, allowed); };
    };
    auto colorSpace = [](const NVIImage& image, const std::vector<NVIColorSpace>& allowed) {
        return [&image, allowed](PipelineParams& p) { p.updateColorSpace(image, allowed, true); };
    };
    // Nothing is requested here, so the update is free to choose. The other two carry an explicit
    // request, which is either met or refused, but not replaced.
    PipelineParams same;
    PipelineParams wantsF32;
    wantsF32.setDataType(NVI_FLOAT32);
    PipelineParams wantsCmyk;
    wantsCmyk.setColorSpace(NVI_CS_CMYK);

    const std::string u8 = std::to_string(NVI_UINT8);
    const std::string u16 = std::to_string(NVI_UINT16);
    EXPECT_EQ(afterUpdate(same, dataType(*f32, jpegTypes), false), u8);
    // With a choice the float image takes the wider type and not the first in the list. Among two
    // types of equal width, as in the next check, the one listed first wins.
    EXPECT_EQ(afterUpdate(same, dataType(*f32, pngTypes), false), u16);
    EXPECT_EQ(afterUpdate(same, dataType(*f32, {NVI_UINT8, NVI_SINT16, NVI_UINT16}), false), std::to_string(NVI_SINT16));
    // Signed images move to the unsigned type of the same width: 16 bits stay 16 and 8 stay 8,
    // although both types are on offer.
    EXPECT_EQ(afterUpdate(same, dataType(*s16, pngTypes), false), u16);
    EXPECT_EQ(afterUpdate(same, dataType(*s8, pngTypes), false), u8);
    // "0" is the unset field: the image's own type is allowed, so nothing has to be written.
    EXPECT_EQ(afterUpdate(same, dataType(*cmyk, jpegTypes), false), "0");
    EXPECT_EQ(afterUpdate(wantsF32, dataType(*f32, jpegTypes), false),
              "error 3: output format does not support then given datatype");

    // CMYK falls back to RGB when the format lacks it. When it is allowed, the field stays unset,
    // again shown as "0".
    EXPECT_EQ(afterUpdate(same, colorSpace(*cmyk, pngSpaces), true), std::to_string(NVI_CS_RGB));
    EXPECT_EQ(afterUpdate(same, colorSpace(*cmyk, jpegSpaces), true), "0");
    EXPECT_EQ(afterUpdate(wantsCmyk, colorSpace(*cmyk, pngSpaces), true),
              "error 3: output format does not support the given colorspace");
    EXPECT_EQ(afterUpdate(same, colorSpace(*ms4, {NVI_CS_RGB, NVI_CS_MULTISPECTRAL}), true), "0");
    // The fallback for multispectral images depends on the bands: four are enough for RGB, two are
    // not and end as grayscale.
    EXPECT_EQ(afterUpdate(same, colorSpace(*ms4, pngSpaces), true), std::to_string(NVI_CS_RGB));
    EXPECT_EQ(afterUpdate(same, colorSpace(*ms2, pngSpaces), true), std::to_string(NVI_CS_GRAYSCALE));
    // A RGB image with an extra colour band goes multispectral when it can.
    auto rgbPlus = makeImage(4, 4, NVI_CS_RGB, 4, NVI_UINT8);
    EXPECT_EQ(afterUpdate(same, colorSpace(*rgbPlus, {NVI_CS_GRAYSCALE, NVI_CS_MULTISPECTRAL}), true),
              std::to_string(NVI_CS_MULTISPECTRAL));

    PipelineParams strict;
    // The last argument sets strict mode. It takes effect even though CMYK is allowed here and the
    // colour space itself needs no change.
    strict.updateColorSpace(*cmyk, jpegSpaces, true);
    EXPECT_TRUE(strict.getStrictColorSpace());
}

} // namespace
} // namespace Norvane
