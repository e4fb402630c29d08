#pragma once
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

// Builds each output band from a chosen band of its source: picks, reorders,
// repeats and drops bands and gives the result a new colour space, without
// touching sample values or the data type. Bands taken once are decoded by
// the source straight into the output buffer; only repeats are copied.
class NVIBandSelectFilter : public NVIOverridePixelProps<NVIOverrideMetadata<NVIImageFilter>> {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIBandSelectFilter* create();

    NVIBandSelectFilter();
    ~NVIBandSelectFilter() override;

    // Output band i takes source band bandMap[i]; a source band may be taken
    // any number of times or not at all. 50231 when a band map entry names a
    // band the source does not have.
    NVStatus initialize(NVIImageStage* source, const std::uint16_t* bandMap, std::uint16_t numBands,
                        NVIColorSpace colorSpace);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    std::uint32_t getStripHeight() const override;
    NVStatus setStripHeight(std::uint32_t rows) override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

    struct BandMap;

private:
    std::unique_ptr<BandMap> configured_;
    std::unique_ptr<BandMap> read_;
};

// Selects the head's bands so that it delivers the requested band count and
// colour space: output band i takes source band i, or source band 0 for
// every band when the head is greyscale or has fewer bands; an alpha band
// stays the last band when both have one. Nothing is done (0) when the head
// already matches. head holds one counted reference, which passes to the new
// filter; on failure the head is unchanged.
NVStatus pushBandSelectFilter(NVIImageStage*& head, const NVIPixel& pixelProps);

} // namespace Norvane
