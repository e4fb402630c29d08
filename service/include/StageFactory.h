#pragma once
// The filters and writers that pipeline building and writer creation make:
// each call makes one stage of the SDK and sets it up. The service makes them
// through this class so that tests can replace the whole factory, observe
// what is asked of it and make a step fail as it would without memory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIImageStage;
class NVIImageWriter;
class NVIOStreamInf;
class NVIPixel;
class NVIScene;
struct ImageStageRef;

// The outcome of making a stage: the status of the step that failed, and
// whether the stage itself could be made at all (the callers report the two
// with different messages).
struct StageStatus {
    NVStatus status = NV_SUCCESS;
    bool created = true;

    static StageStatus notCreated() { return {NV_OUT_OF_MEMORY, false}; }
};

// One pixel-transform kernel, as a "filter" operation describes it.
struct PixelOperation {
    enum class Kind {
        Saturate,   // colour matrix for saturation `value`
        HueRotate,  // hue rotation by `value` degrees
        Sepia,      // sepia matrix of amount `value` (0 to 1)
        OffsetGain, // every colour band: `offset`, `gain`, exponent 1.0
        Box,        // `width` by `height` window, `value` the amount
                    // (negative: box blur; positive: unsharp-mask strength)
    };
    Kind kind = Kind::Saturate;
    double value = 0.0;
    double offset = 0.0;
    double gain = 1.0;
    std::int32_t width = 3;
    std::int32_t height = 3;
};

// The outcome of making a writer: the step that failed and its status.
struct WriterStatus {
    enum class Step {
        None,                // the writer is ready
        Create,              // it could not be made (status 8)
        Setup,               // initialising it with the image, or giving it the stream
        PaletteSize,         // PNG: the palette size
        EncodingApplication, // Pyrion: the encoding application
        Statistics,          // Pyrion: statistics generation
        DynamicRange,        // Pyrion: use of the source's dynamic range
        CompressionRatio,    // Pyrion: the target size
        OutputStream,        // Pyrion: the output stream
    };
    NVStatus status = NV_SUCCESS;
    Step step = Step::None;
};

class StageFactory {
public:
    virtual ~StageFactory();

    // Each add... call makes one stage over the head and, when it is set up,
    // makes it the new head (the stage holds its own reference on the old
    // head). Each push... call is a helper that may leave the head as it is.

    virtual StageStatus addDynamicRangeFilter(ImageStageRef& head, const NVIPixel& sourceMin,
                                              const NVIPixel& sourceMax, const NVIPixel& outputMin,
                                              const NVIPixel& outputMax);
    // Applies the head's alpha as a mask when the pixel has no alpha band;
    // the background may be none.
    virtual NVStatus pushAlphaMaskFilter(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel* background);
    // Selects the pixel's bands when its band count or colour space differs.
    virtual NVStatus pushBandSelectFilter(ImageStageRef& head, const NVIPixel& pixel);
    // Adds an alpha band when the pixel has one and the head has none.
    virtual NVStatus pushAddAlphaFilter(ImageStageRef& head, const NVIPixel& pixel, std::int32_t alphaMode);
    // ICC conversions: profiles as streams (none fails the set-up) or files.
    virtual StageStatus addColorProfileFilter(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                              NVIOStreamInf* targetProfile, bool embed);
    virtual StageStatus addColorProfileFilterFromFiles(ImageStageRef& head, const std::string& sourceProfile,
                                                       const std::string& targetProfile, bool embed);
    virtual StageStatus addColorProfileFilterWithTargetFile(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                                            const std::string& targetProfile, bool embed);
    // A kernel for the head's pixel and a pixel-transform filter applying it.
    virtual StageStatus addPixelTransform(ImageStageRef& head, const PixelOperation& operation);
    // Converts to the colour space (keeping the head's alpha) when it differs.
    virtual NVStatus pushColorTransformer(ImageStageRef& head, NVIColorSpace colorSpace);
    // Output band i takes source band bandMap[i].
    virtual StageStatus addBandSelectFilter(ImageStageRef& head, const std::vector<std::uint16_t>& bandMap,
                                            std::uint16_t numBands, NVIColorSpace colorSpace);
    virtual StageStatus addWatermarkFilter(ImageStageRef& head, NVIImageStage& watermark, float opacity,
                                           std::int32_t position, std::int32_t margin);
    // EXIF orientations 2 to 8 add a stage; others change nothing.
    virtual NVStatus pushApplyOrientationFilter(ImageStageRef& head, std::int32_t orientation);
    // The inclusive rectangle of the head as a new canvas (the head placed at
    // (-x0, -y0)); no background or no-data pixel, alpha mode 0.
    virtual StageStatus addCropFilter(ImageStageRef& head, const NVIGeomRect& rect);
    // A canvas of width by height with the head placed at (x, y); no
    // background or no-data pixel, alpha mode 0.
    virtual StageStatus addEmbeddedImage(ImageStageRef& head, std::uint32_t width, std::uint32_t height, double x,
                                         double y);

    // Each make...Writer call builds and configures a writer over the image
    // that writes to the caller's stream (never owned by the writer). On
    // success the writer is stored for the caller; on failure nothing is
    // kept. The scene goes to the writer later, when the caller writes,
    // except for Pyrion, whose writer takes it when initialised.

    // Quality and smoothing 1 to 100 are used; 0 keeps the library's default.
    virtual WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                                        NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);
    // A palette size of 2 or more palettises; below 2 does not.
    virtual WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                                       std::unique_ptr<NVIImageWriter>& writer);
    // A GeoTIFF writer; compression is the TIFF Compression tag value, the
    // quality is written with JPEG compression only.
    virtual WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality,
                                        bool bigTIFF, NVIOStreamInf& stream,
                                        std::unique_ptr<NVIImageWriter>& writer);
    // A QV4 writer. The encoding application's name and version may be none
    // (the writer then refuses with 3); with useDynamicRange, statistics are
    // generated and the source's dynamic range is used; the target size in
    // bytes is 0 for lossless, with layered mode allowed.
    virtual WriterStatus makePyrionWriter(NVIImageStage& image, const NVIScene& scene, const char* applicationName,
                                          const char* applicationVersion, const char* applicationComment,
                                          bool useDynamicRange, std::int64_t targetSize, NVIOStreamInf& stream,
                                          std::unique_ptr<NVIImageWriter>& writer);

    // The factory in use: the built-in one unless a test replaced it.
    static StageFactory& get();
    // For tests only: replaces the factory (null restores the built-in one).
    // It must stay alive while set.
    static void set(StageFactory* factory);
};

} // namespace Norvane
