#pragma once
// What every tile would refuse when it is decoded refuses the file when it
// is opened, with the codec's own reason: a file that opens but can never
// show a sample is refused at once instead. A tile refuses the main
// header's coding values that its own header does not replace, and what its
// own first tile-part header carries that the decoder cannot take (a
// code-block style it does not know, more layers than a code-stream may
// have, an ROI up-shift beyond 37, a partition into more than 2^30
// precincts). The first tile-part header of each tile is looked at until a
// sound tile is met; a file with one sound tile opens, and its other tiles
// are refused when they are decoded, as a tile's own values always are.
#include "foundation/NVStatus.h"

class orr_codestream;

namespace Norvane {

class Jpeg2000ReaderSource;

// Throws the codec's error of the first faulty tile of code-stream `index`
// (`codestream`, whose main header has been read) when every tile is
// faulty; the status of the request when it stopped the walk over the
// tile-parts; 0 otherwise.
NVStatus checkMainHeader(const orr_codestream& codestream, int components, Jpeg2000ReaderSource& source,
                         int index);

} // namespace Norvane
