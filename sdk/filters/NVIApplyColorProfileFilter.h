#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

class NVFileSpec;
class NVIOStreamInf;

// Converts the colours of an 8- or 16-bit image from a source ICC profile to
// a target ICC profile with Little CMS (perceptual intent). The output takes
// the target profile's colour space; bands beyond the colour channels (alpha
// and others) are copied. A writer after the filter embeds the target
// profile when the embed flag is set, and no profile otherwise.
class NVIApplyColorProfileFilter : public NVIOverridePixelProps<NVIOverrideMetadata<NVIImageFilter>> {
public:
    // The status of a profile that cannot be read or parsed.
    static constexpr NVStatus kUnreadableProfile = 50246;

    // A new filter holding one reference; null when out of memory.
    static NVIApplyColorProfileFilter* create();

    NVIApplyColorProfileFilter();
    ~NVIApplyColorProfileFilter() override;

    // Takes both streams over: once read they are closed and deleted (the
    // pointers become null). A failure before they are read (50201 for a
    // source that is not UINT8 or UINT16, 3 for a missing stream) leaves
    // them to the caller. 50246 for a profile that cannot be read; 50018 for
    // a source with fewer bands than the source profile has channels; 50202
    // when no transform can be built between the two profiles.
    NVStatus initialize(NVIImageStage* source, std::unique_ptr<NVIOStreamInf>& sourceProfile,
                        std::unique_ptr<NVIOStreamInf>& targetProfile, bool embed);
    // The same with streams that stay the caller's (read, not closed).
    NVStatus initializeWithStreams(NVIImageStage* source, NVIOStreamInf* sourceProfile,
                                   NVIOStreamInf* targetProfile, bool embed);
    // Profiles from files; a file that does not open counts as a missing stream (3).
    NVStatus initializeFromFiles(NVIImageStage* source, const NVFileSpec& sourceProfile,
                                 const NVFileSpec& targetProfile, bool embed);
    // The source profile stream (typically an image's embedded profile)
    // stays the caller's.
    NVStatus initializeWithTargetFile(NVIImageStage* source, NVIOStreamInf* sourceProfile,
                                      const NVFileSpec& targetProfile, bool embed);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVStatus setUp(NVIImageStage* source, NVIOStreamInf& sourceStream, NVIOStreamInf& targetStream);
    NVStatus convertPixel(const NVIPixel& in, NVIPixel& out) const;
    void closeHandles();

    void* transform_ = nullptr;
    void* sourceProfile_ = nullptr;
    void* targetProfile_ = nullptr;
    // The target profile as it was read, offered byte for byte as the blob.
    std::vector<unsigned char> targetBytes_;
    bool embed_ = false;
    // Whether the last initialisation went as far as reading the profiles.
    bool profilesRead_ = false;
    std::unique_ptr<NVIPixel> sourceRequestPixel_;
    bool colorRequested_ = false;
    // Channels of the source and target profiles' colour spaces.
    std::uint16_t sourceChannels_ = 0;
    std::uint16_t targetChannels_ = 0;
};

} // namespace Norvane
