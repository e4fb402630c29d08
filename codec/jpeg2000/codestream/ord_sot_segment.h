#pragma once
// The SOT marker segment that opens every tile-part: which tile, how long
// the tile-part is, its index and the tile's number of tile-parts.
#include <cstdint>

struct ord_sot_segment {
    int tnum = 0;
    // Bytes from the SOT marker to the end of the tile-part (0: to the end
    // of the code-stream).
    std::uint32_t psot = 0;
    int tpart = 0;
    int num_tparts = 0;

    // Parses the 8-byte body of an SOT segment of a code-stream with
    // `num_tiles` tiles. A Psot of 12 (no room for SOD) is taken as 14;
    // Psot values that cannot hold SOT and SOD are errors.
    void parse(const std::uint8_t* body, int num_tiles);
    // The length of the tile-part's body, given the byte positions of the
    // SOT marker and of the body's first byte; -1 when it runs to the end of
    // the code-stream. A tile-part that would end before its body starts is
    // an error.
    std::int64_t body_length(std::int64_t sot_pos, std::int64_t body_start) const;
};
