#pragma once
// libtiff over the SDK's streams, with the library's errors recorded per
// handle: each reader and writer owns its record, so concurrent handles on
// other threads never see (or clear) each other's errors, and nothing is
// thrown through libtiff.
#include <cstdint>
#include <string>

#include <tiffio.h>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf;

// The stream libtiff works on and what the client procedures may do with it.
struct TIFFClientContext {
    NVIOStreamInf* stream = nullptr;
    // Reading handles close the stream when libtiff closes; writing handles
    // leave it to its owner.
    bool closeStreamOnClose = false;
    bool writable = false;
    // The system's error number of the last write or seek that failed (a
    // full disk), 0 when none did: an error libtiff reports then names it.
    int failedErrno = 0;
};

// The last libtiff error of one handle.
class TIFFErrorRecord {
public:
    explicit TIFFErrorRecord(NVStatus code) : m_code(code) {}

    // The recorded status (the record's code, or 8 when the message could
    // not be kept), with libtiff's text as the status argument of the calling
    // thread; the record is cleared. 0 when nothing is pending.
    NVStatus take();
    bool pending() const { return m_pending != NV_SUCCESS; }
    void clear();

    // libtiff's error callback; user data is the record.
    static int onError(TIFF* tiff, void* record, const char* module, const char* format, va_list args);
    static int onWarning(TIFF* tiff, void* record, const char* module, const char* format, va_list args);

private:
    NVStatus m_code;
    NVStatus m_pending = NV_SUCCESS;
    bool m_hasMessage = false;
    std::string m_message;
};

// Opens libtiff on the context's stream (mode as TIFFClientOpen takes it),
// with the GeoTIFF tags known to the handle, errors going to the record and warnings
// dropped, and no single allocation above maxSingleAllocation bytes. Null
// when libtiff refuses; the record then holds the reason when libtiff gave
// one.
TIFF* openTIFFClient(const char* name, const char* mode, TIFFClientContext& context, TIFFErrorRecord& record,
                     std::int64_t maxSingleAllocation);

} // namespace Norvane
