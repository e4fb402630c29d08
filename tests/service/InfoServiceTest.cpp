/*
 * Checks the JSON image description that InfoService builds, at three levels. The first tests call
 * its naming and pixel helpers directly. The InfoJson tests hand buildInfoJson a fake stage plus a
 * filler file, so the stage supplies the image facts while the file supplies size and timestamp.
 * The InfoThroughCache tests write real image files and go through InfoService::info with an
 * ImageCache and request parameters. In several tests a ScriptedServiceCalls object replaces
 * source format detection and the WGS 84 transform for as long as it lives, so where it is
 * declared within a test matters.
 */
#include <gtest/gtest.h>

#include <cpl_conv.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "georef/CoordinateSystemHelpers.h"
#include "foundation/Error.h"
#include "FakeImageStage.h"
#include "GradientTestReader.h"
#include "ImageCache.h"
#include "InfoService.h"
#include "foundation/NVFileSpec.h"
#include "PipelineParams.h"
#include "ScopedTestState.h"
#include "ScriptedServiceCalls.h"
#include "foundation/URI.h"

namespace Norvane {
namespace {

using nlohmann::json;

TEST(InfoServiceNames, DataTypes)
{
    // The index is the type code. Codes 0 and 9 lie just outside the eight named types and must
    // give a null pointer, which is why callers have to check before using the result as a string.
    const char* names[] = {nullptr, "UINT8", "SINT8", "UINT16", "SINT16", "UINT32", "SINT32", "FLOAT32", "FLOAT64",
                           nullptr};
    for (NVIDataType t = 0; t <= 9; ++t) {
        SCOPED_TRACE(t);
        const char* name = InfoService::dataTypeName(t);
        if (names[t]) {
            EXPECT_STREQ(name, names[t]);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
}

TEST(InfoServiceNames, ColorSpacesWithTheirBandLimits)
{
    // The band count is the total including alpha, so 0x10301 is listed with 4 bands and becomes
    // RGBA.
    struct Case {
        NVIColorSpace code;
        std::uint16_t bands;
        const char* name;
    };
    // In these rows the second-lowest byte is the number of colour bands a space may have, and
    // 0x10000 adds one for alpha. Too many bands turn the name into MULTISPECTRAL: 0x10402 allows
    // 4 + 1, so 5 bands give CMYKA and 6 do not. Too few are accepted, as 0x0303 with 2 bands
    // stays YIQ. Adding 0x20000 to the alpha bit changes the suffix from A to A_PM, while the
    // 0xFF01 spaces take no suffix at all.
    const Case cases[] = {
        {0x0101, 1, "GRAYSCALE"},     {0x0101, 2, "MULTISPECTRAL"}, {0x0102, 1, "PALETTE"},
        {0x0301, 3, "RGB"},           {0x0301, 4, "MULTISPECTRAL"}, {0x0302, 3, "CMY"},
        {0x0303, 2, "YIQ"},           {0x0401, 4, "RGBK"},          {0x0402, 4, "CMYK"},
        {0x0403, 5, "MULTISPECTRAL"}, {0xFF01, 200, "MULTISPECTRAL"}, {0x1FF01, 7, "MULTISPECTRAL"},
        {0x3FF01, 7, "MULTISPECTRAL"}, {0x10101, 2, "GRAYSCALEA"},   {0x10301, 4, "RGBA"},
        {0x10303, 4, "YIQA"},         {0x10402, 5, "CMYKA"},        {0x10402, 6, "MULTISPECTRAL"},
        {0x30101, 2, "GRAYSCALEA_PM"}, {0x30302, 4, "CMYA_PM"},      {0x30403, 5, "YIQKA_PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " " << c.bands);
        EXPECT_STREQ(InfoService::colorSpaceName(c.code, c.bands), c.name);
    }
    // Two codes without a name: an unlisted colour space, and 0x20000 set without the alpha bit
    // 0x10000 that it has to accompany.
    EXPECT_EQ(InfoService::colorSpaceName(0x0304, 3), nullptr);
    EXPECT_EQ(InfoService::colorSpaceName(0x20301, 3), nullptr);
}

TEST(InfoServiceNames, PixelValuesOfTheColourBands)
{
    // Four values go in and three come out: the alpha value 17 is dropped. The JSON library
    // compares numbers by value, so this would also accept -5 in place of -5.0.
    NVIPixel pixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_SINT16);
    const std::int16_t values[] = {-5, 0, 300, 17};
    pixel.setBandValues(values);
    EXPECT_EQ(InfoService::pixelToJson(pixel), json::parse("[-5.0,0.0,300.0]"));
}

// A stage over a file of a given size, described by the info service.
class InfoJson : public testing::Test {
protected:
    // The file is filled with that many bytes.
    json describe(NVIImageStage& head, std::size_t fileBytes = 1000)
    {
        // The filler is no real image, so width, bands and type can only come from the stage. Its
        // length is the divisor of the compression ratio. Each call rewrites the same path, so one
        // test can describe several stages in turn.
        const std::string path = folder.writeFile("image.bin", std::string(fileBytes, 'x'));
        std::string text;
        InfoService::buildInfoJson(text, NVFileSpec(path.c_str(), NVFileSpec::kUTF8), head);
        // The raw text is kept because parsing loses the key order and spacing: the parsed object
        // sorts its keys itself, so only the string can show how the output was written.
        lastText = text;
        return json::parse(text);
    }

    test::TempDirectory folder;
    std::string lastText;
};

// A stage whose placement is the implicit one.
class UnplacedImageStage : public test::FakeImageStage {
public:
    using FakeImageStage::FakeImageStage;
    // With an implicit placement the description has no "geo" member, which the test below sees as
    // an object of size one.
    bool isGeoCoordImplicit() const override { return true; }
};

TEST_F(InfoJson, ImageOnlyForAnImplicitPlacement)
{
    // The StagePtr on the next line takes over this raw pointer, so nothing here deletes it.
    auto* stage = new UnplacedImageStage(1000, 1000, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    test::StagePtr head(stage);
    const json info = describe(*head, 100000);
    ASSERT_EQ(info.size(), 1u);
    const json& image = info.at("image");
    EXPECT_EQ(image.at("width"), 1000);
    EXPECT_EQ(image.at("height"), 1000);
    EXPECT_EQ(image.at("datatype"), "UINT8");
    EXPECT_EQ(image.at("numberofbands"), 1);
    EXPECT_EQ(image.at("colorspace"), "GRAYSCALE");
    EXPECT_EQ(image.at("alpha"), false);
    EXPECT_EQ(image.at("inputformat"), "UNKNOWN");
    // 1,000,000 uncompressed bytes in a 100,000-byte file.
    EXPECT_EQ(image.at("compressionratio"), "10.0");
    EXPECT_EQ(image.at("filesize"), 100000);
    struct stat st {};
    // The expected timestamp is read back from the file describe has just written, so this has to
    // come after that call.
    ASSERT_EQ(::stat((folder / "image.bin").c_str(), &st), 0);
    EXPECT_EQ(image.at("timestamp"), static_cast<std::uint64_t>(st.st_mtime));
    EXPECT_FALSE(image.contains("nodata"));
    // Compact, keys sorted at every level.
    EXPECT_EQ(lastText.rfind("{\"image\":{\"alpha\":false,\"colorspace\":\"GRAYSCALE\",\"compressionratio\":\"10.0\","
                             "\"datatype\":\"UINT8\",\"filesize\":100000,\"height\":1000,\"inputformat\":\"UNKNOWN\","
                             "\"numberofbands\":1,\"timestamp\":",
                             0),
              0u)
        << lastText;
}

TEST_F(InfoJson, AlphaBandsAreNotCountedAsColour)
{
    // Colour space names leave alpha out here: the same stage that is RGB plus alpha is reported
    // as "RGB", three bands and a separate alpha flag.
    auto withAlpha = test::makeImage(10, 10, NVI_CS_RGB | NVI_CS_ALPHA, 4);
    json image = describe(*withAlpha).at("image");
    EXPECT_EQ(image.at("colorspace"), "RGB");
    EXPECT_EQ(image.at("numberofbands"), 3);
    EXPECT_EQ(image.at("alpha"), true);
    // The ratio leaves the alpha band out: 300 bytes of colour in 1000.
    EXPECT_EQ(image.at("compressionratio"), "0.3");

    // Without the alpha flag the fourth band counts as colour. It exceeds the three of RGB, so the
    // name becomes MULTISPECTRAL and all four bands are counted.
    auto fourBands = test::makeImage(10, 10, NVI_CS_RGB, 4, NVI_UINT16);
    image = describe(*fourBands).at("image");
    EXPECT_EQ(image.at("colorspace"), "MULTISPECTRAL");
    EXPECT_EQ(image.at("numberofbands"), 4);
    EXPECT_EQ(image.at("alpha"), false);
    EXPECT_EQ(image.at("datatype"), "UINT16");
}

// A stage with a no-data pixel.
class NoDataImageStage : public test::FakeImageStage {
public:
    // The base class is constructed before the members, so getPixelProps() can already be used to
    // give the no-data pixel the same type and band count as the image.
    NoDataImageStage() : FakeImageStage(4, 4, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32)), noData_(getPixelProps())
    {
        noData_.setBandValue<float>(0, -9999.5f);
    }
    // The pointer refers to a member and is valid only as long as the stage.
    const NVIPixel* getNoDataPixel() const override { return &noData_; }

private:
    NVIPixel noData_;
};

TEST_F(InfoJson, NoDataAndAnEmptyFile)
{
    // The value -9999.5 has an exact float form, so it survives the trip through FLOAT32 and JSON
    // and can be compared for equality.
    test::StagePtr head(new NoDataImageStage());
    const json image = describe(*head, 0).at("image");
    EXPECT_EQ(image.at("nodata"), json::parse("[-9999.5]"));
    EXPECT_EQ(image.at("datatype"), "FLOAT32");
    EXPECT_EQ(image.at("filesize"), 0);
    // The 4 x 4 x 4 = 64 raw bytes would be divided by a file size of zero. The result must be the
    // text "0.0", not an infinity.
    EXPECT_EQ(image.at("compressionratio"), "0.0");
}

TEST_F(InfoJson, PyrionWithoutModificationsIsLossless)
{
    // The object is not passed to anything; being alive is enough for its format to reach the
    // descriptions below.
    test::ScriptedServiceCalls factory;
    auto head = test::makeImage(100, 100);
    // An opaque alpha modification alone does not count as a loss, so the ratio is replaced by the
    // word "lossless".
    head->modifications = NVI_MOD_OPAQUE_ALPHA;
    factory.format = SourceFormat::QV4;
    json image = describe(*head).at("image");
    EXPECT_EQ(image.at("inputformat"), "QV4");
    EXPECT_EQ(image.at("compressionratio"), "lossless");

    // Adding the compressed flag brings the number back: 100 x 100 x 3 = 30,000 raw bytes over the
    // default 1000-byte file is 30.0.
    head->modifications = NVI_MOD_OPAQUE_ALPHA | NVI_MOD_COMPRESSED;
    EXPECT_EQ(describe(*head).at("image").at("compressionratio"), "30.0");
    // Only the three Pyrion generations can be lossless by their flags.
    head->modifications = 0;
    // No modification flags are set at this point, yet JPEG still gets a number: the flags alone
    // do not make a file lossless.
    factory.format = SourceFormat::JPEG;
    image = describe(*head).at("image");
    EXPECT_EQ(image.at("inputformat"), "JPEG");
    EXPECT_EQ(image.at("compressionratio"), "30.0");
    const std::pair<SourceFormat, const char*> names[] = {
        {SourceFormat::QV3, "QV3"},   {SourceFormat::QV2, "QV2"},   {SourceFormat::CompositePyrion, "Composite Pyrion"},
        {SourceFormat::JPEG2000, "JPEG2000"}, {SourceFormat::PNG, "PNG"}, {SourceFormat::TIFF, "TIFF"},
        {SourceFormat::RAW, "RAW"}};
    for (const auto& [format, name] : names) {
        factory.format = format;
        EXPECT_EQ(describe(*head).at("image").at("inputformat"), name);
    }
}

TEST_F(InfoJson, GeoPlacementCornersAndSystem)
{
    auto head = test::makeImage(200, 100);
    // The origin is the centre of the first pixel, so outer corners lie half a pixel further out.
    // For c = r = -0.5, x = 1000 - 1 - 0.25 = 998.75 and y = 5000 - 0.125 + 1.5 = 5001.375. The
    // corners run first row left, first row right, last row right, last row left, with c up to
    // 199.5 and r up to 99.5.
    head->geo = NVIGeoCoord(1000.0, 5000.0, 2.0, -3.0, 0.5, 0.25);
    json geo = describe(*head).at("geo");
    EXPECT_EQ(geo.at("affine"), json::parse(R"({"xorg":1000.0,"yorg":5000.0,"xres":2.0,"yres":-3.0,
                                                "xrot":0.5,"yrot":0.25})"));
    // x = 1000 + 2 c + 0.5 r, y = 5000 + 0.25 c - 3 r at the outer corners.
    EXPECT_EQ(geo.at("nativebounds"), json::parse(R"([[998.75,5001.375],[1398.75,5051.375],
                                                      [1448.75,4751.375],[1048.75,4701.375]])"));
    // Without a coordinate system both members are left out entirely rather than written as null
    // or empty.
    EXPECT_FALSE(geo.contains("crs"));
    EXPECT_FALSE(geo.contains("wgs84bounds"));

    // With a system: its WKT and EPSG code, and WGS 84 corners when they
    // can be computed (GDAL's data directory is needed for them).
    head->geo.setWKT(kBuiltinWGS84WKT);
    {
        // The directory is found by looking up a file known to be in it. The name is copied into a
        // std::string at once, as GDAL owns the returned buffer.
        const char* file = CPLFindFile("gdal", "gdalvrt.xsd");
        ASSERT_NE(file, nullptr);
        const std::string dir = std::string(file).substr(0, std::string(file).rfind('/'));
        // This setting outlives the block unless it is cleared. It is reset right after the one
        // description that needs it, because the next one expects the WGS 84 corners to be
        // missing.
        CPLSetConfigOption("GDAL_DATA", dir.c_str());
        geo = describe(*head).at("geo");
        CPLSetConfigOption("GDAL_DATA", nullptr);
        // The source system is WGS 84 already, so the transform leaves the corners as they are.
        EXPECT_EQ(geo.at("wgs84bounds"), geo.at("nativebounds"));
    }
    geo = describe(*head).at("geo");
    EXPECT_EQ(geo.at("crs").at("wkt"), kBuiltinWGS84WKT);
    EXPECT_EQ(geo.at("crs").at("epsgcode"), 4326);
    EXPECT_FALSE(geo.contains("wgs84bounds"));

    // From here the scripted transform answers instead of GDAL. It divides coordinates by 1000, so
    // 998.75 becomes 0.99875, which shows that its result is the one written out.
    test::ScriptedServiceCalls factory;
    geo = describe(*head).at("geo");
    EXPECT_EQ(geo.at("wgs84bounds"), json::parse(R"([[0.99875,5.001375],[1.39875,5.051375],
                                                     [1.44875,4.751375],[1.04875,4.701375]])"));
    // A failing transform costs only the WGS 84 corners; the description itself still succeeds.
    factory.transformStatus = 51311;
    EXPECT_FALSE(describe(*head).at("geo").contains("wgs84bounds"));
}

TEST_F(InfoJson, SystemWithoutEPSGCodeHasOnlyItsWKT)
{
    // A local system has no EPSG code. Comparing the whole "crs" object makes the test fail if an
    // "epsgcode" key appears in any form, even null.
    const char* wkt = "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]";
    auto head = test::makeImage(2, 2);
    head->geo.setWKT(wkt);
    const json crs = describe(*head).at("geo").at("crs");
    EXPECT_EQ(crs, json({{"wkt", wkt}}));
}

// The info service over the image cache, with the gradient test reader.
class InfoThroughCache : public testing::Test {
protected:
    void SetUp() override
    {
        test::GradientSpec spec;
        spec.width = 300;
        spec.height = 200;
        path = folder / "image.nvgrad";
        ASSERT_TRUE(test::writeGradientFile(path, spec));
    }

    // Built from path at each call, so a test switches to another file simply by assigning path.
    URI location() const { return URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)); }

    // The error info throws, or code -1 with the JSON in the text.
    Error info(const ParameterBag& bag, std::string& text)
    {
        // The parameters are read outside the try block, so only errors thrown by
        // InfoService::info come back as a return value.
        PipelineParams params;
        params.init(bag);
        try {
            InfoService::info(cache, text, location(), params);
        } catch (const Error& e) {
            return e;
        }
        // A code of -1 stands for "nothing was thrown", so tests must compare with -1, not with
        // NV_SUCCESS, to check that a description was made.
        return NV_ERROR(-1);
    }

    test::TempDirectory folder;
    std::string path;
    test::ScopedGradientReader gradient;
    // Declared last and therefore destroyed first, while the gradient reader and the folder still
    // exist.
    ImageCache cache{4, 1 << 30};
};

TEST_F(InfoThroughCache, DescribesTheTestImage)
{
    ParameterBag bag;
    std::string text;
    ASSERT_EQ(info(bag, text).getCode(), -1);
    const json described = json::parse(text);
    // No placement of its own: the image alone.
    ASSERT_EQ(described.size(), 1u);
    json image = described.at("image");
    const auto fileSize = static_cast<double>(test::readWholeFile(path).size());
    char ratio[32];
    // Uses the same one-decimal text form as the service: 300 x 200 x 3 = 180,000 raw bytes over
    // the actual file size.
    std::snprintf(ratio, sizeof ratio, "%.1f", 300.0 * 200.0 * 3.0 / fileSize);
    // The timestamp varies from run to run and has to go before the whole object is compared.
    image.erase("timestamp");
    EXPECT_EQ(image, json({{"alpha", false},
                           {"colorspace", "RGB"},
                           {"compressionratio", ratio},
                           {"datatype", "UINT8"},
                           {"filesize", fileSize},
                           {"height", 200},
                           {"inputformat", "UNKNOWN"},
                           {"numberofbands", 3},
                           {"width", 300}}));
    // Shared, not held busy: a second description reuses the one copy.
    ASSERT_EQ(info(bag, text).getCode(), -1);
    EXPECT_EQ(cache.getNumReaders(), 1);

    test::GradientSpec withAlpha;
    withAlpha.bands = 4;
    withAlpha.sixteenBits = true;
    // Assigning path inside the call both writes the new file and makes the next info call
    // describe it.
    ASSERT_TRUE(test::writeGradientFile(path = folder / "alpha.nvgrad", withAlpha));
    ASSERT_EQ(info(bag, text).getCode(), -1);
    image = json::parse(text).at("image");
    EXPECT_EQ(image.at("colorspace"), "RGB");
    EXPECT_EQ(image.at("numberofbands"), 3);
    EXPECT_EQ(image.at("alpha"), true);
    EXPECT_EQ(image.at("datatype"), "UINT16");
}

TEST_F(InfoThroughCache, JpegFileWithoutWorldFile)
{
    path = folder / "photo.jpg";
    // Needs ImageMagick's convert on the search path; a missing tool gives a non-zero status and
    // stops the test here.
    ASSERT_EQ(std::system(("convert -size 120x80 gradient:navy-orange '" + path + "'").c_str()), 0);
    ParameterBag bag;
    std::string text;
    ASSERT_EQ(info(bag, text).getCode(), -1);
    const json described = json::parse(text);
    ASSERT_EQ(described.size(), 1u);
    const json& image = described.at("image");
    EXPECT_EQ(image.at("inputformat"), "JPEG");
    EXPECT_EQ(image.at("width"), 120);
    EXPECT_EQ(image.at("height"), 80);
    EXPECT_EQ(image.at("colorspace"), "RGB");
    char ratio[32];
    // No scripted calls are active in this test, so the format name comes from the real file and
    // the ratio from 120 x 80 x 3 = 28,800 raw bytes.
    std::snprintf(ratio, sizeof ratio, "%.1f", 120.0 * 80.0 * 3.0 / double(test::readWholeFile(path).size()));
    EXPECT_EQ(image.at("compressionratio"), ratio);
}

// Both wrappings of a code-stream: the JPEG 2000 reader is the stage above
// the base, the code-stream member.
TEST_F(InfoThroughCache, JpegTwoThousandFilesAreNamedSo)
{
    const std::string source = folder / "source.ppm";
    ASSERT_EQ(std::system(("convert -size 40x30 gradient:navy-orange '" + source + "'").c_str()), 0);
    for (const char* suffix : {"j2k", "jp2"}) {
        SCOPED_TRACE(suffix);
        path = folder / (std::string("image.") + suffix);
        // The output suffix makes the tool write a bare code-stream or a JP2 container. Three
        // resolution levels suit so small an image: 40 x 30, 20 x 15 and 10 x 8.
        ASSERT_EQ(std::system(("opj_compress -n 3 -i '" + source + "' -o '" + path + "' >/dev/null").c_str()), 0);
        ParameterBag bag;
        std::string text;
        ASSERT_EQ(info(bag, text).getCode(), -1);
        const json image = json::parse(text).at("image");
        EXPECT_EQ(image.at("inputformat"), "JPEG2000");
        EXPECT_EQ(image.at("width"), 40);
        EXPECT_EQ(image.at("height"), 30);
    }
}

// A description is worked out once for each shape of request (orientation,
// reprojection) while the cached copy serves the same file: a rewritten file
// is described anew, and a description whose WGS 84 corners could not be had
// is not kept, so a later request may still get them.
TEST_F(InfoThroughCache, DescriptionIsWorkedOutOncePerFileAndRequestShape)
{
    // The TIFF reader needs GDAL's data for the file's coordinate system.
    const test::ScopedEnvironment gdalData("GDAL_DATA", "/usr/share/gdal");
    path = folder / "placed.tif";
    // The same ground rectangle, 3000 by 2000 metres, is assigned whatever the width, so rewriting
    // the file changes its pixel width and size but not its placement or system.
    const auto writePlacedTiff = [this](int width) {
        const std::string source = folder / "placed.ppm";
        return std::system(("convert -size " + std::to_string(width) + "x20 -depth 8 gradient: '" + source +
                            "' && gdal_translate -q -a_srs EPSG:32633 -a_ullr 500000 4000000 503000 3998000 '" +
                            source + "' '" + path + "'")
                               .c_str());
    };
    ASSERT_EQ(writePlacedTiff(30), 0);
    test::ScriptedServiceCalls factory;
    // Each description worked out for this placed file asks for one WGS 84 transform, so the
    // number of such calls shows whether an answer was computed or taken from the kept ones.
    const auto transforms = [&factory] { return std::count(factory.calls.begin(), factory.calls.end(), "wgs84"); };
    const auto describe = [this](const ParameterBag& bag) {
        std::string text;
        EXPECT_EQ(info(bag, text).getCode(), -1) << text;
        return text;
    };
    ParameterBag plain;
    ParameterBag turned;
    turned.insert("rotate", 90);
    ParameterBag flipped;
    flipped.insert("flip-horizontal", true);

    const std::string first = describe(plain);
    const json described = json::parse(first);
    EXPECT_EQ(described.at("geo").at("crs").at("epsgcode"), 32633);
    EXPECT_TRUE(described.at("geo").contains("wgs84bounds"));
    EXPECT_EQ(described.at("image").at("width"), 30);
    EXPECT_EQ(describe(plain), first);
    // Two identical requests, one transform: the second answer was the kept text.
    EXPECT_EQ(transforms(), 1);

    const std::string quarter = describe(turned);
    EXPECT_EQ(json::parse(quarter).at("image").at("width"), 20);
    EXPECT_EQ(describe(turned), quarter);
    // The plain description is still kept after the turned one was made, so the shapes are stored
    // side by side and the count stops at 2.
    EXPECT_EQ(describe(plain), first);
    EXPECT_EQ(transforms(), 2);

    // The flipped request fails its transform and is not kept, so the same request computes again
    // once the status is good. That makes calls three and four.
    factory.transformStatus = 51311;
    EXPECT_FALSE(json::parse(describe(flipped)).at("geo").contains("wgs84bounds"));
    factory.transformStatus = NV_SUCCESS;
    EXPECT_TRUE(json::parse(describe(flipped)).at("geo").contains("wgs84bounds"));
    EXPECT_EQ(transforms(), 4);

    // Another size in the same second is another file.
    ASSERT_EQ(writePlacedTiff(50), 0);
    const json rewritten = json::parse(describe(plain));
    EXPECT_EQ(rewritten.at("image").at("width"), 50);
    EXPECT_EQ(rewritten.at("image").at("filesize"), test::readWholeFile(path).size());
    // The fifth transform shows that the plain text kept for the 30-pixel file was not served for
    // the 50-pixel one.
    EXPECT_EQ(transforms(), 5);
    // The reader of the old file does not remain in the cache beside the new one.
    EXPECT_EQ(cache.getNumReaders(), 1);
}

TEST_F(InfoThroughCache, RequestedQuarterTurnExchangesTheSides)
{
    // The first pair names its type so that the second braced list can be converted to it. The
    // flip is the counter-case: it changes the orientation but must leave 300 x 200 alone.
    for (const auto& [key, value] : {std::pair<const char*, json>{"rotate", 90}, {"flip-horizontal", true}}) {
        SCOPED_TRACE(key);
        ParameterBag bag;
        bag.insert(key, value);
        std::string text;
        ASSERT_EQ(info(bag, text).getCode(), -1);
        const json image = json::parse(text).at("image");
        const bool turned = std::string(key) == "rotate";
        EXPECT_EQ(image.at("width"), turned ? 200 : 300);
        EXPECT_EQ(image.at("height"), turned ? 300 : 200);
    }
}

TEST_F(InfoThroughCache, OrientationAndReprojectionFailures)
{
    struct Case {
        const char* key;
        json value;
        int code;
        const char* message;
    };
    // A full turn of 360 is refused like 45 and is not reduced to 0. The crs case fails because
    // the gradient file carries no coordinate system to reproject from.
    const Case cases[] = {
        {"rotate", 45, 3, "invalid orientation"},
        {"rotate", 360, 3, "invalid orientation"},
        {"crs", "EPSG:4326", 51109, "the source crs is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ParameterBag bag;
        bag.insert(c.key, c.value);
        std::string text;
        // If info threw nothing, the code would be -1 and the comparison below would fail, so a
        // wrongly accepted request is noticed too.
        const Error e = info(bag, text);
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_STREQ(e.what(), c.message);
    }
}

} // namespace
} // namespace Norvane
