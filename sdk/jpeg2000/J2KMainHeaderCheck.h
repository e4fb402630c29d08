#pragma once
// The main header's coding values that every tile would refuse when it is
// decoded refuse the file when it is opened, with the codec's own reason: a
// file that opens but can never show a sample is refused at once instead.
// A value that a tile's own header replaces is no reason to refuse: the
// tile-part headers are looked at (only when a main-header value fails), and
// what a tile replaces is judged when that tile is decoded, as the tile's
// own values always are.
#include "foundation/NVStatus.h"

class orr_params;

namespace Norvane {

class Jpeg2000ReaderSource;

// Throws the codec's error for the first failing main-header value of
// code-stream `index` that no tile's first tile-part replaces; the status of
// the request when it stopped the walk over the tile-parts; 0 otherwise.
NVStatus checkMainHeader(orr_params* siz, int components, Jpeg2000ReaderSource& source, int index);

} // namespace Norvane
