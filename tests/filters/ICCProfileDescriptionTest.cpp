/*
 * Builds ICC profiles in memory with Little CMS, alters or damages them, and checks what
 * getICCProfileDescription finds in the resulting streams. When there is no usable description the
 * function returns false and the caller's text must stay as it was. The last test also checks that
 * a profile opened by openICCProfile refuses very large allocations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <lcms2.h>
#include <lcms2_plugin.h>

#include "filters/ICCProfileDescription.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"

using namespace Norvane;

namespace {

// The opened stream comes back as a raw pointer, which the returned unique_ptr then owns.
std::unique_ptr<NVIOStreamInf> streamOf(const std::vector<unsigned char>& bytes) {
    NVIOStreamInf* stream = nullptr;
    EXPECT_EQ(openMemStreamCopy(stream, bytes.data(), std::uint32_t(bytes.size())), 0u);
    return std::unique_ptr<NVIOStreamInf>(stream);
}

std::vector<unsigned char> save(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed; the second call writes the bytes.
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
    // cmsWriteTag stores its own copy, so the text can be freed before the profile is saved.
    cmsMLUfree(text);
    const std::vector<unsigned char> bytes = save(profile);
    cmsCloseProfile(profile);

    auto stream = streamOf(bytes);
    std::string description = "unknown";
    EXPECT_TRUE(getICCProfileDescription(*stream, description));
    EXPECT_EQ(description, "Test profile for PNG");
    // The caller's stream must outlive the profile opened on it: it stays open and ends up
    // positioned after the last byte.
    EXPECT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->tell(), std::int64_t(bytes.size()));
}

TEST(ICCProfileDescription, NoDescriptionLeavesTheText) {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    // Writing a null tag removes it, which leaves a valid profile without a description.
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

// An embedded profile is outside input: Little CMS sizes some tables from
// counts inside it before reading them, so the profiles we open must refuse
// allocations no real profile needs.
TEST(ICCProfileDescription, ProfilesRefuseOversizeTables) {
    cmsHPROFILE made = cmsCreate_sRGBProfile();
    std::vector<unsigned char> bytes = save(made);
    cmsCloseProfile(made);

    auto stream = streamOf(bytes);
    cmsHPROFILE profile = openICCProfile(*stream);
    ASSERT_NE(profile, nullptr);
    const cmsContext context = cmsGetProfileContextID(profile);
    void* small = _cmsMalloc(context, 1u << 20);
    EXPECT_NE(small, nullptr);
    _cmsFree(context, small);
    // 400 MiB lies below the 512 MB that Little CMS allows by default, so a refusal shows a
    // tighter limit in this profile's own context.
    EXPECT_EQ(_cmsMalloc(context, 400u << 20), nullptr);
    cmsCloseProfile(profile);

    // A description whose record count claims 2^25 + 1 entries is simply
    // not found.
    std::size_t desc = 0;
    // Finds the first multi-localized text tag. Its record count is the big-endian number 8 bytes
    // after the signature, and the bound of 16 keeps that field inside the buffer.
    for (std::size_t i = 0; i + 16 <= bytes.size(); ++i) {
        if (bytes[i] == 'm' && bytes[i + 1] == 'l' && bytes[i + 2] == 'u' && bytes[i + 3] == 'c') {
            desc = i;
            break;
        }
    }
    ASSERT_NE(desc, 0u);
    // Together the four bytes make 0x02000001 = 33,554,433 records, far more than the file could
    // hold.
    bytes[desc + 8] = 0x02;
    bytes[desc + 9] = 0x00;
    bytes[desc + 10] = 0x00;
    bytes[desc + 11] = 0x01;
    auto hostile = streamOf(bytes);
    std::string description = "unchanged";
    EXPECT_FALSE(getICCProfileDescription(*hostile, description));
    EXPECT_EQ(description, "unchanged");
}
