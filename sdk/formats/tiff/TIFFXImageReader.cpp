/*
 * Opens the first image of a TIFF through libtiff and the SDK's directory model, and turns its
 * tags into the pixel type, tile layout, sample range, no-data value and georeference that later
 * reads rely on. initialize runs the steps in a fixed order, since each uses members set by the
 * one before, and the first non-zero status ends it. describeLayout also checks the image against
 * the process-wide decode memory limit and sizes the decode buffer. closeUnlessKept shares a
 * process-wide count of open files with the destructor. Metadata blobs are served from the
 * directory model, without asking libtiff.
 */
#include "formats/tiff/TIFFXImageReader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <xtiffio.h>

#include "foundation/ExifAccessors.h"
#include "georef/GeoTIFFKeys.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFDirectory.h"

namespace Norvane {

namespace {

constexpr NVStatus kCannotOpenFile = 7012;
constexpr NVStatus kCannotReadFile = 7014;
constexpr NVStatus kUnsupportedColorSpace = 7339;
constexpr NVStatus kUnsupportedPlanarConfig = 7340;
constexpr NVStatus kUnsupportedBitsPerSample = 7341;
constexpr NVStatus kUnsupportedNumBands = 7344;
constexpr NVStatus kInternalError = 7346;
constexpr NVStatus kLibraryError = 7349;
constexpr NVStatus kStreamOutOfMemory = 145013;

// These tags are looked up in directory_ with findEntry, not through TIFFGetField, so libtiff's
// own handling of them has no effect on the values used here.
constexpr std::uint16_t kTagMinSampleValue = 280;
constexpr std::uint16_t kTagMaxSampleValue = 281;
constexpr std::uint16_t kTagSMinSampleValue = 340;
constexpr std::uint16_t kTagSMaxSampleValue = 341;
constexpr std::uint16_t kTagXMLPacket = 700;
constexpr std::uint16_t kTagPhotoshop = 34377;
constexpr std::uint16_t kTagICCProfile = 34675;
constexpr std::uint16_t kTagGDALNoData = 42113;

// The text is written to the image's metadata by readPrintResolutionAndCompression, so its wording
// is part of the reader's output. A code without an entry is named "Unknown" and does not fail the
// file here.
const char* compressionName(std::uint32_t compression)
{
    switch (compression) {
    case 2: return "Run-length encoding";
    case 3: return "CCITT group 3 fax";
    case 4: return "CCITT group 4 fax";
    case 5: return "Limpel-Ziv-Welsh (LZW)";
    case 6: return "Old JPEG";
    case 7: return "Standard JPEG";
    case 32766: return "NeXT run-length";
    case 32771: return "CCITT run-length encoding";
    case 32773: return "Pack-bits encoding";
    case 32809: return "ThunderScan";
    case 32908: return "Pixar image format";
    case 32909: return "Pixer image format";
    case 32946: return "Deflate method (for PNG)";
    case 32947: return "Desktop Color Separation";
    case 34661: return "Standard JBIG";
    default: return "Unknown";
    }
}

// Records the text in StatusData and hands back the matching code, so a caller can report and
// leave in one return statement.
NVStatus libraryError(const char* text)
{
    StatusData::begin(kLibraryError);
    StatusData::pushString(text);
    StatusData::end();
    return kLibraryError;
}

// A tile (or strip row) the decode memory limit does not allow: the limit is
// the worker's "maxmemory", so the message names both sizes.
NVStatus tooLargeToDecode(const char* what, std::uint64_t bytes, std::uint64_t limit)
{
    return libraryError((std::string(what) + " of " + std::to_string(bytes) +
                         " bytes is larger than the decode memory limit of " + std::to_string(limit) + " bytes")
                            .c_str());
}

// The bytes one sample takes once unpacked: samples of up to 8 bits take a
// byte, of 9 to 16 bits two.
std::uint32_t unpackedBytes(std::uint16_t bits) { return (bits + 7u) / 8u; }

std::atomic<std::uint64_t> decodeMemoryLimit{TIFFXImageReader::kMaxDecodeBufferBytes};
// Readers holding a kept-file place.
std::atomic<int> keptFiles{0};

} // namespace

void TIFFXImageReader::setDecodeMemoryLimit(std::uint64_t bytes)
{
    // The value is capped here, so getDecodeMemoryLimit never exceeds kMaxDecodeBufferBytes and
    // fits the signed 64-bit argument open() passes on. With a limit of 0 no image gets through
    // describeLayout, as even a one-byte row is larger. Relaxed order is enough because no other
    // data is published with the value.
    decodeMemoryLimit.store(std::min(bytes, kMaxDecodeBufferBytes), std::memory_order_relaxed);
}

std::uint64_t TIFFXImageReader::getDecodeMemoryLimit()
{
    return decodeMemoryLimit.load(std::memory_order_relaxed);
}

TIFFXImageReader* TIFFXImageReader::create() { return new (std::nothrow) TIFFXImageReader(); }

TIFFXImageReader::TIFFXImageReader() : TIFFXImageReader(KindAny) {}

TIFFXImageReader::TIFFXImageReader(Kind kind) : NVIGeoImageReader(true), kind_(kind), errors_(kLibraryError) {}

TIFFXImageReader::~TIFFXImageReader()
{
    // libtiff's handle goes first: context_ holds a plain pointer to stream_, which must still
    // exist while the handle is closed. Closing the handle may close the stream too, hence the
    // isOpen test that follows.
    if (tiff_) {
        XTIFFClose(tiff_);
        tiff_ = nullptr;
    }
    if (stream_ && stream_->isOpen()) {
        stream_->close();
    }
    if (keepsFile_) {
        keptFiles.fetch_sub(1, std::memory_order_relaxed);
    }
}

void TIFFXImageReader::closeUnlessKept()
{
    // A place, once taken, stays with the reader until its destructor gives it back, so later
    // calls skip the counting and leave the file open.
    if (!keepsFile_) {
        int kept = keptFiles.load(std::memory_order_relaxed);
        // A failed exchange reloads kept, so the limit is tested again against the current count.
        // After a successful one kept still holds the old count: at 63 the count becomes 64, kept
        // stays 63 and the reader keeps its file. The next reader loads 64, never enters the loop
        // and closes its file after each read.
        while (kept < kMaxKeptFiles &&
               !keptFiles.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed)) {
        }
        keepsFile_ = kept < kMaxKeptFiles;
    }
    if (!keepsFile_ && stream_->isOpen()) {
        stream_->close();
    }
}

const char* TIFFXImageReader::getSourceName() const
{
    const char* path = file_.getUTF8String();
    return path ? path : "";
}

NVStatus TIFFXImageReader::initialize(const NVFileSpec& file, bool useWorldFile)
{
    // Allocations in the steps below can throw, for instance the strings and the palette table;
    // the handler turns that into a status so that no exception reaches the caller.
    try {
        if (const NVStatus status = NVIGeoImageReader::init(useWorldFile)) {
            return status;
        }
        file_ = file;
        useWorldFile_ = useWorldFile;
        directory_.reset(new (std::nothrow) TIFFDirectory());
        if (!directory_) {
            return NV_OUT_OF_MEMORY;
        }
        if (const NVStatus status = open()) {
            return status;
        }
        if (const NVStatus status = describePixels()) {
            return status;
        }
        if (const NVStatus status = describeLayout()) {
            return status;
        }
        if (const NVStatus status = readDynamicRange()) {
            return status;
        }
        if (const NVStatus status = readPrintResolutionAndCompression()) {
            return status;
        }
        bool geoTIFF = false;
        if (kind_ != KindTIFF) {
            if (const NVStatus status = readGeoTIFF(geoTIFF)) {
                return status;
            }
        }
        bool worldFile = false;
        // World files are read after the GeoTIFF tags so that their georeference is the one that
        // stays, and the input format names the world file even when the image has GeoTIFF tags as
        // well.
        if (useWorldFile_) {
            if (const NVStatus status = readWorldFiles(worldFile)) {
                return status;
            }
        }
        NVIMetadataWriteHelper helper(*getMetadataDatabase());
        if (const NVStatus status = helper.setInputFormat(worldFile ? "TIFF w/ World File"
                                                          : geoTIFF ? "GeoTIFF"
                                                                    : "TIFF")) {
            return status;
        }
        const std::int64_t size = file_.getFileSize();
        if (const NVStatus status = helper.setInputFileSize(size < 0 ? -1.0 : double(size))) {
            return status;
        }
        // Any rows of a strip that spans the image need it decoded from its
        // top, unless the file does not store it: an absent strip costs
        // nothing wherever its rows are read.
        setIsSelective(getHeight() != rowsPerStrip_ || everyStripAbsent());
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException();
    }
}

NVStatus TIFFXImageReader::open()
{
    stream_.reset(openFileStream(file_, "rb"));
    if (!stream_) {
        StatusData::begin(kCannotOpenFile);
        StatusData::pushFileSpec(file_);
        StatusData::end();
        return kCannotOpenFile;
    }
    // The context has to be complete before openTIFFClient, because libtiff reads the header
    // through it during that call.
    context_.stream = stream_.get();
    context_.closeStreamOnClose = true;
    context_.writable = false;
    errors_.clear();
    // The "m" in the mode turns off libtiff's memory mapping, so the file is read through the
    // stream callbacks.
    tiff_ = openTIFFClient(getSourceName(), "rbm", context_, errors_,
                           static_cast<std::int64_t>(getDecodeMemoryLimit()));
    // A recorded error is looked at before the null handle, so libtiff's own message wins over the
    // general one below. It also refuses a file for which a handle was returned; the destructor
    // then closes that handle.
    if (errors_.pending()) {
        return errors_.take();
    }
    if (!tiff_) {
        return libraryError("TIFFClientOpen: not a readable TIFF file");
    }
    if (!stream_->isOpen()) {
        if (const NVStatus status = stream_->open()) {
            return status;
        }
    }
    // The directory model parses the file from its first byte, while libtiff has left the stream
    // wherever its last read ended.
    if (stream_->seek(0, NVIOStreamInf::Start) != NV_SUCCESS) {
        return stream_->getLastError();
    }
    NVStatus status = directory_->readFromStream(*stream_);
    stream_->close();
    if (status == NV_FAILURE) {
        // libtiff read a header the directory model does not take.
        status = 50512;
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    if (const NVStatus s = NVIMetadataWriteHelper(*getMetadataDatabase()).setInputName(getSourceName())) {
        return s;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    // Tile and scene coordinates are passed as signed 32-bit numbers in the decode methods, so a
    // side above 0x7FFFFFFF could not be addressed. A missing tag leaves its variable at 0 and
    // fails here too.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        return kCannotReadFile;
    }
    if (const NVStatus s = setDimensions(width, height)) {
        return s;
    }
    // Gives the image a coordinate before any georeference is known; readGeoTIFF and
    // readWorldFiles replace it when they find one.
    if (const NVStatus s = setDefaultGeoCoord(*this)) {
        return s;
    }
    std::uint16_t compression = 1;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression);
    compression_ = compression;
    std::uint16_t orientation = 0;
    orientation_ = TIFFGetField(tiff_, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8
                       ? orientation
                       : -1;
    return NV_SUCCESS;
}

NVStatus TIFFXImageReader::describePixels()
{
    std::uint16_t bits = 1;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &format);
    NVIDataType dataType = 0;
    switch (format) {
    case SAMPLEFORMAT_UINT:
        dataType = bits <= 8 ? NVI_UINT8 : bits <= 16 ? NVI_UINT16 : bits <= 32 ? NVI_UINT32 : 0;
        break;
    case SAMPLEFORMAT_INT:
        dataType = bits <= 8 ? NVI_SINT8 : bits <= 16 ? NVI_SINT16 : bits <= 32 ? NVI_SINT32 : 0;
        break;
    case SAMPLEFORMAT_IEEEFP:
        dataType = bits <= 32 ? NVI_FLOAT32 : bits <= 64 ? NVI_FLOAT64 : 0;
        break;
    default:
        return kInternalError;
    }
    // Samples whose unpacked width is not their type's (24-bit integers,
    // 16-bit floats, 1-bit floats) have no copy into the type. Bit-packed
    // samples (GDAL's NBITS) of 1 to 15 bits unpack to 8- or 16-bit samples
    // of that precision.
    const bool unpacks = bits % 8 == 0 || bits < 16;
    // A 12-bit unsigned sample is given the 16-bit type and unpacks to (12 + 7) / 8 = 2 bytes, so
    // it passes. A 20-bit one is neither whole bytes nor below 16 bits, and a 48-bit float unpacks
    // to 6 bytes where its type has 8; both are refused.
    if (dataType == 0 || bits == 0 || !unpacks || unpackedBytes(bits) != getDataTypeNumBytes(dataType)) {
        return kUnsupportedBitsPerSample;
    }
    bitsPerSample_ = bits;
    bytesPerSample_ = unpackedBytes(bits);

    std::uint16_t samples = 1;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (samples == 0) {
        return kUnsupportedNumBands;
    }
    samplesPerPixel_ = samples;
    std::uint16_t photometric = 0;
    if (!TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric)) {
        photometric = 0;
    }
    photometric_ = photometric;

    NVIColorSpace alpha = 0;
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    // Only a single extra sample can be alpha. With two or more, or one of unspecified meaning,
    // alpha stays 0, yet the samples are still counted in numBands as ordinary bands.
    if (TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount == 1 && extra) {
        if (extra[0] == EXTRASAMPLE_ASSOCALPHA) {
            alpha = NVI_CS_PREMULTIPLIED;
        } else if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
            alpha = NVI_CS_ALPHA;
        }
    }

    NVIColorSpace colorSpace = 0;
    std::uint16_t numBands = samples;
    std::uint32_t precision = bits;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        colorSpace = NVI_CS_GRAYSCALE;
        break;
    case PHOTOMETRIC_RGB:
        colorSpace = NVI_CS_RGB;
        break;
    case PHOTOMETRIC_SEPARATED: {
        std::uint16_t inkSet = INKSET_CMYK;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_INKSET, &inkSet);
        colorSpace = inkSet == INKSET_CMYK ? NVI_CS_CMYK : NVI_CS_MULTISPECTRAL;
        break;
    }
    case PHOTOMETRIC_YCBCR:
        // Needs compression_, which open() has set. The colour mode is also set before
        // describeLayout asks for the scanline size, because libtiff's answer for subsampled
        // images depends on it.
        if (compression_ != COMPRESSION_JPEG || samples != 3) {
            return kUnsupportedColorSpace;
        }
        // libtiff converts to RGB while decoding.
        TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        colorSpace = NVI_CS_RGB;
        break;
    case PHOTOMETRIC_PALETTE: {
        std::uint16_t* red = nullptr;
        std::uint16_t* green = nullptr;
        std::uint16_t* blue = nullptr;
        // The depth is tested before the colour map is used: each of its three arrays has 2^bits
        // entries, 256 for 8-bit indexes, and the loops below read all of them.
        if (bits > 16 || !TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
            return kCannotReadFile;
        }
        const std::uint32_t entries = 1u << bits;
        bool grey = true;
        for (std::uint32_t i = 0; i < entries && grey; ++i) {
            grey = red[i] == green[i] && green[i] == blue[i];
        }
        // The table is stored as planes: all reds, then all greens, then all blues. Entry i of an
        // 8-bit palette has its green at 256 + i and its blue at 512 + i. Each 16-bit colour keeps
        // its high byte, so 0x8000 becomes 128.
        NVIPixelLookupTable table(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), entries);
        auto* bytes = static_cast<unsigned char*>(table.getTable());
        for (std::uint32_t i = 0; i < entries; ++i) {
            bytes[i] = static_cast<unsigned char>(red[i] >> 8);
            bytes[entries + i] = static_cast<unsigned char>(green[i] >> 8);
            bytes[2 * entries + i] = static_cast<unsigned char>(blue[i] >> 8);
        }
        if (const NVStatus status = setPixelLookupTable(&table)) {
            return status;
        }
        palette_ = true;
        // The bands are described by the 8-bit table entries and not by the width of the index, so
        // a 4-bit palette also reports a precision of 8.
        precision = 8;
        // A grey table that is not the identity (an inverted or a 4-bit
        // ramp) must be looked up, or the image shows its indexes.
        greyLookup_ = false;
        // Entry 1 of a 4-bit ramp is 0x1111, which the table holds as 17; that differs from index
        // 1, so the lookup is switched on. In an 8-bit ramp entry i is i * 257, whose high byte is
        // i again, and the indexes can stand as grey values.
        for (std::uint32_t i = 0; grey && bits <= 8 && i < entries && !greyLookup_; ++i) {
            greyLookup_ = bytes[i] != i;
        }
        // A grey palette keeps one band per stored sample, while a coloured one grows: an index
        // with alpha is two samples in the file and four bands in the scene.
        if (grey) {
            colorSpace = NVI_CS_GRAYSCALE;
        } else {
            colorSpace = NVI_CS_RGB;
            numBands = alpha ? 4 : 3;
        }
        break;
    }
    default:
        return kUnsupportedColorSpace;
    }

    NVIPixel props(colorSpace | alpha, numBands, dataType);
    for (std::uint16_t b = 0; b < numBands; ++b) {
        props.getSample(b).setPrecision(precision);
    }
    if (const NVStatus status = setPixelProps(props)) {
        return status;
    }
    // Has to follow setPixelProps, since the no-data pixel is built from the properties just set.
    return readNoData();
}

NVStatus TIFFXImageReader::readNoData()
{
    const TIFFDirectoryEntry* entry = directory_->findEntry(kTagGDALNoData);
    if (!entry || entry->count == 0) {
        return NV_SUCCESS;
    }
    double value = 0.0;
    if (entry->type == TIFF_TYPE_ASCII) {
        // The tag's bytes need not end in a null, so they are copied by length into a string that
        // supplies one. strtod stops at the first character that is not part of the number, which
        // drops padding after it.
        const std::string text(reinterpret_cast<const char*>(entry->value.data()), entry->value.size());
        value = std::strtod(text.c_str(), nullptr);
    } else {
        value = entry->getValueAsDouble(0);
    }
    // A value the samples cannot hold marks no pixel at all.
    NVIPixel noData(getPixelProps());
    for (std::uint16_t b = 0; b < noData.getNumBands(); ++b) {
        if (noData.getSample(b).setValueFromDouble(value) != NV_SUCCESS) {
            return NV_SUCCESS;
        }
    }
    // Blocks the file leaves out show the value as stored samples would
    // hold it: an expanded palette's bands all take the index, and a 1-bit
    // sample that is set unpacks to 255.
    const NVISample& sample = noData.getSample(0);
    // When the value was refused above, this is not reached and absentSample_ keeps its zeros. The
    // size test ensures that the bytes copied are laid out as one unpacked sample.
    if (sample.getNumBytes() == bytesPerSample_ && bytesPerSample_ <= sizeof(absentSample_)) {
        std::memcpy(absentSample_, sample.getValueAddr(), bytesPerSample_);
        if (bitsPerSample_ == 1 && !palette_ && absentSample_[0] != 0) {
            absentSample_[0] = 255;
        }
        // This tests bytes, not the number: a floating point no-data value of -0.0 has its sign
        // bit set and does not count as zero.
        absentZero_ = std::all_of(absentSample_, absentSample_ + bytesPerSample_,
                                  [](unsigned char byte) { return byte == 0; });
    }
    return setNoDataPixel(&noData);
}

NVStatus TIFFXImageReader::describeLayout()
{
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
    if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) {
        StatusData::begin(kUnsupportedPlanarConfig);
        StatusData::pushInt(planar);
        StatusData::end();
        return kUnsupportedPlanarConfig;
    }
    // With one sample per pixel both planar settings store the same bytes, so such a file is
    // treated as planar and a row is tileWidth_ samples long.
    chunky_ = samplesPerPixel_ > 1 && planar == PLANARCONFIG_CONTIG;
    tiled_ = TIFFIsTiled(tiff_) != 0;
    const std::uint32_t width = getWidth();
    const std::uint32_t height = getHeight();
    if (tiled_) {
        std::uint32_t tileWidth = 0;
        std::uint32_t tileLength = 0;
        TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileLength);
        tileWidth_ = tileWidth;
        tileLength_ = tileLength;
    } else {
        std::uint32_t rowsPerStrip = 0;
        if (!TIFFGetField(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip)) {
            rowsPerStrip = 0;
        }
        tileWidth_ = width;
        // A strip may claim more rows than the image has, often the largest 32-bit number for "all
        // in one strip". Cutting it to the height keeps the buffer sizes below in proportion to
        // the image.
        tileLength_ = rowsPerStrip >= height ? height : rowsPerStrip;
    }
    if (tileWidth_ == 0 || tileLength_ == 0) {
        return kCannotReadFile;
    }
    rowsPerStrip_ = tileLength_;
    piecesPerStrip_ = 1;
    // Rounds up: 1000 columns in tiles of 256 give (1000 + 255) / 256 = 4 whole tiles, and one
    // more for the rest only because of the added 255, so a width of 1025 gives 5. The sum is
    // 64-bit because two 32-bit sizes could wrap.
    tilesAcross_ = static_cast<std::uint32_t>((std::uint64_t(width) + tileWidth_ - 1) / tileWidth_);
    tilesDown_ = static_cast<std::uint32_t>((std::uint64_t(height) + tileLength_ - 1) / tileLength_);

    // 64-bit layout arithmetic: every factor is below 2^32, so no product of
    // two of them wraps, and the products are capped before use.
    const std::uint64_t samplesPerRow = std::uint64_t(tileWidth_) * (chunky_ ? samplesPerPixel_ : 1u);
    // Unpacked rows take whole bytes per sample, packed rows are rounded up once per row. Ten
    // pixels of three interleaved 1-bit samples are 30 bytes unpacked and (30 + 7) / 8 = 4 packed.
    unpackedRowBytes_ = samplesPerRow * bytesPerSample_;
    packedRowBytes_ = (samplesPerRow * bitsPerSample_ + 7) / 8;
    const std::uint64_t limit = getDecodeMemoryLimit();
    // The row is checked before it is multiplied by the tile length. Once it is within the limit,
    // at most 2^30, its product with a 32-bit length cannot wrap.
    if (unpackedRowBytes_ > limit) {
        return tooLargeToDecode(tiled_ ? "tile" : "strip row", unpackedRowBytes_, limit);
    }
    if (!tiled_ && std::uint64_t(tileLength_) * unpackedRowBytes_ > kStripPieceBytes && tileLength_ > 1) {
        // libtiff's scanline size must be the row the pieces are read in;
        // a layout whose scanlines differ cannot be read in pieces.
        if (std::uint64_t(TIFFScanlineSize64(tiff_)) == packedRowBytes_) {
            // A strip of 1000 rows of 10000 bytes exceeds 4 MiB, so a piece has 4194304 / 10000 =
            // 419 rows and the strip (1000 + 418) / 419 = 3 pieces, the last with 162 rows. The
            // lower bound of 1 serves rows that are themselves larger than a piece.
            const auto pieceRows = static_cast<std::uint32_t>(
                std::max<std::uint64_t>(1, kStripPieceBytes / unpackedRowBytes_));
            piecesPerStrip_ = (rowsPerStrip_ + pieceRows - 1) / pieceRows;
            tileLength_ = pieceRows;
            // Every strip counts the full number of pieces, the image's last one included. With
            // 2500 rows in the example above there are 3 strips and 9 tile rows, although the last
            // strip's 500 rows fill only 2 of its pieces. A tile row's strip is therefore its
            // number divided by piecesPerStrip_.
            const std::uint64_t strips = (std::uint64_t(height) + rowsPerStrip_ - 1) / rowsPerStrip_;
            tilesDown_ = static_cast<std::uint32_t>(strips * piecesPerStrip_);
        }
        // Asking for the scanline size can make libtiff record an error; it is dropped so that a
        // later step does not report it as its own.
        errors_.clear();
    }
    if (std::uint64_t(tileLength_) * unpackedRowBytes_ > limit) {
        return tooLargeToDecode(tiled_ ? "tile" : "strip", std::uint64_t(tileLength_) * unpackedRowBytes_, limit);
    }
    decodeBufferSize_ = std::uint64_t(tileLength_) * unpackedRowBytes_;
    const std::uint64_t packedSize = std::uint64_t(tileLength_) * packedRowBytes_;
    if (decodeBufferSize_ < packedSize) {
        return libraryError("tile or strip too large to decode");
    }
    // Packed data placed at this offset ends exactly where the buffer ends. A 256 x 256 tile of
    // single 1-bit samples needs 65536 bytes unpacked and 8192 packed, so the offset is 57344; for
    // samples of whole bytes both sizes are equal and it is 0.
    packedOffset_ = decodeBufferSize_ - packedSize;
    // A single strip image decoded in pieces is still read from the top:
    // it stays a source that cannot decode small regions cheaply.
    return setStripHeight(tileLength_);
}

NVStatus TIFFXImageReader::readDynamicRange()
{
    const TIFFDirectoryEntry* minimum = directory_->findEntry(kTagSMinSampleValue);
    if (!minimum) {
        minimum = directory_->findEntry(kTagMinSampleValue);
    }
    const TIFFDirectoryEntry* maximum = directory_->findEntry(kTagSMaxSampleValue);
    if (!maximum) {
        maximum = directory_->findEntry(kTagMaxSampleValue);
    }
    const std::uint16_t bands = getPixelProps().getNumBands();
    // The tags count stored samples, so a coloured palette, with one index per pixel but three
    // bands, does not match and its range is ignored. A mismatch is not an error: the image just
    // gets no dynamic range.
    if (!minimum || !maximum || minimum->count != bands || maximum->count != bands) {
        return NV_SUCCESS;
    }
    NVIPixel low(getPixelProps());
    NVIPixel high(getPixelProps());
    low.setSampleValuesToMin();
    high.setSampleValuesToMax();
    bool differs = false;
    for (std::uint16_t b = 0; b < bands; ++b) {
        // A value outside the type leaves its band at the type's end.
        low.getSample(b).setValueFromDouble(minimum->getValueAsDouble(b));
        high.getSample(b).setValueFromDouble(maximum->getValueAsDouble(b));
        differs = differs || low.getSample(b).getValueAsDouble() != high.getSample(b).getValueAsDouble();
    }
    // If the lowest and highest values agree in every band the range is empty and is not set; one
    // band that differs is enough to set it for all.
    return differs ? setDynamicRange(low, high) : NV_SUCCESS;
}

NVStatus TIFFXImageReader::readPrintResolutionAndCompression()
{
    NVIMetadataWriteHelper helper(*getMetadataDatabase());
    float x = 0.0f;
    if (TIFFGetField(tiff_, TIFFTAG_XRESOLUTION, &x) && x != 0.0f && std::isfinite(x)) {
        float y = 0.0f;
        // A missing or unusable vertical resolution takes the horizontal one, as for square
        // pixels. Without a usable horizontal value the vertical one is not looked at and no
        // resolution is written.
        if (!TIFFGetField(tiff_, TIFFTAG_YRESOLUTION, &y) || y == 0.0f || !std::isfinite(y)) {
            y = x;
        }
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (const NVStatus status = helper.setPrintResolution(x, y, unit)) {
            return status;
        }
    }
    if (compression_ == COMPRESSION_NONE) {
        return NV_SUCCESS;
    }
    return helper.setStringByName("IMAGE::INPUT_COMPRESSION_FORMAT", compressionName(compression_));
}

NVStatus TIFFXImageReader::readGeoTIFF(bool& found)
{
    found = false;
    if (!hasGeoTIFFTags(*directory_)) {
        return NV_SUCCESS;
    }
    NVIGeoCoord geo;
    if (const NVStatus status = geoTIFFKeysToMetadata(*directory_, *getMetadataDatabase(), geo, found)) {
        found = false;
        return status;
    }
    if (!found) {
        return NV_SUCCESS;
    }
    // The removal must come before setGeoCoord, or it would take away the coordinate just read.
    if (const NVStatus status = NVIMetadataWriteHelper(*getMetadataDatabase()).removeGeoCoord()) {
        return status;
    }
    return setGeoCoord(geo);
}

NVStatus TIFFXImageReader::readWorldFiles(bool& found)
{
    found = false;
    // World files made on case-insensitive systems come in either case
    // ("IMAGE.TFW" beside "IMAGE.TIF"); a "tfw" of any case comes first.
    NVFileSpec worldFile = file_.replaceSuffix("tfw");
    // Each pass tests the previous candidate before trying the next suffix, so the last one,
    // "TIFW", leaves the loop untested; readWorldFile reports through exists whether it is there.
    for (const char* suffix : {"TFW", "tifw", "TIFW"}) {
        if (worldFile.exists()) {
            break;
        }
        worldFile = file_.replaceSuffix(suffix);
    }
    // Starts from the coordinate set so far, so whatever readWorldFile leaves alone stays as the
    // GeoTIFF tags or the default gave it.
    NVIGeoCoord geo(getGeoCoord());
    bool exists = false;
    if (const NVStatus status = geo.readWorldFile(worldFile, false, exists)) {
        return status;
    }
    if (!exists) {
        return NV_SUCCESS;
    }
    found = true;
    return setGeoCoord(geo);
}

bool TIFFXImageReader::hasMetadataBlob(const char* type) const
{
    if (!type || !directory_) {
        return false;
    }
    if (std::strcmp(type, "xmp") == 0) {
        return directory_->findEntry(kTagXMLPacket) != nullptr;
    }
    if (std::strcmp(type, "exif") == 0) {
        return directory_->findEntry(TIFF_TAG_EXIF_IFD) != nullptr;
    }
    if (std::strcmp(type, "photoshop") == 0) {
        return directory_->findEntry(kTagPhotoshop) != nullptr;
    }
    if (std::strcmp(type, "iccprofile") == 0) {
        return directory_->findEntry(kTagICCProfile) != nullptr;
    }
    return false;
}

NVStatus TIFFXImageReader::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    // A null stream with NV_SUCCESS means that the file has no such blob or the type is unknown,
    // so callers must test the stream as well as the status.
    stream.reset();
    if (!type || !directory_) {
        return NV_SUCCESS;
    }
    std::uint16_t tag = 0;
    if (std::strcmp(type, "xmp") == 0) {
        tag = kTagXMLPacket;
    } else if (std::strcmp(type, "photoshop") == 0) {
        tag = kTagPhotoshop;
    } else if (std::strcmp(type, "iccprofile") == 0) {
        tag = kTagICCProfile;
    } else if (std::strcmp(type, "exif") == 0) {
        // EXIF is a directory of its own and not the bytes of one tag, so it is rebuilt and
        // written to memory as a stream, while the other types are copied from their entry.
        if (!directory_->findEntry(TIFF_TAG_EXIF_IFD)) {
            return NV_SUCCESS;
        }
        try {
            TIFFDirectoryHolder exif;
            if (const NVStatus status = buildExifDirectory(exif, *directory_)) {
                return status;
            }
            std::unique_ptr<NVIODynamicMemStream> memory(new (std::nothrow) NVIODynamicMemStream());
            if (!memory || memory->initialize(4096, 2.0f) != NV_SUCCESS || memory->open() != NV_SUCCESS) {
                return kStreamOutOfMemory;
            }
            if (const NVStatus status = writeTIFFDirectory(exif, *memory, true)) {
                return status;
            }
            // Writing left the position away from the start, and the caller is to read from the
            // first byte.
            if (const NVStatus status = memory->seek(0, NVIOStreamInf::Start)) {
                return status;
            }
            stream = std::move(memory);
            return NV_SUCCESS;
        } catch (...) {
            return statusFromException();
        }
    } else {
        return NV_SUCCESS;
    }
    const TIFFDirectoryEntry* entry = directory_->findEntry(tag);
    if (!entry) {
        return NV_SUCCESS;
    }
    // openMemStreamCopy takes a 32-bit size; a larger value would be cut short by the cast.
    if (entry->value.size() > 0xFFFFFFFFu) {
        return NV_OUT_OF_MEMORY;
    }
    NVIOStreamInf* copy = nullptr;
    const NVStatus status =
        openMemStreamCopy(copy, entry->value.data(), static_cast<std::uint32_t>(entry->value.size()));
    // The stream takes ownership before the status is returned, so a copy handed out along with a
    // failure is still released.
    stream.reset(copy);
    return status;
}

} // namespace Norvane
