// Decodes a QV3/QV4 file through the Pyrion reader as the worker opens it
// (default memory setting, streams reopened per strip) and writes the
// pixels as a binary PPM (three bands) or PGM (one band), so that its time
// compares with opj_decompress and grk_decompress writing the same. A
// region decodes only that window at full resolution. Used by
// bench/pyrion-decode.
//
//   nv_pyrion_decode <in.qv4> <out.ppm | -> <threads> [x0 y0 width height]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/readers/PyrionImageReader.h"

using namespace Norvane;

// Opens the reader, sizes one strip buffer, then pulls strips from top to bottom between readBegin
// and readEnd, copying each row to the output as it goes. The exit code is 2 for a wrong argument
// count and 1 when opening or decoding fails.
int main(int argc, char** argv)
{
    if (argc != 4 && argc != 8) {
        std::cerr << "usage: nv_pyrion_decode <in.qv4> <out.ppm | -> <threads> [x0 y0 width height]\n";
        return 2;
    }
    // The clock starts before the reader is created, so the reported time covers opening, decoding
    // and writing the pixels.
    const auto start = std::chrono::steady_clock::now();
    PyrionImageReader* reader = PyrionImageReader::create();
    NVStatus status = reader->initialize(NVFileSpec(argv[1], NVFileSpec::kNative), false, 1, 3);
    if (status != NV_SUCCESS) {
        std::cerr << "cannot open " << argv[1] << ": " << status << "\n";
        return 1;
    }
    reader->setNumThreads(std::atoi(argv[3]));
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    auto width = static_cast<std::int32_t>(reader->getWidth());
    auto height = static_cast<std::int32_t>(reader->getHeight());
    if (argc == 8) {
        x0 = std::atoi(argv[4]);
        y0 = std::atoi(argv[5]);
        width = std::atoi(argv[6]);
        height = std::atoi(argv[7]);
    }
    const NVIPixel& props = reader->getPixelProps();
    // A two-band image is handled like a grey one: band 0 alone is decoded.
    const std::uint16_t bands = props.getNumBands() >= 3 ? 3 : 1;
    const std::vector<std::uint16_t> selection = bands == 3 ? std::vector<std::uint16_t>{0, 1, 2}
                                                            : std::vector<std::uint16_t>{0};
    const NVIScene scene(x0, y0, width, height, 1.0);
    const std::uint32_t stripHeight = reader->getStripHeight();
    NVISceneBuffer strip(NVIPixel(props, selection.data(), bands), static_cast<std::uint32_t>(width), stripHeight);
    // The name "-" leaves `out` null, which skips the header and the pixel writes, so the decode
    // is timed without file output.
    std::FILE* out = argv[2][0] == '-' && argv[2][1] == '\0' ? nullptr : std::fopen(argv[2], "wb");
    if (out != nullptr) {
        std::fprintf(out, "%s\n%d %d\n255\n", bands == 3 ? "P6" : "P5", width, height);
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * bands);
    status = reader->readBegin(strip.getPixelProps(), scene);
    for (std::int32_t top = 0; status == NV_SUCCESS && top < height; top += static_cast<std::int32_t>(stripHeight)) {
        // The last strip is cut to the rows that remain: with height 1000 and strips of 256 rows,
        // the strip at 768 gets 232.
        const std::int32_t rows = std::min<std::int32_t>(static_cast<std::int32_t>(stripHeight), height - top);
        // `top` counts from the window's first row, while the scene is in image coordinates, hence
        // the added y0.
        status = reader->readStrip(strip, NVIScene(x0, y0 + top, width, rows, 1.0));
        for (std::int32_t r = 0; status == NV_SUCCESS && out != nullptr && r < rows; ++r) {
            for (std::uint16_t b = 0; b < bands; ++b) {
                const auto* in = static_cast<const unsigned char*>(strip.getSampleAddr(0, static_cast<std::uint32_t>(r), b));
                for (std::int32_t x = 0; x < width; ++x) {
                    // The strip keeps a band's samples side by side but PPM interleaves bands, so
                    // with three bands column 2 of band 1 goes to index 7.
                    row[static_cast<std::size_t>(x) * bands + b] = in[x];
                }
            }
            std::fwrite(row.data(), 1, row.size(), out);
        }
    }
    // readEnd is called after a failed strip too, and the earlier failure is the one reported.
    const NVStatus ended = reader->readEnd();
    status = status != NV_SUCCESS ? status : ended;
    if (out != nullptr) {
        std::fclose(out);
    }
    reader->release();
    if (status != NV_SUCCESS) {
        std::cerr << "decode failed: " << status << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("decode_seconds %.3f\n", seconds);
    return 0;
}
