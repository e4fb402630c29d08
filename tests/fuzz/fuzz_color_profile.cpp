// Reads arbitrary bytes as the ICC profile embedded in an image and converts
// small 8-bit RGB, 16-bit grey and 8-bit CMYK images from it to sRGB, as
// "/decode" does with an image's own profile. Set-up either fails with a
// status or the whole image converts; the description reader either finds
// a text or leaves the caller's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <lcms2.h>

#include "filters/ICCProfileDescription.h"
#include "filters/NVIApplyColorProfileFilter.h"
#include "foundation/NVIOMemStream.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

std::vector<std::uint8_t> srgbBytes()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

void convert(const NVIPixel& props, std::vector<std::uint8_t> profile)
{
    static std::vector<std::uint8_t> target = srgbBytes();
    NVIOMemStream from;
    NVIOMemStream to;
    if (from.initialize(profile.data(), profile.size()) != NV_SUCCESS || from.open() != NV_SUCCESS ||
        to.initialize(target.data(), target.size()) != NV_SUCCESS || to.open() != NV_SUCCESS) {
        std::abort();
    }
    test::TestPipeline pipeline(new test::TestImageReader(7, 5, props));
    NVIApplyColorProfileFilter* filter = NVIApplyColorProfileFilter::create();
    if (filter->initializeWithStreams(&pipeline.last(), &from, &to, true) != NV_SUCCESS) {
        filter->release();
        return;
    }
    test::TestPipeline chain(filter);
    std::unique_ptr<NVISceneBuffer> out;
    if (test::readScene(*filter, chain.wholeScene(), out) != NV_SUCCESS || filter->getNumBands() < 3) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> input(data, data + size); // the stream wants a writable buffer
    convert(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), input);
    convert(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16), input);
    convert(NVIPixel(NVI_CS_CMYK | NVI_CS_ALPHA, 5, NVI_UINT8), input);

    std::vector<std::uint8_t> copy(input);
    NVIOMemStream stream;
    if (stream.initialize(copy.data(), copy.size()) == NV_SUCCESS && stream.open() == NV_SUCCESS) {
        std::string description = "unchanged";
        if (!getICCProfileDescription(stream, description) && description != "unchanged") {
            std::abort();
        }
    }
    return 0;
}
