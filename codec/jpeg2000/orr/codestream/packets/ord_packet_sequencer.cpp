/*
 * Walks a tile's packets in progression order, offering one precinct slot per call of
 * `next_in_sequence`. `init` lays out the position grids and calls `next_progression`, which fills
 * the ranges and resets the cursors; `walk` then hands over to the loop nest of the current order.
 * Those nests keep their counters in members, so a call resumes where the last one stopped and
 * offers the same precinct again until its state shows the packet was taken. When a walk runs dry,
 * the next POC record or the COD progression is loaded. `walk_all_packets` drives the same code
 * with its own counts.
 */
#include "orr/codestream/packets/ord_packet_sequencer.h"

#include <algorithm>
#include <climits>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"

namespace {

// `v & (v - 1)` clears the lowest set bit, so only a power of 2 leaves 0: 8 & 7 is 0, while 12 &
// 11 is 8.
bool is_power_of_2(int v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// Rounds towards minus infinity for a positive `b`, where C++ division truncates towards 0: for -5
// and 4 the quotient is -1, and as -4 > -5 the result is -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (q * b > a) ? q - 1 : q;
}

} // namespace

orr_coords& ord_packet_sequencer::saved_position(int c, int r)
{
    return saved[static_cast<size_t>(saved_base[static_cast<size_t>(c)] + r)];
}

void ord_packet_sequencer::load_component_grid(int c)
{
    const grid& g = comp_grids[static_cast<size_t>(c)];
    grid_start = g.start;
    grid_inc = g.inc;
    pos = g.start;
}

// Mirrors the three vectors that `init` sizes, so a change to what `init` allocates has to be made
// here too.
std::int64_t ord_packet_sequencer::expected_bytes(const ord_tile_state& tile)
{
    std::int64_t positions = 0;
    for (const ord_tile_component_state& tc : tile.comps)
        positions += tc.dwt_levels + 1;
    return static_cast<std::int64_t>(sizeof(ord_packet_sequencer))
        + static_cast<std::int64_t>(tile.comps.size()) * static_cast<std::int64_t>(sizeof(grid) + sizeof(int))
        + positions * static_cast<std::int64_t>(sizeof(orr_coords));
}

bool ord_packet_sequencer::init()
{
    max_dwt_levels = 0;
    common_grids = true;
    int num_comps = tile->num_components;
    comp_grids.assign(static_cast<size_t>(num_comps), grid());
    saved_base.assign(static_cast<size_t>(num_comps), 0);
    int num_saved = 0;
    for (int c = 0; c < num_comps; c++) {
        ord_tile_component_state& tc = tile->comps[static_cast<size_t>(c)];
        max_dwt_levels = std::max(max_dwt_levels, tc.dwt_levels);
        if (!is_power_of_2(tc.sub_sampling.y) || !is_power_of_2(tc.sub_sampling.x))
            common_grids = false;
        // Each component owns `dwt_levels + 1` consecutive entries of `saved`: with 5 and 3 levels
        // the bases are 0 and 6, and 10 positions are kept in all.
        saved_base[static_cast<size_t>(c)] = num_saved;
        num_saved += tc.dwt_levels + 1;
        // Known without the component's resolutions, which the walk makes
        // only when it reaches them.
        const point inc { tc.grid_step_y, tc.grid_step_x };
        grid& g = comp_grids[static_cast<size_t>(c)];
        g.inc = inc;
        const orr_coords origin = tile->coding_origin;
        // The last grid line at or before the tile's edge: with origin 0, a step of 64 and a tile
        // starting at 100, the grid starts at 64. The step must not be 0.
        g.start.y = origin.y + inc.y * floor_div(static_cast<std::int64_t>(tile->dims.pos.y) - origin.y, inc.y);
        g.start.x = origin.x + inc.x * floor_div(static_cast<std::int64_t>(tile->dims.pos.x) - origin.x, inc.x);
    }
    saved.assign(static_cast<size_t>(num_saved), orr_coords());
    tile_lim.y = static_cast<std::int64_t>(tile->dims.pos.y) + tile->dims.size.y;
    tile_lim.x = static_cast<std::int64_t>(tile->dims.pos.x) + tile->dims.size.x;
    poc = nullptr;
    poc_record = 0;
    return next_progression();
}

bool ord_packet_sequencer::next_progression()
{
    ord_codestream_state* cs = tile->codestream;
    orr_params* cluster = cs->siz->access_cluster("POC");
    int v;
    // As long as no POC is in use, each load looks for one again, so records that turn up later
    // replace the COD progression.
    if (poc == nullptr && cluster != nullptr) {
        poc = cluster->access_instance(tile->tnum, -1, 0, true);
        if (poc != nullptr && !poc->get_int(Porder, 0, 0, v))
            poc = nullptr;
        poc_record = 0;
    }
    from_cod = (poc == nullptr);
    if (poc != nullptr) {
        if (!poc->get_int(Porder, poc_record, 0, v)) {
            // The progression continues in the POC of a later tile-part,
            // usable once that tile-part's header has been read.
            int inst = poc->get_instance() + 1;
            orr_params* next = cluster->access_instance(tile->tnum, -1, inst, true);
            // Returning here leaves `poc` and `poc_record` as they were, so a later call tries the
            // same step again once more tile-parts have been read.
            if (next == nullptr || !next->get_int(Porder, 0, 0, v) || inst >= tile->next_tpart)
                return false;
            poc = next;
            poc_record = 0;
        }
        int f[6] = { 0, 0, 0, 0, 0, 0 };
        for (int i = 0; i < 6; i++)
            poc->get_int(Porder, poc_record, i, f[i]);
        res_min = f[0];
        comp_min = f[1];
        layer_lim = f[2];
        res_lim = f[3];
        comp_lim = f[4];
        order = f[5];
        // Only the very first record is held to this rule; later records may start at other
        // components or resolutions.
        if (poc_record == 0 && poc->get_instance() == 0 && (comp_min != 0 || res_min != 0) && cs->profile == 0)
            cs->profile_violation(
                "Profile violation detected (code-stream is technically illegal).  In a Profile-0 code-stream, the "
                "first progression specification found in the first POC marker segment of the main or any tile "
                "header may not describe a progression which starts from resolution or component indices other "
                "than 0.",
                2);
        poc_record++;
    } else {
        orr_params* cod = cs->siz->access_cluster("COD")->access_instance(tile->tnum, -1, 0, true);
        // Without a COD the order stays -1, for which `walk` offers nothing.
        order = -1;
        if (cod != nullptr)
            cod->get_int("Corder", 0, 0, order);
        res_min = comp_min = 0;
        layer_lim = tile->num_layers;
        comp_lim = tile->num_components;
        res_lim = max_dwt_levels + 1;
    }
    // A record may name bounds beyond what the tile has. Clamping them keeps the loops inside
    // `comps` and the grids: a `res_lim` of 33 in a tile of at most 5 levels becomes 6.
    layer_lim = std::min(layer_lim, tile->num_layers);
    comp_lim = std::min(comp_lim, tile->num_components);
    res_lim = std::min(res_lim, max_dwt_levels + 1);
    res_min = std::max(res_min, 0);
    comp_min = std::max(comp_min, 0);
    // Each progression starts again at layer 0, even when an earlier one has taken some layers:
    // the precincts' own counts make the walk pass over those.
    layer = 0;
    comp = comp_min;
    res = res_min;
    prec = orr_coords(0, 0);

    bool position_dominant = false;
    if (order == RPCL || order == PCRL) {
        if (!common_grids)
            ord_core_error("Attempting to use a spatially progressive packet sequence where position order "
                           "dominates component order. This is illegal when the component sub-sampling factors "
                           "are not exact powers of 2!");
        // The finest grid of all components; the first component holding
        // the smallest step gives the start.
        int best_y = 0, best_x = 0;
        for (int c = 1; c < tile->num_components; c++) {
            if (comp_grids[static_cast<size_t>(c)].inc.y < comp_grids[static_cast<size_t>(best_y)].inc.y)
                best_y = c;
            if (comp_grids[static_cast<size_t>(c)].inc.x < comp_grids[static_cast<size_t>(best_x)].inc.x)
                best_x = c;
        }
        grid_inc.y = comp_grids[static_cast<size_t>(best_y)].inc.y;
        grid_start.y = comp_grids[static_cast<size_t>(best_y)].start.y;
        grid_inc.x = comp_grids[static_cast<size_t>(best_x)].inc.x;
        grid_start.x = comp_grids[static_cast<size_t>(best_x)].start.x;
        pos = grid_start;
        position_dominant = true;
    } else if (order == CPRL) {
        if (comp < comp_lim)
            load_component_grid(comp);
        position_dominant = true;
    }
    // The scan starts again at each resolution's first precinct. Those already finished are
    // stepped over by `position_candidate`.
    if (position_dominant)
        std::fill(saved.begin(), saved.end(), orr_coords(0, 0));
    return true;
}

// Offers a precinct only when its count of sequenced packets equals the current layer. One that
// already holds 3 packets from an earlier progression is passed over at layers 0 to 2 and offered
// at layer 3. A nonzero slot without a state is refused.
std::uint64_t* ord_packet_sequencer::layer_candidate(ord_resolution_state& r, int py, int px)
{
    // Precincts are numbered row by row: with 5 across, row 2 and column 3 give 13.
    const std::int64_t k = static_cast<std::int64_t>(py) * r.precinct_indices.size.x + px;
    if (dry)
        return dry_count(r, k) == layer ? &dry_slot : nullptr;
    // The slot is made only for the precinct offered.
    const std::uint64_t value = r.precinct_slots.get(k);
    if (value != 0) {
        const ord_precinct_state* p = ord_precinct_state::of_slot(value);
        if (p == nullptr || (p->flags & ord_precinct_state::COMPLETE) || p->num_packets_sequenced != layer)
            return nullptr;
    }
    return r.precinct_slots.at(k);
}

std::uint64_t* ord_packet_sequencer::position_candidate(int c, int r, ord_resolution_state*& res_out, orr_coords& idx)
{
    // Tested before `walk_component`, so that a component is not walked for a resolution it does
    // not have.
    if (tile->comps[static_cast<size_t>(c)].dwt_levels < r)
        return nullptr;
    ord_tile_component_state* walked = tile->walk_component(c);
    if (walked == nullptr)
        return nullptr;
    ord_tile_component_state& tc = *walked;
    ord_resolution_state& rs = tc.resolutions[static_cast<size_t>(r)];
    orr_coords& sp = saved_position(c, r);
    const orr_coords n = rs.precinct_indices.size;
    if (sp.y >= n.y || sp.x >= n.x)
        return nullptr;
    const std::int64_t k = static_cast<std::int64_t>(sp.y) * n.x + sp.x;
    const std::uint64_t value = rs.precinct_slots.get(k);
    // The low bit decides only for a slot without a state; where there is a state, its flags and
    // count replace this value.
    bool skip = (value & 1) != 0;
    // The bound here is `layer_lim`, not the current layer: a precinct yields all its remaining
    // layers in a row before the walk moves on.
    if (dry)
        skip = dry_count(rs, k) >= layer_lim;
    else if (const ord_precinct_state* p = ord_precinct_state::of_slot(value))
        skip = (p->flags & ord_precinct_state::COMPLETE) || p->num_packets_sequenced >= layer_lim;
    if (skip) {
        if (++sp.x >= n.x) {
            sp.x = 0;
            sp.y++;
        }
        return nullptr;
    }
    const orr_coords origin = tile->coding_origin;
    // The precinct's corner on the canvas: its absolute index times the precinct size, scaled up
    // by the resolution's depth and then by the sub-sampling. Index 3, size 128, depth 2 and
    // sub-sampling 2 give 384, then 1536, then 3072.
    std::int64_t y = origin.y
        + ((static_cast<std::int64_t>(rs.precinct_indices.pos.y) + sp.y) * rs.precinct_partition.size.y << rs.vert_depth)
            * tc.sub_sampling.y;
    std::int64_t x = origin.x
        + ((static_cast<std::int64_t>(rs.precinct_indices.pos.x) + sp.x) * rs.precinct_partition.size.x << rs.hor_depth)
            * tc.sub_sampling.x;
    // A precinct of a coarser grid can begin before `grid_start`, which no position of the walk
    // would ever equal. It is taken at the first position that reaches it: with a start of 64, a
    // precinct beginning at 0 would otherwise be left out.
    if ((y < grid_start.y || y == pos.y) && (x < grid_start.x || x == pos.x)) {
        res_out = &rs;
        // `sp` is not advanced here, so the next call tests the same precinct again and skips it
        // once its layers are used up.
        idx = sp;
        return dry ? &dry_slot : rs.precinct_slots.at(k);
    }
    return nullptr;
}

// The loops have no initialisers: they carry on from the member counters, and each loop's step
// resets the counter of the loop inside it. A `return` leaves all of them in place, so the next
// call first tests the same precinct again.
std::uint64_t* ord_packet_sequencer::next_lrcp(ord_resolution_state*& res_out, orr_coords& idx)
{
    ord_codestream_state* cs = tile->codestream;
    for (; layer < layer_lim; layer++, res = res_min)
        for (; res < res_lim; res++, comp = comp_min)
            for (; comp < comp_lim; comp++, prec = orr_coords(0, 0)) {
                // `continue` still runs the loop's step, which clears `prec` for the next
                // component.
                if (tile->comps[static_cast<size_t>(comp)].dwt_levels < res)
                    continue;
                ord_tile_component_state* tc = tile->walk_component(comp);
                if (tc == nullptr)
                    continue;
                ord_resolution_state& rs = tc->resolutions[static_cast<size_t>(res)];
                const orr_coords n = rs.precinct_indices.size;
                for (; prec.y < n.y; prec.y++, prec.x = 0)
                    for (; prec.x < n.x; prec.x++, cs->poll_interrupt())
                        if (std::uint64_t* slot = layer_candidate(rs, prec.y, prec.x)) {
                            res_out = &rs;
                            idx = prec;
                            return slot;
                        }
            }
    return nullptr;
}

std::uint64_t* ord_packet_sequencer::next_rlcp(ord_resolution_state*& res_out, orr_coords& idx)
{
    ord_codestream_state* cs = tile->codestream;
    // Layers run inside a resolution, so `layer` goes back to 0 with each new one; its precincts
    // have counts of their own.
    for (; res < res_lim; res++, layer = 0)
        for (; layer < layer_lim; layer++, comp = comp_min)
            for (; comp < comp_lim; comp++, prec = orr_coords(0, 0)) {
                if (tile->comps[static_cast<size_t>(comp)].dwt_levels < res)
                    continue;
                ord_tile_component_state* tc = tile->walk_component(comp);
                if (tc == nullptr)
                    continue;
                ord_resolution_state& rs = tc->resolutions[static_cast<size_t>(res)];
                const orr_coords n = rs.precinct_indices.size;
                for (; prec.y < n.y; prec.y++, prec.x = 0)
                    for (; prec.x < n.x; prec.x++, cs->poll_interrupt())
                        if (std::uint64_t* slot = layer_candidate(rs, prec.y, prec.x)) {
                            res_out = &rs;
                            idx = prec;
                            return slot;
                        }
            }
    return nullptr;
}

std::uint64_t* ord_packet_sequencer::next_rpcl(ord_resolution_state*& res_out, orr_coords& idx)
{
    ord_codestream_state* cs = tile->codestream;
    // An untouched precinct has no count to hold against the bound, so `position_candidate` would
    // offer it even with no layers to sequence.
    if (layer_lim <= 0)
        return nullptr;
    // A new resolution sweeps the whole tile again from `grid_start`. The saved positions need no
    // reset, as each resolution has its own.
    for (; res < res_lim; res++, pos = grid_start, comp = comp_min)
        for (; pos.y < tile_lim.y; pos.y += grid_inc.y, pos.x = grid_start.x, comp = comp_min)
            for (; pos.x < tile_lim.x; pos.x += grid_inc.x, comp = comp_min, cs->poll_interrupt())
                for (; comp < comp_lim; comp++)
                    if (std::uint64_t* slot = position_candidate(comp, res, res_out, idx))
                        return slot;
    return nullptr;
}

std::uint64_t* ord_packet_sequencer::next_pcrl(ord_resolution_state*& res_out, orr_coords& idx)
{
    ord_codestream_state* cs = tile->codestream;
    if (layer_lim <= 0)
        return nullptr;
    // Every step in position puts both `comp` and `res` back to their minimum, since all
    // components and resolutions are tested at each position.
    for (; pos.y < tile_lim.y; pos.y += grid_inc.y, pos.x = grid_start.x, comp = comp_min, res = res_min)
        for (; pos.x < tile_lim.x; pos.x += grid_inc.x, comp = comp_min, res = res_min, cs->poll_interrupt())
            for (; comp < comp_lim; comp++, res = res_min) {
                int levels = tile->comps[static_cast<size_t>(comp)].dwt_levels;
                // `res` is bounded by the component's own levels as well, as `res_lim` follows the
                // component with the most.
                for (; res < res_lim && res <= levels; res++)
                    if (std::uint64_t* slot = position_candidate(comp, res, res_out, idx))
                        return slot;
            }
    return nullptr;
}

std::uint64_t* ord_packet_sequencer::next_cprl(ord_resolution_state*& res_out, orr_coords& idx)
{
    ord_codestream_state* cs = tile->codestream;
    if (layer_lim <= 0)
        return nullptr;
    // Each component is swept over its own grid, so sub-sampling factors that are not powers of 2
    // are no obstacle in this order.
    while (comp < comp_lim) {
        int levels = tile->comps[static_cast<size_t>(comp)].dwt_levels;
        for (; pos.y < tile_lim.y; pos.y += grid_inc.y, pos.x = grid_start.x, res = res_min)
            for (; pos.x < tile_lim.x; pos.x += grid_inc.x, res = res_min, cs->poll_interrupt())
                for (; res < res_lim && res <= levels; res++)
                    if (std::uint64_t* slot = position_candidate(comp, res, res_out, idx))
                        return slot;
        res = res_min;
        // Loading the grid also puts `pos` back to its start. It is done only below the limit, as
        // `comp_lim` may equal the number of grids.
        if (++comp < comp_lim)
            load_component_grid(comp);
    }
    return nullptr;
}

std::uint64_t* ord_packet_sequencer::walk(ord_resolution_state*& res_out, orr_coords& idx)
{
    // A progression over an empty range offers nothing; the position orders
    // would still step through every position of the tile to find that out.
    if (layer_lim <= 0 || res_min >= res_lim || comp_min >= comp_lim)
        return nullptr;
    switch (order) {
    case LRCP:
        return next_lrcp(res_out, idx);
    case RLCP:
        return next_rlcp(res_out, idx);
    case RPCL:
        return next_rpcl(res_out, idx);
    case PCRL:
        return next_pcrl(res_out, idx);
    case CPRL:
        return next_cprl(res_out, idx);
    default:
        return nullptr; // an unknown order contributes nothing
    }
}

std::uint64_t* ord_packet_sequencer::next_in_sequence(ord_resolution_state*& res_out, orr_coords& idx)
{
    // Nothing of the last step is in use any more.
    if (!dry)
        tile->give_back_passed_components();
    // A dry walk has its own total, because the tile's `completed_packets` does not move with it.
    if ((dry ? dry_done : tile->completed_packets) >= tile->packets_to_complete)
        return nullptr;
    bool reloaded = false;
    for (;;) {
        // Each pass either offers a slot or loads another progression. POC records run out by
        // themselves, while the COD progression could be reloaded without end and is therefore
        // limited to one further walk.
        if (std::uint64_t* slot = walk(res_out, idx))
            return with_address(slot, res_out, idx);
        // Reloading the COD progression starts the same walk again: when
        // that finds nothing either, the packets the tile still counts on
        // are not in any walk, and repeating would never end.
        if (reloaded && from_cod)
            return nullptr;
        if (!next_progression())
            return nullptr;
        reloaded = true;
    }
}

std::uint64_t* ord_packet_sequencer::with_address(std::uint64_t* slot, ord_resolution_state* res, orr_coords idx)
{
    // With packet lengths (PLT) each precinct offered gets the address of
    // its packets instead of being read in sequence; a precinct that has
    // already taken packets in sequence keeps being read that way.
    ord_precinct_pointer_server* plt = tile->plt.get();
    if (dry || plt == nullptr || !plt->has_lengths())
        return slot;
    // Checked before `next_address` is called, so that a precinct offered again for its later
    // layers does not ask for a second address.
    if (const ord_precinct_state* p = ord_precinct_state::of_slot(*slot))
        if (p->num_packets_sequenced > 0
            || (p->flags & (ord_precinct_state::COMPLETE | ord_precinct_state::ADDRESSABLE)))
            return slot;
    std::int64_t address = plt->next_address();
    // A negative address ends the sequence for now, 0 leaves the precinct to be read in sequence,
    // and a positive one is stored in its slot.
    if (address < 0)
        return nullptr;
    if (address == 0)
        return slot;
    if (!ord_precinct_state::set_address(slot, res, idx, address))
        return nullptr;
    return slot;
}

// Returns a reference into `dry_counts`, indexed by the precinct's number in the whole tile;
// `walk_all_packets` advances the count through it.
int& ord_packet_sequencer::dry_count(const ord_resolution_state& r, std::int64_t k)
{
    return dry_counts[static_cast<size_t>(tile->precinct_number(r, k))];
}

bool ord_packet_sequencer::walk_all_packets(
    ord_tile_state* tile, const std::function<void(ord_resolution_state&, std::int64_t, int)>& f)
{
    ord_packet_sequencer seq(tile);
    seq.dry = true;
    // Numbering every precinct needs every resolution.
    for (int c = 0; c < tile->num_components; c++)
        if (tile->walk_component(c) == nullptr)
            return false;
    seq.dry_counts.assign(static_cast<size_t>(tile->total_precincts), 0);
    if (!seq.init())
        return false;
    for (;;) {
        ord_resolution_state* res = nullptr;
        orr_coords idx;
        // Null means either that all packets were counted or that the progressions ran out early;
        // comparing the totals tells the two apart.
        if (seq.next_in_sequence(res, idx) == nullptr)
            return seq.dry_done == tile->packets_to_complete;
        const std::int64_t k = static_cast<std::int64_t>(idx.y) * res->precinct_indices.size.x + idx.x;
        int& count = seq.dry_count(*res, k);
        // The count before it is advanced is the packet's layer: the first packet of a precinct is
        // reported as layer 0. Without the increment below, the same precinct would be offered for
        // ever.
        f(*res, tile->precinct_number(*res, k), count);
        count++;
        seq.dry_done++;
    }
}
