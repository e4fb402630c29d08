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

// An access for the length of a scope: every way out of it, early returns
// and exceptions included, ends the access it began.
class Jpeg2000SourceAccess {
public:
    explicit Jpeg2000SourceAccess(Jpeg2000CompressedSourceControlBase& control)
        : control_(control), status_(control.beginAccess())
    {
    }
    ~Jpeg2000SourceAccess()
    {
        if (!ended_)
            control_.endAccess();
    }
    Jpeg2000SourceAccess(const Jpeg2000SourceAccess&) = delete;
    Jpeg2000SourceAccess& operator=(const Jpeg2000SourceAccess&) = delete;
    NVStatus status() const { return status_; }
    // Ends the access now, for a caller that reports how ending went.
    NVStatus end()
    {
        ended_ = true;
        return control_.endAccess();
    }

private:
    Jpeg2000CompressedSourceControlBase& control_;
    NVStatus status_;
    bool ended_ = false;
};

} // namespace Norvane
