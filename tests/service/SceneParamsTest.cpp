/*
 * Runs request options through a ParameterBag and SceneParams::create and checks the scene that
 * comes out for an image of known size. A shared helper turns a scene or an exception into one
 * text, so a table row needs only options and an expected string. The table covers parsing, range
 * checks, rounding and the choice between competing keys at one image size; the tests after it
 * vary the image's size and give it a geographic origin and pixel size.
 */
#include "SceneParams.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "pipeline/NVIGeoCoord.h"
#include "ParameterBag.h"

namespace Norvane {
namespace {

using nlohmann::json;
using test::makeImage;

// A scene as one comparable text "(x, y, w, h, mag)", or the error.
std::string sceneOf(const json& options, const NVIImage& image)
{
    ParameterBag bag;
    // Stands outside the try block: only what create and the scene calculation throw becomes text,
    // while an exception from update fails the test itself.
    bag.update(options);
    try {
        const auto params = SceneParams::create(bag);
        NVIScene scene;
        params->getScene(image, scene);
        char text[200];
        // %g keeps six significant digits, so 0.1024 and 0.03125 appear whole, but a difference
        // beyond the sixth digit does not show in the text.
        std::snprintf(text, sizeof text, "(%g, %g, %g, %g, %g)%s", scene.getUpperLeftX(), scene.getUpperLeftY(),
                      scene.getWidth(), scene.getHeight(), scene.getMagnification(),
                      params->isGeoScene() ? " geo" : "");
        // The comparison has no tolerance: asking for the magnification alone must give exactly
        // the double that the scene holds.
        if (params->getMagnification(image) != scene.getMagnification()) {
            return "magnification differs from the scene's";
        }
        return text;
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    } catch (const json::exception& e) {
        // Only the library's id is kept, so its wording does not matter to the rows. 302 is its
        // type error, as for the text "2" inside an array of numbers.
        return "json error " + std::to_string(e.id);
    }
}

struct SceneCase {
    const char* what;
    // The brace rules of nlohmann decide the type: a list made up of pairs that start with a
    // string becomes an object, other lists become arrays. An empty object has to be written
    // json::object(), since {} gives null.
    json options;
    std::string expected;
};

TEST(SceneParams, KeysFormsAndResults)
{
    // The width limits a square thumbnail of this image (512 / 5000 is less than 512 / 3000); the
    // height limits the one of 1000 by 100.
    const auto big = makeImage(5000, 3000);
    // Tiles read as level, row, column: "2,3,4" starts at x = 4 * 512 = 2048 and y = 3 * 512 =
    // 1536. Column 4194304 times 512 is 2^31, one more than a signed 32-bit integer holds, and
    // 0.5^1100 is zero in a double. Thumbnail sizes round up: 3000 * 0.1024 = 307.2 gives 308.
    // Snapping goes down to a power of two: 100 / 3000 = 0.0333 becomes 0.03125, and 5000 *
    // 0.03125 = 156.25 gives 157.
    const SceneCase cases[] = {
        // Tiles of 512 pixels at 0.5^level.
        {"tile text", {{"tile", "2,3,4"}}, "(2048, 1536, 512, 512, 0.25)"},
        {"tile array", {{"tile", {0, 0, 0}}}, "(0, 0, 512, 512, 1)"},
        {"tile float truncated, boolean", {{"tile", {1.9, true, 2}}}, "(1024, 512, 512, 512, 0.5)"},
        {"tile text with blanks after commas", {{"tile", "1, 2, 3 trailing"}}, "(1536, 1024, 512, 512, 0.5)"},
        {"tile comma after blank", {{"tile", "1 ,2,3"}}, "error 3: could not parse tile : \"1 ,2,3\""},
        {"tile two numbers", {{"tile", "1,2"}}, "error 3: could not parse tile : \"1,2\""},
        {"tile array of two", {{"tile", {1, 2}}}, "error 3: could not parse tile : [1,2]"},
        {"tile element text", {{"tile", {1, "2", 3}}}, "json error 302"},
        {"tile integer overflow", {{"tile", "1,99999999999,3"}}, "error 3: could not parse tile : \"1,99999999999,3\""},
        {"tile position overflow", {{"tile", "0,0,4194304"}}, "error 3: the tile position is out of range (0, 4194304)"},
        {"tile level vanishing", {{"tile", "1100,0,0"}}, "error 3: the tile level is out of range (1100)"},

        // Explicit scenes.
        {"scene text", {{"scene", "10,20,30,40,0.5"}}, "(10, 20, 30, 40, 0.5)"},
        {"scene object", {{"scene", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"mag", 2}}}}, "(1, 2, 3, 4, 2)"},
        {"scene object without mag", {{"scene", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}},
         "error 3: could not parse scene.mag : {\"height\":4,\"width\":3,\"x\":1,\"y\":2}"},
        {"scene mag boolean", {{"scene", {1, 2, 3, 4, true}}}, "json error 302"},
        {"scene zero width", {{"scene", "0,0,0,10,1"}}, "error 3: width must be greater than zero (0)"},
        {"scene negative height", {{"scene", {0, 0, 5, -1, 1}}}, "error 3: height must be greater than zero (-1)"},
        {"scene zero mag", {{"scene", "0,0,5,5,0"}}, "error 3: mag must be greater than zero (0.000000)"},
        {"scene nan mag", {{"scene", "0,0,5,5,nan"}}, "error 3: mag must be greater than zero (nan)"},

        // Thumbnails, with and without level snapping.
        {"size snapped", {{"size", 512}, {"snaptolevel", true}}, "(0, 0, 313, 188, 0.0625)"},
        {"size not snapped", {{"size", "512"}}, "(0, 0, 512, 308, 0.1024)"},
        {"size pair", {{"size", "1000,100"}, {"snaptolevel", "yes"}}, "(0, 0, 157, 94, 0.03125)"},
        {"size array of one", {{"size", {300}}}, "error 3: could not parse size : [300]"},
        {"size zero", {{"size", "0,5"}}, "error 3: width must be greater than zero (0)"},
        {"size boolean", {{"size", true}}, "error 3: could not parse size : true"},

        // The whole image at a magnification.
        {"mag", {{"mag", 0.5}}, "(0, 0, 2500, 1500, 0.5)"},
        {"mag zero", {{"mag", 0}}, "error 3: mag must be greater than zero (0.000000)"},
        {"mag nan text", {{"mag", "nan"}}, "error 3: mag must be greater than zero (nan)"},
        {"mag overflowing the scene", {{"mag", 1e6}}, "error 3: could not build the scene"},

        // Precedence: the first key present decides; null counts as absent.
        {"tile over scene", {{"tile", "0,0,0"}, {"scene", "1,1,1,1,1"}}, "(0, 0, 512, 512, 1)"},
        {"size over mag", {{"size", 512}, {"mag", 2}}, "(0, 0, 512, 308, 0.1024)"},
        {"null tile", {{"tile", nullptr}, {"mag", 1}}, "(0, 0, 5000, 3000, 1)"},
        {"bounds without size", {{"bounds", "0,0,1,1"}}, "error 4: missing 'size' parameter"},
        {"nothing", json::object(), "error 3: the output scene is missing"},
    };
    for (const auto& c : cases) {
        // A mismatch does not stop the loop, so the name of the case is what tells the failing
        // rows apart.
        EXPECT_EQ(sceneOf(c.options, *big), c.expected) << c.what;
    }
}

TEST(SceneParams, ThumbnailOfASmallImageEnlarges)
{
    // A box of 400 by 400 allows 400 / 100 = 4 across and 400 / 50 = 8 down; the smaller ratio
    // keeps the whole image inside, which gives 400 by 200.
    const auto small = makeImage(100, 50);
    EXPECT_EQ(sceneOf({{"size", "400,400"}}, *small), "(0, 0, 400, 200, 4)");
    // Snapping never enlarges.
    EXPECT_EQ(sceneOf({{"size", 400}, {"snaptolevel", 1}}, *small), "(0, 0, 100, 50, 1)");
    // 1001 * 0.5 = 500.5 rounds up to 501, so the partial pixel at the edge is kept.
    const auto odd = makeImage(1001, 1001);
    EXPECT_EQ(sceneOf({{"mag", "0.5"}}, *odd), "(0, 0, 501, 501, 0.5)");
    // Without pixels the ratio is 10 / 0, infinite in floating point, which must end in an error
    // and not in a scene.
    const auto empty = makeImage(0, 0);
    EXPECT_EQ(sceneOf({{"size", 10}}, *empty),
              "error 3: the magnification must be a finite number greater than zero (inf)");
}

TEST(SceneParams, GeographicBounds)
{
    // The scene starts at xmin and ymax, because y falls going down the image: x = (300 - 100) / 2
    // = 100 and y = (3400 - 5000) / -4 = 400.
    auto image = makeImage(1000, 1000);
    // 2 units per pixel in x, 4 in y, origin at the upper-left corner.
    image->geo = NVIGeoCoord(100.0, 5000.0, 2.0, -4.0, 0.0, 0.0);
    // 200 by 400 units into 100 by 100 pixels: x scale 1, y scale 1.
    EXPECT_EQ(sceneOf({{"bounds", "300,3000,500,3400"}, {"size", 100}}, *image), "(100, 400, 100, 100, 1) geo");
    // Bounds read as xmin, ymin, xmax, ymax. Here xmin = xmax = 10, and the next case has ymin =
    // ymax = 30: a range of no extent is refused.
    EXPECT_EQ(sceneOf({{"bounds", {10, 20, 10, 30}}, {"size", 100}}, *image),
              "error 3: xmin must be less than xmax (10.000000 < 10.000000)");
    EXPECT_EQ(sceneOf({{"bounds", "10,30,20,30"}, {"size", 100}}, *image),
              "error 3: ymin must be less than ymax (30.000000 < 30.000000)");
    EXPECT_EQ(sceneOf({{"bounds", "0,0,1"}, {"size", 100}}, *image), "error 3: could not parse bounds : \"0,0,1\"");

    ParameterBag bag;
    bag.update({{"bounds", "0,0,100,50"}, {"size", "10,10"}});
    const auto params = SceneParams::create(bag);
    // Requested pixels are 10 by 5 units: half as high as wide, and the
    // image's own pixels are twice as high as wide.
    EXPECT_DOUBLE_EQ(params->getAspectRatio(nullptr), 0.5);
    // The ratio of the requested pixels over that of the image's own: 0.5 / (4 / 2) = 0.25.
    EXPECT_DOUBLE_EQ(params->getAspectRatio(image.get()), 0.25);
    // Along x the scale is 2 / 10 = 0.2 and along y 4 / 5 = 0.8; the one magnification reported is
    // their geometric mean, 0.4.
    EXPECT_DOUBLE_EQ(params->getMagnification(*image), std::sqrt(0.2 * 0.8));
}

} // namespace
} // namespace Norvane
