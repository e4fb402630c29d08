/*
 * Opens an image file by choosing a reader from its suffix, initialising it and leaving it in an
 * ImageStageRef together with memory estimates. openImage empties the record, turns away what is
 * not a regular file and hands over to openByRow, which picks a row of the format table or,
 * failing that, a reader registered at run time. Most formats go through openWith, while TIFF and
 * tile indexes have their own sequences. Failures leave as thrown errors, whose text gains the
 * system's reason when the file itself cannot be reached. The registered readers are shared state
 * behind one mutex; the remaining functions work on the record they are given.
 */
#include "ImageOpening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "FileOpener.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"
#include "formats/FormatTable.h"
#include "geometry/NVIMosaicFilter.h"
#include "geometry/PersistentImageStageManager.h"
#include "jpeg2000/J2KImageReader.h"
#include "OptionWords.h"

namespace Norvane {

namespace {

// One reader registered at run time. Suffixes are compared without regard to case, and
// registerExtraReader keeps a single entry for each.
struct ExtraReader {
    std::string suffix;
    ReaderEntry reader;
};

// Guards the vector returned by extraReaders(), which takes no lock itself, so callers hold this
// mutex for as long as they use the reference.
std::mutex extraReadersMutex;
std::vector<ExtraReader>& extraReaders()
{
    // Built on first use, so a registration made during static initialisation elsewhere still
    // finds a constructed vector.
    static std::vector<ExtraReader> readers;
    return readers;
}

// Fixed estimates of what one reader copy costs.
constexpr std::uint64_t kPyrionReaderMemory = 297022;

// Owns the creation reference of a reader until the record holds its own.
class CreatedStage {
public:
    explicit CreatedStage(NVIImageStage* stage) : m_stage(stage) {}
    CreatedStage(const CreatedStage&) = delete;
    CreatedStage& operator=(const CreatedStage&) = delete;
    // Runs on normal return and on a throw alike, so a reader that fails to initialise is released
    // without any code at the throw site.
    ~CreatedStage() { releaseAndClear(m_stage); }
    NVIImageStage* get() const { return m_stage; }

private:
    NVIImageStage* m_stage;
};

// Never returns null: a file without a path gives an empty string, which the C calls and
// std::string here can take.
const char* pathOf(const NVFileSpec& file)
{
    return file.getUTF8String() ? file.getUTF8String() : "";
}

// The path as a message quotes it, short enough to leave room for the cause.
std::string quotedPath(const NVFileSpec& file)
{
    return shortenedForMessage(pathOf(file));
}

// Returns a non-null stage whose creation reference belongs to the caller. A missing create
// function, a null result, std::bad_alloc and NVUtilException all end in the same out-of-memory
// error; other exceptions pass through.
NVIImageStage* createReader(const ReaderEntry& reader, const char* className)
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
NVStatus initializeReader(const ReaderEntry& reader, NVIImageStage& stage, const NVFileSpec& file, bool worldFile)
{
    try {
        return reader.initialize ? reader.initialize(stage, file, worldFile) : NV_NOT_IMPLEMENTED;
    } catch (const NVUtilException& exception) {
        // An exception that carries the success status must not be reported as success, or the
        // caller would store a reader that never finished initialising.
        return exception.status != NV_SUCCESS ? exception.status : NV_FAILURE;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

[[noreturn]] void throwCouldNotOpen(NVStatus status, const NVFileSpec& file)
{
    // The status comes from the reader, the cause from a separate look at the file. When the file
    // can be reached the cause is empty and the message ends after the quoted path, with no colon.
    const std::string cause = sourceAccessFailure(file);
    throw NV_ERROR(status).appendf("could not open '%s'%s%s", quotedPath(file).c_str(), cause.empty() ? "" : ": ",
                                   cause.c_str());
}

// Hands the initialised reader to the record with its memory estimates.
void storeReader(ImageStageRef& ref, const ReaderEntry& reader, NVIImageStage& stage,
                 std::uint64_t fixedReaderMemory)
{
    ref.reset(&stage);
    // A measurement by the row takes precedence over the fixed figure. Both measuring functions
    // take the stage, so this runs only after initialisation has succeeded.
    ref.readerMemory = reader.getReaderMemory ? reader.getReaderMemory(stage) : fixedReaderMemory;
    ref.imageMemory = reader.getImageMemory ? reader.getImageMemory(stage) : 0;
}

// Creates and initialises a reader of one row and stores it in the record.
// The class name in the creation message is the row's, whatever is bound.
void openWith(ImageStageRef& ref, const ReaderEntry& reader, const char* className, const NVFileSpec& file,
              bool worldFile, std::uint64_t fixedReaderMemory)
{
    if (!reader.create) {
        // A row without a reader refuses its files as a reader refuses a
        // file it cannot read: status 9 with the file as the note.
        StatusData::setNote(NV_NOT_IMPLEMENTED, quotedPath(file));
        throwCouldNotOpen(NV_NOT_IMPLEMENTED, file);
    }
    // Stays in scope until storeReader has run, so the stage is alive while the record takes its
    // reference and the estimates are read.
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

void openPyrion(ImageStageRef& ref, const FormatTable& table, const NVFileSpec& file,
                bool worldFile)
{
    std::int32_t generation = 0;
    bool raster = true;
    // A table without this function gives NV_NOT_IMPLEMENTED, so the file is refused before any
    // reader is created.
    const NVStatus status = table.getPyrionGeneration ? table.getPyrionGeneration(file, generation, raster)
                                                         : NV_NOT_IMPLEMENTED;
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not get Pyrion version");
    }
    if (!raster) {
        // A refusal, so never status 0.
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not open '%s' because its a lidar file",
                                                 quotedPath(file).c_str());
    }
    openWith(ref, table.pyrion, "PyrionImageReader", file, worldFile, kPyrionReaderMemory);
}

// The file begins as a classic or a big TIFF does, in either byte order.
bool hasTIFFSignature(const NVFileSpec& file)
{
    const char* path = file.getUTF8String();
    std::FILE* stream = path ? std::fopen(path, "rb") : nullptr;
    if (!stream) {
        return false;
    }
    unsigned char head[4] = {};
    // A file shorter than four bytes fails here and counts as having no signature.
    const bool read = std::fread(head, 1, sizeof head, stream) == sizeof head;
    std::fclose(stream);
    // The byte order decides where the version number sits: 'I' 'I' 42 0 is a little-endian
    // classic TIFF, 'M' 'M' 0 43 a big-endian big TIFF. 'I' 'I' 0 42 matches neither form.
    return read && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

// Tries the TIFF reader, then the camera-raw reader. If both fail on a file with a TIFF signature,
// the TIFF reader runs once more to supply the error. The orientation step at the end is reached
// only when the first try succeeded.
void openTiff(ImageStageRef& ref, const FormatTable& table, const NVFileSpec& file, bool worldFile)
{
    const ReaderEntry& tiff = table.tiff;
    std::int32_t orientation = 1;
    bool opened = false;
    {
        // The inner scope drops the creation reference of a failed TIFF reader before the raw
        // reader is created.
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
        try {
            // The fixed estimate is 0, so a raw reader counts as using no memory unless its row
            // measures it.
            openWith(ref, table.cameraRaw, "CameraRawImageReader", file, worldFile, 0);
            // Leaves before the orientation step, so no filter is pushed here for a file the raw
            // reader took.
            return;
        } catch (const Error&) {
            if (!hasTIFFSignature(file)) {
                // Without a TIFF signature the raw reader's own error is the one the caller sees.
                throw;
            }
        }
        // A TIFF that neither reader takes is refused for the TIFF reader's
        // reason, not LibRaw's "not a raw file". Its status record was
        // overwritten by the raw reader's, so the refusal is made again.
        const CreatedStage again(createReader(tiff, "TIFFXImageReader"));
        const NVStatus status = initializeReader(tiff, *again.get(), file, worldFile);
        // The TIFF reader might succeed this time, but the file is still refused; NV_FAILURE then
        // stands in so that the error does not carry a success status.
        throwCouldNotOpen(status != NV_SUCCESS ? status : NV_FAILURE, file);
    }
    // The filter goes on top of the reader already in the record, so it has to follow storeReader.
    // Orientation is 1 when the row cannot report one.
    const NVStatus status =
        table.pushApplyOrientationFilter ? table.pushApplyOrientationFilter(ref, orientation) : NV_SUCCESS;
    checkOrientationStatus(status);
}

// Opens the index with a manager, builds a mosaic filter over its image info and tree, and stores
// that filter as the head stage. The cache is passed on to the FileOpener that the manager opens
// the index with.
void openTileIndex(ImageStageRef& ref, const NVFileSpec& file, ImageCache* cache)
{
    using Manager = PersistentImageStageManager;
    using Mosaic = NVIMosaicFilter;

    Manager* manager = Manager::create();
    if (!manager) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create PersistentImageStageManager");
    }
    Utils::FileOpener* opener = nullptr;
    Mosaic* mosaic = nullptr;
    // The local references go whatever happens; the filter keeps what it needs.
    struct Locals {
        // The members are references to the pointers, not copies: opener and mosaic are still null
        // when locals is built, and the destructor must see what is assigned later.
        Manager*& manager;
        Utils::FileOpener*& opener;
        Mosaic*& mosaic;
        ~Locals()
        {
            // Released in the reverse of the order in which they were created.
            releaseAndClear(mosaic);
            releaseAndClear(opener);
            releaseAndClear(manager);
        }
    } locals{manager, opener, mosaic};

    opener = new (std::nothrow) Utils::FileOpener(cache);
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
    // Both the image info and the tree are dereferenced or passed on, so an index lacking either
    // one gives NV_FAILURE instead of reaching the filter.
    const NVStatus status = manager->getImageInfo() && manager->getRStarTree()
                                ? mosaic->initializeFromIndex(manager, *manager->getImageInfo(),
                                                              manager->getRStarTree(), 1)
                                : NV_FAILURE;
    if (status != NV_SUCCESS) {
        throwCouldNotOpen(status, file);
    }
    ref.reset(mosaic);
    // Read while the local reference to the manager is still held; the estimate is the manager's
    // usage, and no image memory is counted.
    ref.readerMemory = manager->getMemoryUsage();
    ref.imageMemory = 0;
}

void openByRow(ImageStageRef& ref, const NVFileSpec& file, bool worldFile, ImageCache* cache)
{
    const FormatTable& table = formatTable();
    const char* suffix = file.getSuffix();
    // Whether a cache was given is part of the choice, so the same suffix may lead to a different
    // kind with and without one.
    switch (chooseFileKind(suffix, cache != nullptr)) {
    case FileKind::Pyrion:
        openPyrion(ref, table, file, worldFile);
        return;
    case FileKind::JPEG2000:
        openWith(ref, table.jpeg2000, "J2KImageReader", file, worldFile, kJpeg2000ReaderMemory);
        return;
    case FileKind::PNG:
        openWith(ref, table.png, "PNGImageReader", file, worldFile, kRasterReaderMemory);
        return;
    case FileKind::JPEG: {
        openWith(ref, table.jpeg, "JPEGImageReader", file, worldFile, kRasterReaderMemory);
        // Runs after openWith because the filter is pushed onto the stored reader. A table without
        // this function leaves the image as read.
        checkOrientationStatus(table.pushExifOrientationFilter ? table.pushExifOrientationFilter(ref)
                                                                  : NV_SUCCESS);
        return;
    }
    case FileKind::TIFF:
        openTiff(ref, table, file, worldFile);
        return;
    case FileKind::TileIndex:
        openTileIndex(ref, file, cache);
        return;
    case FileKind::CameraRaw:
        openWith(ref, table.cameraRaw, "CameraRawImageReader", file, worldFile, 0);
        return;
    case FileKind::Unsupported:
        break;
    }
    // Registered readers are asked only after the built-in choice has given up, so a registration
    // cannot replace a built-in format.
    if (const auto extra = findExtraReader(suffix)) {
        openWith(ref, *extra, extra->name ? extra->name : "reader", file, worldFile, kRasterReaderMemory);
        return;
    }
    throw NV_ERROR(NV_BAD_PARAMETER).appendf("unsupported image format");
}

} // namespace

// Returns the system's reason why the file cannot be examined or opened for reading, or an empty
// string when both work. It says nothing about the contents, so an empty result after a failed
// open points to the reader's own status.
std::string sourceAccessFailure(const NVFileSpec& file)
{
    const char* path = pathOf(file);
    struct stat info {};
    int fd = -1;
    // The open is tried only if stat succeeds, so the close below always gets a valid descriptor.
    // O_NONBLOCK keeps a FIFO with no writer from blocking the probe, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of executed
    // programs.
    if (::stat(path, &info) != 0 || (fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0) {
        char reason[256];
        // errno still belongs to whichever of the two calls failed, as nothing runs in between.
        return formatSystemReason(errno, reason, sizeof reason);
    }
    ::close(fd);
    return {};
}

// Always throws, even when the file turns out to be reachable; the cause only decides whether the
// message has a second part.
void throwCouldNotGetFileStats(NVStatus status, const NVFileSpec& file)
{
    const std::string cause = sourceAccessFailure(file);
    if (cause.empty()) {
        throw NV_ERROR(status).appendf("could not get file stats of '%s'", quotedPath(file).c_str());
    }
    throw NV_ERROR(status).appendf("could not get file stats of '%s': %s", quotedPath(file).c_str(),
                                     cause.c_str());
}

// Returns the function that measures a JPEG2000 reader, or null for other kinds and when the row
// has none, so callers must test the result. The suffix is judged as if a cache were present.
std::uint64_t (*getReaderMemoryMeasure(const NVFileSpec& file))(const NVIImageStage& stage)
{
    if (chooseFileKind(file.getSuffix(), true) != FileKind::JPEG2000) {
        return nullptr;
    }
    return formatTable().jpeg2000.getReaderMemory;
}

void setReaderThreadEnv(ImageStageRef& ref, orr_thread_env* env)
{
    // The cast gives null for other stages and for an empty record, so both are left untouched. It
    // looks at the head stage only, not at a reader beneath a filter.
    if (auto* reader = dynamic_cast<J2KImageReader*>(ref.stage)) {
        reader->setThreadEnv(env);
    }
}

void setReaderMemoryEntry(ImageStageRef& ref, const std::shared_ptr<ReaderMemoryEntry>& entry)
{
    if (auto* reader = dynamic_cast<J2KImageReader*>(ref.stage)) {
        reader->setMemoryEntry(entry);
    }
}

// A suffix already present has its reader replaced in place: registering "abc" and then "ABC"
// leaves one entry, spelled "abc", with the second reader. The suffix must not be null, as it is
// made into a std::string.
void registerExtraReader(const char* suffix, const ReaderEntry& reader)
{
    const std::lock_guard lock(extraReadersMutex);
    auto& readers = extraReaders();
    for (ExtraReader& entry : readers) {
        if (Utils::equalsIgnoreCase(entry.suffix, suffix)) {
            entry.reader = reader;
            return;
        }
    }
    readers.push_back({suffix, reader});
}

// Does nothing when the suffix is not registered. Stages already opened through the entry are not
// touched.
void unregisterExtraReader(const char* suffix)
{
    const std::lock_guard lock(extraReadersMutex);
    std::erase_if(extraReaders(),
                  [&](const ExtraReader& entry) { return Utils::equalsIgnoreCase(entry.suffix, suffix); });
}

// Returns a copy because the lock ends with the call, after which another thread may replace or
// erase the entry. A null suffix is compared as an empty string.
std::optional<ReaderEntry> findExtraReader(const char* suffix)
{
    const std::lock_guard lock(extraReadersMutex);
    for (const ExtraReader& entry : extraReaders()) {
        if (Utils::equalsIgnoreCase(entry.suffix, suffix ? suffix : "")) {
            return entry.reader;
        }
    }
    return std::nullopt;
}

// On success the record holds the head stage and its estimates; on any exception it is empty with
// both estimates at 0. The previous contents are dropped first, so a failed open does not bring
// them back.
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
        // stat follows links, so a link to a regular file passes while a directory is refused.
        if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("not a regular file: '%s'", shortenedForMessage(path).c_str());
        }
    }
    // A failure can come after a reader was stored, for instance when the orientation filter is
    // refused, so the record is emptied again before the exception goes on.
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

} // namespace Norvane
