#pragma once
#include <cstdint>
#include <memory>

#include "foundation/NVStatus.h"

namespace Norvane {

class JpegMarkerIndex;
class NVIOStreamInf;
class NVISceneBuffer;

// One libjpeg decompression in one library build: 8-bit samples (UINT8 bands)
// or 12-bit samples (UINT16 bands holding 0..4095). The source reads the file
// stream in 64 KB blocks, opening it for each block and closing it again, so
// an idle decompressor holds no open file. Every libjpeg failure comes back as
// 7252 "JPEG: internal error - %s" with the library's text and leaves the
// library state destroyed; later reads then fail the same way.
//
// A progressive or multi-scan file is decoded through a coefficient buffer of
// the whole image, which libjpeg allocates when decompression starts: 128
// bytes per 8 x 8 block of every component, whatever the file's own size. A
// few hundred bytes can claim 65500 x 65500 pixels, so that need is checked
// against kMaxCoefficientBytes before libjpeg allocates it, and libjpeg's own
// limit on the memory of one decode is set as a backstop. A file over the
// limit fails with 7252 like any other file libjpeg refuses.
class JpegDecompressor {
public:
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Small enough that a fuzzed progressive file decodes fast and stays far
    // below the fuzzer's limit on one allocation.
    static constexpr std::uint64_t kMaxCoefficientBytes = std::uint64_t(8) << 20;
#else
    // 4 GiB: a progressive 4:4:4 photograph of about 700 megapixels, or a
    // 4:2:0 one of about 1400 megapixels.
    static constexpr std::uint64_t kMaxCoefficientBytes = std::uint64_t(4) << 30;
#endif
    // What one decode may take besides the coefficient buffer: libjpeg's row
    // buffers, which grow with the image width only (65500 pixels at most).
    static constexpr std::uint64_t kWorkingMemoryBytes = std::uint64_t(256) << 20;

    struct Header {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        int components = 0;       // samples per decoded pixel
        bool adobe = false;       // an Adobe APP14 marker was seen
        bool jfif = false;        // a JFIF APP0 marker was seen
        std::uint16_t xDensity = 0;
        std::uint16_t yDensity = 0;
        std::uint8_t densityUnit = 0;
        std::uint32_t rowsPerRead = 1; // rows libjpeg returns per read
    };

    // A decompressor of the 8-bit or the 12-bit build; null when out of memory.
    static JpegDecompressor* create(bool eightBit);

    // The coefficient memory one decode may take in this process, at most
    // kMaxCoefficientBytes; a server sets it from its memory budget so that
    // a file needing more is refused before anything is allocated.
    static void setCoefficientLimit(std::uint64_t bytes);
    static std::uint64_t getCoefficientLimit();

    // The coefficient buffer this decompressor holds once started (0 for a
    // single-scan file): what a cached reader keeps while it sits idle.
    virtual std::uint64_t getCoefficientBytes() const = 0;

    JpegDecompressor() = default;
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;
    virtual ~JpegDecompressor() = default;

    virtual bool isEightBit() const = 0;

    // Creates the library state over the stream (not owned), reads the header,
    // recording the APP1/APP2 payloads it meets in the index (created on first
    // use), and starts decompressing at row 0.
    virtual NVStatus start(NVIOStreamInf& stream, std::unique_ptr<JpegMarkerIndex>& index) = 0;

    virtual const Header& getHeader() const = 0;

    // Decodes file rows [firstRow, endRow) into the buffer's rows from 0, taking
    // columns firstCol .. firstCol + width - 1. Decoding only moves forward:
    // rows above firstRow are skipped without being reconstructed, and the
    // first read of a pass restricts it to the columns around its scene. A
    // first row above the current one, or columns outside the pass's, restart
    // from the start of the file. The pixels are those of a full decode.
    // 7250 when libjpeg returns no row. Throws NVUtilException(50008) when the
    // row tables cannot be allocated.
    virtual NVStatus readRows(NVISceneBuffer& buffer, std::uint32_t firstRow, std::uint32_t endRow,
                              std::uint32_t firstCol, std::uint32_t width) = 0;

    // True when the last start or restart failed because the file needs more
    // coefficient memory than kMaxCoefficientBytes.
    virtual bool exceededMemoryLimit() const = 0;

    // The next row the running decompression will deliver.
    virtual std::uint32_t getNextRow() const = 0;

    // Destroys the library state: 0, or 7252 when libjpeg fails.
    virtual NVStatus destroy() = 0;
};

} // namespace Norvane
