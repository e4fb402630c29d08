#pragma once
// JPEG 2000 files made at test time for comparisons with OpenJPEG: a table of
// layouts (component count, depth, signedness, sub-sampling, origins, tiles,
// packet-header form, layers, wavelet, colour transform, alpha), each written
// by opj_compress (a JP2 with an opacity channel by GDAL), and
// opj_decompress's decode of a file at any resolution level. The reader's
// tests and the worker's tests run the same table.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Norvane::test {

// Where the packet headers of a case's stream are: in the packets, in PPM
// segments of the main header or in PPT segments of the tile-part headers.
enum class J2KHeaders { plain, ppm, ppt };

struct J2KCase {
    const char* name;
    // The size of every component, which is the image's size.
    int width, height;
    int components, precision;
    bool isSigned;
    // The sub-sampling of every component and the image's origin on the
    // canvas.
    int dx, dy;
    int originX, originY;
    // Further opj_compress options: levels, tiles, layers, wavelet, order,
    // colour transform.
    const char* options;
    J2KHeaders headers;
    bool lossy;
    // A JP2 whose channel definition makes the last component the opacity
    // of every colour (written by GDAL from an RGBA image; 8 bits).
    bool alpha;
};

const std::vector<J2KCase>& j2kCases();

// Test names and failure messages show a case by its name.
void PrintTo(const J2KCase& c, std::ostream* os);

// Writes the case's file into the folder; its path, or empty with the
// reason in `error`.
std::string makeJ2KFile(const J2KCase& c, const std::string& folder, std::string& error);

struct J2KPlane {
    int width = 0, height = 0;
    std::vector<std::int32_t> samples;
    // The sample at (x, y), the nearest edge sample for a position beyond
    // the plane.
    std::int32_t at(std::int64_t x, std::int64_t y) const;
};

// opj_decompress's decode of the file at a resolution level (0: full), one
// plane per component; empty when it failed. Scratch files go into the
// folder.
std::vector<J2KPlane> opjDecodeLevel(const std::string& file, int level, const std::string& folder);

// The largest difference from opj_decompress a case allows: 0 for
// reversible cases, 1 for irreversible ones up to 8 bits and 3 above.
int j2kTolerance(const J2KCase& c);

} // namespace Norvane::test
