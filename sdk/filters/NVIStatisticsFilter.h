#pragma once
// A pass-through filter that measures the pixels pulled through it: per band
// minimum, maximum, mean, variance and standard deviation of everything read
// since the current read began. No-data pixels, and in images with alpha the
// transparent pixels, are left out of the colour bands.
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageFilter.h"

namespace Norvane {

class NVIStatisticsFilter : public NVIImageFilter {
public:
    // Null when out of memory.
    static NVIStatisticsFilter* create();
    ~NVIStatisticsFilter() override;

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;

    // Holds the source; 8 when the per-band arrays cannot be allocated.
    NVStatus initialize(NVIImageStage* source);
    void reset();
    void computeResults();
    // Lends the filter's own arrays (one double per band) and the count.
    void getResults(const double*& minimum, const double*& maximum, const double*& mean,
                    const double*& standardDeviation, std::uint64_t& count) const;
    // Fills two pixels made with the image's pixel description with the
    // dynamic range seen, optionally rounded up to full bit depths and with
    // one common range for the first numShared bands.
    void makeMinMaxPixels(NVIPixel& minPixel, NVIPixel& maxPixel, bool roundUp, std::uint16_t numShared) const;

private:
    NVIStatisticsFilter() = default;

    std::uint16_t numBands_ = 0;
    std::uint64_t count_ = 0;
    std::unique_ptr<double[]> minimum_;
    std::unique_ptr<double[]> maximum_;
    std::unique_ptr<double[]> sum_;
    std::unique_ptr<double[]> sumOfSquares_;
    std::unique_ptr<double[]> mean_;
    std::unique_ptr<double[]> variance_;
    std::unique_ptr<double[]> standardDeviation_;
};

} // namespace Norvane
