/*
 * Presents a JPEG file as an image stage. Initialization opens the file, starts a decompressor and
 * fills in size, pixel type, resolution and georeferencing; after that each strip's rows and
 * columns are requested from the same decompressor. Starting it also fills markerIndex_, which
 * later tells the blob methods where a payload lies in the file. The decompressor reads through
 * stream_ without owning it, so the stream has to live longer, and it normally stays closed
 * between uses.
 */
#include "formats/jpeg/JpegImageReader.h"

#include <cmath>
#include <new>

#include "foundation/ExifAccessors.h"
#include "formats/jpeg/JpegDecompressor.h"
#include "formats/jpeg/JpegMarkerIndex.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOSubStream.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFDirectory.h"

namespace Norvane {

namespace {

constexpr NVStatus kCannotOpenFile = 7012;
constexpr NVStatus kUnknownColorSpace = 7251;
// This status and the next are the two that readExifResolution turns into success, because an
// image stays usable without an EXIF resolution.
constexpr NVStatus kBadIFDRead = 50512;
constexpr NVStatus kIFDKeyNotFound = 50514;

} // namespace

JpegImageReader* JpegImageReader::create() { return new (std::nothrow) JpegImageReader(); }

JpegImageReader::JpegImageReader() : NVIGeoImageReader(false) {}

// Teardown runs against the order of use: the decompressor still refers to stream_, so its library
// state goes first and the stream is closed last.
JpegImageReader::~JpegImageReader()
{
    markerIndex_.reset();
    if (decompressor_) {
        decompressor_->destroy();
        decompressor_.reset();
    }
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
}

// The order matters: readHeader needs the stream created here, and it stores the default
// georeferencing, so the world file has to be read after it. The first failing step ends the call
// with its status.
NVStatus JpegImageReader::initialize(const NVFileSpec& file, bool useWorldFile)
{
    if (!file.exists()) {
        return NV_BAD_PARAMETER;
    }
    if (const NVStatus status = NVIGeoImageReader::init(useWorldFile)) {
        return status;
    }
    fileSize_ = file.getFileSize();
    stream_.reset(openFileStream(file, "rb"));
    if (!stream_) {
        StatusData::begin(kCannotOpenFile);
        StatusData::pushFileSpec(file);
        StatusData::end();
        return kCannotOpenFile;
    }
    if (const NVStatus status = NVIMetadataWriteHelper(*getMetadataDatabase()).setInputName(file.getUTF8String())) {
        return status;
    }
    if (const NVStatus status = readHeader()) {
        return status;
    }
    bool found = false;
    return readWorldFile(file, found, true);
}

// Settles which library build reads the file, then stores the defaults and the file's facts. The
// EXIF resolution comes last because startDecompressor may already have stored the JFIF density,
// which a readable EXIF value replaces.
NVStatus JpegImageReader::readHeader()
{
    // From here on the source opens the file for each block it reads.
    stream_->close();
    eightBit_ = true;
    markerIndex_.reset();
    NVStatus status = startDecompressor(true);
    // decompressor_ is null here when create ran out of memory, so both this condition and the
    // cleanup below test it before use.
    if (status != NV_SUCCESS && status != kUnknownColorSpace &&
        !(decompressor_ && decompressor_->exceededMemoryLimit())) {
        // Perhaps a 12-bit file: the 8-bit build refuses it with "Unsupported
        // JPEG data precision 12". A file both builds refuse reports the
        // 12-bit build's message. A readable file of the wrong component
        // count is refused as it is, and so is an 8-bit file too large to
        // decode, whose message the 12-bit build's would hide.
        if (decompressor_) {
            decompressor_->destroy();
            decompressor_.reset();
        }
        eightBit_ = false;
        // The first try may have recorded markers before it failed; a fresh index keeps them from
        // mixing with those of the second pass over the same file.
        markerIndex_.reset();
        status = startDecompressor(false);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    setIsSelective(false);
    if (const NVStatus s = setDefaultGeoCoord(*this)) {
        return s;
    }
    if (const NVStatus s = storeBackgroundPixel(nullptr)) {
        return s;
    }
    if (const NVStatus s = storeNoDataPixel(nullptr)) {
        return s;
    }
    NVIMetadataWriteHelper helper(*getMetadataDatabase());
    if (const NVStatus s = helper.setInputFormat("JPEG")) {
        return s;
    }
    if (const NVStatus s = helper.setInputFileSize(static_cast<double>(fileSize_))) {
        return s;
    }
    if (markerIndex_ && !markerIndex_->exif.empty()) {
        return readExifResolution();
    }
    return NV_SUCCESS;
}

// Starts one library build and turns its header into the stage's properties. When start fails,
// decompressor_ stays set, which lets readHeader ask it whether the memory limit was the reason.
NVStatus JpegImageReader::startDecompressor(bool eightBit)
{
    decompressor_.reset(JpegDecompressor::create(eightBit));
    if (!decompressor_) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = decompressor_->start(*stream_, markerIndex_)) {
        return status;
    }
    const JpegDecompressor::Header& header = decompressor_->getHeader();
    if (const NVStatus status = setDimensions(header.width, header.height)) {
        return status;
    }
    NVIColorSpace colorSpace = 0;
    // The component count alone decides the color space, so a file with 2 components ends here
    // with kUnknownColorSpace although libjpeg could read its header.
    switch (header.components) {
    case 1:
        colorSpace = NVI_CS_GRAYSCALE;
        break;
    case 3:
        colorSpace = NVI_CS_RGB;
        break;
    case 4:
        colorSpace = NVI_CS_CMYK;
        break;
    default:
        return kUnknownColorSpace;
    }
    try {
        const NVIPixel props(colorSpace, static_cast<std::uint16_t>(header.components),
                             eightBit ? NVI_UINT8 : NVI_UINT16);
        if (const NVStatus status = setPixelProps(props)) {
            return status;
        }
        // 12-bit samples sit in 16-bit storage, so the range is stored explicitly as 0..4095 (2^12
        // - 1); the data type alone would suggest a maximum of 65535.
        if (!eightBit) {
            NVIPixel minimum(props);
            NVIPixel maximum(props);
            minimum.setSampleValuesToMin();
            maximum.setAllSampleValuesFromDouble(4095.0);
            if (const NVStatus status = storeDynamicRange(minimum, maximum)) {
                return status;
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // A density of zero carries no resolution, so nothing is stored for it. The JFIF unit codes
    // lie one below the EXIF ones: 0 (aspect ratio only) becomes 1, 1 (per inch) becomes 2 and 2
    // (per centimeter) becomes 3; an undefined code such as 7 becomes 0.
    if (header.jfif && header.xDensity != 0 && header.yDensity != 0) {
        const std::int32_t unit = header.densityUnit == 0   ? 1
                                  : header.densityUnit == 1 ? 2
                                  : header.densityUnit == 2 ? 3
                                                            : 0;
        if (const NVStatus status = NVIMetadataWriteHelper(*getMetadataDatabase())
                                        .setPrintResolution(header.xDensity, header.yDensity, unit)) {
            return status;
        }
    }
    // Strips get the height of one libjpeg read, so with 8 rows per read a strip is 8 rows high.
    return setStripHeight(header.rowsPerRead);
}

// Each step runs only while the status is still success, instead of returning early, so that the
// blob is closed on every path. Failures other than the two tolerated ones are passed on and make
// readHeader fail.
NVStatus JpegImageReader::readExifResolution()
{
    std::unique_ptr<NVIOStreamInf> blob;
    NVStatus status = getMetadataBlob("exif", blob);
    if (status == NV_SUCCESS && blob) {
        TIFFDirectoryHolder directory;
        status = loadTIFFDirectory(directory, *blob);
        if (status == NV_FAILURE) {
            // A block without a TIFF byte-order mark is no directory either.
            status = kBadIFDRead;
        }
        float x = 0.0f;
        float y = 0.0f;
        std::int32_t unit = 0;
        if (status == NV_SUCCESS) {
            status = getExifResolution(directory, x, y, unit);
        }
        if (status == NV_SUCCESS) {
            status = NVIMetadataWriteHelper(*getMetadataDatabase()).setPrintResolution(x, y, unit);
        }
        blob->close();
    }
    // A block that is no readable TIFF directory leaves the JFIF values.
    return status == kBadIFDRead || status == kIFDKeyNotFound ? NV_SUCCESS : status;
}

// Success with a null stream means the file has no such blob, so a caller has to test both the
// status and the pointer.
NVStatus JpegImageReader::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    stream.reset();
    if (!markerIndex_ || !stream_) {
        return NV_SUCCESS;
    }
    const JpegMarkerIndex::Map* entries = markerIndex_->select(type);
    if (!entries || entries->empty()) {
        return NV_SUCCESS;
    }
    if (entries->size() > 1) {
        return joinBlobEntries(*entries, stream);
    }
    // A window on a file stream of its own, so that the blob outlives reads
    // and the reader itself.
    const JpegMarkerIndex::Entry& entry = entries->begin()->second;
    std::unique_ptr<NVIOStreamInf> file(stream_->duplicate());
    std::unique_ptr<NVIOSubStream> window(new (std::nothrow) NVIOSubStream());
    if (!file || !window) {
        return NV_OUT_OF_MEMORY;
    }
    const auto start = static_cast<std::int64_t>(entry.offset);
    // The window's bounds are the entry's offset and offset plus length: 30 and 130 for 100 bytes
    // at offset 30. The duplicate is released to the window only after this call succeeds; on
    // failure the unique_ptr still deletes it.
    if (const NVStatus status = window->initialize(file.get(), start, start + entry.length, true)) {
        return status;
    }
    file.release();
    if (const NVStatus status = window->open()) {
        return status;
    }
    stream = std::move(window);
    return NV_SUCCESS;
}

// The chunks of a blob split over several markers (an ICC profile in several
// APP2 chunks), joined in ascending key order into one memory stream.
NVStatus JpegImageReader::joinBlobEntries(const JpegMarkerIndex::Map& entries,
                                          std::unique_ptr<NVIOStreamInf>& stream) const
{
    std::uint64_t total = 0;
    for (const auto& [key, entry] : entries) {
        total += entry.length;
    }
    NVIOStreamInf& file = *stream_;
    // The stream is usually closed at this point. If it was already open, it stays open and
    // returns to its former position, so that its other user does not notice the reads.
    const bool opened = !file.isOpen();
    if (opened) {
        if (const NVStatus status = file.open()) {
            return status;
        }
    }
    const std::int64_t position = file.tell();
    std::unique_ptr<NVIOMemStream> memory(new (std::nothrow) NVIOMemStream());
    NVStatus status = memory ? memory->initialize(total) : NV_OUT_OF_MEMORY;
    if (status == NV_SUCCESS) {
        status = memory->open();
    }
    // A failed step ends the loop but not the method, because the stream's position and open state
    // still have to be restored below.
    for (auto it = entries.begin(); status == NV_SUCCESS && it != entries.end(); ++it) {
        status = file.seek(static_cast<std::int64_t>(it->second.offset), NVIOStreamInf::Start);
        if (status == NV_SUCCESS) {
            status = copyStreamBytes(*memory, file, it->second.length);
        }
    }
    if (status == NV_SUCCESS) {
        // Copying leaves the memory stream at its end, while the caller expects to read from the
        // first byte.
        status = memory->seek(0, NVIOStreamInf::Start);
    }
    if (position >= 0) {
        file.seek(position, NVIOStreamInf::Start);
    }
    if (opened) {
        file.close();
    }
    if (status == NV_SUCCESS) {
        stream = std::move(memory);
    }
    return status;
}

// Answers from the index alone without touching the file, so true does not promise that reading
// the blob will succeed.
bool JpegImageReader::hasMetadataBlob(const char* type) const
{
    if (!markerIndex_) {
        return false;
    }
    const JpegMarkerIndex::Map* entries = markerIndex_->select(type);
    return entries && !entries->empty();
}

// There is nothing to prepare: the decompressor was started during initialization, and readRows
// finds its own way to the wanted row.
NVStatus JpegImageReader::decodeBegin(const NVIPixel&, const NVIScene&) { return NV_SUCCESS; }

NVStatus JpegImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    const std::int32_t firstRow = stripScene.getUpperLeftRow();
    // The lower left row is the strip's last row, hence the + 1: rows 16 to 31 give an endRow of
    // 32. An empty strip succeeds even without a decompressor.
    const std::int32_t endRow = stripScene.getLowerLeftRow() + 1;
    const std::int32_t firstCol = stripScene.getUpperLeftCol();
    if (firstRow >= endRow) {
        return NV_SUCCESS;
    }
    if (!decompressor_) {
        return NV_BAD_CONTEXT;
    }
    const double width = std::trunc(stripScene.getWidth());
    // These tests must come before the unsigned casts, which would turn column -1 into 4294967295.
    // The negated form also rejects a width that is NaN.
    if (firstRow < 0 || firstCol < 0 || !(width >= 0.0 && width <= double(getWidth()))) {
        return NVI_SCENE_OUT_OF_RANGE;
    }
    return decompressor_->readRows(buffer, static_cast<std::uint32_t>(firstRow), static_cast<std::uint32_t>(endRow),
                                   static_cast<std::uint32_t>(firstCol), static_cast<std::uint32_t>(width));
}

NVStatus JpegImageReader::decodeEnd() { return NV_SUCCESS; }

std::uint64_t JpegImageReader::getDecoderMemory() const
{
    return decompressor_ ? decompressor_->getCoefficientBytes() : 0;
}

const char* JpegImageReader::getSourceName() const { return stream_ ? stream_->getID() : nullptr; }

} // namespace Norvane
