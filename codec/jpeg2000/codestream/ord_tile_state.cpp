/*
 * Builds a tile's record, numbering tiles row by row: index y 2, x 3 with 5 tiles across gives 13.
 */
#include "jpeg2000/codestream/ord_tile_state.h"

#include "jpeg2000/codestream/ord_codestream_state.h"

ord_tile_state::ord_tile_state(ord_codestream_state* cs, ord_tile_ref* ref, orr_coords idx, orr_dims tile_dims)
    : codestream(cs)
    , tnum(idx.y * cs->num_tiles.x + idx.x)
    , t_idx(idx)
    , tile_ref(ref)
    , dims(tile_dims)
    , region(tile_dims)
{
}

ord_tile_state::~ord_tile_state() = default;
