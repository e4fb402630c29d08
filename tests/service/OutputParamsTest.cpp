/*
 * Checks how request options become the output parameters of a format, and what those parameters
 * then do to a target size and to the pipeline's settings. Options written as JSON go through a
 * ParameterBag into OutputParams::create, which picks the derived class; helpers turn the result,
 * or the error raised on the way, into one text that tables and single checks can compare.
 * Failures are thus ordinary expected values beside the successes. The encoding application is the
 * exception: it is static state of OutputParams and needs no options.
 */
#include "OutputParams.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "JPEGOutputParams.h"
#include "PNGOutputParams.h"
#include "PipelineParams.h"
#include "PyrionOutputParams.h"
#include "TIFFOutputParams.h"

namespace Norvane {
namespace {

using nlohmann::json;
using test::makeImage;

// The bag is local and gone when this returns, so the tests also rely on the parameters being
// usable without the bag they were created from.
std::unique_ptr<OutputParams> create(const json& options)
{
    ParameterBag bag;
    bag.update(options);
    return OutputParams::create(bag);
}

// What create makes of the options: a short description of the format and
// its values, or the error.
std::string outputOf(const json& options)
{
    // Only Error becomes text. An exception of another type, such as one from the JSON library,
    // leaves the helper and fails the running test.
    try {
        const auto params = create(options);
        std::string text = params->getMimeType();
        // A pointer dynamic_cast gives null for a different class, so the chain tries one format
        // after the other and adds the values of the one that fits.
        if (auto* jpeg = dynamic_cast<JPEGOutputParams*>(params.get())) {
            text += " q" + std::to_string(jpeg->getQuality()) + " s" + std::to_string(jpeg->getSmoothing());
        } else if (auto* png = dynamic_cast<PNGOutputParams*>(params.get())) {
            text += " palette " + std::to_string(png->getPaletteSize());
        } else if (auto* tiff = dynamic_cast<TIFFOutputParams*>(params.get())) {
            text += " compression " + std::to_string(tiff->getCompression()) + " q" +
                    std::to_string(tiff->getQuality()) + (tiff->getBigTIFF() ? " big" : "");
        } else if (auto* pyrion = dynamic_cast<PyrionOutputParams*>(params.get())) {
            text += " " + pyrion->getCompression() + " " + std::to_string(pyrion->getFileSize());
        }
        // A null density means that none was asked for and adds nothing to the text. That differs
        // from a request to remove the density, which shows as (1, 0, 0, 0).
        if (const PrintDensity* d = params->getPrintDensity()) {
            char density[100];
            // %g drops trailing zeros and keeps six significant digits, so 300 prints as 300 and
            // 47.5 as 47.5; the whole text stays well below the 100 characters of the buffer.
            std::snprintf(density, sizeof density, " density (%d, %g, %g, %d)", d->remove, d->x, d->y, d->unit);
            text += density;
        }
        return text;
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    }
}

struct OutputCase {
    const char* what;
    json options;
    std::string expected;
};

TEST(OutputParams, FormatsAndOptions)
{
    // In a density text one number serves both axes, and x or * separates two: "300x600 dpi" gives
    // x 300, y 600 and unit 2, while "118 dpcm" gives 118 twice and unit 3. Without a unit the
    // result is 1. For PNG, palletize yes means 256 colours and no means -1, the same as leaving
    // it out. For pyrion, a filesize above zero wins over cr, while a filesize of 0 leaves the
    // ratio in force.
    const OutputCase cases[] = {
        {"default", json::object(), "image/jpeg q0 s0"},
        {"keyword any case", {{"outputformat", "PNG"}}, "image/png palette -1"},
        {"MIME type any case", {{"outputformat", "image/PNG"}}, "image/png palette -1"},
        {"tiff", {{"outputformat", "Tiff"}}, "image/tiff compression 1 q75"},
        {"pyrion", {{"outputformat", "image/pyrion"}}, "image/pyrion default -1"},
        {"gif", {{"outputformat", "gif"}}, "error 3: unsupported output file format"},

        {"jpeg quality and smoothing", {{"quality", "90"}, {"smoothing", 10}}, "image/jpeg q90 s10"},
        {"jpeg quality 101", {{"quality", 101}}, "error 3: quality must be between 0 and 100"},
        {"jpeg quality -1", {{"quality", "-1"}}, "error 3: quality must be between 0 and 100"},
        {"jpeg quality tested first", {{"quality", -1}, {"smoothing", 101}}, "error 3: quality must be between 0 and 100"},
        {"jpeg smoothing -1", {{"smoothing", -1}}, "error 3: smoothing must be between 0 and 100"},

        {"palletize yes", {{"outputformat", "png"}, {"palletize", "yes"}}, "image/png palette 256"},
        {"palletize no", {{"outputformat", "png"}, {"palletize", "No"}}, "image/png palette -1"},
        {"palletize 16", {{"outputformat", "png"}, {"palletize", "16"}}, "image/png palette 16"},
        {"palletize number 2", {{"outputformat", "png"}, {"palletize", 2}}, "image/png palette 2"},
        {"palletize 1", {{"outputformat", "png"}, {"palletize", "1"}}, "error 3: palletize must be 2 or larger"},
        {"palletize abc", {{"outputformat", "png"}, {"palletize", "abc"}}, "error 3: could not parse palletize (abc)"},
        {"palletize overflow", {{"outputformat", "png"}, {"palletize", "99999999999"}},
         "error 3: could not parse palletize (99999999999)"},

        {"tiff lzw big", {{"outputformat", "tiff"}, {"tiffcompression", "lzw"}, {"bigtiff", "yes"}},
         "image/tiff compression 5 q75 big"},
        {"tiff jpeg quality", {{"outputformat", "tiff"}, {"tiffcompression", "JPEG"}, {"quality", 30}},
         "image/tiff compression 7 q30"},
        {"tiff deflate", {{"outputformat", "tiff"}, {"tiffcompression", "deflate"}},
         "error 3: could not parse tiffcompression : \"deflate\""},

        {"pyrion filesize wins", {{"outputformat", "pyrion"}, {"cr", "lossless"}, {"filesize", 50000}},
         "image/pyrion filesize 50000"},
        {"pyrion empty cr", {{"outputformat", "pyrion"}, {"cr", ""}}, "image/pyrion default -1"},
        {"pyrion ratio", {{"outputformat", "pyrion"}, {"cr", 20}, {"filesize", 0}}, "image/pyrion 20 -1"},

        {"density number", {{"printdensity", 300}}, "image/jpeg q0 s0 density (0, 300, 300, 1)"},
        {"density pair dpi", {{"printdensity", "300x600 dpi"}}, "image/jpeg q0 s0 density (0, 300, 600, 2)"},
        {"density star inches", {{"printdensity", " 72 * 96inch"}}, "image/jpeg q0 s0 density (0, 72, 96, 2)"},
        {"density dpcm", {{"printdensity", "118 dpcm"}}, "image/jpeg q0 s0 density (0, 118, 118, 3)"},
        {"density cm", {{"printdensity", "47.5X47.5cm"}}, "image/jpeg q0 s0 density (0, 47.5, 47.5, 3)"},
        {"density delete", {{"printdensity", "DELETE"}}, "image/jpeg q0 s0 density (1, 0, 0, 0)"},
        {"density remove prefix", {{"printdensity", "  removeall"}}, "image/jpeg q0 s0 density (1, 0, 0, 0)"},
        {"density ppi", {{"printdensity", "300 ppi"}}, "error 3: could not parse printdensity : \"300 ppi\""},
        {"density missing second", {{"printdensity", "300x"}}, "error 3: could not parse printdensity : \"300x\""},
        {"density no number", {{"printdensity", "dpi"}}, "error 3: could not parse printdensity : \"dpi\""},
        {"density beyond float", {{"printdensity", "1e300"}}, "error 3: could not parse printdensity : \"1e300\""},
        {"density boolean", {{"printdensity", true}}, "error 3: could not parse printdensity : true"},
        // A density is a count of pixels per unit: none, or a negative one,
        // would be written wrapped or refused by the writer after decoding.
        {"density zero", {{"printdensity", 0}}, "error 3: could not parse printdensity : 0"},
        {"density negative", {{"printdensity", "-5 dpi"}}, "error 3: could not parse printdensity : \"-5 dpi\""},
        {"density negative second", {{"printdensity", "300x-1"}}, "error 3: could not parse printdensity : \"300x-1\""},
        {"density negative zero", {{"printdensity", "-0"}}, "error 3: could not parse printdensity : \"-0\""},
        // JPEG keeps whole densities from 1 to 65535 only; others would be
        // written wrapped or as none. PNG keeps them.
        {"JPEG density too large", {{"printdensity", 70000}}, "error 3: could not parse printdensity : 70000"},
        {"JPEG density below one", {{"printdensity", "0.5x300"}}, "error 3: could not parse printdensity : \"0.5x300\""},
        {"JPEG density removed", {{"printdensity", "remove"}}, "image/jpeg q0 s0 density (1, 0, 0, 0)"},
        {"PNG density large", {{"outputformat", "png"}, {"printdensity", 70000}}, "image/png palette -1 density (0, 70000, 70000, 1)"},
    };
    for (const auto& c : cases) {
        // The label is printed on failure because the options alone would not tell which row
        // failed; EXPECT lets the remaining rows run.
        EXPECT_EQ(outputOf(c.options), c.expected) << c.what;
    }
}

// The whole image at full size unless a scene is given.
std::string targetOf(const json& options, const NVIImage& image, const NVIScene* scene = nullptr)
{
    // The try spans both create and getTargetSize, so an unusable ratio gives the same text
    // whichever of the two refuses it.
    try {
        // The options must name pyrion: the reference cast below throws std::bad_cast for another
        // format, and the handler for Error does not catch that.
        auto params = create(options);
        const NVIScene whole(0, 0, image.getWidth(), image.getHeight(), 1.0);
        return std::to_string(
            dynamic_cast<PyrionOutputParams&>(*params).getTargetSize(image, scene ? *scene : whole));
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    }
}

TEST(OutputParams, PyrionTargetSize)
{
    // One byte per sample and a million pixels keep the sums easy: the colours take 3,000,000
    // bytes for rgb and 1,000,000 for gray. The fourth channel of rgba must not change the result.
    const auto rgb = makeImage(1000, 1000, NVI_CS_RGB, 3, NVI_UINT8);
    const auto rgba = makeImage(1000, 1000, NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8);
    const auto gray = makeImage(1000, 1000, NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    const json pyrion = {{"outputformat", "pyrion"}};
    // Merges into a copy, so the base options stay the same for the checks that follow.
    auto with = [&pyrion](const json& more) {
        json options = pyrion;
        options.update(more);
        return options;
    };
    // The default ratio depends on the colours: 3,000,000 / 20 = 150000 for rgb, but 1,000,000 /
    // 10 = 100000 for gray.
    EXPECT_EQ(targetOf(pyrion, *rgb), "150000");
    EXPECT_EQ(targetOf(pyrion, *rgba), "150000"); // alpha is not counted
    EXPECT_EQ(targetOf(pyrion, *gray), "100000");
    EXPECT_EQ(targetOf(with({{"cr", "20"}}), *rgb), "150000");
    // 3,000,000 / 7.5 = 400000, so a ratio need not be whole and may come as a number or as text.
    EXPECT_EQ(targetOf(with({{"cr", 7.5}}), *rgb), "400000");
    // A ratio of one or less asks for no reduction and gives 0, the same target as lossless; it is
    // not an error.
    EXPECT_EQ(targetOf(with({{"cr", "1"}}), *rgb), "0");
    EXPECT_EQ(targetOf(with({{"cr", "0.5"}}), *rgb), "0");
    EXPECT_EQ(targetOf(with({{"cr", "lossless"}}), *rgb), "0");
    EXPECT_EQ(targetOf(with({{"cr", "lossless"}, {"filesize", 50000}}), *rgb), "50000");
    const std::string badRatio =
        "error 3: compression ratio must by 'lossless', 'default' or a number greater than one";
    EXPECT_EQ(targetOf(with({{"cr", "abc"}}), *rgb), badRatio);
    EXPECT_EQ(targetOf(with({{"cr", "Default"}}), *rgb), badRatio); // compared with case
    // The mode named without a size has nothing to aim at.
    EXPECT_EQ(targetOf(with({{"cr", "filesize"}}), *rgb), badRatio);
    // A ratio is of the pixels written: an enlarged crop and a thumbnail get
    // the ratio asked for, not a size taken from the whole image.
    const NVIScene enlarged(0, 0, 2000, 2000, 40.0); // 2000 x 2000 pixels written
    const NVIScene thumbnail(0, 0, 100, 100, 0.1); // 100 x 100 pixels written
    // 2000 x 2000 x 3 bytes / 20 = 600000, four times the target of the whole image.
    EXPECT_EQ(targetOf(pyrion, *rgb, &enlarged), "600000");
    // 100 x 100 x 3 bytes / 8 = 3750.
    EXPECT_EQ(targetOf(with({{"cr", "8"}}), *rgb, &thumbnail), "3750");
    // A fixed file size is taken as it is, however few pixels are written.
    EXPECT_EQ(targetOf(with({{"filesize", 50000}}), *rgb, &thumbnail), "50000");
}

TEST(OutputParams, UpdatePipelineParams)
{
    const auto f32 = makeImage(4, 4, NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_FLOAT32);
    // params is taken by value, so every format starts from the same request and none sees what
    // another one changed.
    auto adapted = [&f32](const json& options, PipelineParams params) {
        create(options)->updatePipelineParams(*f32, params);
        return params;
    };
    PipelineParams request;
    const PipelineParams jpeg = adapted(json::object(), request);
    // The request names no data type, so the format decides: JPEG takes the FLOAT32 image down to
    // UINT8 and PNG to UINT16, while TIFF leaves the type open.
    EXPECT_EQ(jpeg.getDataTypeField(), NVI_UINT8);
    EXPECT_TRUE(jpeg.getStrictColorSpace());
    EXPECT_EQ(jpeg.getAlpha(), PipelineParams::ALPHA_FALSE);
    const PipelineParams png = adapted({{"outputformat", "png"}}, request);
    EXPECT_EQ(png.getDataTypeField(), NVI_UINT16);
    EXPECT_EQ(png.getAlpha(), PipelineParams::ALPHA_SAME);
    const PipelineParams tiff = adapted({{"outputformat", "tiff"}}, request);
    EXPECT_EQ(tiff.getDataTypeField(), NVI_DATATYPE_UNKNOWN);
    EXPECT_FALSE(tiff.getStrictColorSpace());
    const PipelineParams pyrion = adapted({{"outputformat", "pyrion"}}, request);
    EXPECT_EQ(pyrion.getAlpha(), PipelineParams::ALPHA_TRUE);

    // Set only after the checks above, because an explicit type is handled differently: JPEG
    // refuses FLOAT32 with an error instead of quietly replacing it with UINT8.
    request.setDataType(NVI_FLOAT32);
    try {
        adapted(json::object(), request);
        FAIL() << "JPEG cannot hold FLOAT32";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 3);
        EXPECT_STREQ(e.what(), "output format does not support then given datatype");
    }
}

TEST(OutputParams, EncodingApplicationIsProcessWide)
{
    // The values stay set after this test, so code that runs later in the same process sees them
    // too. The null comment must come back as an absent value, not as an empty text.
    OutputParams::setEncodingApplication("imbrix-worker", "1.0.0.5158", nullptr);
    auto application = OutputParams::getEncodingApplication();
    // ASSERT, since reading through an empty optional below would be undefined.
    ASSERT_TRUE(application.has_value());
    EXPECT_EQ(application->name, "imbrix-worker");
    EXPECT_EQ(application->version, "1.0.0.5158");
    EXPECT_FALSE(application->comment.has_value());
}

} // namespace
} // namespace Norvane
