// The SOP look: the code-stream's tile-parts walked forward once into an
// index (tile, index, place, length), and each indexed tile-part's SOP
// segments counted once, for the judge of SOP runs (ord_sop_judge.cpp).
#include <algorithm>
#include <bitset>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_sop_scan.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/markers/ord_sot_segment.h"

using namespace ord_sop_scan;

bool ord_codestream_state::index_tparts(int tnum, bool to_end)
{
    if (tpart_index_refused)
        return false;
    if (!tpart_index && (!in || !in->is_seekable() || cached_source || first_sot_pos < 0)) {
        tpart_index_refused = true;
        return false;
    }
    const std::int64_t num_tiles = static_cast<std::int64_t>(this->num_tiles.x) * this->num_tiles.y;
    if (tnum < 0 || tnum >= num_tiles)
        return false;
    constexpr std::uint32_t none = ord_tpart_index::none;
    const auto ref_coords = [&](std::int64_t t) {
        return orr_coords(static_cast<int>(t / this->num_tiles.x), static_cast<int>(t % this->num_tiles.x));
    };
    const auto tile_of = [](ord_tpart_index& index, int t) -> std::uint32_t& {
        return index.tile_head[static_cast<std::size_t>(t)];
    };
    // Whether the walk has met every tile-part the tile declares (a tile
    // without a count declared is known whole only at the walk's end).
    std::bitset<256> indices;
    int declared = 0;
    const auto whole = [&]() {
        return !to_end && declared != 0 && static_cast<int>(indices.count()) >= declared
            && (indices << (256 - declared)).count() == static_cast<std::size_t>(declared);
    };
    const auto note = [&](const ord_tpart_index::tpart& t) {
        indices.set(t.index);
        if (declared == 0)
            declared = t.declared;
    };
    sot_scan scan(*in);
    stop_ear ear { this, scan };
    // What the index takes is booked as it grows; an index that would take
    // the decode limit past its room is given up (its room given back) and
    // not tried again. A stop on the way gives it up too (the next request
    // walks it again).
    struct walk_guard {
        ord_codestream_state* cs;
        bool done = false;
        void change(std::int64_t more)
        {
            cs->precinct_record_bytes += more;
            if (cs->buf_servers)
                cs->buf_servers[0].augment_structure_bytes(more);
            cs->tpart_index->booked += more;
        }
        bool grow(std::int64_t to)
        {
            const std::int64_t more = to - cs->tpart_index->booked;
            if (more <= 0)
                return true;
            if (cs->precinct_record_limit > 0 && more > cs->precinct_record_limit - cs->held_bytes()) {
                cs->tpart_index_refused = true;
                return false;
            }
            change(more);
            return true;
        }
        ~walk_guard()
        {
            if (done || !cs->tpart_index)
                return;
            change(-cs->tpart_index->booked);
            cs->tpart_index.reset();
        }
    } guard { this };
    constexpr auto entry = static_cast<std::int64_t>(sizeof(ord_tpart_index::tpart));
    const std::int64_t per_tile = 2 * static_cast<std::int64_t>(sizeof(std::uint32_t)) + 1;
    if (!tpart_index) {
        tpart_index = std::make_unique<ord_tpart_index>();
        if (!guard.grow(num_tiles * per_tile))
            return false;
        tpart_index->tile_head.assign(static_cast<std::size_t>(num_tiles), none);
        tpart_index->tile_tail.assign(static_cast<std::size_t>(num_tiles), none);
        tpart_index->met.assign(static_cast<std::size_t>(num_tiles), false);
        tpart_index->walk_at = first_sot_pos;
        // The stream before where the reader's walk in stream order has
        // come is not walked again: each tile's tile-parts there are taken
        // from the addresses the reader kept, when the tile is first asked
        // for.
        ord_tpart_pointer_server* pointers = tpart_pointers.get();
        std::uint8_t b[2];
        ord_sot_segment at_walk;
        if (pointers != nullptr && !pointers->translated && tpart_walk_next > first_sot_pos
            && (scan.read(tpart_walk_next, at_walk)
                || (in->seek(tpart_walk_next), in->read(b, 2) == 2 && b[0] == 0xFF && b[1] == 0xD9))) {
            tpart_index->walk_at = tpart_walk_next;
            tpart_index->from_reader = tpart_walk_next;
            tpart_index->taken.assign(static_cast<std::size_t>(num_tiles), false);
            for (std::int64_t t = 0; t < num_tiles; t++)
                if (const ord_tile_ref* ref = tile_ref_at(ref_coords(t)); ref != nullptr && ref->tpart_head != nullptr) {
                    tpart_index->met[static_cast<std::size_t>(t)] = true;
                    tpart_index->tiles_met++;
                }
        }
    }
    ord_tpart_index* const index = tpart_index.get();
    // Room for one more tile-part in the index.
    const auto room_for_one = [&]() {
        if (index->tparts.size() < index->tparts.capacity())
            return true;
        const std::size_t room = std::max<std::size_t>(64, index->tparts.capacity() * 2);
        if (!guard.grow(static_cast<std::int64_t>(room) * entry + num_tiles * per_tile))
            return false;
        index->tparts.reserve(room);
        return true;
    };
    if (index->from_reader >= 0 && !index->taken[static_cast<std::size_t>(tnum)]) {
        index->taken[static_cast<std::size_t>(tnum)] = true;
        std::vector<std::int64_t> kept;
        const ord_tile_ref* ref = tile_ref_at(ref_coords(tnum));
        for (const ord_tpart_address* a = ref ? ref->tpart_head : nullptr; a != nullptr; a = a->next)
            if (a->address >= first_sot_pos && a->address < index->from_reader)
                kept.push_back(a->address);
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        // Chained ahead of the tile's tile-parts walked after that point.
        std::uint32_t head = none, tail = none;
        for (const std::int64_t at : kept) {
            ear.hear(1);
            ord_sot_segment sot;
            if (!scan.read(at, sot) || sot.tnum != tnum)
                continue;
            if (!room_for_one()) {
                scan.restore();
                return false;
            }
            ord_tpart_index::tpart t;
            t.at = at;
            t.data = -2;
            t.end = sot.psot == 0 || ord_sot_segment::psot_too_small(sot.psot) ? -1
                                                                               : at + static_cast<std::int64_t>(sot.psot);
            t.tnum = tnum;
            t.index = static_cast<std::uint8_t>(sot.tpart);
            t.declared = static_cast<std::uint8_t>(sot.num_tparts);
            const auto k = static_cast<std::uint32_t>(index->tparts.size());
            index->tparts.push_back(t);
            (tail == none ? head : index->tparts[tail].next_of_tile) = k;
            tail = k;
        }
        if (head != none) {
            index->tparts[tail].next_of_tile = tile_of(*index, tnum);
            if (index->tile_tail[static_cast<std::size_t>(tnum)] == none)
                index->tile_tail[static_cast<std::size_t>(tnum)] = tail;
            tile_of(*index, tnum) = head;
        }
    }
    for (std::uint32_t k = tile_of(*index, tnum); k != none; k = index->tparts[k].next_of_tile)
        note(index->tparts[k]);
    if (index->walk_at < 0 || whole()) {
        scan.restore();
        guard.done = true;
        return true;
    }
    // Ends the walk: the code-stream's end reached (`complete`) or the SOT
    // chain lost.
    const auto ended = [&](bool complete) {
        index->complete = complete;
        index->walk_at = -1;
    };
    ord_sot_segment sot;
    // The last SOT marker a search found: where it holds no SOT segment (the
    // data end inside it), the next search starts past it, so that every
    // step moves forward.
    std::int64_t found_at = -1;
    for (std::int64_t at = index->walk_at;;) {
        index->walk_at = at;
        ear.hear(1);
        if (!scan.read(at, sot)) {
            // Past the last tile-part: the EOC marker, or the end of the
            // data. Anything else is a length gone wrong (or bytes put
            // between tile-parts): the walk reads on from the next SOT
            // marker after the last tile-part's header, as the reader does,
            // and that tile-part ends there at the latest.
            std::uint8_t b[2];
            in->seek(at);
            const int got = in->read(b, 2);
            if (got == 0 || (got == 2 && b[0] == 0xFF && b[1] == 0xD9)) {
                ended(true);
                break;
            }
            const std::int64_t last_at = index->last_at;
            if (last_at < 0 || last_at >= at) {
                ended(false);
                break;
            }
            const std::int64_t data = tpart_data_at(*in, ear, last_at, index->last_end);
            const std::int64_t from = data >= 0 ? data : last_at + 12;
            const std::int64_t found = next_sot_marker(*in, ear, at == found_at ? std::max(from, at + 1) : from);
            if (found <= last_at) {
                ended(false);
                break;
            }
            if (index->last_indexed) {
                ord_tpart_index::tpart& last = index->tparts.back();
                last.data = data;
                if (last.end < 0 || found < last.end)
                    last.end = found;
            }
            at = found_at = found;
            continue;
        }
        index->last_at = at;
        index->last_end = -1;
        index->last_indexed = false;
        const bool too_small = ord_sot_segment::psot_too_small(sot.psot);
        std::int64_t end = sot.psot == 0 || too_small ? -1 : at + static_cast<std::int64_t>(sot.psot);
        if (sot.tnum < num_tiles) {
            if (!room_for_one()) {
                scan.restore();
                return false;
            }
            if (!index->met[static_cast<std::size_t>(sot.tnum)]) {
                index->met[static_cast<std::size_t>(sot.tnum)] = true;
                index->tiles_met++;
            }
            ord_tpart_index::tpart t;
            t.at = at;
            t.data = -2;
            t.end = end;
            t.tnum = sot.tnum;
            t.index = static_cast<std::uint8_t>(sot.tpart);
            t.declared = static_cast<std::uint8_t>(sot.num_tparts);
            const auto k = static_cast<std::uint32_t>(index->tparts.size());
            index->tparts.push_back(t);
            std::uint32_t& tail = index->tile_tail[static_cast<std::size_t>(sot.tnum)];
            (tail == none ? tile_of(*index, sot.tnum) : index->tparts[tail].next_of_tile) = k;
            tail = k;
            index->last_indexed = true;
            if (sot.tnum == tnum)
                note(t);
        }
        index->last_end = end;
        if (end < 0) {
            // A tile-part without a usable length: where tiles or this
            // tile's tile-parts are still to come, the walk reads on from
            // the next SOT marker after its header.
            const bool more_due = too_small || index->tiles_met < num_tiles || sot.tpart + 1 < sot.num_tparts;
            std::int64_t found = -1;
            if (more_due) {
                std::int64_t data = tpart_data_at(*in, ear, at, -1);
                found = next_sot_marker(*in, ear, data >= 0 ? data : at + 12);
                if (sot.tnum < num_tiles) {
                    index->tparts.back().data = data;
                    index->tparts.back().end = found;
                }
            }
            if (found < 0) {
                ended(!too_small);
                break;
            }
            end = found_at = found;
        }
        at = end;
        // The walk goes no further than the tile asked for needs: the rest
        // is walked when a later tile is judged.
        if (sot.tnum == tnum && whole()) {
            index->walk_at = at;
            break;
        }
    }
    scan.restore();
    guard.done = true;
    return true;
}

void ord_codestream_state::count_sops(ord_tpart_index::tpart& t, std::int64_t total_packets)
{
    if (t.counted)
        return;
    sot_scan scan(*in);
    stop_ear ear { this, scan };
    t.sops = 0;
    t.places = 0;
    t.data_bytes = 0;
    if (t.data == -2)
        t.data = tpart_data_at(*in, ear, t.at, t.end);
    if (t.data >= 0) {
        t.data_bytes = scan_sops(*in, ear, t.data, t.end, t.cut, [&](std::int64_t, int number) {
            // Numbers inside a tile-part run one by one, skipping those
            // of lost packets; one further ahead than the tile's
            // packets, or behind, is damaged.
            const std::int64_t skipped = t.sops == 0 ? 0 : (number - t.last - 1) & 0xFFFF;
            if (skipped >= total_packets)
                t.sop_damaged = true;
            if (t.sops == 0)
                t.first = number;
            t.sops++;
            t.places += skipped + 1;
            t.last = number;
        });
    }
    scan.restore();
    t.counted = true;
}
