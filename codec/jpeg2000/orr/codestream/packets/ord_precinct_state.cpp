#include "orr/codestream/packets/ord_precinct_state.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/orr_freed_memory.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_packet_trial.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/markers/ord_pph_input.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/params/ord_param_report.h"

namespace {

struct span {
    std::int64_t first, end; // end exclusive
};

// A range halved by one split of a node whose branch is `b`: the samples
// of that branch among those of the parent's range.
span split(span s, int b)
{
    return { (s.first - b + 1) >> 1, (s.end - b + 1) >> 1 };
}

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (q * b > a) ? q - 1 : q;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return -floor_div(-a, b);
}

[[noreturn]] void packet_error(const char* lead, std::uint16_t code, const char* tail)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << lead;
        print_marker_code(code, e);
        e << tail;
    }
    std::abort(); // not reached: the end of an error throws
}

// The reading of a packet was abandoned for recovery.
struct corrupt_packet {
};

[[noreturn]] void exhausted_packed_headers()
{
    ord_core_error("Exhausted PPM/PPT marker segment data while attempting to parse a packet header!");
}

[[noreturn]] void header_fault_error(int code)
{
    switch (code) {
    case 13:
        ord_core_error("Packet header contains a representation which is not strictly illegal, but unreasonably "
                       "large so that it exceeds the dynamic range available for our internal representation!  "
                       "The problem is most likely due to a corrupt or incorrectly constructed code-stream.  Try "
                       "re-opening the image with the resilient mode enabled.");
    case 21:
        ord_core_error("Illegal inclusion tag tree encountered while decoding a packet header.  This problem can "
                       "arise if empty packets are used (i.e., packets whose first header bit is 0) and the value "
                       "coded by the inclusion tag tree in a subsequent packet is not exactly equal to the index "
                       "of the quality layer in which each code-block makes its first contribution.  Such an "
                       "error may arise from a mis-interpretation of the standard.  The problem may also occur as "
                       "a result of a corrupted code-stream.  Try re-opening the image with the resilient mode "
                       "enabled.");
    default:
        ord_core_error("Illegal number of missing MSB's signalled in corrupted tag tree.  The value may not "
                       "exceed 74 in any practical code-stream or any legal code-stream which is consistent with "
                       "profile 0 or profile 1.  Try re-opening the image with the resilient mode enabled.");
    }
}

[[noreturn]] void marker_in_packet_error(std::uint16_t code, const char* where)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << "Illegal marker code,";
        print_marker_code(code, e);
        e << ", found while reading packet " << where << ".  Try re-opening the image with the resilient mode enabled.";
    }
    std::abort();
}

// Whether two places in a tile's packet sequence are the same, the one
// known only modulo 65536 (an SOP number less its tile-part's offset).
bool same_place(int place, std::int64_t sequenced)
{
    return ((place - sequenced) & 0xFFFF) == 0;
}

// How far ahead of the tile's next packet, `sequenced`, the place `place`
// (known modulo 65536) stands among the tile's `total` packets; -1 where it
// stands at or behind that packet. Where the tile has more than 65,536
// packets a number can name a place ahead and one behind: the nearer is
// taken, so that a number a little behind is never taken for one far
// ahead. One past the tile's last packet is damaged: within half the range
// its distance is still given (the caller passes it over).
std::int64_t places_ahead(int place, std::int64_t sequenced, std::int64_t total)
{
    const std::int64_t ahead = (place - sequenced) & 0xFFFF;
    if (ahead == 0)
        return -1;
    if (sequenced + ahead >= total)
        return ahead < 0x8000 ? ahead : -1;
    const std::int64_t behind = 0x10000 - ahead;
    return behind <= sequenced && behind <= ahead ? -1 : ahead;
}

// Notes a packet the tile reads in sequence: its first packet (the tile
// read from its start, again perhaps) starts a new account of how its SOP
// numbers stand.
void note_sequenced_packet(ord_tile_state* tile)
{
    ord_tile_state::sop_numbering_state& n = tile->sop_numbering;
    if (tile->sequenced_packets == 0) {
        n = {};
        n.first_tpart = tile->next_tpart;
        n.first_tpart_at = tile->last_tpart_at;
    }
}

// What the judgement of a tile's run found that the reader keeps: the
// places from which packets read in tile-parts without SOP segments may be
// others', and what it says of them.
void take_judged_run(ord_tile_state* tile, ord_codestream_state* cs)
{
    ord_tile_state::sop_numbering_state& n = tile->sop_numbering;
    // Tile-parts without SOP segments the judgement found to have lost a
    // packet: the later packets of the precincts read in them from the
    // loss on are passed over (where the loss alone was found, only those
    // read before the judgement, blind: `read_packet` passes the lost
    // place of a tile-part read after it and reads the others at theirs).
    const ord_sop_run::misread_tpart* located = nullptr;
    for (const ord_sop_run::misread_tpart& m : tile->tile_ref->sop_run->misread) {
        if (m.from < 0)
            continue;
        located = located != nullptr ? located : &m;
        n.note_misread(m.at, static_cast<int>(std::min<std::int64_t>(m.from, INT_MAX)), true, m.lost_only);
    }
    if (located != nullptr && !cs->concealment_reported) {
        cs->concealment_reported = true;
        cs->warn_damage("Corrupted packet data in tile " + std::to_string(tile->tnum)
            + " (a packet lost in its tile-part at byte " + std::to_string(located->at)
            + (located->leading ? ", among its first packets, which carry no SOP marker segments"
                                : ", whose packets carry no SOP marker segments")
            + "); the damaged packets are passed over and the image shows what the rest of the code-stream holds.");
    }
    if (tile->tile_ref->sop_run->filled_after_empty >= 0 && !cs->concealment_reported) {
        cs->concealment_reported = true;
        cs->warn_damage("Packets of tile " + std::to_string(tile->tnum)
            + " may be lost: tile-parts of it hold no packets, and the packets of its tile-part at byte "
            + std::to_string(tile->tile_ref->sop_run->filled_after_empty)
            + " after them, only some of which carry SOP marker segments, are read in the places they leave; the "
              "tile shows what was read.");
    }
}

} // namespace

int ord_precinct_state::sop_place(int number, std::int64_t at)
{
    ord_tile_state* tile = resolution->tile_comp->tile;
    ord_codestream_state* cs = resolution->codestream;
    ord_tile_state::sop_numbering_state& n = tile->sop_numbering;
    using verdict = ord_tile_state::sop_verdict;
    if (!cs->resilient)
        return number;
    // grk_compress numbers the packets of a tile's later tile-parts ahead of
    // their places, by a jump at each one's first packet; a packet lost
    // makes the numbers jump too. A number out of place in a later
    // tile-part has the tile's whole run of tile-parts judged, once a
    // code-stream: where it shows the writer's numbering, each tile-part is
    // read with its own offset and whatever still stands out of place was
    // lost; otherwise every jump is a loss.
    const auto note_jump = [&] {
        if (n.offset == 0 || n.jumped_tpart >= 0)
            return;
        n.jumped_tpart = tile->next_tpart - 1;
        if (cs->sop_numbering_reported)
            return;
        cs->sop_numbering_reported = true;
        cs->warn_writer_fault("The SOP marker segments of tile " + std::to_string(tile->tnum)
            + " run ahead of its packets from its tile-part " + std::to_string(n.jumped_tpart)
            + " on (packet " + std::to_string(tile->sequenced_packets) + ", at byte " + std::to_string(at)
            + ", is numbered " + std::to_string(number) + "); the packets are read by their position.");
    };
    // A run judged by its first jump: the jump at the first packet met of
    // each later tile-part.
    const auto take_jump = [&] {
        n.tpart_at = tile->last_tpart_at;
        const int d = static_cast<std::int16_t>(static_cast<std::uint16_t>(number - tile->sequenced_packets - n.offset));
        if (!n.jumps_numbered && n.jumped_tpart < 0) {
            const std::int64_t parts_after_first = tile->next_tpart - n.first_tpart;
            n.jumps_numbered = d > 0 && d == parts_after_first * tile->sequenced_packets;
            if (!n.jumps_numbered) {
                n.verdict = verdict::in_place;
                return;
            }
        }
        if (d > 0) {
            n.offset = (n.offset + d) & 0xFFFF;
            note_jump();
        }
    };
    const auto take_offset = [&] {
        n.tpart_at = tile->last_tpart_at;
        const ord_sop_run::tpart* t = tile->tile_ref->sop_run->at(n.tpart_at);
        if (t == nullptr) {
            // A tile-part the run does not hold (one past the count its tile
            // declares, where that count is damaged): judged by its jump,
            // as a run the index cannot place.
            n.verdict = verdict::first_jump;
            take_jump();
            return;
        }
        if (t->counted)
            n.offset = static_cast<int>((number - tile->sequenced_packets) & 0xFFFF);
        else
            n.offset = t->offset;
        note_jump();
    };
    if (n.tpart_at != tile->last_tpart_at) {
        if (n.verdict == verdict::numbered_ahead)
            take_offset();
        else if (n.verdict == verdict::first_jump)
            take_jump();
    }
    const int place = (number - n.offset) & 0xFFFF;
    if (same_place(place, tile->sequenced_packets) || n.verdict != verdict::unjudged
        || tile->next_tpart <= n.first_tpart || tile->tile_ref == nullptr)
        return place;
    ord_tile_ref* ref = tile->tile_ref;
    if (!ref->sop_run)
        ref->sop_run = cs->judge_sop_run(tile, tile->tnum, n.first_tpart_at, tile->total_precincts * tile->num_layers);
    take_judged_run(tile, cs);
    switch (ref->sop_run->verdict) {
    case ord_sop_run::rule::in_place:
        n.verdict = verdict::in_place;
        return place;
    case ord_sop_run::rule::numbered_ahead:
        n.verdict = verdict::numbered_ahead;
        take_offset();
        break;
    case ord_sop_run::rule::first_jump:
        n.verdict = verdict::first_jump;
        take_jump();
        break;
    }
    return (number - n.offset) & 0xFFFF;
}

orr_dims ord_precinct_state::band_block_indices(const ord_resolution_state* res, orr_coords idx, size_t b)
{
    const orr_dims& part = res->precinct_partition;
    const orr_dims& rd = res->node.dims;
    std::int64_t py = static_cast<std::int64_t>(part.pos.y)
        + (static_cast<std::int64_t>(res->precinct_indices.pos.y) + idx.y) * part.size.y;
    std::int64_t px = static_cast<std::int64_t>(part.pos.x)
        + (static_cast<std::int64_t>(res->precinct_indices.pos.x) + idx.x) * part.size.x;
    span y { std::max<std::int64_t>(py, rd.pos.y),
        std::min<std::int64_t>(py + part.size.y, static_cast<std::int64_t>(rd.pos.y) + rd.size.y) };
    span x { std::max<std::int64_t>(px, rd.pos.x),
        std::min<std::int64_t>(px + part.size.x, static_cast<std::int64_t>(rd.pos.x) + rd.size.x) };
    const ord_dwt_node_state* band = &res->subbands[b];
    // Project the precinct down from the resolution through the intermediate
    // nodes to the subband.
    const ord_dwt_node_state* chain[8];
    int depth = 0;
    for (const ord_dwt_node_state* n = band; n != nullptr && n != &res->node && depth < 8; n = n->parent)
        chain[depth++] = n;
    span by = y, bx = x;
    while (depth > 0) {
        const ord_dwt_node_state* n = chain[--depth];
        if (n->branch_y < 2)
            by = split(by, n->branch_y);
        if (n->branch_x < 2)
            bx = split(bx, n->branch_x);
    }
    const orr_dims& bp = band->block_partition;
    if (by.end > by.first && bx.end > bx.first && bp.size.y > 0 && bp.size.x > 0) {
        std::int64_t r0 = floor_div(by.first - bp.pos.y, bp.size.y);
        std::int64_t r1 = ceil_div(by.end - bp.pos.y, bp.size.y);
        std::int64_t c0 = floor_div(bx.first - bp.pos.x, bp.size.x);
        std::int64_t c1 = ceil_div(bx.end - bp.pos.x, bp.size.x);
        return orr_dims(orr_coords(static_cast<int>(r0), static_cast<int>(c0)),
            orr_coords(static_cast<int>(r1 - r0), static_cast<int>(c1 - c0)));
    }
    return orr_dims(orr_coords(0, 0), orr_coords(0, 0));
}

int ord_resolution_state::find_precinct_sizing()
{
    // The first precinct may be partial, the second in each direction is
    // full-size: together the four cover every precinct shape.
    int largest = 0;
    for (int py = 0; py < 2; py++)
        for (int px = 0; px < 2; px++) {
            if (py >= precinct_indices.size.y || px >= precinct_indices.size.x)
                continue;
            std::int64_t total = 0;
            for (size_t b = 0; b < subbands.size(); b++) {
                orr_dims bi = ord_precinct_state::band_block_indices(this, orr_coords(py, px), b);
                total += ord_tag_tree::num_nodes(bi.size.y, bi.size.x);
            }
            if (total > INT_MAX)
                throw std::bad_alloc();
            largest = std::max(largest, static_cast<int>(total));
        }
    max_precinct_nodes = largest;
    return largest;
}

bool ord_precinct_state::would_be_relevant(const ord_resolution_state* res, orr_coords idx)
{
    const ord_tile_component_state* tc = res->tile_comp;
    if (res->codestream->persistent)
        return true;
    if (res->res_level > tc->apparent_dwt_levels || !tc->enabled)
        return false;
    const orr_dims& ri = res->region_indices;
    int y = res->precinct_indices.pos.y + idx.y, x = res->precinct_indices.pos.x + idx.x;
    return y >= ri.pos.y && y < ri.pos.y + ri.size.y && x >= ri.pos.x && x < ri.pos.x + ri.size.x;
}

std::int64_t ord_precinct_state::unique_id(const ord_resolution_state* res, orr_coords idx)
{
    const ord_tile_component_state* tc = res->tile_comp;
    const ord_tile_state* tile = tc->tile;
    const ord_codestream_state* cs = res->codestream;
    std::int64_t sequence
        = static_cast<std::int64_t>(idx.x) + static_cast<std::int64_t>(idx.y) * res->precinct_indices.size.x;
    for (int r = 0; r < res->res_level; r++)
        sequence += tc->resolutions[static_cast<size_t>(r)].num_precincts;
    const std::int64_t num_tiles = static_cast<std::int64_t>(cs->num_tiles.x) * cs->num_tiles.y;
    return (sequence * tile->num_components + tc->cnum) * num_tiles + tile->tnum;
}

std::int64_t ord_precinct_state::unique_id() const
{
    const std::int64_t across = resolution->precinct_indices.size.x;
    return unique_id(
        resolution, orr_coords(static_cast<int>(slot_index / across), static_cast<int>(slot_index % across)));
}

ord_precinct_state* ord_precinct_state::create(std::uint64_t* slot, ord_resolution_state* res, orr_coords idx)
{
    ord_codestream_state* cs = res->codestream;
    ord_tile_state* tile = res->tile_comp->tile;
    if (!cs->precinct_allocator)
        cs->precinct_allocator = std::make_unique<ord_precinct_server>(cs);
    // A writer makes every precinct's records at once, within its size
    // class; a reader makes them only for packets that include something,
    // and books them apart.
    // Without an input (a writer, or an interchange code-stream whose
    // blocks are stored one by one) every precinct gets its records.
    const bool eager = cs->writing || !cs->in;
    int nodes = 0;
    if (eager)
        nodes = res->max_precinct_nodes >= 0 ? res->max_precinct_nodes : res->find_precinct_sizing();
    if (!cs->writing && cs->precinct_record_limit > 0) {
        // Every precinct a packet reaches costs an object, one per component
        // and resolution of a tile at least: held against the decode limit,
        // parked precincts giving theirs back first.
        const auto bands = static_cast<std::int64_t>(res->subbands.size());
        const std::int64_t bytes = static_cast<std::int64_t>(sizeof(ord_precinct_state))
            + bands * static_cast<std::int64_t>(sizeof(ord_precinct_band));
        ord_precinct_server* server = cs->precinct_allocator.get();
        while (bytes > cs->precinct_record_limit - cs->held_bytes() && server->inactive_head != nullptr)
            server->inactive_head->close_slot();
        if (bytes > cs->precinct_record_limit - cs->held_bytes())
            ord_refuse_precinct_memory(res, "the state of a precinct of ", bands, " subbands needs ", bytes);
    }
    ord_precinct_state* p
        = cs->precinct_allocator->get(nodes, static_cast<int>(res->subbands.size()), tile->num_layers);
    p->initialize(res, idx);
    p->slot = slot;
    p->slot_index = static_cast<std::int64_t>(idx.y) * res->precinct_indices.size.x + idx.x;
    std::uint64_t old = *slot;
    if (old & 1) {
        p->flags |= ADDRESSABLE;
        if (old & 2)
            p->flags |= COUNTED;
        p->address = static_cast<std::int64_t>(old) >> 2;
        p->flags |= COMPLETE;
        p->num_packets_sequenced = tile->num_layers;
    } else if (cs->cached_source) {
        // A cache serves a precinct's packets by its unique identifier,
        // addressed as its complement: the precincts of all lower
        // resolutions of the tile-component first, then the position in this
        // resolution, interleaved over components and tiles.
        p->address = ~unique_id(res, idx);
        p->flags |= ADDRESSABLE | COMPLETE;
        p->num_packets_sequenced = tile->num_layers;
    } else if (tile->partial) {
        // Without packet addresses the precinct's packets are only met in
        // the tile's sequence: keeping every block's data would hold the
        // whole tile for a read of its lowest resolution. A partial tile is
        // read again from its tile-parts for later reads instead.
        p->discard_unneeded_blocks();
    }
    *slot = reinterpret_cast<std::uint64_t>(p);
    if (eager)
        p->build_blocks();
    if (cs->writing)
        p->prepare_for_writing();
    return p;
}

void ord_precinct_state::initialize(ord_resolution_state* res, orr_coords idx)
{
    resolution = res;
    slot = nullptr;
    const ord_tile_state* tile = res->tile_comp->tile;
    const ord_codestream_state* cs = res->codestream;
    flags = would_be_relevant(res, idx) ? RELEVANT : 0;
    required_layers = tile->max_layers;
    num_packets_sequenced = num_layers_read = blocks_remaining = 0;
    unnumbered_at = -1;
    unnumbered_place = 0;
    unnumbered_judged = false;
    address = 0;
    last_packet_bytes = 0;

    bands.assign(res->subbands.size(), ord_precinct_band());
    for (size_t b = 0; b < res->subbands.size(); b++) {
        ord_precinct_band& pb = bands[b];
        pb.subband = &res->subbands[b];
        pb.block_indices = band_block_indices(res, idx, b);
    }
    blocks_built = false;
    mark_outside_when_built = !cs->persistent;
    discard_when_built = false;
    bool counting = (flags & RELEVANT) && !(cs->persistent && !tile->is_open);
    int relevant = count_relevant_blocks();
    blocks_remaining = counting ? relevant : 0;
    if (blocks_remaining == 0)
        flags |= IDLE;
    if (tile->empty)
        num_layers_read = -1;
}

namespace {

// The length of the overlap of [a, a + n) and [b, b + m).
std::int64_t overlap(std::int64_t a, std::int64_t n, std::int64_t b, std::int64_t m)
{
    return std::max<std::int64_t>(0, std::min(a + n, b + m) - std::max(a, b));
}

std::string with_separators(std::int64_t v)
{
    std::string digits = std::to_string(v);
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0)
            out += ',';
        out += digits[static_cast<size_t>(i)];
    }
    return out;
}

std::string byte_size(std::int64_t bytes)
{
    static const char* const units[] = { "bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB" };
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        u++;
    }
    char text[32];
    if (u == 0 || v == static_cast<double>(static_cast<std::int64_t>(v)))
        std::snprintf(text, sizeof(text), "%lld %s", static_cast<long long>(v), units[u]);
    else
        std::snprintf(text, sizeof(text), "%.1f %s", v, units[u]);
    return text;
}

} // namespace

std::string ord_byte_size(std::int64_t bytes)
{
    return byte_size(bytes);
}

std::string ord_with_separators(std::int64_t v)
{
    return with_separators(v);
}

int ord_precinct_state::count_relevant_blocks() const
{
    std::int64_t count = 0;
    for (const ord_precinct_band& pb : bands) {
        const orr_dims& ri = pb.subband->region_block_indices;
        const orr_dims& bi = pb.block_indices;
        count += overlap(bi.pos.y, bi.size.y, ri.pos.y, ri.size.y) * overlap(bi.pos.x, bi.size.x, ri.pos.x, ri.size.x);
    }
    if (count > INT_MAX)
        ord_core_error("A region of more than 2^31 code-blocks in one precinct cannot be decoded at once.");
    return static_cast<int>(count);
}

void ord_precinct_state::mark_blocks_outside_region()
{
    for (ord_precinct_band& pb : bands) {
        const orr_dims& ri = pb.subband->region_block_indices;
        for (int r = 0; r < pb.block_indices.size.y; r++)
            for (int c = 0; c < pb.block_indices.size.x; c++) {
                int y = pb.block_indices.pos.y + r, x = pb.block_indices.pos.x + c;
                if (y >= ri.pos.y && y < ri.pos.y + ri.size.y && x >= ri.pos.x && x < ri.pos.x + ri.size.x)
                    continue;
                ord_code_block_state& blk = pb.blocks[static_cast<std::int64_t>(r) * pb.block_indices.size.x + c];
                if (blk.first_buf == nullptr)
                    blk.num_stored_passes = ord_code_block_state::DISCARD_MARK;
            }
    }
}

void ord_precinct_state::build_blocks()
{
    if (blocks_built)
        return;
    ord_codestream_state* cs = resolution->codestream;
    std::int64_t total = 0, leaves = 0;
    for (const ord_precinct_band& pb : bands) {
        total += ord_tag_tree::count_nodes(pb.block_indices.size.y, pb.block_indices.size.x);
        leaves += static_cast<std::int64_t>(std::max(pb.block_indices.size.y, 0))
            * std::max(pb.block_indices.size.x, 0);
    }
    // A reader parses its packet headers with compact tag nodes and makes a
    // record only for a block that keeps data, once it is included:
    // a precinct's nominal block count comes from a few header bytes, the
    // blocks its packets include from what the packets hold.
    const bool compact = !cs->writing && cs->in;
    const std::int64_t bytes = compact
        ? static_cast<std::int64_t>(sizeof(reader_state)) + leaves * static_cast<std::int64_t>(sizeof(ord_block_tags))
            + (total - leaves) * static_cast<std::int64_t>(sizeof(ord_tag_node))
        : total * static_cast<std::int64_t>(sizeof(ord_code_block_state));
    if (!cs->writing) {
        // Bounded before anything is made.
        if (total > INT_MAX
            || (cs->precinct_record_limit > 0 && bytes > cs->precinct_record_limit - cs->held_bytes()))
            refuse_records(bytes, leaves);
        cs->check_interrupt();
    }
    if (compact) {
        try {
            rd = std::make_unique<reader_state>();
            rd->band_tags.resize(bands.size());
            for (std::size_t b = 0; b < bands.size(); b++)
                make_tags(b);
        } catch (...) {
            // Nothing is booked yet: what was made goes back now rather than
            // stay with the pooled object.
            rd.reset();
            for (ord_precinct_band& pb : bands) {
                pb.tags = nullptr;
                pb.upper = nullptr;
            }
            throw;
        }
    } else {
        nodes.assign(static_cast<size_t>(total), ord_code_block_state());
        ord_code_block_state* cursor = nodes.data();
        const std::uint8_t modes = static_cast<std::uint8_t>(resolution->tile_comp->modes);
        for (ord_precinct_band& pb : bands) {
            pb.blocks = ord_tag_tree::build(pb.block_indices.size.y, pb.block_indices.size.x, cursor);
            const std::int64_t n = static_cast<std::int64_t>(pb.block_indices.size.y) * pb.block_indices.size.x;
            for (std::int64_t i = 0; i < n; i++)
                pb.blocks[i].modes = modes;
        }
    }
    blocks_built = true;
    if (!cs->writing) {
        booked_record_bytes = bytes;
        booked_buffer_bytes = 0;
        cs->precinct_record_bytes += bytes;
        if (ord_code_buffer_server* bs = cs->buf_servers.get())
            bs->augment_structure_bytes(bytes);
    }
    if (compact) {
        rd->tag_bytes = bytes;
        // Chunks of about a thirty-second of the blocks.
        int shift = 0;
        while (shift < MAX_RECORD_CHUNK_SHIFT && (std::int64_t(32) << shift) < leaves)
            shift++;
        rd->record_chunk_shift = std::max(shift, static_cast<int>(MIN_RECORD_CHUNK_SHIFT));
    }
    // A reader's records say when they are made whether they keep data.
    if (compact)
        return;
    if (mark_outside_when_built)
        mark_blocks_outside_region();
    if (discard_when_built)
        discard_unneeded_blocks();
}

void ord_precinct_state::make_tags(std::size_t b)
{
    ord_precinct_band& pb = bands[b];
    const std::int64_t n
        = static_cast<std::int64_t>(std::max(pb.block_indices.size.y, 0)) * std::max(pb.block_indices.size.x, 0);
    const std::int64_t up = ord_tag_tree::count_nodes(pb.block_indices.size.y, pb.block_indices.size.x) - n;
    rd->band_tags[b].reset();
    pb.tags = nullptr;
    pb.upper = nullptr;
    if (n == 0)
        return;
    // Zeroed nodes are fresh ones. Above the allocator's mapping threshold
    // (glibc's starts at 128 KiB and rises as mapped blocks are freed) the
    // block is mapped from the system, whose zeroed pages take memory only
    // once first written, so that the rows of blocks a packet's parse passes
    // over (see `excluded_run`) cost nothing resident; below it the block
    // may be cleared, and so resident, whole. The booking (`build_blocks`)
    // covers the whole block either way.
    const std::size_t leaf_bytes = static_cast<std::size_t>(n) * sizeof(ord_block_tags);
    static_assert(sizeof(ord_block_tags) % alignof(ord_tag_node) == 0);
    auto* base = static_cast<unsigned char*>(std::calloc(1, leaf_bytes + static_cast<std::size_t>(up) * sizeof(ord_tag_node)));
    if (base == nullptr)
        throw std::bad_alloc();
    rd->band_tags[b].reset(base);
    pb.tags = reinterpret_cast<ord_block_tags*>(base);
    pb.upper = reinterpret_cast<ord_tag_node*>(base + leaf_bytes);
}

template <typename F>
void ord_precinct_state::for_each_record(F f)
{
    if (!rd)
        return;
    const std::uint32_t mask = (std::uint32_t(1) << rd->record_chunk_shift) - 1;
    for (std::uint32_t k = 0; k < rd->num_records; k++)
        f(rd->record_chunks[k >> rd->record_chunk_shift].get()[k & mask]);
}

inline bool ord_precinct_state::keeps_data(const ord_precinct_band& pb, int row, int col) const
{
    const orr_dims& ri = pb.subband->region_block_indices;
    const int y = pb.block_indices.pos.y + row, x = pb.block_indices.pos.x + col;
    const bool inside = y >= ri.pos.y && y < ri.pos.y + ri.size.y && x >= ri.pos.x && x < ri.pos.x + ri.size.x;
    if (discard_when_built) {
        const ord_tile_component_state* tc = resolution->tile_comp;
        if (!tc->enabled || resolution->res_level > tc->apparent_dwt_levels || !inside)
            return false;
    }
    return inside || !mark_outside_when_built;
}

bool ord_precinct_state::book_records(std::int64_t bytes, std::int64_t buffers)
{
    ord_codestream_state* cs = resolution->codestream;
    if (cs->precinct_record_limit > 0 && bytes + buffers > cs->precinct_record_limit - cs->held_bytes())
        return false;
    booked_record_bytes += bytes + buffers;
    booked_buffer_bytes += buffers;
    cs->precinct_record_bytes += bytes + buffers;
    if (ord_code_buffer_server* bs = cs->buf_servers.get())
        bs->augment_structure_bytes(bytes);
    return true;
}

void ord_precinct_state::unbook_records(std::int64_t bytes)
{
    ord_codestream_state* cs = resolution->codestream;
    booked_record_bytes -= bytes;
    cs->precinct_record_bytes -= bytes;
    if (ord_code_buffer_server* bs = cs->buf_servers.get())
        bs->augment_structure_bytes(-bytes);
}

ord_code_block_state* ord_precinct_state::make_record(ord_precinct_band& pb, std::int64_t offset)
{
    if (ord_code_block_state* rec = block_record(pb, offset))
        return rec;
    if (pb.tags == nullptr)
        return nullptr;
    // A block whose packets kept data for it is not coded again.
    if (const ord_block_data* data = block_data(pb, offset); data != nullptr && data->has_data())
        ord_core_error("Attempting to open the same code-block more than once for writing!");
    if (!rd->coded)
        rd->coded = std::make_unique<coded_records>();
    if (rd->coded->count % CODED_PER_CHUNK == 0) {
        std::int64_t leaves = 0;
        for (const ord_precinct_band& b : bands)
            leaves += static_cast<std::int64_t>(std::max(b.block_indices.size.y, 0))
                * std::max(b.block_indices.size.x, 0);
        const std::int64_t chunk = std::max<std::int64_t>(std::min<std::int64_t>(CODED_PER_CHUNK, leaves), 1);
        const std::int64_t bytes = chunk * static_cast<std::int64_t>(sizeof(ord_code_block_state));
        // A coded block's data starts a code buffer at once.
        const std::int64_t buffers = chunk * static_cast<std::int64_t>(sizeof(ord_code_buffer));
        if (!book_records(bytes, buffers))
            refuse_records(booked_record_bytes + bytes + buffers, leaves);
        try {
            rd->coded->chunks.push_back(std::make_unique<ord_code_block_state[]>(static_cast<std::size_t>(chunk)));
        } catch (...) {
            unbook_records(bytes);
            booked_record_bytes -= buffers;
            booked_buffer_bytes -= buffers;
            resolution->codestream->precinct_record_bytes -= buffers;
            throw;
        }
    }
    const std::uint32_t k = rd->coded->count++;
    ord_code_block_state* rec = &rd->coded->chunks[k / CODED_PER_CHUNK][k % CODED_PER_CHUNK];
    rec->modes = static_cast<std::uint8_t>(resolution->tile_comp->modes);
    pb.tags[offset].record = CODED_RECORD | (k + 1);
    return rec;
}

ord_block_data* ord_precinct_state::add_record(ord_precinct_band& pb, std::int64_t offset)
{
    const std::uint32_t k = rd->num_records;
    const std::uint32_t mask = (std::uint32_t(1) << rd->record_chunk_shift) - 1;
    if ((k & mask) == 0) {
        std::int64_t leaves = 0;
        for (const ord_precinct_band& b : bands)
            leaves += static_cast<std::int64_t>(std::max(b.block_indices.size.y, 0))
                * std::max(b.block_indices.size.x, 0);
        // No more records than the precinct's blocks can take.
        const std::int64_t chunk = std::max<std::int64_t>(
            std::min<std::int64_t>(std::int64_t(1) << rd->record_chunk_shift, leaves - k), 1);
        const std::int64_t bytes = chunk * static_cast<std::int64_t>(sizeof(ord_block_data));
        if (!book_records(bytes)) {
            resolution->codestream->packet_short_step = bytes;
            return nullptr;
        }
        try {
            std::unique_ptr<ord_block_data, delete_bytes> made(static_cast<ord_block_data*>(
                ::operator new(static_cast<std::size_t>(chunk) * sizeof(ord_block_data))));
            rd->record_chunks.push_back(std::move(made));
        } catch (...) {
            unbook_records(bytes);
            throw;
        }
    }
    rd->num_records++;
    pb.tags[offset].record = k + 1;
    return new (rd->record_chunks[k >> rd->record_chunk_shift].get() + (k & mask)) ord_block_data();
}

std::uint8_t* ord_precinct_state::take_span(int bytes)
{
    if (bytes > rd->store_left) {
        std::int64_t leaves = 0;
        for (const ord_precinct_band& b : bands)
            leaves += static_cast<std::int64_t>(std::max(b.block_indices.size.y, 0))
                * std::max(b.block_indices.size.x, 0);
        constexpr std::int64_t most = (ord_code_buffer::PAYLOAD_BYTES + 1) & ~1;
        std::int64_t size = std::clamp<std::int64_t>(2 * rd->last_store_chunk, MIN_STORE_CHUNK, MAX_STORE_CHUNK);
        size = std::min(size, std::max<std::int64_t>(leaves * most / 16, MIN_STORE_CHUNK));
        size = std::max<std::int64_t>(std::min(size, (leaves - rd->spans_taken) * most), bytes);
        if (!book_records(size)) {
            resolution->codestream->packet_short_step = size;
            return nullptr;
        }
        std::uint8_t* made = nullptr;
        try {
            std::unique_ptr<std::uint8_t, delete_bytes> chunk(
                static_cast<std::uint8_t*>(::operator new(static_cast<std::size_t>(size))));
            made = chunk.get();
            rd->store_chunks.push_back(std::move(chunk));
        } catch (...) {
            unbook_records(size);
            throw;
        }
        rd->store_booked += size;
        rd->last_store_chunk = static_cast<std::int32_t>(size);
        rd->store_at = made;
        rd->store_left = static_cast<std::int32_t>(size);
    }
    std::uint8_t* span = rd->store_at;
    rd->store_at += bytes;
    rd->store_left -= bytes;
    rd->span_bytes += bytes;
    rd->spans_taken++;
    return span;
}

bool ord_precinct_state::grow_bodies()
{
    // The room past the first part is booked (on the code-stream: the list
    // is freed after the packet, whatever becomes of the precinct).
    ord_codestream_state* cs = resolution->codestream;
    std::vector<ord_codestream_state::packet_body>& bodies = cs->packet_bodies;
    const std::size_t room = std::max<std::size_t>(2 * bodies.capacity(), 64);
    const std::int64_t more = static_cast<std::int64_t>(
        (room - std::max(bodies.capacity(), ord_codestream_state::kUnbookedPacketBodies))
        * sizeof(ord_codestream_state::packet_body));
    if (more > 0) {
        if (cs->precinct_record_limit > 0 && more > cs->precinct_record_limit - cs->held_bytes()) {
            cs->packet_short_step = more;
            return false;
        }
        cs->precinct_record_bytes += more;
        cs->packet_bodies_booked += more;
        if (ord_code_buffer_server* bs = cs->buf_servers.get())
            bs->augment_structure_bytes(more);
    }
    bodies.reserve(room);
    return true;
}

namespace {

// Adds the body of a block that keeps nothing to the packet's list where it
// follows another such body (one entry for the run); false where it needs
// an entry of its own.
inline bool merge_passed_over(std::vector<ord_codestream_state::packet_body>& bodies, std::int64_t bytes)
{
    if (bodies.empty() || bodies.back().record != 0
        || bodies.back().bytes + bytes > std::numeric_limits<std::uint32_t>::max())
        return false;
    bodies.back().bytes += static_cast<std::uint32_t>(bytes);
    return true;
}

} // namespace

bool ord_precinct_state::note_body(std::uint32_t record, std::int64_t bytes)
{
    std::vector<ord_codestream_state::packet_body>& bodies = resolution->codestream->packet_bodies;
    if (record == 0 && merge_passed_over(bodies, bytes))
        return true;
    if (bodies.size() == bodies.capacity() && !grow_bodies())
        return false;
    bodies.push_back({ record, static_cast<std::uint32_t>(bytes) });
    return true;
}

bool ord_precinct_state::keep_block(ord_precinct_band& pb, std::int64_t offset, const ord_block_contribution& c,
    int layer, ord_code_buffer_server* server, bool keeps)
{
    // From the step that finds no room on, what the block still needs is
    // counted, nothing more made.
    const auto no_room = [&] {
        resolution->codestream->packet_short_need = 0;
        count_need(pb, offset, c);
        return false;
    };
    ord_block_data* rec = block_data(pb, offset);
    const int cols = pb.block_indices.size.x;
    if (rec == nullptr && !keeps
        && ((pb.tags[offset].record & CODED_RECORD)
            || !keeps_data(pb, static_cast<int>(offset / cols), static_cast<int>(offset % cols))))
        return c.total == 0 || note_body(0, c.total) || no_room();
    if (rec != nullptr && rec->is_discarded()) {
        rec->keep_contribution(c, layer, pb.tags[offset].msbs_w, server, nullptr);
        return c.total == 0 || note_body(0, c.total) || no_room();
    }
    if (rec == nullptr && (rec = add_record(pb, offset)) == nullptr)
        return no_room();
    // A first contribution that fits a code buffer's payload takes a span
    // of the store; any other starts the chain, if there is none yet.
    std::uint8_t* span = nullptr;
    const int in_span = ord_block_data::span_bytes_for(c);
    if (!rec->has_data() && in_span <= ord_code_buffer::PAYLOAD_BYTES) {
        if ((span = take_span((in_span + 1) & ~1)) == nullptr)
            return no_room();
    } else if (rec->first_buf == nullptr) {
        if (rd->chains_started == rd->chains_booked) {
            std::int64_t leaves = 0;
            for (const ord_precinct_band& b : bands)
                leaves += static_cast<std::int64_t>(std::max(b.block_indices.size.y, 0))
                    * std::max(b.block_indices.size.x, 0);
            const std::int64_t batch = std::max<std::int64_t>(std::min<std::int64_t>(64, leaves - rd->chains_booked), 1);
            const std::int64_t buffers = batch * static_cast<std::int64_t>(sizeof(ord_code_buffer));
            if (!book_records(0, buffers)) {
                resolution->codestream->packet_short_step = buffers;
                return no_room();
            }
            rd->chains_booked += batch;
        }
        rd->chains_started++;
    }
    rec->keep_contribution(c, layer, pb.tags[offset].msbs_w, server, span);
    if (c.total == 0 || note_body(pb.tags[offset].record, c.total))
        return true;
    // Only the body's place in the list is missing.
    resolution->codestream->packet_short_need = static_cast<std::int64_t>(sizeof(ord_codestream_state::packet_body));
    return false;
}

void ord_precinct_state::count_need(const ord_precinct_band& pb, std::int64_t offset, const ord_block_contribution& c)
{
    std::int64_t& need = resolution->codestream->packet_short_need;
    const ord_block_data* rec = block_data(pb, offset);
    const int cols = pb.block_indices.size.x;
    if (rec == nullptr
            ? (pb.tags[offset].record & CODED_RECORD)
                || !keeps_data(pb, static_cast<int>(offset / cols), static_cast<int>(offset % cols))
            : rec->is_discarded())
        return;
    if (rec == nullptr)
        need += static_cast<std::int64_t>(sizeof(ord_block_data));
    const int in_span = ord_block_data::span_bytes_for(c);
    if ((rec == nullptr || !rec->has_data()) && in_span <= ord_code_buffer::PAYLOAD_BYTES)
        need += (in_span + 1) & ~1;
    else if (rec == nullptr || rec->first_buf == nullptr)
        need += static_cast<std::int64_t>(sizeof(ord_code_buffer));
    if (c.total > 0)
        need += static_cast<std::int64_t>(sizeof(ord_codestream_state::packet_body));
}

void ord_precinct_state::refuse_short() const
{
    const ord_codestream_state* cs = resolution->codestream;
    std::int64_t leaves = 0;
    for (const ord_precinct_band& b : bands)
        leaves += static_cast<std::int64_t>(std::max(b.block_indices.size.y, 0)) * std::max(b.block_indices.size.x, 0);
    // What was made, item by item, and what the rest of the packet still
    // needed; no less than the step that found no room.
    const std::int64_t made = rd->tag_bytes
        + static_cast<std::int64_t>(rd->num_records) * static_cast<std::int64_t>(sizeof(ord_block_data))
        + rd->span_bytes + rd->chains_started * static_cast<std::int64_t>(sizeof(ord_code_buffer))
        + static_cast<std::int64_t>(cs->packet_bodies.size() * sizeof(ord_codestream_state::packet_body));
    refuse_records(std::max(made + cs->packet_short_need, booked_record_bytes + cs->packet_bodies_booked
                                                              + cs->packet_short_step),
        leaves);
}

void ord_precinct_state::drop_store()
{
    if (rd->store_booked > 0)
        unbook_records(rd->store_booked);
    rd->store_booked = 0;
    std::vector<std::unique_ptr<std::uint8_t, delete_bytes>>().swap(rd->store_chunks);
    rd->store_at = nullptr;
    rd->store_left = 0;
    rd->last_store_chunk = 0;
    rd->span_bytes = rd->spans_taken = 0;
}

namespace {

// What the read of tile `tnum`'s row needs, when it holds several of the
// tiles across its region at once (as a strip ending inside a tile row
// does) and some are still to come: the step refused is then only the
// first of many. Estimated from what the row's tiles hold so far, each
// tile still to come taking their average; empty otherwise.
std::string row_need(const ord_codestream_state* cs, int tnum, std::int64_t total, std::int64_t bytes)
{
    if (tnum < 0 || cs->num_tiles.x <= 0 || cs->tile_partition.size.x <= 0)
        return {};
    const int row = tnum / cs->num_tiles.x;
    const std::int64_t origin = cs->tile_partition.pos.x, step = cs->tile_partition.size.x;
    const std::int64_t x0 = static_cast<std::int64_t>(cs->region.pos.x) - origin;
    const std::int64_t x1 = x0 + cs->region.size.x;
    const std::int64_t first = std::max<std::int64_t>(x0 >= 0 ? x0 / step : -((-x0 + step - 1) / step), 0);
    const std::int64_t last = std::min<std::int64_t>(x1 > 0 ? (x1 + step - 1) / step : 0, cs->num_tiles.x);
    std::int64_t across = 0, holding = 0, tile_bytes = 0;
    bool refused_holds = false;
    for (std::int64_t x = first; x < last; x++) {
        const ord_tile_ref* ref = cs->tile_ref_at(orr_coords(row, static_cast<int>(x)));
        if (ref == nullptr)
            continue;
        across++;
        const ord_tile_state* t = ref->tile;
        if (ord_is_real_tile(t) && t->limit_bytes > 0) {
            holding++;
            tile_bytes += t->limit_bytes;
            refused_holds = refused_holds || t->tnum == tnum;
        }
    }
    // The refused tile counts among those met, with what it asked for.
    const std::int64_t met = holding + (refused_holds ? 0 : 1);
    if (met < 3 || across <= met)
        return {};
    const std::int64_t each = (tile_bytes + bytes) / met;
    const std::int64_t need = total - tile_bytes + each * across;
    return "; the read holds " + with_separators(holding) + " of the " + with_separators(across)
        + " tiles across its region at once, which all need about " + byte_size(need);
}

// Ends the read with `text` (what the refused step needs), what the rest
// holds, the limit and by how much the step passed it, and, where the read
// holds a row of tiles at once, what the whole row needs.
[[noreturn]] void refuse_memory(
    ord_codestream_state* cs, std::string text, std::int64_t held_elsewhere, std::int64_t bytes, int tnum)
{
    cs->memory_refused = true;
    if (const std::int64_t limit = cs->precinct_record_limit; limit > 0) {
        if (held_elsewhere > 0)
            text += " beside the " + byte_size(held_elsewhere) + " other tiles and precincts hold";
        text += "; maxmemory is " + byte_size(limit);
        const std::int64_t total = std::max<std::int64_t>(held_elsewhere, 0) + bytes;
        if (total > limit)
            text += ", " + byte_size(total - limit) + " too little for this step";
        text += row_need(cs, tnum, total, bytes);
    } else
        text += ", more than can be held";
    ord_core_error(text.c_str());
}

} // namespace

void ord_refuse_precinct_memory(const ord_resolution_state* res, const char* lead, std::int64_t count,
    const char* what, std::int64_t bytes, std::int64_t held_elsewhere)
{
    ord_codestream_state* cs = res->codestream;
    refuse_memory(cs,
        "tile " + std::to_string(res->tile_comp->tile->tnum) + ", resolution " + std::to_string(res->res_level) + ": "
            + lead + with_separators(count) + what + byte_size(bytes),
        held_elsewhere >= 0 ? held_elsewhere : cs->held_bytes(), bytes, res->tile_comp->tile->tnum);
}

void ord_refuse_tile_memory(ord_codestream_state* cs, int tnum, std::int64_t components, std::int64_t resolutions,
    std::int64_t bytes, const std::string& note)
{
    std::string text = "tile " + std::to_string(tnum) + ": " + with_separators(components)
        + (components == 1 ? " component" : " components");
    if (resolutions > 0)
        text += " in " + with_separators(resolutions) + (resolutions == 1 ? " resolution" : " resolutions");
    text += " need " + byte_size(bytes);
    if (!note.empty())
        text += " (" + note + ")";
    refuse_memory(cs, text, cs->held_at_refusal, bytes, tnum);
}

void ord_refuse_engine_memory(
    ord_codestream_state* cs, int tnum, std::int64_t components, std::int64_t bytes, std::int64_t held_elsewhere)
{
    refuse_memory(cs,
        "tile " + std::to_string(tnum) + ": the sample lines and decoding stages of " + with_separators(components)
            + (components == 1 ? " component" : " components") + " need " + byte_size(bytes),
        held_elsewhere, bytes, tnum);
}

void ord_refuse_header_memory(ord_codestream_state* cs, std::int64_t objects, std::int64_t bytes)
{
    refuse_memory(cs,
        "main header: " + with_separators(objects)
            + (objects == 1 ? " parameter object" : " parameter objects")
            + " of component, POC and table segments need " + byte_size(bytes),
        cs->precinct_record_bytes - cs->params_booked, bytes, -1);
}

void ord_precinct_state::refuse_records(std::int64_t bytes, std::int64_t blocks) const
{
    // The records this precinct holds already (and the list of its packet's
    // bodies) are part of its need, not of what the rest holds.
    const ord_codestream_state* cs = resolution->codestream;
    ord_refuse_precinct_memory(resolution, "one precinct of ", blocks, " code-blocks needs ", bytes,
        std::max<std::int64_t>(cs->held_bytes() - booked_record_bytes - cs->packet_bodies_booked, 0));
}

ord_precinct_state::~ord_precinct_state()
{
    const std::int64_t freed = booked_record_bytes - booked_buffer_bytes;
    if (freed >= LARGE_RECORD_BYTES)
        ord_note_freed_memory(freed);
}

void ord_precinct_state::drop_blocks()
{
    if (!blocks_built)
        return;
    ord_codestream_state* cs = resolution->codestream;
    std::int64_t freed = 0;
    if (booked_record_bytes > 0) {
        cs->precinct_record_bytes -= booked_record_bytes;
        freed = booked_record_bytes - booked_buffer_bytes;
        if (ord_code_buffer_server* bs = cs->buf_servers.get())
            bs->augment_structure_bytes(-freed);
        booked_record_bytes = 0;
        booked_buffer_bytes = 0;
    }
    // A reader's pooled object keeps no records: the next precinct of its
    // class may include nothing.
    if (!cs->writing) {
        std::vector<ord_code_block_state>().swap(nodes);
        rd.reset();
    }
    for (ord_precinct_band& pb : bands) {
        pb.blocks = nullptr;
        pb.tags = nullptr;
        pb.upper = nullptr;
    }
    blocks_built = false;
    // The records of a precinct of many blocks, freed in small chunks, stay
    // in the heap: the application hears of them (small precincts come and
    // go too often for that to pay).
    if (freed >= LARGE_RECORD_BYTES && !cs->writing)
        ord_note_freed_memory(freed);
}

void ord_precinct_state::discard_unneeded_blocks()
{
    // A reader's records are made only for blocks that keep data, which
    // the mark decides from then on (a record already made holds data).
    if (!blocks_built || rd) {
        discard_when_built = true;
        return;
    }
    const ord_tile_component_state* tc = resolution->tile_comp;
    const bool level_needed = tc->enabled && resolution->res_level <= tc->apparent_dwt_levels;
    for (ord_precinct_band& pb : bands) {
        const orr_dims& ri = pb.subband->region_block_indices;
        for (int r = 0; r < pb.block_indices.size.y; r++)
            for (int c = 0; c < pb.block_indices.size.x; c++) {
                const int y = pb.block_indices.pos.y + r, x = pb.block_indices.pos.x + c;
                if (level_needed && y >= ri.pos.y && y < ri.pos.y + ri.size.y && x >= ri.pos.x
                    && x < ri.pos.x + ri.size.x)
                    continue;
                ord_code_block_state& blk = pb.blocks[r * pb.block_indices.size.x + c];
                if (blk.first_buf == nullptr)
                    blk.num_stored_passes = ord_code_block_state::DISCARD_MARK;
            }
    }
}

void ord_precinct_state::reactivate()
{
    const ord_tile_component_state* tc = resolution->tile_comp;
    required_layers = tc->tile->max_layers;
    if (resolution->res_level <= tc->apparent_dwt_levels && tc->enabled) {
        blocks_remaining = count_relevant_blocks();
        flags &= ~IDLE;
    }
}

void ord_precinct_state::release_blocks(ord_code_buffer_server* server)
{
    if (!blocks_built)
        return;
    for (ord_precinct_band& pb : bands)
        if (pb.blocks != nullptr)
            ord_code_block_state::reset_tree(pb.blocks, pb.block_indices.size.y, pb.block_indices.size.x, server);
    if (!rd)
        return;
    // Records stay where they are (an open block may point at one); their
    // spans go with the store.
    for_each_record([&](ord_block_data& rec) {
        if (rec.first_buf != nullptr)
            server->release_chain(rec.first_buf);
        rec = ord_block_data();
    });
    const std::uint8_t modes = static_cast<std::uint8_t>(resolution->tile_comp->modes);
    for (std::uint32_t k = 0; rd->coded && k < rd->coded->count; k++) {
        ord_code_block_state& rec = rd->coded->chunks[k / CODED_PER_CHUNK][k % CODED_PER_CHUNK];
        if (rec.first_buf != nullptr)
            server->release_chain(rec.first_buf);
        rec = ord_code_block_state();
        rec.modes = modes;
    }
    drop_store();
    rd->chains_started = 0;
}

void ord_precinct_state::reset_blocks()
{
    release_blocks(&resolution->codestream->buf_servers[0]);
    num_layers_read = 0;
    if (!rd)
        return;
    // Every tag starts again; the records stay with their blocks.
    for (ord_precinct_band& pb : bands) {
        const std::int64_t n
            = static_cast<std::int64_t>(std::max(pb.block_indices.size.y, 0)) * std::max(pb.block_indices.size.x, 0);
        if (pb.tags == nullptr)
            continue;
        for (std::int64_t i = 0; i < n; i++) {
            const std::uint32_t record = pb.tags[i].record;
            pb.tags[i] = ord_block_tags();
            pb.tags[i].record = record;
        }
        const std::int64_t up = ord_tag_tree::count_nodes(pb.block_indices.size.y, pb.block_indices.size.x) - n;
        std::fill(pb.upper, pb.upper + up, ord_tag_node());
    }
}

ord_precinct_state::body_result ord_precinct_state::read_bodies(
    ord_input* in, ord_code_buffer_server* server, std::int64_t& bytes, std::uint16_t& marker)
{
    const bool fussy = resolution->codestream->fussy;
    const std::uint32_t mask = (std::uint32_t(1) << rd->record_chunk_shift) - 1;
    for (const ord_codestream_state::packet_body& part : resolution->codestream->packet_bodies) {
        std::int64_t got = 0;
        if (!fussy)
            in->forget_pending_ff();
        try {
            if (part.record != 0) {
                const std::uint32_t k = part.record - 1;
                got = rd->record_chunks[k >> rd->record_chunk_shift].get()[k & mask].read_body(
                    in, static_cast<int>(part.bytes), server);
            } else
                got = in->ignore(part.bytes);
        } catch (const ord_marker_exception& m) {
            marker = m.code;
            return body_result::marker;
        }
        bytes += got;
        if (got < part.bytes)
            return body_result::short_input; // the blocks keep what arrived
    }
    return body_result::done;
}

bool ord_precinct_state::read_packet(int stats_threshold)
{
    last_packet_bytes = 0;
    if ((flags & NO_MORE_PACKETS) || num_layers_read < 0)
        return false;
    ord_tile_state* tile = resolution->tile_comp->tile;
    if (!(flags & ADDRESSABLE))
        note_sequenced_packet(tile);
    ord_tile_state::sop_numbering_state& numbering = tile->sop_numbering;
    numbering.reading_unnumbered = false;
    // A precinct that lost packets whole reads on where its next packet
    // parses exactly as though they had included nothing; one that does not
    // fit, and every precinct whose packet was damaged, has its later
    // packets passed over.
    if ((flags & CORRUPTED) && !conceal_lost_packets())
        return handle_corrupt_packet();
    // Its packet in a tile-part found misread may have been another's:
    // its later packets are passed over, as those of a damaged packet.
    if (unnumbered_at >= 0 && numbering.misread(unnumbered_at, unnumbered_place, unnumbered_judged))
        return handle_corrupt_packet();
    ord_codestream_state* cs = resolution->codestream;
    ord_compressed_input* in = cs->in.get();
    ord_code_buffer_server* server = &cs->buf_servers[0];
    last_packet_bytes = 0;
    const bool watch = cs->resilient || cs->fussy;

    // The packet's place passed over by an SOP segment further on: nothing
    // of it was read.
    auto lose_packet = [&](bool taken) {
        if (taken)
            flags |= PACKETS_LOST;
        return taken;
    };
    auto input_ended = [&](bool data_ended) {
        in->disable_marker_scanning();
        if (!cs->cached_source) {
            // The data stops inside the tile (not at a byte limit): a
            // truncated stream shows what it holds and says where it ends.
            if (data_ended)
                cs->report_missing_data(false, in->get_data_end(), tile->tnum);
            flags |= NO_MORE_PACKETS;
            if (num_layers_read == 0 && (flags & ADDRESSABLE))
                num_layers_read = -1;
            tile->finished_reading();
        }
        return false;
    };

    bool numbered = tile->sop_pending;
    if (tile->sop_pending) {
        if (!same_place(tile->pending_sop_sequence, tile->sequenced_packets))
            return lose_packet(handle_corrupt_packet());
        tile->sop_pending = false;
        last_packet_bytes += 6;
    } else {
        // A marker where the packet should start: SOP, or the end of the
        // tile-part. Without SOP in use, a resilient reader looking for SOP
        // skips whatever precedes it.
        const bool skip_to_sop = tile->use_sop && cs->resilient && cs->expect_sops;
        for (;;) {
            std::uint8_t b0, b1;
            if (!in->get(b0))
                return input_ended(in->at_data_end());
            if (b0 != 0xFF) {
                if (skip_to_sop) {
                    continue;
                }
                in->putback_byte(b0);
                break;
            }
            if (!in->get(b1)) {
                // The data end with a lone 0xFF (cut one byte into a marker):
                // the byte put back, the end is still the data's end.
                const bool data_ended = in->at_data_end();
                in->putback_byte(b0);
                in->set_exhausted();
                return input_ended(data_ended);
            }
            if (b1 <= 0x8F || (b1 == 0xFF && skip_to_sop)) {
                if (skip_to_sop) {
                    in->putback_byte(b1);
                    continue;
                }
                in->putback(static_cast<std::uint16_t>(0xFF00 | b1));
                break;
            }
            std::uint16_t code = static_cast<std::uint16_t>(0xFF00 | b1);
            if (code == ORR_SOT || code == ORR_EOC) {
                in->putback(code);
                tile->leave_active();
                return false;
            }
            if (code != ORR_SOP || !tile->use_sop) {
                if (skip_to_sop) {
                    continue;
                }
                if (cs->resilient) {
                    in->putback(code);
                    return handle_corrupt_packet("a marker code where a packet should start");
                }
                packet_error("Illegal marker code found while attempting to read a packet from the code-stream!\n"
                             "\tIllegal marker code is ",
                    code,
                    ".\nUse the resilient option if you would like to try to recover from this error.");
            }
            std::uint8_t body[4];
            if (in->read(body, 4) < 4)
                return input_ended(in->at_data_end());
            numbered = true;
            if (flags & ADDRESSABLE)
                break;
            last_packet_bytes += 6;
            const int number = (body[2] << 8) | body[3];
            const int nsop = sop_place(number, in->get_position() - 6);
            if (!same_place(nsop, tile->sequenced_packets)) {
                if (cs->resilient) {
                    tile->sop_pending = true;
                    tile->pending_sop_sequence = nsop;
                    return lose_packet(handle_corrupt_packet("an out-of-sequence SOP marker"));
                }
                orr_error e("Orrery Core Error:\n");
                e << "Out-of-sequence SOP marker found while attempting to read a packet from the code-stream!\n"
                  << "\tFound sequence number " << number << ", but expected " << (tile->sequenced_packets & 0xFFFF)
                  << ".\n"
                  << "Use the resilient option if you would like to try to recover from this error.";
            }
            break;
        }
    }

    if (tile->use_sop && !(flags & ADDRESSABLE)) {
        if (numbered) {
            numbering.numbered_at = tile->last_tpart_at;
        } else {
            // The first packet, without an SOP segment, of a later
            // tile-part that holds some (once a reading of the tile): where
            // the judgement of the run finds that one of the packets before
            // its first number was lost, and where alone, the run is judged
            // before they are read, so that they are read at their places
            // rather than each from the bytes of the one after it. (A
            // number met out of place would judge the run only once they
            // were read, and the bytes read on from a wrong place can hold
            // more packets than the places before that number.)
            if (numbering.verdict == ord_tile_state::sop_verdict::unjudged && !numbering.judged_ahead
                && cs->resilient && tile->tile_ref != nullptr && !tile->tile_ref->sop_run
                && tile->next_tpart > numbering.first_tpart && numbering.first_tpart_at >= 0
                && numbering.numbered_at != tile->last_tpart_at) {
                numbering.judged_ahead = true;
                std::unique_ptr<ord_sop_run> run = cs->judge_sop_run(
                    tile, tile->tnum, numbering.first_tpart_at, tile->total_precincts * tile->num_layers);
                const ord_sop_run::misread_tpart* lead = run ? run->misread_at(tile->last_tpart_at) : nullptr;
                if (lead != nullptr && lead->leading && lead->lost_only && lead->from >= tile->sequenced_packets
                    && run->verdict != ord_sop_run::rule::first_jump) {
                    numbering.verdict = run->verdict == ord_sop_run::rule::in_place
                        ? ord_tile_state::sop_verdict::in_place
                        : ord_tile_state::sop_verdict::numbered_ahead;
                    tile->tile_ref->sop_run = std::move(run);
                    take_judged_run(tile, cs);
                }
            }
            // A tile-part without SOP segments whose packets the judgement
            // of the tile's run found contradicted: it holds no place past
            // where the next tile-part's numbers start (the rest of its
            // bytes are passed over by its length), and its places from
            // its loss on are passed over unread, or only the lost one's
            // where the packets after it were found at their places.
            const ord_sop_run::misread_tpart* m = numbering.verdict != ord_tile_state::sop_verdict::unjudged
                    && tile->tile_ref != nullptr && tile->tile_ref->sop_run
                ? tile->tile_ref->sop_run->misread_at(tile->last_tpart_at)
                : nullptr;
            // The first packets of a tile-part with SOP segments: only a
            // loss found alone tells where the bytes read hold which place.
            if (m != nullptr && m->leading && !m->lost_only)
                m = nullptr;
            if (m != nullptr && m->end >= 0 && tile->sequenced_packets >= m->end && cs->active_tile_pos > 0
                && cs->active_tile_pos >= in->get_position()) {
                // Bytes left past its last place are packets it cannot
                // hold: the tile is damaged, whether or not its loss was
                // found.
                if (cs->active_tile_pos > in->get_position() && !cs->concealment_reported) {
                    cs->concealment_reported = true;
                    cs->warn_damage("Corrupted packet data in tile " + std::to_string(tile->tnum)
                        + " (its tile-part at byte " + std::to_string(tile->last_tpart_at)
                        + ", whose packets carry no SOP marker segments, holds "
                        + std::to_string(cs->active_tile_pos - in->get_position())
                        + " bytes past the places the next tile-part's numbers leave it); the bytes are passed over "
                          "and the image shows what the rest of the code-stream holds.");
                }
                tile->leave_active();
                return false;
            }
            if (m != nullptr && m->from >= 0 && tile->sequenced_packets >= m->from
                && (!m->lost_only || tile->sequenced_packets == m->from)) {
                flags |= CORRUPTED | (m->lost_only ? PACKETS_LOST : 0);
                num_layers_read++;
                return true;
            }
            numbering.reading_unnumbered = true;
            unnumbered_at = tile->last_tpart_at;
            unnumbered_place = tile->sequenced_packets;
            unnumbered_judged = m != nullptr;
        }
    }

    // Packets not needed do not count against a simulated byte limit.
    const bool excluded = cs->simulate_parsing && (num_layers_read >= required_layers || !(flags & RELEVANT));
    if (excluded)
        in->set_excluded(true);
    struct exclusion_end {
        ord_compressed_input* in;
        bool on;
        ~exclusion_end()
        {
            if (on)
                in->set_excluded(false);
        }
    } end_exclusion { in, excluded };

    // Packet headers come from the packed headers (PPM/PPT) when the tile
    // has them, else from the code-stream ahead of each body.
    ord_input* hsrc = tile->pph ? static_cast<ord_input*>(tile->pph.get()) : in;
    const bool packed = hsrc != in;
    const int layer = num_layers_read;
    std::int64_t body_bytes = 0;
    // Packed headers that end early are read on as zero bits: the packet
    // in which they end keeps what its bits give (a block's length whose
    // last bits are missing included), later packets are empty.
    bool headers_ended = false;
    auto packed_headers_ended = [&]() {
        if (!cs->resilient)
            exhausted_packed_headers();
        headers_ended = true;
        if (cs->concealment_reported)
            return;
        cs->concealment_reported = true;
        cs->warn_damage("The packed packet headers of tile " + std::to_string(tile->tnum)
            + " end inside a packet header (its " + (cs->ppm_markers ? "PPM" : "PPT")
            + " data falls short); the missing header bits are read as zero (no further contributions) and the "
              "image shows the rest.");
    };
    // Packed headers cannot be resumed at a marker as packets in the
    // code-stream can: what cannot be a packet header ends them, the rest
    // of the tile's headers read as zero bits as if they ended there.
    auto packed_headers_damaged = [&](const char* why) {
        hsrc->ignore(std::numeric_limits<std::int64_t>::max());
        headers_ended = true;
        if (cs->concealment_reported)
            return;
        cs->concealment_reported = true;
        cs->warn_damage("The packed packet headers of tile " + std::to_string(tile->tnum) + " are damaged (" + why
            + " in its " + (cs->ppm_markers ? "PPM" : "PPT")
            + " data); the rest of them is read as zero bits (no further contributions) and the image shows the "
              "rest.");
    };
    // A header whose first bit is set includes something: the records are
    // made before it is read, so that a refusal or a stop while they are
    // made leaves the packet unread.
    if (!blocks_built) {
        std::uint8_t first = 0;
        if (hsrc->get(first)) {
            hsrc->putback_byte(first);
            if (first & 0x80)
                build_blocks();
        }
    }
    ord_header_in hdr(hsrc, packed && cs->resilient);
    if (watch)
        hsrc->enable_marker_scanning(cs->fussy);
    // The packet's list of bodies lasts until it returns; a large one is
    // freed then, and its booking given back.
    struct bodies_end {
        ord_codestream_state* cs;
        ~bodies_end()
        {
            cs->packet_bodies.clear();
            cs->packet_short_need = -1;
            if (cs->packet_bodies.capacity() <= ord_codestream_state::kUnbookedPacketBodies)
                return;
            std::vector<ord_codestream_state::packet_body>().swap(cs->packet_bodies);
            cs->precinct_record_bytes -= cs->packet_bodies_booked;
            if (ord_code_buffer_server* bs = cs->buf_servers.get())
                bs->augment_structure_bytes(-cs->packet_bodies_booked);
            cs->packet_bodies_booked = 0;
        }
    } end_bodies { cs };
    cs->packet_bodies.clear();
    cs->packet_short_need = -1;
    try {
        bool included = false;
        const bool coded = hdr.get_bit();
        if (coded) {
            const int modes = static_cast<std::uint8_t>(resolution->tile_comp->modes);
            ord_block_contribution c;
            for (ord_precinct_band& pb : bands) {
                const int rows = pb.block_indices.size.y, cols = pb.block_indices.size.x;
                const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
                std::int64_t parsed = 0;
                for (std::int64_t i = 0; i < n; i++) {
                    if ((++parsed & 1023) == 0)
                        cs->poll_interrupt(1024);
                    ord_tag_tree::parse_block(pb.tags, pb.upper, rows, cols, i, modes, layer, hdr, c);
                    if (c.new_passes == 0) {
                        i += c.excluded_run - 1;
                        continue;
                    }
                    included = true;
                    body_bytes += c.total;
                    if (cs->packet_short_need >= 0) {
                        count_need(pb, i, c);
                        continue;
                    }
                    // Most blocks a region read passes over have no record:
                    // their bodies are only noted, without the full keep.
                    bool keeps = false;
                    if (pb.tags[i].record == 0) {
                        keeps = keeps_data(pb, static_cast<int>(i / cols), static_cast<int>(i % cols));
                        if (!keeps
                            && (c.total == 0 || merge_passed_over(cs->packet_bodies, c.total)
                                || note_body(0, c.total)))
                            continue;
                    }
                    keep_block(pb, i, c, layer, server, keeps);
                }
            }
            // What the limit left no room for is refused once the header
            // shows the whole of it.
            if (cs->packet_short_need >= 0)
                refuse_short();
        }
        flags |= included ? READ_INCLUDED : READ_EMPTY;
        if (!coded && tile->empty_packet_coding == ord_tile_state::empty_packets::unseen)
            tile->empty_packet_coding = ord_tile_state::empty_packets::zero_bit;
        else if (coded && !included && !packed && tile->empty_packet_coding == ord_tile_state::empty_packets::unseen)
            tile->empty_packet_coding = ord_tile_state::empty_packets::header;
        if (hdr.last_byte_was_ff()) {
            // The byte after a final 0xFF belongs to the header.
            std::uint8_t stuff;
            if (!hsrc->get(stuff))
                throw ord_header_exhausted {};
            last_packet_bytes += 1;
        }
        if (hdr.ran_out())
            packed_headers_ended();
    } catch (const ord_header_exhausted&) {
        if (cs->packet_short_need >= 0)
            refuse_short();
        hsrc->disable_marker_scanning();
        if (!packed)
            return input_ended(in->at_data_end());
        packed_headers_ended();
    } catch (const ord_marker_exception& m) {
        if (cs->packet_short_need >= 0)
            refuse_short();
        hsrc->disable_marker_scanning();
        if (cs->resilient && !packed)
            return handle_corrupt_packet("a marker code inside a packet header");
        if (cs->resilient)
            packed_headers_damaged("a marker code inside a packet header");
        else
            marker_in_packet_error(m.code, "header");
    } catch (const ord_header_fault& f) {
        if (cs->packet_short_need >= 0)
            refuse_short();
        hsrc->disable_marker_scanning();
        const char* why = f.code == 13 ? "a packet header signalling more coding passes or bytes than a code-block "
                                         "can have"
            : f.code == 21             ? "an illegal inclusion tag tree in a packet header"
                                       : "more than 74 missing MSBs in a packet header";
        if (hdr.ran_out())
            packed_headers_ended(); // the zero bits past the end gave the block nothing it may hold
        else if (cs->resilient && !packed)
            return handle_corrupt_packet(why);
        else if (cs->resilient)
            packed_headers_damaged(why);
        else
            header_fault_error(f.code);
    }
    hsrc->disable_marker_scanning();
    last_packet_bytes += hdr.get_bytes_used();

    if (tile->use_eph && !headers_ended) {
        std::uint8_t eph[2];
        if (hsrc->read(eph, 2) < 2) {
            if (!packed)
                return input_ended(in->at_data_end());
            packed_headers_ended();
        } else {
            std::uint16_t code = static_cast<std::uint16_t>((eph[0] << 8) | eph[1]);
            if (code != ORR_EPH && cs->resilient && !packed) {
                in->putback(code);
                return handle_corrupt_packet("a missing EPH marker");
            }
            if (code != ORR_EPH && cs->resilient)
                packed_headers_damaged("a missing EPH marker");
            else if (code != ORR_EPH)
                packet_error("Expected to find EPH marker following packet header.  Found ", code, " instead.");
            else
                last_packet_bytes += 2;
        }
    }

    if (body_bytes > 0) {
        if (watch)
            in->enable_marker_scanning(cs->fussy);
        in->take_stray_marker(); // one in the header is not the body's
        std::uint16_t marker = 0;
        std::int64_t got = 0;
        body_result r = read_bodies(in, server, got, marker);
        last_packet_bytes += got;
        // A marker code that does not end the data (no writer puts one in a
        // body) is damage the body's length cannot show: the packet is read
        // as it stands (its code-block decodes up to the code), and said.
        const std::uint16_t stray = in->take_stray_marker();
        if (r == body_result::done && stray != 0 && !cs->body_marker_reported) {
            cs->body_marker_reported = true;
            char code[8];
            std::snprintf(code, sizeof code, "0x%04X", stray);
            cs->warn_damage("Corrupted packet data in tile " + std::to_string(tile->tnum) + " (a marker code, " + code
                + ", inside a packet body of its tile-part at byte " + std::to_string(tile->last_tpart_at)
                + "); the packet is read as it stands.");
        }
        // Encoders that keep a final 0xFF in a terminated segment are common
        // and their packets decode as they are: only strict parsing refuses
        // them. Taking such a body for damage would throw away every later
        // packet of the tile-part that has no SOP markers to resume at.
        bool ended_on_ff = cs->fussy && in->last_byte_was_ff() && !in->is_exhausted();
        in->disable_marker_scanning();
        if (r == body_result::marker) {
            if (cs->resilient)
                return handle_corrupt_packet("a marker code inside a packet body");
            marker_in_packet_error(marker, "body");
        }
        if (r == body_result::short_input)
            return input_ended(in->at_data_end());
        if (ended_on_ff)
            ord_core_error("Packet body terminated with an FF!");
    }

    if (!(flags & COUNTED) && layer >= stats_threshold && layer < tile->num_layers) {
        ord_tile_component_state* tc = resolution->tile_comp;
        std::uint64_t* entry = tc->access_packet_stats(tile->num_layers)
            + (static_cast<size_t>(resolution->res_level) * static_cast<size_t>(tile->num_layers)
                  + static_cast<size_t>(layer))
                * 2;
        entry[0] += 1;
        entry[1] += static_cast<std::uint64_t>(last_packet_bytes);
    }
    num_layers_read++;
    return true;
}

bool ord_precinct_state::handle_corrupt_packet(const char* why)
{
    ord_tile_state* tile = resolution->tile_comp->tile;
    ord_codestream_state* cs = resolution->codestream;
    ord_compressed_input* in = cs->in.get();
    if (flags & ADDRESSABLE)
        cs->pointer_error("Encountered a corrupted packet while using packet length information to access the "
                       "compressed data source in a random access fashion.  To process corrupted code-streams in an "
                       "error resilient manner, you must disable seeking on the compressed data source (i.e., force "
                       "sequential access) as well as enabling the resilient parsing mode.");
    if (why != nullptr && !cs->concealment_reported) {
        // Concealment changes the picture: whoever shows it must be able to
        // say so, once per code-stream however many packets are damaged.
        cs->concealment_reported = true;
        cs->warn_damage("Corrupted packet data in tile " + std::to_string(tile->tnum) + " (" + why
            + "); the damaged packets are passed over and the image shows what the rest of the code-stream holds.");
    }
    ord_tile_state::sop_numbering_state& numbering = tile->sop_numbering;
    if (why != nullptr && numbering.reading_unnumbered && numbering.numbered_at != tile->last_tpart_at)
        numbering.note_misread(tile->last_tpart_at, tile->use_eph && !tile->pph ? unnumbered_place : 0);
    numbering.reading_unnumbered = false;
    flags |= CORRUPTED;
    in->disable_marker_scanning();
    const std::int64_t total_packets = tile->total_precincts * tile->num_layers;
    for (;;) {
        if (!tile->sop_pending) {
            // The next SOP or SOT, whatever lies before it.
            bool found = false;
            std::uint8_t b;
            while (!found && in->get(b)) {
                if (b != 0xFF)
                    continue;
                std::uint8_t b1;
                if (!in->get(b1))
                    break;
                if (b1 == 0xFF) {
                    in->putback_byte(b1);
                    continue;
                }
                if (b1 == 0x90) {
                    in->putback(ORR_SOT);
                    tile->leave_active();
                    return false;
                }
                if (b1 != 0x91)
                    continue;
                std::uint8_t body[4];
                if (in->read(body, 4) < 4)
                    break;
                if (((body[0] << 8) | body[1]) != 4) {
                    // Not an SOP segment after all: look again past the code.
                    for (int k = 3; k >= 0; k--)
                        in->putback_byte(body[k]);
                    continue;
                }
                const std::int64_t at = in->get_position() - 6;
                tile->sop_pending = true;
                tile->pending_sop_sequence = sop_place((body[2] << 8) | body[3], at);
                tile->sop_exempt = !tile->sop_distrust_armed;
                tile->sop_distrust_armed = true;
                found = true;
            }
            if (!found) {
                tile->finished_reading();
                return false;
            }
        }
        const std::int64_t d = places_ahead(tile->pending_sop_sequence, tile->sequenced_packets, total_packets);
        if (d <= 0) {
            tile->sop_pending = false;
            continue;
        }
        if (cs->expect_sops && d > 3 && !tile->sop_exempt) {
            // A number far ahead may be damaged itself: trust the next one.
            tile->sop_pending = false;
            tile->sop_distrust_armed = false;
            continue;
        }
        // Beyond the tile's last packet: the number is damaged.
        if (tile->sequenced_packets + d >= total_packets) {
            tile->sop_pending = false;
            continue;
        }
        num_layers_read++;
        return true;
    }
}

bool ord_precinct_state::conceal_lost_packets()
{
    if (!(flags & PACKETS_LOST))
        return false;
    // One trial a packet: a packet that does not fit ends them.
    flags &= ~PACKETS_LOST;
    if (!(flags & READ_EMPTY) || (flags & READ_INCLUDED))
        return false;
    ord_tile_state* tile = resolution->tile_comp->tile;
    ord_codestream_state* cs = resolution->codestream;
    ord_compressed_input* in = cs->in.get();
    if (!cs->resilient || tile->pph || !tile->use_sop || (flags & ADDRESSABLE) || in == nullptr
        || !in->is_seekable() || num_layers_read < 0 || num_layers_read >= tile->num_layers)
        return false;
    // The packet's own SOP segment, where it should start, unless found
    // already; one read here is put back where the packet is not taken, to
    // be met again as the precinct's packets are passed over.
    const std::int64_t at = in->get_position();
    const bool was_exhausted = in->is_exhausted();
    const bool own_sop = !tile->sop_pending;
    const auto give_back = [&] {
        if (!own_sop)
            return false;
        tile->sop_pending = false;
        in->seek(at);
        if (was_exhausted)
            in->set_exhausted();
        return false;
    };
    if (own_sop) {
        std::uint8_t b[6];
        if (in->read(b, 6) < 6 || b[0] != 0xFF || b[1] != 0x91 || b[2] != 0 || b[3] != 4)
            return give_back();
        tile->sop_pending = true;
        tile->pending_sop_sequence = sop_place((b[4] << 8) | b[5], at);
    }
    if (!same_place(tile->pending_sop_sequence, tile->sequenced_packets)) {
        // This packet lost as well, where the SOP segment stands further on.
        const std::int64_t total = tile->total_precincts * tile->num_layers;
        if (places_ahead(tile->pending_sop_sequence, tile->sequenced_packets, total) > 0)
            flags |= PACKETS_LOST;
        return give_back();
    }
    // The packets lost taken to have included nothing, coded as the
    // tile's packets that include nothing are.
    const bool headers = tile->empty_packet_coding == ord_tile_state::empty_packets::header;
    const int included_before = headers ? num_layers_read : 0;
    // Without EPH markers only the packet's length says whether it fits:
    // a header read with the wrong tag state reaches the next SOP segment
    // often enough by chance (a whole layer lost, the blocks it held then
    // read from their first passes). There the packet is taken only where
    // it contributes nothing itself; otherwise the precinct's later packets
    // are passed over, reading none from a wrong place.
    std::int64_t body = 0;
    if (!ord_packet_trial::fits_precinct(*this, num_layers_read, included_before, in, in->get_position(), &body)
        || (!tile->use_eph && body > 0))
        return give_back();
    if (!tile->listing_checked) {
        // Packets read on past a loss can complete the tile before it
        // reaches the tile-parts a TLM lists after this one, whose
        // addresses reading them would have put to the test: the next is
        // looked at now, and a listing it contradicts is not followed.
        tile->listing_checked = true;
        const ord_tpart_address* next = tile->next_tpart_address;
        ord_sot_segment sot;
        if (cs->tpart_pointers && cs->tpart_pointers->translated && next != nullptr && next->address >= 0
            && (!cs->peek_sot(next->address, sot) || sot.tnum != tile->tnum))
            cs->pointer_error("Illegal TLM marker segment data encountered in main header: the tile-part address "
                              "it lists next for a tile whose packets were lost holds no tile-part of the tile.");
    }
    if (headers) {
        build_blocks();
        for (ord_precinct_band& pb : bands)
            if (pb.tags != nullptr)
                ord_packet_trial::include_nothing_before(
                    pb.tags, pb.upper, pb.block_indices.size.y, pb.block_indices.size.x, included_before);
    }
    flags &= ~CORRUPTED;
    return true;
}

void ord_tile_state::warn_packets_run_out()
{
    ord_codestream_state* cs = codestream;
    // Packets read by their PLT lengths are not counted in sequence.
    if (completed_packets >= packets_to_complete || uses_plt || cs->cached_source || cs->packets_run_out_reported)
        return;
    {
        std::lock_guard<std::mutex> hold(cs->damage_lock);
        if (cs->damage_said)
            return; // the damage said already is why
    }
    cs->packets_run_out_reported = true;
    const std::int64_t total = static_cast<std::int64_t>(num_layers) * total_precincts;
    if (sop_numbering.verdict != sop_verdict::in_place && sop_numbering.jumped_tpart >= 0) {
        // A run numbered ahead whose numbers leave its last packets
        // unaccounted for: they were lost where nothing follows to show it.
        cs->warn_damage("Packets of tile " + std::to_string(tnum) + " are lost: its SOP marker segments jump from "
            + "its tile-part " + std::to_string(sop_numbering.jumped_tpart)
            + " on and its packets were read by their position, but its tile-parts end after "
            + std::to_string(sequenced_packets) + " of its " + std::to_string(total)
            + " packets; the tile shows what was read.");
        return;
    }
    cs->warn_damage("The tile-parts of tile " + std::to_string(tnum) + " end after " + std::to_string(sequenced_packets)
        + " of its " + std::to_string(total)
        + " packets (the packets after them are missing); the tile shows what they hold.");
}

void ord_tile_state::judge_packet_end(std::int64_t at)
{
    ord_codestream_state* cs = codestream;
    // Writers put whole packets in a tile-part and nothing after them: the
    // tile's last packet ends where its tile-part does. Packets found by
    // their PLT lengths, a tile-part running to the code-stream's end (Psot
    // 0) and a cache have no such end to hold them to.
    const std::int64_t end = cs->active_tile_pos;
    const std::int64_t total = static_cast<std::int64_t>(num_layers) * total_precincts;
    if (sequenced_packets != total || at >= end || uses_plt || cs->cached_source || end <= 0
        || cs->active_tile != this)
        return;
    {
        std::lock_guard<std::mutex> hold(cs->damage_lock);
        if (cs->damage_said)
            return; // the damage said already is why
    }
    // Packet data never holds an SOT marker: where the next tile-part starts
    // right where the packets end, the length of this one ran over (its
    // Psot, where a TLM list put the next tile-part in its place), and every
    // packet was read whole.
    ord_sot_segment next;
    if (cs->peek_sot(at, next))
        return;
    cs->warn_damage("The packets of tile " + std::to_string(tnum) + " do not fit its tile-parts: all "
        + std::to_string(total) + " of them end at byte " + std::to_string(at) + ", " + std::to_string(end - at)
        + " bytes short of byte " + std::to_string(end) + ", where its tile-part at byte " + std::to_string(last_tpart_at)
        + " ends (a tile-part lost whole before it, its packets read as others'); the tile shows what was read.");
}

void ord_precinct_state::load_required_packets()
{
    if (flags & LOADED)
        return;
    ord_tile_state* tile = resolution->tile_comp->tile;
    ord_codestream_state* cs = resolution->codestream;
    if (!cs->cached_source && cs->in) {
        while (!tile->exhausted && num_packets_sequenced < required_layers) {
            cs->poll_interrupt();
            if (cs->active_tile != tile) {
                if (!tile->read_tile_part_header()) {
                    tile->finished_reading();
                    break;
                }
                continue;
            }
            ord_resolution_state* res = nullptr;
            orr_coords idx;
            std::uint64_t* s = tile->access_sequencer()->next_in_sequence(res, idx);
            if (s == nullptr) {
                if (!tile->read_tile_part_header()) {
                    tile->finished_reading();
                    break;
                }
                continue;
            }
            if (*s & 1)
                continue;
            ord_precinct_state* p = of_slot(*s);
            if (p == nullptr)
                p = create(s, res, idx);
            else if (p->flags & COMPLETE)
                continue;
            else if (p->flags & PARKED) {
                p->size_class->unpark(p);
                p->reactivate();
            }
            if (!p->read_next_packet_in_sequence() && !tile->exhausted && cs->active_tile == tile) {
                // Recovery found nothing further in this tile-part.
                tile->leave_active();
            }
        }
        if (num_layers_read == 0 && cs->active_tile != nullptr && !cs->active_tile->uses_plt)
            cs->active_tile->read_remaining_packets();
    }
    // A precinct whose address came from packet lengths is read by seeking
    // there; one of a cache by selecting its packets there.
    const bool reachable = cs->cached_source ? address < 0 : (address > 0 && cs->in && cs->in->is_seekable());
    if ((flags & ADDRESSABLE) && reachable && cs->in && num_layers_read >= 0 && num_layers_read < required_layers
        && !(flags & NO_MORE_PACKETS)) {
        ord_compressed_input* in = cs->in.get();
        const bool was_exhausted = in->is_exhausted();
        const std::int64_t resume = in->get_position();
        const int before = num_layers_read;
        if (before > 0)
            reset_blocks();
        in->seek(address);
        while (num_layers_read < required_layers && read_packet(before)) {
        }
        // Only a tile-part being read in sequence needs the input back where
        // it stood; tile-part headers are found by their addresses.
        ord_tile_state* active = cs->active_tile;
        if (!cs->cached_source && ((active != nullptr && !active->uses_plt) || in->is_exhausted() != was_exhausted)) {
            in->seek(resume);
            if (was_exhausted)
                in->set_exhausted();
        }
    }
    flags |= LOADED;
}

bool ord_precinct_state::read_next_packet_in_sequence()
{
    ord_tile_component_state* tc = resolution->tile_comp;
    ord_tile_state* tile = tc->tile;
    if (!read_packet(0))
        return false;
    num_packets_sequenced++;
    tile->sequenced_packets++;
    tile->judge_packet_end(resolution->codestream->in->get_position());
    const bool relevant = (flags & RELEVANT) != 0;
    const int sequenced = num_packets_sequenced;
    if (sequenced == tile->num_layers)
        mark_complete(); // may give the object back
    if (relevant && sequenced <= tile->layers_to_read) {
        tile->completed_packets++;
        if (tile->completed_packets == tile->packets_to_complete)
            tile->finished_reading();
    }
    tile->note_packets_passed(*tc, 1);
    return true;
}

void ord_precinct_state::mark_complete()
{
    if (!(flags & COMPLETE)) {
        flags |= COMPLETE;
        if (num_packets_sequenced == 0) {
            address = 0;
            flags |= ADDRESSABLE;
        }
    }
    if (blocks_remaining == 0) {
        flags |= IDLE;
        if ((flags & ADDRESSABLE) || !resolution->codestream->persistent)
            release_or_park();
        else
            close_if_empty();
    }
}

bool ord_precinct_state::close_if_empty()
{
    // Its packets included nothing: there is nothing to read again, and its
    // slot can say so (address 0) in place of the object.
    const ord_codestream_state* cs = resolution->codestream;
    if (!(flags & COMPLETE) || blocks_built || num_layers_read < 0 || (flags & PARKED) || cs->writing || !cs->in)
        return false;
    flags |= ADDRESSABLE;
    address = 0;
    close_slot();
    return true;
}

void ord_precinct_state::all_blocks_closed()
{
    flags |= IDLE;
    blocks_remaining = 0;
    if ((flags & ADDRESSABLE) || ((flags & COMPLETE) && !resolution->codestream->persistent))
        release_or_park();
    else
        close_if_empty();
}

void ord_precinct_state::count_deferred_closes(int count)
{
    if (count <= 0 || blocks_remaining <= 0)
        return;
    blocks_remaining -= count;
    if (blocks_remaining > 0)
        return;
    // The coded blocks of a code-stream being written wait for their
    // packets.
    if (resolution->codestream->writing)
        return;
    // A block closed under the lock gives its bytes back at once; the
    // threads that closed these could not, and no block is opened again.
    ord_codestream_state* cs = resolution->codestream;
    if (!cs->persistent && blocks_built) {
        for_each_record([&](ord_block_data& rec) { rec.release_buffers(&cs->buf_servers[0]); });
        for (std::uint32_t k = 0; rd && rd->coded && k < rd->coded->count; k++)
            rd->coded->chunks[k / CODED_PER_CHUNK][k % CODED_PER_CHUNK].release_buffers(&cs->buf_servers[0]);
        for (ord_precinct_band& pb : bands) {
            const int n = pb.blocks != nullptr ? pb.block_indices.size.y * pb.block_indices.size.x : 0;
            for (int i = 0; i < n; i++)
                pb.blocks[i].release_buffers(&cs->buf_servers[0]);
        }
    }
    all_blocks_closed();
}

void ord_precinct_state::release_or_park()
{
    if (flags & PARKED)
        return;
    flags &= ~LOADED;
    flags |= IDLE;
    const ord_codestream_state* cs = resolution->codestream;
    if ((flags & ADDRESSABLE) && !cs->cached_source
        && (num_layers_read == 0 || num_layers_read == num_packets_sequenced)) {
        size_class->park(this);
    } else
        close_slot();
}

void ord_precinct_state::close_slot()
{
    std::uint64_t* s = slot;
    slot = nullptr;
    release_blocks(resolution->codestream->release_server());
    if (s != nullptr) {
        if ((flags & ADDRESSABLE) && address == 0)
            *s = 1; // no packets to find again (3 would forbid the precinct)
        else if (flags & ADDRESSABLE)
            *s = (static_cast<std::uint64_t>(address) << 2) | 1
                | (((flags & COUNTED) || num_layers_read != 0) ? 2 : 0);
        else
            *s = 3;
    }
    drop_blocks();
    size_class->release(this);
}

bool ord_precinct_state::set_address(
    std::uint64_t* slot, ord_resolution_state* res, orr_coords idx, std::int64_t address)
{
    ord_tile_state* tile = res->tile_comp->tile;
    ord_precinct_state* p = of_slot(*slot);
    if (p == nullptr) {
        if (*slot == 0 || (*slot & 1))
            *slot = (static_cast<std::uint64_t>(address) << 2) | 1;
        if (would_be_relevant(res, idx))
            tile->completed_packets += tile->layers_to_read;
        tile->note_packets_passed(*res->tile_comp, tile->num_layers);
    } else {
        tile->note_packets_passed(*res->tile_comp, tile->num_layers - p->num_packets_sequenced);
        p->flags |= ADDRESSABLE;
        p->num_packets_sequenced = tile->num_layers;
        p->address = address;
        const bool relevant = (p->flags & RELEVANT) != 0;
        if (!(p->flags & COMPLETE))
            p->mark_complete();
        if (relevant)
            tile->completed_packets += tile->layers_to_read;
    }
    if (tile->completed_packets == tile->packets_to_complete && tile->finished_reading())
        return false;
    return true;
}
