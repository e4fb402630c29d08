/*
 * Checks the filter that converts pixels from one ICC profile to another by comparing it with
 * independent conversions: the tificc program for RGB to CMYK and direct Little CMS calls for grey
 * to RGB. Profiles supplies the test profiles both as bytes, which streamOf turns into the streams
 * the filter takes, and as files for programs and file-based set-up. profileFilterOver stacks the
 * filter on a generated image, and the tests read the last stage. Alpha copying, partial requests,
 * stream ownership after a refusal, metadata and the no-data pixel are checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <lcms2.h>
#include <tiffio.h>

#include "IccTestProfiles.h"
#include "foundation/NVFileSpec.h"
#include "filters/NVIApplyColorProfileFilter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// A temporary folder that lasts as long as the object. Everything written into it is removed with
// it, also when an ASSERT leaves the test early.
class Folder {
public:
    Folder()
    {
        // mkdtemp replaces the six X characters in place, so it needs this writable string; path_
        // is set only if the folder was created.
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/tmp-icc-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~Folder()
    {
        // The overload with an error code does not report file system errors by throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A chunky TIFF image, samples row by row.
struct TiffImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    // Both 8-bit and 16-bit samples are widened to 32 bits, so comparisons need no case for the
    // depth. Band b of column c in row r is at (r * width + c) * channels + b.
    std::vector<std::uint32_t> samples;
};

bool writeTiff(const std::string& path, const TiffImage& image, std::uint16_t photometric)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    const std::size_t rowSamples = std::size_t(image.width) * image.channels;
    // Size of one row in bytes: 61 columns of 3 channels at 16 bits need 61 * 3 * 16 / 8 = 366.
    std::vector<unsigned char> row(rowSamples * image.bits / 8);
    bool ok = true;
    for (std::uint32_t r = 0; r < image.height && ok; ++r) {
        for (std::size_t i = 0; i < rowSamples; ++i) {
            const std::uint32_t v = image.samples[r * rowSamples + i];
            if (image.bits == 8) {
                row[i] = static_cast<unsigned char>(v);
            } else {
                // Samples are stored in the machine's own byte order, which is what libtiff
                // expects in a scanline buffer; any swapping for the file is its task.
                reinterpret_cast<std::uint16_t*>(row.data())[i] = static_cast<std::uint16_t>(v);
            }
        }
        // libtiff returns -1 for a failed row. That ends the loop, but the file is still closed
        // before the result is returned.
        ok = TIFFWriteScanline(tif, row.data(), r, 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

bool readTiff(const std::string& path, TiffImage& image)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return false;
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image.height);
    // These two tags may be absent from a valid TIFF file, and the defaulted call then fills in
    // the standard value where the plain one would leave the field untouched.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &image.channels);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &image.bits);
    const std::size_t rowSamples = std::size_t(image.width) * image.channels;
    std::vector<unsigned char> row(TIFFScanlineSize(tif));
    image.samples.clear();
    bool ok = true;
    for (std::uint32_t r = 0; r < image.height && ok; ++r) {
        ok = TIFFReadScanline(tif, row.data(), r, 0) >= 0;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            image.samples.push_back(image.bits == 8 ? row[i] : reinterpret_cast<std::uint16_t*>(row.data())[i]);
        }
    }
    TIFFClose(tif);
    return ok;
}

// Colours that reach every corner of the cube: a ramp per channel with
// different periods, plus the primaries and greys in the first row.
double rampSample(std::uint16_t band, std::uint32_t col, std::uint32_t row, double maximum)
{
    // One period per band, with no common factor between them, so the bands drift apart and many
    // combinations of values appear.
    const std::uint32_t periods[] = {7, 11, 13, 5};
    const std::uint32_t step = (col + row * 3 + band) % periods[band % 4];
    // The step runs from 0 to the period minus one, so both 0 and the maximum are reached. In band
    // 0 with maximum 255, step 3 of period 7 gives 255 * 3 / 6 = 127.5, cut to 127. Whole numbers
    // matter because the same value is also written to the TIFF file.
    return std::min(maximum, std::floor(maximum * step / (periods[band % 4] - 1)));
}

std::unique_ptr<NVIOStreamInf> streamOf(const std::vector<unsigned char>& bytes)
{
    // The open function returns the stream through this raw pointer, and the unique_ptr below
    // takes ownership at once.
    NVIOStreamInf* stream = nullptr;
    openMemStreamCopy(stream, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return std::unique_ptr<NVIOStreamInf>(stream);
}

// Holds each profile twice, in memory and on disk from the same bytes, so the filter and tificc
// work from identical profiles. The files go away with the folder member.
struct Profiles {
    Profiles()
    {
        srgb = test::makeSRGBProfile();
        cmyk = test::makeCMYKProfile();
        gray = test::makeGrayProfile();
        test::writeBytes(folder / "srgb.icc", srgb);
        test::writeBytes(folder / "cmyk.icc", cmyk);
        test::writeBytes(folder / "gray.icc", gray);
    }
    Folder folder;
    std::vector<unsigned char> srgb;
    std::vector<unsigned char> cmyk;
    std::vector<unsigned char> gray;
};

struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    NVStatus status = NV_FAILURE;
    NVIApplyColorProfileFilter* filter = nullptr;
};

Chain profileFilterOver(test::TestImageReader* source, const std::vector<unsigned char>& from,
                        const std::vector<unsigned char>& to, bool embed = true)
{
    Chain chain;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIApplyColorProfileFilter* filter = NVIApplyColorProfileFilter::create();
        std::unique_ptr<NVIOStreamInf> a = streamOf(from);
        std::unique_ptr<NVIOStreamInf> b = streamOf(to);
        // Initialize takes both owning pointers by reference and may empty them. Any stream it
        // leaves behind is freed when the lambda returns.
        chain.status = filter->initialize(&previous, a, b, embed);
        if (chain.status != NV_SUCCESS) {
            filter->release();
            return nullptr;
        }
        chain.filter = filter;
        return filter;
    });
    return chain;
}

} // namespace

// Compares every sample with tificc, in both depths and with and without alpha. It needs tificc on
// the search path, and a failed command stops the test.
TEST(NVIApplyColorProfileFilterTest, RGBToCMYKEqualsTificcAndCopiesAlpha)
{
    Profiles profiles;
    for (const NVIDataType type : {NVI_UINT8, NVI_UINT16}) {
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (alpha ? " with alpha" : ""));
            const double maximum = type == NVI_UINT8 ? 255.0 : 65535.0;
            const std::uint32_t width = 61, height = 23;
            // Band 3 serves as alpha and stays below 256 in 16-bit images too, so it would change
            // visibly if it were scaled or sent through the conversion. At column 7, row 0 it is
            // 259 % 256 = 3.
            const auto generator = [maximum](std::uint16_t band, std::uint32_t col, std::uint32_t row) {
                return band == 3 ? double((col * 37 + row) % 256) : rampSample(band, col, row, maximum);
            };
            // The oracle: the same RGB pixels through tificc, perceptual intent.
            TiffImage rgb{width, height, 3, static_cast<std::uint16_t>(type == NVI_UINT8 ? 8 : 16), {}};
            // Only the three colours go to the oracle, pixel by pixel in the interleaved order
            // writeTiff expects; alpha is compared with the generator instead.
            for (std::uint32_t r = 0; r < height; ++r)
                for (std::uint32_t c = 0; c < width; ++c)
                    for (std::uint16_t b = 0; b < 3; ++b)
                        rgb.samples.push_back(static_cast<std::uint32_t>(generator(b, c, r)));
            ASSERT_TRUE(writeTiff(profiles.folder / "rgb.tif", rgb, PHOTOMETRIC_RGB));
            // The options ask for the perceptual intent and for output as deep as the input, so
            // that samples can be compared one to one without rescaling.
            const std::string command = std::string("tificc -n -t0 -w") + (type == NVI_UINT8 ? "8" : "16") + " -i '" + (profiles.folder / "srgb.icc") + "' -o '" +
                                        (profiles.folder / "cmyk.icc") + "' '" + (profiles.folder / "rgb.tif") +
                                        "' '" + (profiles.folder / "cmyk.tif") + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
            TiffImage expected;
            ASSERT_TRUE(readTiff(profiles.folder / "cmyk.tif", expected));
            ASSERT_EQ(expected.channels, 4);

            const NVIColorSpace in = alpha ? NVI_CS_RGB | NVI_CS_ALPHA : NVI_CS_RGB;
            auto* source = new test::TestImageReader(width, height, NVIPixel(in, alpha ? 4 : 3, type), generator);
            Chain chain = profileFilterOver(source, profiles.srgb, profiles.cmyk);
            ASSERT_EQ(chain.status, NV_SUCCESS);
            NVIImageStage& stage = chain.pipeline->last();
            EXPECT_EQ(stage.getColorSpace(), alpha ? NVI_CS_CMYK | NVI_CS_ALPHA : NVI_CS_CMYK);
            // Four inks, plus alpha if the source had it. Alpha moves from band 3 of the source to
            // band 4 here.
            EXPECT_EQ(stage.getNumBands(), alpha ? 5 : 4);
            EXPECT_EQ(stage.getDataType(), type);
            EXPECT_TRUE(stage.getModifications(chain.pipeline->wholeScene()) & NVI_MOD_TRANSFORMED_COLORSPACE);

            std::unique_ptr<NVISceneBuffer> out;
            ASSERT_EQ(test::readScene(stage, chain.pipeline->wholeScene(), out), NV_SUCCESS);
            std::size_t differences = 0;
            for (std::uint32_t r = 0; r < height; ++r)
                for (std::uint32_t c = 0; c < width; ++c) {
                    for (std::uint16_t b = 0; b < 4; ++b)
                        differences += test::sampleAt(*out, c, r, b) != expected.samples[(r * width + c) * 4 + b];
                    // Alpha must be an exact copy of the source band, so it is checked against the
                    // generator and not against the converted file.
                    if (alpha)
                        differences += test::sampleAt(*out, c, r, 4) != generator(3, c, r);
                }
            EXPECT_EQ(differences, 0u);
        }
    }
}

TEST(NVIApplyColorProfileFilterTest, PartialAndReorderedRequestsGetTheSameSamples)
{
    Profiles profiles;
    auto* source = new test::TestImageReader(17, 9, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8),
                                             [](std::uint16_t b, std::uint32_t c, std::uint32_t r) {
                                                 return rampSample(b, c, r, 255.0);
                                             });
    Chain chain = profileFilterOver(source, profiles.srgb, profiles.cmyk);
    ASSERT_EQ(chain.status, NV_SUCCESS);
    NVIImageStage& stage = chain.pipeline->last();
    const NVIScene scene = chain.pipeline->wholeScene();
    std::unique_ptr<NVISceneBuffer> whole;
    ASSERT_EQ(test::readScene(stage, scene, whole), NV_SUCCESS);
    // A single ink, two inks in reverse order, alpha alone, and alpha ahead of inks. The
    // conversion yields all four inks at once, so each request tests how they are picked and
    // placed.
    const std::vector<std::vector<std::uint16_t>> requests = {{1}, {3, 0}, {4}, {4, 2, 1}};
    for (const auto& bands : requests) {
        SCOPED_TRACE(bands.size());
        const NVIPixel request(stage.getPixelProps(), bands.data(), static_cast<std::uint16_t>(bands.size()));
        std::unique_ptr<NVISceneBuffer> part;
        ASSERT_EQ(test::readScene(stage, scene, part, &request), NV_SUCCESS);
        // Band i of the partial read must equal band bands[i] of the full one: for the request 4,
        // 2, 1, its first band is the alpha.
        for (std::uint16_t i = 0; i < bands.size(); ++i)
            for (std::uint32_t r = 0; r < 9; ++r)
                for (std::uint32_t c = 0; c < 17; ++c)
                    ASSERT_EQ(test::sampleAt(*part, c, r, i), test::sampleAt(*whole, c, r, bands[i]));
    }
}

TEST(NVIApplyColorProfileFilterTest, RefusalsAndWhoOwnsTheStreams)
{
    Profiles profiles;
    cmsHPROFILE labProfile = cmsCreateLab4Profile(nullptr);
    cmsUInt32Number size = 0;
    // Called without a buffer, Little CMS only reports the size needed; the second call fills the
    // buffer made from it.
    cmsSaveProfileToMem(labProfile, nullptr, &size);
    std::vector<unsigned char> lab(size);
    cmsSaveProfileToMem(labProfile, lab.data(), &size);
    cmsCloseProfile(labProfile);
    // Longer than the 128-byte header of an ICC profile, so it is refused for its content and not
    // merely for being short.
    const std::vector<unsigned char> notAProfile(300, 'x');

    struct Case {
        const char* name;
        NVIDataType type;
        std::uint16_t bands;
        const std::vector<unsigned char>* from;
        const std::vector<unsigned char>* to;
        NVStatus status;
        // Tells whether both streams are still with the caller after the refusal, or have been
        // taken by the filter.
        bool streamsLeftToCaller;
    };
    // An unsupported sample type is refused before the streams are taken, while the other refusals
    // come after. The CMYK source profile needs four colour bands: plain RGB has three, and RGB
    // with alpha has four bands but still only three colours.
    const Case cases[] = {
        {"signed 16-bit source", NVI_SINT16, 3, &profiles.srgb, &profiles.cmyk, 50201, true},
        {"float source", NVI_FLOAT32, 3, &profiles.srgb, &profiles.cmyk, 50201, true},
        {"target is no profile", NVI_UINT8, 3, &profiles.srgb, &notAProfile, 50246, false},
        {"fewer bands than the source profile", NVI_UINT8, 3, &profiles.cmyk, &profiles.srgb, 50018, false},
        {"alpha is no colour band", NVI_UINT8, 4, &profiles.cmyk, &profiles.srgb, 50018, false},
        {"a colour space without pixel format", NVI_UINT8, 3, &profiles.srgb, &lab, 50202, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NVIColorSpace colorSpace = c.bands == 4 ? NVI_CS_RGB | NVI_CS_ALPHA : NVI_CS_RGB;
        test::TestPipeline pipeline(new test::TestImageReader(4, 4, NVIPixel(colorSpace, c.bands, c.type)));
        NVIApplyColorProfileFilter* filter = NVIApplyColorProfileFilter::create();
        std::unique_ptr<NVIOStreamInf> a = streamOf(*c.from);
        std::unique_ptr<NVIOStreamInf> b = streamOf(*c.to);
        EXPECT_EQ(filter->initialize(&pipeline.last(), a, b, true), c.status);
        // Either both pointers survive or both are emptied; a refusal that took only one of them
        // would fail here.
        EXPECT_EQ(a != nullptr, c.streamsLeftToCaller);
        EXPECT_EQ(b != nullptr, c.streamsLeftToCaller);
        filter->release();
    }

    // A missing profile file is a missing stream.
    test::TestPipeline pipeline(new test::TestImageReader(4, 4, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
    // The source profile exists and only the target file does not, so one absent file is enough
    // for the refusal. The filter is released by hand because it never joined the pipeline.
    NVIApplyColorProfileFilter* filter = NVIApplyColorProfileFilter::create();
    EXPECT_EQ(filter->initializeFromFiles(&pipeline.last(), NVFileSpec((profiles.folder / "srgb.icc").c_str(), 1),
                                          NVFileSpec((profiles.folder / "missing.icc").c_str(), 1), true),
              NV_BAD_PARAMETER);
    filter->release();
}

TEST(NVIApplyColorProfileFilterTest, OffersTheTargetProfileOnlyWhenEmbeddingAndDropsTheSourceRecord)
{
    Profiles profiles;
    for (const bool embed : {true, false}) {
        SCOPED_TRACE(embed);
        auto* source = new test::TestImageReader(4, 4, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        NVIMetadataDatabase records;
        const std::uint8_t profileByte = 1;
        // Puts a record with tag 500 on the source. The filter must drop it whether or not it
        // embeds the target profile, since its output no longer has the source's colours.
        ASSERT_EQ(records.setVectorByTag(NVI_METADATA_UINT8, 500, &profileByte, 1), NV_SUCCESS);
        ASSERT_EQ(source->setMetadata(records), NV_SUCCESS);
        Chain chain = profileFilterOver(source, profiles.srgb, profiles.cmyk, embed);
        ASSERT_EQ(chain.status, NV_SUCCESS);
        EXPECT_FALSE(chain.filter->getMetadata().hasRecordByTag(500));
        EXPECT_EQ(chain.filter->hasMetadataBlob("iccprofile"), embed);
        std::unique_ptr<NVIOStreamInf> blob;
        // Having no profile to offer is not an error: the call succeeds and leaves the pointer
        // null.
        ASSERT_EQ(chain.filter->getMetadataBlob("iccprofile", blob), NV_SUCCESS);
        ASSERT_EQ(blob != nullptr, embed);
        if (blob) {
            // The 16 spare bytes let a stream that is too long show up. The buffer is then cut to
            // the number of bytes read, so the comparison covers both length and content.
            std::vector<unsigned char> bytes(profiles.cmyk.size() + 16);
            bytes.resize(blob->read(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
            EXPECT_TRUE(bytes == profiles.cmyk);
        }
    }
}

TEST(NVIApplyColorProfileFilterTest, GreyProfileToRGBAndConvertedNoData)
{
    Profiles profiles;
    auto* source = new test::TestImageReader(5, 2, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8),
                                             [](std::uint16_t, std::uint32_t c, std::uint32_t r) {
                                                 // Gives 0, 50, 100, 150 and 200 in the first row and
                                                 // one more in the second. The 100 at column 2 equals
                                                 // the no-data value set below.
                                                 return double(c * 50 + r);
                                             });
    NVIPixel noData(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    noData.getSample(0).setValueFromDouble(100);
    ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
    Chain chain = profileFilterOver(source, profiles.gray, profiles.srgb);
    ASSERT_EQ(chain.status, NV_SUCCESS);
    NVIImageStage& stage = chain.pipeline->last();
    EXPECT_EQ(stage.getColorSpace(), NVI_CS_RGB);

    // The oracle converts the same grey values with transicc's engine.
    cmsHPROFILE gray = cmsOpenProfileFromMem(profiles.gray.data(), static_cast<cmsUInt32Number>(profiles.gray.size()));
    cmsHPROFILE srgb = cmsOpenProfileFromMem(profiles.srgb.data(), static_cast<cmsUInt32Number>(profiles.srgb.size()));
    // Uses the same profile bytes, 8-bit formats and perceptual intent, so results can be compared
    // exactly, without a tolerance.
    cmsHTRANSFORM reference = cmsCreateTransform(gray, TYPE_GRAY_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(reference, nullptr);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(test::readScene(stage, chain.pipeline->wholeScene(), out), NV_SUCCESS);
    for (std::uint32_t r = 0; r < 2; ++r) {
        for (std::uint32_t c = 0; c < 5; ++c) {
            const std::uint8_t in = static_cast<std::uint8_t>(c * 50 + r);
            std::uint8_t rgb[3];
            cmsDoTransform(reference, &in, rgb, 1);
            for (std::uint16_t b = 0; b < 3; ++b)
                EXPECT_EQ(test::sampleAt(*out, c, r, b), rgb[b]);
        }
    }
    // The no-data value has to go through the same conversion as the pixels. Otherwise the pixels
    // that were 100 in the source would no longer match it in the RGB output.
    const std::uint8_t in = 100;
    std::uint8_t rgb[3];
    cmsDoTransform(reference, &in, rgb, 1);
    ASSERT_NE(stage.getNoDataPixel(), nullptr);
    for (std::uint16_t b = 0; b < 3; ++b)
        EXPECT_EQ(stage.getNoDataPixel()->getSample(b).getValueAsDouble(), rgb[b]);
    cmsDeleteTransform(reference);
    cmsCloseProfile(gray);
    cmsCloseProfile(srgb);
}
