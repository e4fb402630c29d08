#pragma once
// Computing an image's histograms over a thumbnail and keeping them in the
// histogram side file beside the image.
#include <cstdint>
#include <memory>

#include "filters/NVIPixelHistogram.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIImageStage;
class NVISceneBuffer;

// Adds the window of cols x rows from (x0, y0) of the buffer to the pixel
// histogram. The stage the buffer came from gives the no-data, background and
// alpha rules. 8 when the weights cannot be allocated, 50201 for a data type
// without histogram, 3 for a window outside the buffer or a pixel histogram
// of another layout; throws NVUtilException (50008) when the row tables
// cannot be built.
NVStatus accumulatePixelHistogram(const NVISceneBuffer& buffer, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t cols, std::uint32_t rows, const NVIImageStage& stage,
                                  NVIPixelHistogram& pixelHistogram);

// Decodes the whole image at the power-of-two magnification that gives about
// 65,536 pixels (never above 1) into a new buffer, which belongs to the
// caller even when the status is not 0.
NVStatus decodeThumbnail(NVIImageStage& stage, std::unique_ptr<NVISceneBuffer>& buffer);

// The stage's histograms: read from the image's side file when it exists and
// matches, else computed over the thumbnail (decoded when none is passed in)
// and written to the side file. A file of that name that is not a histogram
// side file is left alone. The caller owns what is handed out, also after a
// failure.
NVStatus loadOrComputeHistogram(NVIImageStage& stage, std::unique_ptr<NVISceneBuffer>& thumbnail,
                                const NVFileSpec& imageFileSpec, std::unique_ptr<NVIPixelHistogram>& pixelHistogram);

} // namespace Norvane
