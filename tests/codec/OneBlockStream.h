#pragma once
// Test-only access to code-streams that hold exactly one code-block: one
// component, no wavelet levels, one code-block covering the image, one
// quality layer, one tile-part (what `opj_compress -n 1 -b 64,64` writes for
// a small grey image). The reader takes the block's bytes and pass lengths out
// of the single packet with its own minimal header parser, so the codec's
// block decoder can be checked against the samples of another decoder.

#include <cstdint>
#include <string>
#include <vector>

namespace codec_test {

struct OneBlockStream {
    int width = 0;
    int height = 0;
    int precision = 0;
    bool is_signed = false;
    int modes = 0; // code-block style of the COD segment
    bool reversible = true;
    int guard_bits = 0;
    int exponent = 0;
    int mantissa = 0;
    int magnitude_planes = 0; // guard bits + exponent - 1
    int missing_msbs = 0;
    int passes = 0;
    std::vector<std::int32_t> pass_lengths;
    std::vector<std::uint8_t> bytes;
};

// Parses `stream`; false with a reason when it is not a one-block stream.
bool parseOneBlockStream(const std::vector<std::uint8_t>& stream, OneBlockStream& out, std::string& why);

// A grey test image for block coding: flat areas (zero after the level
// shift), ramps, hard edges of both signs and noise, as binary PGM with
// maxval 2^bits - 1 (two bytes a sample above 8 bits).
void writeBlockTestPgm(const std::string& path, int width, int height, int bits, unsigned seed);

// The samples of a binary PGM (P5), row-major; empty when unreadable.
std::vector<int> readPgm(const std::string& path, int& width, int& height);

} // namespace codec_test
