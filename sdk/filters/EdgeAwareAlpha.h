#pragma once
// Edge-aware key-colour alpha: whether each pixel belongs to a key colour is
// decided from its distance to the key and, in between, from its 3 x 3
// neighbourhood (mean, Sobel gradient, neighbours against the centre); the
// on/off result is cleaned by a 3 x 3 opening and then a closing.
//
// The result is that of the whole image processed at once: pixels outside
// the image count as the no-data value (zero without one) for the detection,
// and the opening and closing windows are cut at the image's edges. A strip
// therefore needs five rows and columns of context on each side (one for the
// detection, four for the clean-up), which the border state reads from its
// source once, forward, carrying the rows consecutive strips share.
#include <cstdint>
#include <memory>

#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVIScene.h"

namespace Norvane {

class NVIImageStage;

struct EdgeAwareBorderState {
    // Rows and columns of context around a strip.
    static constexpr std::int32_t kMargin = 5;

    // Source rows heldFirst.. (buffer row 0 on), columns x0 - kMargin to
    // x1 + kMargin; rows and columns outside the image hold the fill.
    std::unique_ptr<NVISceneBuffer> buffer;
    std::unique_ptr<NVIPixel> fill;
    double magnification = 1.0;
    std::int32_t imageCols = 0;
    std::int32_t imageRows = 0;
    std::int32_t x0 = 0;
    std::int32_t x1 = -1;
    std::int32_t heldFirst = 0;
    std::int32_t heldLast = -1;
    // The rows and columns of the source read begun for the scene, and the
    // next row it delivers.
    std::int32_t readFirstCol = 0;
    std::int32_t readLastCol = -1;
    std::int32_t readFirstRow = 0;
    std::int32_t readLastRow = -1;
    std::int32_t nextRow = 0;
};

// Sets the state up for a scene and begins the source's read of the part of
// the bordered scene inside the image (readBegun tells whether one was).
NVStatus beginEdgeAwareRead(EdgeAwareBorderState& state, NVIImageStage& source, const NVIScene& scene,
                            std::uint32_t stripHeight, bool& readBegun);

// Brings the rows of the strip and its context into the buffer; strips must
// come in order from the scene's top.
NVStatus fetchEdgeAwareStrip(EdgeAwareBorderState& state, NVIImageStage& source, const NVIScene& strip);

// Writes the strip's alpha (cols x rows samples of the key pixel's data
// type, row stride in samples): the type minimum for key-colour pixels, the
// maximum for others. 50018 when the key pixel's bands are not the
// buffer's, 50201 for a data type outside the eight, 8 when out of memory.
NVStatus detectEdgeAwareAlpha(const EdgeAwareBorderState& state, const NVIScene& strip, const NVIPixel& key,
                              double tolerance, void* alpha, std::size_t alphaStride);

} // namespace Norvane
