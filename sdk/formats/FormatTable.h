#pragma once
// The format table: per file type, which suffixes choose it, how its reader
// is made and initialised, and what wraps the reader once it is open (the
// orientation filters). Image opening reads every row of it and nothing else
// decides which class reads a file; tests swap the whole table to observe or
// replace a reader.
//
// The rows of this area's readers are made here (pngReaderEntry() and the
// others name their classes directly). The Pyrion row, the orientation filters
// and the tile-index mosaics belong to the areas above this one, so the table
// in use is completed in the worker service (WorkerFormatTable.h).
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

// The fixed estimate of one raster reader copy (PNG, JPEG, TIFF), before what
// its decoder keeps.
inline constexpr std::uint64_t kRasterReaderMemory = 524288;

class NVFileSpec;
class NVIImageStage;
struct ImageStageRef;

// The rows of the choice, in the order the suffix tests run.
enum class FileKind { Pyrion, JPEG2000, PNG, JPEG, TIFF, TileIndex, CameraRaw, Unsupported };

// The row that decides for a suffix (compared without case). "index" takes
// the tile-index row only when a cache can serve the member files.
FileKind chooseFileKind(const char* suffix, bool haveCache);

// How one reader class is made and initialised.
struct ReaderEntry {
    // The class's name, as "could not create <name>" reports it.
    const char* name = nullptr;
    // A new reader holding one reference for the caller; null when out of
    // memory. A row without one refuses its files like a reader that cannot
    // read them (status 9).
    NVIImageStage* (*create)() = nullptr;
    // Initialises a reader that create made; the world-file flag is passed
    // to readers that look for world files.
    NVStatus (*initialize)(NVIImageStage& reader, const NVFileSpec& file, bool worldFile) = nullptr;
    // The orientation the reader found in the file (1 when none); read by the
    // TIFF row.
    std::int32_t (*getOrientation)(const NVIImageStage& reader) = nullptr;
    // Bytes one copy of the reader costs; null keeps the row's fixed estimate.
    std::uint64_t (*getReaderMemory)(const NVIImageStage& reader) = nullptr;
    // Bytes that all copies of the file share (the camera-raw row's decoded
    // raster); null for none.
    std::uint64_t (*getImageMemory)(const NVIImageStage& reader) = nullptr;
};

// Every call that image opening and the image cache make into format code.
struct FormatTable {
    ReaderEntry pyrion;
    ReaderEntry jpeg2000;
    ReaderEntry png;
    ReaderEntry jpeg;
    ReaderEntry tiff;
    ReaderEntry cameraRaw;
    // The generation of a Pyrion file and whether it holds a raster.
    NVStatus (*getPyrionGeneration)(const NVFileSpec& file, std::int32_t& generation, bool& raster) = nullptr;
    // What wraps an open reader: the JPEG row's head goes into an orientation
    // filter when its EXIF block records orientation 2 to 8, the TIFF row's
    // when its reader found one; 0 and no change otherwise.
    NVStatus (*pushExifOrientationFilter)(ImageStageRef& head) = nullptr;
    NVStatus (*pushApplyOrientationFilter)(ImageStageRef& head, std::int32_t orientation) = nullptr;
    // Georeferencing from a GDAL ".aux.xml" side file, when there is one.
    NVStatus (*readAuxXmlGeoCoord)(NVIImageStage& stage, const NVFileSpec& file) = nullptr;
};

// The rows of this area's readers.
const ReaderEntry& pngReaderEntry();
const ReaderEntry& jpegReaderEntry();
const ReaderEntry& tiffReaderEntry();
const ReaderEntry& cameraRawReaderEntry();

// A GDAL side file beside any image places it; image opening looks at neither
// the status nor whether one was found.
NVStatus readAuxXmlSideFile(NVIImageStage& stage, const NVFileSpec& file);

} // namespace Norvane
