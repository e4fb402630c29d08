/*
 * Declares a tile's record: its number, grid index and rectangles, with pointers to its
 * code-stream and tile reference and a link to another record.
 */
#pragma once
#include "jpeg2000/orr_dims.h"

class ord_codestream_state;
struct ord_tile_ref;

// The internal record of one tile.
class ord_tile_state {
public:
    ord_tile_state(ord_codestream_state* cs, ord_tile_ref* ref, orr_coords idx, orr_dims dims);
    ~ord_tile_state();

    ord_codestream_state* codestream;
    int tnum;
    orr_coords t_idx;
    ord_tile_ref* tile_ref;
    ord_tile_state* next_free = nullptr;
    orr_dims dims;
    orr_dims region;
};
