#pragma once
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

// Maps every sample of its source linearly from a source range onto an output
// range, band by band, and in doing so can change the data type: how a 16-bit
// or floating-point image becomes an 8-bit one for JPEG or PNG output, and how
// one image is brought into another's value range. Values change; geometry,
// georeferencing and metadata are the source's.
class NVIDynamicRangeFilter : public NVIOverridePixelProps<NVIImageFilter> {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIDynamicRangeFilter* create();

    NVIDynamicRangeFilter();
    ~NVIDynamicRangeFilter() override;

    // Source bounds may be null: the source's dynamic range is taken. The
    // output bounds are required; the output minimum pixel gives the output
    // data type, bands and colour space. 50201 for a source type other than
    // (U|S)INT8, (U|S)INT16, FLOAT32 and FLOAT64; 50217 when an output band's
    // minimum is not below its maximum; 50204 for an output type outside them.
    NVStatus initialize(NVIImageStage* source, const NVIPixel* sourceMin, const NVIPixel* sourceMax,
                        const NVIPixel* outputMin, const NVIPixel* outputMax);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVStatus setUp();
    NVStatus mapPixel(const NVIPixel& in, NVIPixel& out) const;
    NVStatus rescaleBand(const void* in, NVIDataType inType, std::uint32_t inStride, void* out,
                         const NVISample& outSample, std::uint32_t outStride, std::uint32_t cols,
                         std::uint32_t rows) const;

    NVIModificationFlags flags_ = 0;
    std::unique_ptr<std::uint16_t[]> requestedBands_;
    std::unique_ptr<NVIPixel> requestedSourceProps_;
    NVIPixel sourceMin_;
    NVIPixel sourceMax_;
    NVIPixel outputMin_;
    NVIPixel outputMax_;
};

} // namespace Norvane
