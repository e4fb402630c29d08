#pragma once
// The opening of image files as pipeline heads, through the format table.
#include <memory>
#include <optional>
#include <string>

#include "formats/FormatTable.h"
#include "WorkerFormatTable.h"

class orr_thread_env;

namespace Norvane {
struct ReaderMemoryEntry;
class ImageCache;
class NVIImageStage;
class NVFileSpec;
struct ImageStageRef;

// Fills the record with a new reader for the file, chosen by the file's
// suffix alone through the format table, with the orientation that JPEG and
// TIFF files record applied, and the memory it costs. The world-file flag is
// passed to the reader. The cache serves the member files of tile-index
// mosaics; without one, "index" files are refused. Throws Error; the record is
// left empty on failure.
void openImage(ImageStageRef& ref, const NVFileSpec& file, bool worldFile, ImageCache* cache);

// Why the file cannot be read, as the system says it ("permission denied",
// "too many levels of symbolic links"); empty when it can be looked at and
// opened for reading.
std::string sourceAccessFailure(const NVFileSpec& file);

// Throws the status with "could not get file stats", naming the file and the
// system's reason where there is one.
[[noreturn]] void throwCouldNotGetFileStats(NVStatus status, const NVFileSpec& file);

// The row function that measures a reader of the file again after its reads:
// the JPEG 2000 row's, whose reader is the head itself and whose codec memory
// (compressed data, code-block state, sample pools) changes as it reads; null
// for every other row, whose booking at opening stands.
std::uint64_t (*getReaderMemoryMeasure(const NVFileSpec& file))(const NVIImageStage& stage);

// Hands the thread environment to the record's reader when it is a JPEG 2000
// reader, the one reader that decodes with one; other readers are left as
// they are.
void setReaderThreadEnv(ImageStageRef& ref, orr_thread_env* env);

// Hands the cache's entry of the copy to the record's reader when it is a
// JPEG 2000 reader, the one reader that keeps closed tiles between reads and
// books what its reads hold.
void setReaderMemoryEntry(ImageStageRef& ref, const std::shared_ptr<ReaderMemoryEntry>& entry);

// For tests only: a reader for a suffix that no row of the table takes (the
// rows keep their priority). Registering a suffix again replaces its reader.
void registerExtraReader(const char* suffix, const ReaderEntry& reader);
void unregisterExtraReader(const char* suffix);
// The reader registered for a suffix (compared without case), if any.
std::optional<ReaderEntry> findExtraReader(const char* suffix);

} // namespace Norvane
