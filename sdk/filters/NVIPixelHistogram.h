#pragma once
// The histograms of one pixel description: one per band (alpha included)
// and one of the whole pixel's luminance, with the histogram side file that
// keeps them beside an image.
#include <cstdint>
#include <memory>
#include <vector>

#include "filters/NVIHistogram.h"
#include "pipeline/NVIPixel.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIOStreamInf;

class NVIPixelHistogram {
public:
    // Null when any histogram cannot be made: a 32-bit integer band, bands
    // of different data types (no common type), or memory exhausted.
    static std::unique_ptr<NVIPixelHistogram> create(const NVIPixel& pixel);

    const NVIPixel& getPixel() const { return pixel_; }
    // The histogram of the band; band -1 is the whole-pixel histogram. Null
    // for a band outside the pixel.
    NVIHistogram* getHistogram(std::int32_t band) const;

    // The whole side file through a stream, from the file version on.
    NVStatus read(NVIOStreamInf& stream);
    NVStatus write(NVIOStreamInf& stream) const;

    // Reads the side file; 50242 when it cannot be opened. A file with bytes
    // after the last record is not a side file of this pixel (50243).
    NVStatus readFromFile(const NVFileSpec& fileSpec);
    // Writes the side file into a new temporary file beside it and renames
    // that into place, so a reader never meets a partly written file; 50242
    // when no temporary file can be made, 50244 when writing or renaming fails.
    NVStatus writeToFile(const NVFileSpec& fileSpec) const;

    // Whether the file is a histogram side file at all, of any pixel layout:
    // version 0, at least one band, every record of a type with a histogram
    // and version 0, and nothing after the last record. Anything else is
    // someone else's file of the same name.
    static bool isHistogramFile(const NVFileSpec& fileSpec);

private:
    explicit NVIPixelHistogram(const NVIPixel& pixel) : pixel_(pixel) {}

    NVIPixel pixel_;
    std::vector<std::unique_ptr<NVIHistogram>> bands_;
    std::unique_ptr<NVIHistogram> whole_;
};

} // namespace Norvane
