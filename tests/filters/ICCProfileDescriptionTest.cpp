#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <lcms2.h>

#include "ICCProfileDescription.h"
#include "NVIOStreamFunctions.h"
#include "NVIOStreamInf.h"

using namespace Norvane;

namespace {

std::unique_ptr<NVIOStreamInf> streamOf(const std::vector<unsigned char>& bytes) {
    NVIOStreamInf* stream = nullptr;
    EXPECT_EQ(openMemStreamCopy(stream, bytes.data(), std::uint32_t(bytes.size())), 0u);
    return std::unique_ptr<NVIOStreamInf>(stream);
}

std::vector<unsigned char> save(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    return bytes;
}

} // namespace

TEST(ICCProfileDescription, DescriptionOfAProfile) {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Test profile for PNG");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    const std::vector<unsigned char> bytes = save(profile);
    cmsCloseProfile(profile);

    auto stream = streamOf(bytes);
    std::string description = "unknown";
    EXPECT_TRUE(getICCProfileDescription(*stream, description));
    EXPECT_EQ(description, "Test profile for PNG");
    EXPECT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->tell(), std::int64_t(bytes.size()));
}

TEST(ICCProfileDescription, NoDescriptionLeavesTheText) {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, nullptr);
    const std::vector<unsigned char> withoutDescription = save(profile);
    cmsCloseProfile(profile);
    for (const auto& bytes : {withoutDescription, std::vector<unsigned char>(200, 0x41), std::vector<unsigned char>()}) {
        auto stream = streamOf(bytes);
        std::string description = "unknown";
        EXPECT_FALSE(getICCProfileDescription(*stream, description));
        EXPECT_EQ(description, "unknown");
    }
}
