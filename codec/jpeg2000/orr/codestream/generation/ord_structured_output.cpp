// Code-stream generation for structured targets: instead of one sequence of
// tile-parts, the target takes the main header, each tile's header and each
// precinct's packets as separate pieces, each between its own hooks. A
// precinct goes out, all its layers at once, as soon as its code-blocks are
// coded, whatever the progression order; there are no tile-parts, packet
// lengths, TLM or EOC.
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/siz_params.h"

// Starts the flush by sending the main header as a piece of its own; `write_structured_tile` then
// adds each tile's header and its coded precincts, call by call, until the tile is complete. The
// byte counts set here are the base that later tile headers are added to, so this has to run
// first.
void ord_codestream_state::begin_structured_output()
{
    ord_flush_state& fs = *flushing;
    const bool hooks = out && writes_main_header;
    if (hooks) {
        // Bytes still buffered must reach the target before the header's start hook, or they would
        // count as part of the header.
        out->flush();
        target->start_main_header();
    }
    write_main_header(); // refuses a code-stream without an output
    main_header_written = true;
    // The header has to leave the buffer before the end hook is called.
    out->flush();
    if (hooks)
        target->end_main_header();
    header_bytes = out->get_bytes_written();
    fs.overhead_bytes = header_bytes;
}

// Returns the bytes this call added, 0 when the header is already out, so the caller can add the
// result on every visit.
std::int64_t ord_tile_state::write_tile_header_once()
{
    ord_codestream_state* cs = codestream;
    ord_tile_output& to = cs->flushing->tiles[static_cast<size_t>(tile_ref - cs->tile_refs.get())];
    if (to.header_written)
        return 0;
    ord_compressed_output& o = *cs->out;
    // The flushes on both sides keep the buffered bytes between the right pair of hooks.
    o.flush();
    cs->target->start_tile_header(tnum);
    const std::int64_t before = o.get_bytes_written();
    cs->siz->generate_marker_segments(&o, tnum, 0);
    o.flush();
    cs->target->end_tile_header(tnum);
    to.header_written = true;
    return o.get_bytes_written() - before;
}

// Tells whether a visit to the tile has something to write: its header, or a coded precinct that
// has not gone out.
bool ord_codestream_state::structured_tile_ready(int n)
{
    const ord_tile_output* to = flushing ? &flushing->tiles[static_cast<size_t>(n)] : nullptr;
    if (to == nullptr || !to->header_written)
        return true;
    for (ord_tile_component_state& tc : tile_refs[n].tile->comps)
        for (ord_resolution_state& res : tc.resolutions) {
            const ord_precinct_slots& slots = res.precinct_slots;
            // A slot of 0 is a precinct not created yet, and one that decodes to a state is still
            // held. Any other value is a precinct already written, which must not make the tile
            // look ready again.
            for (std::int64_t k = 0; k < res.num_precincts; k++)
                if ((slots.get(k) == 0 || ord_precinct_state::of_slot(slots.get(k)) != nullptr) && precinct_coded(res, k))
                    return true;
        }
    return false;
}

// May be called repeatedly for one tile. Each call writes the precincts that have become coded
// since the last one, and the tile is finished once a pass finds none uncoded.
void ord_codestream_state::write_structured_tile(int n, int num_layers, const std::uint16_t* thresholds)
{
    ord_flush_state& fs = *flushing;
    ord_tile_output& to = fs.tiles[static_cast<size_t>(n)];
    ord_tile_state* tile = tile_refs[n].tile;
    if (to.all_written || !ord_is_real_tile(tile) || !tile->initialized)
        return;
    if (!to.started) {
        to.started = true;
        tile->completed_packets = 0;
    }
    fs.overhead_bytes += tile->write_tile_header_once();
    // The table is built on the first visit and kept, since later visits need the same numbers.
    if (tile->use_sop && tile->sop_numbers.empty()) {
        // Precincts go out in any order; SOP numbers still follow the
        // tile's packet sequence.
        std::vector<std::uint16_t> numbers(static_cast<size_t>(tile->packets_to_complete), 0);
        std::int64_t place = 0;
        const bool covered = ord_packet_sequencer::walk_all_packets(
            tile, [&](ord_resolution_state&, std::int64_t precinct, int layer) {
                // One entry per packet, grouped by precinct: with 3 layers, precinct 4 and layer 2
                // use entry 4 * 3 + 2 = 14. The numbers wrap at 16 bits, so place 70000 is stored
                // as 4464.
                numbers[static_cast<size_t>(precinct * tile->num_layers + layer)]
                    = static_cast<std::uint16_t>(place++ & 0xFFFF);
            });
        // Packets the progression never reaches would keep the initial 0 as their number, so an
        // incomplete walk is an error.
        if (!covered)
            ord_core_error("Supplied progression order attributes for tile ", tile->tnum,
                " are insuffient to cover all packets for the tile!");
        tile->sop_numbers = std::move(numbers);
    }
    bool all_written = true;
    for (ord_tile_component_state& tc : tile->comps)
        for (ord_resolution_state& res : tc.resolutions) {
            ord_precinct_slots& slots = res.precinct_slots;
            for (std::int64_t k = 0; k < res.num_precincts; k++) {
                if (slots.get(k) != 0 && ord_precinct_state::of_slot(slots.get(k)) == nullptr)
                    continue; // written already
                if (!precinct_coded(res, k)) {
                    all_written = false;
                    continue;
                }
                ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
                if (p == nullptr) {
                    // No code-block: its packets are empty, but they exist.
                    const std::int64_t across = res.precinct_indices.size.x;
                    // Recovers row and column from the slot number: with 5 across, k = 13 gives
                    // (2, 3).
                    p = ord_precinct_state::create(
                        slots.at(k), &res, orr_coords(static_cast<int>(k / across), static_cast<int>(k % across)));
                }
                // The result covers packet bodies only; the header share is found below as the
                // total length less this value.
                const std::int64_t body = p->write_packets(num_layers, thresholds, *out, target);
                std::int64_t total = 0;
                // The tile may have more layers than are being sized. With 5 tile layers and
                // `num_layers` 3, layers 3 and 4 count as overhead, not as layer bytes.
                for (int l = 0; l < tile->num_layers; l++) {
                    const std::int64_t len = p->packet_lengths[static_cast<size_t>(l)];
                    total += len;
                    if (l < num_layers)
                        fs.layer_packet_bytes[static_cast<size_t>(l)] += len;
                    else
                        fs.overhead_bytes += len;
                }
                packet_bytes += total;
                packet_header_bytes += total - body;
                p->num_packets_sequenced = tile->num_layers;
                p->flags |= ord_precinct_state::COMPLETE;
                // Closing comes last, after the lengths have been read and the flags set; `p` must
                // not be used afterwards. The slot then reads as written, which later visits rely
                // on.
                p->close_slot();
            }
        }
    // Precincts still uncoded leave the tile open for a later call.
    if (!all_written)
        return;
    to.all_written = true;
    fs.tiles_written++; // released by `write_ready`
}

namespace {

// The tile number of entry `n` of the tile array; -1 for a tile that is
// never created.
int tile_number(ord_codestream_state& cs, int n)
{
    const ord_tile_state* tile = cs.tile_refs[n].tile;
    if (ord_is_real_tile(tile))
        return tile->tnum;
    // A non-null entry that is no real tile stands for one that is never created. A null entry may
    // still be created, so its number comes from its position: index (1, 2) with 4 tiles across is
    // 1 * 4 + 2 = 6.
    if (tile != nullptr)
        return -1;
    const orr_coords idx = cs.tile_ref_index(&cs.tile_refs[n]);
    return idx.y * cs.num_tiles.x + idx.x;
}

} // namespace

// The header bytes still to come for the tile, measured by generating the marker segments with no
// output.
std::int64_t ord_codestream_state::tile_header_bytes(int n)
{
    const int tnum = tile_number(*this, n);
    if (tnum < 0)
        return 0;
    const ord_tile_output* to = flushing ? &flushing->tiles[static_cast<size_t>(n)] : nullptr;
    // Sequential output adds a fixed 14 bytes and measures the next tile-part, which is 0 before
    // flushing begins.
    if (!structured_target)
        return 14 + siz->generate_marker_segments(nullptr, tnum, to ? to->tparts_written : 0);
    // A written header is already part of `overhead_bytes`; counting it here would charge it
    // twice.
    if (to != nullptr && to->header_written)
        return 0;
    return siz->generate_marker_segments(nullptr, tnum, 0);
}

// Adds the main header and the first-part marker segments of each tile, including tiles not
// created yet. Tiles that are never created add nothing.
std::int64_t ord_codestream_state::header_size_estimate()
{
    std::int64_t total = fixed_main_header_bytes();
    for (int n = 0; n < num_tile_refs; n++) {
        const int tnum = tile_number(*this, n);
        if (tnum >= 0)
            total += siz->generate_marker_segments(nullptr, tnum, 0);
    }
    return total;
}
