/*
 * Resamples a rectangle of source pixels into a rectangle of a destination buffer, band by band
 * and row by row, with the kernel's per-row work left to resampleRow. Both public entry points
 * describe their source as a list of row runs and hand it to run, which validates, has setup build
 * the column tables, has fillRowTable point at the source rows of a band, and then positions each
 * output row. Those tables are members of the resampler that live for one call, so one instance
 * cannot serve two calls at the same time. A factory at the end picks the kernel class for a
 * method and data type.
 */
#include "geometry/NVIResampler.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "geometry/BiCubic.h"
#include "geometry/BiLinear.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "geometry/NearestNeighbor.h"

namespace Norvane {

namespace {

template <class T>
std::unique_ptr<T[]> allocateOrThrow(std::int64_t count) {
    // The entries start uninitialised, so setup and fillRowTable must write each one before a
    // kernel reads it. Failure is thrown rather than returned and passes out of run, which has no
    // handler for it.
    std::unique_ptr<T[]> table(new (std::nothrow) T[static_cast<std::size_t>(count)]);
    if (!table)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    return table;
}

// Corners are inclusive, so a single pixel has x0 == x1 and a buffer without columns or rows
// contains no rectangle. The sign tests come first because the casts to unsigned would otherwise
// turn negative corners into huge values.
bool rectInside(const NVIGeomRect& r, std::uint32_t cols, std::uint32_t rows) {
    return r.x0 >= 0 && r.y0 >= 0 && r.x0 <= r.x1 && r.y0 <= r.y1 && std::uint32_t(r.x1) < cols &&
           std::uint32_t(r.y1) < rows;
}

// Every band the destination asks for must exist in the buffer with the
// resampler's sample size.
bool bandsFit(const NVISceneBuffer& buffer, std::uint16_t bands, std::uint32_t sampleSize) {
    // A source may have more bands than the destination; the extra ones are neither checked nor
    // read.
    if (buffer.getNumBands() < bands)
        return false;
    for (std::uint16_t b = 0; b < bands; ++b)
        if (buffer.getPixelProps().getSample(b).getNumBytes() != sampleSize || !buffer.getBandData(b))
            return false;
    return true;
}

// Null means either a data type without a case here or a failed allocation; the caller cannot tell
// which.
template <template <class, class> class Kernel>
std::unique_ptr<NVIResampler> makeForType(NVIDataType dataType, bool centerSampling) {
    NVIResampler* r = nullptr;
    switch (dataType) {
    case NVI_UINT8: r = new (std::nothrow) Kernel<std::uint8_t, double>(centerSampling); break;
    case NVI_SINT8: r = new (std::nothrow) Kernel<std::int8_t, double>(centerSampling); break;
    case NVI_UINT16: r = new (std::nothrow) Kernel<std::uint16_t, double>(centerSampling); break;
    case NVI_SINT16: r = new (std::nothrow) Kernel<std::int16_t, double>(centerSampling); break;
    case NVI_UINT32: r = new (std::nothrow) Kernel<std::uint32_t, double>(centerSampling); break;
    case NVI_SINT32: r = new (std::nothrow) Kernel<std::int32_t, double>(centerSampling); break;
    case NVI_FLOAT32: r = new (std::nothrow) Kernel<float, double>(centerSampling); break;
    case NVI_FLOAT64: r = new (std::nothrow) Kernel<double, double>(centerSampling); break;
    default: break;
    }
    return std::unique_ptr<NVIResampler>(r);
}

} // namespace

// rowsBefore is a signed offset that is added, not subtracted: -1 with rowsAfter 2 gives 2 - (-1)
// + 1 = 4 taps. The same offsets serve rows and columns.
NVIResampler::NVIResampler(NVIDataType dataType, std::int32_t rowsBefore, std::int32_t rowsAfter, bool roundRows,
                           bool centerSampling)
    : dataType_(dataType), rowsBefore_(rowsBefore), rowsAfter_(rowsAfter), roundRows_(roundRows),
      taps_(rowsAfter - rowsBefore + 1), centerSampling_(centerSampling) {}

NVIResampler::~NVIResampler() = default;

NVIScene NVIResampler::getSourceScene(const NVIImageStage& source, const NVIScene& scene) const {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Without dimensions the image counts as empty, so the scene returned has a width and height
    // of zero or less. A scene lying wholly outside the image can end the same way.
    if (source.getDimsAtMag(scene.getMagnification(), w, h) != NV_SUCCESS)
        w = h = 0;
    // Widens by the kernel's reach, rounds outwards to whole pixels and clips to the image. With
    // offsets -1 and 2, a left edge of 10.4 and a width of 20 give floor(9.4) = 9 and ceil(32.4) =
    // 33, hence 24 columns.
    const double x0 = std::max(0.0, std::floor(scene.getUpperLeftX() + rowsBefore_));
    const double y0 = std::max(0.0, std::floor(scene.getUpperLeftY() + rowsBefore_));
    const double x1 = std::min(double(w), std::ceil(scene.getUpperLeftX() + scene.getWidth() + rowsAfter_));
    const double y1 = std::min(double(h), std::ceil(scene.getUpperLeftY() + scene.getHeight() + rowsAfter_));
    return NVIScene(x0, y0, x1 - x0, y1 - y0, scene.getMagnification());
}

NVStatus NVIResampler::resample(NVISceneBuffer& destination, const NVIGeomRect& dstRect, const NVISceneBuffer& source,
                                const NVIGeomRect& srcRect, double xStart, double yStart, double xStep,
                                double yStep, const RowOrigin* origin) {
    if (!rectInside(srcRect, source.getNumCols(), source.getNumRows()))
        return NVI_INVALID_ARGUMENT;
    const SourceRows part{&source, std::uint32_t(srcRect.y0), std::uint32_t(srcRect.y1 - srcRect.y0 + 1)};
    return run(destination, dstRect, &part, 1, srcRect, xStart, yStart, xStep, yStep, origin);
}

NVStatus NVIResampler::resampleTwoBuffers(NVISceneBuffer& destination, const NVIGeomRect& dstRect,
                                          const NVISceneBuffer& upper, const NVISceneBuffer& lower,
                                          const NVIGeomRect& srcRect, double xStart, double yStart, double xStep,
                                          double yStep, const RowOrigin* origin) {
    // The rectangle's columns must exist in both buffers, so the narrower one sets the limit. The
    // row sum is formed in 64 bits so that it cannot wrap, then capped at the largest value a
    // signed 32-bit corner can hold.
    const std::uint32_t cols = std::min(upper.getNumCols(), lower.getNumCols());
    const std::uint64_t rows = std::uint64_t(upper.getNumRows()) + lower.getNumRows();
    if (!rectInside(srcRect, cols, std::uint32_t(std::min<std::uint64_t>(rows, 0x7FFFFFFF))))
        return NVI_INVALID_ARGUMENT;
    const std::uint32_t total = std::uint32_t(srcRect.y1 - srcRect.y0 + 1);
    SourceRows parts[2];
    std::uint32_t numParts = 0;
    // Source rows are numbered through the upper buffer and on into the lower. With 256 upper
    // rows, rows 250 to 260 split into 6 from the upper and lower rows 0 to 4; a rectangle
    // starting at row 300 reads the lower buffer from row 44.
    if (std::uint32_t(srcRect.y0) < upper.getNumRows()) {
        const std::uint32_t fromUpper = std::min(total, upper.getNumRows() - std::uint32_t(srcRect.y0));
        parts[numParts++] = SourceRows{&upper, std::uint32_t(srcRect.y0), fromUpper};
        if (fromUpper < total)
            parts[numParts++] = SourceRows{&lower, 0, total - fromUpper};
    } else {
        parts[numParts++] = SourceRows{&lower, std::uint32_t(srcRect.y0) - upper.getNumRows(), total};
    }
    return run(destination, dstRect, parts, numParts, srcRect, xStart, yStart, xStep, yStep, origin);
}

NVStatus NVIResampler::run(NVISceneBuffer& destination, const NVIGeomRect& dstRect, const SourceRows* parts,
                           std::uint32_t numParts, const NVIGeomRect& srcRect, double xStart, double yStart,
                           double xStep, double yStep, const RowOrigin* origin) {
    if (!rectInside(dstRect, destination.getNumCols(), destination.getNumRows()))
        return NVI_INVALID_ARGUMENT;
    const std::uint16_t bands = destination.getNumBands();
    const std::uint32_t sampleSize = getDataTypeNumBytes(dataType_);
    if (!bandsFit(destination, bands, sampleSize))
        return NVI_INVALID_ARGUMENT;
    for (std::uint32_t p = 0; p < numParts; ++p)
        if (!bandsFit(*parts[p].buffer, bands, sampleSize))
            return NVI_INVALID_ARGUMENT;

    // The per-call tables are freed however the call ends.
    struct FinishGuard {
        NVIResampler* self;
        ~FinishGuard() { self->finish(); }
    } guard{this};
    // Must follow the guard: if an allocation in setup throws halfway, the tables already made are
    // still released.
    setup(dstRect, srcRect, xStart, yStart, xStep, yStep);

    const std::int32_t sourceRows = srcRect.y1 - srcRect.y0 + 1;
    const std::int32_t dstRows = dstRect.y1 - dstRect.y0 + 1;
    // Centre sampling moves the position to the middle of the source pixels an output pixel
    // covers: at step 2 from 0 the shift is 0.5, midway between rows 0 and 1. The further 0.5 for
    // rounding kernels makes the floor below round to nearest. Neither shift is applied to an
    // origin, whose firstPosition must already include them.
    double firstRow = yStart;
    if (centerSampling_)
        firstRow += (yStep - 1.0) / 2.0;
    if (roundRows_)
        firstRow += 0.5;
    const std::size_t stride = std::size_t(destination.getTotalNumCols()) * sampleSize;
    for (std::uint16_t b = 0; b < bands; ++b) {
        // The row pointers lead into one band's data, so they are rebuilt per band, while the
        // column tables from setup serve all bands.
        fillRowTable(b, parts, numParts, srcRect.x0);
        unsigned char* dst = static_cast<unsigned char*>(destination.getBandData(b)) +
                             std::size_t(dstRect.x0) * sampleSize + std::size_t(dstRect.y0) * stride;
        double t = firstRow;
        for (std::int32_t r = 0; r < dstRows; ++r, dst += stride, t += yStep) {
            // Positions outside the source read its first or last row; no
            // position reaches before the first row. A read's absolute row
            // position is split into row and fraction before the buffer's
            // top is taken off, so that neither depends on where the
            // buffer starts.
            double ft;
            double frac;
            if (origin) {
                // Multiplying by the row index, instead of adding steps, gives a row the same
                // position however the read is cut. With firstPosition 100.25, firstIndex 3, step
                // 2.5 and sourceTop 100, r = 1 gives p = 110.25, so buffer row 10 and fraction
                // 0.25.
                const double p = origin->firstPosition + double(origin->firstIndex + r) * yStep;
                const double fp = std::floor(p);
                ft = fp - origin->sourceTop;
                frac = p - fp;
            } else {
                ft = std::floor(t);
                frac = t - ft;
            }
            std::int32_t u;
            double fy;
            // Written as a negation so that a NaN position also lands here. Clamping before the
            // cast keeps the conversion to a 32-bit integer in range.
            if (!(ft >= -1.0)) {
                u = -1;
                fy = 0.0;
            } else if (ft >= double(sourceRows)) {
                // The distance past the end stays in fy, which can therefore exceed 1: with 10
                // source rows, position 12.25 gives u = 10 and fy = 2.25.
                u = sourceRows;
                fy = origin ? frac + (ft - u) : t - u;
            } else {
                u = std::int32_t(ft);
                fy = frac;
            }
            resampleRow(dst, u, fy);
        }
    }
    return NV_SUCCESS;
}

void NVIResampler::setup(const NVIGeomRect& dstRect, const NVIGeomRect& srcRect, double xStart, double /*yStart*/,
                         double xStep, double /*yStep*/) {
    dstCols_ = dstRect.x1 - dstRect.x0 + 1;
    srcCols_ = srcRect.x1 - srcRect.x0 + 1;
    xStart_ = xStart;
    xStep_ = xStep;

    // Row positions are clamped into [-1, S] before use, so the table spans
    // the kernel around every row from -1 to S.
    const std::int64_t sourceRows = std::int64_t(srcRect.y1) - srcRect.y0 + 1;
    // Source row p sits at index p - rowsBefore_ + 1, so tap k of row u is entry u + 1 + k. With 4
    // rows and offsets -1 and 2 the table has 9 entries, for positions -2 to 6.
    rowTableSize_ = sourceRows + rowsAfter_ - rowsBefore_ + 2;
    rowTable_ = allocateOrThrow<const unsigned char*>(rowTableSize_);

    // The column positions are the same for every row: found once by
    // repeated addition, with each tap clamped into the source.
    columnTable_ = allocateOrThrow<std::int32_t>(std::int64_t(dstCols_) * taps_);
    fractionTable_ = allocateOrThrow<double>(dstCols_);
    const double last = double(srcCols_ - 1);
    double x = centerSampling_ ? xStart_ + (xStep_ - 1.0) / 2.0 : xStart_;
    for (std::int32_t i = 0; i < dstCols_; ++i, x += xStep_) {
        // For rounding kernels the fraction is measured from the nearest column and can be
        // negative: x = 2.7 gives d = 3 and -0.3.
        const double d = roundRows_ ? std::floor(x + 0.5) : std::floor(x);
        fractionTable_[i] = x - d;
        std::int32_t* taps = columnTable_.get() + std::int64_t(i) * taps_;
        for (std::int32_t k = 0; k < taps_; ++k) {
            const double c = d + (rowsBefore_ + k);
            // Compared as doubles before the cast, so far-off positions cannot overflow; NaN falls
            // to column 0. With 8 columns and offsets -1 and 2, d = 6 yields taps 5, 6, 7, 7,
            // repeating the edge column.
            taps[k] = !(c > 0.0) ? 0 : c >= last ? srcCols_ - 1 : std::int32_t(c);
        }
    }
}

void NVIResampler::fillRowTable(std::uint16_t band, const SourceRows* parts, std::uint32_t numParts,
                                std::int32_t firstCol) {
    const std::uint32_t sampleSize = getDataTypeNumBytes(dataType_);
    std::int64_t k = 0;
    const unsigned char* first = nullptr;
    const unsigned char* last = nullptr;
    // Entries for positions rowsBefore - 1 .. -1 come first; they are filled
    // with the first row once it is known.
    const std::int64_t before = 1 - rowsBefore_;
    // Source rows go in from here without a gap between parts, so a kernel can straddle two
    // buffers unaware of the seam. The parts must add up to the row count setup sized the table
    // for.
    k = before;
    for (std::uint32_t p = 0; p < numParts; ++p) {
        const NVISceneBuffer& buffer = *parts[p].buffer;
        const std::size_t stride = std::size_t(buffer.getTotalNumCols()) * sampleSize;
        const unsigned char* rowPtr = static_cast<const unsigned char*>(buffer.getBandData(band)) +
                                      std::size_t(firstCol) * sampleSize + std::size_t(parts[p].firstRow) * stride;
        for (std::uint32_t r = 0; r < parts[p].rows; ++r, rowPtr += stride) {
            if (!first)
                first = rowPtr;
            last = rowPtr;
            rowTable_[k++] = rowPtr;
        }
    }
    for (std::int64_t i = 0; i < before; ++i)
        rowTable_[i] = first;
    // Repeats the last row for the rowsAfter_ + 1 positions from the row count onwards, which a
    // kernel at the lower clamp reaches.
    for (; k < rowTableSize_; ++k)
        rowTable_[k] = last;
}

void NVIResampler::finish() {
    rowTable_.reset();
    columnTable_.reset();
    fractionTable_.reset();
    rowTableSize_ = 0;
}

// An unknown method gives null, as do an unsupported data type and a failed allocation, so the
// result needs a test before use.
std::unique_ptr<NVIResampler> makeResampler(NVIDataType dataType, std::int32_t method, bool centerSampling) {
    switch (method) {
    case NVIResampler::NEAREST_NEIGHBOR: return makeForType<NearestNeighbor>(dataType, centerSampling);
    case NVIResampler::BILINEAR: return makeForType<BiLinear>(dataType, centerSampling);
    case NVIResampler::BICUBIC: return makeForType<BiCubic>(dataType, centerSampling);
    default: return nullptr;
    }
}

} // namespace Norvane
