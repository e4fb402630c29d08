/*
 * Runs a table of images, request options and output colour spaces through the handler and checks
 * which source and target profiles it stores in the pipeline parameters, and whether the result is
 * to embed a profile. The server's settings name both profiles, and each request can override
 * them.
 */
#include "ColorProfileHandler.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "FakeImageStage.h"
#include "ParameterBag.h"
#include "PipelineParams.h"

namespace Norvane {
namespace {

constexpr const char* kRGB = "/icc/srgb.icc";
constexpr const char* kCMYK = "/icc/coated.icc";

// One table row: the image and request going in, then the three settings expected to come out.
struct Case {
    const char* name;
    NVIColorSpace source;
    std::uint16_t bands;
    bool embedded;
    nlohmann::json options; // request options besides the two profiles
    NVIColorSpace target;   // the pipeline's colour space; 0 keeps the image's
    // Expected: "-" when nothing is set, else the profile paths.
    std::string sourceProfile;
    std::string targetProfile;
    bool embed;
};

// CMYK images or outputs take the CMYK profile, RGB ones and a gray output of a CMYK image the RGB
// profile. Nothing is set when both sides would be the same, when a needed profile is empty or
// null, or when correction is off and the image has no profile of its own. Embedding is then true;
// with a conversion it is false unless requested.
TEST(ColorProfileHandler, ChoosesProfilesFromTheImageAndTheOutput)
{
    const std::string none = "-";
    const Case cases[] = {
        {"cmyk to gray: cmyk source, rgb target", NVI_CS_CMYK, 4, false, {}, NVI_CS_GRAYSCALE, kCMYK, kRGB, false},
        {"rgb to rgb: the same profile", NVI_CS_RGB, 3, false, {}, NVI_CS_RGB, none, none, true},
        {"rgb to cmyk", NVI_CS_RGB, 3, false, {}, NVI_CS_CMYK, kRGB, kCMYK, false},
        {"rgb with alpha to cmyk", NVI_CS_RGB | NVI_CS_ALPHA, 4, false, {}, NVI_CS_CMYK, kRGB, kCMYK, false},
        {"embedded rgb to rgb", NVI_CS_RGB, 3, true, {}, NVI_CS_RGB, "", kRGB, false},
        {"embedded, correction off", NVI_CS_RGB, 3, true, {{"colorcorrect", "no"}}, NVI_CS_RGB, "", kRGB, false},
        {"no embedded, correction off", NVI_CS_CMYK, 4, false, {{"colorcorrect", false}}, NVI_CS_RGB, none, none,
         true},
        {"gray to gray: none either side", NVI_CS_GRAYSCALE, 1, false, {}, NVI_CS_GRAYSCALE, none, none, true},
        {"cmyk to rgb, embedding asked", NVI_CS_CMYK, 4, false, {{"embedcolorprofile", "yes"}}, NVI_CS_RGB, kCMYK,
         kRGB, true},
        {"no rgb profile configured", NVI_CS_CMYK, 4, false, {{"rgbcolorprofile", ""}}, NVI_CS_RGB, none, none, true},
        {"no cmyk profile configured", NVI_CS_CMYK, 4, false, {{"cmykcolorprofile", nullptr}}, NVI_CS_RGB, none, none,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterBag server;
        server.update({{"rgbcolorprofile", kRGB}, {"cmykcolorprofile", kCMYK}});
        // The request falls back to the server's bag, so an empty or null option in a row hides
        // the configured path.
        ParameterBag request(&server);
        // Rows that give their options as {} hold a null JSON value, which is replaced by an empty
        // object before the update.
        request.update(c.options.is_null() ? nlohmann::json::object() : c.options);

        test::StagePtr image = test::makeImage(8, 8, c.source, c.bands);
        if (c.embedded) {
            image->iccProfile = "an embedded profile";
        }
        PipelineParams params;
        // Has to be set before the handler runs, since the choice of target depends on it.
        params.setColorSpace(c.target);

        ColorProfileHandler(request).updatePipelineParams(*image, params);
        if (c.sourceProfile == none) {
            EXPECT_EQ(params.getSourceColorProfile(), "");
            EXPECT_EQ(params.getColorProfile(), "");
        } else {
            EXPECT_EQ(params.getSourceColorProfile(), c.sourceProfile);
            EXPECT_EQ(params.getColorProfile(), c.targetProfile);
        }
        EXPECT_EQ(params.getEmbedColorProfile(), c.embed);
    }
}

} // namespace
} // namespace Norvane
