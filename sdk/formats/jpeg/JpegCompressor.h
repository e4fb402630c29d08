#pragma once
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf;
class NVISceneBuffer;

// One libjpeg compression run in one library build: 8-bit samples (UINT8
// bands) or 12-bit samples (UINT16 bands holding 0..4095). The writer drives
// it through this build-neutral face; every libjpeg failure comes back as
// 50460 "JPEG error: %s" with the library's text, and leaves the library state
// destroyed, after which every further call fails the same way.
class JpegCompressor {
public:
    enum class Color { Grayscale, RGB, CMYK };

    struct Settings {
        Color color = Color::RGB;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        int components = 0;
        int quality = 0;   // 1..100, else libjpeg's default tables
        int smoothing = 0; // 1..100, else none
        bool densityKnown = false;
        std::uint16_t xDensity = 1;
        std::uint16_t yDensity = 1;
        std::uint8_t densityUnit = 0; // JFIF: 0 aspect ratio, 1 per inch, 2 per centimetre
    };

    // A compressor of the 8-bit or the 12-bit build; null when out of memory.
    static JpegCompressor* create(bool eightBit);

    JpegCompressor() = default;
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;
    virtual ~JpegCompressor() = default;

    virtual bool isEightBit() const = 0;

    // Creates the library state writing to the stream, applies the settings and
    // starts compressing: SOI and the JFIF (or, for CMYK, Adobe) marker are out.
    virtual NVStatus begin(NVIOStreamInf& output, const Settings& settings) = 0;

    // An application marker after begin and before the first row.
    virtual NVStatus writeMarker(int marker, const unsigned char* data, std::uint32_t length) = 0;

    // The first rows of the buffer, one band per component. Throws
    // NVUtilException(50008) when the row tables cannot be allocated.
    virtual NVStatus writeRows(const NVISceneBuffer& buffer, std::uint32_t rows) = 0;

    // Finishes the stream (EOI) and destroys the library state, even on failure.
    // Before every row was written, or after a library failure, the stream is
    // abandoned: 50460 without a new message, so an earlier failure keeps its own.
    virtual NVStatus finish() = 0;
};

} // namespace Norvane
