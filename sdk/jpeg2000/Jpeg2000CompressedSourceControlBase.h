#pragma once
// How the stream under a JPEG 2000 reader is opened and closed around each
// access. This base keeps it as it is.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class Jpeg2000CompressedSourceControlBase {
public:
    virtual ~Jpeg2000CompressedSourceControlBase() = default;
    virtual std::int64_t getLength() { return 0; }
    virtual NVStatus beginAccess() { return NV_SUCCESS; }
    virtual NVStatus endAccess() { return NV_SUCCESS; }
    virtual bool getKeepOpen() { return true; }
};

} // namespace Norvane
