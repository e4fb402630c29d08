/*
 * Picks an image reader by file suffix and supplies the functions that create readers, set them up
 * and query them. A table of function pointers has one row per reader class plus a few shared
 * helpers, and callers reach it through an atomic pointer, so the whole table can be swapped at
 * run time. Readers registered for extra suffixes live apart from it, in a list guarded by a
 * mutex, and chooseReader() does not consult that list.
 */
#include "ReaderFactory.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "formats/gdal/AuxXmlDataset.h"
#include "formats/raw/CameraRawImageReader.h"
#include "pipeline/ImageStageRef.h"
#include "geometry/NVIApplyOrientationFilter.h"
#include "foundation/NVIOStreamInf.h"
#include "formats/png/PNGImageReader.h"
#include "pyrion/container/PyrionGeneration.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "formats/jpeg/JpegImageReader.h"
#include "foundation/NVFileSpec.h"
#include "foundation/StatusData.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "Utils.h"

namespace Norvane::ReaderFactory {

namespace {

// The class behind each reader row. Binding a format's real reader is a
// change of its line here.
using PyrionReader = PyrionImageReader;
using J2KReader = UnavailableReader;        // later: J2KImageReader
using PNGReader = PNGImageReader;
using JpegReader = JpegImageReader;
using TIFFReader = TIFFXImageReader;
using CameraRawReader = CameraRawImageReader;

// These templates give readers of different classes the same function signatures for the table.
// The ones that take a reader downcast with static_cast, which checks nothing, so a reader may
// only be passed to functions from the row that created it.
template <typename Reader>
NVIImageStage* createReader()
{
    return Reader::create();
}

// The options each row initialises its reader with.
template <typename Reader>
NVStatus initializePyrion(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    // Memory option 1 and stream option 3.
    return static_cast<Reader&>(reader).initialize(file, worldFile, 1, 3);
}

template <typename Reader>
NVStatus initializeJ2K(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    // Persistent decoding, and a rate of -1.0: no limit on the bytes read.
    return static_cast<Reader&>(reader).initialize(file, true, -1.0, worldFile);
}

template <typename Reader>
NVStatus initializePNG(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    return static_cast<Reader&>(reader).initialize(file, worldFile, true);
}

template <typename Reader>
NVStatus initializeWithWorldFile(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    return static_cast<Reader&>(reader).initialize(file, worldFile);
}

// The world file flag is ignored but stays in the signature, so that the function fits the same
// table column as the others.
template <typename Reader>
NVStatus initializeFileOnly(NVIImageStage& reader, const NVFileSpec& file, bool)
{
    return static_cast<Reader&>(reader).initialize(file);
}

// Among the built-in rows only TIFF fills this column. The others hold null there, so a caller has
// to test the pointer first.
template <typename Reader>
std::int32_t orientationOf(const NVIImageStage& reader)
{
    return static_cast<const Reader&>(reader).getOrientation();
}

template <typename Reader>
std::uint64_t decodedSizeOf(const NVIImageStage& reader)
{
    return static_cast<const Reader&>(reader).getDecodedSize();
}

// A JPEG reader costs the raster rows' fixed estimate plus the coefficient
// buffer its progressive or multi-scan decode keeps while it sits idle.
std::uint64_t jpegReaderMemory(const NVIImageStage& reader)
{
    constexpr std::uint64_t kFixed = 524288;
    // With 1000000 bytes of decoder memory the result is 1524288.
    return kFixed + static_cast<const JpegReader&>(reader).getDecoderMemory();
}

NVStatus bindGetPyrionGeneration(const NVFileSpec& file, std::int32_t& generation, bool& raster)
{
    std::uint8_t value = 0;
    const NVStatus status = getPyrionGeneration(file, value, raster);
    // Copied whatever the status is. If the call fails without writing a value, the caller gets 0.
    generation = value;
    return status;
}

// The SDK helpers work on a plain counted head: hand them a reference of
// their own and keep whatever they leave as the head.
template <typename Push>
NVStatus pushOnHead(ImageStageRef& head, Push&& push)
{
    NVIImageStage* stage = head.stage;
    if (!stage) {
        return NV_NULL_POINTER;
    }
    stage->retain();
    const NVStatus status = push(stage);
    // Done on failure too, since push may have replaced the stage before it returned an error.
    head.reset(stage);
    stage->release();
    return status;
}

NVStatus bindPushExifOrientationFilter(ImageStageRef& head)
{
    return pushOnHead(head, [](NVIImageStage*& stage) { return pushExifOrientationFilter(stage); });
}

NVStatus bindPushApplyOrientationFilter(ImageStageRef& head, std::int32_t orientation)
{
    return pushOnHead(head, [orientation](NVIImageStage*& stage) {
        return pushApplyOrientationFilter(stage, orientation);
    });
}

// A GDAL side file beside any image places it; the cache looks at neither
// the status nor whether one was found.
NVStatus bindReadAuxXmlGeoCoord(NVIImageStage& stage, const NVFileSpec& file)
{
    // Needed only as an output argument; its value is dropped and the status alone is returned.
    bool found = false;
    return readAuxXmlGeoCoord(&stage, file, found);
}

// The initialisers are matched by position, so rows and columns must keep the order of the members
// in Bindings. The columns after the name are create, initialise, orientation, memory and decoded
// size, with null where a reader offers none.
const Bindings builtInBindings = {
    {"PyrionImageReader", &createReader<PyrionReader>, &initializePyrion<PyrionReader>, nullptr, nullptr, nullptr},
    {"J2KImageReader", &createReader<J2KReader>, &initializeJ2K<J2KReader>, nullptr, nullptr, nullptr},
    {"PNGImageReader", &createReader<PNGReader>, &initializePNG<PNGReader>, nullptr, nullptr, nullptr},
    {"JPEGImageReader", &createReader<JpegReader>, &initializeWithWorldFile<JpegReader>, nullptr, &jpegReaderMemory,
     nullptr},
    {"TIFFXImageReader", &createReader<TIFFReader>, &initializeWithWorldFile<TIFFReader>, &orientationOf<TIFFReader>,
     nullptr, nullptr},
    {"CameraRawImageReader", &createReader<CameraRawReader>, &initializeFileOnly<CameraRawReader>, nullptr, nullptr,
     &decodedSizeOf<CameraRawReader>},
    &bindGetPyrionGeneration,
    &bindPushExifOrientationFilter,
    &bindPushApplyOrientationFilter,
    &bindReadAuxXmlGeoCoord,
};

std::atomic<const Bindings*> currentBindings{&builtInBindings};

struct ExtraReader {
    std::string suffix;
    ReaderClass reader;
};

std::mutex extraReadersMutex;
// Call this only with extraReadersMutex held. The list is built on first use, so a registration
// made while other static objects are being set up still finds it constructed.
std::vector<ExtraReader>& extraReaders()
{
    static std::vector<ExtraReader> readers;
    return readers;
}

} // namespace

ReaderKind chooseReader(const char* suffix, bool haveCache)
{
    if (!suffix) {
        suffix = "";
    }
    if (isPyrionExtension(suffix)) {
        return ReaderKind::Pyrion;
    }
    if (isJpeg2000Extension(suffix)) {
        return ReaderKind::JPEG2000;
    }
    if (isPngExtension(suffix)) {
        return ReaderKind::PNG;
    }
    if (isJpegExtension(suffix)) {
        return ReaderKind::JPEG;
    }
    if (isTiffExtension(suffix)) {
        return ReaderKind::TIFF;
    }
    // The suffix "index" counts only when there is a cache. Without one it goes on to the camera
    // raw test and then to Unsupported.
    if (haveCache && Utils::equalsIgnoreCase(suffix, "index")) {
        return ReaderKind::TileIndex;
    }
    if (isCameraRawExtension(suffix)) {
        return ReaderKind::CameraRaw;
    }
    return ReaderKind::Unsupported;
}

const Bindings& getBindings()
{
    // The acquire load pairs with the release store in setBindings(), so a thread that sees a new
    // table also sees its contents filled in.
    return *currentBindings.load(std::memory_order_acquire);
}

const Bindings& getBuiltInBindings()
{
    return builtInBindings;
}

// Null brings the built-in table back. Only the pointer is stored, so the caller's table must be
// complete before this call and stay alive as long as anyone may use it.
void setBindings(const Bindings* bindings)
{
    currentBindings.store(bindings ? bindings : &builtInBindings, std::memory_order_release);
}

void registerExtraReader(const char* suffix, const ReaderClass& reader)
{
    const std::lock_guard lock(extraReadersMutex);
    auto& readers = extraReaders();
    for (ExtraReader& entry : readers) {
        // An entry whose suffix differs only in case is replaced, not added, so a suffix has at
        // most one entry and findExtraReader() can stop at the first match. The suffix must not be
        // null here.
        if (Utils::equalsIgnoreCase(entry.suffix, suffix)) {
            entry.reader = reader;
            return;
        }
    }
    readers.push_back({suffix, reader});
}

void unregisterExtraReader(const char* suffix)
{
    const std::lock_guard lock(extraReadersMutex);
    auto& readers = extraReaders();
    std::erase_if(readers, [&](const ExtraReader& entry) { return Utils::equalsIgnoreCase(entry.suffix, suffix); });
}

std::optional<ReaderClass> findExtraReader(const char* suffix)
{
    const std::lock_guard lock(extraReadersMutex);
    for (const ExtraReader& entry : extraReaders()) {
        if (Utils::equalsIgnoreCase(entry.suffix, suffix ? suffix : "")) {
            // Returned as a copy, so the result stays usable after the lock is gone, even if the
            // entry is replaced or removed.
            return entry.reader;
        }
    }
    return std::nullopt;
}

UnavailableReader* UnavailableReader::create()
{
    return new (std::nothrow) UnavailableReader();
}

NVStatus UnavailableReader::refuse(const NVFileSpec& file)
{
    // The note carries the file's path for the error report. A null path becomes an empty text.
    StatusData::setNote(NV_NOT_IMPLEMENTED, file.getUTF8String() ? file.getUTF8String() : "");
    return NV_NOT_IMPLEMENTED;
}

} // namespace Norvane::ReaderFactory
