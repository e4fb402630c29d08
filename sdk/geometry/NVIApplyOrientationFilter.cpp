/*
 * Turns the pixels of a preceding stage upright for the orientation codes 2 to 8. Each code is
 * reduced to three flags, a transposition followed by mirroring of columns and rows, and scenes,
 * sizes, metadata and samples are converted from those flags. A strip is decoded by mapping its
 * scene back to the source, reading there and rearranging the samples. When strips would make the
 * source jump backwards or read again, larger chunks are read forwards, rearranged into staging
 * memory, and strips are copied from there. decodeBegin decides this, and decodeEnd frees the
 * memory.
 */
#include "geometry/NVIApplyOrientationFilter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/ExifAccessors.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "foundation/TIFFDirectory.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;

// Bytes per sample of the eight data types; 0 for any other code.
std::size_t sampleWidth(NVIDataType type) {
    switch (type) {
    case NVI_UINT8:
    case NVI_SINT8:
        return 1;
    case NVI_UINT16:
    case NVI_SINT16:
        return 2;
    case NVI_UINT32:
    case NVI_SINT32:
    case NVI_FLOAT32:
        return 4;
    case NVI_FLOAT64:
        return 8;
    default:
        return 0;
    }
}

// Where a transposed copy reads and writes: the first sample of the first
// row and the step between rows, in bytes. A flip starts at the last row and
// steps backwards.
struct Plane {
    unsigned char* origin;
    std::ptrdiff_t stride;
};

// The step uses the total column count, since a buffer may be a window into a wider one, as the
// views in stage are. With 4 rows of 100 bytes a reversed plane starts at byte 300 and steps by
// -100. The test for rows keeps rows - 1 from wrapping at zero.
Plane planeOf(const NVISceneBuffer& buffer, std::uint16_t band, std::uint32_t rows, bool reversed,
              std::size_t wordSize) {
    const std::ptrdiff_t stride = std::ptrdiff_t(buffer.getTotalNumCols()) * std::ptrdiff_t(wordSize);
    auto* origin = static_cast<unsigned char*>(buffer.getSampleAddr(0, 0, band));
    if (reversed && rows > 0)
        return {origin + std::ptrdiff_t(rows - 1) * stride, -stride};
    return {origin, stride};
}

// Output row i, column j takes temporary row j, column i, with the output's
// columns (flipColumns) and rows (flipRows) mirrored on the way: a mirrored
// output column j reads temporary row cols - 1 - j, a mirrored output row i
// is written to row rows - 1 - i. Floats and doubles move as words of their
// width, so no value is touched. The copy runs in square blocks so that both
// sides stay in the cache while a block moves.
template <class Word>
void copyTransposed(NVISceneBuffer& out, const NVISceneBuffer& temp, std::uint16_t band, std::uint32_t cols,
                    std::uint32_t rows, bool flipColumns, bool flipRows) {
    constexpr std::uint32_t kBlock = 64;
    // The temporary has the sizes exchanged, so its row count is cols, and mirroring output
    // columns means walking its rows backwards.
    const Plane target = planeOf(out, band, rows, flipRows, sizeof(Word));
    const Plane source = planeOf(temp, band, cols, flipColumns, sizeof(Word));
    for (std::uint32_t i0 = 0; i0 < rows; i0 += kBlock) {
        const std::uint32_t i1 = std::min(rows, i0 + kBlock);
        for (std::uint32_t j0 = 0; j0 < cols; j0 += kBlock) {
            const std::uint32_t j1 = std::min(cols, j0 + kBlock);
            for (std::uint32_t i = i0; i < i1; ++i) {
                unsigned char* row = target.origin + std::ptrdiff_t(i) * target.stride;
                const unsigned char* column = source.origin + std::ptrdiff_t(i) * std::ptrdiff_t(sizeof(Word));
                for (std::uint32_t j = j0; j < j1; ++j)
                    std::memcpy(row + std::size_t(j) * sizeof(Word), column + std::ptrdiff_t(j) * source.stride,
                                sizeof(Word));
            }
        }
    }
}

#if defined(__SSE2__)
// Transposes a 16 x 16 block of bytes in four rounds of interleaving: rows
// paired by bit 0, 1, 2 and 3 of their index interleave bytes, 16-bit,
// 32-bit and 64-bit units. Register c then holds column reverse4(c).
inline void transposeBytes16(const unsigned char* source, std::ptrdiff_t sourceStride, unsigned char* target,
                             std::ptrdiff_t targetStride) {
    __m128i a[16];
    __m128i b[16];
    // The sixteen rows are loaded before anything is stored. Loads and stores are the unaligned
    // kind, as a block can start at any sample, and the strides may be negative.
    for (int k = 0; k < 16; ++k)
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k * sourceStride));
    for (int k = 0; k < 16; k += 2) {
        b[k] = _mm_unpacklo_epi8(a[k], a[k + 1]);
        b[k + 1] = _mm_unpackhi_epi8(a[k], a[k + 1]);
    }
    // These are the indices with bit 1 clear, each paired with the row 2 further on; the next
    // round does the same with bit 2 and a distance of 4.
    for (int k : {0, 1, 4, 5, 8, 9, 12, 13}) {
        a[k] = _mm_unpacklo_epi16(b[k], b[k + 2]);
        a[k + 2] = _mm_unpackhi_epi16(b[k], b[k + 2]);
    }
    for (int k : {0, 1, 2, 3, 8, 9, 10, 11}) {
        b[k] = _mm_unpacklo_epi32(a[k], a[k + 4]);
        b[k + 4] = _mm_unpackhi_epi32(a[k], a[k + 4]);
    }
    for (int k = 0; k < 8; ++k) {
        a[k] = _mm_unpacklo_epi64(b[k], b[k + 8]);
        a[k + 8] = _mm_unpackhi_epi64(b[k], b[k + 8]);
    }
    // Undoes the order the interleaving leaves: column 1 (0001) sits in register 8 (1000), column
    // 3 (0011) in register 12 (1100).
    static constexpr int kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int c = 0; c < 16; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + c * targetStride), a[kReversed[c]]);
}

// Bytes, the common case (8-bit images), move 16 x 16 at a time.
template <>
void copyTransposed<std::uint8_t>(NVISceneBuffer& out, const NVISceneBuffer& temp, std::uint16_t band,
                                  std::uint32_t cols, std::uint32_t rows, bool flipColumns, bool flipRows) {
    const Plane target = planeOf(out, band, rows, flipRows, 1);
    const Plane source = planeOf(temp, band, cols, flipColumns, 1);
    for (std::uint32_t i0 = 0; i0 < rows; i0 += 16) {
        for (std::uint32_t j0 = 0; j0 < cols; j0 += 16) {
            unsigned char* block = target.origin + std::ptrdiff_t(i0) * target.stride + j0;
            const unsigned char* from = source.origin + std::ptrdiff_t(j0) * source.stride + i0;
            // Whole blocks take the vector path. With 100 columns the first 96 do, and the last 4
            // are copied byte by byte, so nothing is read or written past the edge.
            if (i0 + 16 <= rows && j0 + 16 <= cols) {
                transposeBytes16(from, source.stride, block, target.stride);
                continue;
            }
            for (std::uint32_t i = 0; i < std::min(16u, rows - i0); ++i)
                for (std::uint32_t j = 0; j < std::min(16u, cols - j0); ++j)
                    block[std::ptrdiff_t(i) * target.stride + j] = from[std::ptrdiff_t(j) * source.stride + i];
        }
    }
}
#endif

// Mirrors the first cols samples of each row in place and leaves the rest of a wider row alone.
// Samples move as unsigned words, so floating-point bit patterns are kept.
template <class Word>
void reverseRows(NVISceneBuffer& buffer, std::uint16_t band, std::uint32_t cols, std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        Word* row = static_cast<Word*>(buffer.getSampleAddr(0, r, band));
        std::reverse(row, row + cols);
    }
}

} // namespace

NVIApplyOrientationFilter* NVIApplyOrientationFilter::create() {
    return new (std::nothrow) NVIApplyOrientationFilter();
}

// Turns the code into flags that apply to the output after transposing: code 6 transposes and then
// mirrors the columns, a quarter turn clockwise. The source is attached before the code is
// checked, so after a failure the filter must still be released. Flags are set here and none is
// cleared, so a second call would add to the first.
NVStatus NVIApplyOrientationFilter::initialize(NVIImageStage* source, std::int32_t orientation) {
    NVStatus status = init(source);
    if (status != NV_SUCCESS)
        return status;
    switch (orientation) {
    case 1:
        return NV_FAILURE;
    case 2:
        flipColumns_ = true;
        break;
    case 3:
        flipColumns_ = flipRows_ = true;
        break;
    case 4:
        flipRows_ = true;
        break;
    case 5:
        transpose_ = true;
        break;
    case 6:
        flipColumns_ = transpose_ = true;
        break;
    case 7:
        flipColumns_ = flipRows_ = transpose_ = true;
        break;
    case 8:
        flipRows_ = transpose_ = true;
        break;
    default:
        return NV_BAD_PARAMETER;
    }
    const std::uint32_t width = source->getWidth();
    const std::uint32_t height = source->getHeight();
    if (transpose_) {
        setDimensions(height, width);
        // Transposing needs a whole source band per strip: one strip.
        stripHeight_ = width;
    } else {
        setDimensions(width, height);
        stripHeight_ = source->getStripHeight();
    }
    return NV_SUCCESS;
}

// Finds the source rectangle behind an output scene: mirror within the output first, then exchange
// the axes. In an output 100 wide, columns 10 to 29 mirrored start at 100 - 20 - 10 = 70.
// Positions are 64-bit so that the subtraction cannot overflow and may go below zero for a scene
// outside the image.
NVStatus NVIApplyOrientationFilter::mapScene(const NVIScene& scene, NVIScene& sourceScene) const {
    const double m = scene.getMagnification();
    std::int64_t a = scene.getUpperLeftCol();
    std::int64_t b = scene.getUpperLeftRow();
    const std::int64_t c = scene.getNumCols();
    const std::int64_t d = scene.getNumRows();
    if (flipColumns_ || flipRows_) {
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        // This is the override below, which gives the size in output orientation, the one a and b
        // are measured in.
        const NVStatus status = getDimsAtMag(m, w, h);
        if (status != NV_SUCCESS)
            return status;
        if (flipColumns_)
            a = std::int64_t(w) - c - a;
        if (flipRows_)
            b = std::int64_t(h) - d - b;
    }
    if (transpose_)
        sourceScene = NVIScene(double(b), double(a), double(d), double(c), m);
    else
        sourceScene = NVIScene(double(a), double(b), double(c), double(d), m);
    return NV_SUCCESS;
}

// The base class answers in source orientation; the exchange makes it the size of the output.
// mapScene and unmapScene rely on that.
NVStatus NVIApplyOrientationFilter::getDimsAtMag(double magnification, std::uint32_t& width,
                                                 std::uint32_t& height) const {
    const NVStatus status = NVIImageFilter::getDimsAtMag(magnification, width, height);
    if (status == NV_SUCCESS && transpose_)
        std::swap(width, height);
    return status;
}

// Adds its own flag to what the source reports for the mapped scene. Without a source, or when
// mapping fails, its own flag is what remains.
NVIModificationFlags NVIApplyOrientationFilter::getModifications(const NVIScene& scene) const {
    NVIModificationFlags flags = 0;
    NVIScene mapped;
    const NVIImageStage* source = getPreviousStage();
    if (source && mapScene(scene, mapped) == NV_SUCCESS)
        flags = source->getModifications(mapped);
    if (flipColumns_ || flipRows_ || transpose_)
        flags |= NVI_MOD_REPROJECTED;
    return flags;
}

// Undoes this filter's own turn first; the base class then goes on from a scene in the source's
// orientation.
bool NVIApplyOrientationFilter::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    NVIScene mapped;
    if (mapScene(scene, mapped) != NV_SUCCESS)
        return false;
    return NVIImageFilter::getSourceScene(mapped, sourceScene);
}

// Passes other blobs through as they come. An EXIF block is rewritten to match the turned pixels:
// orientation 1, and width and height exchanged after a transposition. The old stream is replaced
// once the new one is complete; a failure during the rewriting leaves the caller with a null
// stream and a status.
NVStatus NVIApplyOrientationFilter::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const {
    NVStatus status = NVIImageFilter::getMetadataBlob(type, stream);
    if (status != NV_SUCCESS || !stream || !type || std::strcmp(type, "exif") != 0)
        return status;
    // A blob that cannot be rewritten is not handed on: its orientation
    // would turn the upright image once more.
    auto drop = [&stream](NVStatus failure) {
        stream->close();
        stream.reset();
        return failure;
    };
    TIFFDirectoryHolder holder;
    status = loadTIFFDirectory(holder, *stream);
    if (status != NV_SUCCESS)
        return drop(status);
    status = setExifOrientation(holder, 1);
    // NV_FAILURE: the block has no orientation tag, which already reads upright.
    if (status != NV_SUCCESS && status != NV_FAILURE)
        return drop(status);
    if (transpose_) {
        status = swapExifPixelDimensions(holder);
        if (status != NV_SUCCESS)
            return drop(status);
    }
    std::unique_ptr<NVIOStreamInf> rewritten(openDynamicMemStream());
    if (!rewritten)
        return drop(NV_OUT_OF_MEMORY);
    status = writeTIFFDirectory(holder, *rewritten, true);
    // Rewound, because writing leaves the position behind the data and the caller reads from the
    // start.
    if (status == NV_SUCCESS)
        status = rewritten->seek(0, NVIOStreamInf::Start);
    if (status != NV_SUCCESS) {
        rewritten->close();
        return drop(status);
    }
    stream->close();
    stream = std::move(rewritten);
    return NV_SUCCESS;
}

NVIApplyOrientationFilter::~NVIApplyOrientationFilter() { freeStagingMemory(); }

// Takes over the scene and pixel layout that stage needs later, and chooses between staging and
// direct reads. Leftovers of an earlier read are freed first. Copying the pixel may throw, which
// becomes a status here.
NVStatus NVIApplyOrientationFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    freeStagingMemory();
    readScene_ = scene;
    try {
        readProps_ = pixelProps;
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // Transposed strips are column bands of the source and flipped strips
    // run from its bottom up: a source that decodes forward (a JPEG file)
    // would decode from its top once per strip. A read of one strip is a
    // single source read anyway.
    staging_ = (transpose_ || flipRows_) && getNumStrips() > 1;
    return NV_SUCCESS;
}

NVStatus NVIApplyOrientationFilter::decodeEnd() {
    freeStagingMemory();
    staging_ = false;
    return NV_SUCCESS;
}

// The inverse of mapScene, with its steps in reverse order: axes first, mirroring second.
// Mirroring undoes itself: source columns 70 to 89 of 100 give 100 - 20 - 70 = 10 again.
NVStatus NVIApplyOrientationFilter::unmapScene(const NVIScene& sourceScene, NVIScene& scene) const {
    const double m = sourceScene.getMagnification();
    const std::int64_t col = sourceScene.getUpperLeftCol();
    const std::int64_t row = sourceScene.getUpperLeftRow();
    const std::int64_t cols = sourceScene.getNumCols();
    const std::int64_t rows = sourceScene.getNumRows();
    // The output scene's position before the flips, and its size.
    std::int64_t a = transpose_ ? row : col;
    std::int64_t b = transpose_ ? col : row;
    const std::int64_t c = transpose_ ? rows : cols;
    const std::int64_t d = transpose_ ? cols : rows;
    if (flipColumns_ || flipRows_) {
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        const NVStatus status = getDimsAtMag(m, w, h);
        if (status != NV_SUCCESS)
            return status;
        if (flipColumns_)
            a = std::int64_t(w) - c - a;
        if (flipRows_)
            b = std::int64_t(h) - d - b;
    }
    scene = NVIScene(double(a), double(b), double(c), double(d), m);
    return NV_SUCCESS;
}

// The buffer goes before the bands, because it was set up over them. Null entries from an
// allocation that stopped halfway are ignored by free.
void NVIApplyOrientationFilter::freeStagingMemory() {
    staged_.reset();
    for (void* block : stagedBands_)
        std::free(block);
    stagedBands_.clear();
}

// Gets one block per band for the given number of pixels. On failure the blocks obtained so far
// are freed, which works because the list starts out filled with null.
NVStatus NVIApplyOrientationFilter::allocateStagingMemory(std::uint64_t pixels) {
    freeStagingMemory();
    // A staged scene is large and written once, all over: in huge pages the
    // kernel maps it with a fraction of the page faults.
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    try {
        stagedBands_.assign(readProps_.getNumBands(), nullptr);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint16_t band = 0; band < readProps_.getNumBands(); ++band) {
        const std::uint64_t bytes = pixels * readProps_.getSample(band).getNumBytes();
        // Leaves room for the rounding up below, which would otherwise wrap round to a small size.
        if (bytes > SIZE_MAX - kHugePage) {
            freeStagingMemory();
            return NV_OUT_OF_MEMORY;
        }
        // Small scenes take ordinary memory.
        const bool huge = bytes >= kHugePage;
        // aligned_alloc wants a multiple of the alignment: 5 MiB becomes 6 MiB. The smaller sizes
        // are raised to at least 1, as malloc(0) may return null and look like a failure.
        const std::size_t size = huge ? (std::size_t(bytes) + kHugePage - 1) / kHugePage * kHugePage
                                      : std::max<std::size_t>(std::size_t(bytes), 1);
        void* block = huge ? std::aligned_alloc(kHugePage, size) : std::malloc(size);
        if (!block) {
            freeStagingMemory();
            return NV_OUT_OF_MEMORY;
        }
        // A hint to the kernel; the block is usable even if it is refused, so the result is not
        // looked at.
        if (huge)
            madvise(block, size, MADV_HUGEPAGE);
        stagedBands_[band] = block;
    }
    return NV_SUCCESS;
}

// Fills staged_ with a chunk that starts at the strip asked for and spans the full width of the
// current read, so the strips that follow can be copied out of it. The source is read forwards in
// its own strips, and each is placed at its turned position.
NVStatus NVIApplyOrientationFilter::stage(const NVIScene& stripScene) {
    NVIImageStage* source = getPreviousStage();
    freeStagingMemory();
    const std::int64_t top = stripScene.getUpperLeftRow();
    const std::int64_t readEnd = std::int64_t(readScene_.getLowerRightRow()) + 1;
    const std::int64_t stripRows = std::max<std::int64_t>(stripScene.getNumRows(), 1);
    // At least 1, as it is a divisor below.
    const std::uint64_t rowBytes =
        std::max<std::uint64_t>(std::uint64_t(std::max(readScene_.getNumCols(), 1)) * readProps_.getNumBytes(), 1);
    // Whole strips up to the limit, at least the strip asked for.
    const std::uint64_t strips = std::max<std::uint64_t>(stagingLimit_ / rowBytes / std::uint64_t(stripRows), 1);
    // With a limit of 1,000,000 bytes, rows of 3,000 bytes and strips of 16 rows, 333 rows fit,
    // which is 20 strips or 320 rows. The chunk ends with the read if that comes sooner, yet is at
    // least one strip high, even if that exceeds the limit.
    const std::int64_t rows = std::min<std::int64_t>(std::int64_t(std::min<std::uint64_t>(strips * stripRows, INT32_MAX)),
                                                     std::max<std::int64_t>(readEnd - top, stripRows));
    const NVIScene chunk(readScene_.getUpperLeftX(), double(top), readScene_.getWidth(), double(rows),
                         readScene_.getMagnification());
    NVIScene mapped;
    NVStatus status = mapScene(chunk, mapped);
    if (status != NV_SUCCESS)
        return status;
    if (mapped.getNumCols() <= 0 || mapped.getNumRows() <= 0 || chunk.getNumCols() <= 0)
        return NVI_SCENE_OUT_OF_RANGE;

    // The chunk in output orientation, and one source strip.
    const std::uint32_t sourceStripRows = std::min<std::uint32_t>(kStagingStripRows, std::uint32_t(mapped.getNumRows()));
    status = allocateStagingMemory(std::uint64_t(chunk.getNumCols()) * std::uint64_t(chunk.getNumRows()));
    if (status != NV_SUCCESS)
        return status;
    std::unique_ptr<NVISceneBuffer> buffer(new (std::nothrow) NVISceneBuffer());
    NVISceneBuffer sourceStrip;
    if (!buffer)
        return NV_OUT_OF_MEMORY;
    // The chunk buffer is laid over stagedBands_, which must therefore outlive it; the source
    // strip is given no memory from here.
    try {
        status = buffer->initialize(readProps_, std::uint32_t(chunk.getNumCols()), std::uint32_t(chunk.getNumRows()),
                                    stagedBands_.data());
        if (status == NV_SUCCESS)
            status = sourceStrip.initialize(readProps_, std::uint32_t(mapped.getNumCols()), sourceStripRows);
    } catch (...) {
        status = statusFromException();
    }
    if (status != NV_SUCCESS)
        return status;

    // One forward read of the source, each strip rearranged into its place
    // while it is still in the cache.
    const std::uint32_t previousHeight = source->getStripHeight();
    // The source's strip height is borrowed for this read and put back at the end, whether the
    // read worked or not.
    status = source->setStripHeight(sourceStripRows);
    if (status == NV_SUCCESS)
        status = source->readBegin(readProps_, mapped);
    if (status == NV_SUCCESS) {
        for (std::uint32_t i = 0; status == NV_SUCCESS && i < source->getNumStrips(); ++i) {
            const NVIScene strip = source->getStripScene(i);
            NVIScene placed;
            // Where the strip lands in the output, then relative to the chunk. For a plain
            // vertical flip the first source strip lands at the bottom.
            status = unmapScene(strip, placed);
            if (status != NV_SUCCESS)
                break;
            const std::int64_t x = std::int64_t(placed.getUpperLeftCol()) - chunk.getUpperLeftCol();
            const std::int64_t y = std::int64_t(placed.getUpperLeftRow()) - chunk.getUpperLeftRow();
            // A strip outside the chunk or larger than the strip buffer would be written out of
            // bounds, so it ends the read.
            if (strip.getNumCols() <= 0 || strip.getNumRows() <= 0 || x < 0 || y < 0 ||
                x + placed.getNumCols() > chunk.getNumCols() || y + placed.getNumRows() > chunk.getNumRows() ||
                std::uint32_t(strip.getNumCols()) > sourceStrip.getNumCols() ||
                std::uint32_t(strip.getNumRows()) > sourceStrip.getNumRows()) {
                status = NVI_SCENE_OUT_OF_RANGE;
                break;
            }
            // Both views have the exact size of the strip, which may be shorter than the others at
            // the end.
            NVISceneBuffer from(sourceStrip, 0, 0, std::uint32_t(strip.getNumCols()), std::uint32_t(strip.getNumRows()));
            status = source->readStrip(from, strip);
            if (status != NV_SUCCESS)
                break;
            NVISceneBuffer to(*buffer, std::uint32_t(x), std::uint32_t(y), std::uint32_t(placed.getNumCols()),
                              std::uint32_t(placed.getNumRows()));
            status = arrange(to, from, std::uint32_t(placed.getNumCols()), std::uint32_t(placed.getNumRows()));
        }
        // A read that began is ended even after a failed strip, and the earlier error is the one
        // returned.
        const NVStatus endStatus = source->readEnd();
        if (status == NV_SUCCESS)
            status = endStatus;
    }
    const NVStatus restoreStatus = source->setStripHeight(previousHeight);
    if (status == NV_SUCCESS)
        status = restoreStatus;
    if (status != NV_SUCCESS)
        return status;
    // Set at the very end, so staged_ is non-null just when stagedScene_ describes a finished
    // chunk.
    staged_ = std::move(buffer);
    stagedScene_ = chunk;
    return NV_SUCCESS;
}

// Delivers a strip in one of three ways: copied from the staged chunk, read into the caller's
// buffer and mirrored there, or read into a temporary and transposed from it.
NVStatus NVIApplyOrientationFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    NVIImageStage* source = getPreviousStage();
    if (!source)
        return NV_NULL_POINTER;
    NVIScene mapped;
    NVStatus status = mapScene(stripScene, mapped);
    if (status != NV_SUCCESS)
        return status;
    const std::int32_t sceneCols = stripScene.getNumCols();
    const std::int32_t sceneRows = stripScene.getNumRows();
    if (sceneCols <= 0 || sceneRows <= 0)
        return NV_SUCCESS;
    const std::uint32_t cols = std::uint32_t(sceneCols);
    const std::uint32_t rows = std::uint32_t(sceneRows);
    if (buffer.getNumCols() < cols || buffer.getNumRows() < rows)
        return NVI_SCENE_SIZE_DIFFERS;

    if (staging_) {
        auto covers = [&stripScene](const NVIScene& held) {
            return stripScene.getUpperLeftCol() >= held.getUpperLeftCol() &&
                   stripScene.getUpperLeftRow() >= held.getUpperLeftRow() &&
                   stripScene.getLowerRightCol() <= held.getLowerRightCol() &&
                   stripScene.getLowerRightRow() <= held.getLowerRightRow();
        };
        if (!staged_ || !covers(stagedScene_)) {
            status = stage(stripScene);
            if (status != NV_SUCCESS)
                return status;
            // Checked again after staging, because x and y below are unsigned and a strip starting
            // before the chunk would wrap.
            if (!covers(stagedScene_))
                return NVI_SCENE_OUT_OF_RANGE;
        }
        const std::uint32_t x = std::uint32_t(stripScene.getUpperLeftCol() - stagedScene_.getUpperLeftCol());
        const std::uint32_t y = std::uint32_t(stripScene.getUpperLeftRow() - stagedScene_.getUpperLeftRow());
        for (std::uint16_t band = 0; band < buffer.getNumBands(); ++band) {
            const std::size_t width = sampleWidth(buffer.getPixelProps().getSample(band).getDataType());
            if (width == 0)
                return kUnsupportedDataType;
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(buffer.getSampleAddr(0, r, band), staged_->getSampleAddr(x, y + r, band), width * cols);
        }
        return NV_SUCCESS;
    }
    if (!transpose_) {
        status = source->read(buffer, mapped);
        if (status != NV_SUCCESS)
            return status;
        return arrange(buffer, buffer, cols, rows);
    }
    // Sizes exchanged: the temporary is in source orientation. copyTransposed cannot work within a
    // single buffer.
    NVISceneBuffer temp;
    try {
        status = temp.initialize(buffer.getPixelProps(), rows, cols);
    } catch (...) {
        status = statusFromException();
    }
    if (status != NV_SUCCESS)
        return status;
    status = source->read(temp, mapped);
    if (status != NV_SUCCESS)
        return status;
    return arrange(buffer, temp, cols, rows);
}

// Expects from in source orientation, which for a transposition means cols rows of rows samples in
// separate memory. Otherwise from may be the buffer itself, and the copy is then skipped. cols and
// rows are the output's.
NVStatus NVIApplyOrientationFilter::arrange(NVISceneBuffer& buffer, const NVISceneBuffer& from, std::uint32_t cols,
                                            std::uint32_t rows) {
    const std::uint16_t bands = buffer.getNumBands();
    if (transpose_) {
        for (std::uint16_t band = 0; band < bands; ++band) {
            switch (sampleWidth(buffer.getPixelProps().getSample(band).getDataType())) {
            case 1:
                copyTransposed<std::uint8_t>(buffer, from, band, cols, rows, flipColumns_, flipRows_);
                break;
            case 2:
                copyTransposed<std::uint16_t>(buffer, from, band, cols, rows, flipColumns_, flipRows_);
                break;
            case 4:
                copyTransposed<std::uint32_t>(buffer, from, band, cols, rows, flipColumns_, flipRows_);
                break;
            case 8:
                copyTransposed<std::uint64_t>(buffer, from, band, cols, rows, flipColumns_, flipRows_);
                break;
            default:
                return kUnsupportedDataType;
            }
        }
        // The flips were made on the way.
        return NV_SUCCESS;
    }
    if (&from != &buffer) {
        for (std::uint16_t band = 0; band < bands; ++band) {
            const std::size_t width = sampleWidth(buffer.getPixelProps().getSample(band).getDataType());
            if (width == 0)
                return kUnsupportedDataType;
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(buffer.getSampleAddr(0, r, band), from.getSampleAddr(0, r, band), width * cols);
        }
    }

    if (flipColumns_ && cols > 1) {
        for (std::uint16_t band = 0; band < bands; ++band) {
            switch (sampleWidth(buffer.getPixelProps().getSample(band).getDataType())) {
            case 1:
                reverseRows<std::uint8_t>(buffer, band, cols, rows);
                break;
            case 2:
                reverseRows<std::uint16_t>(buffer, band, cols, rows);
                break;
            case 4:
                reverseRows<std::uint32_t>(buffer, band, cols, rows);
                break;
            case 8:
                reverseRows<std::uint64_t>(buffer, band, cols, rows);
                break;
            default:
                return kUnsupportedDataType;
            }
        }
    }

    if (flipRows_ && rows > 1) {
        for (std::uint16_t band = 0; band < bands; ++band) {
            const std::size_t width = sampleWidth(buffer.getPixelProps().getSample(band).getDataType());
            if (width == 0)
                return kUnsupportedDataType;
            const std::size_t rowBytes = width * cols;
            std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[rowBytes]);
            if (!scratch)
                return NV_OUT_OF_MEMORY;
            // Swaps from the outside in. Of 5 rows, 0 and 4 change places, then 1 and 3; the
            // middle row stays.
            for (std::uint32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
                void* upper = buffer.getSampleAddr(0, top, band);
                void* lower = buffer.getSampleAddr(0, bottom, band);
                std::memcpy(scratch.get(), upper, rowBytes);
                std::memcpy(upper, lower, rowBytes);
                std::memcpy(lower, scratch.get(), rowBytes);
            }
        }
    }
    return NV_SUCCESS;
}

// Puts a filter in front of head for the codes 2 to 8. Others, including 1 and the -1 that
// pushExifOrientationFilter starts from, succeed without touching the chain, even if head is null.
// On failure head keeps its value and its reference.
NVStatus pushApplyOrientationFilter(NVIImageStage*& head, std::int32_t orientation) {
    if (orientation < 2 || orientation > 8)
        return NV_SUCCESS;
    if (!head)
        return NV_NULL_POINTER;
    NVIApplyOrientationFilter* filter = NVIApplyOrientationFilter::create();
    if (!filter)
        return NV_OUT_OF_MEMORY;
    const NVStatus status = filter->initialize(head, orientation);
    if (status != NV_SUCCESS) {
        filter->release();
        return status;
    }
    // The filter holds its own reference on the old head; the head's
    // reference passes to the filter.
    head->release();
    head = filter;
    return NV_SUCCESS;
}

// A missing or unreadable EXIF block leaves the orientation at -1, so no filter is pushed and the
// call still succeeds.
NVStatus pushExifOrientationFilter(NVIImageStage*& head) {
    if (!head)
        return NV_NULL_POINTER;
    std::int32_t orientation = -1;
    std::unique_ptr<NVIOStreamInf> blob;
    if (head->getMetadataBlob("exif", blob) == NV_SUCCESS && blob) {
        TIFFDirectoryHolder holder;
        if (loadTIFFDirectory(holder, *blob) == NV_SUCCESS)
            orientation = getExifOrientation(holder);
        blob->close();
    }
    return pushApplyOrientationFilter(head, orientation);
}

} // namespace Norvane
