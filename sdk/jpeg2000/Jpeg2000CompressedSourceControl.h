#pragma once
// Keeps the stream under a JPEG 2000 reader closed between accesses: each
// access opens it and returns to the position where the last one left it, and
// its end remembers that position and closes the stream. The codec's reads
// depend on that position, which lives here while the stream is closed.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"
#include "jpeg2000/Jpeg2000CompressedSourceControlBase.h"

namespace Norvane {

class Jpeg2000CompressedSourceControl : public Jpeg2000CompressedSourceControlBase {
public:
    // The stream is not owned. With keepOpen the stream is never closed.
    Jpeg2000CompressedSourceControl(NVIOStreamInf* stream, bool keepOpen) : m_stream(stream), m_keepOpen(keepOpen) {}

    // The stream's size, measured once inside an access; -1 when it cannot be
    // measured.
    std::int64_t getLength() override;
    // 0 when the stream is open already; else opens it (its failure returned)
    // and seeks to the saved position (the seek's status returned).
    NVStatus beginAccess() override;
    // Saves the position and closes the stream, unless it is kept open or not
    // open; the close status.
    NVStatus endAccess() override;
    bool getKeepOpen() override { return m_keepOpen; }

private:
    std::int64_t m_savedPosition = 0;
    std::int64_t m_length = -1;
    NVIOStreamInf* m_stream;
    bool m_keepOpen;
    bool m_lengthMeasured = false;
};

} // namespace Norvane
