#include "FileOpener.h"

#include "foundation/Error.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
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
        // A failure is never reported as success, whatever the code.
        return error.getCode() != 0 ? static_cast<NVStatus>(error.getCode()) : NV_FAILURE;
    } catch (...) {
        return NV_FAILURE;
    }
}

} // namespace Norvane::Utils
