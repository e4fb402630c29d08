#pragma once
// Yields, one by one, the precincts whose packets come next in a tile's
// code-stream, following the progression order of the tile's COD and the
// progression changes of its POC records (LRCP, RLCP, RPCL, PCRL, CPRL).
//
// Layers are not counted here: the same precinct is offered again until its
// count of sequenced packets has moved on (past the current layer in the
// layer-dominant orders, up to the layer bound in the position-dominant
// ones); whoever reads the packet advances that count.
#include <cstdint>
#include <functional>
#include <vector>

#include "orr/orr_coords.h"

class orr_params;
class ord_tile_state;
struct ord_resolution_state;

class ord_packet_sequencer {
public:
    explicit ord_packet_sequencer(ord_tile_state* tile) : tile(tile) {}

    // Prepares the grids and loads the first progression.
    bool init();
    // The slot of the precinct whose packet comes next, with its resolution
    // and its indices relative to the resolution's first precinct; null when
    // no packet can be sequenced for now (the tile's packets are complete,
    // or the progression of a tile-part not yet read is needed).
    std::uint64_t* next_in_sequence(ord_resolution_state*& res, orr_coords& idx);
    // Loads the next progression record; false when there is none for now.
    bool next_progression();

    static constexpr int LRCP = 0, RLCP = 1, RPCL = 2, PCRL = 3, CPRL = 4;

    // Walks the tile's whole packet sequence without touching its precincts
    // (their counts of sequenced packets are kept aside), calling
    // `f(res, precinct, layer)` for each packet in order, `precinct` being
    // the precinct's number in the tile (see `ord_tile_state::precinct_number`).
    // False when the progression leaves some packet out.
    static bool walk_all_packets(
        ord_tile_state* tile, const std::function<void(ord_resolution_state&, std::int64_t, int)>& f);

    // What `init` makes for `tile` (a grid per component and a saved
    // position per component and resolution), with the object itself: a
    // tile of many components asks for a good deal, booked before it is
    // made.
    static std::int64_t expected_bytes(const ord_tile_state& tile);

private:
    // Canvas positions, which a grid step added to may take past 2^31.
    struct point {
        std::int64_t y = 0, x = 0;
    };
    struct grid {
        point start;
        point inc;
    };

    std::uint64_t* next_lrcp(ord_resolution_state*& res, orr_coords& idx);
    std::uint64_t* next_rlcp(ord_resolution_state*& res, orr_coords& idx);
    std::uint64_t* next_rpcl(ord_resolution_state*& res, orr_coords& idx);
    std::uint64_t* next_pcrl(ord_resolution_state*& res, orr_coords& idx);
    std::uint64_t* next_cprl(ord_resolution_state*& res, orr_coords& idx);
    std::uint64_t* walk(ord_resolution_state*& res, orr_coords& idx);
    // The address step of reading with packet lengths.
    std::uint64_t* with_address(std::uint64_t* slot, ord_resolution_state* res, orr_coords idx);

    // The candidate test of the layer-dominant orders at (py, px).
    std::uint64_t* layer_candidate(ord_resolution_state& r, int py, int px);
    // The position-dominant test of component `c`, resolution `r` at the
    // current position; advances the resolution's saved precinct position
    // past a skipped precinct.
    std::uint64_t* position_candidate(int c, int r, ord_resolution_state*& res, orr_coords& idx);
    orr_coords& saved_position(int c, int r);
    void load_component_grid(int c);

    ord_tile_state* tile;
    int max_dwt_levels = 0;
    bool common_grids = true;
    point tile_lim;
    int order = 0;
    int res_min = 0, comp_min = 0;
    int layer_lim = 0, res_lim = 0, comp_lim = 0;
    int layer = 0, comp = 0, res = 0;
    orr_coords prec; // layer-dominant orders
    point grid_start, grid_inc, pos;
    orr_params* poc = nullptr;
    int poc_record = 0;
    // A progression loaded from COD (no POC records): one empty walk after
    // reloading it ends the sequence for now.
    bool from_cod = false;

    // Per component: its own grid; per component and resolution: the saved
    // precinct position of the position-dominant orders.
    std::vector<grid> comp_grids;
    std::vector<int> saved_base;
    std::vector<orr_coords> saved;

    // A walk of `walk_all_packets`: each precinct's packets sequenced so far,
    // by precinct number, and the packets sequenced in all. It makes no
    // precinct slot (a reader's trial of its packets books none): the slot
    // it offers is a stand-in.
    bool dry = false;
    std::vector<int> dry_counts;
    std::int64_t dry_done = 0;
    std::uint64_t dry_slot = 0;
    int& dry_count(const ord_resolution_state& r, std::int64_t k);
};
