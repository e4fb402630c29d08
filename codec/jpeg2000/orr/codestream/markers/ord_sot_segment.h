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
    // Psot values that cannot hold SOT and SOD are errors, and so is a tile
    // index beyond the tiles unless `keep_stray`, which leaves it in `tnum`
    // for a reader that passes such a tile-part over.
    void parse(const std::uint8_t* body, int num_tiles, bool keep_stray = false);
    // The length of the tile-part's body, given the byte positions of the
    // SOT marker and of the body's first byte; -1 when it runs to the end of
    // the code-stream. A tile-part that would end before its body starts is
    // an error.
    std::int64_t body_length(std::int64_t sot_pos, std::int64_t body_start) const;

    // The rules above, for a reader that ends a tile instead of failing:
    // Psot as written in an SOT body, whether such a value cannot hold SOT
    // and SOD, and whether the tile-part ends inside its own header.
    static std::uint32_t psot_of(const std::uint8_t* body)
    {
        return (static_cast<std::uint32_t>(body[2]) << 24) | (static_cast<std::uint32_t>(body[3]) << 16)
            | (static_cast<std::uint32_t>(body[4]) << 8) | body[5];
    }
    static bool psot_too_small(std::uint32_t psot) { return psot != 0 && psot != 12 && psot < 14; }
    bool ends_inside_header(std::int64_t sot_pos, std::int64_t body_start) const
    {
        return psot != 0 && sot_pos + static_cast<std::int64_t>(psot) < body_start;
    }
};
