/*
 * Stands in for an image source without decoding anything: a test creates a stage with
 * makeImage(), writes its public fields, and hands it to code that expects an NVIImageStage. The
 * getters answer straight from those fields and from the size and pixel format given at
 * construction. Some setters store what they get, while others accept the call and drop it, so a
 * successful status doesn't prove a change. The embedded profile travels as a memory stream made
 * by profileBlob(), and profileText() turns such a stream back into text to compare.
 */
#pragma once
// A reader-like stage for service tests: size, pixels, dynamic range,
// placement, metadata and modification flags are set by the test.
#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVITypes.h"

namespace Norvane::test {

// The "iccprofile" blob of a test stage: the profile's text, none when empty.
inline NVStatus profileBlob(const std::string& profile, const char* type, std::unique_ptr<NVIOStreamInf>& stream)
{
    // Clearing first means a stream left from an earlier call can't be mistaken for this one's:
    // "no such blob" is reported as success with a null stream.
    stream.reset();
    if (profile.empty() || std::string(type) != "iccprofile") {
        return NV_SUCCESS;
    }
    // Starts as null so that the reset() below gets a defined pointer even if the open fails
    // without setting it.
    NVIOStreamInf* created = nullptr;
    const NVStatus status = openMemStreamCopy(created, profile.data(), static_cast<std::uint32_t>(profile.size()));
    stream.reset(created);
    return status;
}

// The text of a profile stream, "none" for none.
inline std::string profileText(NVIOStreamInf* stream)
{
    // A null stream gives "none", while a stream that yields no bytes gives "", so a test can tell
    // the two apart.
    if (!stream) {
        return "none";
    }
    // One read of at most 256 bytes, then a cut to the count it returned; a longer profile comes
    // back as its first 256 bytes.
    std::string text(256, '\0');
    text.resize(stream->read(text.data(), static_cast<std::uint32_t>(text.size())));
    return text;
}

class FakeImageStage : public NVIImageStage {
public:
    // A new stage holds one reference, as every stage does.
    FakeImageStage(std::uint32_t width, std::uint32_t height, const NVIPixel& props)
        : width_(width), height_(height), props_(props), min_(props), max_(props)
    {
        // Both limits begin as copies of the pixel format, so they share its color space, bands
        // and data type before their samples are set to the extremes.
        min_.setSampleValuesToMin();
        max_.setSampleValuesToMax();
    }

    // Magnifications the stage answers getDimsAtMag for; others are refused.
    double minMag = 1.0 / 64;
    // Both ends are included: by default 1/64 and 1.0 are answered, and 2.0 is refused.
    double maxMag = 1.0;
    // Returned for whatever scene is asked about. The setters below leave it alone, so a test that
    // needs a flag sets it here.
    NVIModificationFlags modifications = 0;
    NVIMetadataDatabase metadata;
    NVIGeoCoord geo;
    // The embedded ICC profile, as text; none when empty.
    std::string iccProfile;

    std::uint32_t getWidth() const override { return width_; }
    std::uint32_t getHeight() const override { return height_; }
    NVStatus getDimsAtMag(double mag, std::uint32_t& w, std::uint32_t& h) const override
    {
        // On refusal w and h are left as the caller had them.
        if (mag < minMag || mag > maxMag) {
            return NVI_MAGNIFICATION_OUT_OF_RANGE;
        }
        return computeDimsAtMagnification(width_, height_, mag, w, h);
    }
    const NVIPixel& getPixelProps() const override { return props_; }
    const NVIPixel* getBackgroundPixel() const override { return nullptr; }
    const NVIPixel* getNoDataPixel() const override { return nullptr; }
    const NVIPixelLookupTable* getPixelLookupTable() const override { return nullptr; }
    const NVIPixel& getMinDynamicRange() const override { return min_; }
    const NVIPixel& getMaxDynamicRange() const override { return max_; }
    const NVIGeoCoord& getGeoCoord() const override { return geo; }
    bool isGeoCoordImplicit() const override { return false; }
    const NVIMetadataDatabase& getMetadata() const override { return metadata; }
    double getMinMagnification() const override { return minMag; }
    double getMaxMagnification() const override { return maxMag; }
    bool isSelective() const override { return true; }
    NVIModificationFlags getModifications(const NVIScene&) const override { return modifications; }
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override
    {
        return profileBlob(iccProfile, type, stream);
    }
    bool hasMetadataBlob(const char* type) const override
    {
        // Must match the condition in profileBlob(): where this is false, getMetadataBlob() still
        // succeeds but gives a null stream.
        return !iccProfile.empty() && std::string(type) == "iccprofile";
    }
    void setProgressDelegate(NVIProgressDelegate*) override {}
    NVIProgressDelegate* getProgressDelegate() const override { return nullptr; }
    void setInterruptDelegate(NVIInterruptDelegate*) override {}
    NVIInterruptDelegate* getInterruptDelegate() const override { return nullptr; }
    std::uint32_t getStripHeight() const override { return 16; }
    // Accepted without effect: getStripHeight() goes on answering 16.
    NVStatus setStripHeight(std::uint32_t) override { return 0; }
    bool getSourceScene(const NVIScene& s, NVIScene& out) const override
    {
        // The scene maps to itself, as the stage neither scales nor moves anything.
        out = s;
        return true;
    }
    NVStatus setBackgroundPixel(const NVIPixel*) override { return 0; }
    NVStatus setNoDataPixel(const NVIPixel*) override { return 0; }
    NVStatus setGeoCoord(const NVIGeoCoord& g) override
    {
        geo = g;
        return 0;
    }
    NVStatus setDynamicRange(const NVIPixel& lo, const NVIPixel& hi) override
    {
        min_ = lo;
        max_ = hi;
        return 0;
    }
    NVStatus setPrecision(std::uint32_t) override { return 0; }
    NVStatus setPixelLookupTable(const NVIPixelLookupTable*) override { return 0; }
    NVStatus setMetadata(const NVIMetadataDatabase&) override { return 0; }
    // Passes on the pixel's own status, unlike the other setters, which return 0 whatever they are
    // given.
    NVStatus setColorSpace(NVIColorSpace cs) override { return props_.setColorSpace(cs); }
    NVIMaskSource* getMaskSource() const override { return nullptr; }
    bool hasCapability(std::int32_t) const override { return false; }
    NVIImageStage* getPreviousStage() const override { return nullptr; }
    NVStatus decodeBegin(const NVIPixel&, const NVIScene&) override { return 0; }
    // The buffer isn't written, so a test can't expect pixels from this stage.
    NVStatus decodeStrip(NVISceneBuffer&, const NVIScene&) override { return 0; }
    NVStatus decodeEnd() override { return 0; }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    NVIPixel props_;
    NVIPixel min_;
    NVIPixel max_;
};

// Stages are reference counted: tests hold theirs through this.
struct StageReleaser {
    // Gives back one reference instead of deleting, so a stage that other code still references
    // outlives the test's pointer.
    void operator()(NVIImageStage* stage) const { stage->release(); }
};
using StagePtr = std::unique_ptr<FakeImageStage, StageReleaser>;

// The band count isn't derived from the color space: a caller that passes a space without three
// bands must pass its count too.
inline StagePtr makeImage(std::uint32_t width, std::uint32_t height, NVIColorSpace colorSpace = NVI_CS_RGB,
                          std::uint16_t bands = 3, NVIDataType dataType = NVI_UINT8)
{
    // The pointer takes over the reference the new stage is born with, so no extra one is added
    // here.
    return StagePtr(new FakeImageStage(width, height, NVIPixel(colorSpace, bands, dataType)));
}

} // namespace Norvane::test
