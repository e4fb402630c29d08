#pragma once
// Binds each row of the reader choice of Utils::openImage to the code of the
// format's own area. A format whose area is not part of the build yet is
// bound to a placeholder whose initialisation fails with status 9 and the
// file as note, so that opening such a file ends in "could not open '<path>'"
// like any file its reader refuses. Binding the real reader is a change of one
// line in ReaderFactory.cpp.
#include <cstdint>
#include <optional>

#include "foundation/NVFileType.h"
#include "pipeline/NVIImageFilter.h"
#include "geometry/NVIMosaicFilter.h"
#include "geometry/PersistentImageStageManager.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
struct ImageStageRef;

namespace ReaderFactory {

// The rows of the reader choice, in the order the suffix tests run.
enum class ReaderKind { Pyrion, JPEG2000, PNG, JPEG, TIFF, TileIndex, CameraRaw, Unsupported };

// The row that decides for a suffix (compared without case). "index" takes
// the tile-index row only when a cache can serve the member files.
ReaderKind chooseReader(const char* suffix, bool haveCache);

// How one reader class is made and initialised.
struct ReaderClass {
    // The class's name. The rows of the choice name their own classes in
    // "could not create <name>"; an extra reader is named by this.
    const char* name = nullptr;
    // A new reader holding one reference for the caller; null when out of memory.
    NVIImageStage* (*create)() = nullptr;
    // Initialises a reader that create made; the world-file flag is passed
    // to readers that look for world files.
    NVStatus (*initialize)(NVIImageStage& reader, const NVFileSpec& file, bool worldFile) = nullptr;
    // The orientation the reader found in the file (1 when none); used by the
    // TIFF row.
    std::int32_t (*getOrientation)(const NVIImageStage& reader) = nullptr;
    // Bytes one copy of the reader costs; null keeps the row's fixed estimate.
    std::uint64_t (*getReaderMemory)(const NVIImageStage& reader) = nullptr;
    // Bytes that all copies of the file share (the camera-raw row's decoded
    // raster); null for none.
    std::uint64_t (*getImageMemory)(const NVIImageStage& reader) = nullptr;
};

// Every call that image opening and the image cache make into format code.
struct Bindings {
    ReaderClass pyrion;
    ReaderClass jpeg2000;
    ReaderClass png;
    ReaderClass jpeg;
    ReaderClass tiff;
    ReaderClass cameraRaw;
    // The generation of a Pyrion file and whether it holds a raster.
    NVStatus (*getPyrionGeneration)(const NVFileSpec& file, std::int32_t& generation, bool& raster) = nullptr;
    // Wrap the head in an orientation filter when the orientation (from the
    // head's EXIF block, or given) is 2 to 8; 0 and no change otherwise.
    NVStatus (*pushExifOrientationFilter)(ImageStageRef& head) = nullptr;
    NVStatus (*pushApplyOrientationFilter)(ImageStageRef& head, std::int32_t orientation) = nullptr;
    // Georeferencing from a GDAL ".aux.xml" side file, when there is one.
    NVStatus (*readAuxXmlGeoCoord)(NVIImageStage& stage, const NVFileSpec& file) = nullptr;
};

// The bindings in use: the built-in ones unless a test replaced them.
const Bindings& getBindings();
const Bindings& getBuiltInBindings();

// For tests only: replaces the bindings (null restores the built-in ones).
// The bindings must stay alive while set; set them before any reader opens.
void setBindings(const Bindings* bindings);

// For tests only: a reader for a suffix that no row of the choice takes (the
// rows keep their priority). Registering a suffix again replaces its reader.
void registerExtraReader(const char* suffix, const ReaderClass& reader);
void unregisterExtraReader(const char* suffix);
// The reader registered for a suffix (compared without case), if any.
std::optional<ReaderClass> findExtraReader(const char* suffix);

// A reader of a format whose area is not built yet. It is never handed out:
// its initialisation always fails.
class UnavailableReader : public NVIImageFilter {
public:
    static UnavailableReader* create();
    // 9, with the file as the note of the status, whatever the options.
    template <typename... Options>
    NVStatus initialize(const NVFileSpec& file, Options&&...)
    {
        return refuse(file);
    }
    std::int32_t getOrientation() const { return 1; }
    std::uint64_t getDecodedSize() const { return 0; }

private:
    UnavailableReader() = default;
    static NVStatus refuse(const NVFileSpec& file);
};

using TileIndexManager = PersistentImageStageManager;
using MosaicFilter = NVIMosaicFilter;

} // namespace ReaderFactory
} // namespace Norvane
