// Opens arbitrary bytes as a QV2 image and decodes a bounded corner of it at
// full resolution in strips, at the coarsest level and enlarged. Every
// failure must be a status.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/qv2/QV2ImageReader.h"

using namespace Norvane;

namespace {

// Decodes the top-left corner of the image at one magnification, strip by strip into one shared
// buffer. Returning early is fine before readBegin; after it, control always reaches readEnd.
void decode(QV2ImageReader& reader, double magnification, std::uint32_t stripHeight)
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (reader.getDimsAtMag(magnification, width, height) != NV_SUCCESS) {
        return;
    }
    // The caps bound memory and decode time whatever size the header claims: a 300 x 100 level
    // gives a 96 x 100 corner.
    const std::uint32_t cols = std::min<std::uint32_t>(width, 96);
    const std::uint32_t rows = std::min<std::uint32_t>(height, 160);
    if (cols == 0 || rows == 0) {
        return;
    }
    const NVIScene scene(0, 0, cols, rows, magnification);
    NVISceneBuffer buffer(reader.getPixelProps(), cols, rows);
    reader.setStripHeight(stripHeight);
    if (reader.readBegin(reader.getPixelProps(), scene) == NV_SUCCESS) {
        for (std::uint32_t s = 0; s < reader.getNumStrips(); ++s) {
            const NVIScene strip = reader.getStripScene(s);
            // The scene starts at row 0, so a strip's upper row is also its row in the buffer.
            NVISceneBuffer window(buffer, 0, std::uint32_t(strip.getUpperLeftRow()), cols,
                                  std::uint32_t(strip.getNumRows()));
            if (reader.readStrip(window, strip) != NV_SUCCESS) {
                break;
            }
        }
    }
    reader.readEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto* stream = new NVIODynamicMemStream();
    // The extra byte keeps the requested size above zero for empty input.
    stream->initialize(size + 1, 2.0f);
    stream->open();
    if (size) {
        stream->write(data, static_cast<std::uint32_t>(size));
    }
    QV2ImageReader* reader = QV2ImageReader::create();
    if (reader->initialize(stream, true, nullptr, 4, 3) == NV_SUCCESS) {
        decode(*reader, 1.0, 16);
        decode(*reader, reader->getMinMagnification(), 64);
        // Dimensions are taken at the magnification, so 96 x 160 here covers about 48 x 80
        // full-resolution pixels.
        decode(*reader, 2.0, 64);
    }
    // Also reached when initialize refuses the input.
    reader->release();
    return 0;
}
