/*
 * Builds ICC profiles in memory with Little CMS and returns them as bytes. Each maker ends in
 * saveAndClose, which serialises the profile and releases it. The CMYK profile is computed: two
 * callbacks are sampled into lookup tables, one from ink to Lab and one back, both going through
 * sRGB by way of a shared pair of transforms. Those transforms must stay alive until both tables
 * are sampled.
 */
#include "IccTestProfiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <lcms2.h>

namespace Norvane::test {

namespace {

// Takes over the profile and closes it on success and failure alike. A null profile or a failed
// save gives an empty vector.
std::vector<unsigned char> saveAndClose(cmsHPROFILE profile)
{
    std::vector<unsigned char> bytes;
    cmsUInt32Number size = 0;
    // With a null buffer this call only reports the size needed; the second call fills the buffer.
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
            bytes.clear();
        }
    }
    if (profile) {
        cmsCloseProfile(profile);
    }
    return bytes;
}

void describe(cmsHPROFILE profile, const char* text)
{
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

struct Transforms {
    cmsHTRANSFORM rgbToLab;
    cmsHTRANSFORM labToRgb;
};

// CMYK ink (0..65535) to Lab: the inks darken sRGB primaries multiplicatively.
int cmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    const auto* t = static_cast<const Transforms*>(cargo);
    const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
    // Black scales every channel: with c = 0.5 and k = 0.5 the red value is 0.5 x 0.5 = 0.25.
    const double rgb[3] = {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
    cmsCIELab lab;
    cmsDoTransform(t->rgbToLab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

// Lab to CMYK ink with full grey-component replacement.
int labToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    const auto* t = static_cast<const Transforms*>(cargo);
    cmsCIELab lab;
    cmsLabEncoded2Float(&lab, in);
    double rgb[3];
    cmsDoTransform(t->labToRgb, &lab, rgb, 1);
    for (double& v : rgb) {
        // Lab colours outside sRGB can come back below 0 or above 1, which would give negative or
        // excessive ink.
        v = std::clamp(v, 0.0, 1.0);
    }
    // Black takes all the darkness the three channels share. For rgb (0.8, 0.4, 0.2), k is 0.2 and
    // the inks are 0, 0.4 / 0.8 = 0.5 and 0.6 / 0.8 = 0.75; cmykToLab's formula turns these back
    // into the same rgb.
    const double k = 1.0 - std::max({rgb[0], rgb[1], rgb[2]});
    double ink[4] = {0, 0, 0, k};
    // Pure black has k = 1, which would divide by zero; its other inks stay 0.
    if (k < 1.0) {
        for (int i = 0; i < 3; ++i) {
            ink[i] = (1.0 - rgb[i] - k) / (1.0 - k);
        }
    }
    for (int i = 0; i < 4; ++i) {
        // The cast truncates, so 0.5 is added to round to the nearest value.
        out[i] = static_cast<cmsUInt16Number>(std::clamp(ink[i], 0.0, 1.0) * 65535.0 + 0.5);
    }
    // Nonzero tells Little CMS to go on with the next grid point.
    return 1;
}

} // namespace

std::vector<unsigned char> makeSRGBProfile() { return saveAndClose(cmsCreate_sRGBProfile()); }

std::vector<unsigned char> makeWideRGBProfile()
{
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    // The three channels share one curve, so it is freed once, after the profile has taken its own
    // copy.
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsFreeToneCurve(gamma);
    if (profile) {
        describe(profile, "Test wide RGB");
    }
    return saveAndClose(profile);
}

std::vector<unsigned char> makeGrayProfile()
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsFreeToneCurve(gamma);
    if (profile) {
        describe(profile, "Test grey 2.2");
    }
    return saveAndClose(profile);
}

std::vector<unsigned char> makeCMYKProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    Transforms t{cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0),
                 cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};

    // Starts with an empty profile, so the version, class, colour spaces and tags all have to be
    // set by hand.
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    describe(profile, "Test CMYK");
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());

    cmsPipeline* toLab = cmsPipelineAlloc(nullptr, 4, 3);
    // Nine points on each of the four ink axes make 9^4 = 6561 nodes. The null table leaves the
    // values to be filled by the sampling call.
    cmsStage* forward = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(forward, cmykToLab, &t, 0);
    // The v4 lookup-table types need curve sets around the table.
    cmsPipelineInsertStage(toLab, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    // The pipeline owns the stage from here on, and freeing the pipeline frees it.
    cmsPipelineInsertStage(toLab, cmsAT_END, forward);
    cmsPipelineInsertStage(toLab, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipeline* toCmyk = cmsPipelineAlloc(nullptr, 3, 4);
    // With three inputs a finer grid is affordable: 17^3 = 4913 nodes.
    cmsStage* backward = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(backward, labToCmyk, &t, 0);
    cmsPipelineInsertStage(toCmyk, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(toCmyk, cmsAT_END, backward);
    cmsPipelineInsertStage(toCmyk, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, toLab);
    cmsWriteTag(profile, cmsSigBToA0Tag, toCmyk);
    // Every intent uses the same tables.
    cmsLinkTag(profile, cmsSigAToB1Tag, cmsSigAToB0Tag);
    cmsLinkTag(profile, cmsSigAToB2Tag, cmsSigAToB0Tag);
    cmsLinkTag(profile, cmsSigBToA1Tag, cmsSigBToA0Tag);
    cmsLinkTag(profile, cmsSigBToA2Tag, cmsSigBToA0Tag);
    // cmsWriteTag stored copies, so the pipelines can go before the profile is saved.
    cmsPipelineFree(toLab);
    cmsPipelineFree(toCmyk);
    cmsDeleteTransform(t.rgbToLab);
    cmsDeleteTransform(t.labToRgb);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return saveAndClose(profile);
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state that the write does not clear, so this one
    // test covers both.
    return static_cast<bool>(out);
}

std::vector<unsigned char> readBytes(const std::string& path)
{
    // A file that cannot be opened reads as an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace Norvane::test
