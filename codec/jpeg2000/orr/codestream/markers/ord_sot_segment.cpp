/*
 * Decodes the big-endian fields of an SOT segment and turns its Psot into a body length, refusing
 * lengths that cannot hold the tile-part's own markers.
 */
#include "orr/codestream/markers/ord_sot_segment.h"

#include "orr/params/ord_param_report.h"

void ord_sot_segment::parse(const std::uint8_t* body, int num_tiles, bool keep_stray)
{
    int isot = (body[0] << 8) | body[1];
    psot = psot_of(body);
    tpart = body[6];
    num_tparts = body[7];
    if (isot >= num_tiles && !keep_stray)
        ord_core_error("Corrupt SOT marker segment found in codestream: tile-number lies outside the range of "
                       "available tiles derived from the SIZ marker segment.");
    tnum = isot;
    // SOT (12 bytes) and SOD (2) are the least a tile-part holds.
    if (psot_too_small(psot))
        ord_core_error("Corrupt SOT marker segment found in codestream: the tile-part length (Psot = ", psot,
            ") is too small to hold the tile-part's own SOT and SOD markers.");
    if (psot == 12)
        psot = 14;
}

std::int64_t ord_sot_segment::body_length(std::int64_t sot_pos, std::int64_t body_start) const
{
    // Psot 0 has no end to measure from, so it is answered before any arithmetic.
    if (psot == 0)
        return -1;
    if (ends_inside_header(sot_pos, body_start))
        ord_core_error("Corrupt SOT marker segment found in codestream: the tile-part length (Psot = ", psot,
            ") ends the tile-part inside its own header.");
    // With the SOT at 1000, Psot 500 and the body at 1014, the body holds 486 bytes.
    return sot_pos + static_cast<std::int64_t>(psot) - body_start;
}
