#include "NVIApplyOrientationFilter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ExifAccessors.h"
#include "NVIODynamicMemStream.h"
#include "NVIOStreamFunctions.h"
#include "NVISceneBuffer.h"
#include "NVUtilException.h"
#include "TIFFDirectory.h"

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

// Output row i, column j takes temporary row j, column i. Floats and doubles
// move as words of their width, so no value is touched.
template <class Word>
void copyTransposed(NVISceneBuffer& out, const NVISceneBuffer& temp, std::uint16_t band, std::uint32_t cols,
                    std::uint32_t rows) {
    for (std::uint32_t i = 0; i < rows; ++i) {
        Word* target = static_cast<Word*>(out.getSampleAddr(0, i, band));
        for (std::uint32_t j = 0; j < cols; ++j)
            std::memcpy(&target[j], static_cast<const unsigned char*>(temp.getSampleAddr(0, j, band)) +
                                        std::size_t(i) * sizeof(Word),
                        sizeof(Word));
    }
}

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

NVStatus NVIApplyOrientationFilter::mapScene(const NVIScene& scene, NVIScene& sourceScene) const {
    const double m = scene.getMagnification();
    std::int64_t a = scene.getUpperLeftCol();
    std::int64_t b = scene.getUpperLeftRow();
    const std::int64_t c = scene.getNumCols();
    const std::int64_t d = scene.getNumRows();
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
    if (transpose_)
        sourceScene = NVIScene(double(b), double(a), double(d), double(c), m);
    else
        sourceScene = NVIScene(double(a), double(b), double(c), double(d), m);
    return NV_SUCCESS;
}

NVStatus NVIApplyOrientationFilter::getDimsAtMag(double magnification, std::uint32_t& width,
                                                 std::uint32_t& height) const {
    const NVStatus status = NVIImageFilter::getDimsAtMag(magnification, width, height);
    if (status == NV_SUCCESS && transpose_)
        std::swap(width, height);
    return status;
}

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

bool NVIApplyOrientationFilter::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    NVIScene mapped;
    if (mapScene(scene, mapped) != NV_SUCCESS)
        return false;
    return NVIImageFilter::getSourceScene(mapped, sourceScene);
}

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

NVIApplyOrientationFilter::~NVIApplyOrientationFilter() = default;

NVStatus NVIApplyOrientationFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    staged_.reset();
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
    staged_.reset();
    staging_ = false;
    return NV_SUCCESS;
}

NVStatus NVIApplyOrientationFilter::stage(const NVIScene& stripScene) {
    NVIImageStage* source = getPreviousStage();
    staged_.reset();
    const std::int64_t top = stripScene.getUpperLeftRow();
    const std::int64_t readEnd = std::int64_t(readScene_.getLowerRightRow()) + 1;
    const std::int64_t stripRows = std::max<std::int64_t>(stripScene.getNumRows(), 1);
    const std::uint64_t rowBytes =
        std::max<std::uint64_t>(std::uint64_t(std::max(readScene_.getNumCols(), 1)) * readProps_.getNumBytes(), 1);
    // Whole strips up to the limit, at least the strip asked for.
    const std::uint64_t strips = std::max<std::uint64_t>(stagingLimit_ / rowBytes / std::uint64_t(stripRows), 1);
    const std::int64_t rows = std::min<std::int64_t>(std::int64_t(std::min<std::uint64_t>(strips * stripRows, INT32_MAX)),
                                                     std::max<std::int64_t>(readEnd - top, stripRows));
    const NVIScene chunk(readScene_.getUpperLeftX(), double(top), readScene_.getWidth(), double(rows),
                         readScene_.getMagnification());
    NVIScene mapped;
    NVStatus status = mapScene(chunk, mapped);
    if (status != NV_SUCCESS)
        return status;
    if (mapped.getNumCols() <= 0 || mapped.getNumRows() <= 0)
        return NVI_SCENE_OUT_OF_RANGE;
    std::unique_ptr<NVISceneBuffer> buffer(new (std::nothrow) NVISceneBuffer());
    if (!buffer)
        return NV_OUT_OF_MEMORY;
    try {
        status = buffer->initialize(readProps_, std::uint32_t(mapped.getNumCols()), std::uint32_t(mapped.getNumRows()));
    } catch (const NVUtilException& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        status = NV_OUT_OF_MEMORY;
    }
    if (status != NV_SUCCESS)
        return status;
    status = source->read(*buffer, mapped);
    if (status != NV_SUCCESS)
        return status;
    staged_ = std::move(buffer);
    stagedScene_ = mapped;
    return NV_SUCCESS;
}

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
        auto covers = [&mapped](const NVIScene& held) {
            return mapped.getUpperLeftCol() >= held.getUpperLeftCol() &&
                   mapped.getUpperLeftRow() >= held.getUpperLeftRow() &&
                   mapped.getLowerRightCol() <= held.getLowerRightCol() &&
                   mapped.getLowerRightRow() <= held.getLowerRightRow();
        };
        if (!staged_ || !covers(stagedScene_)) {
            status = stage(stripScene);
            if (status != NV_SUCCESS)
                return status;
            if (!covers(stagedScene_))
                return NVI_SCENE_OUT_OF_RANGE;
        }
        const NVISceneBuffer window(*staged_, std::uint32_t(mapped.getUpperLeftCol() - stagedScene_.getUpperLeftCol()),
                                    std::uint32_t(mapped.getUpperLeftRow() - stagedScene_.getUpperLeftRow()),
                                    std::uint32_t(mapped.getNumCols()), std::uint32_t(mapped.getNumRows()));
        return arrange(buffer, window, cols, rows);
    }
    if (!transpose_) {
        status = source->read(buffer, mapped);
        if (status != NV_SUCCESS)
            return status;
        return arrange(buffer, buffer, cols, rows);
    }
    NVISceneBuffer temp;
    try {
        status = temp.initialize(buffer.getPixelProps(), rows, cols);
    } catch (const NVUtilException& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        status = NV_OUT_OF_MEMORY;
    }
    if (status != NV_SUCCESS)
        return status;
    status = source->read(temp, mapped);
    if (status != NV_SUCCESS)
        return status;
    return arrange(buffer, temp, cols, rows);
}

NVStatus NVIApplyOrientationFilter::arrange(NVISceneBuffer& buffer, const NVISceneBuffer& from, std::uint32_t cols,
                                            std::uint32_t rows) {
    const std::uint16_t bands = buffer.getNumBands();
    if (transpose_) {
        for (std::uint16_t band = 0; band < bands; ++band) {
            switch (sampleWidth(buffer.getPixelProps().getSample(band).getDataType())) {
            case 1:
                copyTransposed<std::uint8_t>(buffer, from, band, cols, rows);
                break;
            case 2:
                copyTransposed<std::uint16_t>(buffer, from, band, cols, rows);
                break;
            case 4:
                copyTransposed<std::uint32_t>(buffer, from, band, cols, rows);
                break;
            case 8:
                copyTransposed<std::uint64_t>(buffer, from, band, cols, rows);
                break;
            default:
                return kUnsupportedDataType;
            }
        }
    } else if (&from != &buffer) {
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
