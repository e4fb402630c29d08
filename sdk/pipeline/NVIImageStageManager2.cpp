/*
 * Offers file specs by value on top of the status-returning lookups; a failure yields a
 * default-constructed spec, never a partly filled one.
 */
#include "pipeline/NVIImageStageManager2.h"

namespace Norvane {

NVFileSpec NVIImageStageManager2::getFileSpec(std::uint32_t index) {
    NVFileSpec fileSpec;
    if (getFileSpec(index, fileSpec) != NV_SUCCESS)
        return NVFileSpec();
    return fileSpec;
}

NVFileSpec NVIImageStageManager2::getSecondFileSpec(std::uint32_t index) {
    NVFileSpec fileSpec;
    if (getSecondFileSpec(index, fileSpec) != NV_SUCCESS)
        return NVFileSpec();
    return fileSpec;
}

} // namespace Norvane
