#pragma once
// What every pixel transform kernel does around its own transform: the
// source's protected values (no-data, background) are found for the read,
// every strip has its protected pixels marked before it is transformed and
// its computed pixels moved off the protected values after. Point kernels
// (the per-band tables, the colour matrix, the non-uniform corrections) work
// in place row by row; window kernels (box, convolution) read a source strip
// enlarged by their margins. Only the transform differs between the kernels,
// and it stays theirs, so its per-type inner loop is compiled in place.
#include <algorithm>
#include <cstdint>

#include "filters/NVIPixelTransformKernel.h"
#include "filters/NVISpecialValueMask.h"
#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVISceneBufferRows.h"
#include "foundation/NVStatus.h"

namespace Norvane::PixelTransform {

template <class T>
class PointKernelPass {
public:
    // Takes the protected values of the previous stage for the request.
    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request)
    {
        return special_.initialize(previous, request, std::uint32_t(scene.getNumCols()), 0, 0);
    }

    // Transforms one strip in place in the destination: transformRow(rows,
    // r, cols) for every row r of the destination rectangle, between the
    // marking of the protected pixels and the moving of collisions.
    template <class TransformRow>
    void apply(const NVIGeomRect& destinationRect, NVISceneBuffer& destination, TransformRow&& transformRow)
    {
        const std::uint32_t cols = std::uint32_t(destinationRect.x1 - destinationRect.x0 + 1);
        const std::uint32_t rowsCount = std::uint32_t(destinationRect.y1 - destinationRect.y0 + 1);
        NVISceneBufferRows<T> rows;
        buildRows(rows, destination);
        special_.mark(rows, rowsCount, cols);
        for (std::uint32_t r = 0; r < rowsCount; ++r) {
            transformRow(rows, r, cols);
        }
        special_.avoidCollisions(rows, rowsCount, cols, 0, 0);
    }

    // Calls pixel(c) for every column of row r (of the strip being applied)
    // that is not protected.
    template <class Pixel>
    void eachPixel(std::uint32_t r, std::uint32_t cols, Pixel&& pixel) const
    {
        if (special_.count() == 0) {
            for (std::uint32_t c = 0; c < cols; ++c) {
                pixel(c);
            }
            return;
        }
        for (std::uint32_t c = 0; c < cols; ++c) {
            if (!special_.isMarked(r, c)) {
                pixel(c);
            }
        }
    }

    // Frees what begin took.
    void end() { special_.reset(); }

private:
    NVISpecialValueMask<T> special_;
};

template <class T>
class WindowKernelPass {
public:
    // One strip as a window kernel reads and writes it. Destination pixel
    // (r, c) is centred on source pixel (r + rowOffset, c + colOffset).
    struct Strip {
        NVISceneBufferRows<T> in;
        NVISceneBufferRows<T> out;
        std::int64_t cols = 0;
        std::int64_t rows = 0;
        std::int64_t sourceCols = 0;
        std::int64_t sourceRows = 0;
        std::int64_t rowOffset = 0;
        std::int64_t colOffset = 0;
        // Whether any source pixel may be protected.
        bool masked = false;
    };

    // Takes the protected values of the previous stage for the request, for
    // strips enlarged by the margins.
    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request,
                   std::int32_t marginX, std::int32_t marginY)
    {
        bands_ = request.getNumBandsWithoutAlpha();
        return special_.initialize(previous, request, std::uint32_t(scene.getNumCols()), marginY, marginX);
    }

    // The request's bands without alpha.
    std::uint16_t bands() const { return bands_; }

    // Transforms one strip from the source into the destination:
    // transform(strip) between the marking of the protected source pixels
    // and the moving of collisions; nothing for an empty rectangle.
    template <class Transform>
    void apply(const NVIGeomRect& sourceRect, const NVISceneBuffer& source, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination, Transform&& transform)
    {
        Strip strip;
        strip.cols = std::int64_t(destinationRect.x1) - destinationRect.x0 + 1;
        strip.rows = std::int64_t(destinationRect.y1) - destinationRect.y0 + 1;
        strip.sourceCols =
            std::min<std::int64_t>(std::int64_t(sourceRect.x1) - sourceRect.x0 + 1, source.getNumCols());
        strip.sourceRows =
            std::min<std::int64_t>(std::int64_t(sourceRect.y1) - sourceRect.y0 + 1, source.getNumRows());
        if (strip.cols <= 0 || strip.rows <= 0 || strip.sourceCols <= 0 || strip.sourceRows <= 0) {
            return;
        }
        strip.rowOffset = std::int64_t(destinationRect.y0) - sourceRect.y0;
        strip.colOffset = std::int64_t(destinationRect.x0) - sourceRect.x0;
        buildRows(strip.in, source);
        buildRows(strip.out, destination);
        special_.mark(strip.in, std::uint32_t(strip.sourceRows), std::uint32_t(strip.sourceCols));
        strip.masked = special_.count() > 0;
        transform(strip);
        special_.avoidCollisions(strip.out, std::uint32_t(strip.rows), std::uint32_t(strip.cols), strip.rowOffset,
                                 strip.colOffset);
    }

    // Whether the source pixel (inside the strip last applied) is protected.
    bool isProtected(std::int64_t row, std::int64_t col) const
    {
        return special_.isMarked(std::uint32_t(row), std::uint32_t(col));
    }

    // Frees what begin took.
    void end() { special_.reset(); }

private:
    std::uint16_t bands_ = 0;
    NVISpecialValueMask<T> special_;
};

} // namespace Norvane::PixelTransform
