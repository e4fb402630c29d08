#pragma once
// The memory one strip or scene of pixels is decoded into: one array of
// samples per band, row after row, seen through a rectangular window. A
// buffer allocates its arrays, views a caller's arrays, or views a window
// of another buffer.
#include <cstddef>
#include <cstdint>

#include "pipeline/NVIPixel.h"

namespace Norvane {

class NVIRunMask;
class NVIOStreamInf;
class NVIMaskSource;
class NVIScene;

class NVISceneBuffer {
public:
    // Allocating (bandData null: zero-filled arrays) or wrapping a caller's
    // arrays; totalCols 0 means cols. Throws NVUtilException with the status.
    NVISceneBuffer(const NVIPixel& props, std::uint32_t cols, std::uint32_t rows, void* const* bandData = nullptr,
                   std::uint32_t totalCols = 0);
    // A window of cols x rows at (colOffset, rowOffset) of totalCols x totalRows arrays.
    NVISceneBuffer(const NVIPixel& props, std::uint32_t totalCols, std::uint32_t totalRows, std::uint32_t colOffset,
                   std::uint32_t rowOffset, std::uint32_t cols, std::uint32_t rows, void* const* bandData);
    // A view of a window of another buffer's window; must not outlive it.
    NVISceneBuffer(const NVISceneBuffer& other, std::uint32_t colOffset, std::uint32_t rowOffset, std::uint32_t cols,
                   std::uint32_t rows);
    NVISceneBuffer();
    ~NVISceneBuffer();
    NVISceneBuffer(const NVISceneBuffer&) = delete;
    NVISceneBuffer& operator=(const NVISceneBuffer&) = delete;

    // Sets up the buffer as the allocating or wrapping constructor does; on
    // failure the buffer is left empty.
    NVStatus initialize(const NVIPixel& props, std::uint32_t cols, std::uint32_t rows,
                        void* const* bandData = nullptr, std::uint32_t totalCols = 0);

    std::uint16_t getNumBands() const { return numBands_; }
    std::uint32_t getNumCols() const { return cols_; }
    std::uint32_t getNumRows() const { return rows_; }
    std::uint32_t getTotalNumCols() const { return totalCols_; }
    std::uint64_t getNumPixels() const { return std::uint64_t(cols_) * rows_; }
    const NVIPixel& getPixelProps() const { return props_; }
    void* const* getAllBandData() const { return bandData_; }
    void* getBandData(std::uint16_t band) const { return bandData_[band]; }
    void* getSampleAddr(std::uint32_t col, std::uint32_t row, std::uint16_t band) const;
    std::uint16_t getSampleIndexOfBand(std::uint16_t band) const { return props_.getSample(band).getIndex(); }
    std::int32_t getBandOfSampleIndex(std::uint16_t index) const;
    NVStatus checkPixelCompatible(const NVIPixel& pixel) const { return props_.checkCompatibleIgnoringAlpha(pixel); }

    // Band b takes the value of the pixel's sample at band b's sample index.
    NVStatus fill(const NVIPixel& pixel);
    NVStatus fillBand(const NVIPixel& pixel, std::uint16_t band);
    NVStatus fillMasked(const NVIRunMask& mask, const NVIPixel& pixel);
    NVStatus fillBandMasked(const NVIRunMask& mask, const NVIPixel& pixel, std::uint16_t band);
    void zeroData();
    void zeroBand(std::uint16_t band);

    // Over the overlap of the two windows, anchored at their origins; the
    // two bands must have one sample size (else 50016).
    NVStatus copyBand(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand);
    NVStatus copyBandMasked(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand,
                            const NVIRunMask* mask);
    // Band b into band b after a compatibility check ignoring alpha.
    NVStatus importData(const NVISceneBuffer& source);
    // Band b into band b where the mask has runs (everywhere when null).
    // With composite set and an alpha band on either side, the source is
    // laid over this buffer by alpha, weighted by the opacity, instead.
    NVStatus importDataMasked(const NVIRunMask* mask, const NVISceneBuffer& source, bool composite, float opacity);

    // Merging a source whose pixels may carry no data (no-data pixel or alpha
    // band). Methods: 0 takes every source pixel that has data, 1 also weighs
    // how faint both pixels are within a tolerance scaled by magnification,
    // 2 imports plainly. Defined with the run-mask builders (geometry area).
    NVStatus mergeFrom(int method, const NVISceneBuffer& source, const NVIPixel* sourceNoData,
                       const NVIPixel* destinationNoData, NVIMaskSource* maskSource, const NVIScene& scene,
                       double tolerance, bool composite, float opacity);
    NVStatus mergeFromAtMagnification(int method, const NVISceneBuffer& source, const NVIPixel* sourceNoData,
                                      const NVIPixel* destinationNoData, double magnification, double tolerance,
                                      bool composite, float opacity);
    // The pixels where the source is taken, one mask row per window row.
    static NVStatus computeMergeMask(int method, double magnification, double tolerance, bool composite,
                                     const NVISceneBuffer& destination, const NVIPixel* destinationNoData,
                                     const NVISceneBuffer& source, const NVIPixel* sourceNoData, NVIRunMask& mask);
    // This buffer's pixels that carry data: alpha above the threshold, or
    // (without alpha) a value other than the colour.
    NVStatus computeColorMask(int method, double magnification, double tolerance, bool composite,
                              const NVIPixel* color, NVIRunMask& mask) const;
    // Per band, a value near the no-data value but distinct from it, within
    // [lower, upper].
    static void makeTolerances(int method, double tolerance, double magnification, const NVIPixel& lower,
                               const NVIPixel& upper, const NVIPixel& noData, NVIPixel& output);

    // Band-interleaved by pixel: samples of bands 0..n-1 per pixel, pixel
    // after pixel, row after row, each with its band's size.
    NVStatus importDataBIP(const void* block);
    NVStatus importDataBIP(const void* block, std::uint16_t n);
    NVStatus importDataBIP(NVIOStreamInf& stream);
    // Band-sequential: band after band, each the window's rows.
    NVStatus importDataBSQ(const void* const* bandBlocks);
    NVStatus importDataBSQ(const void* block);
    NVStatus importDataBSQ(NVIOStreamInf& stream);

    // Allocates the block with malloc when null (the caller frees it, also
    // on failure). Bands must share a sample size of 1, 2 or 4 bytes, else 50001.
    NVStatus exportDataBIP(void*& block) const;
    NVStatus exportDataBIP(void* block, std::uint16_t n) const;
    NVStatus exportDataBIP(NVIOStreamInf& stream) const;
    // Band b's sample (c, r) goes to block + b * bandStep + r * rowStep + c * pixelStep.
    NVStatus exportData(void* block, std::ptrdiff_t pixelStep, std::ptrdiff_t rowStep, std::ptrdiff_t bandStep) const;
    // Allocates the pointer array and the band blocks with malloc when null.
    NVStatus exportDataBSQ(void**& bandBlocks) const;
    NVStatus exportDataBSQ(void*& block) const;
    NVStatus exportDataBSQ(NVIOStreamInf& stream) const;

    // Reverses the bytes of every sample of the window.
    void byteSwap();
    // Grows an owned whole-array buffer; 1 for a view or a window, 8 when
    // out of memory. Contents are not rearranged: fill before reading.
    NVStatus resize(std::uint32_t cols, std::uint32_t rows);

private:
    struct OwnedBlock {
        void* memory;
        std::uint64_t samples;
    };

    NVStatus init(const NVIPixel& props, std::uint32_t totalCols, std::uint32_t totalRows, std::uint32_t colOffset,
                  std::uint32_t rowOffset, std::uint32_t cols, std::uint32_t rows, void* const* bandData, bool wrap);
    void release();
    std::uint32_t sampleSize(std::uint16_t band) const { return props_.getSample(band).getNumBytes(); }
    NVStatus importBIP(const unsigned char* block, std::uint16_t n);
    NVStatus exportBIP(unsigned char* block, std::uint16_t n) const;
    void exportBSQ(unsigned char* block) const;
    void copyRows(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand, const NVIRunMask* mask);

    std::uint16_t numBands_;
    NVIPixel props_;
    std::uint32_t cols_;
    std::uint32_t rows_;
    std::uint32_t totalCols_;
    void** bandData_;
    OwnedBlock* owned_;
    bool ownsMemory_;

    // Compositing and merge machinery; each is defined beside its only users.
    template <class T>
    void compositeAlpha(float opacity, NVISceneBuffer& destination, const NVIRunMask* mask, T min, T max) const;
    template <class T>
    struct AlphaRecord;
    template <class T>
    struct NoDataRecord;
    template <class T, int SourceKind, int DestinationKind, bool Tolerant>
    struct MergeComparator;
    template <class T>
    static AlphaRecord<T> makeAlphaRecord(const NVIPixel& props, T min, T max, double c);
    template <class T>
    static NoDataRecord<T> makeNoDataRecord(const NVIPixel& props, const NVIPixel& pixel);
    template <class T, class Comparator>
    static NVStatus buildRunMask(const NVISceneBuffer& destination, const NVISceneBuffer& source, std::uint32_t cols,
                                 std::uint32_t rows, const Comparator& comparator, NVIRunMask& mask);
    template <class T, class Comparator>
    static NVStatus buildRunMask(const NVISceneBuffer& buffer, std::uint32_t cols, std::uint32_t rows,
                                 const Comparator& comparator, NVIRunMask& mask);
};

// The smallest multiple of b that is at least a; a itself when b < 2.
std::uint32_t roundUpToMultiple(std::uint32_t a, std::uint32_t b);

} // namespace Norvane
