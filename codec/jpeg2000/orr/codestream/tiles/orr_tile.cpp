/*
 * Implements the handles through which an application walks a tile: tile, tile-component,
 * resolution, wavelet node, subband and code-block. A handle wraps a pointer to internal state,
 * and its access calls return the next handle down, or an empty one when there is nothing to
 * reach. State is kept in real coordinates and component order; the methods translate to and from
 * the apparent view, which may be transposed, flipped or restricted. Tile queries first pass
 * through a check of the shared open flag, while the lower handles read their state directly.
 * Sample data moves through open_block, which finds or builds the precinct, loads its packets when
 * reading and fills a block record, and close_block, which stores or releases the bytes and counts
 * the block off its precinct.
 */
#include "orr/codestream/tiles/orr_tile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"

namespace {

// Apparent view of a rectangle of a node of a flipped view: along a flipped
// direction the first coordinate drops by one when the node, or an ancestor
// below its resolution's node, took the high-pass branch in that direction.
orr_dims node_apparent_dims(const ord_dwt_node_state* n, const orr_dims& real)
{
    // The plain mapping comes first; the high-pass correction below is then made on the apparent
    // rectangle.
    const ord_codestream_state* cs = n->resolution->codestream;
    orr_dims d = cs->to_apparent(real);
    bool high_x = false, high_y = false;
    // One high-pass step anywhere on the path is enough, so the flags accumulate. The walk ends
    // before the resolution's own node, because that node starts a fresh coordinate system.
    for (const ord_dwt_node_state* p = n; p && p != &n->resolution->node; p = p->parent) {
        high_x = high_x || p->branch_x == ORD_BRANCH_HIGH;
        high_y = high_y || p->branch_y == ORD_BRANCH_HIGH;
    }
    // The branches were recorded along real axes, while d is already apparent, so the flags must
    // change places before they are paired with hflip and vflip.
    if (cs->transpose)
        std::swap(high_x, high_y);
    // Mirroring sends position u to -u. High-pass sample n stands at position 2n+1, which becomes
    // -2n-1 = 2(-n-1)+1, so its new index is -n-1 and not the -n that the plain mapping gives.
    // Low-pass sample n at 2n goes to -2n and needs no correction.
    if (cs->hflip && high_x)
        d.pos.x--;
    if (cs->vflip && high_y)
        d.pos.y--;
    return d;
}

} // namespace

// Resolves the handle to its tile. The tile queries dereference the result without testing it, so
// they depend on the error report not returning control to them.
ord_tile_state* orr_tile::check(const char* operation)
{
    // The open flag lives in the reference object and not in the handle, so a close made through
    // another handle on the same reference is noticed here.
    if (ref_ && (ref_->state.load() & ORD_TILE_OPEN) && ord_is_real_tile(ref_->tile))
        return ref_->tile;
    ref_ = nullptr;
    orr_error e("Orrery Core Error:\n");
    e << "`" << operation
      << "' invoked on an invalid `orr_tile' interface.  It looks like the underlying tile has "
         "already been closed.";
    return nullptr;
}

// Closes at once or hands the tile to the background job. Either way this handle ends up empty, so
// a second close through it does nothing.
void orr_tile::close(orr_thread_env* env, bool schedule_only)
{
    if (!ref_)
        return;
    ord_tile_state* const t = ref_->tile;
    // A tile pointer that is not a real tile must not be dereferenced, so in that case the lock is
    // built with neither code-stream nor thread.
    ord_cs_lock lock(ord_is_real_tile(t) ? t->codestream : nullptr, ord_is_real_tile(t) ? env : nullptr);
    // The flag is read with the lock already requested, so that it reflects any close that came
    // before. Without a context there is no background job, and a schedule-only request falls
    // through to an immediate close.
    if (schedule_only && lock.context() && (ref_->state.load() & ORD_TILE_OPEN)) {
        // The interface is invalid from here on; the code-stream's
        // background job does the closing.
        lock.context()->schedule_close(ref_, env);
        ref_ = nullptr;
        return;
    }
    // Another handle got here first. This is reported as a warning, unlike the error raised by the
    // queries, since the tile is closed as the caller wanted.
    if (!(ref_->state.load() & ORD_TILE_OPEN)) {
        orr_warning w("Orrery Core Warning:\n");
        w << "Attempting to invoke `orr_tile::close' on a tile interface that is already closed (or has at least been "
             "scheduled for background closure).  It seems that you are keeping invalid tile references around.";
        ref_ = nullptr;
        return;
    }
    if (ord_is_real_tile(ref_->tile))
        ref_->tile->close();
    ref_ = nullptr;
}

// Takes an apparent component index. An index out of range, a component hidden by the current
// restrictions and a disabled component all give an empty handle, which the caller must test for.
orr_tile_component orr_tile::access_component(int comp)
{
    ord_tile_state* t = check("orr_tile::access_component");
    ord_codestream_state* cs = t->codestream;
    if (comp < 0 || comp >= cs->num_apparent_components)
        return orr_tile_component();
    const ord_component_info* ci = cs->components[static_cast<size_t>(comp)].from_apparent;
    if (!ci)
        return orr_tile_component();
    // from_apparent points into the components array itself, so the pointer difference is the real
    // index, which is what the tile's own component array is indexed by.
    int real = static_cast<int>(ci - cs->components.data());
    ord_tile_component_state& tc = t->comps[static_cast<size_t>(real)];
    return tc.enabled ? orr_tile_component(&tc) : orr_tile_component();
}

orr_coords orr_tile::get_tile_idx()
{
    ord_tile_state* t = check("orr_tile::get_tile_idx");
    return t->codestream->point_to_apparent(t->t_idx);
}

int orr_tile::get_tnum()
{
    return check("orr_tile::get_tnum")->tnum;
}

// Says whether the colour transform is in effect for the present view. It works on components 0 to
// 2 together, so fewer than three components, or a disabled one among them, means no.
bool orr_tile::get_ycc()
{
    ord_tile_state* t = check("orr_tile::get_ycc");
    if (!t->use_ycc || t->num_components < 3)
        return false;
    for (int c = 0; c < 3; c++)
        if (!t->comps[static_cast<size_t>(c)].enabled)
            return false;
    if (t->codestream->component_access_mode == 1)
        for (int c = 0; c < 3; c++) {
            int a = t->codestream->components[static_cast<size_t>(c)].apparent_idx;
            if (a < 0 || a >= t->num_components || !t->comps[static_cast<size_t>(a)].is_of_interest)
                return false;
        }
    return true;
}

int orr_tile::get_num_components()
{
    return check("orr_tile::get_num_components")->codestream->num_apparent_components;
}

int orr_tile::get_num_layers()
{
    return check("orr_tile::get_num_layers")->max_layers;
}

// Chooses which components later queries and decoding should deal with. A count of 0 selects
// everything; a null list selects the first num. With transform stages the request is in terms of
// outputs and is traced back to code-stream components, otherwise apparent indices map straight to
// components.
void orr_tile::set_components_of_interest(int num, const int* indices)
{
    ord_tile_state* t = check("orr_tile::set_components_of_interest");
    ord_codestream_state* cs = t->codestream;
    // In access mode 1 the application addresses code-stream components directly, so the stages
    // play no part and the simple mapping below applies.
    if (t->mct_stages.tail && cs->component_access_mode == 0) {
        // The code-stream components of interest are those the requested
        // output components need through the transform.
        ord_transform_stage::apply_output_restrictions(t->mct_stages.tail, cs->output_components.data(), num, indices);
        // This has to follow the output restrictions, which decide what is required. If the stages
        // need just component 1, the colour transform still cannot produce it without 0 and 2.
        if (t->use_ycc)
            ord_transform_stage::require_inputs_together(t->mct_stages.head, 3);
        const ord_transform_stage* first = t->mct_stages.head;
        for (auto& tc : t->comps) {
            // Components beyond the first stage's inputs feed nothing, and a required index of -1
            // marks an input that no wanted output depends on.
            tc.is_of_interest = tc.cnum < first->num_inputs && first->input_required_indices[static_cast<size_t>(tc.cnum)] >= 0;
            // The cached gain was worked out for the previous choice of components; the negative
            // value discards it.
            tc.interest_gain_cache = -1.0f;
        }
        return;
    }
    int n = (cs->component_access_mode == 1) ? cs->num_apparent_components : cs->num_apparent_output_components;
    // The tile-component behind apparent index i.
    auto component_of = [&](int i) -> ord_tile_component_state* {
        int real;
        if (cs->component_access_mode == 1) {
            const ord_component_info* ci = cs->components[static_cast<size_t>(i)].from_apparent;
            if (!ci)
                return nullptr;
            real = static_cast<int>(ci - cs->components.data());
        } else {
            real = cs->output_components[static_cast<size_t>(i)].from_apparent;
        }
        // An output may map to a component that this tile does not have; it yields null and is
        // passed over by the caller.
        return (real >= 0 && real < t->num_components) ? &t->comps[static_cast<size_t>(real)] : nullptr;
    };
    // All flags are rewritten before the marking starts, so a new request replaces the earlier one
    // and does not add to it.
    for (auto& tc : t->comps) {
        tc.is_of_interest = (num == 0);
        tc.interest_gain_cache = -1.0f;
    }
    if (num == 0)
        return;
    // A list is read for its full num entries, and bad entries are skipped one by one; without a
    // list the count is cut to what exists. With n = 3, a null list and num = 5 marks 0, 1 and 2,
    // while the list {2, 7} marks just 2.
    for (int k = 0; k < (indices ? num : std::min(num, n)); k++) {
        int i = indices ? indices[k] : k;
        if (i < 0 || i >= n)
            continue;
        if (ord_tile_component_state* tc = component_of(i))
            tc->is_of_interest = true;
    }
}

// The index is tested against the tile's own component count, not the apparent one, and an index
// out of range has a gain of zero.
float orr_tile::find_component_gain_info(int comp, bool restrict_to_interest)
{
    ord_tile_state* t = check("orr_tile::find_component_gain_info");
    if (comp < 0 || comp >= t->num_components)
        return 0.0f;
    return t->find_component_gain(comp, restrict_to_interest);
}

// Adds to the caller's layer arrays and does not clear them, so they must be initialised first;
// either may be null. The result is the number of precincts in the resolutions visited, not the
// number of packets.
std::int64_t orr_tile::get_parsed_packet_stats(
    int comp, int discard_levels, int num_layers, std::int64_t* layer_bytes, std::int64_t* layer_packets)
{
    ord_tile_state* t = check("orr_tile::get_parsed_packet_stats");
    if (!t->codestream->in || num_layers <= 0)
        return 0;
    std::int64_t precincts = 0;
    // A negative comp means all components. For a comp beyond the last one, first exceeds last and
    // the loop does not run, giving 0.
    int first = comp < 0 ? 0 : comp, last = comp < 0 ? t->num_components - 1 : std::min(comp, t->num_components - 1);
    for (int c = first; c <= last; c++) {
        const ord_tile_component_state& tc = t->comps[static_cast<size_t>(c)];
        if (!tc.packet_stats)
            continue;
        // The arrays are filled for no more layers than the caller has room for, nor for more than
        // the tile has.
        int layers = std::min(num_layers, t->num_layers);
        // Resolution 0 is the lowest, so discarding levels cuts the loop at the top end. Five
        // levels with two discarded visits r = 0 to 3; discarding more than exist visits none.
        for (int r = 0; r <= tc.dwt_levels - std::max(discard_levels, 0); r++) {
            for (int l = 0; l < layers; l++) {
                // Entries are pairs of packet count and byte count, ordered by resolution and then
                // layer. With 5 layers, r = 2 and l = 3 give (2 * 5 + 3) * 2 = 26, so packets are
                // at 26 and bytes at 27. The stride is the tile's layer count, not the clipped
                // one.
                const std::uint64_t* entry
                    = &tc.packet_stats[(static_cast<size_t>(r) * static_cast<size_t>(t->num_layers)
                                           + static_cast<size_t>(l))
                        * 2];
                if (layer_packets)
                    layer_packets[l] += static_cast<std::int64_t>(entry[0]);
                if (layer_bytes)
                    layer_bytes[l] += static_cast<std::int64_t>(entry[1]);
            }
            // A tile-component whose packets were only passed has given its
            // resolutions back.
            if (static_cast<size_t>(r) < tc.resolutions.size())
                precincts += tc.resolutions[static_cast<size_t>(r)].num_precincts;
        }
    }
    return precincts;
}

namespace {

// Every precinct slot made so far in the enabled tile-components (those
// never made hold 0), with its resolution, its index (relative to the
// resolution's first) and whether it lies inside the region.
template <typename F> void for_each_made_slot(ord_tile_state* t, F f)
{
    for (ord_tile_component_state& tc : t->comps) {
        if (!tc.enabled)
            continue;
        for (ord_resolution_state& res : tc.resolutions) {
            const orr_dims& pi = res.precinct_indices;
            const orr_dims& ri = res.region_indices;
            // An empty resolution has no slots, and its zero width would also be the divisor
            // below.
            if (pi.size.x <= 0 || pi.size.y <= 0)
                continue;
            res.precinct_slots.for_each_made([&](std::int64_t k, std::uint64_t* slot) {
                // Slots are numbered row by row, and orr_coords takes y first. With a width of 4,
                // slot 9 is row 2, column 1.
                const orr_coords idx(static_cast<int>(k / pi.size.x), static_cast<int>(k % pi.size.x));
                // The region is given in absolute precinct indices, so the resolution's first
                // index is added back before comparing; the callback still receives the relative
                // index.
                const int ay = pi.pos.y + idx.y, ax = pi.pos.x + idx.x;
                const bool inside
                    = ay >= ri.pos.y && ay < ri.pos.y + ri.size.y && ax >= ri.pos.x && ax < ri.pos.x + ri.size.x;
                f(res, slot, idx, inside);
            });
        }
    }
}

// Every precinct slot inside the region of the enabled tile-components,
// made as it is reached, with its resolution and its index.
template <typename F> void for_each_region_slot(ord_tile_state* t, F f)
{
    for (ord_tile_component_state& tc : t->comps) {
        if (!tc.enabled)
            continue;
        for (ord_resolution_state& res : tc.resolutions) {
            const orr_dims& pi = res.precinct_indices;
            // The intersection keeps the slot index computed below within the resolution's array,
            // whatever the region holds. An empty result simply runs neither loop.
            const orr_dims ri = ord_rect::of(res.region_indices).intersect(ord_rect::of(pi)).dims();
            for (int y = ri.pos.y - pi.pos.y; y < ri.pos.y - pi.pos.y + ri.size.y; y++)
                for (int x = ri.pos.x - pi.pos.x; x < ri.pos.x - pi.pos.x + ri.size.x; x++)
                    f(res, res.precinct_slots.at(static_cast<std::int64_t>(y) * pi.size.x + x), orr_coords(y, x));
        }
    }
}

} // namespace

// Loads the packets of the precincts in the current region without opening blocks, so that their
// statistics can be read. Starting from scratch first makes the statistics cover that region
// alone. It returns false when there is no input to read, or when a restart is impossible because
// some precinct cannot be read again.
bool orr_tile::parse_relevant_packets(bool start_from_scratch, orr_thread_env* env)
{
    ord_tile_state* t = check("orr_tile::parse_relevant_packets");
    ord_codestream_state* cs = t->codestream;
    if (!cs->in || cs->writing)
        return false;
    env = ord_live_env(env);
    ord_cs_lock lock(cs, env);
    if (start_from_scratch) {
        // Statistics of precincts outside the region: packets read or
        // counted.
        bool outside = false, all_addressable = true;
        // This pass looks without changing anything, so that a refusal below leaves statistics and
        // precincts as they were.
        for_each_made_slot(t, [&](ord_resolution_state&, std::uint64_t* slot, orr_coords, bool inside) {
            const ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            if (p != nullptr && !(p->flags & ord_precinct_state::ADDRESSABLE))
                all_addressable = false;
            // A slot may hold a small tagged value in place of a record. Exactly 3 means the
            // precinct is used up; any other value with both low bits set stands for a precinct
            // whose packets were already counted.
            if (!inside && (p != nullptr ? (p->num_layers_read > 0 || (p->flags & ord_precinct_state::COUNTED))
                                         : (*slot != 3 && (*slot & 3) == 3)))
                outside = true;
        });
        if (outside) {
            // Once the counters are cleared, every precinct wanted again must be read anew, which
            // requires that its packets can be found a second time.
            if (!all_addressable)
                return false;
            for (ord_tile_component_state& tc : t->comps)
                if (tc.enabled && tc.packet_stats) {
                    // The same layout as in get_parsed_packet_stats: 5 levels and 3 layers make (5
                    // + 1) * 3 * 2 = 36 entries.
                    const size_t entries = static_cast<size_t>(tc.dwt_levels + 1) * static_cast<size_t>(t->num_layers) * 2;
                    std::fill(tc.packet_stats.get(), tc.packet_stats.get() + entries, 0);
                }
            // Slots inside the region are reset as well, because the counters just cleared
            // included their contributions too.
            for_each_made_slot(t, [&](ord_resolution_state&, std::uint64_t* slot, orr_coords, bool) {
                if (ord_precinct_state* p = ord_precinct_state::of_slot(*slot)) {
                    // A parked precinct is still held by its size class, so it has to be taken out
                    // of there before its slot is closed.
                    if (p->flags & ord_precinct_state::PARKED)
                        p->size_class->unpark(p);
                    p->close_slot();
                }
                // The value is read afresh, since closing the slot may have changed it. Clearing
                // bit 1 removes the counted mark and keeps the rest, so 7 becomes 5; a used-up
                // slot stays 3.
                if (*slot != 3 && (*slot & 1))
                    *slot &= ~std::uint64_t(2);
            });
        }
    }
    // Brings each precinct of the region into use, whatever state it is in: absent, parked, idle
    // or already active. Used-up precincts are left out.
    for_each_region_slot(t, [&](ord_resolution_state& res, std::uint64_t* slot, orr_coords idx) {
        if (*slot == 3)
            return;
        ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
        if (p == nullptr)
            p = ord_precinct_state::create(slot, &res, idx);
        else if (p->flags & ord_precinct_state::PARKED) {
            // Parked precincts need both steps, leaving the size class and then coming back to
            // life; idle ones need the second alone.
            p->size_class->unpark(p);
            p->reactivate();
        } else if (p->flags & ord_precinct_state::IDLE)
            p->reactivate();
        // Packets are loaded once per precinct, so repeating the call on the same region does not
        // read or count them again.
        if (!(p->flags & ord_precinct_state::LOADED))
            p->load_required_packets();
    });
    return true;
}

namespace {

// Rounds to the nearest integer with halves going up: 2.5 gives 3 and -2.5 gives -2. The limits
// are applied in double, which holds both exactly, because converting a value outside the range of
// int is undefined.
int round_to_int(float v)
{
    const double r = std::floor(static_cast<double>(v) + 0.5);
    return static_cast<int>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// Block n of stage s among the blocks with an output of interest, when the
// tile has stages and the application works on output components.
ord_transform_block* mct_block(ord_tile_state* t, int s, int n, ord_transform_stage*& st)
{
    // Cleared first, so that a null result comes with a null stage.
    st = nullptr;
    if (t->codestream->component_access_mode != 0 || s < 0 || n < 0)
        return nullptr;
    ord_transform_stage* stage = t->mct_stages.head;
    for (; stage && s > 0; s--)
        stage = stage->next;
    if (!stage)
        return nullptr;
    // n counts just the blocks that still produce something wanted; the test order matters, as n
    // is decremented for those blocks alone. With 2, 0 and 3 outputs of interest, n = 1 finds the
    // third block.
    for (ord_transform_block& b : stage->blocks)
        if (b.num_outputs_of_interest > 0 && n-- == 0) {
            st = stage;
            return &b;
        }
    return nullptr;
}

void fill_active_outputs(const ord_transform_stage* st, const ord_transform_block* b, int* active)
{
    if (!active)
        return;
    // Writes block-relative output numbers packed together, so the array needs room for
    // num_outputs_of_interest entries. If outputs 1 and 3 of four are wanted, it becomes {1, 3}.
    for (int j = 0, k = 0; j < b->num_outputs; j++)
        if (st->output_comp_info[static_cast<size_t>(b->output_indices[static_cast<size_t>(j)])].is_of_interest)
            active[k++] = j;
}

} // namespace

// Describes one block of the inverse component transform in terms of what is currently wanted.
// With stages in use it reports the selected block; otherwise it presents the colour transform and
// level offsets as a single stage with one block. The index and offset arrays may be null, so a
// caller can ask for the counts first, allocate, and call again. False marks the end when stages
// or blocks are enumerated upwards from 0.
bool orr_tile::get_mct_block_info(int stage, int block, int& stage_inputs, int& stage_outputs, int& block_inputs,
    int& block_outputs, int* block_input_indices, int* block_output_indices, float* irrev_offsets, int* rev_offsets,
    int* stage_input_indices)
{
    ord_tile_state* t = check("orr_tile::get_mct_block_info");
    ord_codestream_state* cs = t->codestream;
    if (t->mct_stages.head && cs->component_access_mode == 0) {
        ord_transform_stage* st = nullptr;
        ord_transform_block* b = mct_block(t, stage, block, st);
        if (!b)
            return false;
        stage_inputs = st->num_required_inputs;
        stage_outputs = st->num_apparent_outputs;
        block_inputs = b->num_required_inputs;
        block_outputs = b->num_outputs_of_interest;
        // Block inputs refer to the full stage numbering and are converted to positions among the
        // required inputs. If a stage needs inputs 0, 2 and 3 of four, the required indices are 0,
        // -1, 1, 2, and a block using stage input 3 reports 2.
        for (int i = 0, k = 0; i < b->num_inputs; i++)
            if (b->required_inputs[static_cast<size_t>(i)] && block_input_indices)
                block_input_indices[k++] = st->input_required_indices[static_cast<size_t>(b->input_indices[static_cast<size_t>(i)])];
        // Dependency blocks apply their offsets inside the recursion and give them out through
        // get_mct_dependency_info; reporting them here too would have them added twice.
        const bool offsets = b->offset_params && !b->triang_params;
        // j runs over the block's own outputs and indexes the stored offsets, while k counts the
        // wanted ones and indexes the caller's arrays.
        for (int j = 0, k = 0; j < b->num_outputs; j++) {
            const ord_output_component_info& r = st->output_comp_info[static_cast<size_t>(b->output_indices[static_cast<size_t>(j)])];
            if (!r.is_of_interest)
                continue;
            if (block_output_indices)
                block_output_indices[k] = r.apparent_idx;
            float v = 0.0f;
            if (offsets)
                b->offset_params->get_float("Mvector_coeffs", j, 0, v);
            if (irrev_offsets)
                irrev_offsets[k] = v;
            if (rev_offsets)
                rev_offsets[k] = round_to_int(v);
            k++;
        }
        // The inverse of the required-index table: for each compact position it gives the stage
        // input that feeds it.
        if (stage_input_indices)
            for (int i = 0; i < st->num_inputs; i++) {
                const int m = st->input_required_indices[static_cast<size_t>(i)];
                if (m >= 0)
                    stage_input_indices[m] = i;
            }
        return true;
    }
    // There is just one made-up stage with one block, so any other index ends the enumeration.
    if (stage != 0 || block != 0)
        return false;
    bool mode1 = cs->component_access_mode == 1;
    // Limited to the tile's own component count, which bounds the arrays read below.
    int C = std::min(mode1 ? cs->num_apparent_components : cs->num_apparent_output_components, t->num_components);
    // The counts start as if everything were wanted; the loop further down takes one off for each
    // component that is not.
    stage_inputs = stage_outputs = block_inputs = block_outputs = C;
    bool ycc = t->use_ycc && t->num_components >= 3;
    if (ycc && !mode1) {
        // The colour transform takes part only when the request wants one of
        // its outputs: a request for a fourth component alone needs none of
        // the first three.
        bool any = false;
        for (int o = 0; o < 3; o++)
            any = any
                || (cs->output_components[static_cast<size_t>(o)].apparent_idx >= 0
                    && t->comps[static_cast<size_t>(o)].is_of_interest);
        // An unwanted member of the first three is still an input of the colour transform, so it
        // is added in advance to offset the later subtraction. With 4 components and just
        // component 0 wanted, stage_inputs goes 4 + 2 - 3 = 3, while block_inputs ends at 1.
        if (!any)
            ycc = false;
        else
            for (int o = 0; o < 3; o++)
                if (cs->output_components[static_cast<size_t>(o)].apparent_idx < 0
                    || !t->comps[static_cast<size_t>(o)].is_of_interest)
                    stage_inputs++;
    }
    // With the colour transform, inputs 0 to 2 are reserved for its components, and the others are
    // numbered from 3 in the order they are met. Wanting components 1 and 3 gives them inputs 1
    // and 3.
    int out = 0, next_free = ycc ? 3 : 0;
    for (int i = 0; i < C; i++) {
        // The tile-component behind apparent component i.
        int real;
        if (mode1)
            real = static_cast<int>(cs->components[static_cast<size_t>(i)].from_apparent - cs->components.data());
        else
            real = cs->output_components[static_cast<size_t>(i)].from_apparent;
        const ord_tile_component_state& tc = t->comps[static_cast<size_t>(real)];
        if (!tc.is_of_interest) {
            stage_inputs--;
            block_inputs--;
            block_outputs--;
            continue;
        }
        int input = (ycc && real < 3) ? real : next_free++;
        if (block_output_indices)
            block_output_indices[out] = i;
        if (block_input_indices)
            block_input_indices[out] = input;
        if (stage_input_indices)
            stage_input_indices[input] = real;
        // Unsigned samples are coded around zero and need half their range added back: 128 for 8
        // bits. Signed samples need nothing. The shift stops at 30 so that the result fits an int.
        int offset = tc.comp_info->is_signed ? 0 : (1 << std::min(tc.comp_info->precision - 1, 30));
        if (irrev_offsets)
            irrev_offsets[out] = static_cast<float>(offset);
        if (rev_offsets)
            rev_offsets[out] = offset;
        out++;
    }
    // The loop recorded just the wanted components, but the colour transform reads all three, so
    // their entries are filled in regardless.
    if (ycc && stage_input_indices)
        for (int c = 0; c < 3; c++)
            stage_input_indices[c] = c;
    return true;
}

// Succeeds for irreversible matrix blocks alone, so callers can use the result, even with a null
// array, to find out a block's kind.
bool orr_tile::get_mct_matrix_info(int stage, int block, float* coefficients)
{
    ord_tile_state* t = check("orr_tile::get_mct_matrix_info");
    ord_transform_stage* st = nullptr;
    ord_transform_block* b = mct_block(t, stage, block, st);
    if (!b || b->is_null_transform || !b->matrix_params || b->is_reversible)
        return false;
    if (coefficients) {
        int k = 0;
        // Rows of unwanted outputs and columns of unneeded inputs are dropped and the rest packed,
        // matching the counts from get_mct_block_info. In a 3 by 3 block with outputs 0 and 2
        // wanted and inputs 0 and 1 required, stored entries 0, 1, 6 and 7 are delivered.
        for (int j = 0; j < b->num_outputs; j++) {
            if (!st->output_comp_info[static_cast<size_t>(b->output_indices[static_cast<size_t>(j)])].is_of_interest)
                continue;
            for (int i = 0; i < b->num_inputs; i++)
                if (b->required_inputs[static_cast<size_t>(i)]) {
                    float v = 0.0f;
                    b->matrix_params->get_float("Mmatrix_coeffs", j * b->num_inputs + i, 0, v);
                    coefficients[k++] = v;
                }
        }
    }
    return true;
}

// Delivers the coefficients of a reversible matrix block as n rows of n + 1 integers. Unlike the
// irreversible case nothing is left out: the whole matrix is given, and active_outputs tells which
// results are wanted.
bool orr_tile::get_mct_rxform_info(int stage, int block, int* coefficients, int* active_outputs)
{
    ord_tile_state* t = check("orr_tile::get_mct_rxform_info");
    ord_transform_stage* st = nullptr;
    ord_transform_block* b = mct_block(t, stage, block, st);
    if (!b || b->is_null_transform || !((b->matrix_params && b->is_reversible) || b->old_mat_params))
        return false;
    const int n = b->num_inputs;
    if (coefficients)
        for (int r = 0; r < n; r++)
            for (int c = 0; c <= n; c++) {
                float v = 0.0f;
                // The legacy order already matches the delivered one, while the standard order
                // runs down the columns. For n = 3, r = 1 and c = 2, the legacy index is 6 and the
                // standard one 1 + 2 * 3 = 7; both land at position 6.
                if (b->old_mat_params)
                    b->old_mat_params->get_float("Mmatrix_coeffs", r * (n + 1) + c, 0, v);
                else
                    b->matrix_params->get_float("Mmatrix_coeffs", r + c * n, 0, v);
                coefficients[r * (n + 1) + c] = round_to_int(v);
            }
    fill_active_outputs(st, b, active_outputs);
    return true;
}

// Describes a block in which outputs are computed one after another from earlier ones. Just the
// arrays of the matching kind are written, integer for reversible blocks and float for the others,
// so a caller can first learn the kind and then pass the right ones.
bool orr_tile::get_mct_dependency_info(int stage, int block, bool& is_reversible, float* irrev_coefficients,
    float* irrev_offsets, int* rev_coefficients, int* rev_offsets, int* active_outputs)
{
    ord_tile_state* t = check("orr_tile::get_mct_dependency_info");
    ord_transform_stage* st = nullptr;
    ord_transform_block* b = mct_block(t, stage, block, st);
    if (!b || b->is_null_transform || !b->triang_params)
        return false;
    is_reversible = b->is_reversible;
    // The required inputs are taken to be the block's first n, so the coefficients needed are a
    // leading part of the stored triangle.
    const int n = b->num_required_inputs;
    // The strict lower triangle holds n(n-1)/2 entries; a reversible block stores one more for
    // each row after the first. For n = 3 that is 3 entries, or 3 + 2 = 5 when reversible.
    const int count = is_reversible ? n * (n + 1) / 2 - 1 : n * (n - 1) / 2;
    for (int k = 0; k < count; k++) {
        float v = 0.0f;
        b->triang_params->get_float("Mtriang_coeffs", k, 0, v);
        if (is_reversible && rev_coefficients)
            rev_coefficients[k] = round_to_int(v);
        else if (!is_reversible && irrev_coefficients)
            irrev_coefficients[k] = v;
    }
    // Without an offset parameter the offsets are written as zeros, so the caller's array is
    // filled in either case.
    for (int k = 0; k < n; k++) {
        float v = 0.0f;
        if (b->offset_params)
            b->offset_params->get_float("Mvector_coeffs", k, 0, v);
        if (is_reversible && rev_offsets)
            rev_offsets[k] = round_to_int(v);
        else if (!is_reversible && irrev_offsets)
            irrev_offsets[k] = v;
    }
    fill_active_outputs(st, b, active_outputs);
    return true;
}

// Describes a wavelet block; null means the block is absent or of another kind. The returned steps
// and the coefficients point into the block's own vectors, so the caller must not free them or use
// them after the stage list is gone.
const orr_kernel_step* orr_tile::get_mct_dwt_info(int stage, int block, bool& is_reversible, int& num_levels,
    int& canvas_min, int& canvas_lim, int& num_steps, bool& symmetric, bool& symmetric_extension,
    const float*& coefficients, int* active_inputs, int* active_outputs)
{
    ord_tile_state* t = check("orr_tile::get_mct_dwt_info");
    ord_transform_stage* st = nullptr;
    ord_transform_block* b = mct_block(t, stage, block, st);
    if (!b || b->is_null_transform || b->dwt_num_levels < 1)
        return nullptr;
    is_reversible = b->is_reversible;
    num_levels = b->dwt_num_levels;
    canvas_min = b->dwt_canvas_origin;
    // The upper limit is exclusive: origin 3 with 5 inputs covers positions 3 to 7 and gives 8.
    canvas_lim = b->dwt_canvas_origin + b->num_inputs;
    num_steps = b->dwt_num_steps;
    symmetric = b->dwt_symmetric;
    symmetric_extension = b->dwt_symmetric_extension;
    coefficients = b->dwt_coefficients.data();
    if (active_inputs)
        for (int i = 0, k = 0; i < b->num_inputs; i++)
            if (b->required_inputs[static_cast<size_t>(i)])
                active_inputs[k++] = i;
    fill_active_outputs(st, b, active_outputs);
    return b->dwt_step_info.data();
}

// ---- tile-components ----

bool orr_tile_component::get_reversible() const
{
    return state_->reversible;
}

int orr_tile_component::get_bit_depth(bool internal) const
{
    return state_->comp_info->precision + (internal ? state_->extra_precision_bits : 0);
}

bool orr_tile_component::get_signed() const
{
    return state_->comp_info->is_signed;
}

// A negative level count means that more levels were discarded than the component has, leaving no
// resolution to access.
int orr_tile_component::get_num_resolutions() const
{
    return state_->apparent_dwt_levels < 0 ? 0 : state_->apparent_dwt_levels + 1;
}

int orr_tile_component::get_extra_discard() const
{
    return state_->extra_discard;
}

orr_coords orr_tile_component::get_sub_sampling() const
{
    const ord_component_info* ci = state_->comp_info;
    // The depth tables are indexed by the total number of levels discarded, and the clamp keeps
    // that index within them.
    int idx = std::clamp(state_->dwt_levels - state_->apparent_dwt_levels + state_->extra_discard, 0,
        ORD_MAX_DISCARD_LEVELS);
    // The directions have separate depths because a level need not split both. A spacing of 2 with
    // a depth of 2 becomes 8. The shift is done in 64 bits and then limited, as it could overflow
    // 32.
    orr_coords s(ord_clamp32(static_cast<std::int64_t>(state_->sub_sampling.y) << ci->vert_depth[idx]),
        ord_clamp32(static_cast<std::int64_t>(state_->sub_sampling.x) << ci->hor_depth[idx]));
    if (state_->codestream->transpose)
        std::swap(s.y, s.x);
    return s;
}

// Level 0 is the lowest resolution and apparent_dwt_levels the highest one still visible. A bad
// level is an error and not an empty handle, so callers should consult get_num_resolutions first.
orr_resolution orr_tile_component::access_resolution(int res_level) const
{
    if (res_level < 0 || res_level > state_->apparent_dwt_levels)
        ord_core_error(
            "Attempting to access a non-existent resolution level within some tile-component.  Problem almost "
            "certainly caused by trying to discard more resolution levels than the number of DWT levels used "
            "to compress a tile-component.");
    ord_resolution_state& res = state_->resolutions[static_cast<size_t>(res_level)];
    const ord_codestream_state* cs = state_->codestream;
    // Some packet decompositions have no mirrored equivalent, and the failure is raised here
    // before any geometry from such a resolution can be used.
    if (!res.can_flip && (cs->vflip || cs->hflip))
        ord_core_error(
            "Attempting to access a resolution level within some tile-component, while the codestream is in a "
            "geometrically flipped viewing condition, where a packet wavelet transform has been found to be "
            "incompatible with flipping.  This condition can be identified by calling "
            "`orr_codestream::can_flip' first.");
    return orr_resolution(&res);
}

orr_resolution orr_tile_component::access_resolution() const
{
    return access_resolution(state_->apparent_dwt_levels);
}

// ---- resolutions ----

int orr_resolution::get_res_level() const
{
    return state_->res_level;
}
int orr_resolution::get_dwt_level() const
{
    return state_->dwt_level;
}
bool orr_resolution::get_reversible() const
{
    return state_->tile_comp->reversible;
}
bool orr_resolution::propagate_roi() const
{
    return state_->propagate_roi;
}
orr_dwt_node orr_resolution::access_node() const
{
    return orr_dwt_node(&state_->node);
}

// Moves down to the next lower resolution; after level 0 the empty handle ends the walk.
orr_resolution orr_resolution::access_next() const
{
    if (state_->res_level == 0)
        return orr_resolution();
    return orr_resolution(&state_->tile_comp->resolutions[static_cast<size_t>(state_->res_level - 1)]);
}

void orr_resolution::get_dims(orr_dims& dims) const
{
    dims = state_->codestream->to_apparent(state_->node.region);
}

int orr_resolution::get_valid_band_indices(int& min_idx) const
{
    // Band 0 is reserved for the low-pass band of resolution 0. Higher levels count from 1, so
    // three subbands are numbered 1 to 3.
    min_idx = state_->res_level > 0 ? 1 : 0;
    return static_cast<int>(state_->subbands.size());
}

orr_subband orr_resolution::access_subband(int band_idx) const
{
    int min_idx = state_->res_level > 0 ? 1 : 0;
    int k = band_idx - min_idx;
    if (k < 0 || k >= static_cast<int>(state_->subbands.size()))
        return orr_subband();
    // The caller's number refers to the transposed picture, in which the horizontal and vertical
    // high-pass bands have changed roles. The range test is made first because the table itself is
    // indexed by k.
    if (state_->codestream->transpose)
        k = state_->subbands[static_cast<size_t>(k)].transpose_band_idx;
    return orr_subband(&state_->subbands[static_cast<size_t>(k)]);
}

void orr_resolution::get_valid_precincts(orr_dims& indices) const
{
    indices = state_->codestream->to_apparent(state_->region_indices);
}

std::int64_t orr_resolution::get_precinct_id(orr_coords idx) const
{
    // The identifier is built from an index relative to the resolution's first precinct, the same
    // form in which slots are created.
    orr_coords real = state_->codestream->point_from_apparent(idx);
    return ord_precinct_state::unique_id(
        state_, orr_coords(real.y - state_->precinct_indices.pos.y, real.x - state_->precinct_indices.pos.x));
}

namespace {
ord_rect precinct_rect(const ord_resolution_state* res, orr_coords real)
{
    const orr_dims& p = res->precinct_partition;
    // Computed in 64 bits, since a precinct index times its size can exceed an int. The rectangle
    // is not clipped here; the callers do that.
    std::int64_t y0 = p.pos.y + static_cast<std::int64_t>(real.y) * p.size.y;
    std::int64_t x0 = p.pos.x + static_cast<std::int64_t>(real.x) * p.size.x;
    return { y0, x0, y0 + p.size.y, x0 + p.size.x };
}
} // namespace

// Gives the share of the precinct's samples that contribute to the current region. A precinct of
// 64 by 64 lying fully inside the resolution, of which 64 by 16 is covered, yields 0.25.
double orr_resolution::get_precinct_relevance(orr_coords idx) const
{
    orr_coords real = state_->codestream->point_from_apparent(idx);
    ord_rect in_dims = precinct_rect(state_, real).intersect(ord_rect::of(state_->node.dims));
    double whole = static_cast<double>(in_dims.y1 - in_dims.y0) * static_cast<double>(in_dims.x1 - in_dims.x0);
    // Guards the division below as well as the case where the region covers nothing.
    if (whole <= 0.0 || state_->node.covered_empty)
        return 0.0;
    ord_rect part = in_dims.intersect(ord_rect::of(state_->node.covered));
    return static_cast<double>(part.y1 - part.y0) * static_cast<double>(part.x1 - part.x0) / whole;
}

// Counts the samples carried by the precinct's own subbands, which is the area at this resolution
// less the low-pass part that belongs to the next lower one.
std::int64_t orr_resolution::get_precinct_samples(orr_coords idx) const
{
    orr_coords real = state_->codestream->point_from_apparent(idx);
    ord_rect r = precinct_rect(state_, real).intersect(ord_rect::of(state_->node.dims));
    std::int64_t samples = (r.y1 - r.y0) * (r.x1 - r.x0);
    if (state_->res_level > 0) {
        ord_rect low = r;
        // Low-pass samples stand at even positions, so both bounds are halved rounding up. A 5 by
        // 5 precinct from the origin, split both ways, has 3 by 3 low-pass samples and returns 25
        // - 9 = 16.
        if (state_->split_x) {
            low.x0 = (low.x0 + 1) >> 1;
            low.x1 = (low.x1 + 1) >> 1;
        }
        if (state_->split_y) {
            low.y0 = (low.y0 + 1) >> 1;
            low.y1 = (low.y1 + 1) >> 1;
        }
        samples -= (low.y1 - low.y0) * (low.x1 - low.x0);
    }
    return samples;
}

// ---- DWT nodes ----

orr_dwt_node orr_dwt_node::access_child(int band) const
{
    if (state_->is_leaf || band < 0 || band > 3)
        return orr_dwt_node();
    // Bit 0 of the band number stands for horizontal high-pass and bit 1 for vertical. Exchanging
    // them turns 1 into 2 and back, and leaves 0 and 3 alone.
    if (state_->resolution->codestream->transpose)
        band = ((band & 1) << 1) | ((band >> 1) & 1);
    ord_dwt_node_state* child = state_->children[band];
    // The node of resolution 0 merely wraps its one band. Stepping through it gives the caller a
    // leaf, as it would expect at the bottom of the tree.
    if (child && !child->is_leaf && child->resolution != state_->resolution && child->resolution->res_level == 0)
        child = child->children[0];
    return orr_dwt_node(child);
}

orr_resolution orr_dwt_node::access_resolution() const
{
    return orr_resolution(state_->resolution);
}

orr_subband orr_dwt_node::access_subband() const
{
    return state_->is_leaf ? orr_subband(state_) : orr_subband();
}

int orr_dwt_node::get_directions() const
{
    if (state_->is_leaf)
        return 0;
    bool h = false, v = false;
    // Child 0 exists whichever way the node is split and tells nothing. A child numbered 1 or 3
    // shows a horizontal split, and 2 or 3 a vertical one.
    for (int k = 1; k < 4; k++)
        if (state_->children[k]) {
            h = h || (k & 1);
            v = v || (k & 2);
        }
    int d = (h && v) ? 3 : (v ? 2 : (h ? 1 : 0));
    // The low bits keep describing the real axes, and 4 is added to tell the caller that they are
    // transposed: a node split just horizontally then returns 5.
    if (state_->resolution->codestream->transpose)
        d |= 4;
    return d;
}

int orr_dwt_node::get_num_descendants(int& num_leaves) const
{
    if (state_->is_leaf) {
        num_leaves = 0;
        return 0;
    }
    // The node of resolution 0 has its single band as sole descendant, so the answer is fixed.
    if (state_ == &state_->resolution->node && state_->resolution->res_level == 0) {
        num_leaves = 1;
        return 1;
    }
    num_leaves = state_->num_descendant_leaves;
    return state_->num_descendant_nodes;
}

void orr_dwt_node::get_dims(orr_dims& dims) const
{
    dims = node_apparent_dims(state_, state_->region);
}

int orr_dwt_node::get_kernel_id() const
{
    return state_->resolution->tile_comp->kernel_id;
}

const orr_kernel_step* orr_dwt_node::get_kernel_info(bool vertical, int& num_steps, float& low_gain, float& high_gain,
    bool& symmetric, bool& symmetric_extension, int& low_min, int& low_max, int& high_min, int& high_max) const
{
    const ord_tile_component_state* tc = state_->resolution->tile_comp;
    const ord_codestream_state* cs = tc->codestream;
    bool real_vertical = cs->transpose ? !vertical : vertical;
    bool flipped = real_vertical ? cs->vflip : cs->hflip;
    num_steps = tc->num_steps;
    low_gain = tc->low_gain;
    high_gain = tc->high_gain;
    symmetric = tc->symmetric;
    symmetric_extension = tc->symmetric_extension;
    low_min = tc->low_support_min;
    low_max = tc->low_support_max;
    high_min = tc->high_support_min;
    high_max = tc->high_support_max;
    // Mirroring a filter negates its support and exchanges the ends: [-3, 4] becomes [-4, 3]. The
    // swap must accompany the negation, or the minimum would exceed the maximum.
    if (flipped) {
        std::swap(low_min, low_max);
        low_min = -low_min;
        low_max = -low_max;
        std::swap(high_min, high_max);
        high_min = -high_min;
        high_max = -high_max;
    }
    return tc->steps_for(flipped);
}

const float* orr_dwt_node::get_kernel_coefficients(bool vertical) const
{
    const ord_tile_component_state* tc = state_->resolution->tile_comp;
    const ord_codestream_state* cs = tc->codestream;
    bool real_vertical = cs->transpose ? !vertical : vertical;
    bool flipped = real_vertical ? cs->vflip : cs->hflip;
    return tc->coefficients_for(flipped);
}

const float* orr_dwt_node::get_bibo_gains(int& num_steps, bool vertical) const
{
    if (state_->is_leaf) {
        // The DWT engine never asks a leaf for gains.
        num_steps = 0;
        return nullptr;
    }
    // The gains are stored for real axes, so the requested direction is converted first.
    if (state_->resolution->codestream->transpose)
        vertical = !vertical;
    if (!vertical) {
        num_steps = state_->num_hor_steps;
        return state_->bibo_gains.data();
    }
    num_steps = state_->num_vert_steps;
    // Both directions share one array, horizontal first. A direction with n steps has n + 1
    // entries, so with 2 horizontal steps the vertical gains begin at entry 3.
    return state_->bibo_gains.data() + state_->num_hor_steps + 1;
}

// ---- subbands ----

int orr_subband::get_band_idx() const
{
    // Converts the position in the resolution's list to the public numbering, which starts from 1
    // above resolution 0. The number is not changed by transposition.
    return state_->band_idx + (state_->resolution->res_level > 0 ? 1 : 0);
}

orr_resolution orr_subband::access_resolution() const
{
    return orr_resolution(state_->resolution);
}

void orr_subband::get_dims(orr_dims& dims) const
{
    dims = node_apparent_dims(state_, state_->region);
}

int orr_subband::get_magnitude_bits() const
{
    return state_->magnitude_bits;
}

int orr_subband::get_magnitude_bits_with_roi() const
{
    return state_->magnitude_bits_with_roi;
}

float orr_subband::get_step_size() const
{
    // Reversible paths are not quantised, so zero is returned in place of a step size.
    return state_->resolution->tile_comp->reversible ? 0.0f : state_->step_size;
}

bool orr_subband::get_roi_weight(float& energy_weight) const
{
    // A negative weight marks that none was set. Otherwise it is an amplitude factor and is
    // squared to act on energy: 0.5 becomes 0.25.
    if (state_->roi_weight < 0.0f)
        return false;
    energy_weight = state_->roi_weight * state_->roi_weight;
    return true;
}

bool orr_subband::get_reversible() const
{
    return state_->resolution->tile_comp->reversible;
}

bool orr_subband::in_top_resolution() const
{
    return state_->resolution->res_level == state_->resolution->tile_comp->apparent_dwt_levels;
}

double orr_subband::get_msb_distortion_weight() const
{
    const ord_resolution_state* res = state_->resolution;
    ord_tile_component_state* tc = res->tile_comp;
    // The weight guides rate control while coding; when reading it serves no purpose and a neutral
    // value is given.
    if (res->codestream->in)
        return 1.0;
    // The squared error of the most significant magnitude bit-plane, in the
    // component's nominal range, weighted by the band's distortion weight
    // and the component's gain into the output image.
    double msb = std::ldexp(static_cast<double>(state_->step_size), state_->magnitude_bits_with_roi - 1);
    // With a step of 1/256 and 10 magnitude bits, the top bit-plane is worth 2 to the power 9 over
    // 256, or 2, so the squared error starts from 4.
    double weight = msb * msb * state_->distortion_weight;
    const float gain = tc->tile->find_component_gain(tc->cnum, false);
    // A component without a positive gain leaves the weight unscaled, which keeps the result from
    // dropping to zero.
    if (gain > 0.0f)
        weight *= gain;
    return weight;
}

int orr_subband::get_slope_threshold() const
{
    return state_->resolution->codestream->coder_slope_threshold();
}

// ---- code-block access ----

namespace {

// The real axes along which the apparent first block is the real last one.
void real_flips(const ord_codestream_state* cs, bool& flip_y, bool& flip_x)
{
    // The flip flags name apparent axes. Under transposition the apparent horizontal axis is the
    // real vertical one, hence the exchange.
    flip_y = cs->transpose ? cs->hflip : cs->vflip;
    flip_x = cs->transpose ? cs->vflip : cs->hflip;
}

// A block's rectangle in the subband: its cell of the block partition
// clipped to the subband.
ord_rect block_rect(const ord_dwt_node_state* band, std::int64_t y, std::int64_t x)
{
    // The indices arrive as 64-bit values, so the products cannot overflow an int.
    const orr_dims& bp = band->block_partition;
    ord_rect cell { bp.pos.y + y * bp.size.y, bp.pos.x + x * bp.size.x, bp.pos.y + (y + 1) * bp.size.y,
        bp.pos.x + (x + 1) * bp.size.x };
    return cell.intersect(ord_rect::of(band->dims));
}

} // namespace

// Opens a block in steps that depend on one another: convert the index to real coordinates, find
// the precinct and make it active, load its packets when reading, fill the record's geometry, then
// fetch the compressed bytes or prepare for coding. The record is reused, so a block should be
// closed before the same thread opens another.
orr_code_block* orr_subband::open_block(
    orr_coords block_idx, int* return_tpart, orr_thread_env* env, int hscan_length, bool hscan_start)
{
    ord_dwt_node_state* band = state_;
    ord_resolution_state* res = band->resolution;
    ord_tile_component_state* tc = res->tile_comp;
    ord_tile_state* tile = tc->tile;
    ord_codestream_state* cs = res->codestream;
    env = ord_live_env(env);
    ord_cs_lock lock(cs, env);
    cs->check_interrupt();

    // Real block index.
    if (cs->hflip)
        block_idx.x = -block_idx.x;
    // The flips are undone before the transposition, the reverse of the order in which the view
    // applies them. Swapping first would negate the wrong axis.
    if (cs->vflip)
        block_idx.y = -block_idx.y;
    if (cs->transpose)
        std::swap(block_idx.y, block_idx.x);
    const orr_dims& bi = band->block_indices;
    if (block_idx.y < bi.pos.y || block_idx.y >= bi.pos.y + bi.size.y || block_idx.x < bi.pos.x
        || block_idx.x >= bi.pos.x + bi.size.x)
        ord_core_error("Attempting to open a code-block whose index lies outside the subband's code-blocks.");

    // The precinct and its slot.
    orr_coords pidx(
        (block_idx.y >> band->log2_blocks_per_precinct.y) - res->precinct_indices.pos.y,
        (block_idx.x >> band->log2_blocks_per_precinct.x) - res->precinct_indices.pos.x);
    // The precinct index is the block index shifted down, less the resolution's first precinct.
    // With 4 blocks per precinct across, block 13 lies in precinct 3, which is slot column 1 when
    // the first precinct is 2.
    if (pidx.y < 0 || pidx.y >= res->precinct_indices.size.y || pidx.x < 0 || pidx.x >= res->precinct_indices.size.x)
        ord_core_error("Attempting to open a code-block whose index lies outside the subband's code-blocks.");
    std::uint64_t* slot
        = res->precinct_slots.at(static_cast<std::int64_t>(pidx.y) * res->precinct_indices.size.x + pidx.x);
    // A precinct can be used as it stands just when its record still refers to this slot and is
    // neither idle nor parked. Other records have to be reactivated first.
    ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
    bool live = p != nullptr && p->slot == slot
        && !(p->flags & (ord_precinct_state::IDLE | ord_precinct_state::PARKED));
    if (!live) {
        if (*slot == 3)
            ord_core_error("You are permitted to open each code-block only once from an open tile before closing "
                           "that tile.  If the codestream object is marked as persistent, you may re-open "
                           "code-blocks only after re-opening their containing tiles.");
        if (p == nullptr)
            p = ord_precinct_state::create(slot, res, pidx);
        else if (p->flags & ord_precinct_state::PARKED) {
            p->size_class->unpark(p);
            p->reactivate();
        } else
            p->reactivate();
    }
    // When writing there are no packets to read; otherwise they must be in place before the
    // block's record is looked up below.
    if (!cs->writing && !(p->flags & ord_precinct_state::LOADED))
        p->load_required_packets();
    // Loading may have closed the precinct's slot (its blocks were already
    // all opened); it is found again through the slot.
    if (ord_precinct_state::of_slot(*slot) != p)
        ord_core_error("You are permitted to open each code-block only once from an open tile before closing "
                       "that tile.  If the codestream object is marked as persistent, you may re-open "
                       "code-blocks only after re-opening their containing tiles.");

    // Each thread has its own record, so blocks open on different threads
    // never share buffers.
    if (!env && !cs->block)
        cs->block = std::make_unique<orr_code_block>();
    orr_code_block* cb = env ? env->get_block() : cs->block.get();

    ord_rect rect = block_rect(band, block_idx.y, block_idx.x);
    // The record gets the full block size, which the decoder needs, and the wanted part relative
    // to the block's corner. For a block over columns 64 to 127 and a region starting at 70,
    // region.pos.x is 6.
    ord_rect reg = rect.intersect(ord_rect::of(band->region));
    cb->size = orr_coords(static_cast<int>(std::max<std::int64_t>(rect.y1 - rect.y0, 0)),
        static_cast<int>(std::max<std::int64_t>(rect.x1 - rect.x0, 0)));
    cb->region = orr_dims(orr_coords(static_cast<int>(reg.y0 - rect.y0), static_cast<int>(reg.x0 - rect.x0)),
        orr_coords(static_cast<int>(std::max<std::int64_t>(reg.y1 - reg.y0, 0)),
            static_cast<int>(std::max<std::int64_t>(reg.x1 - reg.x0, 0))));
    // An empty intersection can have a meaningless corner, so it is set to a fixed value.
    if (cb->region.size.y == 0 || cb->region.size.x == 0)
        cb->region.pos = orr_coords(0, 0);

    ord_precinct_band* pb = nullptr;
    for (ord_precinct_band& b : p->bands)
        if (b.subband == band)
            pb = &b;
    const orr_dims& pbi = pb->block_indices;
    if (block_idx.y < pbi.pos.y || block_idx.y >= pbi.pos.y + pbi.size.y || block_idx.x < pbi.pos.x
        || block_idx.x >= pbi.pos.x + pbi.size.x)
        ord_core_error("Attempting to open a code-block whose index lies outside the subband's code-blocks.");
    cb->precinct = p;
    // A precinct none of whose packets included anything has no records:
    // its blocks are empty.
    cb->precinct_band = pb;
    // Blocks are numbered row by row within the precinct's share of the subband, not within the
    // subband as a whole.
    cb->block_offset
        = static_cast<std::int64_t>(block_idx.y - pbi.pos.y) * pbi.size.x + (block_idx.x - pbi.pos.x);
    cb->block_state = p->block_record(*pb, cb->block_offset);
    cb->block_data = p->block_data(*pb, cb->block_offset);

    // Horizontal scan: the apparent horizontal direction is real x, or real
    // y when transposed; flipped, it runs towards the band's start.
    if (hscan_length > 0) {
        int first = cs->transpose ? pbi.pos.y : pbi.pos.x;
        int count = cs->transpose ? pbi.size.y : pbi.size.x;
        int at = cs->transpose ? block_idx.y : block_idx.x;
        // Counts the blocks left in the precinct in scan direction, including this one. With the
        // first at 8, a count of 4 and this one at 9, there are 3 left going up and 2 going down.
        // A scan is cut there because its closes are counted against a single precinct.
        int left = cs->hflip ? at - first + 1 : first + count - at;
        hscan_length = std::min(hscan_length, left);
        // A scan begins on request or when none is running. Otherwise the caller's remaining
        // length must agree with the record's, which close_block counts down.
        if (hscan_start || cb->hscan_remaining <= 0) {
            cb->hscan_length = cb->hscan_remaining = hscan_length;
        } else if (hscan_length != cb->hscan_remaining)
            ord_core_error("Incorrect use of the `hscan_length' and/or `hscan_start' arguments to "
                           "`orr_subband::open_block'.  After supplying a positive value for `hscan_length' each "
                           "subsequent call must increment the `block_idx.x' argument and decrement the "
                           "`hscan_length'.");
    } else
        cb->hscan_length = cb->hscan_remaining = 0;

    cb->modes = tc->modes;
    cb->orientation = band->orientation;
    cb->K_max_prime = band->magnitude_bits_with_roi;
    cb->transpose = cs->transpose;
    cb->vflip = cs->vflip;
    cb->hflip = cs->hflip;
    cb->resilient = cs->resilient;
    cb->fussy = cs->fussy;

    // The upper bits give a count dropped from every block, and the low 8 bits a fraction in
    // 256ths that selects the resolutions losing one more. For 384 the base is 1 and the fraction
    // 128; with res_level + dwt_level = 5 the limit is 640, so dwt_level 0 to 2 drop 2 and the
    // others 1.
    int discard = cs->block_truncation >> 8;
    if (cs->block_truncation > 0
        && 256 * res->dwt_level < (res->res_level + res->dwt_level) * (cs->block_truncation & 0xFF))
        discard++;
    if (cs->writing) {
        // The coded flag is what catches a repeated open when writing.
        if (cb->block_state->coded)
            ord_core_error("Attempting to open the same code-block more than once for writing!");
        cb->num_passes = 0;
        cb->missing_msbs = 0;
    } else {
        cs->blocks_opened++;
        if (return_tpart)
            *return_tpart = tile->next_tpart - 1;
        // Without persistence the block's bytes are its own from here on: no
        // other thread opens it, and its precinct is neither recycled nor
        // released before it is closed. Copying them out then needs no lock,
        // which other threads are waiting for. A persistent code-stream may
        // recycle idle precincts whose blocks are being opened again, so
        // there the copy is made under the lock.
        if (env && !cs->persistent)
            lock.release();
        // The block's bytes are taken from whichever of the two forms the precinct holds. With
        // neither, the block was not included in a packet and is returned with no passes.
        if (cb->block_data != nullptr)
            cb->block_data->retrieve_data(cb, p->required_layers, discard);
        else if (cb->block_state != nullptr)
            cb->block_state->retrieve_data(cb, p->required_layers, discard);
        else {
            cb->num_passes = 0;
            cb->missing_msbs = 0;
        }
        return cb;
    }

    if (return_tpart)
        *return_tpart = tile->next_tpart - 1;
    return cb;
}

// Takes back a record from open_block. When writing, the coded result is stored; when reading, the
// bytes are released. The block is then counted off its precinct, at once or through the queue,
// and the last one closes the precinct when reading.
void orr_subband::close_block(orr_code_block* block, orr_thread_env* env)
{
    env = ord_live_env(env);
    ord_codestream_state* cs = state_->resolution->codestream;
    // Threads close blocks without the lock: the closes are queued for
    // whoever holds it next, so that a thread busy reading packets or
    // writing holds up no other. A thread that coded a block stores it and
    // counts its passes in statistics of its own, through its own buffer
    // server.
    const bool queued = env && (cs->writing ? !cs->interchange : cs->in != nullptr);
    // The lock below is given no thread for a queued close, so the thread is checked against the
    // code-stream's context here.
    if (queued)
        ord_cs_checked_context(cs, env);
    ord_cs_lock lock(cs, queued ? nullptr : env);
    ord_precinct_state* p = block->precinct;
    // Clearing the pointer makes a second close of the same record return without effect, so no
    // block is counted twice.
    block->precinct = nullptr;
    if (p == nullptr)
        return;
    // c is how many blocks to count off now. Within a scan it is 0 until the last close, which
    // counts the entire scan: a scan of 4 gives 0, 0, 0 and 4, so the shared counter is touched
    // once.
    int c = 1;
    if (block->hscan_remaining >= 1) {
        block->hscan_remaining--;
        c = 0;
        if (block->hscan_remaining == 0) {
            c = block->hscan_length;
            block->hscan_length = 0;
        }
    }
    const int thread = env ? env->get_thread_id() : 0;
    if (cs->writing) {
        // The coded block waits in its state for the packets.
        cs->store_coded_block(block, p, thread);
        // The queued case passes its thread number, which keeps the pass statistics separate for
        // each thread; -1 is passed when the close is not queued.
        cs->note_block_coded(block, queued ? thread : -1, &cs->buf_servers[thread]);
    } else {
        // Compressed bytes are freed as soon as a block is decoded. A worker
        // of a queued close gives them back through its own buffer server,
        // without the lock; the others go when the precinct's last block is
        // counted (server 0 belongs to whoever holds the lock).
        const bool own_server = thread > 0 && thread < ord_codestream_state::NUM_BUF_SERVERS;
        if ((!queued || own_server) && !cs->persistent) {
            if (block->block_data)
                block->block_data->release_buffers(&cs->buf_servers[thread]);
            else if (block->block_state)
                block->block_state->release_buffers(&cs->buf_servers[thread]);
        }
        // The record outlives the block, and the precinct may go once its blocks are counted, so
        // these pointers must not stay behind.
        block->block_state = nullptr;
        block->block_data = nullptr;
    }
    if (c <= 0)
        return;
    // The precinct's counter is shared, so a close made without the lock leaves the counting to a
    // later holder.
    if (queued)
        cs->defer_block_closes(p, c);
    else if (p->blocks_remaining > 0) {
        p->blocks_remaining -= c;
        // When writing, the precinct is still needed to form its packets and is not closed here.
        if (p->blocks_remaining <= 0 && !cs->writing)
            p->all_blocks_closed();
    }
}

// Reports the nominal block size and that of the first block in apparent order, which the region
// may cut short. Both are worked out on real axes and exchanged at the end if the view is
// transposed.
void orr_subband::get_block_size(orr_coords& nominal_size, orr_coords& first_size) const
{
    const ord_dwt_node_state* band = state_;
    const ord_codestream_state* cs = band->resolution->codestream;
    nominal_size = band->block_partition.size;
    const orr_dims& ri = band->region_block_indices;
    bool flip_y, flip_x;
    real_flips(cs, flip_y, flip_x);
    // Along a flipped axis the scan starts from the last real block: first index 2 and 5 blocks
    // give 2 + 5 - 1 = 6.
    std::int64_t y = flip_y ? static_cast<std::int64_t>(ri.pos.y) + ri.size.y - 1 : ri.pos.y;
    std::int64_t x = flip_x ? static_cast<std::int64_t>(ri.pos.x) + ri.size.x - 1 : ri.pos.x;
    ord_rect r = block_rect(band, y, x).intersect(ord_rect::of(band->region));
    first_size = orr_coords(static_cast<int>(std::max<std::int64_t>(r.y1 - r.y0, 0)),
        static_cast<int>(std::max<std::int64_t>(r.x1 - r.x0, 0)));
    // With no blocks at all, the index computed above refers to nothing, so its size is replaced
    // by zero.
    if (ri.size.y <= 0 || ri.size.x <= 0)
        first_size = orr_coords(0, 0);
    if (cs->transpose) {
        std::swap(nominal_size.y, nominal_size.x);
        std::swap(first_size.y, first_size.x);
    }
}

void orr_subband::get_valid_blocks(orr_dims& indices) const
{
    indices = state_->resolution->codestream->to_apparent(state_->region_block_indices);
}

int orr_subband::get_block_geometry(bool& transpose, bool& vflip, bool& hflip) const
{
    const ord_codestream_state* cs = state_->resolution->codestream;
    transpose = cs->transpose;
    vflip = cs->vflip;
    hflip = cs->hflip;
    return get_band_idx();
}

// A notifier can be attached under a thread context to a subband with
// blocks. The code-stream parses no precincts in the background, so the rows
// a queue asks for are available as soon as its blocks are opened: a request
// goes straight to the queue's dependency count, attached or not.
void orr_subband::request_block_rows(orr_thread_queue* queue, int rows, int shift, orr_thread_env* env)
{
    if (rows <= 0 || !queue)
        return;
    // The shift converts block rows to the queue's units: 3 rows with a shift of 1 make 6. The
    // second argument is 0, as no change is reported there.
    queue->update_dependencies(rows << shift, 0, env);
}

// False means that no notifier was registered, because there is no threading or the subband has no
// blocks in the region.
bool orr_subband::attach_block_notifier(orr_thread_queue* queue, orr_thread_env* env)
{
    env = ord_live_env(env);
    ord_codestream_state* cs = state_->resolution->codestream;
    if (!queue || !env || !cs->thread_context)
        return false;
    ord_cs_thread_context* context = ord_cs_checked_context(cs, env);
    const orr_dims& blocks = state_->region_block_indices;
    if (blocks.size.y <= 0 || blocks.size.x <= 0)
        return false;
    return context->attach_notifier(state_, queue);
}

bool orr_subband::detach_block_notifier(orr_thread_queue* queue, orr_thread_env* env)
{
    env = ord_live_env(env);
    ord_codestream_state* cs = state_->resolution->codestream;
    if (!env || !cs->thread_context)
        return true; // nothing can have been attached
    return ord_cs_checked_context(cs, env)->detach_notifier(state_, queue);
}

orr_thread_context* orr_subband::access_thread_context(orr_thread_entity* env)
{
    if (!env)
        return nullptr;
    return ord_cs_checked_context(state_->resolution->codestream, env);
}

// Tells the code-stream that the encoder has finished some block rows and starts a flush if one
// has become due.
void orr_subband::block_row_generated(int rows, bool, orr_thread_env* env)
{
    // Encoder jobs report rows from several threads. With a group, a flush
    // that the rows trigger is left to the code-stream's background job, so
    // that the reporting thread goes back to coding at once; the job writes
    // under the lock, never beside blocks being stored.
    ord_codestream_state* cs = state_->resolution->codestream;
    ord_cs_lock lock(cs, env);
    // Asked under the lock, because rows reported by several threads feed the same decision.
    if (!cs->auto_flush_due(rows))
        return;
    // With a context the flush is just requested; without one there is no background job, so it
    // runs here while the lock is held.
    if (ord_cs_thread_context* context = lock.context())
        context->request_flush(env);
    else
        cs->run_auto_flush();
}
