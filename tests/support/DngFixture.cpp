/*
 * Writes a small synthetic raw image through libtiff. writeDng sets the tags, fills the rows with
 * codes from cfaCode and writes the main directory; if EXIF is wanted it then writes that
 * directory and goes back to store its offset in the first. One ok flag runs through the steps, so
 * the first failure skips the rest and the file is removed. The filter pattern, the table and the
 * black and white levels must agree with the codes that cfaCode produces.
 */
#include "DngFixture.h"

#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace Norvane::test {

namespace {

// The number of entries in the linearisation table, so samples must stay within 0..1023 to have an
// entry.
constexpr std::uint32_t kCodes = 1024;
constexpr std::uint16_t kWhite = 4095;

// Closes the file if writeDng is left early, for instance by an exception. On the normal path
// writeDng clears tif and closes the file itself.
struct TiffCloser {
    TIFF* tif;
    ~TiffCloser()
    {
        if (tif) {
            TIFFClose(tif);
        }
    }
};

// A scene with colour: a red-green gradient across, blue growing downwards,
// and a bright diagonal band, seen through the RGGB filter.
std::uint16_t cfaCode(std::uint32_t col, std::uint32_t row, std::uint32_t width, std::uint32_t height)
{
    // Runs from 0 to 1 with both edges included. A width of 1 divides by 1 instead of 0.
    const double x = double(col) / (width > 1 ? width - 1 : 1);
    const double y = double(row) / (height > 1 ? height - 1 : 1);
    const bool diagonal = std::abs(x - y) < 0.08;
    double value = 0.0;
    // Even row and even column is red, odd and odd is blue, the rest green. This parity has to
    // match the pattern array in writeDng.
    if (row % 2 == 0 && col % 2 == 0) {
        value = 0.15 + 0.7 * x;
    } else if (row % 2 == 1 && col % 2 == 1) {
        value = 0.1 + 0.8 * y;
    } else {
        value = 0.2 + 0.6 * (1.0 - x) * (0.5 + 0.5 * y);
    }
    if (diagonal) {
        value = 0.95;
    }
    // Scales to the code range: the diagonal's 0.95 x 1023 = 971.85 becomes 972.
    return std::uint16_t(std::lround(value * (kCodes - 1)));
}

bool writeExifDirectory(TIFF* tif, std::uint64_t& offset)
{
    // This libtiff call returns 0 on success, unlike the TIFFSetField calls below, which return
    // nonzero.
    if (TIFFCreateEXIFDirectory(tif) != 0) {
        return false;
    }
    const std::uint16_t iso[] = {200};
    return TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 1.0 / 125.0) && TIFFSetField(tif, EXIFTAG_FNUMBER, 5.6)
           && TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, iso)
           && TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:01 10:20:30")
           && TIFFWriteCustomDirectory(tif, &offset);
}

} // namespace

bool writeDng(const std::string& path, const DngOptions& options)
{
    TiffCloser file{TIFFOpen(path.c_str(), "w")};
    TIFF* tif = file.tif;
    if (!tif) {
        return false;
    }
    const std::uint16_t repeat[] = {2, 2};
    const std::uint8_t pattern[] = {0, 1, 1, 2};
    const std::uint8_t version[] = {1, 4, 0, 0};
    const float colorMatrix[] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const float neutral[] = {0.5f, 1.0f, 0.7f};
    const float black[] = {0.0f};
    const std::uint32_t white[] = {kWhite};
    std::vector<std::uint16_t> table(kCodes);
    for (std::uint32_t i = 0; i < kCodes; ++i) {
        const double t = double(i) / (kCodes - 1);
        // Squares the position in the table: code 512 gives (512 / 1023)² x 4095, about 1026, and
        // code 1023 gives 4095, the white level.
        table[i] = std::uint16_t(std::lround(t * t * kWhite));
    }
    // The chain stops at the first tag that fails. When no white balance is asked for, its term
    // counts as success and the tag is left out.
    bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, options.width)
              && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, options.height)
              && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_COMPRESSION, 1)
              && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1)
              && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, 1) && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, options.height)
              && TIFFSetField(tif, TIFFTAG_ORIENTATION, options.orientation)
              && TIFFSetField(tif, TIFFTAG_MAKE, options.make.c_str())
              && TIFFSetField(tif, TIFFTAG_MODEL, options.model.c_str())
              && TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat)
              && TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern) && TIFFSetField(tif, TIFFTAG_DNGVERSION, version)
              && TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, (options.make + " " + options.model).c_str())
              && TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, colorMatrix)
              && TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21)
              && (!options.asShotNeutral || TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral))
              && TIFFSetField(tif, TIFFTAG_LINEARIZATIONTABLE, kCodes, table.data())
              && TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black) && TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
    if (ok && options.exif) {
        // A place for the pointer, set once the EXIF directory is written.
        ok = TIFFSetField(tif, TIFFTAG_EXIFIFD, std::uint64_t(0));
    }
    if (ok && !options.xmp.empty()) {
        // TIFFSetField takes variadic arguments, so the size must be cast to the 32-bit type that
        // libtiff reads for this tag.
        ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, std::uint32_t(options.xmp.size()), options.xmp.data());
    }
    std::vector<std::uint16_t> row(options.width);
    for (std::uint32_t y = 0; ok && y < options.height; ++y) {
        for (std::uint32_t x = 0; x < options.width; ++x) {
            row[x] = cfaCode(x, y, options.width, options.height);
        }
        // Compared with 1 because libtiff reports an error as -1, which would count as true.
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    if (ok) {
        ok = TIFFWriteDirectory(tif);
    }
    if (ok && options.exif) {
        std::uint64_t exifOffset = 0;
        // The offset is known only after the EXIF directory is written, so the main directory is
        // selected again, given the real value and written a second time.
        ok = writeExifDirectory(tif, exifOffset) && TIFFSetDirectory(tif, 0)
             && TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset) && TIFFWriteDirectory(tif);
    }
    // Cleared first, so that the destructor does not close the file again. The close comes before
    // the removal below.
    file.tif = nullptr;
    TIFFClose(tif);
    if (!ok) {
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace Norvane::test
