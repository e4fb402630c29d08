#pragma once
// Test support of the wavelet transform suites: a plain DWT written from the
// lifting equations (both directions), the kernels it is run with, and the
// header-only code-streams whose geometry the transforms are checked over.

#include <vector>

#include "CodestreamTestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"

namespace dwt_reference {

using codestream_test::Bytes;
using codestream_test::SizSpec;

using Plane = std::vector<std::vector<double>>; // [row][column] over a node's dims

// A kernel as lifting steps in analysis order. Step s updates the samples of
// parity 1 when s is even (0 when odd) from the other parity's samples at
// (i xor 1) + 2 (first + j). Reversible steps use integer taps,
//   x += floor((rounding + sum of tap_j a_j) / 2^downshift),
// irreversible ones real taps, x += sum of tap_j a_j; synthesis subtracts.
struct RefStep {
    int first;
    std::vector<double> taps;
    int downshift = 0, rounding = 0;
};
struct RefKernel {
    bool reversible;
    bool symmetric_extension;
    std::vector<RefStep> steps;
};

// The standard's two kernels, from their lifting equations.
extern const RefKernel kernel53;
extern const RefKernel kernel97;
// Kernels of explicit steps (as custom kernels arrive): longer and one-sided
// supports, an odd number of steps, a step without taps, and extension by
// the nearest sample.
extern const RefKernel kernelLong;
extern const RefKernel kernelOdd;
extern const RefKernel kernelWide;

// Makes a tile-component use `k` as a kernel of explicit steps.
void installKernel(orr_resolution res, const RefKernel& k);

// 1-D analysis or synthesis of x[i0 .. i0 + n) in place (interleaved: even
// positions low-pass). Sources beyond the ends are extended before every
// step: by reflection about the end samples (repeated for short lines) or by
// the nearest sample of the same parity.
void lift1d(std::vector<double>& x, int i0, const RefKernel& k, bool synthesis);
// lift1d over every row (starting at column x0) or every column (at row y0).
void liftRows(Plane& p, int x0, const RefKernel& k, bool synthesis);
void liftColumns(Plane& p, int y0, const RefKernel& k, bool synthesis);

// The samples of child `c` of a node over `parent` (the node's dims), split
// horizontally and/or vertically; and the reverse, placing them back.
Plane childSamples(const Plane& parent, const orr_dims& parent_dims, orr_dwt_node child, int c, bool hsplit,
    bool vsplit);
void placeChild(Plane& parent, const orr_dims& parent_dims, const Plane& samples, orr_dwt_node child, int c,
    bool hsplit, bool vsplit);

struct OpenStream {
    codestream_test::VectorSource source;
    orr_codestream cs;
    explicit OpenStream(Bytes data);
    ~OpenStream();
};

// A one-tile header with the 5/3 kernel (reversible) or the 9/7 kernel.
Bytes makeStream(const SizSpec& spec, int levels, bool reversible);

// Splits of each level, finest first (1 horizontal only, 2 vertical only,
// 3 both), as a code-stream with downsampling-factor styles would carry
// them: set before the code-stream derives its depths and builds its tiles.
void setDecomposition(orr_codestream& cs, const std::vector<int>& words);

// One tile over an image of the given size and origin.
SizSpec imageOf(int width, int height, int origin_x = 0, int origin_y = 0);

} // namespace dwt_reference
