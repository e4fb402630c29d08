#pragma once
// JPEG-compressed TIFF tiles decoded straight into sample planes: one libjpeg
// decompressor per reader, the file's shared tables (JPEGTABLES) loaded into
// it once, each tile's data handed to it from memory and its samples taken as
// libjpeg's raw component rows. That skips what libtiff's path does for every
// tile and then undoes in the reader: the interleaving of the components into
// pixels, which the reader splits into bands again.
//
// Only tiles whose samples come out of libtiff's path unconverted are taken:
// 8-bit, every component sampled 1 x 1, one scan, the tile's exact size, no
// colour conversion asked for. The samples are then the same bytes libtiff
// gives. For anything else (and any libjpeg warning or error) decode answers
// false and the caller decodes the tile through libtiff, which reports
// whatever is wrong with it.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Norvane {

class TIFFJpegTileDecoder {
public:
    TIFFJpegTileDecoder();
    ~TIFFJpegTileDecoder();
    TIFFJpegTileDecoder(const TIFFJpegTileDecoder&) = delete;
    TIFFJpegTileDecoder& operator=(const TIFFJpegTileDecoder&) = delete;

    // Loads the shared tables (none when size is 0); false when libjpeg
    // refuses them or cannot be set up, and then decode always answers false.
    bool setTables(const unsigned char* data, std::size_t size);

    // Decodes one tile of width x height pixels with the given number of
    // components: component c goes to planes + c * width * height, rows of
    // width bytes. False when the tile is not one this decoder takes.
    bool decode(const unsigned char* data, std::size_t size, std::uint32_t width, std::uint32_t height,
                int components, unsigned char* planes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Norvane
