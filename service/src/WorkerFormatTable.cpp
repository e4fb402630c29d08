#include "WorkerFormatTable.h"

#include <atomic>
#include <cstdint>

#include "foundation/NVFileSpec.h"
#include "geometry/NVIApplyOrientationFilter.h"
#include "jpeg2000/J2KImageReader.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageStage.h"
#include "pyrion/container/PyrionGeneration.h"
#include "pyrion/readers/PyrionImageReader.h"

namespace Norvane {

namespace {

// The row helpers of the table: the counted SDK helpers work on a plain head,
// so each gets a reference of its own and whatever it leaves is the head.
template <typename Push>
NVStatus pushOnHead(ImageStageRef& head, Push&& push)
{
    NVIImageStage* stage = head.stage;
    if (!stage) {
        return NV_NULL_POINTER;
    }
    stage->retain();
    const NVStatus status = push(stage);
    head.reset(stage);
    stage->release();
    return status;
}

NVStatus pushExifOrientation(ImageStageRef& head)
{
    return pushOnHead(head, [](NVIImageStage*& stage) { return pushExifOrientationFilter(stage); });
}

NVStatus pushApplyOrientation(ImageStageRef& head, std::int32_t orientation)
{
    return pushOnHead(head, [orientation](NVIImageStage*& stage) {
        return pushApplyOrientationFilter(stage, orientation);
    });
}

NVStatus pyrionGenerationOf(const NVFileSpec& file, std::int32_t& generation, bool& raster)
{
    std::uint8_t value = 0;
    const NVStatus status = getPyrionGeneration(file, value, raster);
    generation = value;
    return status;
}

std::atomic<const WorkerFormatTable*> currentTable{nullptr};

} // namespace

const WorkerFormatTable& builtInFormatTable()
{
    static const WorkerFormatTable table = {{
        {"PyrionImageReader", []() -> NVIImageStage* { return PyrionImageReader::create(); },
         [](NVIImageStage& reader, const NVFileSpec& file, bool worldFile) {
             // Memory option 1 and stream option 3.
             return static_cast<PyrionImageReader&>(reader).initialize(file, worldFile, 1, 3);
         }},
        {"J2KImageReader", []() -> NVIImageStage* { return J2KImageReader::create(); },
         [](NVIImageStage& reader, const NVFileSpec& file, bool worldFile) {
             // Persistent, so tiles can be reopened for later strips; no
             // rate limit.
             return static_cast<J2KImageReader&>(reader).initialize(file, true, -1.0f, worldFile);
         },
         nullptr,
         [](const NVIImageStage& reader) -> std::uint64_t {
             // The closed tiles it keeps are booked in the cache's pool of them.
             return kJpeg2000ReaderMemory +
                    static_cast<const J2KImageReader&>(reader).getDecoderMemoryBesideClosedTiles();
         }},
        pngReaderEntry(),
        jpegReaderEntry(),
        tiffReaderEntry(),
        cameraRawReaderEntry(),
        &pyrionGenerationOf,
        &pushExifOrientation,
        &pushApplyOrientation,
        &readAuxXmlSideFile,
    }, {}};
    return table;
}

const WorkerFormatTable& formatTable()
{
    const WorkerFormatTable* table = currentTable.load(std::memory_order_acquire);
    return table ? *table : builtInFormatTable();
}

void setFormatTable(const WorkerFormatTable* table)
{
    currentTable.store(table, std::memory_order_release);
}

} // namespace Norvane
