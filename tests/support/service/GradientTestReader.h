#pragma once
// A reader for tests only: a small text file with the suffix "nvgrad"
// describes an image whose samples form a gradient, so that image opening,
// the image cache and the services built on them run end to end on images of
// any shape a test asks for. Registered into image opening by a
// ScopedGradientReader; never part of the worker itself.
//
// The file holds whitespace-separated key=value words; every key is optional:
//   width=64 height=48          size in pixels (1 to 65536)
//   bands=3                     1 gray, 3 RGB, 4 RGB with alpha
//   type=u8                     u8 or u16
//   minmag=1                    smallest magnification read: 1, 0.5, ... 1/1024
//   memory=524288               bytes booked per reader copy
//   imagememory=0               bytes booked once per image
//   orientation=1               what getOrientation answers (TIFF-style)
//   fail=0                      a non-zero status makes initialisation fail
//   delayms=0                   initialisation sleeps this long (at most 2000)
//   untilstopped=0              1: initialisation runs, as a parse of a file's
//                               metadata does, until the request it works for
//                               is interrupted (at most 60 s), and fails with
//                               the interrupt's status
// Sample value of band b at column x, row y (full resolution):
//   (x + 2 * y + 64 * b) modulo (type maximum + 1); alpha is the maximum.
// At a magnification below 1 each pixel takes the full-resolution pixel it
// starts in. The placement is the implicit one, or the world file's when the
// image is opened with the world-file flag.
#include <atomic>
#include <cstdint>
#include <string>

#include "formats/FormatTable.h"
#include "ImageOpening.h"
#include "ScopedFormatTable.h"

namespace Norvane::test {

inline constexpr const char* kGradientSuffix = "nvgrad";

// What a gradient file describes.
struct GradientSpec {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint16_t bands = 3;
    bool sixteenBits = false;
    double minMagnification = 1.0;
    std::uint64_t readerMemory = 524288;
    std::uint64_t imageMemory = 0;
    std::int32_t orientation = 1;
    std::int32_t fail = 0;
    std::int32_t delayMs = 0;
    bool untilStopped = false;

    // The file's text.
    std::string toText() const;
};

// Writes the spec into the file; true when written.
bool writeGradientFile(const std::string& path, const GradientSpec& spec);

// The sample value of band b at (x, y) at full resolution.
std::uint32_t gradientValue(const GradientSpec& spec, std::uint32_t x, std::uint32_t y, std::uint16_t band);

// Counters over every gradient reader of the process.
struct GradientReaderStats {
    // Readers alive now.
    static std::atomic<std::int32_t> live;
    // Initialisations that succeeded.
    static std::atomic<std::int32_t> opened;
};

// The reader entry as the format table holds it (create, initialise, memory,
// orientation).
const ReaderEntry& gradientReaderClass();

// Registers the gradient reader for "nvgrad" files while alive.
class ScopedGradientReader {
public:
    ScopedGradientReader();
    ~ScopedGradientReader();
    ScopedGradientReader(const ScopedGradientReader&) = delete;
    ScopedGradientReader& operator=(const ScopedGradientReader&) = delete;
};

} // namespace Norvane::test
