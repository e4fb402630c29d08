#pragma once
// Computes a rectangle of destination pixels from source pixels that lie at
// a fractional start position and a fractional step in each direction.
//
// Every call builds a table of source-row pointers that the kernels index
// without bounds tests: the rows above the source repeat its first row, the
// rows below it its last row; columns are clamped into the source on both
// sides. One resampler serves one thread at a time.
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVITypes.h"

namespace Norvane {

class NVIImageStage;
class NVISceneBuffer;

class NVIResampler {
public:
    // Kernel methods.
    static constexpr std::int32_t NEAREST_NEIGHBOR = 1;
    static constexpr std::int32_t BILINEAR = 2;
    static constexpr std::int32_t BICUBIC = 3;

    virtual ~NVIResampler();
    NVIResampler(const NVIResampler&) = delete;
    NVIResampler& operator=(const NVIResampler&) = delete;

    // Offsets of the kernel's first and last row (and column) from the row
    // (column) of a position.
    std::int32_t getRowsBefore() const { return rowsBefore_; }
    std::int32_t getRowsAfter() const { return rowsAfter_; }
    bool getCenterSampling() const { return centerSampling_; }
    // What the kernel adds to a start position at a step before it takes the
    // floor: the centre shift and nearest neighbour's rounding. The rows (and
    // columns) a position p reads are floor(p + shift) + rowsBefore ..
    // floor(p + shift) + rowsAfter.
    double getPositionShift(double step) const {
        return (centerSampling_ ? (step - 1.0) / 2.0 : 0.0) + (roundRows_ ? 0.5 : 0.0);
    }

    // The part of the source that resampling the scene needs: the scene (in
    // source pixels at the source magnification) widened by the kernel and
    // clipped to the source's dimensions at that magnification.
    NVIScene getSourceScene(const NVIImageStage& source, const NVIScene& scene) const;

    // Row positions of a read that is resampled in several calls (strips).
    // With it, the position of destination row dstRect.y0 + r is
    // firstPosition + (firstIndex + r) * yStep, the shifts of
    // getPositionShift already included, in the absolute source rows of which
    // srcRect's first row is sourceTop; yStart is then ignored. Every row's
    // position, row and fraction are thus the same however the read is cut
    // into calls.
    struct RowOrigin {
        double firstPosition;
        std::int64_t firstIndex;
        double sourceTop;
    };

    // Fills dstRect (inclusive bounds inside the destination window) from
    // srcRect of the source window. xStart and yStart are the source position
    // of the first destination pixel relative to srcRect's first column and
    // row; xStep and yStep the source pixels per destination pixel. Both
    // buffers carry the destination's bands in the resampler's data type.
    // 50003 when a rectangle leaves its buffer or the bands do not fit;
    // NVUtilException(8) when the row table cannot be allocated.
    NVStatus resample(NVISceneBuffer& destination, const NVIGeomRect& dstRect, const NVISceneBuffer& source,
                      const NVIGeomRect& srcRect, double xStart, double yStart, double xStep, double yStep,
                      const RowOrigin* origin = nullptr);
    // The same with the source rows of two buffers stacked vertically: the
    // lower buffer's first row follows the upper buffer's last row, and
    // srcRect spans both.
    NVStatus resampleTwoBuffers(NVISceneBuffer& destination, const NVIGeomRect& dstRect, const NVISceneBuffer& upper,
                                const NVISceneBuffer& lower, const NVIGeomRect& srcRect, double xStart, double yStart,
                                double xStep, double yStep, const RowOrigin* origin = nullptr);

protected:
    NVIResampler(NVIDataType dataType, std::int32_t rowsBefore, std::int32_t rowsAfter, bool roundRows,
                 bool centerSampling);

    // Allocates the row table for one call and stores the column geometry.
    virtual void setup(const NVIGeomRect& dstRect, const NVIGeomRect& srcRect, double xStart, double yStart,
                       double xStep, double yStep);
    // One destination row of one band from source row u (a row position,
    // 0 being the source's first row) and the fraction fy below it.
    virtual void resampleRow(void* destinationRow, std::int32_t u, double fy) = 0;
    virtual void finish();

    // The row of position u; valid for u - rowsBefore + 1 >= 0 and
    // u + rowsAfter within the table, which the row loop guarantees.
    const unsigned char* row(std::int32_t u) const { return rowTable_[u - rowsBefore_ + 1]; }
    // Per destination column: the source columns of the kernel's taps
    // (rowsAfter - rowsBefore + 1 of them, already clamped into the source)
    // and the fraction of the position beyond its column.
    const std::int32_t* columns(std::int32_t destinationColumn) const {
        return columnTable_.get() + std::int64_t(destinationColumn) * taps_;
    }
    double columnFraction(std::int32_t destinationColumn) const { return fractionTable_[destinationColumn]; }

    std::int32_t dstCols_ = 0;
    std::int32_t srcCols_ = 0;
    double xStart_ = 0.0;
    double xStep_ = 0.0;

private:
    struct SourceRows {
        const NVISceneBuffer* buffer;
        std::uint32_t firstRow; // within the buffer's window
        std::uint32_t rows;
    };

    NVStatus run(NVISceneBuffer& destination, const NVIGeomRect& dstRect, const SourceRows* parts,
                 std::uint32_t numParts, const NVIGeomRect& srcRect, double xStart, double yStart, double xStep,
                 double yStep, const RowOrigin* origin);
    void fillRowTable(std::uint16_t band, const SourceRows* parts, std::uint32_t numParts, std::int32_t firstCol);

    NVIDataType dataType_;
    std::int32_t rowsBefore_;
    std::int32_t rowsAfter_;
    bool roundRows_;
    std::int32_t taps_;
    std::unique_ptr<const unsigned char*[]> rowTable_;
    std::int64_t rowTableSize_ = 0;
    std::unique_ptr<std::int32_t[]> columnTable_;
    std::unique_ptr<double[]> fractionTable_;
    bool centerSampling_;
};

// The data type code of a sample type.
template <class T>
constexpr NVIDataType dataTypeOfSample();
template <> constexpr NVIDataType dataTypeOfSample<std::uint8_t>() { return NVI_UINT8; }
template <> constexpr NVIDataType dataTypeOfSample<std::int8_t>() { return NVI_SINT8; }
template <> constexpr NVIDataType dataTypeOfSample<std::uint16_t>() { return NVI_UINT16; }
template <> constexpr NVIDataType dataTypeOfSample<std::int16_t>() { return NVI_SINT16; }
template <> constexpr NVIDataType dataTypeOfSample<std::uint32_t>() { return NVI_UINT32; }
template <> constexpr NVIDataType dataTypeOfSample<std::int32_t>() { return NVI_SINT32; }
template <> constexpr NVIDataType dataTypeOfSample<float>() { return NVI_FLOAT32; }
template <> constexpr NVIDataType dataTypeOfSample<double>() { return NVI_FLOAT64; }

// An interpolated value stored as a sample: integers truncated towards zero
// (a value beyond the type's range gives its nearest end, NaN the minimum),
// float rounded to nearest, double as it is.
template <class T>
inline T storeInterpolated(double v) {
    if constexpr (std::is_integral_v<T>) {
        constexpr double lo = double(std::numeric_limits<T>::min());
        constexpr double hi = double(std::numeric_limits<T>::max());
        if (!(v > lo))
            return std::numeric_limits<T>::min();
        if (v >= hi)
            return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    } else {
        return static_cast<T>(v);
    }
}

// A new resampler for the data type (1..8) and method (1 nearest neighbour,
// 2 bilinear, 3 bicubic); null for anything else or when out of memory.
std::unique_ptr<NVIResampler> makeResampler(NVIDataType dataType, std::int32_t method, bool centerSampling);

} // namespace Norvane
