#include "FileOpener.h"

#include <string>

#include "foundation/Error.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "foundation/StatusData.h"
#include "foundation/URI.h"

namespace Norvane::Utils {

NVStatus FileOpener::open(const NVFileSpec& path, NVFileType, NVIImageStage*& stage)
{
    try {
        const URI location(path);
        ImageStageRef ref;
        m_cache->getImageReader(ref, location, true, true);
        ref.stage->retain();
        stage = ref.stage;
        return NV_SUCCESS;
    } catch (const Error& error) {
        // A failure is never reported as success, whatever the code. Only
        // the status travels on, through the mosaic that asked: its note
        // names the member and why, or the client could not tell which of
        // thousands of tiles is missing.
        const NVStatus status = error.getCode() != 0 ? static_cast<NVStatus>(error.getCode()) : NV_FAILURE;
        const char* text = path.getUTF8String();
        StatusData::setNote(status, std::string(text ? text : "") + ": " + error.what());
        return status;
    } catch (...) {
        return NV_FAILURE;
    }
}

} // namespace Norvane::Utils
