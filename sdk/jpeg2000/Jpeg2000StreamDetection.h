#pragma once
// Tells a JP2-family file (JP2, JPX) from a raw JPEG 2000 code-stream by its
// first bytes.
#include "foundation/NVIOStreamInf.h"
#include "foundation/NVStatus.h"

namespace Norvane {

enum Jpeg2000StreamKind : int {
    kJpeg2000Neither = 0,
    kJpeg2000Codestream = 1,
    kJpeg2000Family = 2,
};

// Reads at the stream's current position and leaves it there. kind: 2 a
// JP2-family signature box, 1 a code-stream (SOC followed by SIZ), 0 neither.
// A stream shorter than the 12-byte signature box is never a JP2-family file.
// The stream's error is returned when a read fails with one, or a seek back
// fails.
NVStatus detectJpeg2000Stream(NVIOStreamInf& stream, int& kind);

} // namespace Norvane
