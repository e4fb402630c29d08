#include "orr/codestream/tiles/ord_tile_state.h"

#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/markers/ord_pph_input.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/codestream/packets/ord_precinct_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/orr_freed_memory.h"
#include "orr/ord_list_steps.h"
#include "orr/codestream/tiles/ord_kernel_steps.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/orr_message.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"
#include "orr/params/orr_tile_param_faults.h"
#include "orr/params/poc_params.h"

namespace {

// The largest layer count a code-stream may signal; more can only be damage.
constexpr int MAX_LAYERS = 16384;
// Largest ROI up-shift with which magnitudes still fit the decoder's words.
constexpr int MAX_ROI_SHIFT = 37;

bool is_power_of_2(std::int64_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

int ceil_log2(int v)
{
    int n = 0;
    while ((1LL << n) < v)
        n++;
    return n;
}

// Index range of the cells of a partition that a range meets.
void cover(std::int64_t first, std::int64_t size, std::int64_t origin, std::int64_t cell, std::int32_t& idx,
    std::int32_t& count)
{
    if (size <= 0) {
        idx = ord_clamp32(ord_floor_div(first - origin, cell));
        count = 0;
        return;
    }
    std::int64_t f = ord_floor_div(first - origin, cell);
    idx = ord_clamp32(f);
    count = ord_clamp32(ord_ceil_div(first + size - origin, cell) - f);
}

orr_dims cover_dims(const orr_dims& d, const orr_dims& partition)
{
    orr_dims out;
    cover(d.pos.y, d.size.y, partition.pos.y, partition.size.y, out.pos.y, out.size.y);
    cover(d.pos.x, d.size.x, partition.pos.x, partition.size.x, out.pos.x, out.size.x);
    return out;
}

orr_dims reduce_dims(const orr_dims& d, std::int64_t fy, std::int64_t fx)
{
    return ord_rect::of(d).reduce(fy, fx).dims();
}

// Maps a parent region into a child along one direction (branch b; F and L
// the child branch's synthesis support).
void map_down(std::int32_t& pos, std::int32_t& size, int branch, int support_min, int support_max)
{
    if (branch == ORD_BRANCH_NONE)
        return;
    std::int64_t first = pos, end = static_cast<std::int64_t>(pos) + size;
    std::int64_t f2 = (first - support_max - branch + 1) >> 1;
    std::int64_t e2 = (end - support_min - branch + 1) >> 1;
    pos = ord_clamp32(f2);
    size = ord_clamp32(std::max<std::int64_t>(e2 - f2, 0));
}

orr_dims clip(const orr_dims& region, const orr_dims& dims)
{
    return ord_rect::of(region).intersect(ord_rect::of(dims)).dims();
}

// The dims of a resolution's node from those of the next higher one: halved
// along each direction in which the decomposition splits.
orr_dims halve_dims(orr_dims d, bool split_x, bool split_y)
{
    if (split_x) {
        const std::int64_t f = (static_cast<std::int64_t>(d.pos.x) + 1) >> 1;
        const std::int64_t e = (static_cast<std::int64_t>(d.pos.x) + d.size.x + 1) >> 1;
        d.pos.x = static_cast<std::int32_t>(f);
        d.size.x = static_cast<std::int32_t>(e - f);
    }
    if (split_y) {
        const std::int64_t f = (static_cast<std::int64_t>(d.pos.y) + 1) >> 1;
        const std::int64_t e = (static_cast<std::int64_t>(d.pos.y) + d.size.y + 1) >> 1;
        d.pos.y = static_cast<std::int32_t>(f);
        d.size.y = static_cast<std::int32_t>(e - f);
    }
    return d;
}

// The precinct size of resolution `r` of a tile-component of `levels`
// levels (32768 each way where precincts are not used).
orr_coords precinct_size(orr_params* cod, bool use_precincts, int levels, int r)
{
    int vy = 0, vx = 0;
    if (use_precincts && cod->get_int("Cprecincts", levels - r, 0, vy) && cod->get_int("Cprecincts", levels - r, 1, vx)
        && vy >= 1 && vx >= 1)
        return orr_coords(vy, vx);
    return orr_coords(32768, 32768);
}

void unite(ord_dwt_node_state* parent, const ord_dwt_node_state* child)
{
    if (child->region.size.y <= 0 || child->region.size.x <= 0)
        return;
    ord_rect r = ord_rect::of(child->region);
    if (child->branch_x != ORD_BRANCH_NONE) {
        r.x0 = 2 * r.x0 + child->branch_x;
        r.x1 = 2 * r.x1 + child->branch_x - 1;
    }
    if (child->branch_y != ORD_BRANCH_NONE) {
        r.y0 = 2 * r.y0 + child->branch_y;
        r.y1 = 2 * r.y1 + child->branch_y - 1;
    }
    if (parent->covered_empty) {
        parent->covered = r.dims();
        parent->covered_empty = false;
        return;
    }
    ord_rect p = ord_rect::of(parent->covered);
    p = { std::min(p.y0, r.y0), std::min(p.x0, r.x0), std::max(p.y1, r.y1), std::max(p.x1, r.x1) };
    parent->covered = p.dims();
}

// Freed tile state in many small records stays with the process unless the
// heap is asked to give its free pages back: the application hears of it.
void give_back_freed_state(std::int64_t bytes) { ord_note_freed_memory(bytes); }

// What the parameter objects of every tile header take.
std::int64_t tile_param_bytes(ord_codestream_state* cs)
{
    std::int64_t objects = 0;
    return cs->siz->tile_header_bytes(objects);
}

// The bytes a node's heap parts take beside its record.
std::int64_t node_heap_bytes(const ord_dwt_node_state& n)
{
    return ord_heap_block_bytes(static_cast<std::int64_t>(n.bibo_gains.capacity() * sizeof(float)));
}

// What the state of a tile-component of `levels` levels is expected to
// take before it is built: its record, and per resolution the resolution's
// record with its node's gains, and above the lowest its three subbands.
// What was built is counted exactly afterwards (account_structure_bytes).
std::int64_t expected_component_bytes(int levels)
{
    constexpr std::int64_t GAINS = ord_heap_block_bytes(4 * static_cast<std::int64_t>(sizeof(float)));
    const std::int64_t lowest = static_cast<std::int64_t>(sizeof(ord_resolution_state) + sizeof(ord_dwt_node_state));
    const std::int64_t above = static_cast<std::int64_t>(sizeof(ord_resolution_state) + 3 * sizeof(ord_dwt_node_state)) + GAINS;
    return static_cast<std::int64_t>(sizeof(ord_tile_component_state)) + lowest + levels * above;
}

} // namespace

ord_tile_state::ord_tile_state(ord_codestream_state* cs, ord_tile_ref* ref, orr_coords idx, orr_dims tile_dims)
    : codestream(cs)
    , tnum(idx.y * cs->num_tiles.x + idx.x)
    , t_idx(idx)
    , tile_ref(ref)
    , dims(tile_dims)
    , region(tile_dims)
{
}

ord_tile_state::~ord_tile_state()
{
    release_precincts();
    if (in_unloadable_list)
        remove_from_unloadable_list();
    if (tile_ref && tnum >= 0) {
        if (!empty)
            delete_own_params();
        tile_ref->tile = empty ? nullptr : ord_tile_never();
    }
    const std::int64_t freed = structure_bytes;
    return_structure_bytes();
    comps.clear();
    give_back_freed_state(freed);
}

bool ord_tile_state::end_of_tile_parts(const char* fault)
{
    ord_codestream_state* cs = codestream;
    cs->active_tile_pos = -1;
    cs->marker->clear();
    if (fault && !cs->resilient)
        ord_core_error(fault);
    finished_reading();
    return false;
}

bool ord_tile_state::read_tile_part_header()
{
    misplaced_tpart = -1;
    const bool found = read_next_tile_part_header();
    ord_codestream_state* cs = codestream;
    const ord_tpart_anomalies& seen = cs->tpart_anomalies;
    if (!found && misplaced_tpart >= 0
        && !(seen.astray_lacking_tnum == tnum && seen.astray_lacking_tpart == due_tpart_index())
        && !(last_tpart_at >= 0 && cs->tpart_astray_after(tnum, last_tpart_at))) {
        // A tile-part of a later index was met, and the one due was looked
        // for in vain: the tile shows what the tile-parts before it hold.
        const std::string due = std::to_string(due_tpart_index());
        cs->name_tile(tnum);
        cs->warn_damage("Tile " + std::to_string(tnum) + " has tile-part " + std::to_string(misplaced_tpart)
            + " (at byte " + std::to_string(misplaced_at) + ") but no tile-part " + due
            + "; the tile shows what its tile-parts before " + due + " hold.");
    }
    misplaced_tpart = -1;
    return found;
}

int ord_tile_state::listed_tpart_index(ord_tpart_address* a)
{
    if (a->tpart != ord_tpart_address::UNKNOWN)
        return a->tpart;
    ord_codestream_state* cs = codestream;
    if (!cs->listed_tpart_holds(a)) {
        // The list is wrong from here on: the search ends, and the walk
        // takes over once it has.
        if (cs->tlm_wrong_at < 0)
            cs->tlm_wrong_at = a->index;
        return ord_tpart_address::UNREADABLE;
    }
    ord_compressed_input& in = *codestream->in;
    in.seek(a->address);
    std::uint8_t sot[12];
    if (in.read(sot, 12) < 12 || sot[0] != 0xFF || sot[1] != 0x90 || ((sot[4] << 8) | sot[5]) != tnum)
        return ord_tpart_address::UNREADABLE; // not kept: a later read may have a higher byte limit
    a->tpart = sot[10];
    return a->tpart;
}

bool ord_tile_state::take_listed_tpart(ord_tpart_address* taken)
{
    // Each listed tile-part's index is read once, and a tile takes at most
    // 255 tile-parts in order: the search costs at most that many walks
    // over the list, however many tile-parts it names.
    std::uint64_t steps = 0;
    for (ord_tpart_address* a = taken->next; a != nullptr; a = a->next) {
        steps++;
        if (listed_tpart_index(a) != due_tpart_index()) {
            if (codestream->tlm_wrong_at >= 0)
                break;
            continue;
        }
        ord_count_list_steps(steps);
        std::swap(a->address, taken->address);
        std::swap(a->index, taken->index);
        std::swap(a->tpart, taken->tpart);
        next_tpart_address = taken;
        return true;
    }
    ord_count_list_steps(steps);
    return false;
}

void ord_tile_state::warn_tparts_out_of_order(std::int64_t found_at)
{
    ord_codestream_state* cs = codestream;
    if (!cs->tpart_anomalies.order_reported) {
        cs->tpart_anomalies.order_reported = true;
        cs->name_tile(tnum);
        cs->warn_damage("Tile " + std::to_string(tnum) + " has tile-part " + std::to_string(misplaced_tpart)
            + " at byte " + std::to_string(misplaced_at) + " before its tile-part " + std::to_string(due_tpart_index())
            + " at byte " + std::to_string(found_at)
            + "; its tile-parts are read in the order of their indices.");
    }
    misplaced_tpart = -1;
}

ord_met_tpart ord_tile_state::classify_met_tpart(const ord_sot_segment& sot, std::int64_t sot_pos, bool first_walk,
    bool by_address, const ord_tile_state* g, int& lacking_tnum) const
{
    ord_codestream_state* cs = codestream;
    if (sot.tnum >= cs->num_tiles.x * cs->num_tiles.y)
        return ord_met_tpart::stray;
    if (first_walk && cs->tpart_astray(sot, sot_pos, cs->last_walked_tnum, cs->last_walked_tpart))
        return ord_met_tpart::astray;
    if (!ord_is_real_tile(g))
        return ord_met_tpart::next;
    const int due = g->due_tpart_index();
    if (sot.tpart == due)
        return g->next_tpart >= 256 && due == 0 ? ord_met_tpart::wrap : ord_met_tpart::next;
    const ord_tile_ref* ref = g->tile_ref;
    if (g->next_tpart < 256 && sot.tpart == 0 && ref != nullptr && ref->wraps && ref->wrap_at == sot_pos)
        return ord_met_tpart::wrap_too_soon;
    if (by_address && cs->listed_tpart_astray(sot, sot_pos, lacking_tnum))
        return ord_met_tpart::astray;
    return sot.tpart < due ? ord_met_tpart::copy : ord_met_tpart::out_of_order;
}

bool ord_tile_state::read_next_tile_part_header()
{
    ord_codestream_state* cs = codestream;
    if (exhausted || !cs->in)
        return false;
    ord_marker_reader& m = *cs->marker;
    ord_compressed_input& in = *cs->in;
    if (cs->cached_source)
        return read_cached_tile_header();
    // A tile-part of a later index met where the next one was due, whose
    // address stays listed: the walk goes on to find the one due.
    bool walk_for_tpart = false;
    // The input was moved to read listed tile-parts' indices: the walk
    // seeks back to where it goes on.
    bool resume_walk = false;
    for (;;) {
        // The packets of the tile-part being read are passed over by its
        // length: every tile-part header is reached in stream order. A tile
        // whose last tile-part (by its TNsot) is passed gets no more data.
        // The packets of the active tile-part are read first, so that the
        // input stands after it; those of a tile closed for good are only
        // passed over (by the tile-part's length).
        if (ord_tile_state* passed = cs->active_tile) {
            if (!(passed->release_when_done && !passed->is_open))
                passed->read_remaining_packets();
            if (cs->active_tile == passed)
                passed->leave_active();
            if (exhausted)
                return false;
        }
        ord_tpart_pointer_server* pointers = cs->tpart_pointers.get();
        bool by_address = false;
        std::int64_t address_index = -1;
        ord_tpart_address* taken = nullptr;
        if (walk_for_tpart && cs->tpart_walk_ended) {
            // The stream holds no tile-part due: the tile ends here.
            num_tparts = next_tpart;
            return end_of_tile_parts(nullptr);
        }
        if (pointers && next_tpart_address == nullptr && (pointers->translated || cs->tpart_walk_ended)
            && !(pointers->translated && (num_tparts == 0 || next_tpart < num_tparts) && cs->tlm_falls_short())) {
            // Every tile-part address is known and none is left for this
            // tile: it has all its data.
            if (pointers->translated && num_tparts != 0 && next_tpart < num_tparts) {
                cs->warn_damage("Tile " + std::to_string(tnum) + " declares " + std::to_string(num_tparts)
                    + " tile-parts, the stream's TLM information lists " + std::to_string(next_tpart)
                    + "; the tile shows what those hold.");
            }
            // Without a count declared, tile-parts that end before the
            // tile's packets do are all that shows a loss.
            if (num_tparts == 0)
                warn_packets_run_out();
            num_tparts = next_tpart;
            finished_reading();
            return false;
        }
        // Where the walk in stream order expects the next tile-part (-1:
        // unknown, or not walking).
        std::int64_t expected = -1;
        if (pointers && next_tpart_address != nullptr && !walk_for_tpart) {
            // A known tile-part of this tile (from TLM or met earlier): go
            // straight to it.
            taken = next_tpart_address;
            std::int64_t address = next_tpart_address->address;
            address_index = next_tpart_address->index;
            next_tpart_address = next_tpart_address->next;
            in.seek(address);
            cs->active_tile_pos = 0;
            by_address = true;
            m.clear();
            if (!in.is_exhausted())
                m.read();
            ord_sot_segment listed;
            const bool is_sot = m.get_code() == ORR_SOT && m.get_length() == 8;
            if (is_sot) {
                const std::uint8_t* b = m.get_bytes();
                listed.tnum = (b[0] << 8) | b[1];
                listed.psot = ord_sot_segment::psot_of(b);
                listed.tpart = b[6];
                listed.num_tparts = b[7];
            }
            if (!cs->listed_tpart_holds(taken, is_sot ? &listed : nullptr, !is_sot && in.is_exhausted())) {
                // The TLM list is wrong from this tile-part on: the walk
                // takes over from the last place it held.
                cs->walk_past_wrong_tlm(taken->index);
                resume_walk = true;
                m.clear();
                continue;
            }
        } else if (pointers && cs->tpart_walk_next > 0
            && (cs->active_tile_pos != cs->tpart_walk_next || resume_walk)) {
            resume_walk = false;
            // The walk goes on from the furthest tile-part met, wherever
            // seeking to known tile-parts has left the input.
            expected = cs->tpart_walk_next;
            in.seek(cs->tpart_walk_next);
            cs->active_tile_pos = 0;
            m.clear();
            if (!in.is_exhausted())
                m.read();
        } else if (m.get_code() != ORR_SOT && !in.is_exhausted()) {
            if (cs->active_tile_pos < 0 && !pointers)
                return false;
            if (cs->active_tile_pos > 0) {
                expected = cs->active_tile_pos;
                std::int64_t gap = cs->active_tile_pos - in.get_position();
                // Packets that ran past the tile-part's declared end leave
                // the input beyond it: the next tile-part is looked for.
                if (gap >= 0 && in.ignore(gap) < gap)
                    in.set_exhausted();
                cs->active_tile_pos = 0;
                m.clear();
                if (!in.is_exhausted() && gap >= 0)
                    m.read();
            } else if (cs->active_tile_pos == 0) {
                m.read();
            } else {
                m.clear();
            }
        }
        const bool trailing = !by_address && m.get_code() != ORR_SOT && ends_before_trailing_bytes();
        if (!by_address && !trailing && pointers && m.get_code() != ORR_SOT && !m.found_final_eoc()
            && (!in.is_exhausted() || in.at_data_end()) && find_next_tpart(expected))
            by_address = false;
        if (in.is_exhausted() && m.get_code() != ORR_SOT) {
            if (!by_address && (m.found_final_eoc() || in.at_data_end())) {
                if (pointers)
                    cs->tpart_walk_ended = true;
                report_walk_end();
                if (num_tparts == 0)
                    warn_packets_run_out();
            } else if (by_address && in.at_data_end()) {
                // A listed tile-part the data stops before (a download cut
                // at a tile-part boundary, or inside its SOT segment): said
                // as the walk says it without a TLM.
                cs->report_missing_data(false, in.get_data_end(), next_tpart > 0 ? tnum : -1);
            }
            if (cs->active_tile_pos == 0)
                cs->active_tile_pos = -1;
            return false;
        }
        if (trailing || m.get_code() == ORR_EOC) {
            // The code-stream ends here; no tile has further tile-parts.
            cs->active_tile_pos = -1;
            if (pointers && !by_address) {
                cs->tpart_walk_ended = true;
                report_walk_end();
            }
            // Without a count declared, the code-stream's end is where the
            // tile's tile-parts are known to end: those lost whole before
            // it show only as packets it never had.
            if (!by_address && num_tparts == 0)
                warn_packets_run_out();
            return false;
        }
        if (m.get_code() != ORR_SOT) {
            // A tile-part address that leads elsewhere: the pointers are
            // not to be followed.
            if (by_address)
                cs->pointers_failed = true;
            orr_error e("Orrery Core Error:\n");
            e << "Invalid marker code found in code-stream!\n"
              << "\tExpected SOT marker and got ";
            print_marker_code(m.get_code(), e);
            e << ".";
        }
        const std::uint8_t* body = m.get_bytes();
        std::int64_t sot_pos = in.get_position() - (m.get_length() + 4);
        // Lengths that cannot hold SOT and SOD would send the next SOT
        // backwards and could cycle for ever.
        if (ord_sot_segment::psot_too_small(ord_sot_segment::psot_of(body)))
            return end_of_tile_parts("Corrupt SOT marker segment found in codestream: the tile-part length (Psot) "
                                     "is too small to hold the tile-part's own SOT and SOD markers.");
        ord_sot_segment sot;
        const int num_tiles = cs->num_tiles.x * cs->num_tiles.y;
        sot.parse(body, num_tiles, cs->resilient);
        if (cs->active_tile_pos == 0)
            cs->active_tile_pos = sot.psot == 0 ? -1 : sot_pos + static_cast<std::int64_t>(sot.psot);
        orr_coords idx(sot.tnum / cs->num_tiles.x, sot.tnum % cs->num_tiles.x);
        ord_tile_ref* ref = cs->tile_ref_at(idx);
        ord_tile_state* g = ref ? ref->tile : ord_tile_never();
        if (by_address && sot.tnum != tnum) {
            cs->pointers_failed = true;
            ord_core_error("Illegal TLM marker segment data encountered in main header: a tile-part address "
                           "given for tile ", tnum, " leads to a tile-part of tile ", sot.tnum, ".");
        }
        const bool first_walk = !by_address && sot_pos > cs->last_walked_sot;
        int lacking_tnum = -1;
        const ord_met_tpart kind = classify_met_tpart(sot, sot_pos, first_walk, by_address, g, lacking_tnum);
        if (kind == ord_met_tpart::stray && !by_address && !cs->stray_tpart_reported) {
            // A stray tile-part (its tile index damaged, or a copy gone
            // astray): it belongs to no tile, and is passed over by its
            // length as a tile-part of a tile that is not read.
            cs->stray_tpart_reported = true;
            cs->warn_damage("The tile-part at byte " + std::to_string(sot_pos) + " names tile "
                + std::to_string(sot.tnum) + ", but the image has " + std::to_string(num_tiles)
                + " tiles; it is passed over.");
        }
        if (kind == ord_met_tpart::astray) {
            // A tile-part astray among another tile's is passed over as one
            // of a tile that is not read.
            cs->warn_tpart_astray(sot, sot_pos, first_walk ? cs->last_walked_tnum : lacking_tnum);
            if (by_address) {
                taken->tpart = ord_tpart_address::UNREADABLE;
                m.clear();
                continue;
            }
            ref = nullptr;
            g = ord_tile_never();
        }
        // The tile-part's place in the code-stream: known with its address,
        // or counted as the walk meets it (a tile-part handled again after
        // its tile was created keeps its place).
        std::int64_t tpart_index = address_index;
        if (!by_address) {
            if (first_walk) {
                cs->last_walked_sot = sot_pos;
                cs->last_walked_tnum = sot.tnum;
                cs->last_walked_tpart = sot.tpart;
                cs->last_walked_psot = sot.psot;
                cs->tparts_walked++;
                cs->note_walked_tpart(ref, sot.tnum, sot.tpart, sot.num_tparts, sot_pos);
            }
            tpart_index = sot_pos == cs->last_walked_sot ? cs->tparts_walked - 1 : -1;
        }
        if (pointers && !by_address && !pointers->translated && sot_pos >= cs->tpart_walk_next) {
            // A tile-part met for the first time: its address is kept, so
            // that its tile reaches it later by seeking, and the walk need
            // not pass this way again. One a TLM list that went wrong before
            // it gave already is listed: the walk passes over it.
            const bool listed = !cs->tlm_kept_beyond.empty() && cs->tlm_kept_at(sot_pos);
            if (listed) {
                cs->tpart_walk_next = sot.psot == 0 ? sot_pos + 12 : sot_pos + static_cast<std::int64_t>(sot.psot);
                m.clear();
                continue;
            }
            if (ref) {
                pointers->add_address(ref, sot_pos, tpart_index);
                if (g != this && ord_is_real_tile(g) && g->next_tpart_address == nullptr)
                    g->next_tpart_address = ref->tpart_tail;
            }
            // A tile-part without a length runs to the end of the stream,
            // unless a damaged stream has more: the walk looks on from its
            // header for another SOT.
            cs->tpart_walk_next = sot.psot == 0 ? sot_pos + 12 : sot_pos + static_cast<std::int64_t>(sot.psot);
            if (g != this && ord_is_real_tile(g) && !g->exhausted && !g->awaiting_reinit
                && !(ref->state.load() & ORD_TILE_DISCARDED)) {
                // Another tile's tile-part: that tile reads it when it needs
                // it; this walk passes over it by its length.
                m.clear();
                continue;
            }
            if (g == nullptr) {
                m.clear();
                continue;
            }
        }
        if (g == ord_tile_never() || (g && g->exhausted) || (ref->state.load() & ORD_TILE_DISCARDED)) {
            m.clear();
            continue;
        }
        if (g && g->awaiting_reinit) {
            g->finish_recycling();
            continue;
        }
        if (g != this && sot.psot == 0) {
            // Everything up to the end belongs to another tile.
            finished_reading();
            return false;
        }
        if (!g) {
            cs->create_tile(ref, idx);
            if (cs->active_tile == this)
                return true;
            continue;
        }
        if (kind != ord_met_tpart::next && kind != ord_met_tpart::wrap) {
            if (!cs->resilient) {
                orr_error e("Orrery Core Error:\n");
                e << "Missing or out-of-sequence tile-parts for tile number " << sot.tnum << " in code-stream!";
            }
            if (kind == ord_met_tpart::copy) {
                // A copy of a tile-part the tile has read already.
                cs->warn_tpart_copy(sot.tnum, sot.tpart, sot_pos);
                m.clear();
                continue;
            }
            if (kind == ord_met_tpart::wrap_too_soon) {
                if (misplaced_tpart >= 0 && g == this) {
                    // Looking for the tile-part due past one of a later
                    // index: it does not come before the wrap.
                    num_tparts = next_tpart;
                    return end_of_tile_parts(nullptr);
                }
                // The indices wrap without the tile's last ones before the
                // wrap: the tile keeps the tile-parts that came in order.
                const int due = g->due_tpart_index();
                cs->name_tile(sot.tnum);
                cs->warn_damage("Tile " + std::to_string(sot.tnum) + " lacks its tile-part"
                    + (due < 255 ? "s " + std::to_string(due) + " to 255" : " 255")
                    + ": its tile-part indices wrap from 255 to 0 at byte " + std::to_string(sot_pos) + " without "
                    + (due < 255 ? "them" : "it") + "; the tile shows what its tile-parts before "
                    + std::to_string(due) + " hold.");
                m.clear();
                g->num_tparts = g->next_tpart;
                if (g == this) {
                    finished_reading();
                    return false;
                }
                g->finished_reading();
                continue;
            }
            // The listed place of the tile-part met: the address taken, or
            // the one the walk has just added.
            ord_tpart_address* const met = by_address ? taken
                : ref->tpart_tail != nullptr && ref->tpart_tail->address == sot_pos ? ref->tpart_tail
                                                                                     : nullptr;
            if (pointers && g == this && met != nullptr) {
                // Tile-parts stored out of order: the one due is looked for
                // among the listed ones, then further on in the stream, and
                // the tile-parts are read in the order of their indices. The
                // one met stays listed for its turn.
                if (misplaced_tpart < 0) {
                    misplaced_tpart = sot.tpart;
                    misplaced_at = sot_pos;
                }
                m.clear();
                met->tpart = sot.tpart;
                if (by_address) {
                    if (take_listed_tpart(met))
                        continue;
                    next_tpart_address = met;
                    resume_walk = true;
                    if (const std::int64_t wrong = cs->tlm_wrong_at; wrong >= 0) {
                        cs->tlm_wrong_at = -1;
                        cs->walk_past_wrong_tlm(wrong);
                    }
                } else if (next_tpart_address == nullptr) {
                    next_tpart_address = met;
                }
                if (pointers->translated || cs->tpart_walk_ended) {
                    // Every tile-part is listed: the one due is not there.
                    num_tparts = next_tpart;
                    return end_of_tile_parts(nullptr);
                }
                walk_for_tpart = true;
                continue;
            }
            // A damaged stream: the tile keeps the tile-parts that came in
            // order and the picture shows what they hold.
            cs->warn_damage("Tile " + std::to_string(sot.tnum) + " has tile-part " + std::to_string(sot.tpart)
                + " where tile-part " + std::to_string(g->due_tpart_index()) + " should come; it is passed over.");
            m.clear();
            continue;
        }
        if (misplaced_tpart >= 0 && g == this) {
            // The tile-part due, found past one of a later index.
            if (!by_address && next_tpart_address != nullptr && ref->tpart_tail != nullptr
                && ref->tpart_tail->address == sot_pos) {
                // Met by the walk: it takes the first unread place in the
                // tile's list, so that the places before the next address
                // are those read.
                ord_tpart_address* here = ref->tpart_tail;
                std::swap(here->address, next_tpart_address->address);
                std::swap(here->index, next_tpart_address->index);
                std::swap(here->tpart, next_tpart_address->tpart);
                next_tpart_address = next_tpart_address->next;
            }
            warn_tparts_out_of_order(sot_pos);
        }
        ord_tpart_anomalies& seen = cs->tpart_anomalies;
        if (kind == ord_met_tpart::wrap && !seen.wrap_reported) {
            // Every byte is there: the tile is read as its writer meant. (A
            // warning about tile-parts given before says what matters.)
            seen.wrap_reported = true;
            if (!seen.tile_named)
                cs->warn_damage("Tile " + std::to_string(sot.tnum)
                    + " holds more than 255 tile-parts: their 8-bit indices (and count) wrap from 255 to 0 at byte "
                    + std::to_string(sot_pos) + "; its tile-parts are read in stream order.");
        }
        if (!g->read_tpart_segments(this, sot, sot_pos, tpart_index))
            return false;
        if (g == this)
            return true;
    }
}

bool ord_tile_state::read_tpart_segments(
    ord_tile_state* reader, const ord_sot_segment& sot, std::int64_t sot_pos, std::int64_t tpart_index)
{
    ord_codestream_state* cs = codestream;
    ord_marker_reader& m = *cs->marker;
    ord_compressed_input& in = *cs->in;
    if (sot.num_tparts != 0) {
        if (num_tparts == 0)
            num_tparts = sot.num_tparts;
        else if ((num_tparts & 0xFF) != sot.num_tparts && !cs->resilient)
            ord_core_error("The number of tile-parts for tile number ", sot.tnum,
                " is identified by different non-zero values in different SOT markers for the tile!");
        else if ((num_tparts & 0xFF) != sot.num_tparts) {
            cs->warn_damage("The SOT segments of tile " + std::to_string(sot.tnum) + " declare "
                + std::to_string(num_tparts) + " and " + std::to_string(sot.num_tparts)
                + " tile-parts; the first count is kept.");
        }
    }
    if (in_unloadable_list)
        remove_from_unloadable_list();
    if (!plt)
        plt = std::make_unique<ord_precinct_pointer_server>(
            in.is_seekable() && !cs->cached_source && !cs->ignore_pointers, &cs->pointers_failed);
    orr_params* cod = cs->siz->access_cluster("COD")->access_instance(sot.tnum, -1, 0, true);
    orr_params* poc_cluster = cs->siz->access_cluster("POC");
    orr_params* poc = poc_cluster ? poc_cluster->access_instance(sot.tnum, -1, 0, true) : nullptr;
    for (int segments = 1;; segments++) {
        if (segments % ord_codestream_state::kSegmentsPerQuestion == 0)
            cs->check_header_interrupt();
        if (!m.read()) {
            if (in.is_exhausted()) {
                if (in.at_data_end())
                    cs->report_missing_data(false, in.get_data_end(), sot.tnum);
                return this == reader ? reader->end_of_tile_parts(nullptr) : false;
            }
            const char* const no_marker = "Found non-marker code while looking for SOD marker to terminate a "
                                          "tile-part header.  Chances are that a marker segment length field "
                                          "is incorrect!";
            if (!cs->resilient)
                ord_core_error(no_marker);
            // A segment whose length falls short of its content (its
            // last bytes padding): what lies before the next marker is
            // passed over.
            const std::int64_t from = in.get_position();
            if (!m.read(true, true)) {
                if (in.at_data_end())
                    cs->report_missing_data(false, in.get_data_end(), sot.tnum);
                return this == reader ? reader->end_of_tile_parts(nullptr) : false;
            }
            if (m.get_code() == ORR_SOT)
                ord_core_error(no_marker);
            const std::int64_t marker_at
                = in.get_position() - (m.get_code() == ORR_SOD ? 2 : m.get_length() + 4);
            cs->warn_damage("The header of the tile-part of tile " + std::to_string(sot.tnum) + " at byte "
                + std::to_string(sot_pos) + " holds " + std::to_string(marker_at - from)
                + " bytes outside its marker segments (at byte " + std::to_string(from)
                + "; a segment length is short); they are passed over.");
        }
        std::uint16_t code = m.get_code();
        if (code == ORR_SOD)
            break;
        if (code == ORR_PPT) {
            if (cs->profile == 0)
                cs->profile_violation("Profile violation detected (code-stream is technically illegal).  PPT "
                                      "marker segments may not appear within a Profile-0 code-stream.  You "
                                      "should set \"Sprofile\" to 1 or 2.");
            if (!ppt_markers)
                ppt_markers = std::make_unique<ord_pp_markers>();
            ppt_markers->add_marker(code, m.get_bytes(), m.get_length());
        } else if (code == ORR_PLT) {
            plt->add_plt_marker(m.get_bytes(), m.get_length(), cod, poc);
        } else {
            if (sot.tpart > 0 && !cs->late_tile_segment_reported)
                warn_late_tile_segment(code, sot, sot_pos);
            // A segment per component (or a tile default beside the main
            // header's per-component ones) may make an object each: the
            // tile books them as they come.
            const std::int64_t before = tile_param_bytes(cs);
            cs->siz->dispatch_marker_segment(code, m.get_length(), m.get_bytes(), sot.tnum, sot.tpart);
            book_bytes(tile_param_bytes(cs) - before);
        }
    }
    const std::int64_t before = tile_param_bytes(cs);
    cs->siz->finalize_all(sot.tnum, true, [this] { poll_structure_interrupt(); });
    book_bytes(tile_param_bytes(cs) - before);
    std::int64_t body_start = in.get_position();
    if (sot.ends_inside_header(sot_pos, body_start))
        return reader->end_of_tile_parts("Corrupt SOT marker segment found in codestream: the tile-part length (Psot) "
                                 "ends the tile-part inside its own header.");
    bool packed = false;
    if (ppt_markers) {
        if (cs->ppm_markers)
            ord_core_error("Use of both PPM and PPT marker segments is illegal!");
        if (!pph)
            pph = std::make_unique<ord_pph_input>(&cs->buf_servers[0]);
        ppt_markers->transfer_tpart(pph.get());
        ppt_markers.reset();
        packed = true;
    } else if (cs->ppm_markers) {
        if (tpart_index < 0)
            ord_core_error("Unable to find the packed packet headers (PPM) of a tile-part of tile ", sot.tnum,
                ": its place in the code-stream is unknown.");
        if (!pph)
            pph = std::make_unique<ord_pph_input>(&cs->buf_servers[0]);
        cs->ppm_markers->transfer_tpart(pph.get(), tpart_index, cs->resilient);
        packed = true;
    }
    cod = cs->siz->access_cluster("COD")->access_instance(sot.tnum, -1, 0, true);
    poc = poc_cluster ? poc_cluster->access_instance(sot.tnum, -1, 0, true) : nullptr;
    std::int64_t body_length = sot.psot == 0 ? 0 : sot_pos + static_cast<std::int64_t>(sot.psot) - body_start;
    plt->start_tpart(body_start, body_length, cod, poc, packed || pph != nullptr, sot.psot == 0);
    uses_plt = plt->has_lengths();
    last_tpart_at = sot_pos;
    next_tpart++;
    cs->active_tile = this;
    cs->num_tparts_read++;
    return true;
}

bool ord_tile_state::find_next_tpart(std::int64_t expected)
{
    ord_codestream_state* cs = codestream;
    ord_compressed_input& in = *cs->in;
    ord_marker_reader& m = *cs->marker;
    if (cs->last_walked_sot < 0 || !in.is_seekable())
        return false;
    const std::int64_t last = cs->last_walked_sot;
    if (expected < 0 && cs->last_walked_psot != 0)
        expected = last + static_cast<std::int64_t>(cs->last_walked_psot);
    // An EOC marker where the next tile-part should start, data after it.
    bool eoc = false;
    if (expected > last) {
        in.seek(expected);
        std::uint8_t code[2];
        eoc = in.read(code, 2) == 2 && code[0] == 0xFF && code[1] == 0xD9;
    }
    // Marker codes cannot occur inside packet data, so the first SOT found
    // scanning on from the last tile-part's SOT segment starts the next.
    in.seek(last + 12);
    m.clear();
    while (m.read(true, true) && m.get_code() != ORR_SOT) {
    }
    if (m.get_code() != ORR_SOT)
        return false;
    const std::int64_t found = in.get_position() - (m.get_length() + 4);
    std::string text;
    if (expected >= 0 && expected == cs->tlm_end) {
        // Where a TLM list that falls short ends: the tile-part found is
        // warned of as the first one the list leaves out.
    } else if (eoc)
        text = "An EOC marker at byte " + std::to_string(expected) + " does not end the code-stream; the tile-parts "
            "after it, from byte " + std::to_string(found) + ", are read.";
    else if (cs->last_walked_psot == 0)
        text = "The tile-part of tile " + std::to_string(cs->last_walked_tnum) + " at byte " + std::to_string(last)
            + " has no length (Psot 0: up to the end of the code-stream), yet another tile-part follows at byte "
            + std::to_string(found) + "; it is read on.";
    else
        text = "No tile-part starts at byte " + std::to_string(expected) + ", where the tile-part of tile "
            + std::to_string(cs->last_walked_tnum) + " at byte " + std::to_string(last) + " ends by its length (Psot "
            + std::to_string(cs->last_walked_psot) + "); the next tile-part found starts at byte "
            + std::to_string(found) + " and is read on.";
    if (!text.empty())
        cs->warn_damage(text);
    cs->active_tile_pos = 0;
    if (cs->tpart_pointers)
        cs->tpart_walk_next = found;
    return true;
}

void ord_tile_state::warn_late_tile_segment(std::uint16_t code, const ord_sot_segment& sot, std::int64_t sot_pos)
{
    // The coding and quantisation settings of a tile are those of its first
    // tile-part: the parameters ignore these segments in later ones, which
    // shows the picture as its first tile-part describes it.
    const char* name = code == ORR_COD ? "COD"
        : code == ORR_COC              ? "COC"
        : code == ORR_QCD              ? "QCD"
        : code == ORR_QCC              ? "QCC"
        : code == ORR_RGN              ? "RGN"
                                       : nullptr;
    if (name == nullptr)
        return;
    ord_codestream_state* cs = codestream;
    cs->late_tile_segment_reported = true;
    cs->warn_damage("The header of tile-part " + std::to_string(sot.tpart) + " of tile " + std::to_string(sot.tnum)
        + " at byte " + std::to_string(sot_pos) + " holds a " + name
        + " marker segment, which only a tile's first tile-part may hold; it is ignored.");
}

bool ord_tile_state::ends_before_trailing_bytes()
{
    // An EOC marker with bytes after it where the next tile-part should
    // start ends the code-stream when every tile has met its tile-parts;
    // otherwise the walk looks past it for the tile-parts still missing.
    ord_codestream_state* cs = codestream;
    if (!cs->marker->found_eoc_before_data() || !cs->all_tparts_met())
        return false;
    if (!cs->trailing_bytes_reported) {
        cs->trailing_bytes_reported = true;
        cs->warn_damage("The code-stream ends at its EOC marker at byte " + std::to_string(cs->in->get_position())
            + "; the bytes after the code-stream's end are ignored.");
    }
    return true;
}

void ord_tile_state::report_walk_end()
{
    ord_codestream_state* cs = codestream;
    const bool eoc = cs->marker->found_final_eoc() || cs->marker->found_eoc_before_data();
    cs->report_missing_data(eoc, eoc ? -1 : cs->in->get_data_end(), -1);
}

bool ord_tile_state::read_cached_tile_header()
{
    // A cache holds the whole header of a tile (its tile-parts' headers
    // merged) apart from its packets, which it serves by precinct: the tile
    // has one tile-part, read as soon as it is opened.
    ord_codestream_state* cs = codestream;
    ord_marker_reader& m = *cs->marker;
    if (in_unloadable_list)
        remove_from_unloadable_list();
    // Closed tiles kept beyond the code-stream's limits go before another
    // tile's header is loaded.
    cs->unload_tiles();
    m.clear();
    if (cs->in->select_tile_header(tnum, cs->num_tiles.x * cs->num_tiles.y)) {
        for (;;) {
            if (!m.read()) {
                if (cs->in->is_exhausted())
                    break;
                ord_core_error("Found non-marker code while parsing tile header marker segments.  Chances are that "
                               "a marker segment length field is incorrect!");
            }
            if (m.get_code() == ORR_PPT)
                ord_core_error("You cannot use PPM or PPT marker segments (packed packet headers) with cached "
                               "compressed data sources.");
            const std::int64_t before = tile_param_bytes(cs);
            cs->siz->dispatch_marker_segment(m.get_code(), m.get_length(), m.get_bytes(), tnum, 0);
            book_bytes(tile_param_bytes(cs) - before);
        }
        const std::int64_t before = tile_param_bytes(cs);
        cs->siz->finalize_all(tnum, true, [this] { poll_structure_interrupt(); });
        book_bytes(tile_param_bytes(cs) - before);
    } else {
        empty = true;
    }
    m.clear();
    num_tparts = next_tpart = 1;
    cs->num_tparts_read++;
    exhausted = true;
    adjust_unloadability();
    return true;
}

void ord_tile_state::initialize()
{
    ord_codestream_state* cs = codestream;
    bool found_tpart = true;
    if (!initialized) {
        num_components = cs->num_components;
        num_tparts = next_tpart = 0;
        last_tpart_at = -1;
        next_tpart_address = tile_ref ? tile_ref->tpart_head : nullptr;
        if (cs->in)
            found_tpart = read_tile_part_header();
    }
    build_structure();
    drop_sequencer();
    sop_numbers.clear();
    layers_to_read = num_layers;
    packets_to_complete = static_cast<std::int64_t>(num_layers) * total_precincts;
    initialized = true;
    completed_packets = 0;
    sequenced_packets = 0;
    account_structure_bytes();
    if (!cs->persistent)
        apply_restrictions();
    if (!found_tpart)
        finished_reading();
    fully_typical = structure_typical = cs->siz->check_typical_tile(tnum);
    if (!fully_typical)
        structure_typical = cs->siz->check_typical_tile(tnum, "QCD:RGN");
}

void ord_tile_state::build_structure()
{
    ord_codestream_state* cs = codestream;
    orr_params* cod = cs->siz->access_cluster("COD")->access_instance(tnum, -1, 0, true);
    if (!cod)
        ord_core_error(ORR_FAULT_NO_CODING_ATTRIBUTES);
    int origin_y = 0, origin_x = 0;
    bool b;
    use_sop = cod->get_bool("Cuse_sop", 0, 0, b) && b;
    use_eph = cod->get_bool("Cuse_eph", 0, 0, b) && b;
    use_ycc = cod->get_bool("Cycc", 0, 0, b) && b;
    if (cod->get_bool("Calign_blk_last", 0, 0, b))
        origin_y = b ? 1 : 0;
    if (cod->get_bool("Calign_blk_last", 0, 1, b))
        origin_x = b ? 1 : 0;
    coding_origin = orr_coords(origin_y, origin_x);
    num_layers = 1;
    cod->get_int("Clayers", 0, 0, num_layers);
    if (num_layers < 1 || num_layers > MAX_LAYERS) {
        orr_error e("Orrery Core Error:\n");
        e << ORR_FAULT_LAYERS_LEAD << num_layers << ORR_FAULT_LAYERS_MID << tnum << ORR_FAULT_LAYERS_TAIL;
    }
    cs->max_tile_layers = std::max(cs->max_tile_layers, num_layers);
    max_layers = num_layers;
    total_precincts = 0;
    comps.clear();
    passed_components.clear();
    restrictions_applied = false;
    reserve_structure_bytes();
    comps.resize(static_cast<size_t>(num_components));
    for (int c = 0; c < num_components; c++) {
        build_component(c);
        poll_structure_interrupt(1 + comps[static_cast<size_t>(c)].dwt_levels);
    }
    if (use_ycc) {
        bool ok = num_components >= 3;
        for (int c = 1; ok && c < 3; c++)
            ok = comps[static_cast<size_t>(c)].reversible == comps[0].reversible
                && comps[static_cast<size_t>(c)].sub_sampling == comps[0].sub_sampling;
        if (!ok)
            ord_core_error("Illegal colour transform specified when image has insufficient or incompatible colour "
                           "components.");
    }
    if (cs->writing)
        count_nonempty_subbands();
    ord_transform_stage::destroy_list(mct_stages.head, mct_stages.tail);
    if (cs->has_mct)
        ord_transform_stage::create_stages(mct_stages.head, mct_stages.tail, cs->siz, tnum, cs->num_components,
            cs->components.data(), cs->num_output_components, cs->output_components.data());
    if (use_ycc)
        ord_transform_stage::require_inputs_together(mct_stages.head, 3);
}

void ord_tile_state::build_component(int c)
{
    ord_codestream_state* cs = codestream;
    ord_tile_component_state& tc = comps[static_cast<size_t>(c)];
    tc.codestream = cs;
    tc.tile = this;
    tc.comp_info = &cs->components[static_cast<size_t>(c)];
    tc.cnum = c;
    tc.sub_sampling = tc.comp_info->sub_sampling;
    tc.dims = reduce_dims(dims, tc.sub_sampling.y, tc.sub_sampling.x);

    orr_params* cod = cs->siz->access_cluster("COD")->access_instance(tnum, c, 0, true);
    int levels = 0, kernels_id = 0, atk = 0, blk_y = 0, blk_x = 0, modes = 0;
    bool reversible = false, use_precincts = false;
    if (!cod || !cod->get_int("Clevels", 0, 0, levels) || !cod->get_bool("Creversible", 0, 0, reversible)
        || !cod->get_int("Ckernels", 0, 0, kernels_id) || !cod->get_bool("Cuse_precincts", 0, 0, use_precincts)
        || !cod->get_int("Cblk", 0, 0, blk_y) || !cod->get_int("Cblk", 0, 1, blk_x)
        || !cod->get_int("Cmodes", 0, 0, modes) || !cod->get_int("Catk", 0, 0, atk))
        ord_core_error(ORR_FAULT_NO_CODING_ATTRIBUTES);
    if (levels > 32 || levels < 0)
        ord_core_error(
            "Invalid number of DWT levels for tile-component!  The JPEG2000 standard permits no more than 32 "
            "DWT levels, which is already enormous!  Codestream is likely corrupt.");
    cs->min_dwt_levels = std::min(cs->min_dwt_levels, levels);
    tc.dwt_levels = levels;
    tc.reversible = reversible;
    tc.kernel_id = kernels_id;
    tc.block_size = orr_coords(blk_y, blk_x);
    tc.modes = modes;

    // The kernel, shared with every tile-component naming the same steps.
    ord_kernel_description desc;
    ord_get_kernel_steps(kernels_id, atk, cs->siz, tnum, desc);
    std::shared_ptr<ord_tile_kernel> shared = ord_find_tile_kernel(cs, desc);
    tc.symmetric = shared->desc.symmetric;
    tc.symmetric_extension = shared->desc.symmetric_extension;
    tc.num_steps = shared->desc.num_steps;
    tc.low_support_min = shared->low_support_min;
    tc.low_support_max = shared->low_support_max;
    tc.high_support_min = shared->high_support_min;
    tc.high_support_max = shared->high_support_max;
    tc.low_gain = shared->low_gain;
    tc.high_gain = shared->high_gain;
    tc.kernel = shared;

    if (!reversible) {
        orr_params* qcd = cs->siz->access_cluster("QCD")->access_instance(tnum, c, 0, true);
        bool derived = false;
        float step0 = 0.0f;
        if (!qcd || !qcd->get_bool("Qderived", 0, 0, derived)
            || (derived && !qcd->get_float("Qabs_steps", 0, 0, step0)))
            ord_core_error(ORR_FAULT_NO_IRREVERSIBLE_QUANTISATION);
    }
    tc.apparent_dwt_levels = levels;
    tc.extra_precision_bits = !reversible ? 7 : (use_ycc ? 5 : 4);

    if (cs->profile == 0) {
        if (!((blk_y == 32 && blk_x == 32) || (blk_y == 64 && blk_x == 64)))
            cs->profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-0 "
                                  "code-streams must have nominally square code-block dimensions, measuring 32x32 or "
                                  "64x64.  You should set \"Sprofile\" to 1 or 2.");
        else if (modes & (1 | 2 | 8))
            cs->profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-0 "
                                  "code-streams may not use the BYPASS, RESET or CAUSAL block coder mode switches.  "
                                  "You should set \"Sprofile\" to 1 or 2.");
    } else if (cs->profile == 1 && (blk_y > 64 || blk_x > 64)) {
        cs->profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-1 "
                              "code-streams may not have code-block dimensions larger than 64.  You should set "
                              "\"Sprofile\" to 2.");
    }
    if (cs->profile != 3 && (coding_origin.y != 0 || coding_origin.x != 0))
        cs->profile_violation("Profile violation detected (code-stream is technically illegal).  Part-1 code-streams "
                              "must have their coding origin (anchor point) set to 0.  A non-zero coding origin is "
                              "legal only in JPEG2000 Part 2; set `Sprofile=PART2' to avoid this warning message.",
            3);

    survey_precincts(tc, cod, use_precincts);
    if (cs->writing || !cs->in)
        build_resolutions(tc);
}

void ord_tile_state::survey_precincts(ord_tile_component_state& tc, orr_params* cod, bool use_precincts)
{
    // What the packet walk needs of a tile-component before (or without) its
    // resolutions: its precinct count and its precinct grid's step. Values a
    // resolution would refuse are refused when it is made.
    const ord_component_info* ci = tc.comp_info;
    const int levels = tc.dwt_levels;
    std::int64_t count = 0;
    std::int64_t step_y = INT_MAX, step_x = INT_MAX;
    orr_dims node = tc.dims;
    for (int r = levels; r >= 0; r--) {
        if (r < levels)
            node = halve_dims(node, ci->hor_depth[levels - r] != ci->hor_depth[levels - r - 1],
                ci->vert_depth[levels - r] != ci->vert_depth[levels - r - 1]);
        const orr_coords size = precinct_size(cod, use_precincts, levels, r);
        if (!is_power_of_2(size.y) || !is_power_of_2(size.x))
            continue;
        const orr_dims indices = cover_dims(node, orr_dims(coding_origin, size));
        count += static_cast<std::int64_t>(indices.size.y) * indices.size.x;
        step_y = std::min(step_y, static_cast<std::int64_t>(tc.sub_sampling.y) * (static_cast<std::int64_t>(size.y) << ci->vert_depth[levels - r]));
        step_x = std::min(step_x, static_cast<std::int64_t>(tc.sub_sampling.x) * (static_cast<std::int64_t>(size.x) << ci->hor_depth[levels - r]));
    }
    tc.num_precincts = count;
    tc.grid_step_y = std::clamp<std::int64_t>(step_y, 1, INT_MAX);
    tc.grid_step_x = std::clamp<std::int64_t>(step_x, 1, INT_MAX);
    total_precincts += count;
}

void ord_tile_state::build_resolutions(ord_tile_component_state& tc)
{
    ord_codestream_state* cs = codestream;
    const int c = tc.cnum;
    const int levels = tc.dwt_levels;
    orr_params* cod = cs->siz->access_cluster("COD")->access_instance(tnum, c, 0, true);
    bool use_precincts = false;
    if (!cod || !cod->get_bool("Cuse_precincts", 0, 0, use_precincts))
        ord_core_error(ORR_FAULT_NO_CODING_ATTRIBUTES);
    orr_kernels& kernels = tc.kernel->kernels;

    // Resolutions, from the highest down, then completed from level 0 up.
    tc.resolutions.clear();
    tc.resolutions.resize(static_cast<size_t>(levels + 1));
    tc.built = true;
    const ord_component_info* ci = tc.comp_info;
    for (int r = levels; r >= 0; r--) {
        ord_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
        res.codestream = cs;
        res.tile_comp = &tc;
        res.res_level = r;
        res.dwt_level = levels - std::max(r - 1, 0);
        res.hor_depth = ci->hor_depth[levels - r];
        res.vert_depth = ci->vert_depth[levels - r];
        res.propagate_roi = false; // no ROI levels when reading
        res.node = ord_dwt_node_state();
        res.node.resolution = &res;
        if (r == levels) {
            res.node.dims = tc.dims;
        } else {
            ord_resolution_state& above = tc.resolutions[static_cast<size_t>(r + 1)];
            res.node.parent = &above.node;
            above.node.children[0] = &res.node;
            res.node.branch_x
                = (ci->hor_depth[levels - r] != ci->hor_depth[levels - r - 1]) ? ORD_BRANCH_LOW : ORD_BRANCH_NONE;
            res.node.branch_y
                = (ci->vert_depth[levels - r] != ci->vert_depth[levels - r - 1]) ? ORD_BRANCH_LOW : ORD_BRANCH_NONE;
            res.node.dims = halve_dims(
                above.node.dims, res.node.branch_x != ORD_BRANCH_NONE, res.node.branch_y != ORD_BRANCH_NONE);
        }
        int word = 3;
        if (r > 0 && !cod->get_int("Cdecomp", res.dwt_level - 1, 0, word))
            word = 3;
        res.build_decomposition(kernels, word);

        // Precinct partition.
        const orr_coords psize = precinct_size(cod, use_precincts, levels, r);
        const int ph = psize.y, pw = psize.x;
        if (!is_power_of_2(ph) || !is_power_of_2(pw))
            ord_core_error("Coding partitions (namely, code-block and precinct partitions) must have exact power-of-2 "
                           "dimensions!");
        res.precinct_partition = orr_dims(coding_origin, orr_coords(ph, pw));
        res.precinct_indices = cover_dims(res.node.dims, res.precinct_partition);
        res.region_indices = res.precinct_indices;
        res.num_precincts = static_cast<std::int64_t>(res.precinct_indices.size.y) * res.precinct_indices.size.x;
        if (res.num_precincts > (std::int64_t(1) << 30))
            ord_core_error(ORR_FAULT_TOO_MANY_PRECINCTS);
        res.precinct_slots.reset(&res);

        if (r == 0 && c < 4 && (cs->profile == 0 || cs->profile == 1)
            && (static_cast<std::int64_t>(res.node.dims.size.x) * tc.sub_sampling.x > 128
                || static_cast<std::int64_t>(res.node.dims.size.y) * tc.sub_sampling.y > 128))
            cs->profile_violation(
                "Profile violation detected (code-stream is technically illegal).  Profile-0 and "
                "Profile-1 code-streams must have sufficient DWT levels to permit extraction of a low "
                "resolution image which is no larger than 128x128.   Try setting a larger value for "
                "\"Clevels\" or else set \"Sprofile\" to 2.");
        else if (cs->profile == 0 && res.node.dims.size.x <= 128 && res.node.dims.size.y <= 128
            && res.num_precincts > 1)
            cs->profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-0 "
                                  "code-streams may have multiple precincts only in those tile-component resolutions "
                                  "whose dimensions are greater than 128x128.");
    }
    bool flippable = true;
    for (int r = 0; r <= levels; r++) {
        ord_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
        flippable = flippable && res.can_flip;
        res.can_flip = flippable;
        if (!flippable)
            cs->flip_incompatible = true;
        if (r > 0) {
            const ord_dwt_node_state& below = tc.resolutions[static_cast<size_t>(r - 1)].node;
            res.node.num_descendant_nodes
                = static_cast<std::uint16_t>(res.node.num_descendant_nodes + 1 + below.num_descendant_nodes);
            res.node.num_descendant_leaves
                = static_cast<std::uint16_t>(res.node.num_descendant_leaves + below.num_descendant_leaves);
        }
    }
    read_quantisation(tc);
    if (!cs->in)
        set_distortion_weights(tc, kernels);
}

void ord_tile_state::read_quantisation(ord_tile_component_state& tc)
{
    ord_codestream_state* cs = codestream;
    int c = tc.cnum;
    orr_params* cod = cs->siz->access_cluster("COD")->access_instance(tnum, c, 0, true);
    orr_params* qcd = cs->siz->access_cluster("QCD")->access_instance(tnum, c, 0, true);
    orr_params* rgn = cs->siz->access_cluster("RGN")->access_instance(tnum, c, 0, true);
    const ord_component_info* ci = tc.comp_info;
    int levels = tc.dwt_levels;
    bool derived = false;
    if (qcd)
        qcd->get_bool("Qderived", 0, 0, derived);
    int guard = 0;
    if (qcd)
        qcd->get_int("Qguard", 0, 0, guard);
    int shift = 0;
    float weight = -1.0f;
    if (rgn) {
        rgn->get_int("Rshift", 0, 0, shift);
        rgn->get_float("Rweight", 0, 0, weight);
    }
    if (shift > MAX_ROI_SHIFT || shift < 0) {
        orr_error e("Orrery Core Error:\n");
        e << ORR_FAULT_ROI_SHIFT_LEAD << shift << ORR_FAULT_ROI_SHIFT_TAIL;
    }
    int j = 0;
    for (int r = 0; r <= levels; r++) {
        ord_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
        for (auto& band : res.subbands) {
            int hsplits = band.descriptor & 3, vsplits = (band.descriptor >> 8) & 3;
            int extra_x = (r > 0) ? hsplits : 0, extra_y = (r > 0) ? vsplits : 0;
            if (tc.reversible) {
                int eps = 0;
                if (!qcd || !qcd->get_int("Qabs_ranges", j, 0, eps, true, false))
                    ord_core_error(ORR_FAULT_FEW_RANGING_EXPONENTS);
                band.epsilon = eps;
                band.step_size = std::ldexp(1.0f, -ci->precision);
            } else if (derived) {
                float step = 0.0f;
                qcd->get_float("Qabs_steps", 0, 0, step);
                int n = (res.vert_depth + res.hor_depth + extra_x + extra_y)
                    - (ci->vert_depth[levels] + ci->hor_depth[levels]);
                if (n & 1) {
                    step *= std::sqrt(2.0f);
                    n += 1;
                }
                step = std::ldexp(step, -n / 2);
                band.step_size = step;
            } else {
                float step = 0.0f;
                if (!qcd || !qcd->get_float("Qabs_steps", j, 0, step, true, false))
                    ord_core_error(ORR_FAULT_FEW_STEP_SIZES);
                if (!(step > 0.0f) || !std::isfinite(step))
                    step = 1.0f;
                band.step_size = step;
            }
            if (!tc.reversible) {
                int e = 0;
                while (e < 255 && std::ldexp(static_cast<double>(band.step_size), e) < 1.0)
                    e++;
                band.epsilon = e;
            }
            band.magnitude_bits = guard + band.epsilon - 1;
            if (band.magnitude_bits < 0)
                ord_core_error(
                    "Quantisation parameters give a subband no magnitude bit-planes (no guard bits and a zero "
                    "ranging exponent).  Code-stream is likely corrupt.");
            band.roi_weight = weight;
            band.magnitude_bits_with_roi = band.magnitude_bits + shift;

            // Code-block partition, clipped to the precinct partition.
            std::int64_t origin[2] = { res.precinct_partition.pos.y, res.precinct_partition.pos.x };
            std::int64_t size[2] = { tc.block_size.y, tc.block_size.x };
            const std::int64_t p_origin[2] = { res.precinct_partition.pos.y, res.precinct_partition.pos.x };
            const std::int64_t p_size[2] = { res.precinct_partition.size.y, res.precinct_partition.size.x };
            const int extra[2] = { extra_y, extra_x };
            const int hi_bits[2] = { (band.descriptor >> 10) & 0x3F, (band.descriptor >> 2) & 0x3F };
            for (int d = 0; d < 2; d++) {
                if (r > 0) {
                    // Precinct sizes are given at the resolution, blocks in the subband.
                    size[d] <<= extra[d];
                }
                std::int64_t o = std::max(origin[d], p_origin[d]);
                std::int64_t s = std::min(p_origin[d] + p_size[d], o + size[d]) - o;
                if (s < 0)
                    s = 0;
                std::int64_t per_precinct = (s > 0) ? p_size[d] / s : 0;
                if (r > 0) {
                    if (hi_bits[d] != 0)
                        o = 0;
                    s >>= extra[d];
                }
                if (s < 1)
                    ord_core_error(ORR_FAULT_PRECINCTS_TOO_SMALL);
                if (o != 0 && o != 1)
                    ord_core_error(
                        "Coding partitions (code-blocks and precinct partitions) must have origin coordinates "
                        "equal to 1 or 0 only!");
                if (!is_power_of_2(s))
                    ord_core_error("Coding partitions (namely, code-block and precinct partitions) must have exact "
                                   "power-of-2 dimensions!");
                if (d == 0) {
                    band.block_partition.pos.y = static_cast<std::int32_t>(o);
                    band.block_partition.size.y = static_cast<std::int32_t>(s);
                    band.blocks_per_precinct.y = static_cast<std::int32_t>(per_precinct);
                    band.log2_blocks_per_precinct.y = ceil_log2(static_cast<int>(per_precinct));
                } else {
                    band.block_partition.pos.x = static_cast<std::int32_t>(o);
                    band.block_partition.size.x = static_cast<std::int32_t>(s);
                    band.blocks_per_precinct.x = static_cast<std::int32_t>(per_precinct);
                    band.log2_blocks_per_precinct.x = ceil_log2(static_cast<int>(per_precinct));
                }
            }
            band.block_indices = cover_dims(band.dims, band.block_partition);
            band.region_block_indices = band.block_indices;
            j++;
        }
    }
    (void)cod;
}

void ord_tile_state::apply_restrictions()
{
    ord_codestream_state* cs = codestream;
    max_layers = std::min(num_layers, cs->max_apparent_layers);
    region = ord_rect::of(dims).intersect(ord_rect::of(cs->region)).dims();
    bool count = cs->in && !cs->persistent;
    if (count) {
        layers_to_read = max_layers;
        packets_to_complete = 0;
    }
    if (mct_stages.tail && cs->component_access_mode == 0) {
        ord_transform_stage::apply_output_restrictions(mct_stages.tail, cs->output_components.data(), 0, nullptr);
        if (use_ycc)
            ord_transform_stage::require_inputs_together(mct_stages.head, 3);
    }
    for (auto& tc : comps) {
        tc.enabled = component_enabled(tc);
        poll_structure_interrupt();
    }
    build_enabled_components();
    for (auto& tc : comps) {
        restrict_component(tc, count);
        poll_structure_interrupt(1 + (tc.built ? tc.dwt_levels : 0));
    }
    restrictions_applied = true;
}

bool ord_tile_state::component_enabled(const ord_tile_component_state& tc) const
{
    const ord_codestream_state* cs = codestream;
    const int c = tc.cnum;
    if (cs->component_access_mode == 1)
        return tc.comp_info->apparent_idx >= 0;
    if (mct_stages.head)
        return c < mct_stages.head->num_inputs && mct_stages.head->input_required_indices[static_cast<size_t>(c)] >= 0;
    if (use_ycc && c < 3) {
        bool enabled = false;
        for (int o = 0; o < 3 && o < cs->num_output_components; o++)
            enabled = enabled || cs->output_components[static_cast<size_t>(o)].apparent_idx >= 0;
        return enabled;
    }
    return c < cs->num_output_components && cs->output_components[static_cast<size_t>(c)].apparent_idx >= 0;
}

void ord_tile_state::restrict_component(ord_tile_component_state& tc, bool count_packets)
{
    ord_codestream_state* cs = codestream;
    tc.is_of_interest = true;
    tc.gain_cache = tc.interest_gain_cache = -1.0f;
    tc.region = reduce_dims(region, tc.sub_sampling.y, tc.sub_sampling.x);
    tc.apparent_dwt_levels = std::max(tc.dwt_levels - cs->discard_levels, 0);
    tc.extra_discard = std::max(cs->discard_levels - tc.dwt_levels, 0);
    if (tc.passed && tc.enabled)
        ord_core_error("A tile-component whose packets were passed over is needed by a later request of the same "
                       "tile reading.");
    restrict_resolutions(tc, count_packets);
}

void ord_tile_state::restrict_resolutions(ord_tile_component_state& tc, bool count_packets)
{
    if (!tc.built)
        return;
    for (auto& res : tc.resolutions) {
        res.region_indices = orr_dims(res.precinct_indices.pos, orr_coords(0, 0));
        res.node.region = orr_dims();
    }
    if (tc.apparent_dwt_levels < 0)
        return;
    int top = tc.apparent_dwt_levels;
    // The region of the highest retained resolution, halving exactly through
    // the discarded levels.
    orr_dims reg = tc.region;
    for (int r = tc.dwt_levels; r > top; r--) {
        const ord_dwt_node_state& below = tc.resolutions[static_cast<size_t>(r - 1)].node;
        map_down(reg.pos.x, reg.size.x, below.branch_x, 0, 0);
        map_down(reg.pos.y, reg.size.y, below.branch_y, 0, 0);
    }
    tc.resolutions[static_cast<size_t>(top)].node.region
        = clip(reg, tc.resolutions[static_cast<size_t>(top)].node.dims);
    auto support = [&](int branch, int& fmin, int& fmax) {
        if (branch == ORD_BRANCH_HIGH) {
            fmin = tc.high_support_min;
            fmax = tc.high_support_max;
        } else {
            fmin = tc.low_support_min;
            fmax = tc.low_support_max;
        }
    };
    // Regions of every child of a node, recursively, and the covered regions
    // on the way back.
    auto descend = [&](auto&& self, ord_dwt_node_state* n) -> void {
        for (int k = 0; k < 4; k++) {
            ord_dwt_node_state* child = n->children[k];
            // The next lower resolution's node is handled on its own.
            if (!child || child->resolution != n->resolution)
                continue;
            orr_dims r = n->region;
            int fmin, fmax;
            support(child->branch_x, fmin, fmax);
            map_down(r.pos.x, r.size.x, child->branch_x, fmin, fmax);
            support(child->branch_y, fmin, fmax);
            map_down(r.pos.y, r.size.y, child->branch_y, fmin, fmax);
            child->region = clip(r, child->dims);
            if (!child->is_leaf) {
                child->covered_empty = true;
                child->covered = orr_dims();
                self(self, child);
            } else {
                child->region_block_indices = cover_dims(child->region, child->block_partition);
                if (child->region.size.y <= 0 || child->region.size.x <= 0)
                    child->region_block_indices.size = orr_coords(0, 0);
            }
            unite(n, child);
        }
    };
    for (int r = top; r >= 0; r--) {
        ord_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
        res.node.covered_empty = true;
        res.node.covered = orr_dims();
        if (r < top) {
            const ord_dwt_node_state& above = tc.resolutions[static_cast<size_t>(r + 1)].node;
            orr_dims reg2 = above.region;
            int fmin, fmax;
            support(res.node.branch_x, fmin, fmax);
            map_down(reg2.pos.x, reg2.size.x, res.node.branch_x, fmin, fmax);
            support(res.node.branch_y, fmin, fmax);
            map_down(reg2.pos.y, reg2.size.y, res.node.branch_y, fmin, fmax);
            res.node.region = clip(reg2, res.node.dims);
        }
        descend(descend, &res.node);
        if (!tc.enabled || res.node.covered_empty) {
            res.region_indices = orr_dims(res.precinct_indices.pos, orr_coords(0, 0));
            continue;
        }
        orr_dims covered = cover_dims(res.node.covered, res.precinct_partition);
        res.region_indices = ord_rect::of(covered).intersect(ord_rect::of(res.precinct_indices)).dims();
        if (count_packets)
            packets_to_complete
                += static_cast<std::int64_t>(res.region_indices.size.y) * res.region_indices.size.x * layers_to_read;
    }
}

void ord_tile_state::book_bytes(std::int64_t bytes)
{
    param_bytes += bytes;
    set_structure_bytes(structure_bytes + bytes);
}

void ord_tile_state::poll_structure_interrupt(int steps)
{
    // A stop heard here leaves the tile half built: the reader opens the
    // code-stream anew for its next read, as after a stop in a header.
    ord_codestream_state* cs = codestream;
    if (cs->interrupt == nullptr)
        return;
    cs->interrupt_countdown -= steps;
    if (cs->interrupt_countdown > 0)
        return;
    cs->interrupt_countdown = STRUCTURE_STEPS_PER_ASK;
    cs->check_header_interrupt();
}

void ord_tile_state::reserve_structure_bytes()
{
    // Every component costs records per resolution whatever its size, so a
    // few header bytes (a component count, a level count, many tiles) may
    // ask for a great deal: what the tile will take is booked against the
    // decode limit before any of it is made, and refused with its cause
    // beyond it.
    // A reader makes a tile-component's resolutions only as they are needed
    // (booked then): here only its record.
    ord_codestream_state* cs = codestream;
    const bool eager = cs->writing || !cs->in;
    std::int64_t bytes = static_cast<std::int64_t>(sizeof(*this)) + param_bytes + sequencer_bytes;
    std::int64_t resolutions = 0;
    orr_params* cod_head = cs->siz->access_cluster("COD");
    if (!eager)
        bytes += static_cast<std::int64_t>(num_components) * static_cast<std::int64_t>(sizeof(ord_tile_component_state));
    for (int c = 0; eager && c < num_components; c++) {
        poll_structure_interrupt();
        orr_params* cod = cod_head->access_instance(tnum, c, 0, true);
        int levels = 0;
        if (cod == nullptr || !cod->get_int("Clevels", 0, 0, levels))
            levels = 0;
        levels = std::clamp(levels, 0, 32); // more is refused as the component is built
        bytes += expected_component_bytes(levels);
        resolutions += levels + 1;
    }
    return_structure_bytes();
    if (!make_room(bytes))
        ord_refuse_tile_memory(cs, tnum, num_components, resolutions, bytes,
            param_bytes > 0 ? ord_byte_size(param_bytes) + " of it parameters of its tile-part headers" : std::string());
    set_structure_bytes(bytes);
}

bool ord_tile_state::make_room(std::int64_t bytes)
{
    ord_codestream_state* cs = codestream;
    const std::int64_t limit = cs->precinct_record_limit;
    if (cs->writing || limit <= 0 || bytes <= limit - cs->held_bytes())
        return true;
    // Closed tiles kept for later reads give their memory first.
    cs->unload_all_tiles(this);
    cs->held_at_refusal = cs->held_bytes();
    return bytes <= limit - cs->held_at_refusal;
}

void ord_tile_state::book_packet_stats(const ord_tile_component_state& tc, std::int64_t bytes)
{
    if (!make_room(bytes))
        ord_refuse_tile_memory(codestream, tnum, 1, tc.dwt_levels + 1, bytes,
            "the packet statistics of " + ord_with_separators(num_layers) + (num_layers == 1 ? " layer" : " layers"));
    set_structure_bytes(structure_bytes + bytes);
}

std::int64_t ord_tile_state::component_bytes(const ord_tile_component_state& tc)
{
    std::int64_t bytes = static_cast<std::int64_t>(sizeof(tc)) + tc.packet_stats_bytes();
    for (const auto& res : tc.resolutions) {
        bytes += static_cast<std::int64_t>(sizeof(res) + res.subbands.size() * sizeof(ord_dwt_node_state)
            + res.intermediate_nodes.size() * sizeof(ord_dwt_node_state));
        bytes += node_heap_bytes(res.node);
        for (const auto& n : res.subbands)
            bytes += node_heap_bytes(n);
        for (const auto& n : res.intermediate_nodes)
            bytes += node_heap_bytes(n);
    }
    return bytes;
}

void ord_tile_state::account_structure_bytes()
{
    std::int64_t bytes = static_cast<std::int64_t>(sizeof(*this)) + param_bytes + sequencer_bytes;
    for (const auto& tc : comps)
        bytes += component_bytes(tc);
    set_structure_bytes(bytes);
}

void ord_tile_state::build_enabled_components()
{
    // Booked together before any is made, so that a request for many
    // components is refused with the cause of the whole.
    std::int64_t bytes = 0, resolutions = 0, count = 0;
    for (const auto& tc : comps)
        if (tc.enabled && !tc.built && !tc.passed) {
            bytes += expected_component_bytes(tc.dwt_levels) - static_cast<std::int64_t>(sizeof(tc));
            resolutions += tc.dwt_levels + 1;
            count++;
        }
    if (count == 0)
        return;
    if (!make_room(bytes))
        ord_refuse_tile_memory(codestream, tnum, count, resolutions, bytes);
    set_structure_bytes(structure_bytes + bytes);
    for (auto& tc : comps)
        if (tc.enabled && !tc.built && !tc.passed) {
            build_resolutions(tc);
            poll_structure_interrupt(1 + tc.dwt_levels);
        }
    account_structure_bytes();
}

ord_tile_component_state* ord_tile_state::walk_component(int c)
{
    ord_tile_component_state& tc = comps[static_cast<size_t>(c)];
    if (tc.passed)
        return nullptr;
    if (tc.built)
        return &tc;
    // A tile-component no request needs, reached by the walk: its packets
    // are read past on its resolutions, made now.
    const std::int64_t bytes = expected_component_bytes(tc.dwt_levels) - static_cast<std::int64_t>(sizeof(tc));
    if (!make_room(bytes)) {
        std::int64_t held = 0;
        for (const auto& other : comps)
            held += other.built ? 1 : 0;
        ord_refuse_tile_memory(codestream, tnum, 1, tc.dwt_levels + 1, bytes,
            "the packet walk holds " + ord_with_separators(held)
                + " components of the tile whose packets it has not all passed");
    }
    const std::int64_t before = component_bytes(tc);
    set_structure_bytes(structure_bytes + bytes);
    build_resolutions(tc);
    if (restrictions_applied)
        restrict_resolutions(tc, false);
    set_structure_bytes(structure_bytes - bytes + component_bytes(tc) - before);
    return &tc;
}

void ord_tile_state::note_packets_passed(ord_tile_component_state& tc, std::int64_t n)
{
    ord_codestream_state* cs = codestream;
    tc.packets_passed += n;
    // Only where nothing will ask for the tile-component again before the
    // tile is read anew: a one-read code-stream, or a tile read for part of
    // its data (unloaded when it closes).
    if (tc.packets_passed < tc.num_precincts * num_layers || tc.enabled || !tc.built || !restrictions_applied
        || cs->writing || !cs->in || cs->cached_source || (cs->persistent && !(partial && is_open)))
        return;
    passed_components.push_back(tc.cnum);
}

void ord_tile_state::give_back_passed_components()
{
    if (passed_components.empty())
        return;
    for (const int c : passed_components) {
        ord_tile_component_state& tc = comps[static_cast<size_t>(c)];
        if (!tc.built || tc.enabled)
            continue;
        for (ord_resolution_state& res : tc.resolutions)
            res.precinct_slots.for_each_made([](std::int64_t, std::uint64_t* slot) {
                ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
                if (p != nullptr && p->slot == slot) {
                    if (p->flags & ord_precinct_state::PARKED)
                        p->size_class->unpark(p);
                    p->close_slot();
                }
            });
        // Its packet statistics stay, to be asked for.
        const std::int64_t freed
            = component_bytes(tc) - static_cast<std::int64_t>(sizeof(tc)) - tc.packet_stats_bytes();
        std::vector<ord_resolution_state>().swap(tc.resolutions);
        tc.built = false;
        tc.passed = true;
        set_structure_bytes(structure_bytes - freed);
        give_back_freed_state(freed);
    }
    passed_components.clear();
}

void ord_tile_state::set_structure_bytes(std::int64_t bytes)
{
    // The code-stream's structure memory (the figure a reader's cache books)
    // and, when reading, the bytes held against the decode limit.
    ord_codestream_state* cs = codestream;
    if (cs->buf_servers)
        cs->buf_servers[0].augment_structure_bytes(bytes - structure_bytes);
    cs->tile_structure_bytes += bytes - structure_bytes;
    structure_bytes = bytes;
    if (!cs->writing) {
        cs->precinct_record_bytes += bytes - limit_bytes;
        limit_bytes = bytes;
    }
}

void ord_tile_state::return_structure_bytes()
{
    if (structure_bytes != 0 && codestream->buf_servers)
        codestream->buf_servers[0].augment_structure_bytes(-structure_bytes);
    codestream->tile_structure_bytes -= structure_bytes;
    structure_bytes = 0;
    codestream->precinct_record_bytes -= limit_bytes;
    limit_bytes = 0;
}

void ord_tile_state::delete_own_params()
{
    if (!codestream->siz || tnum < 0)
        return;
    if (codestream->in && !codestream->writing) {
        codestream->siz->forget_tile(tnum);
        return;
    }
    for (int n = 1; orr_params* head = codestream->siz->access_cluster_at(n); n++) {
        if (head->get_num_tiles() <= tnum)
            continue;
        for (int c = head->get_num_comps() - 1; c >= 0; c--)
            if (orr_params* obj = head->find_instance(tnum, c, 0))
                delete obj;
        if (orr_params* obj = head->find_instance(tnum, -1, 0))
            delete obj;
    }
}

void ord_tile_state::open()
{
    if (is_open)
        return;
    if (codestream->persistent) {
        apply_restrictions();
        partial = partial || restricted_to_part();
    }
    is_open = true;
    if (in_unloadable_list)
        remove_from_unloadable_list();
    codestream->num_open_tiles++;
    tile_ref->state.fetch_or(ORD_TILE_OPEN);
}

ord_tile_state* ord_tile_state::close()
{
    ord_codestream_state* cs = codestream;
    ord_tile_ref* ref = tile_ref;
    // Precincts may go below; none may stay listed for a later count.
    cs->process_deferred_releases();
    if (is_open) {
        cs->num_open_tiles--;
        is_open = false;
    }
    ref->state.fetch_and(~(ORD_TILE_OPEN | 0x20));
    if (cs->writing) {
        // Its coded blocks wait for the tile-parts, unless all are written.
        if (cs->tile_output_done(static_cast<int>(ref - cs->tile_refs.get())))
            release();
        return ref->tile;
    }
    if (!cs->persistent)
        ref->state.fetch_or(ORD_TILE_DISCARDED);
    if (cs->persistent) {
        if (empty)
            release();
        else {
            add_to_unloadable_list();
            // A partial tile cannot serve another read: it is unloaded at
            // once, before its remaining packets are read in passing.
            if (partial)
                release();
        }
    } else {
        release_when_done = true;
        // The tile cannot be opened again: nothing of its precincts is
        // needed any more.
        release_precincts();
        if (exhausted)
            release();
    }
    return ref->tile;
}

ord_packet_sequencer* ord_tile_state::access_sequencer()
{
    if (!sequencer) {
        // Its grids and saved positions grow with the components: booked
        // with the structure before they are made.
        const std::int64_t bytes = ord_packet_sequencer::expected_bytes(*this);
        if (!make_room(bytes))
            ord_refuse_tile_memory(codestream, tnum, num_components, 0, bytes, "the order of their packets");
        set_structure_bytes(structure_bytes + bytes);
        sequencer_bytes = bytes;
        auto seq = std::make_unique<ord_packet_sequencer>(this);
        seq->init();
        sequencer = std::move(seq);
    }
    return sequencer.get();
}

void ord_tile_state::drop_sequencer()
{
    sequencer.reset();
    set_structure_bytes(structure_bytes - sequencer_bytes);
    sequencer_bytes = 0;
}

std::int64_t ord_tile_state::precinct_number(const ord_resolution_state& res, std::int64_t k) const
{
    std::int64_t number = k;
    for (const ord_tile_component_state& tc : comps) {
        if (&tc != res.tile_comp) {
            number += tc.num_precincts;
            continue;
        }
        for (const ord_resolution_state& r : tc.resolutions) {
            if (&r == &res)
                return number;
            number += r.num_precincts;
        }
    }
    return number;
}

void ord_tile_state::look_past_walk_frontier()
{
    ord_codestream_state* cs = codestream;
    if (!cs->tpart_pointers || cs->tpart_walk_ended || cs->active_tile_pos <= 0
        || cs->active_tile_pos != cs->tpart_walk_next || cs->in->get_position() != cs->active_tile_pos
        || cs->in->is_exhausted())
        return;
    if (cs->marker->read() && cs->marker->get_code() == ORR_SOT) {
        // As when the next header is read: that tile-part's end is taken
        // from its own length.
        cs->active_tile_pos = 0;
    } else if (cs->marker->found_final_eoc() || cs->in->at_data_end() || ends_before_trailing_bytes()) {
        cs->tpart_walk_ended = true;
        report_walk_end();
    }
}

void ord_tile_state::leave_active()
{
    ord_codestream_state* cs = codestream;
    if (cs->active_tile != this)
        return;
    look_past_walk_frontier();
    cs->active_tile = nullptr;
    if (num_tparts != 0 && next_tpart >= num_tparts && !reads_on_past_declared_count()) {
        warn_packets_run_out();
        finished_reading();
    }
}

bool ord_tile_state::reads_on_past_declared_count()
{
    ord_codestream_state* cs = codestream;
    if (next_tpart == num_tparts && last_tpart_at >= 0 && tile_ref != nullptr
        && cs->tparts_wrap(tile_ref, tnum, num_tparts, last_tpart_at, false)) {
        num_tparts += 256;
        return true;
    }
    ord_tpart_pointer_server* pointers = cs->tpart_pointers.get();
    ord_sot_segment sot;
    if (pointers && pointers->translated && next_tpart_address != nullptr
        && cs->peek_sot(next_tpart_address->address, sot) && sot.tnum == tnum)
        cs->warn_extra_tparts(tnum, num_tparts, sot.tpart, next_tpart_address->address);
    return false;
}

void ord_tile_state::read_remaining_packets()
{
    ord_codestream_state* cs = codestream;
    while (cs->active_tile == this) {
        cs->poll_interrupt();
        ord_resolution_state* res = nullptr;
        orr_coords idx;
        std::uint64_t* slot = access_sequencer()->next_in_sequence(res, idx);
        if (slot == nullptr)
            break;
        if (*slot & 1)
            continue;
        ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
        if (p == nullptr)
            p = ord_precinct_state::create(slot, res, idx);
        else if (p->flags & ord_precinct_state::COMPLETE)
            continue;
        else if (p->flags & ord_precinct_state::PARKED) {
            p->size_class->unpark(p);
            p->reactivate();
        }
        if (!p->read_next_packet_in_sequence())
            break;
    }
    leave_active();
}

void ord_tile_state::release_precincts()
{
    for (ord_tile_component_state& tc : comps)
        for (ord_resolution_state& res : tc.resolutions) {
            // A precinct is live only while its slot points back at it.
            res.precinct_slots.for_each_made([](std::int64_t, std::uint64_t* slot) {
                ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
                if (p != nullptr && p->slot == slot)
                    p->close_slot();
            });
        }
}

bool ord_tile_state::finished_reading()
{
    if (!initialized)
        return false;
    if (codestream->active_tile == this) {
        look_past_walk_frontier();
        codestream->active_tile = nullptr;
    }
    if (exhausted)
        return false;
    exhausted = true;
    if (!release_when_done) {
        // No packet will come: the precincts are complete with what they
        // have, and those with no block left to open go.
        for (ord_tile_component_state& tc : comps)
            for (ord_resolution_state& res : tc.resolutions)
                res.precinct_slots.for_each_made([](std::int64_t, std::uint64_t* slot) {
                    ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
                    if (p != nullptr && p->slot == slot && !(p->flags & ord_precinct_state::COMPLETE))
                        p->mark_complete();
                });
    }
    if (release_when_done && !is_open) {
        release();
        return true;
    }
    return false;
}

void ord_tile_state::report_attributes()
{
    ord_codestream_state* cs = codestream;
    if (cs->textualizer == nullptr || !cs->writing || tnum < 0)
        return;
    orr_message& m = *cs->textualizer;
    m << "\n>> New attributes for tile " << tnum << ":\n";
    cs->siz->textualize_attributes(m, tnum, tnum);
    m.flush(false);
}

void ord_tile_state::release()
{
    ord_codestream_state* cs = codestream;
    cs->process_deferred_releases();
    report_attributes();
    if (cs->active_tile == this)
        cs->active_tile = nullptr;
    bool was_unloadable = in_unloadable_list;
    if (in_unloadable_list)
        remove_from_unloadable_list();
    // A tile unloaded for a later read reads its headers again; one that
    // no source serves keeps the objects it was given.
    if (!empty && (!was_unloadable || cs->in))
        delete_own_params();
    if (tile_ref)
        tile_ref->tile = (was_unloadable || empty) ? nullptr : ord_tile_never();
    release_precincts();
    if (cs->precinct_allocator && !cs->writing)
        cs->precinct_allocator->trim_free();
    const std::int64_t freed = structure_bytes;
    return_structure_bytes();
    // Objects are recycled whole: a new tile rebuilds the structure from
    // its own parameters.
    tile_ref = nullptr;
    tnum = -1;
    sequencer.reset();
    sequencer_bytes = 0;
    // The records themselves, not only their contents: a recycled object
    // keeps nothing of the tile it held.
    std::vector<ord_tile_component_state>().swap(comps);
    ord_transform_stage::destroy_list(mct_stages.head, mct_stages.tail);
    reset_reading_state();
    next_free = cs->free_tiles;
    cs->free_tiles = this;
    give_back_freed_state(freed);
}

void ord_tile_state::reinitialize(ord_tile_ref* ref, orr_coords idx, orr_dims tile_dims)
{
    ord_codestream_state* cs = codestream;
    tile_ref = ref;
    t_idx = idx;
    tnum = idx.y * cs->num_tiles.x + idx.x;
    dims = region = tile_dims;
    next_unloadable = prev_unloadable = next_free = nullptr;
    empty = is_open = in_unloadable_list = release_when_done = initialized = awaiting_reinit = exhausted = false;
    partial = false;
    num_tparts = next_tpart = 0;
    last_tpart_at = -1;
    param_bytes = 0;
    completed_packets = 0;
    sequenced_packets = 0;
    total_precincts = 0;
    sop_pending = sop_exempt = uses_plt = false;
    sop_distrust_armed = true;
    reset_reading_state();
    initialize();
}

void ord_tile_state::reset_reading_state()
{
    ppt_markers.reset();
    pph.reset();
    plt.reset();
    next_tpart_address = nullptr;
}

void ord_tile_state::finish_recycling()
{
    awaiting_reinit = false;
}

void ord_tile_state::adjust_unloadability()
{
    // Only a persistent code-stream keeps closed tiles to reopen.
    if (!codestream->persistent)
        return;
    if (is_open || codestream->active_tile == this)
        remove_from_unloadable_list();
    else
        add_to_unloadable_list();
}

bool ord_tile_state::restricted_to_part() const
{
    const ord_codestream_state* cs = codestream;
    // With packet lengths only the precincts a read needs are loaded.
    if (uses_plt || !cs->tpart_pointers || !tile_ref || !tile_ref->tpart_head)
        return false;
    if (region != dims)
        return true;
    for (const ord_tile_component_state& tc : comps)
        if (!tc.enabled || tc.apparent_dwt_levels < tc.dwt_levels)
            return true;
    return false;
}

void ord_tile_state::add_to_unloadable_list()
{
    ord_codestream_state* cs = codestream;
    if (in_unloadable_list)
        return;
    in_unloadable_list = true;
    prev_unloadable = cs->unloadable_tail;
    next_unloadable = nullptr;
    if (cs->unloadable_tail)
        cs->unloadable_tail->next_unloadable = this;
    else
        cs->unloadable_head = this;
    cs->unloadable_tail = this;
    cs->num_unloadable_tiles++;
}

void ord_tile_state::remove_from_unloadable_list()
{
    ord_codestream_state* cs = codestream;
    if (!in_unloadable_list)
        return;
    if (cs->unloadable_cursor == this)
        cs->unloadable_cursor = next_unloadable;
    if (prev_unloadable)
        prev_unloadable->next_unloadable = next_unloadable;
    else
        cs->unloadable_head = next_unloadable;
    if (next_unloadable)
        next_unloadable->prev_unloadable = prev_unloadable;
    else
        cs->unloadable_tail = prev_unloadable;
    prev_unloadable = next_unloadable = nullptr;
    in_unloadable_list = false;
    cs->num_unloadable_tiles--;
}
