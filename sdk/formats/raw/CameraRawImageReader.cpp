/*
 * Develops a camera raw file through LibRaw into an image held in memory and serves strips,
 * metadata and the source name from it. All the decoding happens in initialize, which acquires a
 * state for the file from the state table and develops it under the state's lock, so readers given
 * the same state share one development and one result. While LibRaw opens the file, exifCallback
 * collects its tags into that state. Strip and metadata calls work only after a successful
 * development and do not touch LibRaw again.
 */
#include "formats/raw/CameraRawImageReader.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <libraw/libraw.h>

#include "formats/raw/CameraRawState.h"
#include "formats/raw/CameraRawStateTable.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFTypes.h"

namespace Norvane {

namespace {

constexpr NVStatus kCannotOpenRaw = 50827;
constexpr NVStatus kCannotUnpackRaw = 50828;
constexpr NVStatus kCannotDecodeRaw = 50829;
constexpr NVStatus kCannotExtractRaw = 50830;

// The largest file LibRaw reads through its buffered stream (bigger ones are
// read with plain file I/O).
constexpr INT64 kMaxBufferedBytes = 262144000;

// The development: camera white balance, a fixed brightness without the
// automatic brightening, the fastest (bilinear) interpolation, and the
// colour profile embedded in the file when there is one.
constexpr float kBrightness = 1.72f;
// A writable array because LibRaw's camera_profile is a plain char pointer, which a string literal
// cannot initialise.
char kEmbeddedProfile[] = "embed";

// EXIF tag numbers under which LibRaw reports a few maker-specific fields.
constexpr int kMakerTagPrefix = 0x30000;
// First-directory tags arrive as this prefix plus the tag number: 0x10010F stands for tag 0x010F
// (271).
constexpr int kFirstIFDPrefix = 0x100000;
constexpr std::uint16_t kTagISOSpeedRatings = 34855;

// Goes by the file suffix alone, ignoring case; a file without a suffix gets false. When true,
// decodeRaw sets the automatic flag in addition to the camera white balance flag, not instead of
// it.
bool wantsAutoWhiteBalance(const NVFileSpec& file)
{
    const char* suffix = file.getSuffix();
    return suffix && (strcasecmp(suffix, "dng") == 0 || strcasecmp(suffix, "mef") == 0);
}

// Memory from dcraw_make_mem_image must go back through dcraw_clear_mem. That function is static,
// so the image can outlive the LibRaw object, which decodeRaw relies on when it drops the decoder
// first.
struct ProcessedImageDeleter {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

} // namespace

// Returns null when memory runs out; otherwise the caller owns the reader.
CameraRawImageReader* CameraRawImageReader::create() { return new (std::nothrow) CameraRawImageReader(); }

CameraRawImageReader::CameraRawImageReader() : NVIImageReader(false) {}

CameraRawImageReader::~CameraRawImageReader() { CameraRawStateTable::instance().release(state_); }

std::uint64_t CameraRawImageReader::getDevelopmentCount()
{
    return CameraRawStateTable::instance().getDevelopmentCount();
}

// The state must be developed before the pixel properties and dimensions are set, since both come
// from the developed image. A failed development leaves state_ set, so a second call on the same
// reader gives NV_BAD_CONTEXT rather than another attempt.
NVStatus CameraRawImageReader::initialize(const NVFileSpec& file)
{
    if (const NVStatus status = init(nullptr)) {
        return status;
    }
    if (state_) {
        // Initialised before: the reader keeps the state it has.
        return NV_BAD_CONTEXT;
    }
    state_ = CameraRawStateTable::instance().acquire(file);
    if (!state_) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = decodeRaw(*state_)) {
        return status;
    }
    try {
        if (const NVStatus status = setPixelProps(state_->image.getPixelProps())) {
            return status;
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    if (const NVStatus status = setDimensions(state_->image.getNumCols(), state_->image.getNumRows())) {
        return status;
    }
    return setDefaultGeoCoord(*this);
}

// Runs the development once per state. Every exit after the developed check goes through
// setResult, so that failures are recorded as well as success and a later reader of the state gets
// them from reportResult.
NVStatus CameraRawImageReader::decodeRaw(State& state)
{
    const std::lock_guard guard(state.lock);
    if (state.developed) {
        // Developed, or failed, by an earlier reader, which held the lock
        // until it had finished.
        return state.reportResult();
    }
    // Counted before any work is done, so the number covers failed attempts too, but not readers
    // that find the state already developed.
    CameraRawStateTable::instance().countDevelopment();
    std::unique_ptr<LibRaw> raw(new (std::nothrow) LibRaw(0));
    if (!raw) {
        return state.setResult(NV_OUT_OF_MEMORY, nullptr);
    }
    // Must be installed before open_file, because LibRaw parses the metadata while opening.
    raw->set_exifparser_handler(&CameraRawImageReader::exifCallback, &state);
    const char* path = state.file.getUTF8String();
    int code = raw->open_file(path ? path : "", kMaxBufferedBytes);
    if (code != LIBRAW_SUCCESS) {
        return state.setResult(kCannotOpenRaw, libraw_strerror(code));
    }
    code = raw->unpack();
    if (code != LIBRAW_SUCCESS) {
        return state.setResult(kCannotUnpackRaw, libraw_strerror(code));
    }
    // No more tags are parsed from here on.
    raw->set_exifparser_handler(nullptr, nullptr);
    if (const NVStatus status = state.copyTags(*raw)) {
        return state.setResult(status, nullptr);
    }

    libraw_output_params_t& params = raw->imgdata.params;
    params.bright = kBrightness;
    params.user_qual = 0;
    params.no_auto_bright = 1;
    params.use_camera_wb = 1;
    params.camera_profile = kEmbeddedProfile;
    if (wantsAutoWhiteBalance(state.file)) {
        params.use_auto_wb = 1;
    }
    code = raw->dcraw_process();
    if (code != LIBRAW_SUCCESS) {
        return state.setResult(kCannotDecodeRaw, libraw_strerror(code));
    }
    code = LIBRAW_SUCCESS;
    const std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter> image(raw->dcraw_make_mem_image(&code));
    if (!image || code != LIBRAW_SUCCESS) {
        // A null image with a success code would otherwise be reported with the text for no error.
        return state.setResult(kCannotExtractRaw, libraw_strerror(code != LIBRAW_SUCCESS ? code : LIBRAW_UNSPECIFIED_ERROR));
    }
    // The processed image is a block of its own; LibRaw's working buffers can go.
    raw.reset();

    const std::uint16_t bands = image->colors;
    const std::uint32_t sampleBytes = image->bits > 8 ? 2 : 1;
    // The size is checked because importDataBIP gets only a pointer. For example, 6000 x 4000
    // pixels with 3 bands of 1 byte need 72,000,000 bytes. Widening the first factor keeps the
    // product from overflowing 32 bits.
    const std::uint64_t needed = std::uint64_t(image->width) * image->height * bands * sampleBytes;
    if (image->type != LIBRAW_IMAGE_BITMAP || bands == 0 || needed > image->data_size) {
        return state.setResult(kCannotExtractRaw, libraw_strerror(LIBRAW_UNSPECIFIED_ERROR));
    }
    NVStatus status = NV_SUCCESS;
    try {
        // One or two bands count as grey, three or more as RGB. Exceptions become a status here so
        // that setResult is still reached.
        const NVIPixel props(bands < 3 ? NVI_CS_GRAYSCALE : NVI_CS_RGB, bands,
                             sampleBytes == 2 ? NVI_UINT16 : NVI_UINT8);
        status = state.image.initialize(props, image->width, image->height);
        if (status == NV_SUCCESS) {
            status = state.image.importDataBIP(image->data);
        }
    } catch (const NVUtilException& e) {
        status = e.status;
    }
    return state.setResult(status, nullptr);
}

// Pixel bytes plus the XMP packet, or 0 without a successful development. Starting from a 64-bit
// factor keeps large images from overflowing.
std::uint64_t CameraRawImageReader::getDecodedSize() const
{
    if (!state_ || !state_->developed || state_->status != NV_SUCCESS) {
        return 0;
    }
    const std::uint64_t pixelBytes = getPixelProps().getNumBytes();
    return pixelBytes * getHeight() * getWidth() + state_->xmp.size();
}

// Success with an empty stream means there is no such metadata, so callers must test the stream as
// well as the status.
NVStatus CameraRawImageReader::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    stream.reset();
    if (!type || !state_ || !state_->developed || state_->status != NV_SUCCESS) {
        return NV_SUCCESS;
    }
    if (std::strcmp(type, "xmp") == 0) {
        if (state_->xmp.empty()) {
            return NV_SUCCESS;
        }
        NVIOStreamInf* copy = nullptr;
        const NVStatus status =
            openMemStreamCopy(copy, state_->xmp.data(), static_cast<std::uint32_t>(state_->xmp.size()));
        // Takes ownership before the status is looked at, so a stream handed back along with an
        // error is not leaked.
        stream.reset(copy);
        return status;
    }
    if (std::strcmp(type, "exif") == 0) {
        return state_->writeExifBlob(stream);
    }
    return NV_SUCCESS;
}

// Nothing to prepare, as initialize has already developed the whole image; strips can therefore be
// asked for in any order and more than once.
NVStatus CameraRawImageReader::decodeBegin(const NVIPixel&, const NVIScene&) { return NV_SUCCESS; }

NVStatus CameraRawImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!state_ || !state_->developed || state_->status != NV_SUCCESS) {
        return NV_BAD_CONTEXT;
    }
    const NVISceneBuffer& image = state_->image;
    const std::int64_t col = stripScene.getUpperLeftCol();
    const std::int64_t row = stripScene.getUpperLeftRow();
    const std::int64_t cols = stripScene.getNumCols();
    const std::int64_t rows = stripScene.getNumRows();
    // The sums are 64-bit, so they cannot wrap before the test. With 6000 columns, a strip at
    // column 5000 may be 1000 wide but not 1001. Only after this test is narrowing to 32 bits
    // harmless.
    if (col < 0 || row < 0 || cols < 0 || rows < 0 || col + cols > image.getNumCols()
        || row + rows > image.getNumRows()) {
        return NVI_SCENE_OUT_OF_RANGE;
    }
    try {
        const NVISceneBuffer window(image, std::uint32_t(col), std::uint32_t(row), std::uint32_t(cols),
                                    std::uint32_t(rows));
        return buffer.importData(window);
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

NVStatus CameraRawImageReader::decodeEnd() { return NV_SUCCESS; }

const char* CameraRawImageReader::getSourceName() const
{
    const char* path = state_ ? state_->file.getUTF8String() : nullptr;
    return path ? path : "";
}

// Called by LibRaw during decodeRaw, on the thread that already holds state.lock, so it must not
// take that lock. It picks a directory and a 16-bit tag number from the range the tag falls in;
// tags outside the listed ranges are dropped.
void CameraRawImageReader::exifCallback(void* context, int tag, int type, int count, unsigned byteOrder, void* stream,
                                        long long base)
{
    if (!context || !stream || type < 0 || type > 0xFFFF) {
        return;
    }
    State& state = *static_cast<State*>(context);
    TIFFDirectory* directory = nullptr;
    std::uint16_t stored = 0;
    if (tag >= 0 && tag <= 0xFFFF) {
        directory = state.getExifDirectory();
        stored = std::uint16_t(tag);
    } else if (tag >= kFirstIFDPrefix && tag <= kFirstIFDPrefix + 0xFFFF) {
        directory = &state.tags;
        stored = std::uint16_t(tag & 0xFFFF);
    } else if (tag == kMakerTagPrefix + 23) {
        directory = state.getExifDirectory();
        stored = kTagISOSpeedRatings;
    } else if (tag == kMakerTagPrefix + 271 || tag == kMakerTagPrefix + 272 || tag == kMakerTagPrefix + 274) {
        // These are the standard TIFF numbers for make, model and orientation, so removing the
        // prefix is enough: 0x30000 + 271 is stored as 271.
        directory = &state.tags;
        stored = std::uint16_t(tag - kMakerTagPrefix);
    } else if (tag == kMakerTagPrefix + TIFF_TAG_GPS_IFD) {
        directory = &state.tags;
        stored = TIFF_TAG_GPS_IFD;
    }
    if (!directory) {
        return;
    }
    // 0x4D4D is "MM", the TIFF mark for big-endian data; any other value is passed on as not
    // big-endian.
    state.addTagFromStream(*directory, stored, std::uint16_t(type), static_cast<std::uint32_t>(count),
                           byteOrder == 0x4D4D, *static_cast<LibRaw_abstract_datastream*>(stream), base);
}

} // namespace Norvane
