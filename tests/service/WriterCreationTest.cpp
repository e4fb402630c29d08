/*
 * Turns JSON output options into image writers and checks the outcome. Options go through a
 * ParameterBag into OutputParams, which makes the writer for an image and a scene; create catches
 * an Error from any of these steps and hands it back as text, so a test compares strings instead
 * of handling exceptions. A RecordingStages object is not passed to create: it takes effect by
 * being alive, so it has to be declared before the calls it is meant to record or fail.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "pipeline/NVIImageWriter.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIODynamicMemStream.h"
#include "OutputParams.h"
#include "ParameterBag.h"
#include "RecordingStages.h"

namespace Norvane {
namespace {

using nlohmann::json;
using test::makeImage;
using test::RecordingStages;

std::unique_ptr<OutputParams> outputOf(const json& options)
{
    ParameterBag bag;
    bag.update(options);
    return OutputParams::create(bag);
}

// The writer created for the options, or the error as "error <code>: <message>".
struct Created {
    std::unique_ptr<NVIImageWriter> writer;
    // Stays empty on success, which is why the tests compare it with "" to show that nothing was
    // thrown.
    std::string error;
};

Created create(const json& options, NVIImageStage& image, const NVIScene& scene = NVIScene(0, 0, 10, 10, 1.0))
{
    // Static, so that the stream still exists after this function returns a writer that was given
    // it. All calls share this one stream.
    static NVIODynamicMemStream stream;
    Created created;
    try {
        // The options are parsed inside the try as well, so a bad option and a failing writer are
        // reported the same way. After a throw the writer stays null. Exceptions other than Error
        // pass through and fail the test.
        created.writer = outputOf(options)->createImageWriter(image, scene, stream);
    } catch (const Error& e) {
        created.error = "error " + std::to_string(e.getCode()) + ": " + e.what();
    }
    return created;
}

// The print resolution of an image's metadata: "x y unit", or "none".
std::string printResolutionOf(const NVIImage& image)
{
    float x = 0;
    float y = 0;
    std::int32_t unit = 0;
    // Any status but success reads as "none", so missing metadata and a failed read look alike
    // here.
    if (NVIMetadataReadHelper(image.getMetadata()).getPrintResolution(x, y, unit) != NV_SUCCESS) {
        return "none";
    }
    char text[100];
    // %g drops trailing zeros, so 300.0 prints as "300" and the expected strings can hold plain
    // integers.
    std::snprintf(text, sizeof text, "%g %g %d", x, y, unit);
    return text;
}

TEST(WriterCreation, EachFormatGetsItsOptions)
{
    RecordingStages factory;
    auto rgb = makeImage(1000, 1000);
    EXPECT_EQ(create({{"quality", 90}, {"smoothing", 10}}, *rgb).error, "");
    EXPECT_EQ(create({{"outputformat", "png"}, {"palletize", "yes"}}, *rgb).error, "");
    EXPECT_EQ(create({{"outputformat", "tiff"}, {"tiffcompression", "jpeg"}, {"bigtiff", true}}, *rgb).error, "");
    // Set on the class and not on one object, so it holds for both Pyrion creations below. The
    // null third argument appears as "none" in the record.
    OutputParams::setEncodingApplication("imbrix-worker", "1.0.0.5158", nullptr);
    // The default ratio (20 for RGB) of the 500 x 400 pixels written: 30000.
    EXPECT_EQ(create({{"outputformat", "pyrion"}}, *rgb, NVIScene(0, 0, 500, 400, 0.5)).error, "");
    auto u16 = makeImage(1000, 1000, NVI_CS_GRAYSCALE, 1, NVI_UINT16);
    EXPECT_EQ(create({{"outputformat", "pyrion"}, {"cr", "lossless"}}, *u16).error, "");
    // One entry per creation, in call order. The TIFF entry shows quality 75 though no quality was
    // given, and palletize "yes" becomes 256 colours. For the first Pyrion target, 500 x 400
    // pixels x 3 bytes = 600000, and 600000 / 20 = 30000; lossless gives a target of 0.
    EXPECT_EQ(factory.stages, (std::vector<std::string>{
                                  "jpeg quality 90 smoothing 10",
                                  "png palette 256",
                                  "tiff compression 7 quality 75 bigtiff",
                                  "pyrion scene 500x400 application imbrix-worker 1.0.0.5158 none range no target 30000",
                                  "pyrion scene 10x10 application imbrix-worker 1.0.0.5158 none range yes target 0",
                              }));
}

TEST(WriterCreation, PrintDensityEditsACopyOfTheMetadata)
{
    RecordingStages factory;
    auto rgb = makeImage(10, 10);
    // Gives the source a resolution of its own, so that the checks below can tell an edited copy
    // from a changed original.
    ASSERT_EQ(NVIMetadataWriteHelper(rgb->metadata).setPrintResolution(72, 72, 2), NV_SUCCESS);

    const Created set = create({{"printdensity", "300x600 dpi"}}, *rgb);
    // An ASSERT, because the next lines dereference the writer and it is null after a failure.
    ASSERT_TRUE(set.writer) << set.error;
    EXPECT_NE(set.writer->getImage(), rgb.get());
    EXPECT_EQ(printResolutionOf(*set.writer->getImage()), "300 600 2");
    EXPECT_EQ(printResolutionOf(*rgb), "72 72 2");

    const Created removed = create({{"outputformat", "png"}, {"printdensity", "DELETE"}}, *rgb);
    ASSERT_TRUE(removed.writer) << removed.error;
    EXPECT_EQ(printResolutionOf(*removed.writer->getImage()), "none");

    // Without a printdensity option no copy is needed: the writer must hold the very same image
    // object, hence the comparison of addresses.
    const Created untouched = create({{"outputformat", "tiff"}}, *rgb);
    ASSERT_TRUE(untouched.writer) << untouched.error;
    EXPECT_EQ(untouched.writer->getImage(), rgb.get());
}

TEST(WriterCreation, FailuresNameTheStep)
{
    auto rgb = makeImage(10, 10);
    {
        // The recorder lives only in this block. Once it is destroyed, the creations further down
        // get the built-in writers.
        RecordingStages factory;
        // Each assignment replaces the failure that the following creation meets. The step chooses
        // the message and the status gives the number, so NV_OUT_OF_MEMORY reads as "error 8" and
        // NV_BAD_PARAMETER as "error 3".
        factory.failWriter = {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
        EXPECT_EQ(create({{"outputformat", "png"}}, *rgb).error, "error 8: could not create a PNG writer");
        factory.failWriter = {NV_BAD_PARAMETER, WriterStatus::Step::PaletteSize};
        EXPECT_EQ(create({{"outputformat", "png"}, {"palletize", 40000}}, *rgb).error,
                  "error 3: could not set the pallet size");
        factory.failWriter = {NV_BAD_PARAMETER, WriterStatus::Step::EncodingApplication};
        EXPECT_EQ(create({{"outputformat", "pyrion"}}, *rgb).error, "error 3: could not setup encoding application");
    }
    // The built-in Pyrion writer takes the image; its size is checked when it writes.
    const Created pyrion = create({{"outputformat", "pyrion"}, {"printdensity", 300}}, *rgb);
    EXPECT_TRUE(pyrion.writer) << pyrion.error;
    // The built-in TIFF writer takes the image.
    const Created tiff = create({{"outputformat", "tiff"}, {"printdensity", 300}}, *rgb);
    EXPECT_TRUE(tiff.writer) << tiff.error;
    // A bad compression ratio is reported as such whatever the writer says.
    EXPECT_EQ(create({{"outputformat", "pyrion"}, {"cr", "abc"}}, *rgb).error,
              "error 3: compression ratio must by 'lossless', 'default' or a number greater than one");
}

} // namespace
} // namespace Norvane
