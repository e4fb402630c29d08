#pragma once
// Makes any stage readable at any magnification and scale. Each read picks
// the source magnification that serves the request best (the nearest level
// of a source that decodes only its power-of-two levels, else the exact
// magnification clamped into the source's range), then either passes the
// source's strips through, resamples a sliding window of two source strips,
// or, for strong reductions of a single-resolution selective source, reads
// the few source rows each output row needs on its own.
#include <cstdint>
#include <memory>

#include "pipeline/RequestMemory.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideGeoCoord.h"
#include "pipeline/NVIOverrideMagnification.h"
#include "pipeline/NVIOverrideStripHeight.h"
#include "geometry/NVIResampler.h"

namespace Norvane {

class NVIMultiResFilter final
    : public NVIOverrideDimensions<NVIOverrideGeoCoord<NVIOverrideMagnification<NVIOverrideStripHeight<NVIImageFilter>>>> {
public:
    // How a read is served.
    static constexpr std::int32_t READ_RESAMPLE = 1;
    static constexpr std::int32_t READ_DIRECT = 2;
    static constexpr std::int32_t READ_ROW_BY_ROW = 3;
    static constexpr std::int32_t READ_SINGLE_STRIP = 4;
    // log2(4/3): one level serves every magnification in (2L/3, 4L/3].
    static constexpr double DEFAULT_LEVEL_SNAP_BIAS = 0.4150374992788438;

    // A read reads its source in bands of rows: its strips together take at
    // most a sixteenth of the memory the process may use ("maxmemory"; and
    // never more than the write loop's strip budget), however strong the
    // reduction, unless the rows the kernel needs at once are more. A read
    // for a request books its strips in the request's memory, waiting its
    // turn for room there, and is refused with 8, its cause named, only
    // where they pass "maxmemory" itself. Outside a request the strips of
    // every filter of the process are booked in one account, a quarter of
    // "maxmemory", and a read whose strips do not fit it is refused.
    static constexpr std::uint64_t kDefaultMaxMemory = std::uint64_t(1) << 30;
    static void setMaxMemory(std::uint64_t maxMemory);
    static std::uint64_t getMemoryLimit();
    static std::uint64_t getBookedMemory();
    // The most booked at once since the last reset.
    static std::uint64_t getPeakBookedMemory();
    static void resetPeakBookedMemory();

    // A source strip buffered by the filter: its scene in source pixels at
    // the source magnification and the pixels read for it.
    struct SourceStrip {
        NVIScene scene;
        std::unique_ptr<NVISceneBuffer> buffer;
    };

    // A new filter holding one reference; null when out of memory.
    static NVIMultiResFilter* create();

    // Output pixels per source pixel in each direction; set before
    // initialize to give the axes different scales.
    void setScale(double scaleX, double scaleY);
    // 4 once the resampler exists (initialize makes it).
    NVStatus setCenterSampling(bool flag);
    // Retains the source; the output is ceil(width * scale) x ceil(height *
    // scale) pixels and its magnification range the source's widened to
    // [minMagnification, maxMagnification]. Ends with nearest-neighbour
    // resampling.
    NVStatus initialize(NVIImageStage* source, double scale, double minMagnification, double maxMagnification);
    // Scale 1, from the power of two that brings the shorter side to more
    // than 16 and at most 32 pixels up to 512.
    NVStatus initializeDefault(NVIImageStage* source);
    // initialize resets the bias to the default.
    void setLevelSnapBias(double bias) { levelSnapBias_ = bias; }
    // 1 nearest neighbour, 2 bilinear, 3 bicubic for the source's data type;
    // 50203 otherwise, and the filter then has no resampler.
    NVStatus setResampleMethod(std::int32_t method);

    // What a read of the scene needs from the source: the read mode, the
    // source pixels per output pixel and the source scene. False when the
    // scene does not meet the image at a magnification within range.
    bool computeSourceScene(const NVIScene& scene, std::int32_t& readMode, double& ratioX, double& ratioY,
                            NVIScene& sourceScene) const;

    double getScaleX() const { return scaleX_; }
    double getScaleY() const { return scaleY_; }
    double getLevelSnapBias() const { return levelSnapBias_; }
    // The mode of the read under way (0 before the first).
    std::int32_t getReadMode() const { return readMode_; }
    const NVIResampler* getResampler() const { return resampler_.get(); }

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const override;
    bool hasCapability(std::int32_t capability) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIMultiResFilter() = default;
    ~NVIMultiResFilter() override;

    // Frees the strips and gives their booking back.
    void freeStrips();
    // Books `bytes` more for the read's strips; 8 with the cause named when
    // the account cannot take them.
    NVStatus bookStrips(std::uint64_t bytes);
    // The most one read's strips may take: the request's limit in a
    // request's memory, else the filters' account.
    static std::uint64_t stripCap();
    // The read's interrupt: the source's delegate, else the request's.
    NVStatus checkInterrupt() const;
    // A strip of the read's pixel props, booked; 8 when it cannot be
    // allocated or booked.
    NVStatus makeStrip(std::unique_ptr<SourceStrip>& strip, const NVIPixel& props, std::uint32_t cols,
                       std::uint32_t rows);
    // Prefills the strip and reads source strip `index` into it.
    NVStatus readSourceStrip(SourceStrip& strip, std::uint32_t index);
    // The source row position the kernel samples for the next output row.
    double rowPosition() const;
    // The source rows around it, as the resampler needs them.
    NVIScene rowBlockScene() const;
    NVStatus decodeStripByMode(NVISceneBuffer& buffer, const NVIScene& stripScene);
    NVStatus decodeResampled(NVISceneBuffer& buffer, const NVIScene& stripScene);
    NVStatus decodeRowByRow(NVISceneBuffer& buffer, const NVIScene& stripScene);
    double xStartIn(const SourceStrip& strip) const;
    double yStartIn(const SourceStrip& strip) const;
    // The row positions of the next output row onwards, in the absolute
    // source rows of which the strip holds the first.
    NVIResampler::RowOrigin rowOriginIn(const SourceStrip& strip) const;

    double scaleX_ = 0.0;
    double scaleY_ = 0.0;
    double levelSnapBias_ = 0.0;
    std::int32_t readMode_ = 0;
    double ratioX_ = 0.0;
    double ratioY_ = 0.0;
    NVIScene sourceScene_;
    double xOffset_ = 0.0;
    double yOffset_ = 0.0;
    // The position the kernel samples for the read's first output row (the
    // shifts included) and the output rows done; row j samples
    // rowOrigin_ + j * ratioY_, however the read is cut into strips.
    double rowOrigin_ = 0.0;
    std::int64_t outputRow_ = 0;
    std::int32_t sourceStripsRead_ = 0;
    std::int32_t outputStrips_ = 0;
    std::unique_ptr<SourceStrip> olderStrip_;
    std::unique_ptr<SourceStrip> newerStrip_;
    std::unique_ptr<NVIResampler> resampler_;
    bool centerSampling_ = true;
    // Read state beyond the fields above: the source's strip height and
    // strip count for it, and its rows at the read's magnification.
    std::uint32_t sourceStripHeight_ = 0;
    // What the read's strips have booked.
    std::uint64_t bookedBytes_ = 0;
    // The same, booked in the memory of the request reading.
    RequestMemory::Booking requestBooking_;
    std::uint32_t sourceNumStrips_ = 0;
    std::uint32_t sourceRows_ = 0;
    // The columns the kernel samples for the read.
    double sampledLeft_ = 0.0;
    double sampledWidth_ = 0.0;
};

} // namespace Norvane
