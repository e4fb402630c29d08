#pragma once
// Test support of the code-stream writing suites: test images, rows pushed
// through the forward transforms, and code-streams read back by
// opj_decompress. (The target in memory is Jp2TestSupport's MemoryTarget.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/orr_dims.h"

class orr_multi_analysis;
class orr_params;
class siz_params;

namespace codec_test {

// 8-bit planes of `comps` components, row by row.
struct Image {
    int width = 0, height = 0, comps = 0;
    std::vector<std::vector<int>> planes;
};

// The shape of a test image: component c samples the wave
// 128 + 90 sin((x + shift c) fx) cos(y fy) plus noise in [-noise, noise]
// (from a generator seeded with the image's seed), clamped to 8 bits.
struct Wave {
    int shift;
    double fx, fy;
    int noise;
};
Image makeImage(int w, int h, int comps, unsigned seed, const Wave& wave);

// The image part of a SIZ: `width` x `height`, one unsigned component of
// each of `precisions`, none subsampled.
void setImageSiz(siz_params& siz, int width, int height, const std::vector<int>& precisions);

// Parses those of `attributes` that belong to SIZ (first letter S) into
// `siz`, before the code-stream is created; each must parse.
void parseSizAttributes(siz_params& siz, const std::vector<std::string>& attributes);
// Parses the others into the created code-stream's parameters `root`; each
// must parse.
void parseCodingAttributes(orr_params* root, const std::vector<std::string>& attributes);

// Decodes the code-stream `cs` with opj_decompress (to raw samples, in
// `dir`) and returns the `comps` planes of 8-bit samples, or nothing when
// the tool fails or its output does not split into `comps` planes of
// `plane_samples` each (any equal size when 0). `layers` above 0 limits the
// quality layers decoded.
std::vector<std::vector<int>> opjDecodePlanes(const TempDir& dir, const std::vector<std::uint8_t>& cs, int comps,
    std::size_t plane_samples = 0, int layers = 0);

// Pushes the rows of a tile through the forward transforms `fwd` of its open
// tile, one row of each component at a time, round robin: component c gets
// dims[c].size.y rows of dims[c].size.x samples, `sample(c, y, x)` giving the
// level-shifted sample of row y, column x (counted within the tile). Lines in
// floating point take 8-bit samples scaled to the unit range.
void pushTileRows(orr_multi_analysis& fwd, const std::vector<orr_dims>& dims,
    const std::function<int(int c, int y, int x)>& sample);

} // namespace codec_test
