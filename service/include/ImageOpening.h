#pragma once
// The opening of image files as pipeline heads, through the format table.
#include <optional>

#include "formats/FormatTable.h"
#include "WorkerFormatTable.h"

namespace Norvane {
class ImageCache;
class NVFileSpec;
struct ImageStageRef;

// Fills the record with a new reader for the file, chosen by the file's
// suffix alone through the format table, with the orientation that JPEG and
// TIFF files record applied, and the memory it costs. The world-file flag is
// passed to the reader. The cache serves the member files of tile-index
// mosaics; without one, "index" files are refused. Throws Error; the record is
// left empty on failure.
void openImage(ImageStageRef& ref, const NVFileSpec& file, bool worldFile, ImageCache* cache);

// For tests only: a reader for a suffix that no row of the table takes (the
// rows keep their priority). Registering a suffix again replaces its reader.
void registerExtraReader(const char* suffix, const ReaderEntry& reader);
void unregisterExtraReader(const char* suffix);
// The reader registered for a suffix (compared without case), if any.
std::optional<ReaderEntry> findExtraReader(const char* suffix);

} // namespace Norvane
