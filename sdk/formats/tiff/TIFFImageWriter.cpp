/*
 * Turns a scene that arrives as a run of pixel strips into one TIFF image through libtiff.
 * initialize vets the source and allocates the strip buffer; writeBegin picks classic or BigTIFF,
 * opens the handle on the output stream and sets the tags; writeStrip appends rows at nextRow_;
 * writeEnd closes the handle, then edits the finished directory directly to merge EXIF data. The
 * calls must come in that order. libtiff reports errors through a callback into errors_, so that
 * record is consulted as well as return values.
 */
#include "formats/tiff/TIFFImageWriter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <xtiffio.h>

#include "georef/GeoTIFFKeys.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFDirectory.h"
#include "foundation/TIFFStreamFields.h"

namespace Norvane {

namespace {

constexpr NVStatus kCannotWrite = 50401;
constexpr NVStatus kUnsupportedColorSpace = 50402;
constexpr NVStatus kUnsupportedDataType = 50403;
constexpr NVStatus kAllocationFailed = 50404;
constexpr NVStatus kFieldNotSet = 50410;
constexpr NVStatus kLibraryError = 50411;
constexpr NVStatus kUnsupportedOutput = 50413;
constexpr NVStatus kWriteFailed = 50414;
constexpr NVStatus kTooLarge = 50417;

// Classic TIFF stores 32-bit offsets, so nothing beyond 4 GiB (2^32 bytes) can be addressed.
constexpr std::uint64_t kClassicLimit = 4294967296ull;
// Bytes the size estimate adds to the pixels for everything else in the file, such as the header,
// directory and metadata.
constexpr std::uint64_t kHeadroom = 1000000;
// libtiff's allocations for one strip and the tags stay well below this.
constexpr std::int64_t kMaxSingleAllocation = 1ll << 30;

// libtiff does not know this tag by itself; writeGeoTIFF registers it on the handle before setting
// it.
constexpr ttag_t kTagGDALNoData = 42113;

// Tags of the source's EXIF block that describe the picture and may join the
// written image's directory; everything structural stays the writer's own.
constexpr std::uint16_t kDescriptiveTags[] = {270, 271, 272, 305, 306, 315, 33432};
// Kept out of the list above because mergeExif copies it only when its value is not 1.
constexpr std::uint16_t kOrientationTag = 274;

bool isSupportedDataType(NVIDataType type)
{
    // Depends on the order of the enumerators: a type added between these two would be accepted
    // here without further checks.
    return type >= NVI_UINT8 && type <= NVI_FLOAT32;
}

// BITSPERSAMPLE gives only the width; this tag tells a reader whether 16 bits are signed or
// unsigned, or 32 bits are float or integer.
std::uint16_t sampleFormatOf(NVIDataType type)
{
    if (type == NVI_FLOAT32 || type == NVI_FLOAT64) {
        return SAMPLEFORMAT_IEEEFP;
    }
    return isSignedDataType(type) ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT;
}

} // namespace

TIFFImageWriter::TIFFImageWriter(bool writeGeoTIFF)
    : NVIGeoFileImageWriter(true), writeGeoTIFF_(writeGeoTIFF), errors_(kLibraryError)
{
}

TIFFImageWriter::~TIFFImageWriter()
{
    // Covers a write abandoned before writeEnd. Closing can still write through context_ and
    // report into errors_, so it has to happen here, while those members exist.
    closeTIFF();
}

// Resetting the pointer makes a second call do nothing, so writeStrip, writeEnd and the destructor
// can each call this. XTIFFClose returns no result: a failure while it flushes shows only in
// errors_, which the caller must check.
void TIFFImageWriter::closeTIFF()
{
    if (tiff_) {
        XTIFFClose(tiff_);
        tiff_ = nullptr;
    }
}

NVStatus TIFFImageWriter::initialize(NVIImageStage* source)
{
    // NV_SUCCESS is zero, so the branch is taken on failure only; the same form is used
    // throughout.
    if (const NVStatus status = init(source)) {
        return status;
    }
    const NVIPixel& props = source->getPixelProps();
    // 64-bit floats are refused here rather than at the first strip, whose
    // band-interleaved export has no 8-byte form.
    if (!isSupportedDataType(props.getDataType())) {
        return kUnsupportedDataType;
    }
    const NVIColorSpace colorSpace = props.getColorSpaceWithoutAlpha();
    if (colorSpace != NVI_CS_GRAYSCALE && colorSpace != NVI_CS_RGB && colorSpace != NVI_CS_CMYK &&
        colorSpace != NVI_CS_MULTISPECTRAL) {
        return kUnsupportedColorSpace;
    }
    // Allocated last, so a source that was refused leaves no new buffer; writeBegin takes a null
    // buffer as a sign that initialize did not succeed.
    stripBuffer_.reset(new (std::nothrow) NVGrowableBuffer());
    return stripBuffer_ ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

// Works from the uncompressed size, whatever the compression. For 3 bytes per pixel, 30000 x 30000
// gives 2,700,000,000 + 1,000,000, below the limit, so "w4" stays; 40000 x 40000 gives
// 4,801,000,000, which needs "w8" or, when BigTIFF is not allowed, returns kTooLarge. The refusal
// depends on allowBigTIFF alone, even if alwaysBigTIFF is set.
NVStatus TIFFImageWriter::chooseMode(std::uint64_t bytesPerPixel, std::uint64_t cols, std::uint64_t rows,
                                     bool allowBigTIFF, bool alwaysBigTIFF, const char*& mode)
{
    mode = alwaysBigTIFF ? "w8" : "w4";
    // The estimate saturates instead of wrapping.
    std::uint64_t estimate = std::numeric_limits<std::uint64_t>::max();
    // Zero is handled first because the overflow tests below divide by these values. Each division
    // proves that the next product fits in 64 bits; when one fails, the estimate keeps the maximum
    // and so counts as too large for classic TIFF.
    if (bytesPerPixel == 0 || cols == 0 || rows == 0) {
        estimate = kHeadroom;
    } else if (cols <= estimate / bytesPerPixel && rows <= estimate / (bytesPerPixel * cols)) {
        const std::uint64_t pixels = bytesPerPixel * cols * rows;
        if (pixels <= estimate - kHeadroom) {
            estimate = pixels + kHeadroom;
        }
    }
    // An estimate of exactly 4 GiB still counts as classic.
    if (estimate > kClassicLimit) {
        if (!allowBigTIFF) {
            return kTooLarge;
        }
        mode = "w8";
    }
    return NV_SUCCESS;
}

// Eighteen significant digits are more than the 17 a double needs to survive the trip through
// text: -9999 gives "-9999", 0.1 gives "0.100000000000000006". The result points into the caller's
// array and lives as long as it does.
const char* TIFFImageWriter::formatNoData(double value, char (&text)[kNoDataTextSize])
{
    std::snprintf(text, kNoDataTextSize, "%.18g", value);
    return text;
}

// The status of a failed libtiff call: libtiff's own error when it gave
// one, else the writer's.
NVStatus TIFFImageWriter::failed(bool setCall)
{
    // take() also clears the record, so one error is not reported again by a later call.
    if (errors_.pending()) {
        return errors_.take();
    }
    return setCall ? kFieldNotSet : kWriteFailed;
}

// The size check runs before the base class's writeBegin, so a scene that is too large is refused
// before any output is begun here. When a tag or blob fails after the open, tiff_ stays set and
// the handle is closed by writeEnd or the destructor.
NVStatus TIFFImageWriter::writeBegin(const NVIScene& scene)
{
    NVIImageStage* source = getImage();
    if (!source || !stripBuffer_) {
        return NV_BAD_CONTEXT;
    }
    const char* mode = nullptr;
    // Clamped because a negative count converted to unsigned would become enormous and force the
    // BigTIFF path.
    const auto cols = static_cast<std::uint64_t>(std::max(scene.getNumCols(), 0));
    const auto rows = static_cast<std::uint64_t>(std::max(scene.getNumRows(), 0));
    if (const NVStatus status = chooseMode(source->getPixelProps().getNumBytes(), cols, rows, allowBigTIFF_,
                                           alwaysBigTIFF_, mode)) {
        return status;
    }
    if (const NVStatus status = NVIGeoFileImageWriter::writeBegin(scene)) {
        return status;
    }
    // libtiff reads the byte order from a letter after the size digit, as in "w4b" or "w8l". The
    // default order adds no letter, and libtiff then uses the machine's own.
    std::string fullMode = mode;
    if (byteOrder_ == ByteOrderBigEndian) {
        fullMode += "b";
    } else if (byteOrder_ == ByteOrderLittleEndian) {
        fullMode += "l";
    }
    NVIOStreamInf* stream = getOutputStream();
    if (!stream) {
        return NVI_NO_OUTPUT_TARGET;
    }
    context_.stream = stream;
    // The stream must survive the closing of the handle: mergeExif reads and rewrites the
    // directory through it afterwards.
    context_.closeStreamOnClose = false;
    context_.writable = true;
    errors_.clear();
    const char* name = stream->getID();
    tiff_ = openTIFFClient(name ? name : "stream", fullMode.c_str(), context_, errors_, kMaxSingleAllocation);
    if (!tiff_) {
        // The status argument names the output, the file when there is one and otherwise the word
        // "stream".
        StatusData::begin(kCannotWrite);
        if (const NVFileSpec* file = getOutputFileSpec()) {
            StatusData::pushFileSpec(*file);
        } else {
            StatusData::pushString("stream");
        }
        StatusData::end();
        // libtiff's own reason is dropped in favour of kCannotWrite, and must not stay pending for
        // a later call to pick up.
        errors_.clear();
        return kCannotWrite;
    }
    // The tag and blob writers build vectors and strings, which can throw; callers of this class
    // expect a status instead.
    try {
        if (const NVStatus status = writeTags(scene)) {
            return status;
        }
        if (const NVStatus status = writeBlobs()) {
            return status;
        }
    } catch (...) {
        return statusFromException();
    }
    // Rows count from the top of the image across all strips, so each new image has to start again
    // at 0.
    nextRow_ = 0;
    return NV_SUCCESS;
}

// Sets the layout tags before any scanline, since libtiff refuses to change them once pixel data
// is being written. TIFFSetField is variadic and cannot convert its arguments, so the casts here
// must give exactly the type libtiff reads for each tag.
NVStatus TIFFImageWriter::writeTags(const NVIScene& scene)
{
    const NVIPixel& props = getImage()->getPixelProps();
    const NVIDataType dataType = props.getDataType();
    // Maps libtiff's 1 or 0 to a status. The || chains below stop at the first non-zero status, so
    // later tags are not attempted after a failure.
    const auto set = [this](bool ok) { return ok ? NV_SUCCESS : failed(true); };
    NVStatus status = NV_SUCCESS;
    if ((status = set(TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, std::uint32_t(scene.getNumCols())))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, std::uint32_t(scene.getNumRows())))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_SAMPLEFORMAT, sampleFormatOf(dataType)))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE,
                                   std::uint16_t(8 * getDataTypeNumBytes(dataType))))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_COMPRESSION, std::uint16_t(compression_))))) {
        return status;
    }
    // The quality is a pseudo-tag that exists only once the JPEG codec is installed, so
    // COMPRESSION has to be set before it.
    if (compression_ == COMPRESSION_JPEG &&
        (status = set(TIFFSetField(tiff_, TIFFTAG_JPEGQUALITY, int(jpegQuality_))))) {
        return status;
    }
    if ((status = set(TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0)))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG))) ||
        (status = set(TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, props.getNumBands())))) {
        return status;
    }
    std::uint16_t photometric = 0;
    // Counts the samples the photometric itself explains; bands beyond this number are declared as
    // extra samples further down.
    std::uint16_t colorChannels = 1;
    switch (props.getColorSpaceWithoutAlpha()) {
    case NVI_CS_GRAYSCALE:
    case NVI_CS_MULTISPECTRAL:
        photometric = PHOTOMETRIC_MINISBLACK;
        break;
    case NVI_CS_RGB:
        photometric = PHOTOMETRIC_RGB;
        colorChannels = 3;
        break;
    case NVI_CS_CMYK:
        if ((status = set(TIFFSetField(tiff_, TIFFTAG_INKSET, INKSET_CMYK)))) {
            return status;
        }
        photometric = PHOTOMETRIC_SEPARATED;
        colorChannels = 4;
        break;
    default:
        return kUnsupportedOutput;
    }
    if ((status = set(TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric)))) {
        return status;
    }
    // Every sample beyond the photometric's colour channels must be declared
    // (readers otherwise guess, and take the first extra one for the alpha);
    // the alpha band is the last one, the others are unspecified.
    if (props.getNumBands() > colorChannels) {
        // For RGB with alpha, 4 - 3 leaves one entry, the alpha. A multispectral source with 5
        // bands including alpha leaves 5 - 1 = 4 entries: three unspecified, then the alpha.
        std::vector<std::uint16_t> extra(props.getNumBands() - colorChannels, EXTRASAMPLE_UNSPECIFIED);
        if (props.hasAlpha()) {
            // Associated alpha means the colours are already multiplied by it. The full mask is
            // compared, so sharing only some of its bits does not count as premultiplied.
            extra.back() = (props.getColorSpace() & NVI_CS_PREMULTIPLIED) == NVI_CS_PREMULTIPLIED
                               ? EXTRASAMPLE_ASSOCALPHA
                               : EXTRASAMPLE_UNASSALPHA;
        }
        if ((status = set(TIFFSetField(tiff_, TIFFTAG_EXTRASAMPLES, std::uint16_t(extra.size()), extra.data())))) {
            return status;
        }
    }

    float x = 0.0f;
    float y = 0.0f;
    std::int32_t unit = 0;
    if (NVIMetadataReadHelper(getImage()->getMetadata()).getPrintResolution(x, y, unit) == NV_SUCCESS) {
        // Without a unit the tag is left out, and TIFF's default, inches, applies to the two
        // resolutions.
        if (unit != 0 && (status = set(TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, std::uint16_t(unit))))) {
            return status;
        }
        if ((status = set(TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, x))) ||
            (status = set(TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, y)))) {
            return status;
        }
    }
    if ((status = writeSampleRange())) {
        return status;
    }
    return writeGeoTIFF_ ? writeGeoTIFF(scene) : NV_SUCCESS;
}

// Records the value range the source declares. A source using its full range gets no tags, and
// neither does one whose range pixels have fewer bands than the image, since a band would then
// have no limits.
NVStatus TIFFImageWriter::writeSampleRange()
{
    const NVIImageStage& source = *getImage();
    if (source.hasFullDynamicRange()) {
        return NV_SUCCESS;
    }
    const NVIPixel& low = source.getMinDynamicRange();
    const NVIPixel& high = source.getMaxDynamicRange();
    const std::uint16_t bands = source.getPixelProps().getNumBands();
    if (low.getNumBands() < bands || high.getNumBands() < bands) {
        return NV_SUCCESS;
    }
    const NVIDataType dataType = source.getDataType();
    if (dataType == NVI_UINT8 || dataType == NVI_UINT16) {
        // MINSAMPLEVALUE and MAXSAMPLEVALUE take one 16-bit number each here, so the bands are
        // folded into one range: lows of 10, 0, 5 and highs of 200, 250, 240 become 0 and 250.
        double smallest = low.getSample(0).getValueAsDouble();
        double largest = high.getSample(0).getValueAsDouble();
        for (std::uint16_t b = 1; b < bands; ++b) {
            smallest = std::min(smallest, low.getSample(b).getValueAsDouble());
            largest = std::max(largest, high.getSample(b).getValueAsDouble());
        }
        if (!TIFFSetField(tiff_, TIFFTAG_MINSAMPLEVALUE, static_cast<std::uint16_t>(smallest)) ||
            !TIFFSetField(tiff_, TIFFTAG_MAXSAMPLEVALUE, static_cast<std::uint16_t>(largest))) {
            return failed(true);
        }
        return NV_SUCCESS;
    }
    // The other types use the SMIN and SMAX tags, which hold signed and fractional values and can
    // keep one limit per band.
    std::vector<double> minima(bands);
    std::vector<double> maxima(bands);
    for (std::uint16_t b = 0; b < bands; ++b) {
        minima[b] = low.getSample(b).getValueAsDouble();
        maxima[b] = high.getSample(b).getValueAsDouble();
    }
    // In PERSAMPLE_MULTI mode libtiff reads an array with one double per sample; in its default
    // mode it would expect a single value. SAMPLESPERPIXEL must therefore be set already, as
    // writeTags does.
    const bool ok = TIFFSetField(tiff_, TIFFTAG_PERSAMPLE, PERSAMPLE_MULTI) &&
                    TIFFSetField(tiff_, TIFFTAG_SMINSAMPLEVALUE, minima.data()) &&
                    TIFFSetField(tiff_, TIFFTAG_SMAXSAMPLEVALUE, maxima.data());
    // The mode belongs to the handle, so it is put back even when one of the calls above failed.
    TIFFSetField(tiff_, TIFFTAG_PERSAMPLE, PERSAMPLE_MERGED);
    return ok ? NV_SUCCESS : failed(true);
}

// Collects the placement in a local metadata database, converts that to GeoTIFF tags in a
// TIFFDirectory, and copies these one by one onto the libtiff handle. The no-data tag is written
// here too, so a plain TIFF does not get it.
NVStatus TIFFImageWriter::writeGeoTIFF(const NVIScene& scene)
{
    const NVIImageStage& source = *getImage();
    NVIMetadataDatabase metadata(source.getMetadata());
    NVIMetadataWriteHelper helper(metadata);
    // The written file always places the outer corner of its pixels.
    if (const NVStatus status = helper.setUInt16VectorByName("GEOTIFF_NUM::1025::GTRasterTypeGeoKey",
                                                             std::array<std::uint16_t, 1>{1}.data(), 1)) {
        return status;
    }
    // The placement is asked for the scene being written, which can be a part or a resampling of
    // the source.
    const NVIGeoCoord geo = source.getGeoCoord().getForScene(scene);
    if (const NVStatus status = geo.writeMetadata(metadata)) {
        return status;
    }
    if (const char* wkt = geo.getWKT(); wkt && *wkt) {
        // A system libgeotiff cannot express keeps the records already there.
        wktToGeoTIFFMetadata(wkt, metadata);
    }
    TIFFDirectory tags;
    if (const NVStatus status = geoTIFFMetadataToKeys(metadata, tags)) {
        return status;
    }
    for (const std::uint16_t tag :
         {GEOTIFF_TAG_MODEL_PIXEL_SCALE, GEOTIFF_TAG_INTERGRAPH_MATRIX, GEOTIFF_TAG_MODEL_TIEPOINT,
          GEOTIFF_TAG_MODEL_TRANSFORMATION, GEOTIFF_TAG_GEO_KEY_DIRECTORY, GEOTIFF_TAG_GEO_DOUBLE_PARAMS}) {
        const TIFFDirectoryEntry* entry = tags.findEntry(tag);
        // 65535 is the most a 16-bit count can hold. A tag that is absent, empty or longer is left
        // out and the others are still written.
        if (!entry || entry->count == 0 || entry->count > 65535) {
            continue;
        }
        const auto count = static_cast<std::uint32_t>(entry->count);
        bool ok = false;
        // The key directory is made of 16-bit values while the other tags here are doubles.
        // libtiff sees just a pointer, so the element type of the array has to match the tag.
        if (tag == GEOTIFF_TAG_GEO_KEY_DIRECTORY) {
            std::vector<std::uint16_t> values(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                values[i] = static_cast<std::uint16_t>(entry->getValueAsDouble(i));
            }
            ok = TIFFSetField(tiff_, tag, count, values.data());
        } else {
            std::vector<double> values(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                values[i] = entry->getValueAsDouble(i);
            }
            ok = TIFFSetField(tiff_, tag, count, values.data());
        }
        if (!ok) {
            return failed(true);
        }
    }
    if (const TIFFDirectoryEntry* ascii = tags.findEntry(GEOTIFF_TAG_GEO_ASCII_PARAMS)) {
        // Built from pointer and length because the stored bytes need not end in a null; c_str()
        // supplies the one libtiff looks for.
        const std::string text(reinterpret_cast<const char*>(ascii->value.data()), ascii->value.size());
        if (!TIFFSetField(tiff_, GEOTIFF_TAG_GEO_ASCII_PARAMS, text.c_str())) {
            return failed(true);
        }
    }
    // The tag holds a single text for the whole image, so only the first band's no-data value is
    // written.
    if (const NVIPixel* noData = source.getNoDataPixel(); noData && noData->getNumBands() > 0) {
        static const TIFFFieldInfo kNoDataField = {kTagGDALNoData, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
                                                   const_cast<char*>("GDALNoDataValue")};
        // Unlike TIFFSetField, this call returns 0 on success. Without the registration, setting
        // the tag would fail as unknown.
        if (TIFFMergeFieldInfo(tiff_, &kNoDataField, 1) != 0) {
            return failed(true);
        }
        char text[kNoDataTextSize];
        if (!TIFFSetField(tiff_, kTagGDALNoData, formatNoData(noData->getSample(0).getValueAsDouble(), text))) {
            return failed(true);
        }
    }
    return NV_SUCCESS;
}

// Copies each metadata block the source offers into its tag, byte for byte. A missing or empty
// block, or one whose length cannot be found, is skipped; a block that has a length but cannot be
// read in full fails the write.
NVStatus TIFFImageWriter::writeBlobs()
{
    const struct {
        const char* name;
        ttag_t tag;
    } blobs[] = {{"xmp", TIFFTAG_XMLPACKET}, {"photoshop", TIFFTAG_PHOTOSHOP}, {"iccprofile", TIFFTAG_ICCPROFILE}};
    for (const auto& blob : blobs) {
        std::unique_ptr<NVIOStreamInf> stream;
        if (getImage()->getMetadataBlob(blob.name, stream) != NV_SUCCESS || !stream) {
            continue;
        }
        NVStatus status = NV_SUCCESS;
        // Stays -1 when the seek fails, so the range test below skips the block. The upper bound
        // keeps the length within the 32-bit counts that read and TIFFSetField take.
        std::int64_t length = -1;
        if (stream->seek(0, NVIOStreamInf::End) == NV_SUCCESS) {
            length = stream->tell();
        }
        if (length > 0 && length <= std::int64_t(0x7FFFFFFF)) {
            std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
            if (stream->seek(0, NVIOStreamInf::Start) != NV_SUCCESS ||
                stream->read(bytes.data(), std::uint32_t(length)) != std::uint32_t(length)) {
                status = kFieldNotSet;
            } else if (!TIFFSetField(tiff_, blob.tag, std::uint32_t(length), bytes.data())) {
                status = failed(true);
            }
        }
        // Failures are kept in status until here so that the stream is closed on each path.
        stream->close();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

// Appends the buffer's rows to the image. Rows go to libtiff one at a time, so the height of a
// pipeline strip need not match ROWSPERSTRIP: after a first buffer of 100 rows, the next one
// starts at row 100 wherever the file's own strips end.
NVStatus TIFFImageWriter::writeStrip(NVISceneBuffer& buffer, const NVIScene&)
{
    if (!tiff_) {
        return NV_BAD_CONTEXT;
    }
    const NVIPixel& props = buffer.getPixelProps();
    // A row is packed without padding: 4 bands of 2 bytes and 1000 columns give 8000 bytes, the
    // contiguous layout set by PLANARCONFIG.
    const std::uint64_t pixelBytes = std::uint64_t(props.getMaxBytesPerSample()) * props.getNumBands();
    const std::uint64_t rowBytes = pixelBytes * buffer.getNumCols();
    if (!stripBuffer_->resize(rowBytes * buffer.getNumRows())) {
        return kAllocationFailed;
    }
    void* block = stripBuffer_->data();
    // Interleaves the samples by pixel in stripBuffer_. libtiff may swap bytes inside the row it
    // is given, which then alters this buffer.
    if (const NVStatus status = buffer.exportDataBIP(block)) {
        return status;
    }
    for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r) {
        errors_.clear();
        if (TIFFWriteScanline(tiff_, stripBuffer_->data() + r * rowBytes, std::uint32_t(nextRow_), 0) < 0) {
            if (errors_.pending()) {
                return errors_.take();
            }
            closeTIFF();
            return kWriteFailed;
        }
        // An error in the record fails the strip even when the return value reported success.
        if (errors_.pending()) {
            return errors_.take();
        }
        ++nextRow_;
    }
    return NV_SUCCESS;
}

NVStatus TIFFImageWriter::writeEnd()
{
    if (tiff_) {
        // Cleared first so that whatever is pending after the close comes from the close itself.
        errors_.clear();
        // Flushes the remaining data and writes the directory; mergeExif needs both in the file
        // and so must come after.
        closeTIFF();
        if (errors_.pending()) {
            const NVStatus status = errors_.take();
            // The base class is finished on the failure paths as well, but the earlier error is
            // the one returned.
            NVIGeoFileImageWriter::writeEnd();
            return status;
        }
        if (const NVStatus status = mergeExif()) {
            NVIGeoFileImageWriter::writeEnd();
            return status;
        }
    }
    return NVIGeoFileImageWriter::writeEnd();
}

// Joins the source's EXIF block into the written image directory: its EXIF,
// GPS and interoperability directories, and the descriptive tags the image
// lacks. The directory is rewritten where libtiff put it, at the end of the
// file, so no image data moves.
NVStatus TIFFImageWriter::mergeExif()
{
    std::unique_ptr<NVIOStreamInf> blob;
    // Having no EXIF block is normal and leaves the file as libtiff wrote it.
    if (getImage()->getMetadataBlob("exif", blob) != NV_SUCCESS || !blob) {
        return NV_SUCCESS;
    }
    TIFFDirectoryHolder exif;
    const NVStatus loaded = loadTIFFDirectory(exif, *blob);
    blob->close();
    blob.reset();
    if (loaded != NV_SUCCESS || !exif) {
        // A block that is no readable directory adds nothing.
        return NV_SUCCESS;
    }
    NVIOStreamInf* stream = getOutputStream();
    if (!stream) {
        return NV_BAD_CONTEXT;
    }
    // The output stream must be readable as well as writable, because the header and directory are
    // read back from it.
    if (const NVStatus status = stream->seek(0, NVIOStreamInf::Start)) {
        return status;
    }
    bool bigEndian = false;
    bool bigTIFF = false;
    std::uint64_t offset = 0;
    // The byte order and offset size found here are reused for the rewrite, since the header stays
    // as it is.
    if (const NVStatus status = readTIFFHeader(*stream, bigEndian, bigTIFF, offset)) {
        return status;
    }
    TIFFDirectory image;
    std::uint64_t next = 0;
    if (const NVStatus status = image.readWithNextOffset(offset, *stream, bigEndian, bigTIFF, 0, next)) {
        return status;
    }
    // This writer produces a single directory; a link to another one means the file is not what
    // the rewrite below expects.
    if (next != 0) {
        return NV_FAILURE;
    }
    for (const std::uint16_t tag : kDescriptiveTags) {
        // A tag the image already has is kept; the block only fills gaps.
        if (!image.findEntry(tag)) {
            if (const NVStatus status = image.addEntryCopy(exif->findEntry(tag))) {
                return status;
            }
        }
    }
    // An orientation stage rewrites the block's orientation to 1; only a
    // turn that no stage applied is carried on.
    if (const TIFFDirectoryEntry* orientation = exif->findEntry(kOrientationTag);
        orientation && orientation->getValueAsDouble(0) != 1.0 && !image.findEntry(kOrientationTag)) {
        if (const NVStatus status = image.addEntryCopy(orientation)) {
            return status;
        }
    }
    for (const std::uint16_t tag : {TIFF_TAG_EXIF_IFD, TIFF_TAG_GPS_IFD, TIFF_TAG_INTEROPERABILITY_IFD}) {
        if (const TIFFDirectoryEntry* entry = exif->findEntry(tag)) {
            // Removed first so that the directory does not hold the tag twice; here the block's
            // entry replaces the image's.
            image.removeEntry(tag);
            if (const NVStatus status = image.addEntryCopy(entry)) {
                return status;
            }
        }
    }
    const auto at = static_cast<std::int64_t>(offset);
    if (const NVStatus status = stream->seek(at, NVIOStreamInf::Start)) {
        return status;
    }
    // This first pass takes up the directory's space so that the values land behind it. A classic
    // directory of 20 entries needs 2 + 20 * 12 + 4 = 246 bytes, so one at offset 8000 ends at
    // 8246.
    if (const NVStatus status = image.writeDirectory(*stream, bigEndian, bigTIFF, 0)) {
        return status;
    }
    if (const NVStatus status = image.writeValues(*stream, bigEndian, bigTIFF, 2)) {
        return status;
    }
    const std::int64_t end = stream->tell();
    if (end < 0) {
        return stream->getLastError();
    }
    // Where the values lie is settled only once they are written, so the directory is written
    // again in the same place, now with their final offsets. The entries must not change between
    // the passes, or its size would differ.
    if (const NVStatus status = stream->seek(at, NVIOStreamInf::Start)) {
        return status;
    }
    if (const NVStatus status = image.writeDirectory(*stream, bigEndian, bigTIFF, 0)) {
        return status;
    }
    // Leaves the stream behind the last value instead of just after the directory.
    return stream->seek(end, NVIOStreamInf::Start);
}

} // namespace Norvane
