#pragma once
// The format table the worker reads: the format area's rows completed with
// the Pyrion reader and the orientation filters, and the one place where a
// test stands in for a stage the worker builds.
//
// The filters, warps, writers and source queries are called directly (see
// PipelineStages.h and SourceQueries.h); each of those calls first looks at
// its slot in `replaced` and, when a test filled it, answers with the test's
// function instead. The built-in table fills none.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/FormatTable.h"
#include "PipelineStages.h"
#include "SourceQueries.h"

namespace Norvane {

// The fixed share of one JPEG 2000 reader copy, before what its codec holds
// (compressed data, code-block state, sample pools).
inline constexpr std::uint64_t kJpeg2000ReaderMemory = 1822393;

// Stand-ins for the calls of PipelineStages.h and SourceQueries.h, with their
// signatures; null calls the SDK.
struct StageReplacements {
    StageStatus (*addDynamicRangeFilter)(ImageStageRef& head, const NVIPixel& sourceMin, const NVIPixel& sourceMax,
                                         const NVIPixel& outputMin, const NVIPixel& outputMax) = nullptr;
    NVStatus (*pushAlphaMaskFilter)(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel* background) = nullptr;
    NVStatus (*pushBandSelectFilter)(ImageStageRef& head, const NVIPixel& pixel) = nullptr;
    NVStatus (*pushAddAlphaFilter)(ImageStageRef& head, const NVIPixel& pixel, std::int32_t alphaMode) = nullptr;
    StageStatus (*addColorProfileFilter)(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                         NVIOStreamInf* targetProfile, bool embed) = nullptr;
    StageStatus (*addColorProfileFilterFromFiles)(ImageStageRef& head, const std::string& sourceProfile,
                                                  const std::string& targetProfile, bool embed) = nullptr;
    StageStatus (*addColorProfileFilterWithTargetFile)(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                                       const std::string& targetProfile, bool embed) = nullptr;
    StageStatus (*addPixelTransform)(ImageStageRef& head, const PixelOperation& operation) = nullptr;
    NVStatus (*pushColorTransformer)(ImageStageRef& head, NVIColorSpace colorSpace) = nullptr;
    StageStatus (*addBandSelectFilter)(ImageStageRef& head, const std::vector<std::uint16_t>& bandMap,
                                       std::uint16_t numBands, NVIColorSpace colorSpace) = nullptr;
    StageStatus (*addWatermarkFilter)(ImageStageRef& head, NVIImageStage& watermark, float opacity,
                                      std::int32_t position, std::int32_t margin) = nullptr;
    StageStatus (*addCropFilter)(ImageStageRef& head, const NVIGeomRect& rect) = nullptr;
    StageStatus (*addEmbeddedImage)(ImageStageRef& head, std::uint32_t width, std::uint32_t height, double x,
                                    double y) = nullptr;

    NVStatus (*pushRPCWarpFilter)(ImageStageRef& head, ResampleMethod method) = nullptr;
    NVStatus (*guessWarpOutputSize)(const NVIImageStage& head, NVIGeoCoord& destination, double inverseAspect,
                                    bool snapOutward, std::uint32_t& width, std::uint32_t& height) = nullptr;
    NVStatus (*addWarpFilter)(ImageStageRef& head, const NVIGeoCoord& destination, std::uint32_t width,
                              std::uint32_t height, ResampleMethod method, bool& created) = nullptr;

    // Writers, one per output type.
    WriterStatus (*makeJpegWriter)(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                                   NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer) = nullptr;
    WriterStatus (*makePNGWriter)(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                                  std::unique_ptr<NVIImageWriter>& writer) = nullptr;
    WriterStatus (*makeTIFFWriter)(NVIImageStage& image, std::int32_t compression, std::int32_t quality,
                                   bool bigTIFF, NVIOStreamInf& stream,
                                   std::unique_ptr<NVIImageWriter>& writer) = nullptr;
    WriterStatus (*makePyrionWriter)(NVIImageStage& image, const NVIScene& scene, const char* applicationName,
                                     const char* applicationVersion, const char* applicationComment,
                                     bool useDynamicRange, std::int64_t targetSize, NVIOStreamInf& stream,
                                     std::unique_ptr<NVIImageWriter>& writer) = nullptr;

    NVStatus (*transformToWGS84)(const char* wkt, double* xs, double* ys, std::int32_t count) = nullptr;
    SourceFormat (*getSourceFormat)(const NVIImageStage& base, const NVIImageStage* aboveBase) = nullptr;
    NVStatus (*getIntensityStatistics)(NVIImageStage& head, const NVFileSpec& imageFile,
                                       IntensityStatistics& statistics) = nullptr;
};

struct WorkerFormatTable : FormatTable {
    // For tests only.
    StageReplacements replaced;
};

// The format table the worker reads: the built-in one unless a test swapped
// it.
const WorkerFormatTable& formatTable();
const WorkerFormatTable& builtInFormatTable();

// For tests only: replaces the table (null restores the built-in one). The
// table must stay alive while set; set it before any reader opens.
void setFormatTable(const WorkerFormatTable* table);

} // namespace Norvane
