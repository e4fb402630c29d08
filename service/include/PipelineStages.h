#pragma once
// The filters and writers that pipeline building, reprojection and writer
// creation make: each call makes one stage of the SDK and sets it up. A test
// may stand in for any of them through the format table (see
// WorkerFormatTable.h); the built-in table replaces none.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"
#include "ResampleMethod.h"

namespace Norvane {

class NVIGeoCoord;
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

namespace stages {

// Each add... call makes one stage over the head and, when it is set up,
// makes it the new head (the stage holds its own reference on the old
// head). Each push... call is a helper that may leave the head as it is.

StageStatus addDynamicRangeFilter(ImageStageRef& head, const NVIPixel& sourceMin, const NVIPixel& sourceMax,
                                  const NVIPixel& outputMin, const NVIPixel& outputMax);
// Applies the head's alpha as a mask when the pixel has no alpha band;
// the background may be none.
NVStatus pushAlphaMaskFilter(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel* background);
// Selects the pixel's bands when its band count or colour space differs.
NVStatus pushBandSelectFilter(ImageStageRef& head, const NVIPixel& pixel);
// Adds an alpha band when the pixel has one and the head has none.
NVStatus pushAddAlphaFilter(ImageStageRef& head, const NVIPixel& pixel, std::int32_t alphaMode);
// ICC conversions: profiles as streams (none fails the set-up) or files.
StageStatus addColorProfileFilter(ImageStageRef& head, NVIOStreamInf* sourceProfile, NVIOStreamInf* targetProfile,
                                  bool embed);
StageStatus addColorProfileFilterFromFiles(ImageStageRef& head, const std::string& sourceProfile,
                                           const std::string& targetProfile, bool embed);
StageStatus addColorProfileFilterWithTargetFile(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                                const std::string& targetProfile, bool embed);
// A kernel for the head's pixel and a pixel-transform filter applying it.
StageStatus addPixelTransform(ImageStageRef& head, const PixelOperation& operation);
// Converts to the colour space (keeping the head's alpha) when it differs.
NVStatus pushColorTransformer(ImageStageRef& head, NVIColorSpace colorSpace);
// Output band i takes source band bandMap[i].
StageStatus addBandSelectFilter(ImageStageRef& head, const std::vector<std::uint16_t>& bandMap,
                                std::uint16_t numBands, NVIColorSpace colorSpace);
StageStatus addWatermarkFilter(ImageStageRef& head, NVIImageStage& watermark, float opacity, std::int32_t position,
                               std::int32_t margin);
// The inclusive rectangle of the head as a new canvas (the head placed at
// (-x0, -y0)); no background or no-data pixel, alpha mode 0.
StageStatus addCropFilter(ImageStageRef& head, const NVIGeomRect& rect);
// A canvas of width by height with the head placed at (x, y); no
// background or no-data pixel, alpha mode 0.
StageStatus addEmbeddedImage(ImageStageRef& head, std::uint32_t width, std::uint32_t height, double x, double y);

// Reprojection. The largest error in output pixels of the approximating
// transformer of a reprojection warp, and the level-snapping bias
// (log2(4/3)) of both warp filters.
inline constexpr double kWarpMaxError = 0.125;
inline constexpr double kLevelSnapBias = 0.4150374992788438;

// Wraps the head in an RPC warp filter (magnification 0.0, the method, no
// output geo coordinates, scale 1.0, the level-snapping bias) when the image
// carries RPC coefficients and a WGS 84 coordinate system; 0 and no change
// otherwise.
NVStatus pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method);
// The size of the head reprojected into the destination's coordinate system
// (its WKT set), with 1/aspect as the pixel aspect; fills the destination's
// placement. snapOutward moves the bounds outward to whole multiples of the
// output resolution.
NVStatus guessWarpOutputSize(const NVIImageStage& head, NVIGeoCoord& destination, double inverseAspect,
                             bool snapOutward, std::uint32_t& width, std::uint32_t& height);
// Pushes a GDAL warp filter from the head's placement to the destination's,
// of the given size. created is false when the filter could not be made at
// all (out of memory); otherwise the status is that of its initialisation.
NVStatus addWarpFilter(ImageStageRef& head, const NVIGeoCoord& destination, std::uint32_t width,
                       std::uint32_t height, ResampleMethod method, bool& created);

// Each make...Writer call builds and configures a writer over the image that
// writes to the caller's stream (never owned by the writer). On success the
// writer is stored for the caller; on failure nothing is kept. The scene goes
// to the writer later, when the caller writes, except for Pyrion, whose
// writer takes it when initialised.

// Quality and smoothing 1 to 100 are used; 0 keeps the library's default.
WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                            NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);
// A palette size of 2 or more palettises; below 2 does not.
WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                           std::unique_ptr<NVIImageWriter>& writer);
// A GeoTIFF writer; compression is the TIFF Compression tag value, the
// quality is written with JPEG compression only.
WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality, bool bigTIFF,
                            NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);
// A QV4 writer. The encoding application's name and version may be none (the
// writer then refuses with 3); with useDynamicRange, statistics are generated
// and the source's dynamic range is used; the target size in bytes is 0 for
// lossless, with layered mode allowed.
WriterStatus makePyrionWriter(NVIImageStage& image, const NVIScene& scene, const char* applicationName,
                              const char* applicationVersion, const char* applicationComment, bool useDynamicRange,
                              std::int64_t targetSize, NVIOStreamInf& stream,
                              std::unique_ptr<NVIImageWriter>& writer);

} // namespace stages

} // namespace Norvane
