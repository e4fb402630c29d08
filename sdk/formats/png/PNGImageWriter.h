#pragma once
// Writes the scene a pipeline delivers as a PNG file or stream through
// libpng: grey or RGB, with or without alpha, 8 or 16 bits per sample, or
// palettised to at most a requested number of colours. The source's ICC
// profile (iCCP), background colour (bKGD) and print resolution (pHYs) go
// with it.
//
// libpng reports errors by longjmp. Every routine that calls libpng arms
// its own return point and keeps only plain values between that point and
// its libpng calls, so that no destructor is ever skipped.
#include <cstdint>
#include <memory>

#include "pipeline/NVIGeoFileImageWriter.h"

struct png_struct_def;
struct png_info_def;

namespace Norvane {

class NVIImageStage;

constexpr NVStatus kPNGOutOfMemory = 50464;
constexpr NVStatus kPNGLibraryError = 50465;

class PNGImageWriter : public NVIGeoFileImageWriter {
public:
    // The largest palette asked for; a palette of up to 256 colours gives a
    // palette PNG, a larger one a full-colour PNG with that few colours.
    static constexpr std::uint32_t kMaxPaletteSize = 32768;

    PNGImageWriter();
    ~PNGImageWriter() override;

    // The source must deliver UINT8 or UINT16 samples (else 50403), grey or
    // RGB with an optional alpha band (else 50402).
    NVStatus initialize(NVIImageStage* source);
    // 0 restores full colour; above 32768: 3, nothing stored.
    NVStatus setPaletteSize(std::uint32_t colors);

    // Full colour: the strip loop. Palettised: the whole scene is read at
    // once, reduced to the palette and written. No output file stays behind
    // a failure.
    NVStatus write(const NVIScene& scene) override;
    NVStatus writeBegin(const NVIScene& scene) override;
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus writeEnd() override;

private:
    struct HeaderSettings;
    struct RowSource;

    NVStatus writePalettised(const NVIScene& scene);
    NVStatus reduceAndWrite(const NVIScene& scene);
    NVStatus prepareHeader(const NVIScene& scene, HeaderSettings& settings, std::unique_ptr<unsigned char[]>& profile);
    NVStatus readProfile(HeaderSettings& settings, std::unique_ptr<unsigned char[]>& profile);
    void fillBackground(HeaderSettings& settings) const;
    void fillPrintResolution(HeaderSettings& settings) const;

    // The routines that call libpng; each returns 50465 after a libpng error.
    NVStatus pngWriteHeader(const HeaderSettings& settings);
    NVStatus pngWriteRows(const RowSource& rows);
    NVStatus pngWriteImage(unsigned char** rowPointers);
    NVStatus pngFinish();
    NVStatus libpngFailure();
    void destroyPNG();

    png_struct_def* png_ = nullptr;
    png_info_def* info_ = nullptr;
    std::unique_ptr<std::uint8_t[]> palette_;
    std::int32_t paletteEntryCount_ = 0;
    std::int32_t paletteSize_ = 0;
    // libpng's last error text, kept in place so that reporting an error
    // never needs memory.
    char lastMessage_[256] = {};

    // The layout of the output being written.
    bool palettisedOutput_ = false;
    std::int32_t bitDepth_ = 8;
    std::int32_t colorType_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t rowsWritten_ = 0;
    bool pngFailed_ = false;
};

} // namespace Norvane
