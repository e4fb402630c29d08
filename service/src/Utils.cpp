#include "Utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include <cpl_conv.h>

#include "foundation/Error.h"
#include "FileOpener.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVUtilException.h"
#include "ReaderFactory.h"

namespace Norvane::Utils {

namespace {

// ASCII case folding only: option words are plain English, and the process
// locale must not change what they mean.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool isTrue(std::string_view text)
{
    return equalsIgnoreCase(text, "true") || equalsIgnoreCase(text, "yes");
}

bool isFalse(std::string_view text)
{
    return equalsIgnoreCase(text, "false") || equalsIgnoreCase(text, "no");
}

bool isSame(std::string_view text)
{
    return equalsIgnoreCase(text, "same");
}

namespace {

using ReaderFactory::ReaderClass;
using ReaderFactory::ReaderKind;

// Fixed estimates of what one reader copy costs.
constexpr std::uint64_t kPyrionReaderMemory = 297022;
constexpr std::uint64_t kJpeg2000ReaderMemory = 1822393;
constexpr std::uint64_t kRasterReaderMemory = 524288;  // PNG, JPEG and TIFF

// Owns the creation reference of a reader until the record holds its own.
class CreatedStage {
public:
    explicit CreatedStage(NVIImageStage* stage) : m_stage(stage) {}
    CreatedStage(const CreatedStage&) = delete;
    CreatedStage& operator=(const CreatedStage&) = delete;
    ~CreatedStage() { releaseAndClear(m_stage); }
    NVIImageStage* get() const { return m_stage; }

private:
    NVIImageStage* m_stage;
};

const char* pathOf(const NVFileSpec& file)
{
    return file.getUTF8String() ? file.getUTF8String() : "";
}

NVIImageStage* createReader(const ReaderClass& reader, const char* className)
{
    NVIImageStage* stage = nullptr;
    try {
        stage = reader.create ? reader.create() : nullptr;
    } catch (const std::bad_alloc&) {
    } catch (const NVUtilException&) {
    }
    if (!stage) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create %s", className);
    }
    return stage;
}

// The reader's own status; a reader that runs out of memory while copying a
// property throws instead of returning 8.
NVStatus initializeReader(const ReaderClass& reader, NVIImageStage& stage, const NVFileSpec& file, bool worldFile)
{
    try {
        return reader.initialize ? reader.initialize(stage, file, worldFile) : NV_NOT_IMPLEMENTED;
    } catch (const NVUtilException& exception) {
        return exception.status != NV_SUCCESS ? exception.status : NV_FAILURE;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

[[noreturn]] void throwCouldNotOpen(NVStatus status, const NVFileSpec& file)
{
    throw NV_ERROR(status).appendf("could not open '%s'", pathOf(file));
}

// Hands the initialised reader to the record with its memory estimates.
void storeReader(ImageStageRef& ref, const ReaderClass& reader, NVIImageStage& stage,
                 std::uint64_t fixedReaderMemory)
{
    ref.reset(&stage);
    ref.readerMemory = reader.getReaderMemory ? reader.getReaderMemory(stage) : fixedReaderMemory;
    ref.imageMemory = reader.getImageMemory ? reader.getImageMemory(stage) : 0;
}

// Creates and initialises a reader of one row and stores it in the record.
// The class name in the creation message is the row's, whatever is bound.
void openWith(ImageStageRef& ref, const ReaderClass& reader, const char* className, const NVFileSpec& file,
              bool worldFile, std::uint64_t fixedReaderMemory)
{
    const CreatedStage created(createReader(reader, className));
    if (const NVStatus status = initializeReader(reader, *created.get(), file, worldFile); status != NV_SUCCESS) {
        throwCouldNotOpen(status, file);
    }
    storeReader(ref, reader, *created.get(), fixedReaderMemory);
}

void checkOrientationStatus(NVStatus status)
{
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not apply source orientation");
    }
}

void openPyrion(ImageStageRef& ref, const ReaderFactory::Bindings& bindings, const NVFileSpec& file,
                bool worldFile)
{
    std::int32_t generation = 0;
    bool raster = true;
    const NVStatus status = bindings.getPyrionGeneration ? bindings.getPyrionGeneration(file, generation, raster)
                                                         : NV_NOT_IMPLEMENTED;
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not get Pyrion version");
    }
    if (!raster) {
        // A refusal, so never status 0.
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not open '%s' because its a lidar file", pathOf(file));
    }
    openWith(ref, bindings.pyrion, "PyrionImageReader", file, worldFile, kPyrionReaderMemory);
}

void openTiff(ImageStageRef& ref, const ReaderFactory::Bindings& bindings, const NVFileSpec& file, bool worldFile)
{
    const ReaderClass& tiff = bindings.tiff;
    std::int32_t orientation = 1;
    bool opened = false;
    {
        const CreatedStage created(createReader(tiff, "TIFFXImageReader"));
        opened = initializeReader(tiff, *created.get(), file, worldFile) == NV_SUCCESS;
        if (opened) {
            storeReader(ref, tiff, *created.get(), kRasterReaderMemory);
            orientation = tiff.getOrientation ? tiff.getOrientation(*created.get()) : 1;
        }
    }
    if (!opened) {
        // Many camera-raw formats are TIFF-based, and some carry TIFF
        // suffixes: the raw reader gets the file before it is refused.
        openWith(ref, bindings.cameraRaw, "CameraRawImageReader", file, worldFile, 0);
        return;
    }
    const NVStatus status =
        bindings.pushApplyOrientationFilter ? bindings.pushApplyOrientationFilter(ref, orientation) : NV_SUCCESS;
    checkOrientationStatus(status);
}

void openTileIndex(ImageStageRef& ref, const NVFileSpec& file, ImageCache* cache)
{
    using Manager = ReaderFactory::TileIndexManager;
    using Mosaic = ReaderFactory::MosaicFilter;

    Manager* manager = Manager::create();
    if (!manager) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create PersistentImageStageManager");
    }
    FileOpener* opener = nullptr;
    Mosaic* mosaic = nullptr;
    // The local references go whatever happens; the filter keeps what it needs.
    struct Locals {
        Manager*& manager;
        FileOpener*& opener;
        Mosaic*& mosaic;
        ~Locals()
        {
            releaseAndClear(mosaic);
            releaseAndClear(opener);
            releaseAndClear(manager);
        }
    } locals{manager, opener, mosaic};

    opener = new (std::nothrow) FileOpener(cache);
    if (!opener) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create FileOpener");
    }
    if (const NVStatus status = manager->open(file, opener); status != NV_SUCCESS) {
        throwCouldNotOpen(status, file);
    }
    mosaic = Mosaic::create();
    if (!mosaic) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create NVIMosaicFilter");
    }
    const NVStatus status = manager->getImageInfo() && manager->getRStarTree()
                                ? mosaic->initializeFromIndex(manager, *manager->getImageInfo(),
                                                              manager->getRStarTree(), 1)
                                : NV_FAILURE;
    if (status != NV_SUCCESS) {
        throwCouldNotOpen(status, file);
    }
    ref.reset(mosaic);
    ref.readerMemory = manager->getMemoryUsage();
    ref.imageMemory = 0;
}

void openByRow(ImageStageRef& ref, const NVFileSpec& file, bool worldFile, ImageCache* cache)
{
    const ReaderFactory::Bindings& bindings = ReaderFactory::getBindings();
    const char* suffix = file.getSuffix();
    switch (ReaderFactory::chooseReader(suffix, cache != nullptr)) {
    case ReaderKind::Pyrion:
        openPyrion(ref, bindings, file, worldFile);
        return;
    case ReaderKind::JPEG2000:
        openWith(ref, bindings.jpeg2000, "J2KImageReader", file, worldFile, kJpeg2000ReaderMemory);
        return;
    case ReaderKind::PNG:
        openWith(ref, bindings.png, "PNGImageReader", file, worldFile, kRasterReaderMemory);
        return;
    case ReaderKind::JPEG: {
        openWith(ref, bindings.jpeg, "JPEGImageReader", file, worldFile, kRasterReaderMemory);
        checkOrientationStatus(bindings.pushExifOrientationFilter ? bindings.pushExifOrientationFilter(ref)
                                                                  : NV_SUCCESS);
        return;
    }
    case ReaderKind::TIFF:
        openTiff(ref, bindings, file, worldFile);
        return;
    case ReaderKind::TileIndex:
        openTileIndex(ref, file, cache);
        return;
    case ReaderKind::CameraRaw:
        openWith(ref, bindings.cameraRaw, "CameraRawImageReader", file, worldFile, 0);
        return;
    case ReaderKind::Unsupported:
        break;
    }
    if (const auto extra = ReaderFactory::findExtraReader(suffix)) {
        openWith(ref, *extra, extra->name ? extra->name : "reader", file, worldFile, kRasterReaderMemory);
        return;
    }
    throw NV_ERROR(NV_BAD_PARAMETER).appendf("unsupported image format");
}

} // namespace

void openImage(ImageStageRef& ref, const NVFileSpec& file, bool worldFile, ImageCache* cache)
{
    ref.clear();
    ref.imageMemory = 0;
    ref.readerMemory = 0;
    // Opening a FIFO or a device blocks or never ends; only regular files
    // (or links to them) are images. What does not exist is left to the
    // readers, which report it as usual.
    if (const char* path = file.getUTF8String()) {
        struct stat info {};
        if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("not a regular file: '%s'", path);
        }
    }
    try {
        openByRow(ref, file, worldFile, cache);
    } catch (...) {
        // No half-built head escapes.
        ref.clear();
        ref.imageMemory = 0;
        ref.readerMemory = 0;
        throw;
    }
}

} // namespace Norvane::Utils

namespace Norvane {

bool setDataPathVariable(const char* name, const char* subdirectory, const char* const* candidates)
{
    static const char* const builtInCandidates[] = {"../share", "share", nullptr};
    if (!candidates) {
        candidates = builtInCandidates;
    }
    if (const char* current = std::getenv(name); current && *current && NVFileSpec(current, 1).isDirectory()) {
        return true;
    }
    for (const char* const* candidate = candidates; *candidate; ++candidate) {
        const NVFileSpec base(*candidate, 1);
        if (base.isEmpty() || !base.isAbsolute()) {
            continue;
        }
        const NVFileSpec directory(base, subdirectory, 1);
        if (directory.isDirectory()) {
            return ::setenv(name, directory.getUTF8String(), 1) == 0;
        }
    }
    NVFileSpec executable;
    if (executable.findInPath(nullptr) != NV_SUCCESS) {
        return false;
    }
    const NVFileSpec executableDirectory = executable.getParent();
    for (const char* const* candidate = candidates; *candidate; ++candidate) {
        const NVFileSpec directory(executableDirectory, *candidate, subdirectory, 1);
        if (directory.isDirectory()) {
            return ::setenv(name, directory.getUTF8String(), 1) == 0;
        }
    }
    return false;
}

namespace {

// GDAL's own data directory, as the installed library finds it without the
// variable (its compiled-in place); the variable is set to it so that the
// coordinate-system code, which requires the variable, works.
bool setInstalledGDALData()
{
    const char* file = CPLFindFile("gdal", "gdalvrt.xsd");
    if (!file) {
        return false;
    }
    const NVFileSpec directory = NVFileSpec(file, 1).getParent();
    return directory.isDirectory() && ::setenv("GDAL_DATA", directory.getUTF8String(), 1) == 0;
}

} // namespace

bool setupDataPaths(const char* const* candidates)
{
    // Both always run, so PROJ gets its path even when GDAL's fails.
    const bool gdal = setDataPathVariable("GDAL_DATA", "gdal", candidates) || setInstalledGDALData();
    const bool proj = setDataPathVariable("PROJ_LIB", "proj", candidates);
    return gdal && proj;
}

} // namespace Norvane
