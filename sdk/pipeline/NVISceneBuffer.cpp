/*
 * Holds an image as separate bands and moves its samples to and from interleaved (BIP) and
 * band-sequential (BSQ) blocks and streams. Set-up goes through init, which either wraps caller
 * memory or allocates one block per band; release undoes both. After that, bandData_ points at the
 * first visible sample of each band, cols_ by rows_ is the visible window and totalCols_ is the
 * row stride in samples. Loops over the image therefore touch cols_ samples and then step
 * totalCols_, which leaves samples outside a window alone. Sample sizes may differ between bands,
 * so byte offsets are worked out per band.
 */
#include "pipeline/NVISceneBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIRunMask.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

using Byte = unsigned char;

// Sets count samples of size N from value; memcpy keeps unaligned caller
// memory safe and compiles to plain stores.
template <std::size_t N>
void setSamples(Byte* dst, std::size_t count, const void* value) {
    // One-byte samples reduce to a memset; wider ones need the loop because their bytes can
    // differ.
    if constexpr (N == 1) {
        std::memset(dst, *static_cast<const Byte*>(value), count);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(dst + i * N, value, N);
    }
}

// Turns the run-time sample size into a compile-time one, so each memcpy has a constant length. A
// size other than 1, 2, 4 or 8 writes nothing.
void setSamples(Byte* dst, std::size_t count, const void* value, std::uint32_t size) {
    switch (size) {
    case 1: setSamples<1>(dst, count, value); break;
    case 2: setSamples<2>(dst, count, value); break;
    case 4: setSamples<4>(dst, count, value); break;
    case 8: setSamples<8>(dst, count, value); break;
    default: break;
    }
}

// Copies count samples of size N between strided positions.
template <std::size_t N>
void gather(Byte* dst, std::ptrdiff_t dstStep, const Byte* src, std::ptrdiff_t srcStep, std::size_t count) {
    // Steps are in bytes and signed, and both pointers advance independently. Packing a one-byte
    // band into three-band pixels uses dstStep 3 and srcStep 1; unpacking swaps the two.
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(dst, src, N);
        dst += dstStep;
        src += srcStep;
    }
}

void gather(Byte* dst, std::ptrdiff_t dstStep, const Byte* src, std::ptrdiff_t srcStep, std::size_t count,
            std::uint32_t size) {
    switch (size) {
    case 1: gather<1>(dst, dstStep, src, srcStep, count); break;
    case 2: gather<2>(dst, dstStep, src, srcStep, count); break;
    case 4: gather<4>(dst, dstStep, src, srcStep, count); break;
    case 8: gather<8>(dst, dstStep, src, srcStep, count); break;
    // Unlike setSamples, an unlisted size is still copied, with a run-time length.
    default:
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(dst + i * dstStep, src + i * srcStep, size);
        break;
    }
}

// Reverses the bytes of each sample in place: with N = 2, the bytes 12 34 become 34 12.
template <std::size_t N>
void swapSamples(Byte* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, p += N)
        std::reverse(p, p + N);
}

// The product of the factors, or false when it does not fit in size_t.
bool checkedProduct(std::initializer_list<std::uint64_t> factors, std::size_t& result) {
    // The division tests for overflow before multiplying, since the product itself would wrap
    // unnoticed: 2^40 times 2^30 is refused because 2^40 exceeds max / 2^30. A zero factor skips
    // the test to avoid dividing by zero. On failure result keeps its old value.
    std::uint64_t product = 1;
    for (std::uint64_t f : factors) {
        if (f != 0 && product > std::numeric_limits<std::uint64_t>::max() / f)
            return false;
        product *= f;
    }
    // Matters where size_t is narrower than 64 bits; elsewhere it cannot be true.
    if (product > std::numeric_limits<std::size_t>::max())
        return false;
    result = static_cast<std::size_t>(product);
    return true;
}

// Stream counts are 32-bit, so large blocks move in pieces.
constexpr std::size_t kStreamPiece = std::size_t(1) << 30;

// Moves bytes through transfer(pointer, count) in pieces; a short transfer
// gives the stream's error (1 when it names none).
template <class B, class Transfer>
NVStatus transferFully(NVIOStreamInf& stream, B* block, std::size_t bytes, Transfer transfer) {
    // A request of 2.5 GiB moves as pieces of 1, 1 and 0.5 GiB. Zero bytes succeeds without
    // calling the stream.
    while (bytes > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min(bytes, kStreamPiece));
        // A partial transfer is not resumed: it ends the whole operation, and the pieces already
        // moved stay moved.
        if (transfer(block, piece) != piece) {
            const NVStatus error = stream.getLastError();
            return error != NV_SUCCESS ? error : NV_FAILURE;
        }
        block += piece;
        bytes -= piece;
    }
    return NV_SUCCESS;
}

NVStatus readFully(NVIOStreamInf& stream, Byte* block, std::size_t bytes) {
    return transferFully(stream, block, bytes, [&](Byte* p, std::uint32_t n) { return stream.read(p, n); });
}

NVStatus writeFully(NVIOStreamInf& stream, const Byte* block, std::size_t bytes) {
    return transferFully(stream, block, bytes, [&](const Byte* p, std::uint32_t n) { return stream.write(p, n); });
}

// These blocks come from malloc, so unique_ptr must release them with free rather than its default
// delete. The early returns in the stream methods rely on this for clean-up.
struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<Byte, FreeBlock>;

} // namespace

NVISceneBuffer::NVISceneBuffer()
    : numBands_(0), cols_(0), rows_(0), totalCols_(0), bandData_(nullptr), owned_(nullptr), ownsMemory_(false) {}

NVISceneBuffer::NVISceneBuffer(const NVIPixel& props, std::uint32_t cols, std::uint32_t rows, void* const* bandData,
                               std::uint32_t totalCols)
    : NVISceneBuffer() {
    // The default constructor has already run, which init needs: its first step is release, and
    // that reads owned_, bandData_ and numBands_.
    const NVStatus status = initialize(props, cols, rows, bandData, totalCols);
    if (status != NV_SUCCESS)
        throw NVUtilException(status);
}

NVISceneBuffer::NVISceneBuffer(const NVIPixel& props, std::uint32_t totalCols, std::uint32_t totalRows,
                               std::uint32_t colOffset, std::uint32_t rowOffset, std::uint32_t cols,
                               std::uint32_t rows, void* const* bandData)
    : NVISceneBuffer() {
    // With null bandData the full totalCols by totalRows image is allocated and the window is
    // placed inside it; otherwise the caller's arrays are wrapped.
    const NVStatus status =
        init(props, totalCols, totalRows, colOffset, rowOffset, cols, rows, bandData, bandData != nullptr);
    if (status != NV_SUCCESS)
        throw NVUtilException(status);
}

NVISceneBuffer::NVISceneBuffer(const NVISceneBuffer& other, std::uint32_t colOffset, std::uint32_t rowOffset,
                               std::uint32_t cols, std::uint32_t rows)
    : NVISceneBuffer() {
    // The other's band pointers are the viewed arrays and its row stride
    // their width.
    const NVStatus status = init(other.props_, other.totalCols_, 0, colOffset, rowOffset, cols, rows,
                                 other.bandData_, true);
    // The new buffer is a view that owns no samples. The other buffer's memory must outlive it,
    // and growing or setting up the other again can leave the view's pointers dangling.
    if (status != NV_SUCCESS)
        throw NVUtilException(status);
}

NVISceneBuffer::~NVISceneBuffer() { release(); }

NVStatus NVISceneBuffer::initialize(const NVIPixel& props, std::uint32_t cols, std::uint32_t rows,
                                    void* const* bandData, std::uint32_t totalCols) {
    // Zero stands for rows without padding, so the stride equals the visible width.
    if (totalCols == 0)
        totalCols = cols;
    return init(props, totalCols, rows, 0, 0, cols, rows, bandData, bandData != nullptr);
}

// Common set-up for owned and wrapped memory. totalRows is used just for allocation, so a wrapping
// caller may pass 0. A failure returns a status with the buffer released to its empty state.
NVStatus NVISceneBuffer::init(const NVIPixel& props, std::uint32_t totalCols, std::uint32_t totalRows,
                              std::uint32_t colOffset, std::uint32_t rowOffset, std::uint32_t cols,
                              std::uint32_t rows, void* const* bandData, bool wrap) {
    // Set-up replaces earlier contents rather than leaking them.
    release();
    // Copying the pixel description can throw; callers of initialize expect a status, so the
    // exception is turned into one here.
    try {
        props_ = props;
    } catch (const NVUtilException& e) {
        release();
        return e.status;
    }
    // Must be set before owned_ is filled, because release uses numBands_ to know how many blocks
    // to free.
    numBands_ = props_.getNumBands();
    cols_ = cols;
    rows_ = rows;
    totalCols_ = totalCols;

    // At least one entry is allocated, so a description without bands still gets a valid array.
    // The trailing parentheses set the pointers to null.
    bandData_ = new (std::nothrow) void*[numBands_ ? numBands_ : 1]();
    if (!bandData_) {
        release();
        return NV_OUT_OF_MEMORY;
    }

    if (wrap) {
        // The offset counts samples and is scaled per band. Column 2, row 3 with a stride of 10 is
        // sample 32, which is byte 64 in a two-byte band. The 64-bit product keeps large images
        // from wrapping.
        const std::uint64_t offset = colOffset + std::uint64_t(rowOffset) * totalCols;
        for (std::uint16_t b = 0; b < numBands_; ++b)
            bandData_[b] = static_cast<Byte*>(bandData[b]) + offset * sampleSize(b);
        ownsMemory_ = false;
        return NV_SUCCESS;
    }

    // The entries start zeroed, so when a later band cannot be allocated, release frees the blocks
    // made so far and passes null to free for the rest.
    owned_ = new (std::nothrow) OwnedBlock[numBands_ ? numBands_ : 1]();
    if (!owned_) {
        release();
        return NV_OUT_OF_MEMORY;
    }
    // One sample more than the array needs, as readers may touch it.
    const std::uint64_t samples = std::uint64_t(totalCols) * totalRows + 1;
    const std::uint64_t offset = colOffset + std::uint64_t(rowOffset) * totalCols;
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        std::size_t bytes = 0;
        void* block = nullptr;
        // An overflowing size leaves block null and so shares the out-of-memory path below. calloc
        // makes a new image start as zero bytes.
        if (checkedProduct({samples, sampleSize(b)}, bytes))
            block = std::calloc(bytes ? bytes : 1, 1);
        if (!block) {
            release();
            return NV_OUT_OF_MEMORY;
        }
        // Keeps the block's start for freeing, since bandData_ may point further in, and its
        // capacity in samples for resize. A 4 by 3 image records 13.
        owned_[b] = OwnedBlock{block, samples};
        bandData_[b] = static_cast<Byte*>(block) + offset * sampleSize(b);
    }
    ownsMemory_ = true;
    return NV_SUCCESS;
}

// Brings the buffer back to the default-constructed state. Wrapped samples are left alone as
// owned_ is null then; the bandData_ array itself is freed in both cases. numBands_ is cleared
// after the loop that depends on it.
void NVISceneBuffer::release() {
    props_ = NVIPixel();
    if (owned_) {
        for (std::uint16_t b = 0; b < numBands_; ++b)
            std::free(owned_[b].memory);
        delete[] owned_;
        owned_ = nullptr;
    }
    ownsMemory_ = false;
    delete[] bandData_;
    bandData_ = nullptr;
    numBands_ = 0;
    cols_ = rows_ = totalCols_ = 0;
}

// Column and row are relative to the visible window, as bandData_ already includes its offset.
// Nothing is range-checked, so the caller must pass a valid band and position.
void* NVISceneBuffer::getSampleAddr(std::uint32_t col, std::uint32_t row, std::uint16_t band) const {
    return static_cast<Byte*>(bandData_[band]) + (col + std::uint64_t(row) * totalCols_) * sampleSize(band);
}

// Searches in band order, so the lowest band wins if two carry the same index; -1 means that none
// does.
std::int32_t NVISceneBuffer::getBandOfSampleIndex(std::uint16_t index) const {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (props_.getSample(b).getIndex() == index)
            return b;
    return -1;
}

NVStatus NVISceneBuffer::fill(const NVIPixel& pixel) {
    // The sample map is checked before the first write, so a mismatch leaves the image as it was.
    const NVStatus status = props_.checkSampleMap(pixel);
    if (status != NV_SUCCESS)
        return status;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        fillBand(pixel, b);
    return NV_SUCCESS;
}

// Writes one pixel value over the window of one band. The sample is chosen through the band's
// sample index, not the band number, so the pixel may hold its samples in another order. Its bytes
// are copied as they are, without conversion between data types.
NVStatus NVISceneBuffer::fillBand(const NVIPixel& pixel, std::uint16_t band) {
    if (band >= numBands_ || getSampleIndexOfBand(band) >= pixel.getNumBands())
        return NVI_NUM_BANDS_IMPEDANCE;
    const void* value = pixel.getSample(getSampleIndexOfBand(band)).getValueAddr();
    const std::uint32_t size = sampleSize(band);
    Byte* row = static_cast<Byte*>(bandData_[band]);
    // The stride is widened to size_t before multiplying, so a very wide row does not wrap in 32
    // bits.
    for (std::uint32_t r = 0; r < rows_; ++r, row += std::size_t(totalCols_) * size)
        setSamples(row, cols_, value, size);
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::fillMasked(const NVIRunMask& mask, const NVIPixel& pixel) {
    const NVStatus status = props_.checkSampleMap(pixel);
    if (status != NV_SUCCESS)
        return status;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        fillBandMasked(mask, pixel, b);
    return NV_SUCCESS;
}

// Like fillBand, but writes just the mask's runs. Mask row 0 lies on the first visible row, and
// runs are clipped to cols_.
NVStatus NVISceneBuffer::fillBandMasked(const NVIRunMask& mask, const NVIPixel& pixel, std::uint16_t band) {
    if (band >= numBands_ || getSampleIndexOfBand(band) >= pixel.getNumBands())
        return NVI_NUM_BANDS_IMPEDANCE;
    const void* value = pixel.getSample(getSampleIndexOfBand(band)).getValueAddr();
    const std::uint32_t size = sampleSize(band);
    // A mask with fewer rows leaves the remaining image rows unchanged; one with more has its
    // extra rows ignored.
    const std::uint32_t rows = std::min(rows_, mask.getNumRows());
    Byte* row = static_cast<Byte*>(bandData_[band]);
    for (std::uint32_t r = 0; r < rows; ++r, row += std::size_t(totalCols_) * size)
        forEachClippedRun(mask.getRow(r), cols_,
                   [&](std::size_t start, std::size_t end) { setSamples(row + start * size, end - start, value, size); });
    return NV_SUCCESS;
}

void NVISceneBuffer::zeroData() {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        zeroBand(b);
}

void NVISceneBuffer::zeroBand(std::uint16_t band) {
    // An unknown band is ignored silently, as there is no status to return.
    if (band >= numBands_)
        return;
    const std::size_t size = sampleSize(band);
    Byte* row = static_cast<Byte*>(bandData_[band]);
    for (std::uint32_t r = 0; r < rows_; ++r, row += totalCols_ * size)
        std::memset(row, 0, cols_ * size);
}

// Copies the overlap of the two windows, aligned at their upper-left samples: 100 by 50 onto 80 by
// 60 copies 80 by 50. Callers must first check both band numbers and that the sample sizes agree,
// because the destination's size is used for both sides.
void NVISceneBuffer::copyRows(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand,
                              const NVIRunMask* mask) {
    const std::size_t size = sampleSize(band);
    std::uint32_t rows = std::min(rows_, source.rows_);
    const std::uint32_t cols = std::min(cols_, source.cols_);
    if (mask)
        rows = std::min(rows, mask->getNumRows());
    Byte* dst = static_cast<Byte*>(bandData_[band]);
    const Byte* src = static_cast<const Byte*>(source.bandData_[sourceBand]);
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (mask) {
            forEachClippedRun(mask->getRow(r), cols, [&](std::size_t start, std::size_t end) {
                // The source may be a view of the same memory, so memmove is used: it allows the
                // two ranges of a row to overlap.
                std::memmove(dst + start * size, src + start * size, (end - start) * size);
            });
        } else if (cols > 0) {
            std::memmove(dst, src, cols * size);
        }
        // Each side advances by its own stride, since the two buffers may have different padding.
        dst += std::size_t(totalCols_) * size;
        src += std::size_t(source.totalCols_) * size;
    }
}

NVStatus NVISceneBuffer::copyBand(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand) {
    // A null mask makes copyRows take whole rows.
    return copyBandMasked(band, source, sourceBand, nullptr);
}

NVStatus NVISceneBuffer::copyBandMasked(std::uint16_t band, const NVISceneBuffer& source, std::uint16_t sourceBand,
                                        const NVIRunMask* mask) {
    if (band >= numBands_ || sourceBand >= source.numBands_)
        return NVI_NUM_BANDS_IMPEDANCE;
    // Rows of another sample size would be read past their end.
    if (sampleSize(band) != source.sampleSize(sourceBand))
        return NVI_DATA_TYPE_IMPEDANCE;
    copyRows(band, source, sourceBand, mask);
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::importData(const NVISceneBuffer& source) {
    NVStatus status = props_.checkCompatibleIgnoringAlpha(source.props_);
    if (status != NV_SUCCESS)
        return status;
    // The descriptions may differ in band count, so just the bands both sides have are copied;
    // further bands here keep their samples.
    const std::uint16_t bands = std::min(numBands_, source.numBands_);
    // Check every band first so that nothing is copied when one cannot be.
    for (std::uint16_t b = 0; b < bands; ++b)
        if (sampleSize(b) != source.sampleSize(b))
            return NVI_DATA_TYPE_IMPEDANCE;
    for (std::uint16_t b = 0; b < bands; ++b)
        copyRows(b, source, b, nullptr);
    return NV_SUCCESS;
}

// Splits interleaved pixels into the first n bands. The block must hold exactly those n samples
// per pixel without row padding; bands from n on keep their contents.
NVStatus NVISceneBuffer::importBIP(const Byte* block, std::uint16_t n) {
    if (n > numBands_)
        return NV_BAD_PARAMETER;
    // Sample sizes may be mixed: bands of 1, 2 and 4 bytes give 7-byte pixels with samples at
    // offsets 0, 1 and 3.
    std::size_t pixelBytes = 0;
    for (std::uint16_t b = 0; b < n; ++b)
        pixelBytes += sampleSize(b);
    const std::size_t rowBytes = std::size_t(cols_) * pixelBytes;
    std::size_t offset = 0;
    for (std::uint16_t b = 0; b < n; ++b) {
        const std::uint32_t size = sampleSize(b);
        Byte* dst = static_cast<Byte*>(bandData_[b]);
        const Byte* src = block + offset;
        for (std::uint32_t r = 0; r < rows_; ++r) {
            // Source samples lie a whole pixel apart, while the band's own samples are adjacent.
            gather(dst, size, src, static_cast<std::ptrdiff_t>(pixelBytes), cols_, size);
            dst += std::size_t(totalCols_) * size;
            src += rowBytes;
        }
        offset += size;
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::importDataBIP(const void* block) {
    return importBIP(static_cast<const Byte*>(block), numBands_);
}

NVStatus NVISceneBuffer::importDataBIP(const void* block, std::uint16_t n) {
    return importBIP(static_cast<const Byte*>(block), n);
}

// Reads the whole image into a temporary block before unpacking it, so a failed or short read
// leaves the bands unchanged.
NVStatus NVISceneBuffer::importDataBIP(NVIOStreamInf& stream) {
    std::size_t bytes = 0;
    if (!checkedProduct({cols_, rows_, props_.getNumBytes()}, bytes))
        return NV_OUT_OF_MEMORY;
    Block block(static_cast<Byte*>(std::malloc(bytes ? bytes : 1)));
    if (!block)
        return NV_OUT_OF_MEMORY;
    const NVStatus status = readFully(stream, block.get(), bytes);
    if (status != NV_SUCCESS)
        return status;
    return importBIP(block.get(), numBands_);
}

// The same two steps as the interleaved stream import: the read has to complete before any band is
// overwritten.
NVStatus NVISceneBuffer::importDataBSQ(NVIOStreamInf& stream) {
    std::size_t bytes = 0;
    if (!checkedProduct({cols_, rows_, props_.getNumBytes()}, bytes))
        return NV_OUT_OF_MEMORY;
    Block block(static_cast<Byte*>(std::malloc(bytes ? bytes : 1)));
    if (!block)
        return NV_OUT_OF_MEMORY;
    const NVStatus status = readFully(stream, block.get(), bytes);
    if (status != NV_SUCCESS)
        return status;
    return importDataBSQ(static_cast<const void*>(block.get()));
}

// Takes one block per band, each with cols_ by rows_ samples and no row padding. The array needs
// an entry for each band.
NVStatus NVISceneBuffer::importDataBSQ(const void* const* bandBlocks) {
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::size_t rowBytes = std::size_t(cols_) * sampleSize(b);
        Byte* dst = static_cast<Byte*>(bandData_[b]);
        const Byte* src = static_cast<const Byte*>(bandBlocks[b]);
        for (std::uint32_t r = 0; r < rows_; ++r) {
            if (rowBytes)
                std::memcpy(dst, src, rowBytes);
            dst += std::size_t(totalCols_) * sampleSize(b);
            src += rowBytes;
        }
    }
    return NV_SUCCESS;
}

// The bands follow each other in one block, so src is set once and carries on from the end of one
// band to the start of the next.
NVStatus NVISceneBuffer::importDataBSQ(const void* block) {
    const Byte* src = static_cast<const Byte*>(block);
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::size_t rowBytes = std::size_t(cols_) * sampleSize(b);
        Byte* dst = static_cast<Byte*>(bandData_[b]);
        for (std::uint32_t r = 0; r < rows_; ++r) {
            if (rowBytes)
                std::memcpy(dst, src, rowBytes);
            dst += std::size_t(totalCols_) * sampleSize(b);
            src += rowBytes;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::exportBIP(Byte* block, std::uint16_t n) const {
    if (n > numBands_)
        return NV_BAD_PARAMETER;
    if (n == 0)
        return NV_SUCCESS;
    // Band 0 decides the size for the whole block, and 8-byte samples are refused. The stream
    // export and exportData have neither limit.
    const std::uint32_t size = sampleSize(0);
    if (size != 1 && size != 2 && size != 4)
        return NVI_UNSUPPORTED_DATA_TYPE;
    // Every band is written with band 0's size; a band of another size
    // would be read past its rows.
    for (std::uint16_t b = 1; b < n; ++b)
        if (sampleSize(b) != size)
            return NVI_UNSUPPORTED_DATA_TYPE;
    const std::ptrdiff_t pixelBytes = std::ptrdiff_t(n) * size;
    const std::size_t rowBytes = std::size_t(cols_) * pixelBytes;
    for (std::uint16_t b = 0; b < n; ++b) {
        const Byte* src = static_cast<const Byte*>(bandData_[b]);
        // Band b starts b samples into the first pixel: with three two-byte bands, band 2 starts
        // at byte 4 of each 6-byte pixel.
        Byte* dst = block + std::size_t(b) * size;
        for (std::uint32_t r = 0; r < rows_; ++r) {
            gather(dst, pixelBytes, src, size, cols_, size);
            src += std::size_t(totalCols_) * size;
            dst += rowBytes;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::exportDataBIP(void*& block) const {
    // Without bands there is no sample size to ask for, and block is left as it was passed.
    if (numBands_ == 0)
        return NV_SUCCESS;
    const std::uint32_t size = sampleSize(0);
    if (size != 1 && size != 2 && size != 4)
        return NVI_UNSUPPORTED_DATA_TYPE;
    // A null block is allocated here with malloc and belongs to the caller, who must release it
    // with free. A block passed in must already have room for the whole image.
    if (!block) {
        std::size_t bytes = 0;
        if (!checkedProduct({rows_, cols_, numBands_, size}, bytes))
            return NV_OUT_OF_MEMORY;
        block = std::malloc(bytes ? bytes : 1);
        if (!block)
            return NV_OUT_OF_MEMORY;
    }
    return exportBIP(static_cast<Byte*>(block), numBands_);
}

// The caller supplies the memory here: cols_ times rows_ pixels of n samples each.
NVStatus NVISceneBuffer::exportDataBIP(void* block, std::uint16_t n) const {
    return exportBIP(static_cast<Byte*>(block), n);
}

NVStatus NVISceneBuffer::exportDataBIP(NVIOStreamInf& stream) const {
    // Each band keeps its own sample size; the row block holds them all.
    std::size_t rowBytes = 0;
    if (!checkedProduct({cols_, props_.getNumBytes()}, rowBytes))
        return NV_OUT_OF_MEMORY;
    Block row(static_cast<Byte*>(std::malloc(rowBytes ? rowBytes : 1)));
    if (!row)
        return NV_OUT_OF_MEMORY;
    const auto pixelBytes = static_cast<std::ptrdiff_t>(props_.getNumBytes());
    // One row is interleaved and written at a time, which keeps the temporary memory to a single
    // row. When a write fails, the earlier rows are already in the stream.
    for (std::uint32_t r = 0; r < rows_; ++r) {
        std::size_t offset = 0;
        for (std::uint16_t b = 0; b < numBands_; ++b) {
            const std::uint32_t size = sampleSize(b);
            const Byte* src = static_cast<const Byte*>(bandData_[b]) + std::size_t(r) * totalCols_ * size;
            gather(row.get() + offset, pixelBytes, src, size, cols_, size);
            offset += size;
        }
        const NVStatus status = writeFully(stream, row.get(), rowBytes);
        if (status != NV_SUCCESS)
            return status;
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::exportDataBSQ(NVIOStreamInf& stream) const {
    std::size_t bytes = 0;
    if (!checkedProduct({cols_, rows_, props_.getNumBytes()}, bytes))
        return NV_OUT_OF_MEMORY;
    Block block(static_cast<Byte*>(std::malloc(bytes ? bytes : 1)));
    if (!block)
        return NV_OUT_OF_MEMORY;
    // The padding between rows is removed first, so the stream receives one contiguous block.
    exportBSQ(block.get());
    return writeFully(stream, block.get(), bytes);
}

// Writes to a layout given by three byte steps. For three one-byte bands, steps of 3, 3 * cols and
// 1 give interleaved pixels; 1, cols and cols * rows give separate planes. Steps may be negative,
// for example a negative rowStep with block at the last row to turn the image upside down.
NVStatus NVISceneBuffer::exportData(void* block, std::ptrdiff_t pixelStep, std::ptrdiff_t rowStep,
                                    std::ptrdiff_t bandStep) const {
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::uint32_t size = sampleSize(b);
        const Byte* src = static_cast<const Byte*>(bandData_[b]);
        Byte* dst = static_cast<Byte*>(block) + b * bandStep;
        for (std::uint32_t r = 0; r < rows_; ++r) {
            gather(dst, pixelStep, src, size, cols_, size);
            src += std::size_t(totalCols_) * size;
            dst += rowStep;
        }
    }
    return NV_SUCCESS;
}

// Packs the bands one after another without row padding. block moves on by the visible row size
// and src by the full stride, so the target needs the sum of the bands' packed sizes.
void NVISceneBuffer::exportBSQ(Byte* block) const {
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::size_t rowBytes = std::size_t(cols_) * sampleSize(b);
        const Byte* src = static_cast<const Byte*>(bandData_[b]);
        for (std::uint32_t r = 0; r < rows_; ++r) {
            if (rowBytes)
                std::memcpy(block, src, rowBytes);
            block += rowBytes;
            src += std::size_t(totalCols_) * sampleSize(b);
        }
    }
}

NVStatus NVISceneBuffer::exportDataBSQ(void**& bandBlocks) const {
    // With a null bandBlocks, the pointer array and the band blocks are allocated and pass to the
    // caller, to be released with free one by one. Otherwise the caller's array must already hold
    // a large enough block per band.
    if (!bandBlocks) {
        void** blocks = static_cast<void**>(std::calloc(numBands_ ? numBands_ : 1, sizeof(void*)));
        if (!blocks)
            return NV_OUT_OF_MEMORY;
        for (std::uint16_t b = 0; b < numBands_; ++b) {
            std::size_t bytes = 0;
            if (checkedProduct({cols_, rows_, sampleSize(b)}, bytes))
                blocks[b] = std::malloc(bytes ? bytes : 1);
            // calloc left the entry null, so an overflowing size and a failed malloc both end
            // here. The blocks made so far are freed and bandBlocks stays null.
            if (!blocks[b]) {
                for (std::uint16_t k = 0; k < b; ++k)
                    std::free(blocks[k]);
                std::free(blocks);
                return NV_OUT_OF_MEMORY;
            }
        }
        bandBlocks = blocks;
    }
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::size_t rowBytes = std::size_t(cols_) * sampleSize(b);
        const Byte* src = static_cast<const Byte*>(bandData_[b]);
        Byte* dst = static_cast<Byte*>(bandBlocks[b]);
        for (std::uint32_t r = 0; r < rows_; ++r) {
            if (rowBytes)
                std::memcpy(dst, src, rowBytes);
            dst += rowBytes;
            src += std::size_t(totalCols_) * sampleSize(b);
        }
    }
    return NV_SUCCESS;
}

NVStatus NVISceneBuffer::exportDataBSQ(void*& block) const {
    // As in the interleaved export, a block allocated here becomes the caller's to free.
    if (!block) {
        std::size_t bytes = 0;
        if (!checkedProduct({cols_, rows_, props_.getNumBytes()}, bytes))
            return NV_OUT_OF_MEMORY;
        block = std::malloc(bytes ? bytes : 1);
        if (!block)
            return NV_OUT_OF_MEMORY;
    }
    exportBSQ(static_cast<Byte*>(block));
    return NV_SUCCESS;
}

// Swaps the visible samples in place, so a second call restores them. One-byte samples have no
// byte order and are skipped.
void NVISceneBuffer::byteSwap() {
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        const std::uint32_t size = sampleSize(b);
        Byte* row = static_cast<Byte*>(bandData_[b]);
        for (std::uint32_t r = 0; r < rows_; ++r, row += std::size_t(totalCols_) * size) {
            switch (size) {
            case 2: swapSamples<2>(row, cols_); break;
            case 4: swapSamples<4>(row, cols_); break;
            case 8: swapSamples<8>(row, cols_); break;
            default: break;
            }
        }
    }
}

NVStatus NVISceneBuffer::resize(std::uint32_t cols, std::uint32_t rows) {
    // Growing needs owned blocks and rows without padding; a wrapped buffer or a narrower window
    // is refused.
    if (!ownsMemory_ || cols_ != totalCols_)
        return NV_FAILURE;
    // realloc accepts just the start of a block, so a band pointer offset into its block also
    // rules out growing.
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (bandData_[b] != owned_[b].memory)
            return NV_FAILURE;
    // A request that fits in both directions succeeds but changes nothing: the present dimensions
    // stay.
    if (cols_ >= cols && rows_ >= rows)
        return NV_SUCCESS;
    const std::uint64_t samples = std::uint64_t(cols) * rows;
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        // A block is never shrunk, so a failure part-way leaves every block
        // at least as large as the unchanged dimensions need.
        if (owned_[b].samples >= samples)
            continue;
        std::size_t bytes = 0;
        if (!checkedProduct({samples, sampleSize(b)}, bytes))
            return NV_OUT_OF_MEMORY;
        void* grown = std::realloc(owned_[b].memory, bytes);
        // When realloc fails the old block remains valid and owned_ still refers to it, so release
        // can free it later.
        if (!grown)
            return NV_OUT_OF_MEMORY;
        // realloc leaves the added bytes undefined, so they are cleared. Going from 4 by 3 to 4 by
        // 4 raises 13 samples to 16 and clears the last three.
        const std::size_t oldBytes = std::size_t(owned_[b].samples) * sampleSize(b);
        std::memset(static_cast<Byte*>(grown) + oldBytes, 0, bytes - oldBytes);
        owned_[b] = OwnedBlock{grown, samples};
        // The block may have moved, so both records are updated before the next band is tried.
        bandData_[b] = grown;
    }
    // The dimensions change after all bands have room; until then the old ones still describe the
    // memory.
    totalCols_ = cols_ = cols;
    rows_ = rows;
    return NV_SUCCESS;
}

// For a = 10 and b = 4, 13 % 4 is 1 and the result is 14 - 1 - 1 = 12; a multiple such as 12 stays
// 12, and 0 stays 0. A b of 0 or 1 returns a, which also avoids a remainder by zero.
std::uint32_t roundUpToMultiple(std::uint32_t a, std::uint32_t b) {
    if (b < 2)
        return a;
    return a + b - ((a + b - 1) % b) - 1;
}

} // namespace Norvane
