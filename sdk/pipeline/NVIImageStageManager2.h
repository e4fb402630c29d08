#pragma once
// A stage manager that also names the files behind its members.
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageStageManager.h"

namespace Norvane {

class NVIImageStageManager2 : public NVIImageStageManager {
public:
    virtual NVFileSpec getFileSpec(std::uint32_t index);
    virtual NVStatus getFileSpec(std::uint32_t index, NVFileSpec& fileSpec) = 0;
    virtual NVFileSpec getSecondFileSpec(std::uint32_t index);
    virtual NVStatus getSecondFileSpec(std::uint32_t index, NVFileSpec& fileSpec) = 0;
};

} // namespace Norvane
