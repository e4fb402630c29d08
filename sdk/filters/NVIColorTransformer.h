#pragma once
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

// Converts pixels between the GRAYSCALE, RGB, CMYK and RGBK colour spaces with
// fixed arithmetic formulas, keeping the data type and carrying alpha and
// extra bands through: the plain conversion used when no ICC profiles are
// involved. Equal colour spaces with equal band counts pass reads through.
class NVIColorTransformer : public NVIOverrideMetadata<NVIOverridePixelProps<NVIImageFilter>> {
public:
    // A new transformer holding one reference; null when out of memory.
    static NVIColorTransformer* create();

    NVIColorTransformer();
    ~NVIColorTransformer() override;

    // The target pixel gives the output colour space and band count; the
    // data type stays the source's. 50202 for a conversion isSupported refuses.
    NVStatus initialize(NVIImageStage* source, const NVIPixel& target);

    // GRAYSCALE to GRAYSCALE, RGB or CMYK; RGB to RGB, GRAYSCALE or CMYK;
    // CMYK to CMYK, GRAYSCALE, RGB or RGBK; equal colour spaces always; one
    // common data type of UINT8, UINT16 or FLOAT32 and as many bands beyond
    // the colour bands on both sides.
    static bool isSupported(const NVIPixel& source, const NVIPixel& target);

    bool isPassThrough() const { return passThrough_; }

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    std::unique_ptr<NVIPixel> workingPixel_;
    std::unique_ptr<NVIPixel> sourceRequestPixel_;
    bool passThrough_ = false;
};

// Converts the head to the colour space (with the head's alpha flags) when
// it differs and the conversion is supported; otherwise returns 0 and leaves
// the head alone, so a caller that needs the colour space checks the head's
// afterwards. head holds one counted reference, which passes to the new
// transformer on success; on failure the transformer is released and its
// status returned.
NVStatus pushColorTransformer(NVIImageStage*& head, NVIColorSpace colorSpace);

} // namespace Norvane
